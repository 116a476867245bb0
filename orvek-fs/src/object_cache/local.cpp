/*
 * Keeps object versions as files under one or more cache roots and serves ranged reads from them.
 * The public coroutines hand their work to blocking methods of the shared State on the pool; only
 * a read may be answered at once, when the entry is already open and in the page cache. A new
 * entry is written or hard-linked under a temporary name, flushed, stamped with its last-seen time
 * and then renamed into place, while an in-flight claim on its key and an optional budget
 * reservation are held. Adoptions may finish later in a queue that eviction, rekeying and closing
 * must consult first. One loop per root sweeps old entries on a tick or when an admission is
 * refused.
 */
#include "orvek_fs/object_cache/local.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <deque>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orvek_base/async/oneshot.hpp"
#include "orvek_fs/checksums.hpp"
#include "object_cache/layout.hpp"
#include "object_cache/sweep.hpp"
#include "sharded_map.hpp"
#include "orvek_base/log.hpp"
#include "orvek_base/numeric.hpp"

namespace orvek_fs::object_cache {

namespace asio = boost::asio;
using layout::EntryLocation;
using orvek_base::File;
using Pool = asio::thread_pool::executor_type;

namespace {

constexpr std::string_view kTarget = "orvek_fs::object_cache::local";
// At this size entry_for empties the whole map. A location follows from the key and the roots
// alone, so clearing costs only the hashing to work it out again.
constexpr std::size_t kPathCacheLimit = 4096;
// At this size note_seen empties the whole map. Forgotten keys count as due for a refresh, so the
// cost is an attribute rewrite earlier than needed.
constexpr std::size_t kRelatimeLimit = 65536;
constexpr std::size_t kRestreamBuffer = 1024 * 1024;

using InflightSet = ShardedMap<ObjectId, bool>;

// Entries of recently read versions, kept open so that a read of an entry whose bytes are in
// the page cache needs neither an open nor a thread for blocking work. An open file keeps its
// blocks until it is dropped: removals by key drop it at once, sweeps drop them all.
class OpenEntries {
public:
    // The caller shares ownership of the file, so a read under way finishes on its descriptor even
    // when drop or clear removes the table's reference meanwhile.
    std::shared_ptr<const File> get(const std::filesystem::path& path) const {
        std::lock_guard lk(mu_);
        auto it = files_.find(path.native());
        return it == files_.end() ? nullptr : it->second;
    }
    void put(const std::filesystem::path& path, std::shared_ptr<const File> file) {
        std::lock_guard lk(mu_);
        // A full table is emptied rather than trimmed, even when `path` is already in it. This
        // bounds the descriptors the table itself holds; files still in use by readers close when
        // those readers let go.
        if (files_.size() >= kLimit) files_.clear();
        files_.insert_or_assign(path.native(), std::move(file));
    }
    void drop(const std::filesystem::path& path) {
        std::lock_guard lk(mu_);
        files_.erase(path.native());
    }
    void clear() {
        std::lock_guard lk(mu_);
        files_.clear();
    }

private:
    static constexpr std::size_t kLimit = 64;
    mutable std::mutex mu_;
    std::unordered_map<std::string, std::shared_ptr<const File>> files_;
};

// Wakes one root's eviction task. A wake-up that comes while the task is not waiting is kept
// (one at most) and ends its next wait at once. The task waits on the timer, so a loop that is
// shut down while it waits leaves nothing behind.
class RootWaker : public std::enable_shared_from_this<RootWaker> {
public:
    explicit RootWaker(const asio::any_io_executor& ex) : strand_(asio::make_strand(ex)), timer_(strand_) {}

    void wake() {
        // The flag is set before the cancel is posted. If the task is in its wait, the cancel ends
        // it; if not, the cancel finds nothing to end and the flag makes the next wait return at
        // once. The timer is touched on the strand only, and the posted handler holds a weak
        // pointer, so it does not keep the waker alive.
        pending_.store(true);
        asio::post(strand_, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->timer_.cancel();
        });
    }
    const asio::strand<asio::any_io_executor>& strand() const { return strand_; }
    // On the strand: waits for `tick` unless a wake-up is pending or comes meanwhile.
    asio::awaitable<void> wait(std::chrono::nanoseconds tick) {
        // Taking the flag here uses up the stored wake-up, however many calls to wake() set it.
        if (pending_.exchange(false)) co_return;
        // A wake-up arriving between the check above and the wait below is not lost: its cancel
        // runs on this strand, so it can run only once the coroutine has suspended in the wait.
        timer_.expires_after(tick);
        // A cancelled timer reports through `ec` instead of throwing, so a wake-up and an elapsed
        // tick both return normally, and the caller has to check for its own cancellation.
        boost::system::error_code ec;
        co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // The wake-up that ended this wait also set the flag. Clearing it keeps one wake-up from
        // causing two sweeps in a row.
        pending_.store(false);
    }

private:
    asio::strand<asio::any_io_executor> strand_;
    asio::steady_timer timer_;
    std::atomic<bool> pending_{false};
};
using RelatimeMap = ShardedMap<ObjectId, orvek_base::MonoTime>;

// Reads errno, so it has to be called before any other call that may change it.
std::error_code errno_code() { return {errno, std::system_category()}; }

ObjectCacheError io_failure(std::error_code code, std::string context) {
    return ObjectCacheError::io_failure(code, std::move(context));
}

using orvek_base::run_blocking;

std::expected<void, std::error_code> fsync_file(const File& f) {
    while (::fsync(f.fd()) != 0) {
        if (errno != EINTR) return std::unexpected(errno_code());
    }
    return {};
}

// Every byte of `chunks`, back to back from `offset`, in as few pwritev(2) calls as the
// kernel allows (short writes and EINTR resumed where they stopped).
std::expected<void, std::error_code> pwritev_all(int fd, std::uint64_t offset,
                                                 std::span<const std::span<const std::uint8_t>> chunks) {
    constexpr std::size_t kMaxIov = 1024;  // IOV_MAX on Linux
    std::array<iovec, kMaxIov> iov{};
    std::size_t next = 0;     // the first chunk not yet in `iov`
    std::size_t skip = 0;     // bytes of chunks[next] written already
    while (next < chunks.size()) {
        std::size_t n = 0;
        // Gathers up to kMaxIov non-empty pieces. Only the first chunk can be partly written, so
        // `skip` applies to chunks[next] alone.
        for (std::size_t i = next; i < chunks.size() && n < kMaxIov; ++i) {
            const auto& c = chunks[i];
            const std::size_t from = i == next ? skip : 0;
            // Empty chunks take no slot in the vector; the loop that counts written bytes below
            // steps over them.
            if (c.size() == from) continue;
            iov[n++] = iovec{const_cast<std::uint8_t*>(c.data() + from), c.size() - from};
        }
        // Only empty chunks were left, so everything has been written.
        if (n == 0) break;
        const ssize_t w = ::pwritev(fd, iov.data(), static_cast<int>(n), static_cast<off_t>(offset));
        if (w < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_code());
        }
        // The vector holds at least one byte here, so a write of zero bytes means no progress;
        // going on would loop for ever.
        if (w == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
        offset += static_cast<std::uint64_t>(w);
        auto left = static_cast<std::size_t>(w);
        // Turns the count of written bytes into a new position. With chunks of 4, 0 and 6 bytes
        // and w = 7, the first takes 4, the empty one 0, and 3 remain, fewer than 6; so `next` is
        // 2 and `skip` is 3. A further write of 2 bytes leaves `next` alone and raises `skip` to
        // 5.
        while (next < chunks.size() && left >= chunks[next].size() - skip) {
            left -= chunks[next].size() - skip;
            skip = 0;
            ++next;
        }
        skip += left;
    }
    return {};
}

using orvek_base::sat_add;

// The right to write one version; gives it back when destroyed.
class InflightGuard {
public:
    InflightGuard(std::shared_ptr<InflightSet> set, ObjectId key) : set_(std::move(set)), key_(std::move(key)) {}
    // Moving from an optional leaves it engaged, so the source's key is reset by hand. Otherwise
    // its destructor would call erase through a set pointer that has been moved away.
    InflightGuard(InflightGuard&& o) noexcept : set_(std::move(o.set_)), key_(std::move(o.key_)) { o.key_.reset(); }
    InflightGuard& operator=(InflightGuard&&) = delete;
    ~InflightGuard() { release(); }
    void release() {
        // Resetting the key makes a second call do nothing, so the destructor may follow an
        // explicit release().
        if (key_) set_->erase(*key_);
        key_.reset();
    }

private:
    std::shared_ptr<InflightSet> set_;
    std::optional<ObjectId> key_;
};

// Bytes of the budget held for one entry until it is committed; given back when dropped.
class CacheReservation {
public:
    // `bytes` is the whole reservation and `from_staging` the part of it that was moved over from
    // the staging account. Both are needed to undo it: the destructor passes them to the budget
    // unless keep() ran first.
    CacheReservation(std::shared_ptr<LocalBudget> budget, std::size_t root, std::uint64_t bytes,
                     std::uint64_t from_staging)
        : budget_(std::move(budget)), root_(root), bytes_(bytes), from_staging_(from_staging) {}
    // The moved-from reservation has a null budget, which its destructor takes as nothing to give
    // back.
    CacheReservation(CacheReservation&& o) noexcept
        : budget_(std::move(o.budget_)), root_(o.root_), bytes_(o.bytes_), from_staging_(o.from_staging_) {}
    CacheReservation& operator=(CacheReservation&&) = delete;
    ~CacheReservation() {
        if (budget_) budget_->abort_cache_to_staging(bytes_, from_staging_);
    }
    // The caller gave up the staged bytes for good: undone, they leave rather than go back.
    void take_staging() noexcept { from_staging_ = 0; }
    // The entry became a cache entry; returns the bytes that came over from staging.
    std::uint64_t keep() {
        // Moving the budget out disarms the destructor before the commit. A second call finds no
        // budget and returns 0.
        auto b = std::move(budget_);
        if (!b) return 0;
        b->commit_cache(root_, bytes_);
        return from_staging_;
    }

private:
    std::shared_ptr<LocalBudget> budget_;
    std::size_t root_;
    std::uint64_t bytes_;
    std::uint64_t from_staging_;
};

// Named ahead of its definition because a pending entry holds a weak pointer to it.
// PendingAdoptions::open, which looks inside, is therefore defined after the type.
struct Adoption;

// Adoptions that finish after their caller went on. Few and small enough to wait for: past
// the bounds the caller finishes its adoption itself. They run one at a time, so that their
// flushes never hold every thread of the blocking pool, and start a moment after the first
// of them arrives: the first flush then commits the file system's journal for all that came
// meanwhile, where a flush per file would stall every create beside it. Until placed, an
// adoption is read from its own file. An eviction of the version cancels its pending
// adoption; closing cancels them all and waits for the one already flushing.
class PendingAdoptions : public std::enable_shared_from_this<PendingAdoptions> {
public:
    using Work = std::function<void(PendingAdoptions&)>;

