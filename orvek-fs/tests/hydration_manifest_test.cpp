// The workspace manifest: parsing with line numbers, the writer's form, and the manifest source.

#include <gtest/gtest.h>

#include "object_cache_fixture.hpp"
#include "orvek_base/log.hpp"
#include "orvek_fs/hydration/sources/manifest.hpp"

namespace orvek_fs::hydration {
namespace {

using object_cache::test::TempDir;
using object_cache::test::write_file;

// Checks how manifest text becomes entries and how entries become a stream of objects to hydrate.
// A single line is parsed on its own first, in accepted and rejected forms; then a whole text is
// parsed, where bad lines are collected with their numbers beside the good entries. The writer's
// output is compared byte by byte and parsed back. Last, a source reads real files in a temporary
// directory, and its stream is drained on an event loop to show the order of the items and what a
// bad line or an unreadable file does.
TEST(ManifestLine, AcceptedForms) {
    struct Case {
        std::string line;
        ManifestEntry want;
    };
    // A line may be an object with its fields in any order, or an array of exactly four values in
    // the order key, size, etag, priority. A null etag or priority equals a missing one. Unknown
    // fields are ignored whatever they hold, so the "key" nested inside "extra" does not count as
    // a duplicate. Sizes reach up to the largest 64-bit unsigned number.
    const std::vector<Case> cases = {
        {R"({"key":"a","size":1})", {"a", 1, std::nullopt, std::nullopt}},
        {R"({"size":2,"priority":7,"key":"b","etag":"\"x\""})", {"b", 2, "\"x\"", 7}},
        {R"({"key":"c","size":3,"etag":null,"priority":null})", {"c", 3, std::nullopt, std::nullopt}},
        {R"({"key":"d","size":18446744073709551615,"extra":{"nested":[1,{"key":2}]},"x":1.5})",
         {"d", UINT64_MAX, std::nullopt, std::nullopt}},
        {R"(["e",5,"\"t\"",0])", {"e", 5, "\"t\"", 0}},
        {R"(["f",6,null,null])", {"f", 6, std::nullopt, std::nullopt}},
        {R"(  {"key":"g","size":0}  )", {"g", 0, std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        auto r = parse_manifest_line(c.line);
        // Fatal, since the next line dereferences the result.
        ASSERT_TRUE(r) << c.line << ": " << r.error();
        EXPECT_EQ(*r, c.want) << c.line;
    }
    // The entry keeps the number as written, 7 in the second case above. Only priority_of turns it
    // into a level: no value gives Medium, and numbers beyond the highest level give Critical.
    EXPECT_EQ(priority_of(std::nullopt), HydrationPriority::Medium);
    EXPECT_EQ(priority_of(0), HydrationPriority::Low);
    EXPECT_EQ(priority_of(2), HydrationPriority::High);
    EXPECT_EQ(priority_of(7), HydrationPriority::Critical);
}

TEST(ManifestLine, RejectedForms) {
    // Numbers fail in two ways. An integer outside the field's range, such as -1 or a priority of
    // 256, is an invalid value. A fraction, or 18446744073709551616, which is one more than 64
    // bits can hold, is an invalid type. Only etag and priority may be null; a null key is
    // refused.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{}", "missing field `key`"},
        {R"({"key":"a"})", "missing field `size`"},
        {R"({"key":"a","key":"b","size":1})", "duplicate field `key`"},
        {R"({"key":"a","size":1.5})", "invalid type"},
        {R"({"key":"a","size":-1})", "invalid value"},
        {R"({"key":"a","size":"12"})", "invalid type"},
        {R"({"key":"a","size":18446744073709551616})", "invalid type"},
        {R"({"key":"a","size":1,"priority":256})", "invalid value"},
        {R"({"key":"a","size":1,"priority":-1})", "invalid value"},
        {R"({"key":1,"size":1})", "invalid type"},
        {R"({"key":null,"size":1})", "invalid type"},
        {R"({"key":"a","size":1,"etag":5})", "invalid type"},
        {R"({"key":"a","size":1} x)", "invalid JSON"},
        {R"({"key":"a","size":1)", "invalid JSON"},
        {R"(["a",1,null])", "invalid length 3"},
        {R"(["a",1,null,null,5])", "invalid length 5"},
        {R"("just a string")", "invalid type"},
    };
    for (const auto& [line, want] : cases) {
        auto r = parse_manifest_line(line);
        ASSERT_FALSE(r) << line;
        // Looks for the phrase anywhere in the message, so the text around it may change without
        // breaking the test.
        EXPECT_NE(r.error().find(want), std::string::npos) << line << " -> " << r.error();
    }
}

TEST(Manifest, ErrorsCarryTheirLineNumbers) {
    // Mixes a CRLF ending, blank lines and a last line without a line feed. Both good entries sit
    // at these edges: the first before the CRLF, the last without an ending.
    const std::string text =
        "{\"key\":\"a\",\"size\":1}\r\n"  // 1
        "{}\n"                            // 2: invalid
        "   \n"                           // 3: blank, skipped silently
        "\n"                              // 4
        "{\"key\":\"b\",\"size\":-1}\n"   // 5: invalid
        "  {\"key\":\"c\",\"size\":3}";   // 6: no final LF
    const ParsedManifest m = parse_manifest(text);
    ASSERT_EQ(m.entries.size(), 2u);
    EXPECT_EQ(m.entries[0].key, "a");
    EXPECT_EQ(m.entries[1].key, "c");
    ASSERT_EQ(m.errors.size(), 2u);
    EXPECT_EQ(m.errors[0].line_number, 2u);
    EXPECT_EQ(m.errors[0].line, "{}");
    // Lines are counted from 1 and blank ones are included. The second error is therefore at 5,
    // although it comes from only the third line with content.
    EXPECT_EQ(m.errors[1].line_number, 5u);
    EXPECT_NE(m.errors[1].error.find("invalid value"), std::string::npos);
}

