/*
 * Pins the strict integer grammar and the exact limits of each type, including which error kind a
 * refused text gives.
 */
#include <gtest/gtest.h>

#include "orvek_base/parse.hpp"

using namespace orvek_base::parse;
using K = IntParseError::Kind;

TEST(Parse, UnsignedRules) {
    EXPECT_EQ(parse_u64("+42").value(), 42u);
    EXPECT_EQ(parse_u64("18446744073709551615").value(), UINT64_MAX);
    EXPECT_EQ(parse_u64("18446744073709551616").error().kind(), K::PosOverflow);
    EXPECT_EQ(parse_u64("").error().to_string(), "cannot parse integer from empty string");
    // Nothing is trimmed and no prefix is understood; "-1" counts as a bad digit for an unsigned
    // type, not as an overflow.
    for (const char* bad : {"+", "-", "-1", " 1", "1 ", "1.5", "++1", "0x10"}) {
        EXPECT_EQ(parse_u64(bad).error().kind(), K::InvalidDigit) << bad;
    }
    // Eleven octal digits, 4 × 8^10 - 1 = 2^32 - 1; the next value, 40000000000, is the first that
    // does not fit.
    EXPECT_EQ(parse_u32("37777777777", 8).value(), 0xFFFFFFFFu);
    EXPECT_EQ(parse_u32("40000000000", 8).error().kind(), K::PosOverflow);
    EXPECT_EQ(parse_u32("8", 8).error().kind(), K::InvalidDigit);
    EXPECT_EQ(parse_u32("4294967296").error().to_string(), "number too large to fit in target type");
}

TEST(Parse, SignedRules) {
    // The magnitude 2^63 is one more than INT64_MAX, so parsing it as a positive int64 and then
    // negating would overflow.
    EXPECT_EQ(parse_i64("-9223372036854775808").value(), INT64_MIN);
    EXPECT_EQ(parse_i64("-9223372036854775809").error().kind(), K::NegOverflow);
    EXPECT_EQ(parse_i64("9223372036854775808").error().kind(), K::PosOverflow);
    EXPECT_EQ(parse_i64("-").error().kind(), K::InvalidDigit);
    EXPECT_EQ(parse_i128("-1").value(), -1);
    // About 2.5 × 10^20 exceeds 64 bits; only the quotient fits, so the division comes before the
    // cast.
    EXPECT_EQ(static_cast<std::int64_t>(parse_i128("+253402300799000000000").value() / 1000000000), 253402300799);
}