    // The table's record of one queued adoption. The queued work owns the adoption and the record
    // only refers to it, so a record alone does not keep the temporary file or the reservation
    // alive. The two flags are read and written under the table's lock.
    struct Entry {
        ObjectId key;
        std::uint64_t bytes = 0;
        std::weak_ptr<Adoption> adoption;
        bool cancelled = false;
        bool started = false;
    };

    explicit PendingAdoptions(std::function<void()> before_start) : before_start_(std::move(before_start)) {}

    std::shared_ptr<Entry> try_add(const ObjectId& key, const std::shared_ptr<Adoption>& adoption,
                                   std::uint64_t bytes) {
        std::lock_guard lk(mu_);
        // The byte bound does not apply to an empty table, so one file of any size can be queued.
        // With 300 MiB pending, 212 MiB more is accepted (exactly 512) and 213 MiB is refused. A
        // null result means that the caller places the adoption itself.
        if (closed_ || entries_.size() >= kMaxCount || (!entries_.empty() && sat_add(bytes_, bytes) > kMaxBytes))
            return nullptr;
        auto e = std::make_shared<Entry>(Entry{key, bytes, adoption});
        // A record for the same key can still be here when its work has given the in-flight claim
        // back but has not yet called finish(). It is replaced, and finish() recognises that the
        // record is no longer its own.
        entries_.insert_or_assign(key, e);
        bytes_ = sat_add(bytes_, bytes);
        return e;
    }
    // On the blocking pool, as the adoption starts: false when it was cancelled meanwhile.
    bool start(Entry& e) {
        // The hook runs before the lock is taken and before the checks, so a cancel or a close
        // that happens during it is still noticed.
        if (before_start_) before_start_();
        std::lock_guard lk(mu_);
        if (closed_ || e.cancelled) return false;
        e.started = true;
        // Counted so that close_and_join can wait for it. finish() has to be told that this start
        // succeeded, or the count would not come down again.
        ++running_;
        return true;
    }
    // Runs `place` unless the adoption was cancelled; under the lock, so that an eviction of
    // the version comes wholly before (and the entry is never placed) or after (and removes it).
    template <typename F>
    bool place_unless_cancelled(const Entry& e, F&& place) {
        // Only the rename runs under this lock. The slow flush has been done by then, so an
        // eviction waits for a rename at most, not for the disk.
        std::lock_guard lk(mu_);
        if (closed_ || e.cancelled) return false;
        return std::forward<F>(place)();
    }
    // Called once for each queued work, whether it started, was cancelled or was handed over by
    // take(). `started` must be what start() returned.
    void finish(const std::shared_ptr<Entry>& e, bool started) {
        std::lock_guard lk(mu_);
        // Compares the record as well as the key, because a newer adoption of the same key may
        // have replaced this one, or take() may have removed it already.
        if (auto it = entries_.find(e->key); it != entries_.end() && it->second == e) entries_.erase(it);
        // The bytes are given back here only. An adoption handed over by take() leaves the table
        // at once but still counts against the bound until its queued work has run.
        bytes_ -= std::min(bytes_, e->bytes);
        if (started) --running_;
        // Wakes both kinds of waiter: take(), which watches for one record to go, and
        // close_and_join(), which watches the running count.
        done_.notify_all();
    }
    void cancel(const ObjectId& key) {
        std::lock_guard lk(mu_);
        // Only marks the record. The work stays queued, finds the mark in start() or at the
        // rename, and cleans up; until then open() reports nothing for the key.
        if (auto it = entries_.find(key); it != entries_.end()) it->second->cancelled = true;
    }
    // The pending adoption of `key` opened again, when there is one.
    std::optional<File> open(const ObjectId& key);
    // Hands the pending adoption of `key` over to the caller, who places it (or drops it); one
    // already under way is waited for, and then there is nothing to hand over.
    std::shared_ptr<Adoption> take(const ObjectId& key) {
        std::unique_lock lk(mu_);
        auto it = entries_.find(key);
        if (it == entries_.end()) return nullptr;
        auto e = it->second;
        // Past this point the adoption cannot be handed over, so the wait lasts until its record
        // is gone or another has taken its place. A null result sends the caller on to look for an
        // entry under its final name.
        if (e->started) {
            done_.wait(lk, [&] {
                auto now = entries_.find(key);
                return now == entries_.end() || now->second != e;
            });
            return nullptr;
        }
        // The mark makes the queued work skip the placement, and the erase hides the adoption from
        // open(). That work still shares ownership, so the claim on the old key is freed only when
        // both it and the caller have let go.
        e->cancelled = true;
        entries_.erase(it);
        return e->adoption.lock();
    }
    // Queues the work and starts a drain unless one is in progress. `draining_` stays true from
    // the gathering delay until the queue is found empty, which is what keeps the adoptions one at
    // a time.
    void submit(Pool pool, Work work) {
        {
            std::lock_guard lk(mu_);
            queue_.push_back(std::move(work));
            if (draining_) return;
            draining_ = true;
        }
        // The handler holds the timer, so the timer lives until it fires, and holds this object
        // too, so the queue outlives the cache if need be.
        auto timer = std::make_shared<asio::steady_timer>(pool, kGather);
        timer->async_wait([self = shared_from_this(), pool, timer](const boost::system::error_code&) {
            self->run_next(pool);
        });
    }
    void close_and_join() {
        // Work that is queued but not started is not waited for: it finds `closed_` set when its
        // turn comes and only cleans up.
        std::unique_lock lk(mu_);
        closed_ = true;
        done_.wait(lk, [this] { return running_ == 0; });
    }

private:
    static constexpr std::size_t kMaxCount = 64;
    static constexpr std::uint64_t kMaxBytes = std::uint64_t{512} << 20;
    static constexpr std::chrono::milliseconds kGather{100};

