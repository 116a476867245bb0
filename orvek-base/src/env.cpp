/*
 * Reads an environment variable as text, treating an unset one and invalid UTF-8 alike as absent.
 */
#include "orvek_base/env.hpp"

#include <cstdlib>

#include "orvek_base/text.hpp"

namespace orvek_base {

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || !text::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

}  // namespace orvek_base
