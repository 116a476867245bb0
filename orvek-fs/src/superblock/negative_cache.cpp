/*
 * Keeps a bounded set of (parent inode, name) pairs, each with an expiry time, behind one shared
 * mutex. A map answers the queries, while a queue records insertion order so that insert can drop
 * the oldest pairs first. A generation number ties the two together, because remove erases from
 * the map alone and leaves its queue pair to be recognised as stale later. Queries treat an
 * expired pair as absent but do not erase it.
 */
#include "orvek_fs/superblock/negative_cache.hpp"

#include <mutex>

#include "orvek_fs/metablock/expiry.hpp"

namespace orvek_fs::superblock::negative_cache {

namespace metrics = orvek_base::metrics;

namespace {

constexpr std::string_view kDuration = "metadata_cache.negative_cache.operation_duration_us";

// Records the time from construction to destruction: declared before the lock guard, so it
// covers the wait for the lock and the work under it.
class Timed {
public:
    explicit Timed(const metrics::Histogram& h) : h_(h), start_(orvek_base::mono_now()) {}
    ~Timed() {
        const auto us = std::chrono::duration<double, std::micro>(orvek_base::mono_now() - start_).count();
        h_.record(us);
    }

private:
    const metrics::Histogram& h_;
    orvek_base::MonoTime start_;
};

}  // namespace

NegativeCache::NegativeCache(Duration ttl, std::size_t max_size)
    : max_size_(max_size),
      ttl_(ttl),
      contains_duration_(metrics::histogram(kDuration, {{"op", "contains"}})),
      insert_duration_(metrics::histogram(kDuration, {{"op", "insert"}})),
      remove_duration_(metrics::histogram(kDuration, {{"op", "remove"}})),
      cache_hit_(metrics::counter("metadata_cache.negative_cache.cache_hit")),
      entries_(metrics::gauge("metadata_cache.negative_cache.entries")),
      evicted_before_expiry_(metrics::counter("metadata_cache.negative_cache.entries_evicted_before_expiry")) {}

// The caller holds mu_ exclusively, so the size read here matches the change just made.
void NegativeCache::set_entries_gauge(const Inner& inner) const {
    entries_.set(static_cast<double>(inner.map.size()));
}

bool NegativeCache::contains(std::uint64_t parent_ino, std::string_view name) const {
    bool hit = false;
    {
        Timed t(contains_duration_);
        std::shared_lock lk(mu_);
        auto it = inner_.map.find(KeyRef{parent_ino, name});
        // An expired entry stays in the map until an insert reaches it, so presence alone is not a
        // hit.
        hit = it != inner_.map.end() && it->second.expiry >= orvek_base::mono_now();
    }
    cache_hit_.increment(hit ? 1 : 0);
    return hit;
}

Duration NegativeCache::remaining(std::uint64_t parent_ino, std::string_view name) const {
    std::shared_lock lk(mu_);
    auto it = inner_.map.find(KeyRef{parent_ino, name});
    const auto now = orvek_base::mono_now();
    if (it == inner_.map.end() || it->second.expiry < now) return Duration::zero();
    return it->second.expiry - now;
}

void NegativeCache::insert(std::uint64_t parent_ino, std::string_view name, std::optional<Duration> ttl) {
    // Fixed before the lock is taken, so time spent waiting for mu_ comes off the entry's
    // lifetime.
    const auto expiry = metablock::Expiry::from_now(ttl.value_or(ttl_)).instant();
    Timed t(insert_duration_);
    std::unique_lock lk(mu_);
    Inner& in = inner_;
    // A refresh keeps the generation and queue position, so the entry gets no younger for
    // eviction.
    if (auto it = in.map.find(KeyRef{parent_ino, name}); it != in.map.end()) {
        it->second.expiry = expiry;
        return;
    }
    const std::uint64_t g = in.next_generation++;
    Key key{parent_ino, std::string(name)};
    in.order.emplace_back(key, g);
    in.map.emplace(std::move(key), Entry{expiry, g});

    // Drop stale and expired pairs from the front.
    const auto now = orvek_base::mono_now();
    while (!in.order.empty()) {
        auto& [k, h] = in.order.front();
        auto it = in.map.find(k);
        // Insert A (generation 0), remove it, insert it again (generation 1): the queue holds
        // (A,0) and (A,1). The first no longer matches and goes without touching the live entry.
        if (it == in.map.end() || it->second.generation != h) {
            in.order.pop_front();
            continue;
        }
        if (it->second.expiry < now) {
            in.map.erase(it);
            in.order.pop_front();
            continue;
        }
        break;
    }
    // Enforce the bound, oldest first.
    while (in.map.size() > max_size_ && !in.order.empty()) {
        // Moved out first because k is still needed after pop_front destroys the queue's element.
        // With max_size_ 0 even the entry just inserted is evicted.
        auto [k, h] = std::move(in.order.front());
        in.order.pop_front();
        auto it = in.map.find(k);
        if (it == in.map.end() || it->second.generation != h) continue;
        const bool fresh = it->second.expiry >= now;
        in.map.erase(it);
        if (fresh) evicted_before_expiry_.increment(1);
    }
    set_entries_gauge(in);
}

void NegativeCache::remove(std::uint64_t parent_ino, std::string_view name) {
    Timed t(remove_duration_);
    std::unique_lock lk(mu_);
    if (auto it = inner_.map.find(KeyRef{parent_ino, name}); it != inner_.map.end()) {
        inner_.map.erase(it);
        set_entries_gauge(inner_);
    }
}

std::size_t NegativeCache::len() const {
    std::shared_lock lk(mu_);
    return inner_.map.size();
}

}  // namespace orvek_fs::superblock::negative_cache