    void post_next(Pool pool) {
        asio::post(pool, [self = shared_from_this(), pool] { self->run_next(pool); });
    }
    // Needs a queue that is not empty. That holds because submit() pushes before it starts a
    // drain, a further step is posted only when work is left, and no other method pops.
    void run_next(Pool pool) {
        Work work;
        {
            std::lock_guard lk(mu_);
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        // Runs without the lock, since the work calls start() and finish(), which take the same
        // non-recursive mutex.
        work(*this);
        {
            std::lock_guard lk(mu_);
            // The test and the reset of `draining_` share one hold of the lock. A submit() comes
            // either before, and its work is seen here, or after, and it starts a new drain; no
            // work is left without one.
            if (queue_.empty()) {
                draining_ = false;
                return;
            }
        }
        // Posts the next step instead of looping, so that other work waiting for the pool can run
        // between two adoptions.
        post_next(std::move(pool));
    }

    std::function<void()> before_start_;
    std::mutex mu_;
    std::deque<Work> queue_;
    bool draining_ = false;
    std::condition_variable done_;
    std::unordered_map<ObjectId, std::shared_ptr<Entry>> entries_;
    std::uint64_t bytes_ = 0;
    std::size_t running_ = 0;
    bool closed_ = false;
};

// A file linked in under a temporary name of its entry, not yet flushed nor in place. Dropped
// unplaced, it removes the temporary name and gives its reservation and its key back.
struct Adoption {
    File file;
    std::filesystem::path tmp;
    std::filesystem::path final_path;
    std::uint64_t size = 0;
    std::uint64_t moved = 0;  // staged bytes taken over
    // Members are destroyed in reverse order after the destructor body: the temporary name goes
    // first, then the key is freed, then the reserved bytes are given back, and the file is closed
    // last.
    std::optional<CacheReservation> reservation;
    InflightGuard guard;
    // Set once the rename has succeeded. The temporary name is gone by then, so there is nothing
    // left for the destructor to unlink.
    bool placed = false;

    ~Adoption() {
        if (!placed) ::unlink(tmp.c_str());
    }
};

std::optional<File> PendingAdoptions::open(const ObjectId& key) {
    std::shared_ptr<Adoption> a;
    {
        std::lock_guard lk(mu_);
        auto it = entries_.find(key);
        if (closed_ || it == entries_.end() || it->second->cancelled) return std::nullopt;
        // The strong pointer keeps the adopted file open while it is duplicated outside the lock,
        // even if the queued work finishes meanwhile.
        a = it->second->adoption.lock();
    }
    if (!a) return std::nullopt;
    auto dup = a->file.duplicate();
    if (!dup) return std::nullopt;
    return std::move(*dup);
}

// Flushes the adopted file and renames it into place when `gate(rename)` runs the rename.
template <typename Gate>
CacheResult<bool> place_adoption(Adoption& a, OpenEntries& open_entries, Gate&& gate) {
    // The flush comes before the rename, so that the final name does not come to stand for bytes
    // that a crash could still lose.
    if (auto r = fsync_file(a.file); !r) return std::unexpected(io_failure(r.error(), "flushing a file to adopt"));
    // Stamped while the file still has its temporary name, so the entry appears with its time
    // already set. A failure is only logged, because the entry is readable without the attribute.
    if (auto r = layout::write_last_seen(a.file.fd(), orvek_base::wall_now()); !r) {
        ORVEK_DEBUG(kTarget, "failed to set last_seen on adopt (ignored)",
                    {{"err", orvek_base::log::Display{IoError(r.error()).debug_string()}}, {"path", a.tmp.string()}});
    }
    // Tells the two ways of not being placed apart: with `failed` set the rename went wrong, and
    // without it the gate refused to run the rename. In both cases the Adoption's destructor
    // removes the temporary name.
    std::error_code failed;
    const bool placed = std::forward<Gate>(gate)([&] {
        if (::rename(a.tmp.c_str(), a.final_path.c_str()) != 0) {
            failed = errno_code();
            return false;
        }
        return true;
    });
    if (failed) return std::unexpected(io_failure(failed, "renaming an adopted file into place"));
    if (!placed) return false;
    a.placed = true;
    // A file kept open for this path may be the one just replaced; it would go on serving the old
    // bytes and holding their blocks.
    open_entries.drop(a.final_path);
    // Makes the reservation permanent. It comes after the rename, so a failure before this point
    // still gives the bytes back.
    if (a.reservation) a.reservation->keep();
    return true;
}

}  // namespace

// ---- Shared state ---------------------------------------------------------------------------

struct LocalObjectCache::State : std::enable_shared_from_this<State> {
    // Declared ahead of `pending`, whose initializer reads the hook from it; members are
    // initialized in order of declaration.
    LocalObjectCacheConfig config;
    // Together with the process id it gives each temporary file of this cache a name of its own.
    std::atomic<std::uint64_t> tmp_seq{0};
    // The versions being written now, by a put or an adoption. Guards share ownership of the set,
    // so one may be released after the State is gone.
    std::shared_ptr<InflightSet> inflight = std::make_shared<InflightSet>();
    // One waker for each root, at the root's index in `config.roots`.
    std::vector<std::shared_ptr<RootWaker>> drive_notifies;
    ShardedMap<ObjectId, std::shared_ptr<const EntryLocation>> path_cache;
    // When this process last rewrote each entry's last-seen attribute, by the monotonic clock.
    // Shared with the eviction loops, which prune it.
    std::shared_ptr<RelatimeMap> relatime = std::make_shared<RelatimeMap>();
    // Null when no size limit is configured. Admission then goes by how full the root's file
    // system is, and staging is not accounted for.
    std::shared_ptr<LocalBudget> budget;
    std::shared_ptr<OpenEntries> open_entries = std::make_shared<OpenEntries>();
    std::shared_ptr<PendingAdoptions> pending;
    // Cleared when the kernel refuses non-blocking reads of buffered files.
    std::atomic<bool> nowait_reads{true};
    // The start-up walk (temporary files, the budget's measurement) has ended.
    std::atomic<bool> settled{false};
    orvek_base::async::Notify settled_changed;
    asio::any_io_executor io;
    Pool pool;

    State(LocalObjectCacheConfig c, asio::any_io_executor io_ex, Pool pool_ex)
        : config(std::move(c)), pending(std::make_shared<PendingAdoptions>(config.before_later_adoption)),
          io(std::move(io_ex)), pool(std::move(pool_ex)) {
        for (std::size_t i = 0; i < config.roots.size(); ++i) drive_notifies.push_back(std::make_shared<RootWaker>(io));
    }

    CacheResult<void> start();
    // Removes other runs' temporary files and measures the roots.
    void settle();
    std::shared_ptr<const EntryLocation> entry_for(const ObjectId& key);
    std::filesystem::path tmp_path_for(const std::filesystem::path& final_path) {
        return layout::tmp_path_for(final_path, static_cast<std::uint64_t>(::getpid()), tmp_seq.fetch_add(1));
    }
    // Nothing means that another put or adoption of this version is under way. Callers treat that
    // as a declined write, not as an error.
    std::optional<InflightGuard> try_acquire_inflight(const ObjectId& key) {
        if (!inflight->try_insert(key, true)) return std::nullopt;
        return InflightGuard(inflight, key);
    }
    void wake(std::size_t root) const {
        // An index past the last root is ignored.
        if (root < drive_notifies.size()) drive_notifies[root]->wake();
    }

