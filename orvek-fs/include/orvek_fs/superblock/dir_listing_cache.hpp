#pragma once
// Complete store listings of directories, served again while they are fresh and the
// directory's generation has not moved. Bounded by the total number of entries.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "orvek_base/clock.hpp"
#include "orvek_fs/superblock/entries_by_dir.hpp"
#include "orvek_fs/superblock/readdir/entry.hpp"

namespace orvek_fs::superblock::dir_listing_cache {

using Duration = std::chrono::nanoseconds;
using readdir::ReaddirEntry;
// Shared by every pass served from it; never changed once stored.
using SharedEntries = std::shared_ptr<const std::vector<ReaddirEntry>>;

struct CachedListing {
    SharedEntries entries;
    orvek_base::MonoTime expiry;
    std::uint64_t generation = 0;  // the directory's generation when the listing began
    std::uint64_t seq = 0;

    std::size_t cost() const noexcept { return entries->size(); }
};

class DirListingCache {
public:
    DirListingCache(Duration ttl, std::size_t max_entries);

    // The listing of `dir` stored under `generation`, while it has not expired.
    SharedEntries get(std::uint64_t dir, std::uint64_t generation) const;
    // Replaces any listing of `dir`; a listing larger than the bound is not stored.
    void put(std::uint64_t dir, std::vector<ReaddirEntry> entries, std::uint64_t generation);
    void remove(std::uint64_t dir);

    std::size_t total_entries() const;
    Duration ttl() const noexcept { return ttl_; }
    std::size_t max_entries() const noexcept { return max_entries_; }

private:
    mutable std::shared_mutex mu_;
    EntriesByDir<CachedListing> inner_;
    std::size_t max_entries_;
    Duration ttl_;
};

}  // namespace orvek_fs::superblock::dir_listing_cache

namespace orvek_fs::superblock {
using dir_listing_cache::DirListingCache;
}
