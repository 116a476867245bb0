#pragma once
// The mount-wide budget for the bytes that prefetching readers hold in memory (read windows,
// queued parts and backward seek windows) and for what the inode layer keeps of directories
// (the directories it knows completely and the listings it keeps). A holder reserves unconditionally what it must
// have, asks with try_reserve for what it would like, and releases exactly what it reserved.
//
// Thread safety: every operation may be called from any thread at the same time; none takes
// a lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "orvek_fs/memory/pool.hpp"

namespace orvek_fs::mem_limiter {

// What a reservation is for: Prefetch for readers, Metadata for the known directories and the
// listing cache. Upload is not used.
enum class BufferArea : std::uint8_t { Upload = 0, Prefetch = 1, Metadata = 2 };

class MemoryLimiter {
public:
    MemoryLimiter(memory::PagedPool pool, std::uint64_t mem_limit);
    static std::shared_ptr<MemoryLimiter> make(memory::PagedPool pool, std::uint64_t mem_limit) {
        return std::make_shared<MemoryLimiter>(std::move(pool), mem_limit);
    }
    MemoryLimiter(const MemoryLimiter&) = delete;
    MemoryLimiter& operator=(const MemoryLimiter&) = delete;

    // Adds `size` whatever the budget says; it may pass the limit.
    void reserve(BufferArea area, std::uint64_t size);
    // Adds `size` only when the total stays within the limit; true when it did.
    bool try_reserve(BufferArea area, std::uint64_t size);
    void release(BufferArea area, std::uint64_t size);
    // The limit minus every reservation, the pool's buffers and the headroom; never below 0.
    std::uint64_t available_mem() const;

    std::uint64_t mem_limit() const noexcept { return mem_limit_; }
    std::uint64_t mem_reserved() const noexcept { return mem_reserved_.load(); }
    // Headroom kept for memory nobody tracks: max(limit / 8, 128 MiB).
    std::uint64_t additional_mem_reserved() const noexcept { return additional_mem_reserved_; }

private:
    std::uint64_t pool_mem_reserved() const;

    const std::uint64_t mem_limit_;
    std::atomic<std::uint64_t> mem_reserved_{0};
    const std::uint64_t additional_mem_reserved_;
    const memory::PagedPool pool_;
};

using SharedMemoryLimiter = std::shared_ptr<MemoryLimiter>;

// Bytes of the budget held for as long as the record lives: what a handle keeps in memory.
// Without a limiter nothing is counted and every request is granted. Not thread-safe: one
// owner grows it.
class Reservation {
public:
    Reservation() = default;
    explicit Reservation(SharedMemoryLimiter limiter, BufferArea area = BufferArea::Prefetch)
        : limiter_(std::move(limiter)), area_(area) {}
    Reservation(Reservation&& o) noexcept
        : limiter_(std::move(o.limiter_)), area_(o.area_), bytes_(std::exchange(o.bytes_, 0)) {}
    Reservation& operator=(Reservation&& o) noexcept;
    ~Reservation() { release_all(); }

    // Adds `size` whatever the budget says.
    void grow(std::uint64_t size);
    // Adds `size` when the budget has room for it; false, with nothing added, when not.
    bool try_grow(std::uint64_t size);
    // Gives `size` back to the budget (at most what is held).
    void shrink(std::uint64_t size) noexcept;
    std::uint64_t bytes() const noexcept { return bytes_; }
    // The budget counted against; null when nothing is counted.
    const SharedMemoryLimiter& limiter() const noexcept { return limiter_; }

private:
    void release_all() noexcept;

    SharedMemoryLimiter limiter_;
    BufferArea area_ = BufferArea::Prefetch;
    std::uint64_t bytes_ = 0;
};

// A byte count in binary units with at most two decimals: "512 B", "1.13 MiB", "2 GiB".
std::string human_size(std::uint64_t bytes);

}  // namespace orvek_fs::mem_limiter