    CacheResult<std::optional<ChecksummedBytes>> read_at(const ObjectId& key, std::uint64_t offset, std::size_t len);
    // The read, when it can be answered without blocking: the entry is open already, its bytes
    // are in the page cache and its last-seen attribute needs no rewrite. Nothing: use read_at.
    std::optional<CacheResult<std::optional<ChecksummedBytes>>> try_read_now(const ObjectId& key,
                                                                            std::uint64_t offset, std::size_t len);
    bool refresh_due(const ObjectId& key, orvek_base::MonoTime now) const {
        const auto seen = relatime->get(key);
        // A key without a record is due, so the first read after a start or a cleared map rewrites
        // the attribute. A record that is not older than `now` is not due, which also keeps the
        // subtraction from going negative.
        return !seen || (now > *seen && now - *seen > config.last_seen_relatime);
    }
    // An entry served to a reader is seen now: its last-seen attribute is rewritten, at most
    // once per `last_seen_relatime` per entry, so that eviction takes the least recently read.
    void note_seen(const ObjectId& key, const File& file, const std::filesystem::path& path);
    CacheResult<std::unique_ptr<ObjectPutHandle>> begin_put(const ObjectId& key, std::uint64_t size);
    CacheResult<std::uint64_t> adopt_local(const ObjectId& key, const std::filesystem::path& src, std::uint64_t staged);
    // The adopted file linked in under a temporary name; nothing when the adoption was
    // declined or done by copying.
    CacheResult<std::unique_ptr<Adoption>> prepare_adoption(const ObjectId& key, const std::filesystem::path& src,
                                                            std::uint64_t staged);
    CacheResult<std::uint64_t> adopt_local_later(const ObjectId& key, const std::filesystem::path& src,
                                                 std::uint64_t staged);
    CacheResult<void> adopt_local_restream(const ObjectId& key, const std::filesystem::path& src);
    std::optional<File> open_local(const ObjectId& key);
    CacheResult<void> evict(const ObjectId& key);
    CacheResult<void> rekey(const ObjectId& from, const ObjectId& to);
    bool contains(const ObjectId& key);
};

namespace {

// An entry being written. It goes from open to spent: writes go to the temporary file, and a
// commit, whether it succeeds or fails, empties `file_`, after which further writes and commits
// return an aborted error. Dropping an open handle discards the temporary file.
class LocalPutHandle final : public ObjectPutHandle {
public:
    LocalPutHandle(std::shared_ptr<LocalObjectCache::State> state, File file, std::filesystem::path tmp,
                   std::filesystem::path final_path, InflightGuard inflight, std::optional<CacheReservation> res)
        : s_(std::move(state)), file_(std::move(file)), tmp_path_(std::move(tmp)), final_path_(std::move(final_path)),
          reservation_(std::move(res)), inflight_(std::move(inflight)) {}

    ~LocalPutHandle() override {
        // `file_` is empty once a commit has begun, and finish() has then dealt with the temporary
        // name itself.
        if (file_) {
            file_.reset();
            ::unlink(tmp_path_.c_str());
        }
    }

    std::optional<File> reader() const override {
        if (!file_) return std::nullopt;
        auto dup = file_->duplicate();
        if (!dup) return std::nullopt;
        return std::move(*dup);
    }

    CacheTask<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> data) override {
        // The work captures `this` and a view of the caller's bytes, not a copy. Both must stay
        // alive until the awaited task completes.
        auto work = [this, offset, data] { return write_at_blocking(offset, data); };
        co_return co_await run_blocking(s_->pool, std::move(work));
    }
    CacheTask<void> commit() override {
        auto work = [this] { return commit_blocking(); };
        co_return co_await run_blocking(s_->pool, std::move(work));
    }

    CacheResult<void> write_at_blocking(std::uint64_t offset, std::span<const std::uint8_t> data) override {
        if (!file_) return std::unexpected(ObjectCacheError::aborted());
        // An empty write succeeds without touching the file, but only while the handle is open:
        // the spent check comes first.
        if (data.empty()) return {};
        if (auto r = file_->write_all_at(data, offset); !r) return std::unexpected(io_failure(r.error(), "writing a cache entry"));
        return {};
    }

    CacheResult<void> write_run_blocking(std::uint64_t offset,
                                         std::span<const std::span<const std::uint8_t>> chunks) override {
        if (!file_) return std::unexpected(ObjectCacheError::aborted());
        if (auto r = pwritev_all(file_->fd(), offset, chunks); !r)
            return std::unexpected(io_failure(r.error(), "writing a cache entry"));
        return {};
    }

    CacheResult<void> commit_blocking() override {
        if (!file_) return std::unexpected(ObjectCacheError::aborted());
        // The reservation and the key are still held while this runs, so no other put or adoption
        // of the same version starts before the rename is decided. After a success keep() has
        // disarmed the reservation, and the reset gives nothing back.
        auto result = finish();
        // The handle is spent either way: a failed commit gives its reservation back.
        reservation_.reset();
        inflight_.release();
        return result;
    }

private:
    CacheResult<void> finish() {
        // Takes the file out first, so the handle is spent whatever follows. The destructor will
        // then no longer remove the temporary name, which is why each failure path below unlinks
        // it.
        File file = std::move(*file_);
        file_.reset();
        if (auto r = fsync_file(file); !r) {
            ::unlink(tmp_path_.c_str());
            return std::unexpected(io_failure(r.error(), "flushing a cache entry"));
        }
        if (auto r = layout::write_last_seen(file.fd(), orvek_base::wall_now()); !r) {
            ORVEK_DEBUG(kTarget, "failed to set last_seen on commit (ignored)",
                        {{"err", orvek_base::log::Display{IoError(r.error()).debug_string()}},
                         {"path", tmp_path_.string()}});
        }
        { File closing = std::move(file); }
        // The rename replaces an older entry in one step, so a reader opening the final name gets
        // either the old file or the complete new one.
        if (::rename(tmp_path_.c_str(), final_path_.c_str()) != 0) {
            // Saved before the unlink, which may overwrite errno.
            const auto ec = errno_code();
            ::unlink(tmp_path_.c_str());
            return std::unexpected(io_failure(ec, "renaming a cache entry into place"));
        }
        s_->open_entries->drop(final_path_);  // the replaced file, if any
        if (reservation_) reservation_->keep();
        return {};
    }

    std::shared_ptr<LocalObjectCache::State> s_;
    std::optional<File> file_;
    std::filesystem::path tmp_path_;
    std::filesystem::path final_path_;
    // Destroyed after the in-flight guard: the key is free before its bytes are given back.
    std::optional<CacheReservation> reservation_;
    InflightGuard inflight_;
};

}  // namespace

CacheResult<void> LocalObjectCache::State::start() {
    // Runs on the blocking pool. One root that cannot be created makes the whole start fail.
    for (const auto& root : config.roots) {
        if (auto r = layout::ensure_private_dir(root); !r)
            return std::unexpected(io_failure(r.error(), "creating cache root " + root.string()));
    }
    if (config.size_limit) {
        budget = std::make_shared<LocalBudget>(*config.size_limit, config.admission_high_water_pct);
        // Marks the budget as measuring before open() can return, so that a staging reservation
        // made during a background walk sees it and waits.
        budget->start_measuring();
    }
    if (!config.scan_in_background) settle();
    return {};
}

