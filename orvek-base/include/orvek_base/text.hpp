#pragma once
// Text helpers shared by every layer: the one UTF-8 validator and the one escaping helper
// for diagnostic forms and log fields.

#include <optional>
#include <string>
#include <string_view>

namespace orvek_base::text {

bool is_valid_utf8(std::string_view s) noexcept;

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string utf8_lossy(std::string_view s);

// Diagnostic (debug) form of a string: double quotes around it, with \" \\ \n \r \t \0
// escaped, other control characters (C1, line and paragraph separators, bidirectional
// formatting) as \u{hex}, and bytes that are not valid UTF-8 as \xHH. Outside input rendered
// this way can never forge a new line, a closing quote or the order of what follows.
std::string quote(std::string_view s);
// Same escaping without the surrounding quotes.
std::string escape_debug(std::string_view s);

// Text from outside that reaches a terminal: C0 control characters and DEL written as \xNN, but
// those in `keep` (say "\t" where columns are the text's own); C1 controls and bidirectional
// formatting characters as \u{hex}, and stray bytes 0x80 to 0x9F (an 8-bit terminal's C1) as
// \xNN. Everything else, other invalid UTF-8 included, is left as it is.
std::string escape_controls(std::string_view s, std::string_view keep = {});

// What a diagnostic form shows for a missing optional value.
inline constexpr std::string_view kAbsent = "absent";
// Diagnostic form of an optional value: `render(value)` when present, "absent" otherwise.
template <typename T, typename Render>
std::string optional_form(const std::optional<T>& v, Render&& render) {
    return v ? std::string(render(*v)) : std::string(kAbsent);
}
// An optional text: quoted when present, "absent" otherwise.
inline std::string quote_optional(const std::optional<std::string>& v) {
    return optional_form(v, [](const std::string& s) { return quote(s); });
}

std::string to_lower_ascii(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b) noexcept;
bool starts_with_ignore_case(std::string_view s, std::string_view prefix) noexcept;

// `s` without Unicode white space (the White_Space property) at either end.
std::string_view trim_unicode_space(std::string_view s) noexcept;

}  // namespace orvek_base::text
