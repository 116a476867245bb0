/*
 * Decides, under a single mutex, whether a lock request is taken, refused or parked, with the
 * locks kept in one vector per inode. Taking a lock means testing for a conflict, splicing the
 * owner's own ranges and then scanning the parked requests for those that now fit. Their callbacks
 * leave the locked block in a vector and run after it, so they can enter the table again without a
 * deadlock. wait_for_lock adds a stop token on top: cancel_wait settles whether the grant or the
 * stop wins, and answer_pending delivers the result.
 */
#include "fuse/lock_manager.hpp"

#include <cerrno>
#include <utility>

namespace orvek_fs::fuse {

std::optional<PosixLock> LockManager::find_conflict(const Table& table, std::uint64_t ino, std::uint64_t start,
                                                    std::uint64_t end, std::int32_t typ, std::uint64_t owner,
                                                    bool is_flock) {
    auto it = table.find(ino);
    if (it == table.end()) return std::nullopt;
    for (const auto& held : it->second) {
        // Record locks and flock locks do not block each other. An owner does not conflict with
        // itself either, which lets it turn its own read lock into a write lock.
        if (held.is_flock != is_flock || held.owner == owner) continue;
        if (!ranges_overlap(held.start, held.end, start, end)) continue;
        if (typ != kReadLock || held.typ != kReadLock) return held;
    }
    return std::nullopt;
}

// Builds a new vector: locks outside the cut keep their order, the remainders follow, and the new
// lock comes last. With 0-99 held, cutting 40-59 leaves 0-39 and 60-99. Other owners are not
// looked at, so a caller that takes a lock must run find_conflict first, under the same hold of
// the mutex.
void LockManager::splice_owner_locks(InodeLocks& locks, std::uint64_t owner, std::uint64_t start, std::uint64_t end,
                                     bool is_flock, std::optional<PosixLock> new_lock) {
    InodeLocks kept;
    InodeLocks residual;
    kept.reserve(locks.size() + 2);
    for (const auto& held : locks) {
        if (held.is_flock != is_flock || held.owner != owner || !ranges_overlap(held.start, held.end, start, end)) {
            kept.push_back(held);
            continue;
        }
        if (held.start < start) {
            PosixLock left = held;
            // Cannot wrap: start is above held.start, so it is at least 1. In the same way end + 1
            // below is safe because end is less than held.end.
            left.end = start - 1;
            residual.push_back(left);
        }
        if (end < held.end) {
            PosixLock right = held;
            right.start = end + 1;
            residual.push_back(right);
        }
    }
    kept.insert(kept.end(), residual.begin(), residual.end());
    if (new_lock) kept.push_back(*new_lock);
    locks = std::move(kept);
}

std::optional<PosixLock> LockManager::get_conflicting_lock(std::uint64_t ino, std::uint64_t start, std::uint64_t end,
                                                           std::int32_t typ, std::uint64_t owner) const {
    std::lock_guard lk(mu_);
    return find_conflict(locks_, ino, start, end, typ, owner, false);
}

// has_entry looks at the key alone, so an inode whose last lock is gone must leave the map.
void LockManager::erase_if_empty_locked(std::uint64_t ino) {
    auto it = locks_.find(ino);
    if (it != locks_.end() && it->second.empty()) locks_.erase(it);
}

// Walks the list once from the oldest; a request that still conflicts stays parked and does not
// hold up later ones. Each grant enters the table before the next test, so of two owners waiting
// to write the same range only the first gets it. The caller holds mu_.
std::vector<std::function<void()>> LockManager::grant_waiters_locked() {
    std::vector<std::function<void()>> granted;
    for (auto it = waiters_.begin(); it != waiters_.end();) {
        auto& w = **it;
        const auto& l = w.lock_;
        if (find_conflict(locks_, w.ino_, l.start, l.end, l.typ, l.owner, l.is_flock)) {
            ++it;
            continue;
        }
        splice_owner_locks(locks_[w.ino_], l.owner, l.start, l.end, l.is_flock, l);
        // Cleared under the same hold of mu_ that takes the lock, so cancel_wait can tell a
        // granted request from a parked one.
        w.linked_ = false;
        granted.push_back(std::move(w.on_granted_));
        it = waiters_.erase(it);
    }
    return granted;
}

void LockManager::run_all(std::vector<std::function<void()>> callbacks) {
    for (auto& cb : callbacks)
        if (cb) cb();
}

bool LockManager::set_lock(std::uint64_t ino, const PosixLock& lock) {
    std::vector<std::function<void()>> granted;
    {
        std::lock_guard lk(mu_);
        if (lock.typ == kUnlock) {
            if (auto it = locks_.find(ino); it != locks_.end()) {
                splice_owner_locks(it->second, lock.owner, lock.start, lock.end, lock.is_flock, std::nullopt);
                erase_if_empty_locked(ino);
            }
        } else {
            if (find_conflict(locks_, ino, lock.start, lock.end, lock.typ, lock.owner, lock.is_flock)) return true;
            splice_owner_locks(locks_[ino], lock.owner, lock.start, lock.end, lock.is_flock, lock);
        }
        // An unlock, a downgrade or a shrink may unblock parked requests.
        granted = grant_waiters_locked();
    }
    run_all(std::move(granted));
    return false;
}

LockManager::WaiterPtr LockManager::set_lock_or_wait(std::uint64_t ino, const PosixLock& lock,
                                                     std::function<void()> on_granted) {
    std::vector<std::function<void()>> granted;
    {
        std::lock_guard lk(mu_);
        // Parked under the same hold of mu_ that found the conflict; otherwise an unlock could
        // slip in between and its scan would miss this request.
        if (find_conflict(locks_, ino, lock.start, lock.end, lock.typ, lock.owner, lock.is_flock)) {
            auto w = std::make_shared<Waiter>(ino, lock, std::move(on_granted));
            waiters_.push_back(w);
            return w;
        }
        splice_owner_locks(locks_[ino], lock.owner, lock.start, lock.end, lock.is_flock, lock);
        granted = grant_waiters_locked();
    }
    if (on_granted) on_granted();
    run_all(std::move(granted));
    return nullptr;
}

bool LockManager::cancel_wait(const WaiterPtr& waiter) {
    if (!waiter) return false;
    std::lock_guard lk(mu_);
    if (!waiter->linked_) return false;
    waiter->linked_ = false;
    waiters_.remove(waiter);
    return true;
}

void LockManager::release_flock_locks(std::uint64_t ino, std::uint64_t owner) {
    std::vector<std::function<void()>> granted;
    {
        std::lock_guard lk(mu_);
        if (auto it = locks_.find(ino); it != locks_.end()) {
            std::erase_if(it->second, [&](const PosixLock& l) { return l.is_flock && l.owner == owner; });
            erase_if_empty_locked(ino);
        }
        granted = grant_waiters_locked();
    }
    run_all(std::move(granted));
}

void LockManager::release_posix_locks(std::uint64_t ino, std::uint64_t owner) {
    std::vector<std::function<void()>> granted;
    {
        std::lock_guard lk(mu_);
        auto it = locks_.find(ino);
        if (it == locks_.end()) return;
        auto removed = std::erase_if(it->second, [&](const PosixLock& l) { return !l.is_flock && l.owner == owner; });
        erase_if_empty_locked(ino);
        // Nothing was taken away, so no parked request can have been unblocked.
        if (removed == 0) return;
        granted = grant_waiters_locked();
    }
    run_all(std::move(granted));
}

DesiredDist LockManager::flock_aggregate(std::uint64_t ino) const {
    std::lock_guard lk(mu_);
    auto it = locks_.find(ino);
    if (it == locks_.end()) return DesiredDist::None;
    auto out = DesiredDist::None;
    for (const auto& l : it->second) {
        if (!l.is_flock) continue;
        // One write lock settles the answer, while after a read lock the search goes on, as a
        // write lock may still follow.
        if (l.typ == kWriteLock) return DesiredDist::Exclusive;
        if (l.typ == kReadLock) out = DesiredDist::Shared;
    }
    return out;
}

LockManager::InodeLocks LockManager::locks_of(std::uint64_t ino) const {
    std::lock_guard lk(mu_);
    auto it = locks_.find(ino);
    return it == locks_.end() ? InodeLocks{} : it->second;
}

std::size_t LockManager::waiting() const {
    std::lock_guard lk(mu_);
    return waiters_.size();
}

bool LockManager::has_entry(std::uint64_t ino) const {
    std::lock_guard lk(mu_);
    return locks_.contains(ino);
}

namespace {

// A request parked in the table: answered once, by the grant or by a stop.
struct PendingLock {
    std::mutex mu;
    std::function<void(int)> answer;   // under mu, until called
    LockManager::WaiterPtr waiter;     // under mu
    std::unique_ptr<std::stop_callback<std::function<void()>>> on_stop;  // under mu
};

// Whoever moves the answer out under p->mu calls it; a later caller finds it empty and does
// nothing.
void answer_pending(const std::shared_ptr<PendingLock>& p, int err) {
    std::function<void(int)> answer;
    std::unique_ptr<std::stop_callback<std::function<void()>>> on_stop;
    // A cancelled waiter keeps its grant callback, which holds p: dropped here, or the two
    // would keep each other alive.
    LockManager::WaiterPtr waiter;
    {
        std::lock_guard lk(p->mu);
        answer = std::move(p->answer);
        p->answer = nullptr;
        on_stop = std::move(p->on_stop);
        waiter = std::move(p->waiter);
    }
    // Unregistering waits for a running stop callback, which takes p->mu: not held here.
    on_stop.reset();
    if (answer) answer(err);
}

}  // namespace

void wait_for_lock(const std::shared_ptr<LockManager>& table, std::uint64_t ino, const PosixLock& lock,
                   std::stop_token stop, std::function<void(int)> answer) {
    auto p = std::make_shared<PendingLock>();
    p->answer = std::move(answer);
    auto waiter = table->set_lock_or_wait(ino, lock, [p] { answer_pending(p, 0); });
    if (!waiter) return;  // granted at once, answered already
    {
        std::lock_guard lk(p->mu);
        if (!p->answer) return;  // granted meanwhile
        p->waiter = waiter;
    }
    // Weak, because p will own the registration: a strong reference in its callback would form a
    // cycle.
    std::weak_ptr<PendingLock> weak = p;
    std::weak_ptr<LockManager> weak_table = table;
    // Registered without p->mu held: for a request interrupted already the callback runs right
    // here, and it takes p->mu.
    auto on_stop = std::make_unique<std::stop_callback<std::function<void()>>>(
        stop, std::function<void()>([weak, weak_table] {
            auto pending = weak.lock();
            auto t = weak_table.lock();
            if (!pending || !t) return;
            LockManager::WaiterPtr w;
            {
                std::lock_guard lk(pending->mu);
                // Copied out so that cancel_wait takes the table's mutex without pending->mu held.
                // After a grant was answered the pointer is null, and cancel_wait returns false.
                w = pending->waiter;
            }
            if (t->cancel_wait(w)) answer_pending(pending, EINTR);
        }));
    // Dropped after p->mu is released: unregistering waits for a callback running elsewhere.
    std::unique_ptr<std::stop_callback<std::function<void()>>> unneeded;
    std::lock_guard lk(p->mu);
    // With the answer gone, answer_pending has already run and would not come back to drop a
    // registration stored now.
    if (p->answer) p->on_stop = std::move(on_stop);
    else unneeded = std::move(on_stop);
}

}  // namespace orvek_fs::fuse
