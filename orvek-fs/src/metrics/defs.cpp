/*
 * Holds the static metric table and the helpers that read it. A metric name is looked up to get
 * its unit, stability and allowed label keys; the unit is then turned into OTLP or log text, and
 * the keys select which labels are exported. The table does not change at run time, so lookups
 * need no locking.
 */
#include "metrics/defs.hpp"

#include <algorithm>

namespace orvek_fs::metrics::defs {

namespace {

// A C++ array needs at least one element, so none() takes a span of length 0 over this one and the
// element is never read.
constexpr std::string_view kNone[] = {""};
constexpr std::string_view kFuseRequest[] = {"fuse_request"};
constexpr std::string_view kS3Request[] = {"s3_request"};
constexpr std::string_view kS3Errors[] = {"s3_request", "http_status"};
constexpr std::string_view kCache[] = {"cache"};

struct Row {
    std::string_view name;
    MetricUnit unit;
    MetricStability stability;
    std::span<const std::string_view> attrs;
};

constexpr std::span<const std::string_view> none() { return std::span<const std::string_view>(kNone, 0); }

// Internal rows matter although they are not exported: their unit reaches the published line, so
// cache.total_size prints as "cache.total_size(B)" where an unlisted name would show no unit. The
// attribute spans point at static arrays and stay valid in a MetricConfig copied out.
constexpr Row kRows[] = {
    {"fuse.io_size", MetricUnit::Bytes, MetricStability::Stable, kFuseRequest},
    {"fuse.cache_hit", MetricUnit::Count, MetricStability::Experimental, none()},
    {"s3.request_count", MetricUnit::Count, MetricStability::Stable, kS3Request},
    {"cache.total_size", MetricUnit::Bytes, MetricStability::Internal, none()},
    {"fuse.idle_threads", MetricUnit::Count, MetricStability::Experimental, none()},
    {"s3.request_errors", MetricUnit::Count, MetricStability::Stable, kS3Errors},
    {"cache.get_io_size", MetricUnit::Bytes, MetricStability::Internal, kCache},
    {"cache.put_io_size", MetricUnit::Bytes, MetricStability::Internal, kCache},
    {"cache.get_latency", MetricUnit::Microseconds, MetricStability::Experimental, kCache},
    {"cache.put_latency", MetricUnit::Microseconds, MetricStability::Experimental, kCache},
    {"fuse.total_threads", MetricUnit::Count, MetricStability::Experimental, none()},
    {"fuse.request_errors", MetricUnit::Count, MetricStability::Stable, kFuseRequest},
    {"cache.evict_latency", MetricUnit::Microseconds, MetricStability::Experimental, kCache},
    {"fuse.request_latency", MetricUnit::Microseconds, MetricStability::Stable, kFuseRequest},
    {"process.memory_usage", MetricUnit::Bytes, MetricStability::Stable, none()},
    {"prefetch.reset_state", MetricUnit::Count, MetricStability::Experimental, none()},
    {"s3.request_total_latency", MetricUnit::Microseconds, MetricStability::Stable, kS3Request},
    {"s3.request_first_byte_latency", MetricUnit::Microseconds, MetricStability::Stable, kS3Request},
};

}  // namespace

MetricConfig lookup_config(std::string_view name) noexcept {
    for (const auto& r : kRows)
        if (r.name == name) return MetricConfig{r.unit, r.stability, r.attrs};
    return MetricConfig{MetricUnit::Count, MetricStability::Internal, none()};
}

std::string_view otlp_unit(MetricUnit unit) noexcept {
    switch (unit) {
    case MetricUnit::Bytes: return "By";
    case MetricUnit::Microseconds: return "us";
    default: return "1";
    }
}

std::string_view unit_label(MetricUnit unit) noexcept {
    switch (unit) {
    case MetricUnit::Bytes: return "B";
    case MetricUnit::Microseconds: return "\u03bcs";
    default: return "";
    }
}

std::vector<Attribute> filter_attributes(const orvek_base::metrics::Labels& labels,
                                         std::span<const std::string_view> allowed) {
    std::vector<Attribute> out;
    // Only the key is tested, and the strings are copied. With s3_request and http_status allowed,
    // the labels s3_request=get, bucket=b, http_status=503 yield the first and third; an allowed
    // key that has no label adds nothing.
    for (const auto& [k, v] : labels)
        if (std::find(allowed.begin(), allowed.end(), k) != allowed.end()) out.emplace_back(k, v);
    return out;
}

}  // namespace orvek_fs::metrics::defs
