/*
 * A two-state switch that fmt prints by name, through to_string.
 */
#pragma once
// Whether uploads get a content type inferred from the key.

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace orvek_fs::content_type {

enum class ContentTypeDetection : std::uint8_t { Disabled = 0, Auto = 1 };

inline std::string_view to_string(ContentTypeDetection d) noexcept {
    // Any value other than Auto, even one outside the enumerators, reads as "Disabled".
    return d == ContentTypeDetection::Auto ? "Auto" : "Disabled";
}

}  // namespace orvek_fs::content_type

// The inherited parse takes string format specs, so "{:>10}" pads "Auto" with six leading spaces.
template <>
struct fmt::formatter<orvek_fs::content_type::ContentTypeDetection> : fmt::formatter<std::string_view> {
    auto format(orvek_fs::content_type::ContentTypeDetection d, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(orvek_fs::content_type::to_string(d), ctx);
    }
};
