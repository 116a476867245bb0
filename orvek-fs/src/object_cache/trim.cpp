#include "object_cache/trim.hpp"

#include <cstddef>

namespace orvek_fs::object_cache {

namespace {

// Length of a white-space character (Unicode White_Space) at the start of `s`, or 0.
std::size_t leading_space(std::string_view s) noexcept {
    if (s.empty()) return 0;
    const auto b = static_cast<unsigned char>(s[0]);
    if (b == ' ' || (b >= 0x09 && b <= 0x0d)) return 1;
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
        if (leading_space(tail) == len) return len;
    }
    return 0;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) noexcept {
    while (std::size_t n = leading_space(s)) s.remove_prefix(n);
    while (std::size_t n = trailing_space(s)) s.remove_suffix(n);
    return s;
}

}  // namespace orvek_fs::object_cache
