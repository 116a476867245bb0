/*
 * Turns time-to-live settings into the durations the metadata cache works with, and renders the
 * configuration as text. CacheConfig::make starts from a default config and fills the lifetimes
 * from one metadata setting; the with_ functions then return changed copies, so they are applied
 * after make and leave their source untouched. The told_ functions do not return the stored
 * lifetimes as they are: they cap them by known_dir_ttl at the moment of asking. The formatters at
 * the end print the stored values, without that cap.
 */
#include "orvek_fs/fs/config.hpp"

#include <algorithm>

#include "orvek_base/text.hpp"

namespace orvek_fs::fs::config {

namespace {
using namespace std::chrono_literals;
// Minimal still means a short nonzero lifetime: 100 ms for files and for absent names, 1 s for
// directories.
constexpr Duration kMinimalFileTtl = 100ms;
constexpr Duration kMinimalDirTtl = 1s;

// Handles Indefinite and timed settings only; each caller branches on Minimal first, because
// Minimal maps to the constants above or to no value.
Duration as_duration(const TimeToLive& ttl) {
    return ttl.kind() == TimeToLive::Kind::Indefinite ? Duration(TimeToLive::kIndefinite) : Duration(ttl.seconds());
}

// Picks the largest unit that divides the count exactly, so nothing is rounded: 1,500,000,000 ns
// prints as 1500ms, 2,000,000,000 ns as 2s, and zero as 0s.
std::string dur(Duration d) {
    auto ns = d.count();
    if (ns % 1'000'000'000 == 0) return fmt::format("{}s", ns / 1'000'000'000);
    if (ns % 1'000'000 == 0) return fmt::format("{}ms", ns / 1'000'000);
    return fmt::format("{}ns", ns);
}
}  // namespace

CacheConfig CacheConfig::make(TimeToLive metadata_ttl) {
    CacheConfig c;
    if (metadata_ttl.kind() == TimeToLive::Kind::Minimal) {
        c.serve_lookup_from_cache = false;
        c.use_negative_cache = false;
        c.file_ttl = kMinimalFileTtl;
        c.dir_ttl = kMinimalDirTtl;
        c.negative_cache_ttl = kMinimalFileTtl;
        c.known_dir_ttl.reset();
    } else {
        auto d = as_duration(metadata_ttl);
        c.serve_lookup_from_cache = true;
        c.use_negative_cache = true;
        c.file_ttl = c.dir_ttl = c.negative_cache_ttl = d;
    }
    return c;
}

// With file_ttl at 60 s and known_dir_ttl at 5 s a file is told 5 s; with known_dir_ttl empty it
// is told the full 60 s.
Duration CacheConfig::told_ttl(bool directory) const {
    const Duration ttl = directory ? dir_ttl : file_ttl;
    return known_dir_ttl ? std::min(ttl, *known_dir_ttl) : ttl;
}

Duration CacheConfig::told_absence_ttl() const {
    return known_dir_ttl ? std::min(negative_cache_ttl, *known_dir_ttl) : negative_cache_ttl;
}

CacheConfig CacheConfig::with_negative_metadata_ttl(TimeToLive ttl) const {
    CacheConfig c = *this;
    if (ttl.kind() == TimeToLive::Kind::Minimal) {
        // The lifetime is set even though the negative cache is off, since told_absence_ttl reads
        // it without looking at use_negative_cache.
        c.negative_cache_ttl = kMinimalFileTtl;
        c.use_negative_cache = false;
    } else {
        c.negative_cache_ttl = as_duration(ttl);
        c.use_negative_cache = true;
    }
    return c;
}

CacheConfig CacheConfig::with_dir_listing_ttl(TimeToLive ttl) const {
    CacheConfig c = *this;
    if (ttl.kind() == TimeToLive::Kind::Minimal) c.dir_listing_ttl.reset();
    else c.dir_listing_ttl = as_duration(ttl);
    // Keeps the cap equal to the listing lifetime. A Minimal listing setting empties both, which
    // lifts the cap from told_ttl and told_absence_ttl; a 5 s one limits both to at most 5 s.
    c.known_dir_ttl = c.dir_listing_ttl;
    return c;
}

}  // namespace orvek_fs::fs::config

using orvek_fs::fs::config::dur;

fmt::format_context::iterator fmt::formatter<orvek_fs::fs::config::CacheConfig>::format(
    const orvek_fs::fs::config::CacheConfig& c, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(),
                          "CacheConfig {{ serve_lookup_from_cache: {}, file_ttl: {}, dir_ttl: {}, use_negative_cache: "
                          "{}, negative_cache_ttl: {}, negative_cache_size: {}, dir_listing_ttl: {}, "
                          "dir_listing_cache_size: {}, known_dir_ttl: {} }}",
                          c.serve_lookup_from_cache, dur(c.file_ttl), dur(c.dir_ttl), c.use_negative_cache,
                          dur(c.negative_cache_ttl), c.negative_cache_size,
                          orvek_base::text::optional_form(c.dir_listing_ttl, [](const auto& d) { return dur(d); }),
                          c.dir_listing_cache_size,
                          orvek_base::text::optional_form(c.known_dir_ttl, [](const auto& d) { return dur(d); }));
}

// Modes print in octal with a leading zero, so 0644 appears as 0644 and not as 420. The metadata
// source is asked for its text only when the pointer is set.
fmt::format_context::iterator fmt::formatter<orvek_fs::fs::config::S3FilesystemConfig>::format(
    const orvek_fs::fs::config::S3FilesystemConfig& c, fmt::format_context& ctx) const {
    auto opt_u32 = [](const std::optional<std::uint32_t>& v) {
        return orvek_base::text::optional_form(v, [](std::uint32_t n) { return std::to_string(n); });
    };
    const auto& p = c.prefetcher_config;
    return fmt::format_to(
        ctx.out(),
        "S3FilesystemConfig {{ cache_config: {}, readdir_size: {}, uid: {}, gid: {}, dir_mode: {:#o}, file_mode: "
        "{:#o}, shared_gid: {}, allow_rename: {}, storage_class: {}, use_upload_checksums: {}, mem_limit: {}, "
        "prefetcher_config: PrefetcherConfig {{ max_read_window_size: {}, sequential_prefetch_multiplier: {}, "
        "max_forward_seek_wait_distance: {}, max_backward_seek_distance: {}, initial_request_size: {} }}, "
        "content_type_detection: {}, staging_dir: {}, io_retry_timeout: {}, upload_metadata_source: {} }}",
        c.cache_config, c.readdir_size, c.uid, c.gid, c.dir_mode, c.file_mode, opt_u32(c.shared_gid), c.allow_rename,
        orvek_base::text::quote_optional(c.storage_class),
        c.use_upload_checksums, c.mem_limit, p.max_read_window_size, p.sequential_prefetch_multiplier,
        p.max_forward_seek_wait_distance, p.max_backward_seek_distance, p.initial_request_size,
        c.content_type_detection, orvek_base::text::quote(c.staging_dir.string()), dur(c.io_retry_timeout),
        c.upload_metadata_source ? c.upload_metadata_source->debug_string() : std::string(orvek_base::text::kAbsent));
}
