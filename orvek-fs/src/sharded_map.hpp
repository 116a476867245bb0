#pragma once
// A hash map split into shards, each behind its own read-write lock, for tables that many
// tasks read and change at once (the filesystem's open handles and per-inode records, the
// object cache's in-flight and path tables): operations on different keys rarely meet.
//
// Thread safety: every operation may run on any thread at once. A shard lock is held only for
// one operation; callbacks run under it and must not block or call back into the map.

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

namespace orvek_fs {

template <typename K, typename V, std::size_t Shards = 16>
class ShardedMap {
public:
    std::optional<V> get(const K& key) const {
        const auto& s = shard(key);
        std::shared_lock lk(s.mu);
        auto it = s.map.find(key);
        if (it == s.map.end()) return std::nullopt;
        return it->second;
    }
    bool contains(const K& key) const {
        const auto& s = shard(key);
        std::shared_lock lk(s.mu);
        return s.map.contains(key);
    }
    void insert_or_assign(const K& key, V value) {
        auto& s = shard(key);
        std::unique_lock lk(s.mu);
        s.map.insert_or_assign(key, std::move(value));
    }
    // False when the key was present already (nothing changes then).
    bool try_insert(const K& key, V value) {
        auto& s = shard(key);
        std::unique_lock lk(s.mu);
        return s.map.try_emplace(key, std::move(value)).second;
    }
    // Stores `value` and answers what the key held before.
    std::optional<V> exchange(const K& key, V value) {
        auto& s = shard(key);
        std::unique_lock lk(s.mu);
        auto [it, inserted] = s.map.try_emplace(key, std::move(value));
        if (inserted) return std::nullopt;
        std::optional<V> previous(std::exchange(it->second, std::move(value)));
        return previous;
    }
    void erase(const K& key) {
        auto& s = shard(key);
        std::unique_lock lk(s.mu);
        s.map.erase(key);
    }
    // The record taken out of the map, if there was one.
    std::optional<V> take(const K& key) {
        auto& s = shard(key);
        std::unique_lock lk(s.mu);
        auto it = s.map.find(key);
        if (it == s.map.end()) return std::nullopt;
        std::optional<V> out(std::move(it->second));
        s.map.erase(it);
        return out;
    }
    // Calls `f(value)` on the key's record, made with V{} when absent; returns what `f` returns.
    template <typename F>
    decltype(auto) update(const K& key, F f) {
        auto& s = shard(key);
        std::unique_lock lk(s.mu);
        return f(s.map[key]);
    }
    // Calls `f(pointer to the record, or null)`; the record is removed afterwards when `f`
    // returns false.
    template <typename F>
    void update_existing(const K& key, F f) {
        auto& s = shard(key);
        std::unique_lock lk(s.mu);
        auto it = s.map.find(key);
        if (!f(it == s.map.end() ? nullptr : &it->second) && it != s.map.end()) s.map.erase(it);
    }
    // Calls `f(key, value)` for every record, one shard at a time.
    template <typename F>
    void for_each(F f) const {
        for (const auto& s : shards_) {
            std::shared_lock lk(s.mu);
            for (const auto& [k, v] : s.map) f(k, v);
        }
    }
    // Removes every record for which `drop(key, value)` is true.
    template <typename Pred>
    void erase_if(Pred drop) {
        for (auto& s : shards_) {
            std::unique_lock lk(s.mu);
            std::erase_if(s.map, [&](const auto& kv) { return drop(kv.first, kv.second); });
        }
    }
    // Records over all shards (each shard counted under its own lock).
    std::size_t size() const {
        std::size_t n = 0;
        for (const auto& s : shards_) {
            std::shared_lock lk(s.mu);
            n += s.map.size();
        }
        return n;
    }
    void clear() {
        for (auto& s : shards_) {
            std::unique_lock lk(s.mu);
            s.map.clear();
        }
    }

private:
    struct Shard {
        mutable std::shared_mutex mu;
        std::unordered_map<K, V> map;
    };
    Shard& shard(const K& key) { return shards_[std::hash<K>()(key) % Shards]; }
    const Shard& shard(const K& key) const { return shards_[std::hash<K>()(key) % Shards]; }

    std::array<Shard, Shards> shards_;
};

}  // namespace orvek_fs
