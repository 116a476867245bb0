/*
 * Keeps one lease per inode in the object store in step with the lock mode wanted for that inode.
 * A reconcile takes the inode's cell, asks its source for the wanted mode, and releases or
 * acquires until the held mode matches. Each acquired lease gets a heartbeat task that refreshes
 * it and shares only an atomic flag with the cell: the heartbeat raises it when the lease can't be
 * kept, and the next reconcile acts on it. The map mutex covers lookups and erasures and isn't
 * held across a wait, while the cell's own lock is held through the store calls.
 */
#include "fuse/dist_flock.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include "orvek_base/async/timer.hpp"
#include "orvek_base/log.hpp"

namespace orvek_fs::fuse {

namespace asio = boost::asio;
namespace oc = orvek_client::object_client;

namespace {
constexpr std::string_view kFlockTarget = "orvek_fs::fuse";

oc::LockMode lock_mode(DesiredDist d) { return d == DesiredDist::Exclusive ? oc::LockMode::Exclusive : oc::LockMode::Shared; }

// Takes its arguments by value, since it runs on after the spawning call has returned. It ends by
// itself at the first refresh that fails or is refused, and leaves the state's mode and uid for
// the next reconcile to clear.
asio::awaitable<void> heartbeat_loop(oc::SharedObjectClient client, std::string bucket, std::string key,
                                     oc::LockMode mode, std::string uid, std::string owner,
                                     std::shared_ptr<std::atomic<bool>> lost, std::chrono::nanoseconds interval) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        // The wait comes first because the lease has only just been granted.
        orvek_base::async::MonoTimer timer(ex, orvek_base::mono_now() + interval);
        co_await timer.async_wait(asio::use_awaitable);
        auto held = co_await client->refresh_lock(bucket, key, mode, uid, owner);
        if (!held) {
            ORVEK_WARN(kFlockTarget, "distributed flock refresh error",
                       {{"error", orvek_base::log::Display{held.error().to_string()}}, {"key", key}});
            lost->store(true);
            co_return;
        }
        // The call went through, but the store answered that this lease is no longer held. It ends
        // the heartbeat just as a failed call does.
        if (!*held) {
            ORVEK_WARN(kFlockTarget, "distributed flock lease lost on refresh", {{"key", key}});
            lost->store(true);
            co_return;
        }
    }
}
}  // namespace

// One generator per thread, so concurrent callers need no lock around it.
std::string new_uuid_v4() {
    thread_local boost::uuids::random_generator gen;
    return boost::uuids::to_string(gen());
}

// A third of the lease, but at least one second: a 30 s lease is refreshed every 10 s, a 2 s lease
// every 1 s.
std::chrono::nanoseconds DistFlock::heartbeat_interval(std::chrono::nanoseconds lease) {
    return std::max<std::chrono::nanoseconds>(lease / 3, std::chrono::seconds(1));
}

std::size_t DistFlock::tracked() const {
    std::lock_guard lk(mu_);
    return inodes_.size();
}

// Finds or creates the inode's cell. The returned pointer keeps the cell alive after the mutex is
// dropped.
std::shared_ptr<DistFlock::Cell> DistFlock::entry(std::uint64_t ino) {
    std::lock_guard lk(mu_);
    auto& cell = inodes_[ino];
    if (!cell) cell = std::make_shared<Cell>();
    return cell;
}

asio::awaitable<void> DistFlock::lock_extension_settled() {
    auto client = client_;
    co_await client->settle_extension(orvek_client::store_extensions::Extension::Locks);
}

asio::awaitable<DistOutcome> DistFlock::reconcile(std::uint64_t ino, std::string bucket, std::string key,
                                                  DesiredSource source) {
    auto cell = entry(ino);
    auto outcome = DistOutcome::Reconciled;
    bool none_now = false;
    {
        auto state = co_await cell->lock();
        // Asked under the cell: a mode computed before waiting for it could be older than the
        // one a reconcile that got the cell first applied.
        const DesiredDist desired = source();
        // The exchange consumes the flag, so one loss is handled once. The store isn't asked to
        // release a lost lease; the state just goes back to None. If Shared is still wanted, the
        // comparison below then differs and a new lease is acquired.
        if (state->lost->exchange(false) && state->mode != DesiredDist::None) {
            if (state->heartbeat) state->heartbeat->abort();
            state->heartbeat.reset();
            state->mode = DesiredDist::None;
            state->uid.clear();
            state->resource.reset();
        }
        if (desired == state->mode) {
            outcome = DistOutcome::Reconciled;
        } else if (desired == DesiredDist::None) {
            co_await release(*state);
        } else {
            // A change between Shared and Exclusive gives up the old lease first. If another
            // holder gets in between, acquire answers Conflict and the inode is left with no lease
            // at all.
            if (state->mode != DesiredDist::None) {
                ORVEK_DEBUG(kFlockTarget, "flock SH<->EX flip: non-atomic release+re-acquire", {{"ino", ino}});
                co_await release(*state);
            }
            if (bucket.empty() || key.empty()) {
                // The caller names no object: the one the lease was on, or no request at all.
                if (state->last_resource) {
                    bucket = state->last_resource->first;
                    key = state->last_resource->second;
                }
            }
            if (bucket.empty() || key.empty()) outcome = DistOutcome::Error;
            else outcome = co_await acquire(*state, std::move(bucket), std::move(key), desired);
        }
        none_now = state->mode == DesiredDist::None;
    }
    if (none_now) {
        std::lock_guard lk(mu_);
        // Looked up again because the map was unlocked during the waits. New references to a
        // mapped cell are taken under this mutex, so a count of two can't grow before the erase.
        auto it = inodes_.find(ino);
        // Only the map and this call hold the cell: nobody else is reconciling it.
        if (it != inodes_.end() && it->second == cell && cell.use_count() == 2) inodes_.erase(it);
    }
    co_return outcome;
}

