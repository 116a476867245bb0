/*
 * Keeps directory listings in memory by inode number, each valid for one generation and until its
 * expiry, within limits on entries and bytes. put drops older holdings to make room, while get
 * shares a listing with its caller, so it can outlive its removal here; detached_ carries the
 * bytes of such listings into the limit. Lookups and counts take mu_ shared, changes take it
 * exclusively.
 */
#include "orvek_fs/superblock/dir_listing_cache.hpp"

#include <algorithm>
#include <mutex>

#include "orvek_fs/metablock/expiry.hpp"

namespace orvek_fs::superblock::dir_listing_cache {

DirListingCache::DirListingCache(Duration ttl, std::size_t max_entries, std::size_t max_bytes)
    : max_entries_(max_entries), max_bytes_(max_bytes), ttl_(ttl) {}

std::size_t DirListingCache::listing_bytes(const std::vector<ReaddirEntry>& entries) {
    // The record with its queue pair and the shared vector with its control block.
    std::size_t n = 2 * sizeof(CachedListing) + 2 * sizeof(std::uint64_t) + 64;
    for (const auto& e : entries) n += sizeof(ReaddirEntry) + e.heap_bytes();
    return n;
}

void DirListingCache::count_in(mem_limiter::SharedMemoryLimiter budget) {
    std::unique_lock lk(mu_);
    // A budget can only lower the limit; a null one leaves it alone.
    if (budget) max_bytes_ = std::min<std::size_t>(max_bytes_, budget->mem_limit() / kBudgetShare);
    budget_ = budget;
    for (auto& [dir, listing] : inner_.map) listing.entries.count_in(budget);
    inner_.shrink_while([&] { return inner_.total + detached_->load() > max_bytes_; });
}

SharedEntries DirListingCache::get(std::uint64_t dir, std::uint64_t generation,
                                   orvek_base::MonoTime* listed_at) const {
    std::shared_lock lk(mu_);
    auto it = inner_.map.find(dir);
    // A stale listing is a miss but stays in place, since the shared lock allows no removal; put
    // or remove drops it.
    if (it == inner_.map.end() || it->second.generation != generation || it->second.expiry < orvek_base::mono_now())
        return nullptr;
    if (listed_at) *listed_at = it->second.listed_at;
    return it->second.entries.share();
}

void DirListingCache::put(std::uint64_t dir, std::vector<ReaddirEntry> entries, std::uint64_t generation,
                          std::optional<orvek_base::MonoTime> listed_at) {
    const auto began = listed_at.value_or(orvek_base::mono_now());
    const std::size_t n = entries.size();
    if (n > max_entries_) return;
    const std::size_t bytes = listing_bytes(entries);
    const auto expiry = metablock::Expiry::from_now(ttl_).instant();

    std::unique_lock lk(mu_);
    // Listings that passes still hold count with the ones held here.
    const auto no_room = [&] {
        return inner_.total + detached_->load() + bytes > max_bytes_ || inner_.items + n > max_entries_;
    };
    // Tested before anything is dropped, so a listing that could never fit does not empty the
    // cache.
    if (bytes > max_bytes_) return;
    inner_.forget(dir);
    inner_.shrink_while(no_room);
    // Dropping may not be enough: with a limit of 100, 60 bytes detached and 50 new ones, an empty
    // cache still has no room.
    if (no_room()) return;
    CachedListing listing{CacheHold<std::vector<ReaddirEntry>>(std::move(entries), detached_, budget_, bytes), expiry,
                          generation, 0, began};
    inner_.store_after(dir, std::move(listing), [] { return false; });
}

void DirListingCache::remove(std::uint64_t dir) {
    std::unique_lock lk(mu_);
    inner_.forget(dir);
}

std::size_t DirListingCache::total_entries() const {
    std::shared_lock lk(mu_);
    return inner_.items;
}

std::size_t DirListingCache::total_bytes() const {
    std::shared_lock lk(mu_);
    // Leaves out the detached bytes, which put does count.
    return inner_.total;
}

std::size_t DirListingCache::max_bytes() const {
    std::shared_lock lk(mu_);
    return max_bytes_;
}

}  // namespace orvek_fs::superblock::dir_listing_cache
