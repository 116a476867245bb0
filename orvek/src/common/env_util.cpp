/*
 * Reads a switch that is on unless its lowercased value equals one of three off words as a whole.
 */
#include "common/env_util.hpp"

#include "orvek_base/text.hpp"

namespace orvek::env_util {

bool env_flag_default_on(const std::optional<std::string>& value) {
    if (!value) return true;
    const std::string lowered = orvek_base::text::to_lower_ascii(*value);
    return lowered != "0" && lowered != "off" && lowered != "false";
}

}  // namespace orvek::env_util
