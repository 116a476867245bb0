#pragma once
// Environment readings shared by the mount: a variable as text, and the on-by-default switches
// (ORVEK_ANNOTATIONS, ORVEK_PREAMBLE_OVERLAY, ORVEK_INSTALL_SKILL).

#include <optional>
#include <string>
#include <string_view>

namespace orvek::env_util {

// The value, or nothing when the variable is unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name);

// Off only for "0", "off" or "false" in any ASCII letter case, nothing trimmed; an absent or
// empty value is on.
bool env_flag_default_on(const std::optional<std::string>& value);

}  // namespace orvek::env_util
