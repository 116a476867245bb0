#pragma once
// The size cap of the local directory. One LocalBudget accounts for both kinds of bytes kept
// there, cache entries and staging files of open writes: cache entries are admitted up to a
// high-water mark below the cap (95 % by default), staging reservations up to the cap itself,
// and the eviction sweeps bring the total back down to the high-water mark. Counters never
// wrap: subtractions stop at 0, additions at the largest u64.
//
// Thread safety: every operation takes the usage mutex for its own duration only; the
// make-room lock serialises make-room passes and eviction sweeps and is taken before usage.

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orvek_fs::object_cache {

struct RootUsage {
    // Bytes of committed cache entries on the root.
    std::uint64_t cached = 0;
    // Bytes of other regular files directly in the root, not already counted as staged.
    std::uint64_t other = 0;
    friend bool operator==(const RootUsage&, const RootUsage&) = default;
};

struct Usage {
    std::uint64_t staged = 0;
    // Reserved for entries being written or adopted, not yet committed.
    std::uint64_t inflight = 0;
    std::vector<RootUsage> roots;

    // staged + inflight + every cached + every other, saturating.
    std::uint64_t total() const noexcept;
    std::uint64_t cached_total() const noexcept;
};

class LocalBudget {
public:
    // `high_water_pct` is clamped to 0..100; the high-water mark is fixed here.
    LocalBudget(std::uint64_t limit, double high_water_pct);
    LocalBudget(const LocalBudget&) = delete;
    LocalBudget& operator=(const LocalBudget&) = delete;

    std::uint64_t limit() const noexcept { return limit_; }
    std::uint64_t high_water() const noexcept { return high_water_; }
    Usage usage() const;

    // Admission of a new cache entry: reserves `bytes` in flight when the total stays within
    // the high-water mark.
    bool try_reserve_cache(std::uint64_t bytes);
    // Admission of a staging file adopted as an entry: up to `from_staging` bytes leave the
    // staging account and `bytes` enter the in-flight one.
    bool try_transfer_staging_to_cache(std::uint64_t bytes, std::uint64_t from_staging);
    // Undoes a reservation that was not committed.
    void abort_cache_to_staging(std::uint64_t bytes, std::uint64_t to_staging);
    void commit_cache(std::size_t root, std::uint64_t bytes);
    void release_cache(std::size_t root, std::uint64_t bytes);
    // Reserves staging room when the total stays within the cap.
    bool try_reserve_staging(std::uint64_t bytes);
    void release_staging(std::uint64_t bytes);
    // A sweep's measurement of a root; for root 0 the staged bytes are taken out of `files`
    // (the staging files lie in the first root).
    void set_measured(std::size_t root, std::uint64_t cached, std::uint64_t files);
    // How far the total lies above the high-water mark (0 when under).
    std::uint64_t over_high_water() const;
    // Cache bytes that must go for a staging reservation of `bytes` to fit (at most all cached).
    std::uint64_t cache_excess_for_staging(std::uint64_t bytes) const;
    [[nodiscard]] std::unique_lock<std::mutex> make_room_lock();

    // While the local directory is being measured (after a mount that did not wait for it),
    // the totals miss what the walk has not counted: cache admissions and staging
    // reservations are refused (the cache's reserve_staging waits for the walk instead).
    void start_measuring() noexcept { measuring_.store(true); }
    void finish_measuring() noexcept { measuring_.store(false); }
    bool measuring() const noexcept { return measuring_.load(); }

private:
    RootUsage& root_locked(std::size_t root);

    std::uint64_t limit_;
    std::uint64_t high_water_;
    mutable std::mutex usage_mu_;
    Usage usage_;
    std::mutex make_room_;
    std::atomic<bool> measuring_{false};
};

// `limit` × `pct` ÷ 100 with `pct` clamped to 0..100, truncated and saturated to u64.
std::uint64_t percent_of(std::uint64_t limit, double pct) noexcept;

// A byte size: a decimal number (with an optional fraction) and an optional suffix, k M G T P E
// (powers of 1000) or Ki Mi Gi Ti Pi Ei (powers of 1024); fractions round up. The error is the
// message to show the user.
std::expected<std::uint64_t, std::string> parse_size(std::string_view text);

}  // namespace orvek_fs::object_cache