// Expects a state whose mode is None, and writes to it only once both the lease and its heartbeat
// exist; every other outcome leaves it untouched.
asio::awaitable<DistOutcome> DistFlock::acquire(InodeDistState& state, std::string bucket, std::string key,
                                                DesiredDist want) {
    auto uid = new_uuid_v4();
    auto mode = lock_mode(want);
    auto granted = co_await client_->acquire_lock(bucket, key, mode, uid, mount_id_);
    if (const auto* s = granted ? nullptr : granted.error().service_error();
        s && s->kind() == orvek_client::object_client::LockError::NotSupported) {
        // Said once at mount; not a failure of this request.
        ORVEK_DEBUG(kFlockTarget, "distributed flock: the store has no locks", {{"key", key}});
        co_return DistOutcome::NotSupported;
    }
    if (!granted) {
        ORVEK_WARN(kFlockTarget, "distributed flock acquire failed",
                   {{"error", orvek_base::log::Display{granted.error().to_string()}}, {"key", key}});
        co_return DistOutcome::Error;
    }
    // The call succeeded without a grant: the lock is held elsewhere.
    if (!*granted) co_return DistOutcome::Conflict;
    // A fresh flag for each lease, so a late store by an earlier heartbeat can't mark this one as
    // lost.
    auto lost = std::make_shared<std::atomic<bool>>(false);
    auto heartbeat = spawn_heartbeat(bucket, key, mode, uid, (*granted)->lease, lost);
    // Without a heartbeat nothing would renew the lease, so it is given back at once.
    if (!heartbeat) {
        (void)co_await client_->release_lock(bucket, key, mode, uid, mount_id_);
        co_return DistOutcome::Error;
    }
    state.heartbeat = std::move(heartbeat);
    state.mode = want;
    state.uid = std::move(uid);
    state.resource = std::make_pair(bucket, key);
    // Outlives the release, so a later reconcile that names no object can still find this one.
    state.last_resource = state.resource;
    state.lost = std::move(lost);
    co_return DistOutcome::Reconciled;
}

// Stops the heartbeat before the store call, and ends with mode None even if that call fails.
asio::awaitable<void> DistFlock::release(InodeDistState& state) {
    if (state.mode == DesiredDist::None) co_return;
    if (state.heartbeat) state.heartbeat->abort();
    state.heartbeat.reset();
    if (state.resource) {
        auto [bucket, key] = *state.resource;
        auto released = co_await client_->release_lock(bucket, key, lock_mode(state.mode), state.uid, mount_id_);
        if (!released) {
            ORVEK_WARN(kFlockTarget, "distributed flock release failed; lease will expire",
                       {{"error", orvek_base::log::Display{released.error().to_string()}}, {"key", key}});
        }
    }
    state.mode = DesiredDist::None;
    state.uid.clear();
    state.resource.reset();
}

std::optional<orvek_base::AbortHandle> DistFlock::spawn_heartbeat(std::string bucket, std::string key,
                                                                  oc::LockMode mode, std::string uid,
                                                                  std::chrono::nanoseconds lease,
                                                                  std::shared_ptr<std::atomic<bool>> lost) {
    auto handle = runtime_.runtime_handle();
    if (!handle) {
        ORVEK_ERROR(kFlockTarget, "failed to spawn flock heartbeat: the run time has no handle");
        return std::nullopt;
    }
    auto task = heartbeat_loop(client_, std::move(bucket), std::move(key), mode, std::move(uid), mount_id_,
                               std::move(lost), heartbeat_interval(lease));
    return orvek_base::spawn_abortable(*handle, std::move(task), "a flock lease heartbeat");
}

}  // namespace orvek_fs::fuse
