// The filesystem settings of a mount, with the metadata cache lifetimes and the memory budget.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "mount/cli.hpp"
#include "orvek_fs/prefetch/config.hpp"
#include "orvek_base/log.hpp"
#include "orvek_fs/autoconfigure/memory.hpp"
#include "mount/session.hpp"

namespace orvek::cli {

namespace {

constexpr const char* kTarget = "orvek::cli";

constexpr const char* kZeroTtlWarning =
    "The '--metadata-ttl 0' setting is no longer supported, is now interpreted as 'minimal', and will be removed in a "
    "future release. Use '--metadata-ttl minimal' instead";

// Colour needs a terminal on stderr, a NO_COLOR that is unset or empty, and a TERM other than
// "dumb". An unset TERM does not turn colour off.
bool stderr_supports_colour() {
    if (!::isatty(STDERR_FILENO)) return false;
    if (const char* no = std::getenv("NO_COLOR"); no && *no) return false;
    const char* term = std::getenv("TERM");
    return !(term && std::string_view(term) == "dumb");
}

}  // namespace

// Without a metadata TTL the entries are kept indefinitely. Otherwise the given setting is used,
// after a duration of zero has been replaced.
orvek_fs::fs::CacheConfig CliArgs::cache_config() const {
    using orvek_fs::fs::CacheConfig;
    if (!metadata_ttl) return CacheConfig::make(TimeToLive::indefinite());
    TimeToLive ttl = *metadata_ttl;
    // Zero has to become `minimal` before the trace line and CacheConfig::make below, so that both
    // see the setting that is really in force.
    if (ttl.kind() == TimeToLive::Kind::Duration && ttl.seconds().count() == 0) {
        ORVEK_WARN(kTarget, kZeroTtlWarning);
        // A mount that is not in the foreground repeats the warning on stderr, besides logging it.
        if (!foreground) {
            const bool colour = stderr_supports_colour();
            std::fprintf(stderr, "%s: %s\n", colour ? "\x1b[33;1mwarning\x1b[0m" : "warning", kZeroTtlWarning);
        }
        ttl = TimeToLive::minimal();
    }
    ORVEK_TRACE(kTarget, "using metadata TTL setting " + ttl.debug_string());
    auto c = CacheConfig::make(ttl);
    if (negative_metadata_ttl) c = c.with_negative_metadata_ttl(*negative_metadata_ttl);
    return c;
}

std::uint64_t CliArgs::mem_limit() const {
    constexpr std::uint64_t kMiB = 1024 * 1024;
    // Dividing first keeps the multiplication from wrapping: 512 gives 536870912 bytes, while a
    // target above 17592186044415 MiB saturates at UINT64_MAX.
    if (max_memory_target) return *max_memory_target > UINT64_MAX / kMiB ? UINT64_MAX : *max_memory_target * kMiB;
    return orvek_fs::autoconfigure::default_mem_limit(orvek_fs::autoconfigure::host_memory(),
                                                      orvek_fs::autoconfigure::cgroup_memory_limit());
}

orvek_fs::fs::S3FilesystemConfig CliArgs::filesystem_config() const {
    orvek_fs::fs::S3FilesystemConfig c;
    c.cache_config = cache_config();
    // This must follow the assignment of cache_config(), which replaces the whole cache
    // configuration and would drop a listing TTL set earlier.
    if (metadata_dir_ttl) c.cache_config = c.cache_config.with_dir_listing_ttl(*metadata_dir_ttl);
    c.readdir_size = 100;
    // The owner falls back to the real, not the effective, user and group of the process that
    // builds the configuration.
    c.uid = uid ? *uid : ::getuid();
    c.gid = gid ? *gid : ::getgid();
    c.dir_mode = dir_mode ? *dir_mode : 0755;
    c.file_mode = file_mode ? *file_mode : 0644;
    c.shared_gid = shared_gid;
    c.allow_rename = true;
    c.storage_class = storage_class;
    c.use_upload_checksums = should_use_upload_checksum();
    c.mem_limit = mem_limit();
    // The prefetcher keeps its defaults; its window bound comes from the environment.
    c.content_type_detection = infer_content_type ? orvek_fs::content_type::ContentTypeDetection::Auto
                                                  : orvek_fs::content_type::ContentTypeDetection::Disabled;
    // Parsing refuses a mount without a local directory.
    c.staging_dir = local.value_or(Path());
    // Sixty seconds apply when no retry timeout was given.
    c.io_retry_timeout = clamped_seconds(io_retry_timeout.value_or(60));
    if (session_file) c.upload_metadata_source = std::make_shared<session::SessionFile>(*session_file);
    return c;
}

}  // namespace orvek::cli
