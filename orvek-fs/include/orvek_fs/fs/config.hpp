#pragma once
// Settings of one mount's filesystem. Both records are filled completely by the mount's
// command line and configuration file; they carry no defaults of their own that matter.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "orvek_fs/content_type.hpp"
#include "orvek_fs/fs/time_to_live.hpp"
#include "orvek_fs/prefetch/config.hpp"
#include "orvek_fs/upload/metadata_source.hpp"

namespace orvek_fs::fs::config {

using Duration = std::chrono::nanoseconds;

struct CacheConfig {
    // A lookup may be answered from a cached child while its attributes are valid.
    bool serve_lookup_from_cache = false;
    Duration file_ttl{};
    Duration dir_ttl{};
    // Names found absent are remembered.
    bool use_negative_cache = false;
    Duration negative_cache_ttl{};
    std::size_t negative_cache_size = 100'000;
    // Absent: a stored listing is never served.
    std::optional<Duration> dir_listing_ttl;
    std::size_t dir_listing_cache_size = 1'000'000;
    // The longest a directory listed whole (or made here) is known completely, from when its
    // listing began, so that other mounts' new names show once it has passed; each lifetime
    // above bounds it too. Absent: no directory is known.
    std::optional<Duration> known_dir_ttl = kDefaultKnownDirTtl;

    static constexpr Duration kDefaultKnownDirTtl = std::chrono::seconds(60);

    // How long what the store tells of a name is trusted: its attributes (of a directory or
    // not) and that nothing is under it. The metadata lifetime, within the bound of a directory
    // known whole, so that other clients' changes show within that bound; this mount's own
    // changes keep the metadata lifetime.
    Duration told_ttl(bool directory) const;
    Duration told_absence_ttl() const;

    // The caching a metadata lifetime asks for; no listing cache, directories known for at
    // most the default bound.
    static CacheConfig make(TimeToLive metadata_ttl);
    // Replaces the lifetime of remembered absences (minimal turns them off).
    CacheConfig with_negative_metadata_ttl(TimeToLive ttl) const;
    // Sets the listing-cache lifetime, and with it how long a directory is known (minimal:
    // neither).
    CacheConfig with_dir_listing_ttl(TimeToLive ttl) const;

    friend bool operator==(const CacheConfig&, const CacheConfig&) = default;
};

struct S3FilesystemConfig {
    CacheConfig cache_config;
    // Entries per listing page as configured; the inode layer asks for pages of 1000 keys.
    std::size_t readdir_size = 100;
    // Owner reported for inodes whose object stores none.
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    // Permission bits reported when an object stores no mode.
    std::uint16_t dir_mode = 0755;
    std::uint16_t file_mode = 0644;
    // When set, the group of every inode; non-explicit modes then share owner bits with it.
    std::optional<std::uint32_t> shared_gid;
    bool allow_rename = true;
    std::optional<std::string> storage_class;
    bool use_upload_checksums = true;
    // Memory budget in bytes for reads and uploads.
    std::uint64_t mem_limit = 512ULL * 1024 * 1024;
    prefetch::PrefetcherConfig prefetcher_config;
    content_type::ContentTypeDetection content_type_detection = content_type::ContentTypeDetection::Disabled;
    std::filesystem::path staging_dir;
    Duration io_retry_timeout = std::chrono::seconds(60);
    upload::SharedUploadMetadataSource upload_metadata_source;

    // With a shared group: the group bits of `mode` replaced by its owner bits, and the shared
    // group; otherwise both unchanged. Callers skip it for explicitly set modes.
    std::pair<std::uint32_t, std::uint32_t> share_with_group(std::uint32_t mode, std::uint32_t gid) const {
        if (!shared_gid) return {mode, gid};
        return {(mode & ~0070u) | ((mode >> 3) & 0070u), *shared_gid};
    }
};

}  // namespace orvek_fs::fs::config

namespace orvek_fs::fs {
using config::CacheConfig;
using config::S3FilesystemConfig;
}  // namespace orvek_fs::fs

// Diagnostic forms (the mount logs its settings).
template <>
struct fmt::formatter<orvek_fs::fs::config::CacheConfig> : fmt::formatter<std::string_view> {
    fmt::format_context::iterator format(const orvek_fs::fs::config::CacheConfig& c, fmt::format_context& ctx) const;
};
template <>
struct fmt::formatter<orvek_fs::fs::config::S3FilesystemConfig> : fmt::formatter<std::string_view> {
    fmt::format_context::iterator format(const orvek_fs::fs::config::S3FilesystemConfig& c,
                                         fmt::format_context& ctx) const;
};
