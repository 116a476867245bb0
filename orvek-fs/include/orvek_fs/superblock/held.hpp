#pragma once
// A value that a cache of the inode layer shares with the listings served from it, counted in
// the mount's memory budget for as long as it lives, whoever lets go of it last. When the
// cache lets go of it while a listing still holds it, its bytes count as detached until that
// listing ends, so that the cache can keep what it holds and what listings kept of it within
// one bound.
//
// Thread-safety: the cache changes a value, and its hold, only under the cache's own lock and
// only while no listing holds the value; listings read it and let go of it on any thread.

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

#include "orvek_fs/mem_limiter/mem_limiter.hpp"

namespace orvek_fs::superblock {

// The bytes of the values a cache let go of that listings still hold.
using DetachedBytes = std::shared_ptr<std::atomic<std::size_t>>;

template <typename T>
struct Held {
    T value;
    // The value's bytes in the budget.
    mem_limiter::Reservation charge;
    DetachedBytes detached_total;
    // Set by the cache when it let go while a listing held it.
    bool detached = false;

    Held(T v, DetachedBytes total) : value(std::move(v)), detached_total(std::move(total)) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
        if (detached) detached_total->fetch_sub(charge.bytes());
    }
};

// The cache's own hold on a value it shares.
template <typename T>
class CacheHold {
public:
    CacheHold() = default;
    CacheHold(T value, DetachedBytes total, mem_limiter::SharedMemoryLimiter budget, std::size_t bytes)
        : p_(std::make_shared<Held<T>>(std::move(value), std::move(total))) {
        p_->charge = mem_limiter::Reservation(std::move(budget), mem_limiter::BufferArea::Metadata);
        p_->charge.grow(bytes);
    }
    CacheHold(CacheHold&& o) noexcept = default;
    CacheHold& operator=(CacheHold&& o) noexcept {
        if (this != &o) {
            let_go();
            p_ = std::move(o.p_);
        }
        return *this;
    }
    ~CacheHold() { let_go(); }

    // The value; changed only while `shared()` is false.
    T& value() noexcept { return p_->value; }
    const T& value() const noexcept { return p_->value; }
    // A listing holds the value too.
    bool shared() const noexcept { return p_.use_count() > 1; }
    // The value for a listing.
    std::shared_ptr<const T> share() const { return std::shared_ptr<const T>(p_, &p_->value); }
    std::size_t bytes() const noexcept { return p_->charge.bytes(); }
    // The value takes `n` bytes now; only while `shared()` is false.
    void set_bytes(std::size_t n) {
        const std::size_t held = p_->charge.bytes();
        if (n > held) p_->charge.grow(n - held);
        else p_->charge.shrink(held - n);
    }
    // From now on the value's bytes are counted in `budget`.
    void count_in(mem_limiter::SharedMemoryLimiter budget) {
        const std::size_t n = p_->charge.bytes();
        p_->charge = mem_limiter::Reservation(std::move(budget), mem_limiter::BufferArea::Metadata);
        p_->charge.grow(n);
    }

private:
    void let_go() noexcept {
        // Under the cache's lock no listing takes a new share, so one that holds it now is the
        // only way the value outlives this hold.
        if (p_ && p_.use_count() > 1) {
            p_->detached = true;
            p_->detached_total->fetch_add(p_->charge.bytes());
        }
        p_.reset();
    }

    std::shared_ptr<Held<T>> p_;
};

}  // namespace orvek_fs::superblock
