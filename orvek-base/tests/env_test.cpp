/*
 * Sets one variable to each case in turn and checks that reading it gives text only for valid
 * UTF-8.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "orvek_base/env.hpp"
#include "orvek_testing/scoped_env.hpp"

TEST(Env, TextOnlyWhenSetAndUtf8) {
    constexpr const char* kName = "ORVEK_BASE_ENV_TEST";
    struct Case {
        std::optional<std::string> set;
        std::optional<std::string> want;
    };
    // An empty value stays distinct from an unset one; the byte FF cannot occur in UTF-8, so that
    // case reads as absent.
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"", ""},
        {"plain", "plain"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"bad\xff", std::nullopt},
    };
    for (const auto& c : cases) {
        orvek_testing::ScopedEnv env(kName, c.set);
        EXPECT_EQ(orvek_base::env_text(kName), c.want) << c.set.value_or("<unset>");
    }
}