void LocalObjectCache::State::settle() {
    if (config.before_start_up_walk) config.before_start_up_walk();
    const auto own_pid = static_cast<std::uint64_t>(::getpid());
    // Comes before the scan, so that leftovers removed here are no longer on disk when the roots
    // are measured. The own process id is passed along because a background walk can overlap with
    // puts this process has already begun.
    for (const auto& root : config.roots) sweep_tmp_files(root, own_pid);
    if (budget) {
        for (std::size_t i = 0; i < config.roots.size(); ++i) {
            const RootScan scan = scan_root(config.roots[i], false);
            budget->set_measured(i, scan.cached_bytes(), scan.root_file_bytes);
        }
        budget->finish_measuring();
    }
    // The flag is stored before the waiters are woken; settled() relies on this order and reads
    // the epoch before the flag.
    settled.store(true);
    settled_changed.notify_waiters();
}

std::shared_ptr<const EntryLocation> LocalObjectCache::State::entry_for(const ObjectId& key) {
    // The lookup and the insert below are separate steps, so two threads may both work out a
    // location. They get equal results, and either may stay in the map.
    if (auto hit = path_cache.get(key)) return *hit;
    auto loc = std::make_shared<const EntryLocation>(layout::locate(key, config.roots));
    if (path_cache.size() >= kPathCacheLimit) path_cache.clear();
    path_cache.insert_or_assign(key, loc);
    return loc;
}

namespace {

// A buffer of `n` bytes that is not zeroed: a read fills it.
std::shared_ptr<std::uint8_t> read_buffer(std::size_t n) {
    // The array deleter is needed because the pointer type is a plain byte, for which shared_ptr
    // would use delete instead of delete[]. With n = 0 the pointer is null, which delete[]
    // accepts.
    return std::shared_ptr<std::uint8_t>(n ? new std::uint8_t[n] : nullptr, std::default_delete<std::uint8_t[]>());
}

ChecksummedBytes trusted_bytes(std::shared_ptr<std::uint8_t> buf, std::size_t n) {
    // The address is taken before `buf` is moved into the owner, because a moved-from pointer
    // would give null.
    auto* data = buf.get();
    return ChecksummedBytes::trusted(orvek_base::Bytes::from_owner(std::shared_ptr<const void>(std::move(buf)), data, n));
}

// Bytes to read at `offset`: never past the end of the entry.
std::size_t read_len(std::uint64_t size, std::uint64_t offset, std::size_t len) {
    // For a 100-byte entry, offset 90 and length 20 give 10. Offset 100 or more gives 0, and the
    // test comes first so that the unsigned subtraction cannot wrap.
    return offset >= size ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(len, size - offset));
}

}  // namespace

CacheResult<std::optional<ChecksummedBytes>> LocalObjectCache::State::read_at(const ObjectId& key,
                                                                              std::uint64_t offset, std::size_t len) {
    const auto loc = entry_for(key);
    // A file already open answers without a path lookup on disk. Otherwise the final name is
    // tried, and a pending adoption only when that name does not exist.
    auto file = open_entries->get(loc->path);
    bool adopting = false;
    if (!file) {
        auto opened = layout::open_read_no_follow(loc->path);
        if (!opened && opened.error() == std::errc::no_such_file_or_directory) {
            // Not kept open: an eviction may cancel the adoption at any time.
            if (auto pending_file = pending->open(key)) {
                opened = std::move(*pending_file);
                adopting = true;
            }
        }
        if (!opened) {
            // A missing entry is a miss, returned as an empty optional. Other errors, such as a
            // refused symbolic link, are passed to the caller.
            if (opened.error() == std::errc::no_such_file_or_directory) return std::optional<ChecksummedBytes>{};
            return std::unexpected(io_failure(opened.error(), "opening a cache entry"));
        }
        file = std::make_shared<const File>(std::move(*opened));
    }
    std::size_t want = len;
    // If the size cannot be read, the read goes ahead with the requested length and the file is
    // not kept open.
    if (auto size = file->size()) {
        // An empty entry read from its start is treated as a miss and removed, so that the version
        // can be cached again. A read at a later offset of such a file returns no bytes and leaves
        // it in place.
        if (*size == 0 && offset == 0 && len > 0) {
            ORVEK_DEBUG(kTarget, "evicting 0-byte cache entry on read", {{"path", loc->path.string()}});
            open_entries->drop(loc->path);
            ::unlink(loc->path.c_str());
            return std::optional<ChecksummedBytes>{};
        }
        want = read_len(*size, offset, len);
        if (*size > 0 && !adopting) open_entries->put(loc->path, file);
    }
    auto buf = read_buffer(want);
    std::size_t n = 0;
    if (want > 0) {
        auto r = file->read_at(std::span<std::uint8_t>(buf.get(), want), offset);
        if (!r) return std::unexpected(io_failure(r.error(), "reading a cache entry"));
        // The count actually read, which may be smaller than `want`; the result is cut to it, so
        // the unfilled tail of the buffer is not exposed.
        n = *r;
    }

    note_seen(key, *file, loc->path);
    return std::optional<ChecksummedBytes>(trusted_bytes(std::move(buf), n));
}

void LocalObjectCache::State::note_seen(const ObjectId& key, const File& file, const std::filesystem::path& path) {
    const auto now = orvek_base::mono_now();
    if (!refresh_due(key, now)) return;
    if (auto r = layout::write_last_seen(file.fd(), orvek_base::wall_now()); !r) {
        ORVEK_DEBUG(kTarget, "failed to bump last_seen xattr (ignored)",
                    {{"err", orvek_base::log::Display{IoError(r.error()).debug_string()}}, {"path", path.string()}});
    }
    if (relatime->size() >= kRelatimeLimit) relatime->clear();
    // Recorded even when the write failed, so a file system that refuses the attribute is asked
    // once per interval and not on each read.
    relatime->insert_or_assign(key, now);
}

std::optional<CacheResult<std::optional<ChecksummedBytes>>> LocalObjectCache::State::try_read_now(
    const ObjectId& key, std::uint64_t offset, std::size_t len) {
    if (!nowait_reads.load(std::memory_order_relaxed)) return std::nullopt;
    // Looks in the map only. entry_for would hash the key on a miss, and such a read needs the
    // blocking path anyway, since its file is not known to be open.
    const auto loc = path_cache.get(key);
    if (!loc) return std::nullopt;
    const auto file = open_entries->get((*loc)->path);
    // A due refresh means writing an attribute, which may block, so the read is left to read_at.
    if (!file || refresh_due(key, orvek_base::mono_now())) return std::nullopt;
    const auto size = file->size();
    // Empty files and failed size calls are left to read_at too, which knows how to treat them.
    if (!size || *size == 0) return std::nullopt;
    const std::size_t want = read_len(*size, offset, len);
    auto buf = read_buffer(want);
    // Cleared so that a failure which does not set errno is not mistaken for the kernel's refusal
    // below because of an older value.
    errno = 0;
    if (!file->read_cached_at(std::span<std::uint8_t>(buf.get(), want), offset)) {
        // These two codes turn the quick path off for the rest of this State's life. Any other
        // failure affects this read alone, and the next one tries again.
        if (errno == EOPNOTSUPP || errno == EINVAL) nowait_reads.store(false, std::memory_order_relaxed);
        // Not (all) in the page cache: the read goes to a thread that may block.
        return std::nullopt;
    }
    return CacheResult<std::optional<ChecksummedBytes>>(std::optional<ChecksummedBytes>(trusted_bytes(std::move(buf), want)));
}

