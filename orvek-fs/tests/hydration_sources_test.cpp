// Prefix and composite hydration sources over the in-memory object client.

#include <gtest/gtest.h>

#include "object_cache_fixture.hpp"
#include "orvek_fs/hydration/sources/composite.hpp"
#include "orvek_fs/hydration/sources/manifest.hpp"
#include "orvek_fs/hydration/sources/prefix.hpp"
#include "orvek_testing/fake_object_client.hpp"

namespace orvek_fs::hydration {
namespace {

using orvek_testing::FakeObjectClient;
using orvek_testing::FakeOperation;

// Drives sources that list keys by prefix, and a composite that chains several sources, against an
// in-memory client. Tests open a source to get its stream and then pull a chosen number of items,
// which lets them look at the requests made so far between two pulls. Coroutines are run to their
// end on the fixture's event loop, so the tests themselves read as plain sequential code. Errors
// arrive as items among the objects, so their position in the result shows which part of a source
// failed and what still followed it.
class SourcesTest : public ::testing::Test {
protected:
    template <typename T>
    T run(boost::asio::awaitable<T> task) {
        return orvek_base::block_on(group.executor(), std::move(task));
    }
    // Returns at most n items, or fewer if the stream ends first. The count is checked before
    // next() is called, so no further item is requested once n are there. The paging test below
    // depends on this.
    static boost::asio::awaitable<std::vector<HydrationItem>> take(HydrationStream* stream, std::size_t n) {
        std::vector<HydrationItem> out;
        while (out.size() < n) {
            auto item = co_await stream->next();
            if (!item) break;
            out.push_back(std::move(*item));
        }
        co_return out;
    }
    std::unique_ptr<HydrationStream> open(HydrationSource& source) {
        auto s = run(source.get_objects_to_hydrate());
        // A function that returns a value cannot use the fatal ASSERT macros, so a failed start is
        // recorded here and answered with a null stream.
        EXPECT_TRUE(s);
        return s ? std::move(*s) : nullptr;
    }
    static std::vector<std::string> keys(const std::vector<HydrationItem>& items) {
        std::vector<std::string> out;
        for (const auto& i : items) out.push_back(i ? i->key : "<error: " + i.error().to_string() + ">");
        return out;
    }

    std::shared_ptr<FakeObjectClient> client = FakeObjectClient::make();
    orvek_base::EventLoopGroup group{"sources-test", 1, 1};
};

TEST_F(SourcesTest, PrefixListsEveryKeyBelowEachPrefixPageByPage) {
    // The numbers are padded to four digits so that key order equals number order. Unpadded, 10
    // would sort before 2.
    for (int i = 0; i < 2500; ++i) client->add_object(fmt::format("ws/.claude/{:04}", i), "x");
    const auto tag = client->add_object("ws/CLAUDE.md", "rules");
    client->add_object("ws/CLAUDE.md.bak", "old");
    client->add_object("ws/other", "no");
    // Prefixes are taken in the order given, not in key order: the file comes first although
    // ".claude/" sorts before "CLAUDE.md".
    PrefixSource source(client, "test-bucket", {"ws/CLAUDE.md", "ws/.claude/"});
    EXPECT_EQ(source.name(), "prefix");
    auto stream = open(source);
    // Asks for more than exists, so the stream runs to its end. The 2502 items are the two keys
    // that begin with ws/CLAUDE.md and the 2500 below ws/.claude/; ws/other matches neither
    // prefix.
    const auto items = run(take(stream.get(), 10'000));
    ASSERT_EQ(items.size(), 2502u);
    EXPECT_EQ(items[0]->key, "ws/CLAUDE.md");
    EXPECT_EQ(items[0]->etag, tag.as_str());
    EXPECT_EQ(items[0]->size, 5u);
    EXPECT_EQ(items[0]->priority, HydrationPriority::Medium);
    EXPECT_TRUE(items[0]->last_modified);
    EXPECT_EQ(items[1]->key, "ws/CLAUDE.md.bak");  // a plain key prefix
    EXPECT_EQ(items[2501]->key, "ws/.claude/2499");
    const auto lists = client->requests_of(FakeOperation::ListObjects);
    ASSERT_EQ(lists.size(), 4u);  // one for the file, three of at most 1000 keys
    for (const auto& r : lists) {
        EXPECT_EQ(*r.param("delimiter"), "");
        EXPECT_EQ(*r.param("max_keys"), "1000");
    }
}

TEST_F(SourcesTest, AListingFailureEndsOnlyItsPrefix) {
    for (int i = 0; i < 1500; ++i) client->add_object(fmt::format("a/{:04}", i), "x");
    client->add_object("b/1", "x");
    PrefixSource source(client, "test-bucket", {"a/", "b/"});
    auto stream = open(source);
    // Takes exactly the first page of 1000 keys and leaves 500 of a/ unlisted.
    auto first = run(take(stream.get(), 1000));
    ASSERT_EQ(first.size(), 1000u);
    EXPECT_EQ(client->count(FakeOperation::ListObjects), 1u);  // the next page waits for the consumer
    // The failure is set up only now, so it strikes the second page of a/ and not the first
    // listing.
    client->fail_next(FakeOperation::ListObjects, 1, orvek_client::S3RequestError::throttled());
    auto rest = run(take(stream.get(), 10));
    // The 500 keys left in a/ are lost to the one error item, and the next prefix is listed as
    // usual.
    ASSERT_EQ(rest.size(), 2u);
    ASSERT_FALSE(rest[0]);
    EXPECT_EQ(rest[0].error().kind(), HydrationError::Kind::ListObjectsFailed);
    EXPECT_EQ(rest[1]->key, "b/1");
}

TEST_F(SourcesTest, CompositeRunsItsSourcesInTurn) {
    client->add_object("p/1", "x");
    client->add_object("p/2", "x");
    object_cache::test::TempDir dir;
    // A source that cannot start stands between two that work, and the last one repeats a key of
    // the first.
    std::vector<std::unique_ptr<HydrationSource>> inner;
    inner.push_back(std::make_unique<PrefixSource>(client, "test-bucket", std::vector<std::string>{"p/"}));
    inner.push_back(std::make_unique<ManifestFileSource>(dir.path() / "missing.jsonl", group.blocking_executor()));
    inner.push_back(std::make_unique<PrefixSource>(client, "test-bucket", std::vector<std::string>{"p/1"}));
    CompositeSource composite(std::move(inner));
    EXPECT_EQ(composite.name(), "composite");
    // Opening the composite succeeds although one inner source cannot start. That error comes
    // later, as an item at the failing source's turn, and the source after it still runs.
    auto stream = open(composite);
    const auto items = run(take(stream.get(), 100));
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0]->key, "p/1");
    EXPECT_EQ(items[1]->key, "p/2");
    ASSERT_FALSE(items[2]);
    EXPECT_EQ(items[2].error().kind(), HydrationError::Kind::ManifestError);
    EXPECT_EQ(items[3]->key, "p/1");  // duplicates are not removed
    EXPECT_EQ(run(composite.estimated_object_count()), std::nullopt);
    EXPECT_EQ(run(composite.estimated_total_size()), std::nullopt);
    // With no sources inside, the count is known to be zero, as opposed to the unknown count
    // above.
    EXPECT_EQ(run(CompositeSource({}).estimated_object_count()), std::optional<std::uint64_t>(0));
}

}  // namespace
}  // namespace orvek_fs::hydration
