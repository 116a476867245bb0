/*
 * Checks how user agent text is built: characters not allowed in a token become hyphens, system
 * names map to fixed words, and the fields follow the optional prefix, separated by spaces.
 */
#include <gtest/gtest.h>

#include "orvek_client/user_agent.hpp"

namespace {

using namespace orvek_client::user_agent;

TEST(UserAgent, TokensAndSanitising) {
    EXPECT_EQ(sanitize_string("a b/c#d"), "a-b-c-d");
    EXPECT_EQ(sanitize_string("caf\xC3\xA9-1.0_x~!$%&'*+^`|"), "caf\xC3\xA9-1.0_x~!$%&'*+^`|");
    EXPECT_EQ(sanitize_string("a\xE2\x80\x94" "b"), "a-b");  // an em dash is punctuation
    EXPECT_EQ(sanitize_string("(x)"), "-x-");

    EXPECT_EQ(canonicalize_sysname("Linux"), "linux");
    EXPECT_EQ(canonicalize_sysname("Darwin"), "macos");
    EXPECT_EQ(canonicalize_sysname("Windows_NT"), "windows");
    // Matching is case-sensitive, so even the output spelling "linux" is unknown as an input.
    EXPECT_EQ(canonicalize_sysname("linux"), "other");

    auto ua = UserAgent::new_with_user_agent_info("orvek/1.0", {"Linux", "6.1.0 #1", "x86_64"});
    ua.key_value("mp-cache-ttl", "60 s").value("mp/fstab");
    // In "6.1.0 #1" the space and the # each become a hyphen, hence "6.1.0--1".
    EXPECT_EQ(ua.fields(), (std::vector<std::string>{"os/linux#6.1.0--1", "md/arch#x86_64", "md/mp-cache-ttl#60-s",
                                                     "md/mp-fstab"}));
    EXPECT_EQ(ua.render(), "orvek/1.0 os/linux#6.1.0--1 md/arch#x86_64 md/mp-cache-ttl#60-s md/mp-fstab");

    auto bare = UserAgent::new_with_user_agent_info(std::nullopt, {});
    EXPECT_TRUE(bare.fields().empty());
    EXPECT_EQ(UserAgent::new_with_platform_info(std::nullopt).fields().size(), 2u);
}

}  // namespace
