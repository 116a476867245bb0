#include <gtest/gtest.h>

#include <unordered_set>

#include <fmt/format.h>

#include "orvek_client/object_client/etag.hpp"
#include "orvek_client/object_client/etag_match.hpp"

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

// One version's tag as servers and proxies spell it: quoted or not, weak or strong, its hex in
// either case. Other tags, and text that is not hex, are told apart.
TEST(ETag, TagsSpelledAnotherWayNameTheSameVersion) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"\"9b2cf535f27731c974343645a3985328\"", "\"9b2cf535f27731c974343645a3985328\"", true},
        {"\"9b2cf535f27731c974343645a3985328\"", "9b2cf535f27731c974343645a3985328", true},
        {"\"9b2cf535f27731c974343645a3985328\"", "W/\"9b2cf535f27731c974343645a3985328\"", true},
        {"\"9b2cf535f27731c974343645a3985328\"", "\"9B2CF535F27731C974343645A3985328\"", true},
        {"W/\"9B2CF535F27731C974343645A3985328\"", "9b2cf535f27731c974343645a3985328", true},
        {"\"0123456789abcdef0123456789abcdef-12\"", "W/\"0123456789ABCDEF0123456789ABCDEF-12\"", true},
        {"\"9b2cf535f27731c974343645a3985328\"", "\"9b2cf535f27731c974343645a3985329\"", false},
        {"\"0123456789abcdef0123456789abcdef-12\"", "\"0123456789abcdef0123456789abcdef-13\"", false},
        {"\"0123456789abcdef0123456789abcdef-12\"", "\"0123456789abcdef0123456789abcdef\"", false},
        {"\"version-one\"", "W/\"version-one\"", true},
        {"\"version-one\"", "\"VERSION-ONE\"", false},  // not hex: exact
        {"\"abc\"", "w/\"abc\"", false},                // the weak mark is W/ only
        {"\"abc\"", "", false},
        {"", "", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(orvek_client::object_client::same_tag(c.a, c.b), c.same) << c.a << " and " << c.b;
        EXPECT_EQ(orvek_client::object_client::same_tag(c.b, c.a), c.same) << c.b << " and " << c.a;
        // One form names one version, wherever a tag is a key.
        EXPECT_EQ(orvek_client::object_client::canonical_tag(c.a) == orvek_client::object_client::canonical_tag(c.b),
                  c.same)
            << c.a << " and " << c.b;
    }
    // A tag as answers are kept (strong, its quotes taken off) is its own form.
    EXPECT_EQ(orvek_client::object_client::canonical_tag("9b2cf535f27731c974343645a3985328"),
              "9b2cf535f27731c974343645a3985328");
    EXPECT_EQ(orvek_client::object_client::canonical_tag("W/\"0123456789ABCDEF0123456789ABCDEF-12\""),
              "0123456789abcdef0123456789abcdef-12");
    EXPECT_TRUE(orvek_client::object_client::same_optional_tag(std::nullopt, std::nullopt));
    EXPECT_FALSE(orvek_client::object_client::same_optional_tag(std::string("\"abc\""), std::nullopt));
    EXPECT_TRUE(orvek_client::object_client::same_optional_tag(std::string("\"abc\""), std::string("\"ABC\"")));
}
