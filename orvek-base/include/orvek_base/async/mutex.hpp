/*
 * Lets coroutines share state without blocking a thread while they wait. Each lock type keeps its
 * counters and queue in a shared Impl whose std::mutex is held only for short bookkeeping. An
 * acquire first tries the uncontended path, then tests again under that mutex and parks in the
 * queue if it still has to wait. A release changes the state, grants ownership to queued waiters
 * on their behalf, and completes them after the mutex is dropped. A woken coroutine therefore
 * already owns what it asked for and only wraps it in a guard.
 */
#pragma once
// Asynchronous mutex, read-write lock and counting semaphore for state held across co_await.
// Waiters are served first come, first served. A waiting lock() honours terminal cancellation
// by throwing boost::system::system_error(operation_aborted), which unwinds the coroutine.
// Guards release on every exit path, including a destroyed coroutine frame.

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orvek_base/async/wait_queue.hpp"

namespace orvek_base::async {

namespace asio = boost::asio;

class AsyncMutex {
    struct Impl {
        std::mutex mu;
        // Stays true while ownership passes from a holder to a waiter; it turns false only when a
        // release finds the queue empty.
        bool locked = false;
        std::list<detail::WaiterPtr> waiters;
        // A waiter that leaves the queue makes nobody else eligible, since the mutex is still
        // held, so there is nothing to grant.
        std::vector<detail::WaiterPtr> on_cancelled(std::unique_lock<std::mutex>&) { return {}; }
    };

public:
    class Guard {
    public:
        Guard() = default;
        // Takes over a lock that is already held; it does not acquire one.
        explicit Guard(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
        Guard(Guard&& o) noexcept : impl_(std::move(o.impl_)) {}
        // Gives up the lock held so far before taking the other. The right-hand side is evaluated
        // earlier, so `g = co_await m.lock()` with g already holding m waits for itself.
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                release();
                impl_ = std::move(o.impl_);
            }
            return *this;
        }
        ~Guard() { release(); }
        bool owns_lock() const noexcept { return impl_ != nullptr; }
        void release() {
            // Moving impl_ out leaves it null, so a second release(), or the destructor after an
            // explicit one, does nothing.
            if (auto i = std::move(impl_)) unlock_impl(i);
        }

    private:
        std::shared_ptr<Impl> impl_;
    };

    AsyncMutex() : impl_(std::make_shared<Impl>()) {}
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    std::optional<Guard> try_lock() {
        std::lock_guard lk(impl_->mu);
        if (impl_->locked) return std::nullopt;
        impl_->locked = true;
        return Guard(impl_);
    }

    // A snapshot: the answer may be out of date as soon as it returns, so use try_lock() to act on
    // it.
    bool is_locked() const {
        std::lock_guard lk(impl_->mu);
        return impl_->locked;
    }

    // Completes with an error_code once the mutex is owned by the caller (success), who must
    // then adopt it with `adopt()`. Prefer `lock()`.
    template <typename Token>
    auto async_lock(Token&& token) {
        return asio::async_initiate<Token, void(detail::error_code)>(
            [impl = impl_](auto handler) {
                // The state is tested again under mu because the holder may have released since a
                // failed try_lock(); parking without this test could leave a waiter that no
                // release will wake.
                std::unique_lock lk(impl->mu);
                if (!impl->locked) {
                    impl->locked = true;
                    // mu is not recursive, so it is dropped before the handler is completed, in
                    // case the continuation uses this mutex again.
                    lk.unlock();
                    detail::complete_now(std::move(handler), {});
                    return;
                }
                // Still under mu, so no release can slip in between the test above and the
                // queueing.
                detail::park(impl, std::move(handler), 0, 0);
            },
            token);
    }
    // Call it once per successful async_lock(). Without ownership, the guard's release would
    // unlock the mutex under its real holder.
    Guard adopt() { return Guard(impl_); }

    asio::awaitable<Guard> lock() {
        if (auto g = try_lock()) co_return std::move(*g);
        co_await async_lock(asio::use_awaitable);
        // The releasing side left `locked` set for this coroutine, so the guard is built without
        // locking again.
        co_return Guard(impl_);
    }

private:
    static void unlock_impl(const std::shared_ptr<Impl>& impl) {
        detail::WaiterPtr next;
        {
            std::lock_guard lk(impl->mu);
            if (impl->waiters.empty()) {
                impl->locked = false;
                return;
            }
            // Direct hand-over: `locked` is not cleared, so a try_lock() arriving before the
            // waiter resumes fails and cannot overtake it.
            next = impl->waiters.front();
            impl->waiters.pop_front();
            next->linked = false;
        }
        // Completed outside mu, which the resumed coroutine may need at once.
        detail::complete(*next, {});
    }

    std::shared_ptr<Impl> impl_;
};

// A value reachable only through the guard of its asynchronous mutex.
template <typename T>
class AsyncMutexed {
public:
    // Holds a plain pointer into the AsyncMutexed, which must therefore outlive the guard. After
    // release() the pointer is null and must not be dereferenced.
    class Guard {
    public:
        Guard(AsyncMutex::Guard g, T* value) : g_(std::move(g)), value_(value) {}
        T& operator*() const noexcept { return *value_; }
        T* operator->() const noexcept { return value_; }
        void release() {
            g_.release();
            value_ = nullptr;
        }

