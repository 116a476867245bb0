#pragma once
// Read-ahead settings of the prefetcher, carried in the filesystem settings. The prefetcher
// gives them their meaning (and the environment override of the largest read window).

#include <cstddef>
#include <cstdint>

namespace orvek_fs::prefetch {

// The largest read window: 2 GiB, or the positive byte count given in
// UNSTABLE_QUORVANITE_MAX_PREFETCH_WINDOW_SIZE (logged as a warning either way when it is set).
std::size_t determine_max_read_size();

struct PrefetcherConfig {
    std::size_t max_read_window_size = determine_max_read_size();
    std::size_t sequential_prefetch_multiplier = 2;
    std::uint64_t max_forward_seek_wait_distance = 16 * 1024 * 1024;
    std::uint64_t max_backward_seek_distance = 1024 * 1024;
    std::size_t initial_request_size = 1024 * 1024 + 128 * 1024;
    friend bool operator==(const PrefetcherConfig&, const PrefetcherConfig&) = default;
};

}  // namespace orvek_fs::prefetch
