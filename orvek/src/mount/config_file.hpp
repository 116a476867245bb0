#pragma once
// The YAML configuration file named by --config: one document, a mapping whose keys are
// `version` ("1.0") and the snake_case names of the mount settings. The set of keys is closed
// (an unknown or repeated key is an error) and every member is optional: a missing key or a
// YAML null leaves it empty, and no member has a default of its own. Reading merges nothing;
// parse_cli_args does that.
//
// Pure functions (reading the file is the only I/O).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mount/cli.hpp"
#include "orvek_base/error.hpp"

namespace orvek::config_file {

using cli::Path;
using cli::TimeToLive;
using cli::UploadChecksums;

struct ConfigFile {
    std::optional<std::string> version;
    std::optional<Path> local;
    std::optional<std::uint64_t> local_size;
    std::optional<std::string> region;
    std::optional<std::vector<std::string>> endpoint_url;
    std::optional<std::uint64_t> request_timeout;
    std::optional<Path> tls_ca_file;
    std::optional<std::string> tls_server_name;
    std::optional<bool> insecure_skip_tls_verify;
    std::optional<std::string> agent;
    std::optional<Path> agent_manifest;
    std::optional<Path> session_file;
    std::optional<std::string> bio_agent;
    std::optional<Path> bio_endpoint_file;
    std::optional<std::string> bio_session_key;
    std::optional<TimeToLive> metadata_ttl;
    std::optional<TimeToLive> negative_metadata_ttl;
    std::optional<TimeToLive> metadata_dir_ttl;
    std::optional<std::uint64_t> max_memory_target;
    std::optional<Path> log_directory;
    std::optional<Path> trace_log;
    std::optional<std::string> otlp_endpoint;
    std::optional<std::uint64_t> otlp_export_interval;
    std::optional<std::string> storage_class;
    std::optional<UploadChecksums> upload_checksums;
    std::optional<bool> infer_content_type;
    std::optional<std::string> user_agent_prefix;
    std::optional<bool> read_only;
    std::optional<bool> foreground;
    std::optional<bool> debug;
    std::optional<bool> no_log;
    std::optional<bool> virtual_host_style;
    std::optional<bool> auto_unmount;
    std::optional<bool> allow_root;
    std::optional<bool> allow_other;
    std::optional<bool> log_metrics;
    std::optional<std::string> health_path;
    std::optional<std::uint64_t> health_interval;
    std::optional<std::uint64_t> health_timeout;
    std::optional<bool> health_optimistic;
    std::optional<std::uint64_t> max_threads;
    std::optional<std::uint64_t> io_retry_timeout;
    std::optional<std::uint64_t> part_size;
    std::optional<std::uint64_t> read_part_size;
    std::optional<std::uint64_t> write_part_size;
    std::optional<std::uint32_t> uid;
    std::optional<std::uint32_t> gid;
    std::optional<std::uint16_t> dir_mode;
    std::optional<std::uint16_t> file_mode;
    std::optional<std::uint32_t> shared_gid;
    std::optional<std::string> selinux_context;
};

// The 51 accepted keys, in table order.
const std::vector<std::string_view>& config_keys();

// The longest document read; the settings take a few kilobytes.
inline constexpr std::size_t kMaxConfigBytes = 1024 * 1024;

// Reads and checks the document at `path` (used exactly as given); the version rule applies.
// A pipe or device (`<(...)`, /dev/stdin) is read once per process image: a daemon's child
// parses the content its parent read.
std::expected<ConfigFile, orvek_base::ErrorPtr> read_config_file(const Path& path);
// The same for a document already read; `path` only names it in messages.
std::expected<ConfigFile, orvek_base::ErrorPtr> parse_config_text(std::string_view text, const Path& path);

// "755", "0755", "+755" -> 0o755; at most 0o777.
std::expected<std::uint16_t, std::string> parse_perm_bits(std::string_view text);

}  // namespace orvek::config_file
