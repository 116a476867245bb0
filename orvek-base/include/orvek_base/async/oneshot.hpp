#pragma once
// One-shot channel: one value from a Sender to a Receiver. A Receiver learns that the Sender
// went away without sending (absent value). Notify: wake-ups without a value.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orvek_base/async/wait_queue.hpp"

namespace orvek_base::async {

namespace asio = boost::asio;

namespace detail {

template <typename T>
struct OneshotState {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
    bool taken = false;
    std::list<WaiterPtr> waiters;  // at most one: the receiver
    std::vector<WaiterPtr> on_cancelled(std::unique_lock<std::mutex>&) { return {}; }

    bool ready_locked() const { return value.has_value() || sender_gone || taken; }
    // Wakes the receiver; called with `mu` released.
    void wake(std::list<WaiterPtr> ws) {
        cv.notify_all();
        for (auto& w : ws) complete(*w, {});
    }
};

}  // namespace detail

template <typename T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
        if (this != &o) {
            drop();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~Sender() { drop(); }

    // False when the receiver is gone; the value is then discarded.
    bool send(T value) {
        auto s = std::move(s_);
        if (!s) return false;
        std::list<detail::WaiterPtr> ws;
        bool delivered;
        {
            std::lock_guard lk(s->mu);
            delivered = !s->receiver_gone;
            if (delivered) s->value.emplace(std::move(value));
            s->sender_gone = true;
            ws.swap(s->waiters);
            for (auto& w : ws) w->linked = false;
        }
        s->wake(std::move(ws));
        return delivered;
    }

    bool is_closed() const {
        if (!s_) return true;
        std::lock_guard lk(s_->mu);
        return s_->receiver_gone;
    }

private:
    void drop() {
        auto s = std::move(s_);
        if (!s) return;
        std::list<detail::WaiterPtr> ws;
        {
            std::lock_guard lk(s->mu);
            s->sender_gone = true;
            ws.swap(s->waiters);
            for (auto& w : ws) w->linked = false;
        }
        s->wake(std::move(ws));
    }

    std::shared_ptr<detail::OneshotState<T>> s_;
};

template <typename T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            drop();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~Receiver() { drop(); }

    // The value, or nullopt when the sender went away without sending (or it was taken).
    asio::awaitable<std::optional<T>> receive() {
        auto s = s_;
        {
            std::lock_guard lk(s->mu);
            if (s->ready_locked()) co_return take_locked(*s);
        }
        co_await async_wait(s, asio::use_awaitable);
        std::lock_guard lk(s->mu);
        co_return take_locked(*s);
    }

    // Blocks the calling thread; never call it on a thread the sender needs.
    std::optional<T> blocking_receive() {
        std::unique_lock lk(s_->mu);
        s_->cv.wait(lk, [&] { return s_->ready_locked(); });
        return take_locked(*s_);
    }

    // Non-blocking: the value when it has arrived.
    std::optional<T> try_receive() {
        std::lock_guard lk(s_->mu);
        return take_locked(*s_);
    }

    // True once a value arrived or the sender went away.
    bool is_ready() const {
        std::lock_guard lk(s_->mu);
        return s_->ready_locked();
    }

    // Blocks until the sender sent or went away, without taking the value.
    void blocking_wait() const {
        std::unique_lock lk(s_->mu);
        s_->cv.wait(lk, [&] { return s_->ready_locked(); });
    }

    bool valid() const noexcept { return s_ != nullptr; }

private:
    template <typename Token>
    static auto async_wait(std::shared_ptr<detail::OneshotState<T>> s, Token&& token) {
        return asio::async_initiate<Token, void(detail::error_code)>(
            [s](auto handler) {
                std::unique_lock lk(s->mu);
                if (s->ready_locked()) {
                    lk.unlock();
                    detail::complete_now(std::move(handler), {});
                    return;
                }
                detail::park(s, std::move(handler), 0, 0);
            },
            token);
    }

    static std::optional<T> take_locked(detail::OneshotState<T>& s) {
        if (!s.value) return std::nullopt;
        std::optional<T> v = std::move(s.value);
        s.value.reset();
        s.taken = true;
        return v;
    }
    void drop() {
        auto s = std::move(s_);
        if (!s) return;
        std::lock_guard lk(s->mu);
        s->receiver_gone = true;
        s->value.reset();
    }

    std::shared_ptr<detail::OneshotState<T>> s_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> oneshot() {
    auto s = std::make_shared<detail::OneshotState<T>>();
    return {Sender<T>(s), Receiver<T>(s)};
}

// Wake-ups without a value. notify_one stores one permit when nobody waits; notify_waiters
// wakes everyone waiting now and stores nothing.
//
// To wait for a condition that notifications announce, read `epoch()` before testing the
// condition and, when it does not hold, wait with `async_wait_changed(seen)`: a notification
// that comes between the test and the wait is not lost.
class Notify {
    struct Impl {
        std::mutex mu;
        bool permit = false;
        std::uint64_t epoch = 0;  // notifications so far
        std::list<detail::WaiterPtr> waiters;
        std::vector<detail::WaiterPtr> on_cancelled(std::unique_lock<std::mutex>&) { return {}; }
    };

public:
    Notify() : impl_(std::make_shared<Impl>()) {}
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    void notify_one() {
        detail::WaiterPtr w;
        {
            std::lock_guard lk(impl_->mu);
            ++impl_->epoch;
            if (impl_->waiters.empty()) {
                impl_->permit = true;
                return;
            }
            w = impl_->waiters.front();
            impl_->waiters.pop_front();
            w->linked = false;
        }
        detail::complete(*w, {});
    }

    void notify_waiters() {
        std::list<detail::WaiterPtr> ws;
        {
            std::lock_guard lk(impl_->mu);
            ++impl_->epoch;
            ws.swap(impl_->waiters);
            for (auto& w : ws) w->linked = false;
        }
        for (auto& w : ws) detail::complete(*w, {});
    }

    template <typename Token>
    auto async_wait(Token&& token) {
        return asio::async_initiate<Token, void(detail::error_code)>(
            [impl = impl_](auto handler) {
                std::unique_lock lk(impl->mu);
                if (impl->permit) {
                    impl->permit = false;
                    lk.unlock();
                    detail::complete_now(std::move(handler), {});
                    return;
                }
                detail::park(impl, std::move(handler), 0, 0);
            },
            token);
    }

    std::uint64_t epoch() const {
        std::lock_guard lk(impl_->mu);
        return impl_->epoch;
    }

    // Completes at once when a notification came after `epoch()` answered `seen`, else at the
    // next one. Leaves the stored permit alone. Terminal cancellation completes it with
    // operation_aborted.
    template <typename Token>
    auto async_wait_changed(std::uint64_t seen, Token&& token) {
        return asio::async_initiate<Token, void(detail::error_code)>(
            [impl = impl_, seen](auto handler) {
                std::unique_lock lk(impl->mu);
                if (impl->epoch != seen) {
                    lk.unlock();
                    detail::complete_now(std::move(handler), {});
                    return;
                }
                detail::park(impl, std::move(handler), 0, 0);
            },
            token);
    }

    asio::awaitable<void> notified() {
        {
            std::lock_guard lk(impl_->mu);
            if (impl_->permit) {
                impl_->permit = false;
                co_return;
            }
        }
        co_await async_wait(asio::use_awaitable);
    }

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace orvek_base::async