CacheResult<std::unique_ptr<ObjectPutHandle>> LocalObjectCache::State::begin_put(const ObjectId& key,
                                                                                 std::uint64_t size) {
    // A null handle means declined: the version is being written already, or there is no room for
    // it. Callers go on without caching. The guard and the reservation are locals until the handle
    // takes them, so an early return gives both back.
    auto guard = try_acquire_inflight(key);
    if (!guard) return nullptr;
    const auto loc = entry_for(key);
    const auto& root = config.roots[loc->root];
    std::optional<CacheReservation> reservation;
    if (budget) {
        if (!budget->try_reserve_cache(size)) {
            // The refused write wakes the root's eviction, so that room may exist for a later one;
            // this put does not wait for it.
            wake(loc->root);
            ORVEK_DEBUG(kTarget, "cache admission denied: size cap", {{"drive_root", root.string()}, {"size", size}});
            return nullptr;
        }
        reservation.emplace(budget, loc->root, size, 0);
    } else if (auto fill = statfs_fill(root, config.admission_high_water_pct)) {
        // With a ceiling of 90 and 85 used, a size of 5 is admitted and 6 is refused. When the
        // fill cannot be told, the put is admitted without this check.
        if (sat_add(fill->used, size) > fill->ceiling) {
            wake(loc->root);
            ORVEK_DEBUG(kTarget, "cache admission denied",
                        {{"drive_root", root.string()},
                         {"used", fill->used},
                         {"size", size},
                         {"high_water", fill->ceiling}});
            return nullptr;
        }
    }
    if (auto r = layout::ensure_shard_dir(loc->shard_dir()); !r)
        return std::unexpected(io_failure(r.error(), "creating a cache shard directory"));
    auto tmp = tmp_path_for(loc->path);
    auto file = layout::create_private_file(tmp);
    if (!file) return std::unexpected(io_failure(file.error(), "creating a cache entry"));
    return std::make_unique<LocalPutHandle>(shared_from_this(), std::move(*file), std::move(tmp), loc->path,
                                            std::move(*guard), std::move(reservation));
}

CacheResult<std::unique_ptr<Adoption>> LocalObjectCache::State::prepare_adoption(const ObjectId& key,
                                                                                  const std::filesystem::path& src,
                                                                                  std::uint64_t staged) {
    // Claims the key before touching the disk. On the early returns below, the locals give back
    // the claim and any reservation.
    auto guard = try_acquire_inflight(key);
    if (!guard) return nullptr;
    const auto loc = entry_for(key);
    if (auto r = layout::ensure_shard_dir(loc->shard_dir()); !r)
        return std::unexpected(io_failure(r.error(), "creating a cache shard directory"));
    auto file = layout::open_read_no_follow(src);
    if (!file) return std::unexpected(io_failure(file.error(), "opening a file to adopt"));
    // The type, size and mode come from the open descriptor, so they describe the very file that
    // was opened and not whatever the path names later.
    struct stat st {};
    if (::fstat(file->fd(), &st) != 0) return std::unexpected(io_failure(errno_code(), "reading the size of a file to adopt"));
    if (!S_ISREG(st.st_mode)) return std::unexpected(io_failure(std::make_error_code(std::errc::invalid_argument), "adopting a file that is not a regular file"));

    const auto len = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t moved = 0;
    std::optional<CacheReservation> reservation;
    if (budget) {
        // Only bytes the caller had staged can change accounts. A 10-byte file with 4 staged moves
        // 4 and needs 6 more from the budget; a 4-byte file with 10 staged moves 4.
        moved = std::min(len, staged);
        if (!budget->try_transfer_staging_to_cache(len, moved)) {
            wake(loc->root);
            return nullptr;
        }
        reservation.emplace(budget, loc->root, len, moved);
    }
    // The entry and the adopted file become one file: it must be as private as an entry.
    if ((st.st_mode & 077) != 0 && ::fchmod(file->fd(), st.st_mode & 07700) != 0)
        return std::unexpected(io_failure(errno_code(), "making an adopted file private"));

    auto tmp = tmp_path_for(loc->path);
    if (::link(src.c_str(), tmp.c_str()) != 0) {
        const int err = errno;
        // EXDEV means that the source is on another file system, where a hard link is impossible;
        // EEXIST means that the temporary name is taken. Both fall back to copying the bytes.
        if (err == EEXIST || err == EXDEV) {
            // Both must go before the copy, because begin_put claims the key and reserves the
            // bytes itself. With the guard still held it would decline, and nothing would be
            // cached.
            reservation.reset();
            guard.reset();
            { File closing = std::move(*file); }
            if (auto r = adopt_local_restream(key, src); !r) return std::unexpected(std::move(r.error()));
            // Null although the copy may have succeeded: no staged bytes were taken over, so the
            // caller gets 0 and keeps its staging account.
            return nullptr;
        }
        return std::unexpected(io_failure(std::error_code(err, std::system_category()), "linking a file into the cache"));
    }
    // From here the Adoption owns the temporary name: dropping it unlinks the link and gives back
    // the key and the reserved bytes.
    return std::unique_ptr<Adoption>(new Adoption{.file = std::move(*file),
                                                  .tmp = std::move(tmp),
                                                  .final_path = loc->path,
                                                  .size = len,
                                                  .moved = moved,
                                                  .reservation = std::move(reservation),
                                                  .guard = std::move(*guard)});
}

CacheResult<std::uint64_t> LocalObjectCache::State::adopt_local(const ObjectId& key, const std::filesystem::path& src,
                                                                std::uint64_t staged) {
    auto a = prepare_adoption(key, src, staged);
    if (!a) return std::unexpected(std::move(a.error()));
    // Declined or copied: no staged bytes changed hands.
    if (!*a) return 0;
    // This adoption is not in the pending table, so nothing can cancel it and the gate just runs
    // the rename.
    auto placed = place_adoption(**a, *open_entries, [](auto&& rename) { return rename(); });
    if (!placed) return std::unexpected(std::move(placed.error()));
    return (*a)->moved;
}

CacheResult<std::uint64_t> LocalObjectCache::State::adopt_local_later(const ObjectId& key,
                                                                      const std::filesystem::path& src,
                                                                      std::uint64_t staged) {
    auto prepared = prepare_adoption(key, src, staged);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    if (!*prepared) return 0;
    // Shared from here on, because the queued work needs a copyable owner and rekey may take the
    // adoption over.
    std::shared_ptr<Adoption> a = std::move(*prepared);
    auto entry = pending->try_add(key, a, a->size);
    if (!entry) {
        // Enough is pending already: this one is finished before the caller goes on.
        auto placed = place_adoption(*a, *open_entries, [](auto&& rename) { return rename(); });
        if (!placed) return std::unexpected(std::move(placed.error()));
        return a->moved;
    }
    // From here the staged bytes are the adoption's; the temporary name keeps the file.
    if (a->reservation) a->reservation->take_staging();
    // The work holds only what it uses, nothing tied to the event loops: it may run after
    // the cache is gone, and then only cleans up.
    auto work = [a, entry, open = open_entries](PendingAdoptions& adoptions) mutable {
        const bool started = adoptions.start(*entry);
        if (started) {
            // Three outcomes: placed, refused by a cancel, or failed. Only a failure is logged;
            // there is nobody to report it to, since the caller has gone on.
            auto placed = place_adoption(*a, *open, [&](auto&& rename) {
                return adoptions.place_unless_cancelled(*entry, std::forward<decltype(rename)>(rename));
            });
            if (!placed) {
                ORVEK_DEBUG(kTarget, "write-through adoption failed (ignored)",
                            {{"err", orvek_base::log::Display{orvek_base::chain_string(placed.error())}},
                             {"path", a->final_path.string()}});
            }
        }
        // Lets go of the adoption before finish() wakes the waiters: a rekey waiting in take()
        // goes on to claim the old key, which the adoption's guard holds.
        a.reset();
        adoptions.finish(entry, started);
    };
    const auto moved = a->moved;
    pending->submit(pool, std::move(work));
    return moved;
}

CacheResult<void> LocalObjectCache::State::adopt_local_restream(const ObjectId& key, const std::filesystem::path& src) {
    auto file = layout::open_read_no_follow(src);
    if (!file) return std::unexpected(io_failure(file.error(), "opening a file to adopt"));
    auto len = file->size();
    if (!len) return std::unexpected(io_failure(len.error(), "reading the size of a file to adopt"));
    // Reserves the whole size up front and claims the key, like any other put.
    auto handle = begin_put(key, *len);
    if (!handle) return std::unexpected(std::move(handle.error()));
    // A declined put counts as success; the file is simply not cached.
    if (!*handle) return {};
    std::vector<std::uint8_t> buf(kRestreamBuffer);
    std::uint64_t offset = 0;
    for (;;) {
        auto n = file->read_at(buf, offset);
        if (!n) return std::unexpected(io_failure(n.error(), "reading a file to adopt"));
        // Reads until the end of the file rather than up to the size seen earlier.
        if (*n == 0) break;
        // Returning early drops the handle, which removes the partly written temporary file.
        if (auto r = (*handle)->write_at_blocking(offset, std::span(buf.data(), *n)); !r) return r;
        offset += *n;
    }
    return (*handle)->commit_blocking();
}

