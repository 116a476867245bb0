#pragma once
// The S3 settings of a mount and the creation of its one object client from them: the
// endpoint pool with one S3 client per expanded endpoint URL, proven against the mount's
// bucket by a listing (following a region redirect when there is one endpoint and the region
// was not named), then given its health checks and request time-out. Runs once, on the
// mounting thread, and blocks it.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "orvek_base/error.hpp"
#include "orvek_client/endpoint_config.hpp"
#include "orvek_client/multi_endpoint_client.hpp"
#include "orvek_client/user_agent.hpp"
#include "orvek_client/zelto_client/zelto_client.hpp"
#include "orvek_fs/autoconfigure/region.hpp"
#include "orvek_fs/s3/path.hpp"

namespace orvek_fs::s3::config {

using orvek_client::MultiEndpointS3Client;
using orvek_fs::autoconfigure::Region;
using Duration = std::chrono::nanoseconds;

struct PartConfig {
    std::size_t read_size_bytes = orvek_client::zelto_client::DEFAULT_PART_SIZE;
    std::size_t write_size_bytes = orvek_client::zelto_client::DEFAULT_PART_SIZE;
};

struct HealthCheckConfig {
    std::string path;  // appended to each endpoint's base URL
    Duration interval = std::chrono::seconds(5);
    Duration timeout = std::chrono::seconds(10);
    bool optimistic = false;
};

// How many listings the mount-time probe makes at most, and how long it waits between them.
inline constexpr int PROBE_ATTEMPTS = 5;
inline constexpr std::chrono::seconds PROBE_SPACING{2};

struct ClientConfig {
    Region region;
    std::vector<std::string> endpoint_urls;  // patterns, expanded at creation
    orvek_client::endpoint_config::AddressingStyle addressing_style = orvek_client::endpoint_config::AddressingStyle::Automatic;
    orvek_client::zelto_client::S3ClientAuthConfig auth_config = orvek_client::zelto_client::DefaultCredentials{};
    PartConfig part_config;
    orvek_client::UserAgent user_agent;
    std::optional<HealthCheckConfig> health_check;
    std::optional<Duration> request_timeout;
    std::optional<std::filesystem::path> tls_ca_file;
    bool insecure_skip_tls_verify = false;
    std::optional<std::string> tls_server_name;

    // The pool, probed on `validate_on_s3_path` (its bucket and prefix listed once, retried
    // up to five times two seconds apart when the failure may pass).
    std::expected<MultiEndpointS3Client, orvek_base::ErrorPtr> create_client(const S3Path& validate_on_s3_path) &&;
};

// Lists the bucket under the prefix through the pool. A missing bucket, a wrong region,
// refused or missing credentials end it at once; other failures are retried `spacing` apart.
// `attempts`, when given, receives the number of listings sent.
orvek_client::object_client::Result<void, orvek_client::object_client::ListObjectsError> validation_probe_with_retry(
    const MultiEndpointS3Client& client, const S3Path& path, Duration spacing = PROBE_SPACING, int* attempts = nullptr);

}  // namespace orvek_fs::s3::config
