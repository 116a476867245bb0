/*
 * Converts text to integers and returns a typed error instead of throwing. Every parser first
 * splits off at most one sign, then accumulates the digits as an unsigned magnitude against the
 * target's limit, and last converts to the target type. The whole input must be digits: spaces,
 * separators and prefixes such as 0x are rejected.
 */
#include "orvek_base/parse.hpp"

#include <limits>

namespace orvek_base::parse {

std::string IntParseError::to_string() const {
    switch (kind_) {
        case Kind::Empty: return "cannot parse integer from empty string";
        case Kind::InvalidDigit: return "invalid digit found in string";
        case Kind::PosOverflow: return "number too large to fit in target type";
        case Kind::NegOverflow: return "number too small to fit in target type";
    }
    // Reached only if kind_ holds a value outside the enumerators.
    return {};
}

std::string IntParseError::debug_string() const {
    switch (kind_) {
        case Kind::Empty: return "ParseIntError { kind: Empty }";
        case Kind::InvalidDigit: return "ParseIntError { kind: InvalidDigit }";
        case Kind::PosOverflow: return "ParseIntError { kind: PosOverflow }";
        case Kind::NegOverflow: return "ParseIntError { kind: NegOverflow }";
    }
    return {};
}

namespace {

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    // Above the largest digit value, 35, so the radix comparison rejects the character for radixes
    // up to 36.
    return 99;
}

// Magnitude of the digits after the sign, at most `limit`.
template <typename U>
std::expected<U, IntParseError> parse_magnitude(std::string_view digits, unsigned radix, U limit, bool negative) {
    using K = IntParseError::Kind;
    // A lone sign ends up here and counts as an invalid digit; Empty is kept for input with no
    // characters.
    if (digits.empty()) return std::unexpected(IntParseError(K::InvalidDigit));
    U value = 0;
    for (char c : digits) {
        int d = digit_value(c);
        if (d >= static_cast<int>(radix)) return std::unexpected(IntParseError(K::InvalidDigit));
        U ud = static_cast<U>(d);
        // Tested before multiplying, so value never wraps. With limit 4294967295 and value
        // 429496729, digit 5 gives (limit - 5) / 10 = 429496729 and passes, while 6 gives
        // 429496728 and overflows. The limit must be at least radix - 1, or the subtraction would
        // wrap. Digits are judged left to right, so an overflow is reported before a bad character
        // further on.
        if (value > (limit - ud) / radix) return std::unexpected(IntParseError(negative ? K::NegOverflow : K::PosOverflow));
        value = value * radix + ud;
    }
    return value;
}

// Splits off one sign; `allow_minus` for signed targets.
std::expected<std::pair<bool, std::string_view>, IntParseError> split_sign(std::string_view s, bool allow_minus) {
    using K = IntParseError::Kind;
    if (s.empty()) return std::unexpected(IntParseError(K::Empty));
    // Only one sign is removed; in "+-5" the minus is left over and fails as a digit.
    if (s.front() == '+') return std::pair{false, s.substr(1)};
    if (s.front() == '-') {
        // Unsigned targets refuse any minus, even "-0".
        if (!allow_minus) return std::unexpected(IntParseError(K::InvalidDigit));
        return std::pair{true, s.substr(1)};
    }
    return std::pair{false, s};
}

// The magnitude limits of a signed target, as its unsigned type.
template <typename S>
struct SignedLimits;
template <>
struct SignedLimits<std::int64_t> {
    using U = std::uint64_t;
    static constexpr U max = static_cast<U>(std::numeric_limits<std::int64_t>::max());
};
template <>
struct SignedLimits<__int128> {
    using U = unsigned __int128;
    static constexpr U max = (static_cast<U>(1) << 127) - 1;  // no numeric_limits for it in ISO mode
};

template <typename S>
std::expected<S, IntParseError> parse_signed(std::string_view s) {
    using L = SignedLimits<S>;
    using U = typename L::U;
    auto split = split_sign(s, true);
    if (!split) return std::unexpected(split.error());
    auto [negative, digits] = *split;
    // The negative range reaches one further: for 64 bits, 9223372036854775808 is accepted only
    // with a minus.
    U limit = negative ? L::max + 1 : L::max;
    auto mag = parse_magnitude<U>(digits, 10, limit, negative);
    if (!mag) return std::unexpected(mag.error());
    // For "-5" the magnitude is 5, and ~5 + 1 wraps to 2^64 - 5 in 64 bits, which converts to -5.
    if (!negative) return static_cast<S>(*mag);
    // Two's complement: the negation of the magnitude, also for the most negative value.
    return static_cast<S>(~*mag + 1);
}

}  // namespace

std::expected<std::uint64_t, IntParseError> parse_u64(std::string_view s, unsigned radix) {
    auto split = split_sign(s, false);
    if (!split) return std::unexpected(split.error());
    return parse_magnitude<std::uint64_t>(split->second, radix, std::numeric_limits<std::uint64_t>::max(), false);
}

std::expected<std::uint32_t, IntParseError> parse_u32(std::string_view s, unsigned radix) {
    auto split = split_sign(s, false);
    if (!split) return std::unexpected(split.error());
    // Accumulates in 64 bits but against the 32-bit limit, so the final narrowing loses nothing.
    auto v = parse_magnitude<std::uint64_t>(split->second, radix, std::numeric_limits<std::uint32_t>::max(), false);
    if (!v) return std::unexpected(v.error());
    return static_cast<std::uint32_t>(*v);
}

std::expected<std::int64_t, IntParseError> parse_i64(std::string_view s) { return parse_signed<std::int64_t>(s); }
std::expected<__int128, IntParseError> parse_i128(std::string_view s) { return parse_signed<__int128>(s); }

}  // namespace orvek_base::parse