    private:
        AsyncMutex::Guard g_;
        T* value_;
    };

    template <typename... Args>
    explicit AsyncMutexed(Args&&... args) : value_(std::forward<Args>(args)...) {}
    AsyncMutexed(const AsyncMutexed&) = delete;
    AsyncMutexed& operator=(const AsyncMutexed&) = delete;

    asio::awaitable<Guard> lock() {
        auto g = co_await mu_.lock();
        co_return Guard(std::move(g), &value_);
    }
    std::optional<Guard> try_lock() {
        auto g = mu_.try_lock();
        if (!g) return std::nullopt;
        return Guard(std::move(*g), &value_);
    }
    bool is_locked() const { return mu_.is_locked(); }

private:
    AsyncMutex mu_;
    T value_;
};

// Many readers or one writer. A waiting writer holds back readers that arrive after it.
class AsyncRwLock {
    enum Kind { kRead = 0, kWrite = 1 };
    struct Impl {
        std::mutex mu;
        std::uint64_t readers = 0;
        bool writer = false;
        std::list<detail::WaiterPtr> waiters;

        // Grants from the front until a waiter cannot run; call with mu held. If a writer releases
        // with the queue read, read, write, read, the first two readers are granted (readers = 2),
        // the writer stays, and the last reader stays behind it. The returned waiters already own
        // the lock and must be completed once mu is released.
        std::vector<detail::WaiterPtr> grant_locked() {
            std::vector<detail::WaiterPtr> out;
            while (!waiters.empty()) {
                auto& w = waiters.front();
                if (w->kind == kWrite) {
                    if (readers == 0 && !writer) {
                        writer = true;
                        w->linked = false;
                        out.push_back(w);
                        waiters.pop_front();
                    }
                    // Stop whether or not the writer was granted: if it was, nobody else may
                    // enter; if not, those behind it must not pass.
                    break;
                }
                if (writer) break;
                ++readers;
                w->linked = false;
                out.push_back(w);
                waiters.pop_front();
            }
            return out;
        }
        // Losing a waiter can free others here: with a reader active and write, read queued,
        // removing the writer lets the queued reader in at once.
        std::vector<detail::WaiterPtr> on_cancelled(std::unique_lock<std::mutex>&) { return grant_locked(); }
    };

    // Only a guard may call this, once per acquisition, as `readers` is unsigned and would wrap
    // below zero. With readers going from 3 to 2 a writer at the front keeps waiting; going from 1
    // to 0 lets it in.
    static void release(const std::shared_ptr<Impl>& impl, bool write) {
        std::vector<detail::WaiterPtr> granted;
        {
            std::lock_guard lk(impl->mu);
            if (write) impl->writer = false;
            else --impl->readers;
            granted = impl->grant_locked();
        }
        for (auto& g : granted) detail::complete(*g, {});
    }

    template <bool Write>
    class GuardT {
    public:
        GuardT() = default;
        explicit GuardT(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
        GuardT(GuardT&& o) noexcept : impl_(std::move(o.impl_)) {}
        GuardT& operator=(GuardT&& o) noexcept {
            if (this != &o) {
                unlock();
                impl_ = std::move(o.impl_);
            }
            return *this;
        }
        ~GuardT() { unlock(); }
        bool owns_lock() const noexcept { return impl_ != nullptr; }
        void unlock() {
            if (auto i = std::move(impl_)) release(i, Write);
        }

    private:
        std::shared_ptr<Impl> impl_;
    };

    template <typename Token>
    auto async_acquire(int kind, Token&& token) {
        return asio::async_initiate<Token, void(detail::error_code)>(
            [impl = impl_, kind](auto handler) {
                std::unique_lock lk(impl->mu);
                // A non-empty queue blocks new readers too, even while other readers hold the
                // lock.
                bool free = impl->waiters.empty() && !impl->writer && (kind == kRead || impl->readers == 0);
                if (free) {
                    if (kind == kRead) ++impl->readers;
                    else impl->writer = true;
                    lk.unlock();
                    detail::complete_now(std::move(handler), {});
                    return;
                }
                detail::park(impl, std::move(handler), kind, 0);
            },
            token);
    }

public:
    using ReadGuard = GuardT<false>;
    using WriteGuard = GuardT<true>;

    AsyncRwLock() : impl_(std::make_shared<Impl>()) {}
    AsyncRwLock(const AsyncRwLock&) = delete;
    AsyncRwLock& operator=(const AsyncRwLock&) = delete;

    std::optional<ReadGuard> try_read() {
        std::lock_guard lk(impl_->mu);
        // Because a queued writer turns new readers away, a coroutine that holds a read guard must
        // not wait for a second one: the writer waits for the first guard and the second read
        // waits behind the writer.
        if (impl_->writer || !impl_->waiters.empty()) return std::nullopt;
        ++impl_->readers;
        return ReadGuard(impl_);
    }
    std::optional<WriteGuard> try_write() {
        std::lock_guard lk(impl_->mu);
        // The queue needs no test: each release grants as far as it can under mu, so with no
        // reader and no writer active nobody is left waiting.
        if (impl_->writer || impl_->readers > 0) return std::nullopt;
        impl_->writer = true;
        return WriteGuard(impl_);
    }

