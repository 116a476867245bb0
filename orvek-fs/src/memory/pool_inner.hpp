#pragma once
// The shared state behind PagedPool handles: one size pool per buffer size, ascending.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "memory/pages.hpp"
#include "memory/stats.hpp"
#include "orvek_fs/memory/pool.hpp"

namespace orvek_fs::memory::pool {

struct SizePool {
    explicit SizePool(std::shared_ptr<stats::SizePoolStats> s) : stats(std::move(s)) {}

    mutable std::shared_mutex pages_lock;
    std::vector<pages::Page> pages;
    std::shared_ptr<stats::SizePoolStats> stats;
};

struct TrimControl;

class PagedPoolInner {
public:
    explicit PagedPoolInner(const std::vector<std::size_t>& sizes);
    ~PagedPoolInner();
    PagedPoolInner(const PagedPoolInner&) = delete;
    PagedPoolInner& operator=(const PagedPoolInner&) = delete;

    // Frees the pages of every size class that have no buffer in use.
    void trim();

    const std::vector<std::unique_ptr<SizePool>>& size_pools() const noexcept { return ordered_size_pools_; }
    const std::shared_ptr<stats::PoolStats>& stats() const noexcept { return stats_; }

    // Adds a page to the class of `buffer_size` with the buffers of `reserved_bitmask` in
    // use. The system itself never creates pages; tests of trimming do.
    void add_page(std::size_t buffer_size, std::uint16_t reserved_bitmask);

    void register_trim(std::shared_ptr<TrimControl> control);

private:
    std::vector<std::unique_ptr<SizePool>> ordered_size_pools_;
    std::shared_ptr<stats::PoolStats> stats_;
    std::mutex trim_mu_;
    std::vector<std::shared_ptr<TrimControl>> trims_;
};

}  // namespace orvek_fs::memory::pool
