/*
 * Checks logging through a capturing subscriber installed for the length of each test. Records
 * pass the level filter before their message is built, then carry their rendered fields and the
 * names of the spans entered at that moment. Spans take late values through record_name, which
 * acts on the current span.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "orvek_base/log.hpp"

namespace lg = orvek_base::log;

TEST(Log, NothingIsFormattedWhenDisabled) {
    auto cap = std::make_shared<lg::CaptureSubscriber>(lg::Level::Info);
    lg::ScopedSubscriber scoped(cap);
    int formatted = 0;
    // Counts evaluations, so the test sees whether the macro touched its argument at all, not just
    // whether a record appeared.
    auto message = [&] {
        ++formatted;
        return std::string("expensive");
    };
    // Debug is below the subscriber's Info level, so the message expression is not evaluated; code
    // must not rely on side effects in a log argument.
    ORVEK_DEBUG("orvek_fs::superblock", message());
    EXPECT_EQ(formatted, 0);
    ORVEK_WARN("orvek_fs::superblock", message(), {{"ino", 7}, {"name", "a\nb"}, {"ok", true}});
    EXPECT_EQ(formatted, 1);
    auto recs = cap->records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, lg::Level::Warn);
    EXPECT_EQ(recs[0].target, "orvek_fs::superblock");
    EXPECT_EQ(*recs[0].field("ino"), "7");
    // Strings are rendered quoted with the newline escaped, so a value cannot break a record over
    // two lines, while numbers and booleans stay bare.
    EXPECT_EQ(*recs[0].field("name"), "\"a\\nb\"");
    EXPECT_EQ(*recs[0].field("ok"), "true");
}

TEST(Log, NoSubscriberMeansOff) {
    lg::ScopedSubscriber scoped(nullptr);
    EXPECT_FALSE(lg::enabled(lg::Level::Error, "orvek"));
    EXPECT_TRUE(lg::span(lg::Level::Error, "orvek", "op").is_none());
}

TEST(Log, SpansAndRecordName) {
    auto cap = std::make_shared<lg::CaptureSubscriber>();
    lg::ScopedSubscriber scoped(cap);
    // Empty declares "name" without a value, which gives record_name a slot to fill later.
    auto outer = lg::span(lg::Level::Info, "orvek_fs::fuse", "lookup", {{"name", lg::Empty{}}, {"req", 3}});
    {
        auto g = outer.enter();
        lg::record_name("file.txt");
        auto inner = lg::span(lg::Level::Info, "orvek_fs::fuse", "inner");  // declares no "name"
        auto g2 = inner.enter();
        // The innermost span has no such slot, and the call does not fall back to the outer span:
        // its "name" must still be "file.txt" below.
        lg::record_name("ignored");
        ORVEK_INFO("orvek_fs::fuse", "inside");
    }
    ORVEK_INFO("orvek_fs::fuse", "outside");
    auto recs = cap->records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].spans, (std::vector<std::string>{"lookup", "inner"}));
    // Empty although "lookup" has two fields: being inside that outer span does not bring them
    // into the record.
    EXPECT_TRUE(recs[0].span_fields.empty());
    EXPECT_TRUE(recs[1].spans.empty());
    auto fields = outer.data()->fields();
    ASSERT_EQ(fields.size(), 2u);
    EXPECT_EQ(fields[0].value.render(), "\"file.txt\"");
}

TEST(Log, LevelNames) {
    // Left unset on purpose; it is read only after a parse that succeeded.
    lg::Level l;
    EXPECT_TRUE(lg::parse_level("DEBUG", l));
    EXPECT_EQ(l, lg::Level::Debug);
    EXPECT_FALSE(lg::parse_level("verbose", l));
    EXPECT_EQ(lg::level_name(lg::Level::Warn), "WARN");
}