    asio::awaitable<ReadGuard> read() {
        if (auto g = try_read()) co_return std::move(*g);
        co_await async_acquire(kRead, asio::use_awaitable);
        co_return ReadGuard(impl_);
    }
    asio::awaitable<WriteGuard> write() {
        if (auto g = try_write()) co_return std::move(*g);
        co_await async_acquire(kWrite, asio::use_awaitable);
        co_return WriteGuard(impl_);
    }

private:
    std::shared_ptr<Impl> impl_;
};

// Counting semaphore; waiters are served in order, a large request holds back later small ones.
class AsyncSemaphore {
    struct Impl {
        std::mutex mu;
        std::uint64_t permits = 0;
        std::list<detail::WaiterPtr> waiters;

        // Call with mu held. The front request alone decides: with 2 permits and requests for 3
        // and 1 queued, neither is granted; one more permit serves the 3, leaving 0, and the 1
        // goes on waiting.
        std::vector<detail::WaiterPtr> grant_locked() {
            std::vector<detail::WaiterPtr> out;
            while (!waiters.empty() && waiters.front()->amount <= permits) {
                auto w = waiters.front();
                waiters.pop_front();
                permits -= w->amount;
                w->linked = false;
                out.push_back(std::move(w));
            }
            return out;
        }
        // When a large request at the front is cancelled, the permits already available may
        // suffice for the smaller ones behind it.
        std::vector<detail::WaiterPtr> on_cancelled(std::unique_lock<std::mutex>&) { return grant_locked(); }
    };

public:
    class Permit {
    public:
        Permit() = default;
        // Stands for n permits already deducted; nothing is taken here.
        Permit(std::shared_ptr<Impl> impl, std::uint64_t n) : impl_(std::move(impl)), n_(n) {}
        Permit(Permit&& o) noexcept : impl_(std::move(o.impl_)), n_(std::exchange(o.n_, 0)) {}
        Permit& operator=(Permit&& o) noexcept {
            if (this != &o) {
                release();
                impl_ = std::move(o.impl_);
                n_ = std::exchange(o.n_, 0);
            }
            return *this;
        }
        ~Permit() { release(); }
        // Zero once released, forgotten or moved from, even though release() leaves n_ unchanged.
        std::uint64_t count() const noexcept { return impl_ ? n_ : 0; }
        // Keeps the permits taken for good.
        void forget() noexcept { impl_.reset(); }
        void release() {
            if (auto i = std::move(impl_)) add(i, n_);
        }

    private:
        std::shared_ptr<Impl> impl_;
        std::uint64_t n_ = 0;
    };

    explicit AsyncSemaphore(std::uint64_t permits) : impl_(std::make_shared<Impl>()) { impl_->permits = permits; }
    AsyncSemaphore(const AsyncSemaphore&) = delete;
    AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

    std::uint64_t available() const {
        std::lock_guard lk(impl_->mu);
        return impl_->permits;
    }
    // Raises the total, as these permits were not taken from the semaphore before; it can also
    // make up for permits dropped with forget().
    void add_permits(std::uint64_t n) { add(impl_, n); }

    std::optional<Permit> try_acquire(std::uint64_t n = 1) {
        std::lock_guard lk(impl_->mu);
        // Fails while anyone is queued, even if enough permits are free, so that small requests
        // cannot starve a large one.
        if (!impl_->waiters.empty() || impl_->permits < n) return std::nullopt;
        impl_->permits -= n;
        return Permit(impl_, n);
    }

    // On success the n permits are already deducted and no Permit is made, so the caller has to
    // give them back, for example with add_permits(n).
    template <typename Token>
    auto async_acquire(std::uint64_t n, Token&& token) {
        return asio::async_initiate<Token, void(detail::error_code)>(
            [impl = impl_, n](auto handler) {
                std::unique_lock lk(impl->mu);
                if (impl->waiters.empty() && impl->permits >= n) {
                    impl->permits -= n;
                    lk.unlock();
                    detail::complete_now(std::move(handler), {});
                    return;
                }
                detail::park(impl, std::move(handler), 0, n);
            },
            token);
    }

    asio::awaitable<Permit> acquire(std::uint64_t n = 1) {
        if (auto p = try_acquire(n)) co_return std::move(*p);
        co_await async_acquire(n, asio::use_awaitable);
        co_return Permit(impl_, n);
    }

private:
    static void add(const std::shared_ptr<Impl>& impl, std::uint64_t n) {
        std::vector<detail::WaiterPtr> granted;
        {
            std::lock_guard lk(impl->mu);
            // Added and granted in one critical section, so a newcomer cannot take the permits
            // ahead of the queue.
            impl->permits += n;
            granted = impl->grant_locked();
        }
        for (auto& g : granted) detail::complete(*g, {});
    }

    std::shared_ptr<Impl> impl_;
};

}  // namespace orvek_base::async
