#pragma once
// Environment variables as text. The environment is process-wide: read it only where no other
// thread may change it meanwhile.

#include <optional>
#include <string>

namespace orvek_base {

// The value, or nothing when the variable is unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name);

}  // namespace orvek_base
