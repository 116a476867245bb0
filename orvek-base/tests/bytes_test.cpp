/*
 * Checks which bytes slices and splits expose, that slicing and freezing keep the same storage,
 * that a slice outlives its source, and that bad ranges abort.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "orvek_base/bytes.hpp"

using orvek_base::Bytes;
using orvek_base::BytesMut;

TEST(Bytes, SlicesShareTheBuffer) {
    auto b = Bytes::from_string("hello world");
    auto s = b.slice(6, 5);
    EXPECT_EQ(s.view(), "world");
    EXPECT_EQ(s.data(), b.data() + 6);
    EXPECT_TRUE(b.slice(0, 6).is_contiguous_with(s));
    EXPECT_TRUE(b.slice(3, 0).empty());
    // An offset equal to the size is allowed and gives an empty slice.
    EXPECT_EQ(b.slice_from(11).size(), 0u);
}

TEST(Bytes, SplitKeepsBothHalves) {
    auto b = Bytes::copy_from("abcdef");
    auto tail = b.split_off(2);
    EXPECT_EQ(b.view(), "ab");
    EXPECT_EQ(tail.view(), "cdef");
    auto head = tail.split_to(1);
    EXPECT_EQ(head.view(), "c");
    EXPECT_EQ(tail.view(), "def");
}

TEST(Bytes, OutlivesItsSource) {
    Bytes s;
    {
        // `b` dies with this block, so the checks below read storage kept alive by the slice
        // alone.
        auto b = Bytes::from_vector({1, 2, 3, 4});
        s = b.slice(1, 2);
    }
    EXPECT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0], 2);
    EXPECT_EQ(s[1], 3);
}

TEST(Bytes, FreezeDoesNotCopy) {
    BytesMut m;
    m.append("abc");
    // Taken before the move, since `m` must not be relied on afterwards.
    const auto* p = m.data();
    auto b = std::move(m).freeze();
    EXPECT_EQ(b.data(), p);
    EXPECT_EQ(b, std::string_view("abc"));
}

TEST(Bytes, DiagnosticFormEscapes) {
    EXPECT_EQ(fmt::format("{}", Bytes::copy_from(std::string_view("a\"\n\x01", 4))), "b\"a\\\"\\n\\x01\"");
}

TEST(BytesDeathTest, OutOfRangeSliceAborts) {
    auto b = Bytes::copy_from("abc");
    // Offset 2 is valid by itself, but 2 + 2 exceeds the size of 3.
    EXPECT_DEATH((void)b.slice(2, 2), "out of bounds");
}
