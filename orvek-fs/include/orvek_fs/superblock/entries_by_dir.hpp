#pragma once
// One value per directory, bounded by the total number of entries the values hold: the
// directory stored longest ago goes first. The bookkeeping shared by the listing cache and
// the knowledge of whole directories.
//
// Thread-safety: none of its own; its owner holds a lock around every call.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <utility>

namespace orvek_fs::superblock {

// `Value` has a field `seq` (std::uint64_t) and a method `entry_count()`.
template <typename Value>
struct EntriesByDir {
    std::unordered_map<std::uint64_t, Value> map;
    std::deque<std::pair<std::uint64_t, std::uint64_t>> order;  // (dir, seq), oldest first
    std::size_t total_entries = 0;
    std::uint64_t next_seq = 0;

    // Drops the value of `dir`; its pair in `order` becomes stale.
    void forget(std::uint64_t dir) {
        auto it = map.find(dir);
        if (it == map.end()) return;
        total_entries -= it->second.entry_count();
        map.erase(it);
    }
    // Drops the oldest values until at most `max_entries` entries are held.
    void shrink_to(std::size_t max_entries) {
        while (total_entries > max_entries && !order.empty()) {
            auto [d, s] = order.front();
            order.pop_front();
            auto it = map.find(d);
            if (it != map.end() && it->second.seq == s) forget(d);
        }
    }
    // Stores `value` for `dir` as the newest, in place of any older value; makes room for it
    // first under `max_entries`.
    void store(std::uint64_t dir, Value value, std::size_t max_entries) {
        forget(dir);
        const std::size_t n = value.entry_count();
        shrink_to(max_entries - n);
        value.seq = next_seq++;
        order.emplace_back(dir, value.seq);
        total_entries += n;
        map.insert_or_assign(dir, std::move(value));
    }
};

}  // namespace orvek_fs::superblock
