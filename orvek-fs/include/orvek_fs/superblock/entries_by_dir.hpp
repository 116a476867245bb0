#pragma once
// One value per directory, bounded by the total cost of the values held (bytes for the listing
// cache and for the knowledge of whole directories): the directory stored longest ago goes
// first. The bookkeeping shared by the listing cache and the known directories.
//
// Thread-safety: none of its own; its owner holds a lock around every call.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <utility>

namespace orvek_fs::superblock {

// `Value` has a field `seq` (std::uint64_t) and a method `cost()`; with a method `items()`, the
// items of the values held are added up too.
template <typename Value>
struct EntriesByDir {
    std::unordered_map<std::uint64_t, Value> map;
    // (dir, seq), oldest first. A pair whose value was forgotten or replaced is stale; stale
    // pairs are dropped once they outnumber the values held, so the queue stays within a small
    // multiple of them however many values come and go.
    std::deque<std::pair<std::uint64_t, std::uint64_t>> order;
    std::size_t total = 0;
    std::size_t items = 0;
    std::uint64_t next_seq = 0;

    // Drops the value of `dir`; its pair in `order` becomes stale.
    void forget(std::uint64_t dir) {
        auto it = map.find(dir);
        if (it == map.end()) return;
        total -= it->second.cost();
        items -= items_of(it->second);
        map.erase(it);
    }
    // Drops the oldest values while `over()` says the ones held take too much.
    template <typename Over>
    void shrink_while(Over over) {
        while (over() && !order.empty()) {
            auto [d, s] = order.front();
            order.pop_front();
            if (is_current(d, s)) forget(d);
        }
    }
    // Drops the oldest values until their total cost is at most `max_total`.
    void shrink_to(std::size_t max_total) {
        shrink_while([&] { return total > max_total; });
    }
    // Stores `value` for `dir` as the newest, in place of any older value, once the oldest
    // have gone while `over()` says the ones held leave it no room.
    template <typename Over>
    void store_after(std::uint64_t dir, Value value, Over over) {
        forget(dir);
        shrink_while(over);
        value.seq = next_seq++;
        order.emplace_back(dir, value.seq);
        total += value.cost();
        items += items_of(value);
        map.insert_or_assign(dir, std::move(value));
        if (order.size() > 2 * map.size() + kStaleSlack) drop_stale();
    }
    // Stores `value` for `dir` as the newest, in place of any older value; makes room for it
    // first under `max_total`.
    void store(std::uint64_t dir, Value value, std::size_t max_total) {
        const std::size_t cost = value.cost();
        const std::size_t room = max_total > cost ? max_total - cost : 0;
        store_after(dir, std::move(value), [&] { return total > room; });
    }

private:
    // A few stale pairs are left for the front to drop, so that a queue of few values is not
    // swept on every store.
    static constexpr std::size_t kStaleSlack = 32;

    static std::size_t items_of(const Value& v) {
        if constexpr (requires { v.items(); }) return v.items();
        else return 0;
    }
    bool is_current(std::uint64_t dir, std::uint64_t seq) const {
        auto it = map.find(dir);
        return it != map.end() && it->second.seq == seq;
    }
    void drop_stale() {
        std::erase_if(order, [this](const auto& pair) { return !is_current(pair.first, pair.second); });
    }
};

}  // namespace orvek_fs::superblock
