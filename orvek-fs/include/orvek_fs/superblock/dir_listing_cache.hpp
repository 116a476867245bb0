#pragma once
// Complete store listings of directories, served again while they are fresh and the
// directory's generation has not moved. Bounded by the entries of one listing and by the
// bytes the listings take: those it holds and those it let go of that passes still list from
// (the oldest listing goes first). Once the mount's memory budget is given, every listing is
// counted in it for as long as anything holds it, and the bound is at most an eighth of it.
//
// Thread-safety: one read-write lock over the whole state, never held across a wait.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "orvek_base/clock.hpp"
#include "orvek_fs/mem_limiter/mem_limiter.hpp"
#include "orvek_fs/superblock/entries_by_dir.hpp"
#include "orvek_fs/superblock/held.hpp"
#include "orvek_fs/superblock/readdir/entry.hpp"

namespace orvek_fs::superblock::dir_listing_cache {

using Duration = std::chrono::nanoseconds;
using readdir::ReaddirEntry;
// Shared by every pass served from it; never changed once stored.
using SharedEntries = std::shared_ptr<const std::vector<ReaddirEntry>>;

struct CachedListing {
    CacheHold<std::vector<ReaddirEntry>> entries;
    orvek_base::MonoTime expiry;
    std::uint64_t generation = 0;  // the directory's generation when the listing began
    std::uint64_t seq = 0;
    orvek_base::MonoTime listed_at{};  // when the listing began: its entries are no newer

    std::size_t cost() const noexcept { return entries.bytes(); }
    std::size_t items() const noexcept { return entries.value().size(); }
};

class DirListingCache {
public:
    static constexpr std::size_t kDefaultMaxBytes = 64 * 1024 * 1024;

    DirListingCache(Duration ttl, std::size_t max_entries, std::size_t max_bytes = kDefaultMaxBytes);

    // From now on every listing is counted in `budget`, and they take at most an eighth of it.
    void count_in(mem_limiter::SharedMemoryLimiter budget);

    // The listing of `dir` stored under `generation`, while it has not expired; with
    // `listed_at`, when that listing began.
    SharedEntries get(std::uint64_t dir, std::uint64_t generation, orvek_base::MonoTime* listed_at = nullptr) const;
    // Replaces any listing of `dir`, begun at `listed_at` (now when absent); a listing with more
    // entries than the bound, or more bytes, is not stored.
    void put(std::uint64_t dir, std::vector<ReaddirEntry> entries, std::uint64_t generation,
             std::optional<orvek_base::MonoTime> listed_at = std::nullopt);
    void remove(std::uint64_t dir);

    std::size_t total_entries() const;
    // The bytes of the listings held.
    std::size_t total_bytes() const;
    // The bytes of listings let go of that passes still list from.
    std::size_t detached_bytes() const noexcept { return detached_->load(); }
    Duration ttl() const noexcept { return ttl_; }
    std::size_t max_entries() const noexcept { return max_entries_; }
    std::size_t max_bytes() const;

    // What a listing of `entries` takes in memory, estimated.
    static std::size_t listing_bytes(const std::vector<ReaddirEntry>& entries);

private:
    static constexpr std::size_t kBudgetShare = 8;

    mutable std::shared_mutex mu_;
    EntriesByDir<CachedListing> inner_;
    std::size_t max_entries_;
    std::size_t max_bytes_;
    Duration ttl_;
    mem_limiter::SharedMemoryLimiter budget_;
    DetachedBytes detached_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace orvek_fs::superblock::dir_listing_cache

namespace orvek_fs::superblock {
using dir_listing_cache::DirListingCache;
}
