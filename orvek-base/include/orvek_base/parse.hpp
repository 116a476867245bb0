#pragma once
// Strict integer parsing shared by settings, metadata and wire formats: an optional single
// leading "+" (or "-" for signed types), then one or more digits of the radix, nothing else.
// Failures carry the standard texts ("cannot parse integer from empty string", ...).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "orvek_base/error.hpp"

namespace orvek_base::parse {

class IntParseError final : public DynError {
public:
    enum class Kind : std::uint8_t { Empty, InvalidDigit, PosOverflow, NegOverflow };
    explicit IntParseError(Kind kind) : kind_(kind) {}
    Kind kind() const noexcept { return kind_; }
    std::string to_string() const override;
    std::string debug_string() const override;
    friend bool operator==(const IntParseError& a, const IntParseError& b) { return a.kind_ == b.kind_; }

private:
    Kind kind_;
};

std::expected<std::uint64_t, IntParseError> parse_u64(std::string_view s, unsigned radix = 10);
std::expected<std::uint32_t, IntParseError> parse_u32(std::string_view s, unsigned radix = 10);
std::expected<std::int64_t, IntParseError> parse_i64(std::string_view s);
std::expected<__int128, IntParseError> parse_i128(std::string_view s);

}  // namespace orvek_base::parse
