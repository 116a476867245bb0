#include "orvek_fs/superblock/dir_listing_cache.hpp"

#include <mutex>

#include "orvek_fs/metablock/expiry.hpp"

namespace orvek_fs::superblock::dir_listing_cache {

DirListingCache::DirListingCache(Duration ttl, std::size_t max_entries) : max_entries_(max_entries), ttl_(ttl) {}

SharedEntries DirListingCache::get(std::uint64_t dir, std::uint64_t generation) const {
    std::shared_lock lk(mu_);
    auto it = inner_.map.find(dir);
    if (it == inner_.map.end() || it->second.generation != generation || it->second.expiry < orvek_base::mono_now())
        return nullptr;
    return it->second.entries;
}

void DirListingCache::put(std::uint64_t dir, std::vector<ReaddirEntry> entries, std::uint64_t generation) {
    const std::size_t n = entries.size();
    if (n > max_entries_) return;
    auto shared = std::make_shared<const std::vector<ReaddirEntry>>(std::move(entries));
    const auto expiry = metablock::Expiry::from_now(ttl_).instant();

    std::unique_lock lk(mu_);
    inner_.store(dir, CachedListing{std::move(shared), expiry, generation, 0}, max_entries_);
}

void DirListingCache::remove(std::uint64_t dir) {
    std::unique_lock lk(mu_);
    inner_.forget(dir);
}

std::size_t DirListingCache::total_entries() const {
    std::shared_lock lk(mu_);
    return inner_.total;
}

}  // namespace orvek_fs::superblock::dir_listing_cache
