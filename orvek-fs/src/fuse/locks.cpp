// GETLK and SETLK/SETLKW: POSIX record locks decided in the local table, flock locks also
// mirrored as leases in the store. A request that waits for a lock holds neither a FUSE worker
// thread nor a handler permit, and an interrupt ends its wait with EINTR.

#include <stop_token>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "fuse/adapter.hpp"
#include "lodex/interrupt.hpp"
#include "orvek_base/async/oneshot.hpp"
#include "orvek_base/async/timer.hpp"

namespace orvek_fs::fuse {

namespace log = orvek_base::log;
using lodex::Request;

// Finds the bucket and full key that reconcile is given for the inode; a failed lookup passes its
// error on.
asio::awaitable<std::expected<std::pair<std::string, std::string>, Error>> flock_resource(
    std::shared_ptr<fs::S3Filesystem> fs, std::uint64_t ino) {
    auto location = co_await fs->object_location(ino);
    if (!location) co_return std::unexpected(std::move(location.error()));
    co_return std::make_pair(location->bucket_name(), location->full_key().as_str());
}

// Gives 100 to 199 ms: the base plus the nanoseconds within the current second modulo 100, so
// 123456789 ns gives 189 ms. The spread helps keep competing retries out of step. For a clock
// before the epoch the remainder could be negative, so jitter stays 0.
std::chrono::milliseconds flock_retry_delay() {
    auto since_epoch = orvek_base::wall_now().time_since_epoch();
    std::int64_t jitter = 0;
    if (since_epoch.count() >= 0) {
        auto subsec = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch % std::chrono::seconds(1));
        jitter = subsec.count() % 100;
    }
    return std::chrono::milliseconds(100 + jitter);
}

namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Waits `delay` unless interrupted first; true when interrupted.
asio::awaitable<bool> sleep_or_interrupt(std::chrono::milliseconds delay, std::stop_token token) {
    orvek_base::async::MonoTimer timer(co_await asio::this_coro::executor, orvek_base::mono_now() + delay);
    // The index names the side that finished first, 0 for the timer and 1 for the interrupt; the
    // other side is cancelled.
    auto which = co_await (timer.async_wait(asio::use_awaitable) || lodex::interrupted(token));
    co_return which.index() == 1;
}

// Takes the lock in the local table first and only then turns to the store, so conflicts within
// the mount are settled locally. If the store does not grant it, the local lock is given back, and
// a request that may sleep starts the round again after a delay. The permit is released before
// those waits and acquired again before the work goes on.
asio::awaitable<void> flock_task(std::shared_ptr<S3FuseFilesystem::Shared> s, std::shared_ptr<PermitHold> hold,
                                 std::uint64_t ino, PosixLock lock, bool sleep, lodex::ReplyEmpty reply) {
    auto token = reply.interrupt_token();
    auto resource = co_await flock_resource(s->fs, ino);
    if (!resource) co_return reply.error(resource.error().to_errno());
    auto& [bucket, key] = *resource;
    auto& table = *s->lock_manager;
    const auto desired = DistFlock::flock_locks_in(s->lock_manager, ino);

    if (lock.typ == kUnlock) {
        table.set_lock(ino, lock);
        (void)co_await s->dist_flock->reconcile(ino, bucket, key, desired);
        co_return reply.ok();
    }
    // A probe of the store's locks is waited for before the table changes, where an interrupt
    // may end the wait.
    {
        auto settling = s->dist_flock->lock_extension_settled();
        auto settled = co_await (std::move(settling) || lodex::interrupted(token));
        if (settled.index() == 1) co_return reply.error(EINTR);
    }
    for (;;) {
        if (table.set_lock(ino, lock)) {
            if (!sleep) co_return reply.error(EAGAIN);
            // Wait in the table for the conflicting lock to go, without a permit.
            auto granted = std::make_shared<orvek_base::async::Notify>();
            // The conflicting lock may have gone since set_lock refused. Then this call takes the
            // lock at once, waiter is null and the permit is kept throughout.
            auto waiter = table.set_lock_or_wait(ino, lock, [granted] { granted->notify_one(); });
            if (waiter) {
                hold->permit.release();
                auto which = co_await (granted->notified() || lodex::interrupted(token));
                // An interrupt counts only while the request is still parked. When cancel_wait
                // returns false the table already holds the lock, so the task goes on to the store
                // as after a normal grant.
                if (which.index() == 1 && table.cancel_wait(waiter)) co_return reply.error(EINTR);
                hold->permit = co_await s->handler_permits->acquire();
            }
        }
        auto outcome = co_await s->dist_flock->reconcile(ino, bucket, key, desired);
        if (outcome == DistOutcome::Reconciled) co_return reply.ok();
        // Left in place, the local lock would block others on this mount although its owner was
        // never told it has it. The unlock may also grant a parked request.
        PosixLock undo = lock;
        undo.typ = kUnlock;
        table.set_lock(ino, undo);
        (void)co_await s->dist_flock->reconcile(ino, bucket, key, desired);
        if (outcome == DistOutcome::Error) co_return reply.error(EIO);
        // The store keeps no locks: no lock can be had across mounts, and none is pretended.
        if (outcome == DistOutcome::NotSupported) co_return reply.error(ENOLCK);
        if (!sleep) co_return reply.error(EAGAIN);
        hold->permit.release();
        const bool interrupted = co_await sleep_or_interrupt(flock_retry_delay(), token);
        // The local lock was undone above, so there is nothing to give back here.
        if (interrupted) co_return reply.error(EINTR);
        hold->permit = co_await s->handler_permits->acquire();
    }
}

}  // namespace