std::optional<File> LocalObjectCache::State::open_local(const ObjectId& key) {
    // A pending adoption is looked for first here. It needs no last-seen update, as placing it
    // stamps the attribute.
    if (auto adopting = pending->open(key)) return adopting;
    const auto loc = entry_for(key);
    auto file = layout::open_read_no_follow(loc->path);
    if (!file) {
        // A missing file is an ordinary miss. Other errors are logged and reported as a miss too,
        // since the result has no room for an error.
        if (file.error() != std::errc::no_such_file_or_directory) {
            ORVEK_WARN(kTarget, "open_local: unexpected error",
                       {{"e", orvek_base::log::Display{IoError(file.error()).debug_string()}},
                        {"path", loc->path.string()}});
        }
        return std::nullopt;
    }
    // An empty entry is removed and reported as a miss, so that a later put can fill it.
    if (auto size = file->size(); size && *size == 0) {
        ORVEK_DEBUG(kTarget, "evicting 0-byte cache entry", {{"path", loc->path.string()}});
        open_entries->drop(loc->path);
        ::unlink(loc->path.c_str());
        return std::nullopt;
    }
    // The mount serves its cached reads from entries opened here (the kernel reads a
    // passthrough open's file itself), so this is where an entry is seen.
    note_seen(key, *file, loc->path);
    return std::move(*file);
}

CacheResult<void> LocalObjectCache::State::evict(const ObjectId& key) {
    // Has to come before the unlink. An adoption placed earlier is removed below, and one not yet
    // placed will now be refused at its rename; in the other order it could appear after the
    // unlink.
    pending->cancel(key);
    const auto loc = entry_for(key);
    std::uint64_t size = 0;
    struct stat st {};
    // The size must be read while the name still exists, and is needed only to tell the budget how
    // much was freed.
    if (budget && ::lstat(loc->path.c_str(), &st) == 0) size = static_cast<std::uint64_t>(st.st_size);
    open_entries->drop(loc->path);
    if (::unlink(loc->path.c_str()) == 0) {
        if (budget) budget->release_cache(loc->root, size);
        ORVEK_DEBUG(kTarget, "evicted local store entry (remote 404)", {{"path", loc->path.string()}});
    } else if (errno != ENOENT) {
        return std::unexpected(io_failure(errno_code(), "removing a cache entry"));
    }
    path_cache.erase(key);
    // Forgotten so that a later entry of the same key gets its attribute refreshed on its first
    // read.
    relatime->erase(key);
    return {};
}

