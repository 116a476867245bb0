#pragma once
// The mount command line in its normal form, `orvek [OPTIONS] <BUCKET_NAME> <DIRECTORY>`: the
// record `CliArgs` every mount setting lands in, the command definition with its help and
// version texts, and the program's own value parsers. Nothing here has a default: a setting
// that no source gives stays absent (or off) until the derivation that uses it applies the
// lower layer's default. The derivations themselves are declared here and defined beside the
// layer they configure (fuse_config.cpp, cli_logging.cpp, cli_sidecar.cpp,
// cli_filesystem.cpp, cli_client.cpp).
//
// Values; no synchronisation needed.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/argparse.hpp"
#include "orvek_base/error.hpp"
#include "orvek_fs/fs/config.hpp"
#include "orvek_fs/fs/time_to_live.hpp"
#include "orvek_fs/logging.hpp"
#include "orvek_fs/s3/path.hpp"
#include "orvek_sink/sidecar.hpp"

namespace lodex::runner {
struct FuseSessionConfig;
}

namespace orvek::cli {

using orvek_fs::fs::TimeToLive;
using orvek_fs::s3::Bucket;
using orvek_fs::s3::S3Path;
using orvek_fs::s3::S3PathError;
using Path = std::filesystem::path;

// Whether uploads carry CRC32C checksums ("crc32c" or "off"); only the configuration file sets it.
enum class UploadChecksums : std::uint8_t { Crc32c, Off };

// The bucket argument: a bare bucket name (or ARN), or a bucket with a key prefix.
class BucketNameOrS3Uri {
public:
    static BucketNameOrS3Uri bucket_name(Bucket b) { return BucketNameOrS3Uri(std::move(b)); }
    static BucketNameOrS3Uri s3_uri(S3Path p) { return BucketNameOrS3Uri(std::move(p)); }
    bool is_bucket_name() const noexcept { return v_.index() == 0; }
    const Bucket& bucket() const noexcept;
    // The bucket with an empty prefix, or the parsed path.
    S3Path s3_path() const;
    std::string debug_string() const;
    friend bool operator==(const BucketNameOrS3Uri&, const BucketNameOrS3Uri&) = default;

private:
    explicit BucketNameOrS3Uri(Bucket b) : v_(std::in_place_index<0>, std::move(b)) {}
    explicit BucketNameOrS3Uri(S3Path p) : v_(std::in_place_index<1>, std::move(p)) {}
    std::variant<Bucket, S3Path> v_;
};

struct HealthCheckArgs {
    std::optional<std::string> health_path;
    std::optional<std::uint64_t> health_interval;  // seconds
    std::optional<std::uint64_t> health_timeout;   // seconds
    bool health_optimistic = false;
    std::string debug_string() const;
};

struct ClientSettings;

struct CliArgs {
    CliArgs(BucketNameOrS3Uri bucket, Path mount) : bucket_name(std::move(bucket)), mount_point(std::move(mount)) {}

    std::optional<Path> config;
    BucketNameOrS3Uri bucket_name;
    Path mount_point;
    std::optional<std::string> region;
    std::vector<std::string> endpoint_url;
    HealthCheckArgs health_check;
    std::optional<std::uint64_t> request_timeout;  // seconds
    bool virtual_host_style = false;
    std::optional<Path> tls_ca_file;
    std::optional<std::string> tls_server_name;
    bool insecure_skip_tls_verify = false;
    bool read_only = false;
    std::optional<std::string> storage_class;
    std::optional<Path> local;
    std::optional<std::uint64_t> local_size;  // bytes
    std::optional<std::string> agent;
    std::optional<Path> agent_manifest;
    std::optional<Path> session_file;
    std::optional<std::string> bio_agent;
    std::optional<Path> bio_endpoint_file;
    std::optional<std::string> bio_session_key;
    std::optional<Path> generate_workspace_manifest;
    bool auto_unmount = false;
    bool allow_root = false;
    bool allow_other = false;
    std::optional<std::uint64_t> max_threads;
    std::optional<std::uint64_t> max_memory_target;  // MiB
    std::optional<std::uint64_t> io_retry_timeout;   // seconds
    std::optional<std::uint64_t> part_size;
    std::optional<std::uint64_t> read_part_size;
    std::optional<std::uint64_t> write_part_size;
    std::optional<std::uint32_t> uid;
    std::optional<std::uint32_t> gid;
    std::optional<std::uint16_t> dir_mode;
    std::optional<std::uint16_t> file_mode;
    std::optional<std::uint32_t> shared_gid;
    std::optional<std::string> selinux_context;
    bool foreground = false;
    std::optional<Path> log_directory;
    std::optional<Path> trace_log;
    bool log_metrics = false;
    std::optional<std::string> otlp_endpoint;
    std::optional<std::uint64_t> otlp_export_interval;  // seconds
    bool debug = false;
    bool no_log = false;
    std::optional<TimeToLive> metadata_ttl;
    std::optional<TimeToLive> negative_metadata_ttl;
    std::optional<TimeToLive> metadata_dir_ttl;
    std::optional<std::string> user_agent_prefix;
    std::optional<UploadChecksums> upload_checksums;
    bool infer_content_type = false;
    bool is_fstab = false;
    // Set only by the fstab form: its noexec word, and mount(8)'s -f (check, mount nothing).
    bool no_exec = false;
    bool fake = false;

    // ---- Readings of the bucket argument ------------------------------------------------
    S3Path s3_path() const;
    // "bucket B", or "prefix P of bucket B".
    std::string bucket_description() const;

    // ---- Derived configurations ---------------------------------------------------------
    // Where and how to mount; validates the mount point. Errors carry their context.
    std::expected<lodex::runner::FuseSessionConfig, orvek_base::ErrorPtr> fuse_session_config() const;
    static bool clone_fd_from_env();
    orvek_fs::logging::LoggingConfig make_logging_config() const;
    // The sidecar settings and the endpoint file, or nothing when no sidecar is asked for.
    std::expected<std::optional<std::pair<orvek_sink::BioIngestConfig, Path>>, orvek_base::ErrorPtr> bio_ingest() const;
    orvek_fs::fs::S3FilesystemConfig filesystem_config() const;
    orvek_fs::fs::CacheConfig cache_config() const;
    std::uint64_t mem_limit() const;
    bool should_use_upload_checksum() const noexcept;
    std::expected<ClientSettings, orvek_base::ErrorPtr> client_settings() const;

    // Field-by-field diagnostic form, for debug records.
    std::string debug_string() const;
};

// Seconds from a setting, kept within what a nanosecond duration holds (about 292 years), so a
// huge value means "practically never" instead of wrapping around.
inline std::chrono::seconds clamped_seconds(std::uint64_t s) {
    constexpr std::uint64_t kMax = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()).count();
    return std::chrono::seconds(static_cast<std::int64_t>(s < kMax ? s : kMax));
}

// ---- The command definition ------------------------------------------------------------------

// The normal mount command: options, headings, help texts and relations.
const argparse::Command& mount_command();
// The record a successful parse of `mount_command` describes; nothing else is set.
CliArgs cli_args_from_matches(const argparse::Matches& m);

// ---- Value parsers ---------------------------------------------------------------------------

std::expected<BucketNameOrS3Uri, S3PathError> parse_bucket_name_or_s3_uri(std::string_view text);
std::expected<std::string, std::string> parse_tls_server_name(std::string_view text);

std::string debug_string(const std::optional<UploadChecksums>& c);

}  // namespace orvek::cli