void S3FuseFilesystem::getlk(const Request& req, std::uint64_t ino, std::uint64_t fh, std::uint64_t lock_owner,
                             std::uint64_t start, std::uint64_t end, std::int32_t typ, std::uint32_t pid,
                             lodex::ReplyLock reply) {
    auto span = request_span(Level::Debug, "getlk", {{"req", req.unique()}, {"ino", ino}, {"fh", fh}, {"pid", pid}});
    auto entered = span.enter();
    // Only POSIX locks are searched, so a flock lock is not reported here. Having no conflict is
    // answered with the type kUnlock.
    if (auto held = s_->lock_manager->get_conflicting_lock(ino, start, end, typ, lock_owner))
        return reply.locked(held->start, held->end, held->typ, held->pid);
    reply.locked(0, 0, kUnlock, 0);
}

void S3FuseFilesystem::setlk(const Request& req, std::uint64_t ino, std::uint64_t fh, std::uint64_t lock_owner,
                             std::uint64_t start, std::uint64_t end, std::int32_t typ, std::uint32_t pid,
                             bool is_flock, bool sleep, lodex::ReplyEmpty reply) {
    auto span = request_span(Level::Debug, "setlk", {{"req", req.unique()}, {"ino", ino}, {"fh", fh}, {"pid", pid}});
    auto entered = span.enter();
    PosixLock lock{lock_owner, start, end, typ, pid, is_flock};
    if (is_flock) {
        // Shared with spawn_reply because the task releases and replaces the permit while it runs.
        auto hold = std::make_shared<PermitHold>();
        return s_->spawn_reply(flock_task(s_, hold, ino, lock, sleep, std::move(reply)), span, "flock", ino, false, hold);
    }
    auto& table = *s_->lock_manager;
    // An unlock takes this path even with sleep set: set_lock_or_wait has no case for kUnlock and
    // would store it as a held lock.
    if (typ == kUnlock || !sleep) {
        if (table.set_lock(ino, lock)) return reply.error(EAGAIN);
        return reply.ok();
    }
    // A std::function needs a copyable callable, so the reply is held through a shared pointer.
    // The answer may come before wait_for_lock returns, or later on the thread that unlocks or
    // interrupts.
    auto parked = std::make_shared<lodex::ReplyEmpty>(std::move(reply));
    auto stop = parked->interrupt_token();
    wait_for_lock(s_->lock_manager, ino, lock, std::move(stop), [parked](int err) {
        if (err == 0) parked->ok();
        else parked->error(err);
    });
}

}  // namespace orvek_fs::fuse
