/*
 * Reads environment variables as text and interprets switches that are on by default.
 */
#include "env_util.hpp"

#include <cstdlib>

#include "orvek_base/text.hpp"

namespace orvek::env_util {

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !orvek_base::text::is_valid_utf8(v)) return std::nullopt;
    // Copied out, because a later change to the environment may invalidate getenv's pointer.
    return std::string(v);
}

bool env_flag_default_on(const std::optional<std::string>& value) {
    if (!value) return true;
    const std::string lowered = orvek_base::text::to_lower_ascii(*value);
    return lowered != "0" && lowered != "off" && lowered != "false";
}

}  // namespace orvek::env_util
