#pragma once
// Internal plumbing of the async primitives: a FIFO of parked completion handlers, each
// removable by terminal cancellation. Completions are always posted to the waiter's own
// executor, never run inline, so releasing a lock never runs another task's code.

#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

namespace orvek_base::async::detail {

namespace asio = boost::asio;
using boost::system::error_code;
// Type-erased parked handler (asio's own eraser recurses on itself in 1.81).
using Handler = std::move_only_function<void(error_code)>;

struct Waiter {
    Handler handler;
    asio::any_io_executor ex;  // the handler's own executor, captured before type erasure
    int kind = 0;
    std::uint64_t amount = 0;
    bool linked = true;
};
using WaiterPtr = std::shared_ptr<Waiter>;

// Completes a handler that has not been type-erased.
template <typename RawHandler>
void complete_now(RawHandler&& h, error_code ec) {
    asio::post(asio::append(std::forward<RawHandler>(h), ec));
}

inline void complete(Waiter& w, error_code ec) {
    if (!w.handler) return;
    asio::post(w.ex, [h = std::move(w.handler), ec]() mutable { h(ec); });
}

// `Impl` has: std::mutex mu; std::list<WaiterPtr> waiters; and
// std::vector<WaiterPtr> on_cancelled(std::unique_lock<std::mutex>&) returning waiters that may
// now be granted (already unlinked and marked), to be completed with success.
template <typename Impl, typename RawHandler>
void park(const std::shared_ptr<Impl>& impl, RawHandler&& raw, int kind, std::uint64_t amount) {
    auto slot = asio::get_associated_cancellation_slot(raw);
    auto w = std::make_shared<Waiter>();
    w->kind = kind;
    w->amount = amount;
    w->ex = asio::get_associated_executor(raw, asio::system_executor());
    w->handler = [h = std::forward<RawHandler>(raw)](error_code ec) mutable { std::move(h)(ec); };
    impl->waiters.push_back(w);
    if (slot.is_connected()) {
        slot.assign([wimpl = std::weak_ptr<Impl>(impl), ww = std::weak_ptr<Waiter>(w)](asio::cancellation_type_t) {
            auto impl = wimpl.lock();
            auto w = ww.lock();
            if (!impl || !w) return;
            std::vector<WaiterPtr> granted;
            {
                std::unique_lock lk(impl->mu);
                if (!w->linked) return;
                impl->waiters.remove(w);
                w->linked = false;
                granted = impl->on_cancelled(lk);
            }
            complete(*w, asio::error::operation_aborted);
            for (auto& g : granted) complete(*g, {});
        });
    }
}

}  // namespace orvek_base::async::detail
