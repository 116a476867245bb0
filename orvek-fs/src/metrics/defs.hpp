#pragma once
// The fixed definitions of the metrics the program knows: which are exported over OTLP, under
// which name, with which unit, and which labels become OTLP attributes.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvek_base/metrics.hpp"

namespace orvek_fs::metrics::defs {

enum class MetricUnit : std::uint8_t { Count, Microseconds, Bytes };

enum class MetricStability : std::uint8_t {
    Stable = 0,        // exported under its own name
    Experimental = 1,  // exported as "experimental." + name
    Internal = 2,      // never exported
};

struct MetricConfig {
    MetricUnit unit;
    MetricStability stability;
    std::span<const std::string_view> otlp_attributes;
};

// Exact, case-sensitive match of the name; anything else is count / Internal / no attributes.
MetricConfig lookup_config(std::string_view name) noexcept;

// OTLP unit text: "By", "us", "1".
std::string_view otlp_unit(MetricUnit unit) noexcept;
// Unit label of published lines: "B", "μs"; empty for count.
std::string_view unit_label(MetricUnit unit) noexcept;

using Attribute = std::pair<std::string, std::string>;
// The labels whose key is one of `allowed`, in label order.
std::vector<Attribute> filter_attributes(const orvek_base::metrics::Labels& labels,
                                         std::span<const std::string_view> allowed);

}  // namespace orvek_fs::metrics::defs
