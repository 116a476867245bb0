#include <gtest/gtest.h>

#include <fmt/format.h>

#include "orvek_base/error.hpp"

using namespace orvek_base;

TEST(DynError, ChainAndForms) {
    auto inner = share_error(MessageError("disk \"full\""));
    ContextError outer("write failed", inner);
    EXPECT_EQ(fmt::format("{}", outer), "write failed");
    EXPECT_EQ(chain_string(outer), "write failed: disk \"full\"");
    EXPECT_EQ(fmt::format("{:?}", outer), "Error { context: \"write failed\", source: \"disk \\\"full\\\"\" }");
    EXPECT_EQ(outer.source(), inner.get());
    EXPECT_EQ(chain_string(*inner), "disk \"full\"");
}
