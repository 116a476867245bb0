#pragma once
// The on-disk object cache: whole object versions as files under one or more root
// directories (the mount uses its local directory as the only root). An entry lives in a
// two-hex-digit shard directory of its root and is named by the SHA-256 digest of its key and
// entity tag; it is written under a temporary name and renamed into place once complete, and
// carries the time it was last seen in the extended attribute "user.orvek.last_seen". The
// cache creates its files 0600 and its directories 0700 and never follows a symbolic link
// inside a root. Files of the root that the cache did not make (staging files, the user's
// own files) are never read, moved or removed by it.
//
// One eviction task per root wakes every `eviction_tick` (or when an admission was refused),
// removes entries older than `expiration_age` and, under space pressure, the least recently
// seen entries until the root is back under its high-water mark.
//
// Thread safety: every operation may be called from any task or thread at once. File work
// runs on the blocking pool of the event-loop group the cache was opened on; the cache must
// not outlive that group.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "orvek_base/runtime.hpp"
#include "orvek_fs/object_cache/budget.hpp"
#include "orvek_fs/object_cache/object_cache.hpp"

namespace orvek_fs::object_cache {

struct LocalObjectCacheConfig {
    // At least one; the root index of an entry is its position here.
    std::vector<std::filesystem::path> roots;
    std::size_t preferred_read_size = 1024 * 1024;
    // Percentage of the size cap (without a cap: of the filesystem) up to which entries are
    // admitted and down to which sweeps evict.
    double admission_high_water_pct = 95.0;
    std::chrono::nanoseconds eviction_tick = std::chrono::seconds(60);
    // Entries last seen longer ago are removed by every sweep.
    std::chrono::nanoseconds expiration_age = std::chrono::seconds(86'400);
    // Reads and serving opens rewrite an entry's last-seen attribute at most this often.
    std::chrono::nanoseconds last_seen_relatime = std::chrono::seconds(3'600);
    // The size cap of the local directory in bytes; with one, a LocalBudget is kept.
    std::optional<std::uint64_t> size_limit;
    // Leftover temporary files are removed and the roots measured in the background, so that
    // opening does not wait for a walk of a large directory. With a size cap, new entries are
    // refused and staging reservations wait until the walk ends (`settled`).
    bool scan_in_background = false;
    // Tests only: runs on the blocking pool as an adoption taken by adopt_local_later starts.
    std::function<void()> before_later_adoption;
    // Tests only: runs as the start-up walk begins (on the blocking pool when in the background).
    std::function<void()> before_start_up_walk;

    // The defaults above with `roots`; an empty list is a programming error (throws
    // std::invalid_argument).
    static LocalObjectCacheConfig with_roots(std::vector<std::filesystem::path> roots);
};

class LocalObjectCache final : public ObjectCache {
public:
    struct State;

    // Creates missing roots (0700), removes temporary files left by a previous run, measures
    // the roots when there is a size cap (both in the background when the settings ask) and
    // starts one eviction task per root on `group`.
    // Fails only when a root cannot be created.
    static CacheTask<std::shared_ptr<LocalObjectCache>> open(LocalObjectCacheConfig config,
                                                             orvek_base::EventLoopGroup group);
    // Stops the eviction tasks, cancels the adoptions that have not started and waits for
    // those that have.
    ~LocalObjectCache() override;
    LocalObjectCache(const LocalObjectCache&) = delete;
    LocalObjectCache& operator=(const LocalObjectCache&) = delete;

    const LocalObjectCacheConfig& config() const noexcept;
    // Present exactly when the configuration has a size cap.
    std::shared_ptr<const LocalBudget> budget() const noexcept;
    // Wakes the eviction task of root `root`.
    void wake_eviction(std::size_t root) const;
    // Completes once the start-up walk of the roots has ended (at once when `open` made it).
    boost::asio::awaitable<void> settled() const;

    CacheTask<std::optional<ChecksummedBytes>> read_at(ObjectId key, std::uint64_t offset, std::size_t len) override;
    CacheResult<std::optional<ChecksummedBytes>> read_at_blocking(const ObjectId& key, std::uint64_t offset,
                                                                  std::size_t len) override;
    CacheTask<std::unique_ptr<ObjectPutHandle>> begin_put(ObjectId key, std::uint64_t size) override;
    CacheTask<std::uint64_t> adopt_local(ObjectId key, std::filesystem::path src, std::uint64_t staged) override;
    CacheTask<std::uint64_t> adopt_local_later(ObjectId key, std::filesystem::path src, std::uint64_t staged) override;
    boost::asio::awaitable<std::optional<orvek_base::File>> open_local(ObjectId key) override;
    CacheTask<void> evict(ObjectId key) override;
    CacheTask<void> rekey(ObjectId from, ObjectId to) override;
    boost::asio::awaitable<bool> contains(ObjectId key) override;
    std::size_t preferred_read_size() const override;
    boost::asio::awaitable<bool> reserve_staging(std::uint64_t bytes) override;
    void release_staging(std::uint64_t bytes) override;

    explicit LocalObjectCache(std::shared_ptr<State> state);

private:
    std::shared_ptr<State> s_;
    std::vector<orvek_base::ScopedTask> evict_tasks_;
};

}  // namespace orvek_fs::object_cache
