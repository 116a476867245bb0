/*
 * Validates, repairs, escapes, compares and trims byte strings that are expected to hold UTF-8.
 * The validating, replacing and escaping loops share one decoder, which returns a sequence's
 * length or 0, so they agree on what is malformed; on 0 the rewriting loops consume a single byte
 * and try again at the next. Case handling changes ASCII letters alone and needs no decoding.
 * Trimming has its own byte-pattern matcher and returns a view into the caller's buffer, so that
 * buffer must outlive the result.
 */
#include "orvek_base/text.hpp"

#include <cstddef>
#include <cstdint>

#include <fmt/format.h>

namespace orvek_base::text {

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is invalid.
std::size_t utf8_seq_len(std::string_view s, std::size_t i, char32_t* cp) noexcept {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) {
        *cp = c;
        return 1;
    }
    std::size_t n;
    char32_t v;
    char32_t min;
    if ((c & 0xE0) == 0xC0) {
        // `min` is the smallest code point that needs this many bytes; the final check uses it to
        // refuse longer spellings of smaller values.
        n = 2; v = c & 0x1F; min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3; v = c & 0x0F; min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4; v = c & 0x07; min = 0x10000;
    } else {
        return 0;
    }
    // Tested before any continuation byte is read, so a sequence cut off by the end of the view is
    // never read past it. `*cp` stays unset on every 0 return.
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        unsigned char cc = b(i + k);
        if ((cc & 0xC0) != 0x80) return 0;
        v = (v << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms, values past U+10FFFF and surrogates: C0 AF decodes to 0x2F, below
    // the two-byte minimum 0x80, and ED A0 80 decodes to 0xD800.
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    *cp = v;
    return n;
}

// Formatting characters that reorder what follows on the line (bidirectional marks, embeddings,
// overrides and isolates): shown, they make text read as something else.
bool is_bidi_control(char32_t cp) noexcept {
    return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

// C1 controls, among them the 8-bit CSI (U+009B) that terminals act on.
bool is_c1_control(char32_t cp) noexcept { return cp >= 0x80 && cp < 0xA0; }

}  // namespace

bool is_valid_utf8(std::string_view s) noexcept {
    std::size_t i = 0;
    while (i < s.size()) {
        // Fast path over ASCII runs.
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        char32_t cp;
        std::size_t n = utf8_seq_len(s, i, &cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp;
        std::size_t n = utf8_seq_len(s, i, &cp);
        if (n == 0) {
            // One U+FFFD is written per bad byte, not per bad sequence: E2 82 followed by 'a'
            // gives two replacements and then 'a'. The result can therefore outgrow the reserved
            // size.
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string escape_debug(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp;
        std::size_t n = utf8_seq_len(s, i, &cp);
        if (n == 0) {
            fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(s[i]));
            ++i;
            continue;
        }
        switch (cp) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (cp < 0x20 || cp == 0x7F || is_c1_control(cp) || cp == 0x2028 || cp == 0x2029 || is_bidi_control(cp)) {
                fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
            } else {
                out.append(s.substr(i, n));
            }
        }
        i += n;
    }
    return out;
}

std::string quote(std::string_view s) {
    std::string out = "\"";
    out += escape_debug(s);
    out += '"';
    return out;
}

// Quotes and backslashes pass through unescaped, unlike in escape_debug, so the output cannot be
// turned back unambiguously. `keep` is consulted for ASCII controls alone; listing bytes there
// does not let C1 or bidirectional characters through.
std::string escape_controls(std::string_view s, std::string_view keep) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if ((c < 0x20 || c == 0x7f) && keep.find(s[i]) == std::string_view::npos)
                fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
            else
                out.push_back(s[i]);
            ++i;
            continue;
        }
        char32_t cp;
        const std::size_t n = utf8_seq_len(s, i, &cp);
        // Malformed bytes from 0xA0 up are copied as they are, so the result is valid UTF-8 only
        // if the input was valid in those places.
        if (n == 0) {
            // A lone byte in the C1 range is a control to a terminal that reads 8-bit text.
            if (c < 0xA0)
                fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
            else
                out.push_back(s[i]);
            ++i;
            continue;
        }
        if (is_c1_control(cp) || is_bidi_control(cp))
            fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        else
            out.append(s.substr(i, n));
        i += n;
    }
    return out;
}

std::string to_lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool starts_with_ignore_case(std::string_view s, std::string_view prefix) noexcept {
    return s.size() >= prefix.size() && iequals_ascii(s.substr(0, prefix.size()), prefix);
}

namespace {

// Length of a white-space character (Unicode White_Space) at the start of `s`, or 0.
std::size_t leading_space(std::string_view s) noexcept {
    if (s.empty()) return 0;
    const auto b = static_cast<unsigned char>(s[0]);
    if (b == ' ' || (b >= 0x09 && b <= 0x0d)) return 1;
    // Reads past the end yield 0, which matches none of the continuation bytes tested below, so a
    // truncated character counts as no space.
    auto at = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
    if (b == 0xc2 && (at(1) == 0x85 || at(1) == 0xa0)) return 2;
    if (b == 0xe1 && at(1) == 0x9a && at(2) == 0x80) return 3;
    if (b == 0xe2 && at(1) == 0x80) {
        const unsigned c = at(2);
        if ((c >= 0x80 && c <= 0x8a) || c == 0xa8 || c == 0xa9 || c == 0xaf) return 3;
    }
    if (b == 0xe2 && at(1) == 0x81 && at(2) == 0x9f) return 3;
    if (b == 0xe3 && at(1) == 0x80 && at(2) == 0x80) return 3;
    return 0;
}

// Length of a white-space character at the end of `s`, or 0.
std::size_t trailing_space(std::string_view s) noexcept {
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
        const std::string_view tail = s.substr(s.size() - len);
        // The match must span the whole tail. For E2 80 83 the tails 83 and 80 83 match nothing,
        // and the three-byte tail returns 3.
        if (leading_space(tail) == len) return len;
    }
    return 0;
}

}  // namespace

// Each pass removes one character, and both helpers return 0 on an empty view, so input made only
// of spaces ends as an empty view.
std::string_view trim_unicode_space(std::string_view s) noexcept {
    while (std::size_t n = leading_space(s)) s.remove_prefix(n);
    while (std::size_t n = trailing_space(s)) s.remove_suffix(n);
    return s;
}

}  // namespace orvek_base::text
