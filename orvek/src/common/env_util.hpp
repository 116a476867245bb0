#pragma once
// The on-by-default switches of the mount (ORVEK_ANNOTATIONS, ORVEK_PREAMBLE_OVERLAY,
// ORVEK_INSTALL_SKILL), read with orvek_base::env_text.

#include <optional>
#include <string>
#include <string_view>

namespace orvek::env_util {

// Off only for "0", "off" or "false" in any ASCII letter case, nothing trimmed; an absent or
// empty value is on.
bool env_flag_default_on(const std::optional<std::string>& value);

}  // namespace orvek::env_util
