#pragma once
// Counters of the paged pool: reserved bytes per buffer kind for the whole pool, and per size
// class the empty pages and the buffers in use.

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>

#include "orvek_fs/memory/pool.hpp"

namespace orvek_fs::memory::stats {

struct PoolStats {
    // Indexed by BufferKind.
    std::array<std::atomic<std::size_t>, 3> reserved_bytes{};

    std::size_t reserved(BufferKind kind) const {
        return reserved_bytes[static_cast<std::size_t>(kind)].load(std::memory_order_relaxed);
    }
};

struct SizePoolStats {
    SizePoolStats(std::size_t size, std::shared_ptr<PoolStats> pool) : buffer_size(size), pool_stats(std::move(pool)) {}

    const std::size_t buffer_size;
    // Pages of this class whose every buffer is free.
    std::atomic<std::size_t> empty_pages{0};
    std::atomic<std::size_t> reserved_buffers{0};
    const std::shared_ptr<PoolStats> pool_stats;
};

}  // namespace orvek_fs::memory::stats
