#pragma once
// Text helpers shared by every layer: the one UTF-8 validator and the one escaping helper
// for diagnostic forms and log fields.

#include <string>
#include <string_view>

namespace orvek_base::text {

bool is_valid_utf8(std::string_view s) noexcept;

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string utf8_lossy(std::string_view s);

// Diagnostic (debug) form of a string: double quotes around it, with \" \\ \n \r \t \0
// escaped, other control characters as \u{hex}, and bytes that are not valid UTF-8 as \xHH.
// Outside input rendered this way can never forge a new line or a closing quote.
std::string quote(std::string_view s);
// Same escaping without the surrounding quotes.
std::string escape_debug(std::string_view s);

std::string to_lower_ascii(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b) noexcept;
bool starts_with_ignore_case(std::string_view s, std::string_view prefix) noexcept;

}  // namespace orvek_base::text
