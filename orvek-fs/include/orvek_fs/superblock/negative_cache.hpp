#pragma once
// Names known to be absent from a directory, for a while, so that repeated lookups of a
// missing name need no request. Bounded: the oldest names (by first insertion) go first.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "orvek_base/clock.hpp"
#include "orvek_base/metrics.hpp"

namespace orvek_fs::superblock::negative_cache {

using Duration = std::chrono::nanoseconds;

struct Key {
    std::uint64_t parent_ino = 0;
    std::string child_name;
};

// A key that borrows its name, for probes that must not copy it.
struct KeyRef {
    std::uint64_t parent_ino = 0;
    std::string_view child_name;
};

struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(const KeyRef& k) const noexcept {
        const std::size_t h = std::hash<std::string_view>()(k.child_name);
        return h ^ (std::hash<std::uint64_t>()(k.parent_ino) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    }
    std::size_t operator()(const Key& k) const noexcept { return (*this)(KeyRef{k.parent_ino, k.child_name}); }
};
struct KeyEq {
    using is_transparent = void;
    static KeyRef ref(const Key& k) noexcept { return {k.parent_ino, k.child_name}; }
    static KeyRef ref(const KeyRef& k) noexcept { return k; }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const noexcept {
        const KeyRef x = ref(a), y = ref(b);
        return x.parent_ino == y.parent_ino && x.child_name == y.child_name;
    }
};

class NegativeCache {
public:
    NegativeCache(Duration ttl, std::size_t max_size);

    // The name is known absent now.
    bool contains(std::uint64_t parent_ino, std::string_view name) const;
    // How long the name stays known absent; zero when it is not. Counts no probe.
    Duration remaining(std::uint64_t parent_ino, std::string_view name) const;
    // Records the name as absent, for `ttl` (the cache's own when absent); a name already
    // present keeps its place in the order.
    void insert(std::uint64_t parent_ino, std::string_view name, std::optional<Duration> ttl = std::nullopt);
    // Forgets the absence (the name exists now, or may).
    void remove(std::uint64_t parent_ino, std::string_view name);

    std::size_t len() const;
    Duration ttl() const noexcept { return ttl_; }
    std::size_t max_size() const noexcept { return max_size_; }

private:
    struct Entry {
        orvek_base::MonoTime expiry;
        std::uint64_t generation;
    };
    struct Inner {
        std::unordered_map<Key, Entry, KeyHash, KeyEq> map;
        // (key, generation) by first insertion, oldest first; a pair is stale once the map
        // no longer holds that key with that generation.
        std::deque<std::pair<Key, std::uint64_t>> order;
        std::uint64_t next_generation = 0;
    };

    void set_entries_gauge(const Inner& inner) const;

    mutable std::shared_mutex mu_;
    Inner inner_;
    std::size_t max_size_;
    Duration ttl_;

    // Kept from construction so that probes allocate nothing.
    orvek_base::metrics::Histogram contains_duration_;
    orvek_base::metrics::Histogram insert_duration_;
    orvek_base::metrics::Histogram remove_duration_;
    orvek_base::metrics::Counter cache_hit_;
    orvek_base::metrics::Gauge entries_;
    orvek_base::metrics::Counter evicted_before_expiry_;
};

}  // namespace orvek_fs::superblock::negative_cache

namespace orvek_fs::superblock {
using negative_cache::NegativeCache;
}
