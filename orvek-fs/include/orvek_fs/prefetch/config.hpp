#pragma once
// Read-ahead settings of the prefetcher, carried in the filesystem settings. The prefetcher
// gives them their meaning (and the environment override of the largest read window).

#include <cstddef>
#include <cstdint>

namespace orvek_fs::prefetch {

struct PrefetcherConfig {
    std::size_t max_read_window_size = 2ULL * 1024 * 1024 * 1024;
    std::size_t sequential_prefetch_multiplier = 2;
    std::uint64_t max_forward_seek_wait_distance = 16 * 1024 * 1024;
    std::uint64_t max_backward_seek_distance = 1024 * 1024;
    std::size_t initial_request_size = 1024 * 1024 + 128 * 1024;
    friend bool operator==(const PrefetcherConfig&, const PrefetcherConfig&) = default;
};

}  // namespace orvek_fs::prefetch
