#pragma once
// A table of open handles of one kind, keyed by handle number, behind an asynchronous
// read-write lock: looked up under the read lock, changed under the write lock, and never
// held across anything but the one lookup or change. Records are shared, so callers work on
// their own reference after the table is released; a release takes its record out with
// `remove` and finishes it (a commit to the store, say) outside the lock.
//
// Thread safety: every operation may run from any task at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvek_base/async/mutex.hpp"

namespace orvek_fs::fs {

template <typename T>
class HandleTable {
public:
    using Ptr = std::shared_ptr<T>;

    // The record of `fh`, or null.
    boost::asio::awaitable<Ptr> get(std::uint64_t fh) const {
        auto guard = co_await lock_.read();
        auto it = map_.find(fh);
        co_return it == map_.end() ? nullptr : it->second;
    }
    boost::asio::awaitable<void> insert(std::uint64_t fh, Ptr record) {
        auto guard = co_await lock_.write();
        map_.insert_or_assign(fh, std::move(record));
    }
    // The removed record, or null when `fh` was not in the table.
    boost::asio::awaitable<Ptr> remove(std::uint64_t fh) {
        auto guard = co_await lock_.write();
        auto it = map_.find(fh);
        if (it == map_.end()) co_return nullptr;
        auto record = std::move(it->second);
        map_.erase(it);
        co_return record;
    }
    // Every record for which `pred(const T&)` holds, in the table's order.
    template <typename Pred>
    boost::asio::awaitable<std::vector<Ptr>> all_if(Pred pred) const {
        auto guard = co_await lock_.read();
        std::vector<Ptr> out;
        for (const auto& [fh, record] : map_)
            if (pred(*record)) out.push_back(record);
        co_return out;
    }
    // The first record (in the table's order) for which `pred(const T&)` holds, or null.
    template <typename Pred>
    boost::asio::awaitable<Ptr> find_if(Pred pred) const {
        auto guard = co_await lock_.read();
        for (const auto& [fh, record] : map_)
            if (pred(*record)) co_return record;
        co_return nullptr;
    }

private:
    mutable orvek_base::async::AsyncRwLock lock_;
    std::unordered_map<std::uint64_t, Ptr> map_;
};

}  // namespace orvek_fs::fs
