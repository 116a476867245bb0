#include <gtest/gtest.h>

#include <unordered_set>

#include <fmt/format.h>

#include "orvek_client/object_client/etag.hpp"

using orvek_client::object_client::ETag;

TEST(ETag, EntityDecodingHappensOnceFromStoreText) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"&#34;abc123&#34;", "\"abc123\""},
        {"\"plain\"", "\"plain\""},
        {"", ""},
        {"&#34;&#34;", "\"\""},
        {"&amp;#34;", "&amp;#34;"},   // an escaped ampersand is not decoded
        {"&#34;-2&#34", "\"-2&#34"},  // a truncated entity stays
        {"&quot;x&quot;", "&quot;x&quot;"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ETag::from(c.in).as_str(), c.out) << c.in;
        EXPECT_EQ(ETag::from_str(c.in).as_str(), c.in) << c.in;
    }
}

TEST(ETag, EqualityHashAndDiagnosticForm) {
    auto a = ETag::from("\"abc\"");
    auto b = ETag::from_str("\"abc\"");
    EXPECT_EQ(a, b);
    EXPECT_NE(a, ETag::from("abc"));
    std::unordered_set<ETag> set;
    set.insert(a);
    EXPECT_TRUE(set.contains(b));
    EXPECT_EQ(fmt::format("{}", a), "ETag(\"\\\"abc\\\"\")");
}
