#pragma once
// A hash map split into shards, each behind its own read-write lock, for the filesystem's
// tables that every request reads (open file handles, per-inode I/O modes, reported kinds).
//
// Thread safety: every operation may run on any thread at once. A shard lock is held only for
// one operation; callbacks run under it and must not call back into the map or wait.

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

namespace orvek_fs::fs {

template <typename K, typename V, std::size_t Shards = 64>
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
    void insert(const K& key, V value) {
        auto& s = shard(key);
        std::unique_lock lk(s.mu);
        s.map.insert_or_assign(key, std::move(value));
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
    // The removed value, or absent.
    std::optional<V> remove(const K& key) {
        auto& s = shard(key);
        std::unique_lock lk(s.mu);
        auto it = s.map.find(key);
        if (it == s.map.end()) return std::nullopt;
        std::optional<V> out(std::move(it->second));
        s.map.erase(it);
        return out;
    }
    // Runs `fn(value&)` on the key's entry when there is one; the entry is removed when `fn`
    // answers true. False when the key was absent.
    template <typename Fn>
    bool update(const K& key, Fn fn) {
        auto& s = shard(key);
        std::unique_lock lk(s.mu);
        auto it = s.map.find(key);
        if (it == s.map.end()) return false;
        if (fn(it->second)) s.map.erase(it);
        return true;
    }
    // Runs `fn(value&)` on the key's entry, made with `make()` when absent.
    template <typename Make, typename Fn>
    void upsert(const K& key, Make make, Fn fn) {
        auto& s = shard(key);
        std::unique_lock lk(s.mu);
        auto it = s.map.find(key);
        if (it == s.map.end()) it = s.map.emplace(key, make()).first;
        fn(it->second);
    }
    // Calls `fn(key, value)` for every entry, one shard at a time; stops when `fn` answers true.
    template <typename Fn>
    bool any_of(Fn fn) const {
        for (const auto& s : shards_) {
            std::shared_lock lk(s.mu);
            for (const auto& [k, v] : s.map)
                if (fn(k, v)) return true;
        }
        return false;
    }
    template <typename Fn>
    void for_each(Fn fn) const {
        any_of([&](const K& k, const V& v) {
            fn(k, v);
            return false;
        });
    }
    std::size_t size() const {
        std::size_t n = 0;
        for (const auto& s : shards_) {
            std::shared_lock lk(s.mu);
            n += s.map.size();
        }
        return n;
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

}  // namespace orvek_fs::fs
