#pragma once
// An operation that keeps its thread busy for a while right after it starts and then waits
// to be cancelled, noting whether the cancellation reached it while its thread was still
// busy: what a task cancelled from another thread must never meet (cancellation signals and
// slots are not safe for concurrent use).

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvek_testing {

struct CancelProbe {
    std::atomic<bool> busy{false};
    std::atomic<bool> overlapped{false};  // the cancellation came while the thread was busy
    std::atomic<bool> cancelled{false};
    std::promise<void> started_promise;
    std::future<void> started = started_promise.get_future();  // ready once the thread is busy

    bool wait_cancelled(std::chrono::seconds limit) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!cancelled && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return cancelled;
    }
};

template <typename Token>
auto async_busy_until_cancelled(std::shared_ptr<CancelProbe> p, std::chrono::milliseconds busy_for, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [p, busy_for](auto handler) {
            using Handler = std::decay_t<decltype(handler)>;
            struct Held {
                std::mutex mu;
                std::optional<Handler> handler;
            };
            auto held = std::make_shared<Held>();
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            held->handler.emplace(std::move(handler));
            slot.assign([p, held](boost::asio::cancellation_type_t) {
                if (p->busy) p->overlapped = true;
                std::optional<Handler> h;
                {
                    std::lock_guard lk(held->mu);
                    if (held->handler) h.emplace(std::move(*held->handler));
                    held->handler.reset();
                }
                p->cancelled = true;
                if (!h) return;
                auto ex = boost::asio::get_associated_executor(*h);
                boost::asio::post(ex, boost::asio::append(std::move(*h), boost::system::error_code(boost::asio::error::operation_aborted)));
            });
            p->busy = true;
            p->started_promise.set_value();
            std::this_thread::sleep_for(busy_for);
            p->busy = false;
        },
        token);
}

// A task that is busy for 200 ms once it runs, then waits for its cancellation.
inline boost::asio::awaitable<void> busy_until_cancelled(std::shared_ptr<CancelProbe> p) {
    boost::system::error_code ec;
    co_await async_busy_until_cancelled(std::move(p), std::chrono::milliseconds(200),
                                        boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

}  // namespace orvek_testing