CacheResult<void> LocalObjectCache::State::rekey(const ObjectId& from, const ObjectId& to) {
    if (from == to) return {};
    // A file renamed right after it was written: its entry is placed under the new key.
    if (auto a = pending->take(from)) {
        const auto dst = entry_for(to);
        auto to_guard = try_acquire_inflight(to);
        // The adoption's bytes are reserved in the old key's root, so it is placed only within
        // that root. Otherwise, or when the new key is being written, the call succeeds and the
        // file is not cached under either key.
        if (!to_guard || entry_for(from)->root != dst->root) return {};
        if (auto r = layout::ensure_shard_dir(dst->shard_dir()); !r)
            return std::unexpected(io_failure(r.error(), "creating a cache shard directory"));
        struct stat old {};
        // The old file's size is taken before the rename replaces it, and is released from the
        // budget only after the rename has succeeded.
        const bool replaced = budget && ::lstat(dst->path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
        open_entries->drop(dst->path);
        // Must precede place_adoption, which renames to this path and drops the file kept open for
        // it.
        a->final_path = dst->path;
        auto placed = place_adoption(*a, *open_entries, [](auto&& rename) { return rename(); });
        if (!placed) return std::unexpected(std::move(placed.error()));
        if (replaced) budget->release_cache(dst->root, static_cast<std::uint64_t>(old.st_size));
        path_cache.erase(from);
        relatime->erase(from);
        return {};
    }
    // Both keys are claimed for the whole move, so neither can be put or adopted meanwhile. The
    // claims are tried, not waited for, so two opposite moves cannot block each other; the one
    // that fails leaves the entry where it is.
    auto from_guard = try_acquire_inflight(from);
    if (!from_guard) return {};
    auto to_guard = try_acquire_inflight(to);
    if (!to_guard) return {};
    const auto src = entry_for(from);
    const auto dst = entry_for(to);
    // Each root keeps its own account of cached bytes; a move between roots is not worth it.
    if (src->root != dst->root) return {};
    struct stat st {};
    // Without a regular file under the old key there is nothing to move, which is a success.
    if (::lstat(src->path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    if (auto r = layout::ensure_shard_dir(dst->shard_dir()); !r)
        return std::unexpected(io_failure(r.error(), "creating a cache shard directory"));
    // An entry already under the new key holds the same bytes; it goes, so that its bytes are
    // not counted twice.
    struct stat old {};
    const bool replaced = budget && ::lstat(dst->path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    // Both are dropped: the old path would go on serving a file that has moved away, and the new
    // path the file about to be replaced.
    open_entries->drop(src->path);
    open_entries->drop(dst->path);
    if (::rename(src->path.c_str(), dst->path.c_str()) != 0) {
        // The entry, present at the lstat above, went away in between, for instance by an
        // eviction, which does not claim the key.
        if (errno == ENOENT) return {};
        return std::unexpected(io_failure(errno_code(), "moving a cache entry to a new key"));
    }
    // The moved bytes are already counted in this root, so only those of the replaced file leave
    // the account.
    if (replaced) budget->release_cache(dst->root, static_cast<std::uint64_t>(old.st_size));
    path_cache.erase(from);
    relatime->erase(from);
    return {};
}

bool LocalObjectCache::State::contains(const ObjectId& key) {
    struct stat st {};
    // Looks at the final name alone, so an adoption still pending does not count, and neither does
    // a symbolic link.
    return ::lstat(entry_for(key)->path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// ---- Eviction task --------------------------------------------------------------------------

namespace {

// What one eviction loop needs, held without the State itself, so that a running loop does not
// keep the whole cache alive.
struct EvictionParams {
    std::filesystem::path root;
    std::size_t index = 0;
    std::shared_ptr<LocalBudget> budget;
    std::shared_ptr<RootWaker> waker;
    std::chrono::nanoseconds tick;
    std::chrono::nanoseconds expiration_age;
    double high_water_pct;
    std::shared_ptr<RelatimeMap> relatime;
    std::chrono::nanoseconds last_seen_relatime;
    std::shared_ptr<OpenEntries> open_entries;
    Pool pool;
};

std::size_t sweep(const EvictionParams& p) {
    // An exception counts as nothing removed, so one failed sweep does not end the loop; the next
    // tick or wake-up tries again.
    try {
        std::optional<SweepBudget> b;
        if (p.budget) b = SweepBudget{p.budget.get(), p.index};
        return evict_once(p.root, p.high_water_pct, p.expiration_age, b);
    } catch (const std::exception&) {
        return 0;
    }
}

asio::awaitable<void> eviction_loop(EvictionParams p) {
    for (;;) {
        co_await p.waker->wait(p.tick);
        // wait() returns normally when it is cut short, so the loop has to ask whether it is being
        // stopped before it starts another sweep.
        const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
        if (cancelled != asio::cancellation_type::none) co_return;
        const auto now = orvek_base::mono_now();
        // A record older than the interval says the same as no record, namely that a refresh is
        // due, so removing it only frees memory.
        p.relatime->erase_if([&](const ObjectId&, orvek_base::MonoTime t) { return now > t && now - t > p.last_seen_relatime; });
        auto work = [p] { return sweep(p); };
        const std::size_t removed = co_await run_blocking(p.pool, std::move(work));
        if (removed > 0) {
            // The sweep reports a count and not which entries went, so all open files are let go;
            // otherwise removed entries would keep their disk blocks.
            p.open_entries->clear();
            ORVEK_DEBUG(kTarget, "eviction sweep removed entries", {{"root", p.root.string()}, {"removed", removed}});
        }
    }
}

}  // namespace

// ---- LocalObjectCache -----------------------------------------------------------------------

LocalObjectCacheConfig LocalObjectCacheConfig::with_roots(std::vector<std::filesystem::path> roots) {
    // Having no roots is a programming error and throws; open() repeats the check for a config
    // built without this function.
    if (roots.empty()) throw std::invalid_argument("LocalObjectCacheConfig needs >= 1 root");
    LocalObjectCacheConfig c;
    c.roots = std::move(roots);
    return c;
}

LocalObjectCache::LocalObjectCache(std::shared_ptr<State> state) : s_(std::move(state)) {}

LocalObjectCache::~LocalObjectCache() {
    // The eviction tasks are let go first. The call after it then waits for an adoption that is
    // already flushing, while the queued ones clean up in their own turn.
    evict_tasks_.clear();
    s_->pending->close_and_join();
}

CacheTask<std::shared_ptr<LocalObjectCache>> LocalObjectCache::open(LocalObjectCacheConfig config,
                                                                    orvek_base::EventLoopGroup group) {
    if (config.roots.empty()) throw std::invalid_argument("LocalObjectCacheConfig needs >= 1 root");
    auto state = std::make_shared<State>(std::move(config), group.executor(), group.blocking_executor());
    auto work = [state] { return state->start(); };
    // Creating directories blocks, and so does the start-up walk when it is not left to the
    // background, so both run on the pool.
    auto started = co_await run_blocking(state->pool, std::move(work));
    if (!started) co_return std::unexpected(std::move(started.error()));
    // The cache is handed out before this walk ends; settled() tells when it has.
    if (state->config.scan_in_background) asio::post(state->pool, [state] { state->settle(); });
    auto cache = std::make_shared<LocalObjectCache>(state);
    const auto& c = state->config;
    for (std::size_t i = 0; i < c.roots.size(); ++i) {
        EvictionParams p{c.roots[i],     i,
                         state->budget,  state->drive_notifies[i],
                         c.eviction_tick, c.expiration_age,
                         c.admission_high_water_pct, state->relatime,
                         c.last_seen_relatime, state->open_entries,
                         state->pool};
        // The loop must run on its waker's strand, because the timer it waits on is cancelled from
        // there.
        const asio::any_io_executor strand = state->drive_notifies[i]->strand();
        cache->evict_tasks_.emplace_back(
            orvek_base::spawn_abortable(strand, eviction_loop(std::move(p)), "sweeping a local cache root"));
    }
    co_return cache;
}

asio::awaitable<void> LocalObjectCache::settled() const {
    // The local copy keeps the State alive while the coroutine is suspended, even if the cache
    // object is destroyed meanwhile.
    auto s = s_;
    for (;;) {
        // Read before the flag. If the walk ends between the two, the epoch has moved on and the
        // wait returns at once instead of missing the notification.
        const auto seen = s->settled_changed.epoch();
        if (s->settled.load()) co_return;
        co_await s->settled_changed.async_wait_changed(seen, asio::use_awaitable);
    }
}

const LocalObjectCacheConfig& LocalObjectCache::config() const noexcept { return s_->config; }
std::shared_ptr<const LocalBudget> LocalObjectCache::budget() const noexcept { return s_->budget; }
void LocalObjectCache::wake_eviction(std::size_t root) const { s_->wake(root); }
std::size_t LocalObjectCache::preferred_read_size() const { return s_->config.preferred_read_size; }

CacheTask<std::optional<ChecksummedBytes>> LocalObjectCache::read_at(ObjectId key, std::uint64_t offset,
                                                                     std::size_t len) {
    auto s = s_;
    // A thread that runs its blocking work itself reads at once (see run_blocking).
    if (!orvek_base::blocking_here())
        if (auto now = s->try_read_now(key, offset, len)) co_return std::move(*now);
    // The key is moved only here, after the quick attempt above has finished with it.
    auto work = [s, key = std::move(key), offset, len] { return s->read_at(key, offset, len); };
    co_return co_await run_blocking(s->pool, std::move(work));
}

CacheResult<std::optional<ChecksummedBytes>> LocalObjectCache::read_at_blocking(const ObjectId& key,
                                                                              std::uint64_t offset, std::size_t len) {
    return s_->read_at(key, offset, len);
}

// The key is taken by value because the task may outlive the caller's argument; the work then
// carries the key and the State with it to the pool.
CacheTask<std::unique_ptr<ObjectPutHandle>> LocalObjectCache::begin_put(ObjectId key, std::uint64_t size) {
    auto s = s_;
    auto work = [s, key = std::move(key), size] { return s->begin_put(key, size); };
    co_return co_await run_blocking(s->pool, std::move(work));
}

CacheTask<std::uint64_t> LocalObjectCache::adopt_local(ObjectId key, std::filesystem::path src, std::uint64_t staged) {
    auto s = s_;
    auto work = [s, key = std::move(key), src = std::move(src), staged] { return s->adopt_local(key, src, staged); };
    co_return co_await run_blocking(s->pool, std::move(work));
}

CacheTask<std::uint64_t> LocalObjectCache::adopt_local_later(ObjectId key, std::filesystem::path src,
                                                             std::uint64_t staged) {
    auto s = s_;
    auto work = [s, key = std::move(key), src = std::move(src), staged] { return s->adopt_local_later(key, src, staged); };
    co_return co_await run_blocking(s->pool, std::move(work));
}

asio::awaitable<std::optional<File>> LocalObjectCache::open_local(ObjectId key) {
    auto s = s_;
    auto work = [s, key = std::move(key)] { return s->open_local(key); };
    co_return co_await run_blocking(s->pool, std::move(work));
}

CacheTask<void> LocalObjectCache::evict(ObjectId key) {
    auto s = s_;
    auto work = [s, key = std::move(key)] { return s->evict(key); };
    co_return co_await run_blocking(s->pool, std::move(work));
}

CacheTask<void> LocalObjectCache::rekey(ObjectId from, ObjectId to) {
    auto s = s_;
    auto work = [s, from = std::move(from), to = std::move(to)] { return s->rekey(from, to); };
    co_return co_await run_blocking(s->pool, std::move(work));
}

asio::awaitable<bool> LocalObjectCache::contains(ObjectId key) {
    auto s = s_;
    auto work = [s, key = std::move(key)] { return s->contains(key); };
    co_return co_await run_blocking(s->pool, std::move(work));
}

asio::awaitable<bool> LocalObjectCache::reserve_staging(std::uint64_t bytes) {
    auto s = s_;
    // Without a budget there is no cap, so staging is always granted; release_staging then does
    // nothing, to match.
    if (!s->budget) co_return true;
    // Until the start-up walk has measured the roots, the budget does not know the cache they
    // hold: a reservation admitted then could take the directory past its cap.
    if (s->budget->measuring()) co_await settled();
    if (s->budget->try_reserve_staging(bytes)) co_return true;
    // The work holds only the budget, the roots and the open files. It is reached when the plain
    // reservation fails, and evicts entries to make the room.
    auto work = [budget = s->budget, roots = s->config.roots, open = s->open_entries, bytes] {
        bool made = false;
        try {
            // An exception leaves `made` false, so a failed eviction is reported as a refused
            // reservation.
            made = make_room_for_staging(*budget, roots, bytes);
        } catch (const std::exception&) {
        }
        // Evicted entries must not stay open: their blocks would not be freed.
        open->clear();
        return made;
    };
    co_return co_await run_blocking(s->pool, std::move(work));
}

void LocalObjectCache::release_staging(std::uint64_t bytes) {
    if (s_->budget) s_->budget->release_staging(bytes);
}

}  // namespace orvek_fs::object_cache
