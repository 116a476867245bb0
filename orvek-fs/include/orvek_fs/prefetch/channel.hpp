#pragma once
// An unbounded channel between the two halves of a prefetch request: sending never waits,
// the one receiver waits for the next item. Either end going away closes the channel: sends
// then fail, and the receiver, once it has taken what was sent, sees the end.

#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orvek_base/async/wait_queue.hpp"

namespace orvek_fs::prefetch::channel {

namespace asio = boost::asio;
namespace adetail = orvek_base::async::detail;

namespace detail {

template <typename T>
struct State {
    std::mutex mu;
    std::deque<T> items;
    bool sender_gone = false;
    bool receiver_gone = false;
    std::list<adetail::WaiterPtr> waiters;  // at most one: the receiver
    std::vector<adetail::WaiterPtr> on_cancelled(std::unique_lock<std::mutex>&) { return {}; }

    void wake_locked(std::list<adetail::WaiterPtr>& out) {
        out.swap(waiters);
        for (auto& w : out) w->linked = false;
    }
};

}  // namespace detail

template <typename T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
        if (this != &o) {
            close();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~Sender() { close(); }

    // Queues `value`; gives it back when the receiver is gone.
    std::optional<T> send(T value) {
        if (!s_) return std::optional<T>(std::move(value));
        std::list<adetail::WaiterPtr> ws;
        {
            std::lock_guard lk(s_->mu);
            if (s_->receiver_gone) return std::optional<T>(std::move(value));
            s_->items.push_back(std::move(value));
            s_->wake_locked(ws);
        }
        for (auto& w : ws) adetail::complete(*w, {});
        return std::nullopt;
    }

    // Closes the channel from the sending side; the receiver still gets what was sent.
    void close() {
        auto s = std::move(s_);
        if (!s) return;
        std::list<adetail::WaiterPtr> ws;
        {
            std::lock_guard lk(s->mu);
            s->sender_gone = true;
            s->wake_locked(ws);
        }
        for (auto& w : ws) adetail::complete(*w, {});
    }

private:
    std::shared_ptr<detail::State<T>> s_;
};

template <typename T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            close();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~Receiver() { close(); }

    // The next item without waiting; nullopt when none is queued.
    std::optional<T> try_recv() {
        std::lock_guard lk(s_->mu);
        return pop_locked(*s_);
    }

    // The next item, waiting for one; nullopt once the sender is gone and nothing is left.
    // A terminal cancellation of the wait throws operation_aborted.
    asio::awaitable<std::optional<T>> recv() {
        auto s = s_;
        for (;;) {
            {
                std::lock_guard lk(s->mu);
                if (!s->items.empty() || s->sender_gone) co_return pop_locked(*s);
            }
            co_await async_wait(s, asio::use_awaitable);
        }
    }

    // Closes the channel from the receiving side and gives back what was still queued.
    std::deque<T> close() {
        auto s = std::move(s_);
        if (!s) return {};
        std::lock_guard lk(s->mu);
        s->receiver_gone = true;
        return std::exchange(s->items, {});
    }

private:
    static std::optional<T> pop_locked(detail::State<T>& s) {
        if (s.items.empty()) return std::nullopt;
        std::optional<T> v(std::move(s.items.front()));
        s.items.pop_front();
        return v;
    }

    template <typename Token>
    static auto async_wait(std::shared_ptr<detail::State<T>> s, Token&& token) {
        return asio::async_initiate<Token, void(adetail::error_code)>(
            [s](auto handler) {
                std::unique_lock lk(s->mu);
                if (!s->items.empty() || s->sender_gone) {
                    lk.unlock();
                    adetail::complete_now(std::move(handler), {});
                    return;
                }
                adetail::park(s, std::move(handler), 0, 0);
            },
            token);
    }

    std::shared_ptr<detail::State<T>> s_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
    auto s = std::make_shared<detail::State<T>>();
    return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace orvek_fs::prefetch::channel
