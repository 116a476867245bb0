#pragma once
// The record that the copies of a ZeltoClient share, and the names the files of its
// operations use.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "orvek_client/zelto_client/zelto_client.hpp"

namespace orvek_client::zelto_client {

namespace asio = boost::asio;
using zelto::s3::Multimap;
using zelto::s3::error::ValidationErr;

inline constexpr std::string_view kTarget = "orvek_client::zelto_client";

// At most this many part fetches out at once per parallel read.
inline constexpr std::size_t kMaxInFlight = 8;

struct ZeltoClientInner {
    ZeltoClientInner(S3Client c, S3Client signed_empty, EndpointConfig endpoint, ClientRuntime group,
                     RetryConfig r)
        : runtime(std::move(group)),
          client(std::move(c)),
          signed_empty_client(std::move(signed_empty)),
          endpoint_config(std::move(endpoint)),
          retry(r) {}

    // First, so that it stops last: the library clients pool connections bound to it.
    ClientRuntime runtime;
    S3Client client;               // unsigned payloads
    S3Client signed_empty_client;  // hashes the (empty) body of single PUTs
    EndpointConfig endpoint_config;
    std::size_t read_part_size = DEFAULT_PART_SIZE;
    std::size_t write_part_size = DEFAULT_PART_SIZE;
    std::size_t initial_read_window = DEFAULT_PART_SIZE;
    bool read_backpressure = false;
    std::atomic<std::uint64_t> next_request_counter{0};
    RetryConfig retry;

    std::uint64_t initial_window_end(std::uint64_t start) const noexcept {
        if (!read_backpressure) return UINT64_MAX;
        return start > UINT64_MAX - initial_read_window ? UINT64_MAX : start + initial_read_window;
    }
};
using Inner = std::shared_ptr<ZeltoClientInner>;

}  // namespace orvek_client::zelto_client
