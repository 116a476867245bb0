#pragma once
// The mount's table of advisory locks held through it: POSIX record locks on byte ranges and
// whole-file (flock) locks, per inode. Ranges include both ends, as the kernel sends them.
//
// A request that must wait for a conflicting lock does not hold a thread: it is parked in the
// table with a callback, and every change of the table (unlock, downgrade, release) grants the
// parked requests it unblocks, in arrival order, and calls their callbacks once the table's
// mutex is released.
//
// Thread safety: every operation may be called from any thread; the one mutex is held only for
// in-memory work. Callbacks run on the thread that made the change (or that parked the request,
// when it is granted at once) and must not call back into the table while they hold locks of
// their own that a table change could wait for.

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <unordered_map>
#include <vector>

namespace orvek_fs::fuse {

// Lock types as the kernel sends them.
inline constexpr std::int32_t kReadLock = 0;    // F_RDLCK
inline constexpr std::int32_t kWriteLock = 1;   // F_WRLCK
inline constexpr std::int32_t kUnlock = 2;      // F_UNLCK

struct PosixLock {
    std::uint64_t owner = 0;
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // last byte covered
    std::int32_t typ = kReadLock;
    std::uint32_t pid = 0;
    bool is_flock = false;
    friend bool operator==(const PosixLock&, const PosixLock&) = default;
};

// The one overlap test of the table: both ranges include their ends.
constexpr bool ranges_overlap(std::uint64_t a_start, std::uint64_t a_end, std::uint64_t b_start,
                              std::uint64_t b_end) noexcept {
    return a_start <= b_end && b_start <= a_end;
}

// The lease mode an inode's flock locks call for.
enum class DesiredDist : std::uint8_t { None = 0, Shared = 1, Exclusive = 2 };

class LockManager {
public:
    using InodeLocks = std::vector<PosixLock>;
    using Table = std::unordered_map<std::uint64_t, InodeLocks>;

    // A request parked until it can be granted.
    class Waiter;
    using WaiterPtr = std::shared_ptr<Waiter>;

    LockManager() = default;
    LockManager(const LockManager&) = delete;
    LockManager& operator=(const LockManager&) = delete;

    // The first lock of the inode of the same kind, another owner, an overlapping range, and
    // not both read locks; the table is locked by the caller.
    static std::optional<PosixLock> find_conflict(const Table& table, std::uint64_t ino, std::uint64_t start,
                                                  std::uint64_t end, std::int32_t typ, std::uint64_t owner,
                                                  bool is_flock);
    // Cuts [start, end] out of the owner's locks of that kind, then appends `new_lock`.
    static void splice_owner_locks(InodeLocks& locks, std::uint64_t owner, std::uint64_t start, std::uint64_t end,
                                   bool is_flock, std::optional<PosixLock> new_lock);

    // GETLK: the conflicting POSIX lock, if any.
    std::optional<PosixLock> get_conflicting_lock(std::uint64_t ino, std::uint64_t start, std::uint64_t end,
                                                  std::int32_t typ, std::uint64_t owner) const;
    // Takes or gives back `lock` without waiting: true when a conflicting lock refused it
    // (nothing changed), false when done. An unlock never fails.
    bool set_lock(std::uint64_t ino, const PosixLock& lock);
    // Takes `lock` now when nothing conflicts (null result), or parks it: `on_granted` is
    // called once the lock has been taken for it. A parked request stays until granted or
    // cancelled.
    WaiterPtr set_lock_or_wait(std::uint64_t ino, const PosixLock& lock, std::function<void()> on_granted);
    // Takes a parked request out: true when it was still waiting (it never will be granted),
    // false when it was granted already (its callback has run or is about to).
    bool cancel_wait(const WaiterPtr& waiter);

    // Gives back every flock (or POSIX) lock of the owner on the inode.
    void release_flock_locks(std::uint64_t ino, std::uint64_t owner);
    void release_posix_locks(std::uint64_t ino, std::uint64_t owner);
    DesiredDist flock_aggregate(std::uint64_t ino) const;

    // Test support.
    InodeLocks locks_of(std::uint64_t ino) const;
    std::size_t waiting() const;
    bool has_entry(std::uint64_t ino) const;

private:
    // Grants what the last change unblocked; returns their callbacks to run unlocked.
    std::vector<std::function<void()>> grant_waiters_locked();
    void erase_if_empty_locked(std::uint64_t ino);
    static void run_all(std::vector<std::function<void()>> callbacks);

    mutable std::mutex mu_;
    Table locks_;                        // under mu_
    std::list<WaiterPtr> waiters_;       // under mu_, in arrival order
};

// Takes `lock` in `table` now or parks it until it is granted or `stop` is requested, whichever
// comes first. `answer` is called exactly once: with 0 once the lock is taken, with EINTR once
// a stop took the parked request out. A stop that came before the call ends the wait at once.
void wait_for_lock(const std::shared_ptr<LockManager>& table, std::uint64_t ino, const PosixLock& lock,
                   std::stop_token stop, std::function<void(int)> answer);

class LockManager::Waiter {
public:
    Waiter(std::uint64_t ino, PosixLock lock, std::function<void()> on_granted)
        : ino_(ino), lock_(lock), on_granted_(std::move(on_granted)) {}

private:
    friend class LockManager;
    std::uint64_t ino_;
    PosixLock lock_;
    std::function<void()> on_granted_;
    bool linked_ = true;  // under the table's mutex
};

}  // namespace orvek_fs::fuse