TEST(Manifest, WriterFormReadsBack) {
    // Absent optional fields are left out, not written as null. A line feed inside a key is
    // escaped, so one entry remains one line of the file.
    const std::vector<std::pair<ManifestEntry, std::string>> cases = {
        {{"a.md", 12, std::nullopt, std::nullopt}, "{\"key\":\"a.md\",\"size\":12}\n"},
        {{"dir/\"q\"\n", 0, "\"e\"", 3}, "{\"key\":\"dir/\\\"q\\\"\\n\",\"size\":0,\"etag\":\"\\\"e\\\"\",\"priority\":3}\n"},
    };
    for (const auto& [entry, line] : cases) {
        EXPECT_EQ(format_manifest_line(entry), line);
        // Drops the final line feed that the writer adds, as a reader splitting the text into
        // lines would.
        auto back = parse_manifest_line(line.substr(0, line.size() - 1));
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, entry);
    }
}

// Runs a source to its end and gathers what it yields. The group supplies both the loop that
// drives the coroutine and the blocking executor handed to the manifest sources.
class ManifestSourceTest : public ::testing::Test {
protected:
    // Blocks until the stream has ended, so the source, held here by reference, outlives the
    // coroutine that points to it.
    std::vector<HydrationItem> drain(HydrationSource& source) {
        return orvek_base::block_on(group.executor(), collect(&source));
    }
    // Turns a source that cannot start into a list with a single error item, so tests can examine
    // both kinds of failure in the same way.
    static boost::asio::awaitable<std::vector<HydrationItem>> collect(HydrationSource* source) {
        std::vector<HydrationItem> out;
        auto stream = co_await source->get_objects_to_hydrate();
        if (!stream) {
            out.push_back(std::unexpected(stream.error()));
            co_return out;
        }
        while (auto item = co_await (*stream)->next()) out.push_back(std::move(*item));
        co_return out;
    }

    TempDir dir;
    orvek_base::EventLoopGroup group{"manifest-test", 1, 1};
};

TEST_F(ManifestSourceTest, HighestPriorityFirstInFileOrder) {
    auto capture = std::make_shared<orvek_base::log::CaptureSubscriber>();
    orvek_base::log::ScopedSubscriber sub(capture);
    // Priorities are mixed on purpose, one line has none, and the last is not JSON at all.
    write_file(dir.path() / "m.jsonl",
               "{\"key\":\"first-high\",\"size\":1,\"priority\":2}\n"
               "{\"key\":\"no-priority\",\"size\":1}\n"
               "{\"key\":\"second-high\",\"size\":1,\"priority\":2,\"etag\":\"&#34;t&#34;\"}\n"
               "{\"key\":\"critical\",\"size\":1,\"priority\":9}\n"
               "{\"key\":\"low\",\"size\":1,\"priority\":0}\n"
               "not json\n");
    ManifestFileSource source(dir.path() / "m.jsonl", group.blocking_executor());
    EXPECT_EQ(source.name(), "manifest");
    const auto items = drain(source);
    std::vector<std::string> keys;
    for (const auto& i : items) {
        // Also shows that the bad line gave no error item: it is dropped from the stream and only
        // logged.
        ASSERT_TRUE(i);
        keys.push_back(i->key);
    }
    // 9 counts as critical and comes first. The two entries of priority 2 keep their order in the
    // file, and the one without a priority counts as medium, ahead of the explicit 0.
    EXPECT_EQ(keys, (std::vector<std::string>{"critical", "first-high", "second-high", "no-priority", "low"}));
    EXPECT_EQ(items[2]->etag, "&#34;t&#34;");  // carried as written; the warm-up decodes it
    EXPECT_EQ(items[0]->priority, HydrationPriority::Critical);

    const auto warned = capture->find("Skipping invalid manifest entry");
    ASSERT_EQ(warned.size(), 1u);
    // The warning gives the line's place in the file, not its place in the sorted stream.
    EXPECT_EQ(*warned[0].field("line_number"), "6");
    EXPECT_EQ(*warned[0].field("line"), "\"not json\"");
}

TEST_F(ManifestSourceTest, UnreadableManifest) {
    ManifestFileSource missing(dir.path() / "absent.jsonl", group.blocking_executor());
    // The source can be built for a missing file. The failure shows only when its objects are
    // asked for.
    auto items = drain(missing);
    ASSERT_EQ(items.size(), 1u);
    ASSERT_FALSE(items[0]);
    EXPECT_EQ(items[0].error().kind(), HydrationError::Kind::ManifestError);
    // Only the start of the message is compared. What follows the last colon is not checked.
    EXPECT_TRUE(items[0].error().to_string().starts_with("failed to read manifest: failed to read manifest file '" +
                                                         (dir.path() / "absent.jsonl").string() + "': "))
        << items[0].error().to_string();

    // The byte 0xFF cannot occur in UTF-8. Unlike a line of bad JSON, which is skipped with a
    // warning, this makes the whole manifest fail with one error.
    write_file(dir.path() / "bad-utf8.jsonl", "{\"key\":\"\xff\",\"size\":1}\n");
    ManifestFileSource bad(dir.path() / "bad-utf8.jsonl", group.blocking_executor());
    items = drain(bad);
    ASSERT_EQ(items.size(), 1u);
    ASSERT_FALSE(items[0]);
    EXPECT_EQ(items[0].error().kind(), HydrationError::Kind::ManifestError);
}

}  // namespace
}  // namespace orvek_fs::hydration
