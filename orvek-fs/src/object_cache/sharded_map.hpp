#pragma once
// A hash map split into shards, each behind its own short mutex, so that concurrent
// operations on different keys rarely meet. No lock is held beyond a single operation.

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace orvek_fs::object_cache {

template <typename K, typename V, std::size_t Shards = 16>
class ShardedMap {
public:
    std::optional<V> get(const K& key) const {
        auto& s = shard(key);
        std::lock_guard lk(s.mu);
        auto it = s.map.find(key);
        if (it == s.map.end()) return std::nullopt;
        return it->second;
    }
    bool contains(const K& key) const {
        auto& s = shard(key);
        std::lock_guard lk(s.mu);
        return s.map.contains(key);
    }
    void insert_or_assign(const K& key, V value) {
        auto& s = shard(key);
        std::lock_guard lk(s.mu);
        s.map.insert_or_assign(key, std::move(value));
    }
    // False when the key was present already (nothing changes then).
    bool try_insert(const K& key, V value) {
        auto& s = shard(key);
        std::lock_guard lk(s.mu);
        return s.map.try_emplace(key, std::move(value)).second;
    }
    void erase(const K& key) {
        auto& s = shard(key);
        std::lock_guard lk(s.mu);
        s.map.erase(key);
    }
    // Records over all shards (each shard counted under its own lock).
    std::size_t size() const {
        std::size_t n = 0;
        for (auto& s : shards_) {
            std::lock_guard lk(s.mu);
            n += s.map.size();
        }
        return n;
    }
    void clear() {
        for (auto& s : shards_) {
            std::lock_guard lk(s.mu);
            s.map.clear();
        }
    }
    // The record taken out of the map, if there was one.
    std::optional<V> take(const K& key) {
        auto& s = shard(key);
        std::lock_guard lk(s.mu);
        auto it = s.map.find(key);
        if (it == s.map.end()) return std::nullopt;
        std::optional<V> out(std::move(it->second));
        s.map.erase(it);
        return out;
    }
    // Calls `f(value)` on the key's record, made with V{} when absent, under the shard's lock;
    // returns what `f` returns. `f` must not block or touch the map.
    template <typename F>
    decltype(auto) update(const K& key, F f) {
        auto& s = shard(key);
        std::lock_guard lk(s.mu);
        return f(s.map[key]);
    }
    // Calls `f(pointer to the record, or null)` under the shard's lock; the record is removed
    // afterwards when `f` returns false.
    template <typename F>
    void update_existing(const K& key, F f) {
        auto& s = shard(key);
        std::lock_guard lk(s.mu);
        auto it = s.map.find(key);
        if (!f(it == s.map.end() ? nullptr : &it->second) && it != s.map.end()) s.map.erase(it);
    }
    // Calls `f(key, value)` for every record, one shard at a time under its lock.
    template <typename F>
    void for_each(F f) const {
        for (auto& s : shards_) {
            std::lock_guard lk(s.mu);
            for (const auto& [k, v] : s.map) f(k, v);
        }
    }
    // Removes every record for which `drop(key, value)` is true.
    template <typename Pred>
    void erase_if(Pred drop) {
        for (auto& s : shards_) {
            std::lock_guard lk(s.mu);
            std::erase_if(s.map, [&](const auto& kv) { return drop(kv.first, kv.second); });
        }
    }

private:
    struct Shard {
        mutable std::mutex mu;
        std::unordered_map<K, V> map;
    };
    Shard& shard(const K& key) const { return shards_[std::hash<K>()(key) % Shards]; }

    mutable std::array<Shard, Shards> shards_;
};

}  // namespace orvek_fs::object_cache
