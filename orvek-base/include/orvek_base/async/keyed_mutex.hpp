#pragma once
// One asynchronous mutex per 64-bit key (an inode number), created on first use and discarded
// as soon as nobody holds or waits for it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "orvek_base/async/mutex.hpp"

namespace orvek_base::async {

class KeyedMutex {
    struct Entry {
        std::shared_ptr<AsyncMutex> lock = std::make_shared<AsyncMutex>();
        std::size_t refs = 0;
    };
    struct Map {
        std::mutex mu;
        std::unordered_map<std::uint64_t, Entry> entries;

        void unref(std::uint64_t key) {
            std::lock_guard lk(mu);
            auto it = entries.find(key);
            if (it != entries.end() && --it->second.refs == 0) entries.erase(it);
        }
    };

    // Holds one reference on a key's entry; given up on every exit path.
    class Ref {
    public:
        Ref(std::shared_ptr<Map> map, std::uint64_t key) : map_(std::move(map)), key_(key) {}
        Ref(Ref&& o) noexcept : map_(std::move(o.map_)), key_(o.key_) {}
        Ref& operator=(Ref&&) = delete;
        ~Ref() {
            if (map_) map_->unref(key_);
        }

    private:
        std::shared_ptr<Map> map_;
        std::uint64_t key_;
    };

public:
    class Guard {
    public:
        Guard(std::uint64_t key, AsyncMutex::Guard guard, std::shared_ptr<AsyncMutex> lock, Ref ref)
            : key_(key), guard_(std::move(guard)), lock_(std::move(lock)), ref_(std::move(ref)) {}
        Guard(Guard&&) noexcept = default;
        Guard& operator=(Guard&&) = delete;
        std::uint64_t key() const noexcept { return key_; }
        // Releases the mutex first (waking the next waiter), then the entry reference.
        ~Guard() { guard_.release(); }

    private:
        std::uint64_t key_;
        AsyncMutex::Guard guard_;
        std::shared_ptr<AsyncMutex> lock_;
        Ref ref_;
    };

    struct Locked {
        Guard guard;
        bool waited;  // another holder of the key ran first
    };

    KeyedMutex() : map_(std::make_shared<Map>()) {}

    boost::asio::awaitable<Locked> lock(std::uint64_t key) {
        std::shared_ptr<AsyncMutex> m;
        {
            std::lock_guard lk(map_->mu);
            auto& e = map_->entries[key];
            ++e.refs;
            m = e.lock;
        }
        Ref ref(map_, key);
        if (auto g = m->try_lock()) co_return Locked{Guard(key, std::move(*g), m, std::move(ref)), false};
        auto g = co_await m->lock();
        co_return Locked{Guard(key, std::move(g), m, std::move(ref)), true};
    }

    // Number of keys with holders or waiters.
    std::size_t size() const {
        std::lock_guard lk(map_->mu);
        return map_->entries.size();
    }

private:
    std::shared_ptr<Map> map_;
};

}  // namespace orvek_base::async
