/*
 * Drives process_endpoint_urls with a table of URL lists and compares either the expanded list or
 * the exact error text. A row with an empty error string must succeed; any other row must fail
 * with that text and name the row's last URL as the culprit. A second test checks how Uri treats
 * empty and odd text.
 */
#include <gtest/gtest.h>

#include "orvek_client/endpoint_config.hpp"
#include "orvek_client/endpoint_utils.hpp"

namespace {

using orvek_client::endpoint_utils::InvalidPatternError;
using orvek_client::endpoint_utils::MAX_EXPANDED_URLS;
using orvek_client::endpoint_utils::process_endpoint_urls;
using Urls = std::vector<std::string>;

// The message quotes the whole URL and not just the brace part, so a row can hand in its input
// unchanged.
std::string unrecognized(const std::string& v) {
    return "invalid pattern in endpoint URL '" + v +
           "': unrecognized brace expression (use '{N...M}' for ranges, '{a,b,c}' for lists)";
}

TEST(EndpointPatterns, Expansion) {
    struct Case {
        Urls in;
        Urls out;
        std::string error;  // empty: success
    };
    // The limit counts URLs over the whole input: 1000 from one URL and 25 from the next make
    // 1025, one too many, and the second is blamed. Within one URL the ranges multiply, so 64
    // times 17 gives 1088.
    const std::vector<Case> cases = {
        {{"http://a"}, {"http://a"}, ""},
        {{"http://a", "http://a"}, {"http://a"}, ""},
        {{}, {}, ""},
        {{"a{1...3}b"}, {"a1b", "a2b", "a3b"}, ""},
        {{"a{5...5}b"}, {"a5b"}, ""},
        {{"a{3...1}b"}, {}, unrecognized("a{3...1}b")},
        {{"a{01...03}b"}, {"a01b", "a02b", "a03b"}, ""},
        {{"a{001...3}b"}, {"a1b", "a2b", "a3b"}, ""},  // only the high bound's length pads
        {{"a{1...02}b"}, {"a01b", "a02b"}, ""},
        {{"a{8...10}b"}, {"a8b", "a9b", "a10b"}, ""},
        {{"a{9...b}b"}, {"a9b", "aab", "abb"}, ""},
        {{"a{A...C}b"}, {"aab", "abb", "acb"}, ""},
        {{"a{08...0b}"}, {"a08", "a09", "a0a", "a0b"}, ""},
        {{"a{x,y,z}b"}, {"axb", "ayb", "azb"}, ""},
        {{"a{1...3,5}b"}, {"a1...3b", "a5b"}, ""},
        {{"a{1...2}b{1...2}c"}, {"a1b1c", "a1b2c", "a2b1c", "a2b2c"}, ""},
        {{"a{1...2}-{x,y}"}, {"a1-x", "a1-y", "a2-x", "a2-y"}, ""},
        {{"h{1,1}", "h1", "h{1...2}"}, {"h1", "h2"}, ""},
        {{"a{x}b"}, {}, unrecognized("a{x}b")},
        {{"a{x,}b"}, {}, unrecognized("a{x,}b")},
        {{"a{,y}b"}, {}, unrecognized("a{,y}b")},
        {{"a{}b"}, {}, unrecognized("a{}b")},
        {{"a{1...2"}, {}, unrecognized("a{1...2")},
        {{"a}b{1...2}"}, {}, unrecognized("a}b{1...2}")},
        {{"a{{1...2}}"}, {}, unrecognized("a{{1...2}}")},
        {{"ok", "a{g...z}"}, {}, unrecognized("a{g...z}")},
        // The cap: a range beyond it is refused before anything is built.
        {{"n{1...1024}"}, {}, ""},
        {{"n{1...1025}"}, {}, "endpoint URL 'n{1...1025}' expands to more than 1024 URLs"},
        {{"n{0...18446744073709551615}"}, {}, "endpoint URL 'n{0...18446744073709551615}' expands to more than 1024 URLs"},
        {{"n{1...64}-{1...17}"}, {}, "endpoint URL 'n{1...64}-{1...17}' expands to more than 1024 URLs"},
        {{"n{1...1000}", "m{1...25}"}, {}, "endpoint URL 'm{1...25}' expands to more than 1024 URLs"},
    };
    for (const auto& c : cases) {
        // back() on an empty list is undefined, so the row without input gets a fixed label.
        SCOPED_TRACE(c.in.empty() ? "(none)" : c.in.back());
        auto r = process_endpoint_urls(c.in);
        if (!c.error.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().to_string(), c.error);
            EXPECT_EQ(r.error().url(), c.in.back());
            continue;
        }
        ASSERT_TRUE(r) << r.error().to_string();
        // The row n{1...1024} leaves its expected list empty and is checked by size and last
        // element instead. Another single-input row that starts with n{ and succeeds would be held
        // to 1024 URLs too.
        if (c.in.size() == 1 && c.in[0].starts_with("n{")) {
            EXPECT_EQ(r->size(), MAX_EXPANDED_URLS);
            EXPECT_EQ(r->back(), "n1024");
        } else {
            EXPECT_EQ(*r, c.out);
        }
    }
}

TEST(EndpointConfig, UriAndErrors) {
    auto empty = orvek_client::Uri::new_from_str("");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().to_string(), "URI could not be parsed: ");
    // Text without scheme or host is accepted and kept as written; of the two inputs here only the
    // empty one is refused.
    EXPECT_EQ(orvek_client::Uri::new_from_str("not a url")->as_str(), "not a url");
}

}  // namespace
