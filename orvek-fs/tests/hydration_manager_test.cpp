// The warm-up of agent memory files into a real local cache, over the in-memory object client.

#include <gtest/gtest.h>

#include <deque>

#include "object_cache/sweep.hpp"
#include "object_cache_fixture.hpp"
#include "orvek_base/clock.hpp"
#include "orvek_base/log.hpp"
#include "orvek_fs/hydration/manager.hpp"
#include "orvek_fs/hydration/sources/manifest.hpp"
#include "orvek_testing/fake_object_client.hpp"

namespace orvek_fs::hydration {
namespace {

using namespace std::chrono_literals;
using object_cache::test::CacheHarness;
using object_cache::test::TempDir;
using object_cache::test::write_file;
using orvek_base::log::CaptureSubscriber;
using orvek_testing::FakeObjectClient;
using orvek_testing::FakeObjectClientConfig;
using orvek_testing::FakeOperation;
using ETag = orvek_client::object_client::ETag;

// A source that yields a fixed list.
class ListSource final : public HydrationSource {
public:
    explicit ListSource(std::vector<HydrationItem> items) : items_(std::move(items)) {}
    // Passes the member list by value, so the stream gets its own copy. The source keeps its
    // items, and the stream does not depend on the source staying alive.
    boost::asio::awaitable<std::expected<std::unique_ptr<HydrationStream>, HydrationError>> get_objects_to_hydrate()
        override {
        co_return std::make_unique<Stream>(items_);
    }
    std::string_view name() const override { return "list"; }

private:
    class Stream final : public HydrationStream {
    public:
        // Copies the items into a deque so that next() can drop them from the front cheaply.
        explicit Stream(std::vector<HydrationItem> items) : items_(items.begin(), items.end()) {}
        // An empty optional means the list is exhausted. That differs from an item that holds an
        // error: a HydrationItem can itself be an unexpected value, and such an item is handed out
        // like the others.
        boost::asio::awaitable<std::optional<HydrationItem>> next() override {
            if (items_.empty()) co_return std::nullopt;
            // The item is moved out before pop_front, which destroys the front element.
            auto item = std::move(items_.front());
            items_.pop_front();
            co_return item;
        }

    private:
        std::deque<HydrationItem> items_;
    };
    std::vector<HydrationItem> items_;
};

// Leaving out the tag makes an item whose version is unknown, which the warm-up has to look up
// with a HEAD before it can file the bytes.
ObjectToHydrate object(std::string key, std::uint64_t size, std::optional<std::string> etag = std::nullopt) {
    ObjectToHydrate o;
    o.key = std::move(key);
    o.size = size;
    o.etag = std::move(etag);
    return o;
}

class HydrationTest : public ::testing::Test {
protected:
    // The cache lives in a subdirectory, so files a test writes straight into dir, such as
    // m.jsonl, stay outside the cache's own root.
    void SetUp() override { h.open_on(dir.path() / "local"); }

    // Builds a fresh manager for each call over the shared client and cache, so metrics start from
    // zero while cached objects carry over to a second call in the same test. The manager is a
    // local variable; that works because run hands back the finished result before it goes out of
    // scope.
    HydrationResult hydrate(std::unique_ptr<HydrationSource> source, HydrationConfig config = {}) {
        HydrationManager manager(client, h.cache, "test-bucket", config,
                                 orvek_base::Runtime::from_group(h.group()));
        return h.run(manager.hydrate(std::move(source)));
    }
    // Wraps the list in a ListSource and forwards to the overload above, so a test can give its
    // items, error items included, in place.
    HydrationResult hydrate(std::vector<HydrationItem> items, HydrationConfig config = {}) {
        return hydrate(std::make_unique<ListSource>(std::move(items)), config);
    }
    // Looks the bytes up under the exact pair of key and tag, from offset 0 and up to 64 MiB. The
    // result is empty when nothing is filed under that pair, which is how tests show that a
    // version was not stored.
    std::optional<std::string> cached(const std::string& key, const ETag& tag) {
        return h.read(ObjectId(key, tag), 0, 64 << 20);
    }

    // Members are destroyed in reverse order, so the harness h goes before the directory its cache
    // was opened on. Keep dir declared first.
    TempDir dir;
    CacheHarness h;
    std::shared_ptr<FakeObjectClient> client = FakeObjectClient::make();
};

// The first item brings a tag and needs a GET only. The second has none, so a HEAD must supply it.
// The second also claims 999 bytes for a body of six and is still cached, whereas a wrong size
// beside a tag makes the object fail, as ABodyOfAnotherSizeIsNotCommitted shows.
TEST_F(HydrationTest, ObjectsWithATagCostOneGetThoseWithoutAHeadFirst) {
    const auto a = client->add_object("a.md", "alpha");
    const auto b = client->add_object("b.md", "bravo!");
    // Entity tags as a manifest may carry them, with the double quotes escaped.
    std::string escaped = a.as_str();
    // Swaps each double quote for its escaped form, so "x" becomes &#34;x&#34;. The replacement
    // holds no double quote itself, so searching on from the same position moves forward and the
    // loop ends.
    for (auto pos = escaped.find('"'); pos != std::string::npos; pos = escaped.find('"', pos)) escaped.replace(pos, 1, "&#34;");
    const auto r = hydrate({object("a.md", 5, escaped), object("b.md", 999)});
    EXPECT_TRUE(r.completed);
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.metrics.objects_cached, 2u);
    // The sum is 1004, although the two stored bodies hold 5 and 6 bytes.
    EXPECT_EQ(r.metrics.bytes_cached, 5u + 999);  // as the source stated the sizes
    EXPECT_EQ(cached("a.md", a), "alpha");
    EXPECT_EQ(cached("b.md", b), "bravo!");
    const auto heads = client->requests_of(FakeOperation::HeadObject);
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0].key, "b.md");
    const auto gets = client->requests_of(FakeOperation::GetObject);
    ASSERT_EQ(gets.size(), 2u);
    for (const auto& g : gets) {
        // No range is sent: the object is asked for whole.
        EXPECT_EQ(g.param("range"), nullptr);
        ASSERT_NE(g.param("if_match"), nullptr);  // the tag the bytes are filed under
        // For b.md the item carried no tag, so the value compared here can only have been learned
        // during the run. For a.md it shows that the escaped quotes were decoded before the
        // request was made.
        EXPECT_EQ(*g.param("if_match"), (g.key == "a.md" ? a : b).as_str());
    }
}

// Writes a manifest whose lines are not in priority order, then reads the order back from the GET
// requests the client recorded.
TEST_F(HydrationTest, ManifestPriorityDecidesTheOrder) {
    std::string manifest;
    // Priorities 3 and 5 both count as critical. The expected order therefore has crit before
    // crit2, by their place in the file, although 5 is the larger number.
    const std::vector<std::pair<std::string, int>> entries = {{"low", 0}, {"mid", 1}, {"crit", 3}, {"high", 2}, {"crit2", 5}};
    for (const auto& [key, prio] : entries) {
        // Each key doubles as its own body, so key.size() is the true size and the size check
        // cannot reject the object.
        const auto tag = client->add_object(key, key);
        manifest += format_manifest_line({key, key.size(), tag.as_str(), static_cast<std::uint8_t>(prio)});
    }
    write_file(dir.path() / "m.jsonl", manifest);
    HydrationConfig config;
    // With one fetch at a time, the order of the requests is the order in which objects were
    // handed out. Parallel fetches could reach the client in another order.
    config.concurrency = 1;
    auto r = hydrate(std::make_unique<ManifestFileSource>(dir.path() / "m.jsonl", h.group().blocking_executor()), config);
    EXPECT_EQ(r.metrics.objects_cached, 5u);
    std::vector<std::string> order;
    for (const auto& g : client->requests_of(FakeOperation::GetObject)) order.push_back(g.key);
    EXPECT_EQ(order, (std::vector<std::string>{"crit", "crit2", "high", "mid", "low"}));
}

TEST_F(HydrationTest, TheByteBudgetStopsHandingOutObjects) {
    // 10 KiB objects and a budget of 512 KiB: the 52nd object crosses it and is still fetched.
    std::vector<HydrationItem> items;
    // Sixty objects are more than the budget allows, so the run has to stop by itself and not
    // because the list ran out.
    for (int i = 0; i < 60; ++i) {
        const auto key = "o" + std::to_string(i);
        const auto tag = client->add_object(key, std::string(10 * 1024, 'd'));
        items.push_back(object(key, 10 * 1024, tag.as_str()));
    }
    // One of them is cached already: skipped, and still counted against the budget.
    ASSERT_TRUE(h.put(ObjectId("o3", ETag::from_str(items[3]->etag.value())), std::string(10 * 1024, 'd')));
    HydrationConfig config;
    config.max_bytes = 512 * 1024;
    const auto r = hydrate(std::move(items), config);
    // After 51 objects the total is 522240 bytes, below the budget of 524288, so a 52nd is handed
    // out and brings it to 532480. The 53rd is taken from the source and counted as discovered,
    // but not fetched. The last seven are not reached.
    EXPECT_EQ(r.metrics.objects_discovered, 53u);
    // The 52 objects handed out are 51 fetched and one found in the cache. Had the cached one not
    // counted against the budget, there would be 52 GETs.
    EXPECT_EQ(r.metrics.objects_cached, 51u);
    EXPECT_EQ(r.metrics.objects_skipped, 1u);
    EXPECT_EQ(client->count(FakeOperation::GetObject), 51u);
    // Stopping at the budget is a normal end, not a failure.
    EXPECT_TRUE(r.completed);
}

// Three items leave by three routes: one declared above the maximum, one declared below the
// minimum, and one whose declared size passes but whose real size, learned by HEAD, is too large.
TEST_F(HydrationTest, SizeFilters) {
    auto capture = std::make_shared<CaptureSubscriber>();
    orvek_base::log::ScopedSubscriber sub(capture);
    client->add_object("declared-small", std::string(3000, 'x'));
    client->add_object("tiny", "x");
    HydrationConfig config;
    config.max_object_size = 2000;
    config.min_object_size = 2;
    // The budget is smaller than the 5000 bytes declared by the first item. If filtered items were
    // charged to it, declared-small would not be handed out and the single HEAD expected below
    // would not happen.
    config.max_bytes = 2500;
    // Only declared-small gets past the declared limits of 2 and 2000 with its 100 bytes. It has
    // no tag, so the HEAD follows, reports 3000 and stops it before a GET.
    const auto r = hydrate({object("declared-big", 5000), object("tiny", 1), object("declared-small", 100)}, config);
    // Filtered before hand-out: no log line, no budget. Filtered after HEAD: a DEBUG line.
    EXPECT_EQ(r.metrics.objects_filtered, 3u);
    EXPECT_EQ(r.metrics.objects_discovered, 3u);
    EXPECT_EQ(client->count(FakeOperation::GetObject), 0u);
    EXPECT_EQ(client->count(FakeOperation::HeadObject), 1u);
    const auto lines = capture->find("Object filtered (exceeds max object size)");
    // Fatal on a mismatch, because the next line reads the first element.
    ASSERT_EQ(lines.size(), 1u);
    // The captured field holds the string in its quoted form, so the quotes are part of the
    // expected text.
    EXPECT_EQ(*lines[0].field("key"), "\"declared-small\"");
}

TEST_F(HydrationTest, CachedVersionsAreSkippedWithoutAGet) {
    const auto tag = client->add_object("k", "value");
    // Files the bytes under the same key and tag that the item will name. Under another tag this
    // would not count as the same object.
    ASSERT_TRUE(h.put(ObjectId("k", tag), "value"));
    const auto r = hydrate({object("k", 5, tag.as_str())});
    EXPECT_EQ(r.metrics.objects_skipped, 1u);
    EXPECT_EQ(r.metrics.bytes_skipped, 5u);
    EXPECT_EQ(client->count(FakeOperation::GetObject), 0u);
}

TEST_F(HydrationTest, FailuresAreLoggedAndCounted) {
    auto capture = std::make_shared<CaptureSubscriber>();
    orvek_base::log::ScopedSubscriber sub(capture);
    // The first item names a key the client does not hold. Its tag spares it the HEAD, so it is
    // the GET that finds nothing. The second is an error from the source itself, which belongs to
    // no object and is counted in source_errors, not objects_failed.
    const auto r = hydrate({object("gone", 4, "\"t\""), HydrationItem(std::unexpected(HydrationError::list_objects_failed("boom")))});
    // Neither kind of failure keeps the run from completing. Only a source that cannot start does
    // so, as in ASourceThatCannotStart.
    EXPECT_TRUE(r.completed);
    EXPECT_EQ(r.metrics.objects_failed, 1u);
    EXPECT_EQ(r.metrics.bytes_failed, 4u);
    EXPECT_EQ(r.metrics.source_errors, 1u);
    const auto failed = capture->find("Failed to cache object");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(*failed[0].field("error"), "failed to fetch object 'gone': object not found");
    EXPECT_EQ(capture->find("Error getting object from source").size(), 1u);
}

TEST_F(HydrationTest, BytesAreFiledOnlyUnderTheTagTheyCameWith) {
    // The manifest names a version that has been replaced since.
    const auto old_tag = client->add_object("notes.md", "old content");
    const auto new_tag = client->add_object("notes.md", "new content");
    // If both versions had the same tag, the conditional GET would succeed and the checks below
    // would prove nothing.
    ASSERT_NE(old_tag, new_tag);
    // Both contents are 11 bytes long, so the size check cannot be what fails here. The mismatch
    // has to be found through the tag.
    const auto r = hydrate({object("notes.md", 11, old_tag.as_str())});
    EXPECT_EQ(r.metrics.objects_failed, 1u);
    // Nothing may appear under the old tag, since those bytes are gone, nor under the new one,
    // which the item did not ask for.
    EXPECT_EQ(cached("notes.md", old_tag), std::nullopt);
    EXPECT_EQ(cached("notes.md", new_tag), std::nullopt);
}

// The body has ten bytes. It is declared once as 20, so it ends early, and once as 4, so it runs
// over. Both runs must fail although the tag is right.
TEST_F(HydrationTest, ABodyOfAnotherSizeIsNotCommitted) {
    const auto tag = client->add_object("sized", "0123456789");
    const auto shorter = hydrate({object("sized", 20, tag.as_str())});
    EXPECT_EQ(shorter.metrics.objects_failed, 1u);
    const auto longer = hydrate({object("sized", 4, tag.as_str())});
    EXPECT_EQ(longer.metrics.objects_failed, 1u);
    EXPECT_EQ(cached("sized", tag), std::nullopt);
    // Looks at the directory itself as well as at reads through the cache, so an entry left behind
    // by a failed run would show up.
    EXPECT_TRUE(object_cache::scan_root(dir.path() / "local").entries.empty());
}

// Does without the fixture because the client needs its own configuration, which is given when it
// is made.
TEST(HydrationWindow, ObjectsLargerThanTheInitialReadWindowAreFetchedWhole) {
    TempDir dir;
    CacheHarness h;
    h.open_on(dir.path() / "local");
    FakeObjectClientConfig config;
    config.initial_read_window_size = 1024 * 1024;
    config.get_chunk_size = 256 * 1024;
    auto client = FakeObjectClient::make(config);
    // The size is 3145745 bytes: more than three read windows of 1 MiB, and twelve chunks of 256
    // KiB with a tail of 17 bytes. The fetch must therefore go on past the first window and cope
    // with a short last chunk.
    std::string data(3 * 1024 * 1024 + 17, '\0');
    // Gives neighbouring bytes different values, wrapping at 256: byte 36 is 252 and byte 37, from
    // 259, is 3.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    const auto tag = client->add_object("big.bin", data);
    HydrationManager manager(client, h.cache, "test-bucket", HydrationConfig{}, orvek_base::Runtime::from_group(h.group()));
    // The item has no tag, so the one the client returned above is used only to look up the
    // result.
    ObjectToHydrate o;
    o.key = "big.bin";
    o.size = data.size();
    const auto r = h.run(manager.hydrate(std::make_unique<ListSource>(std::vector<HydrationItem>{o})));
    EXPECT_EQ(r.metrics.objects_cached, 1u);
    EXPECT_EQ(h.read(ObjectId("big.bin", tag), 0, data.size()), data);
}

TEST_F(HydrationTest, RefusedAdmissionCountsAsSkipped) {
    CacheHarness capped;
    TempDir other;
    capped.open_on(other.path() / "local", 100);  // high-water 95 bytes
    const auto tag = client->add_object("k", std::string(200, 'x'));
    // The manager is built by hand because the fixture's hydrate() would use the uncapped cache h.
    // Its runtime comes from the same harness as the cache.
    HydrationManager manager(client, capped.cache, "test-bucket", HydrationConfig{},
                             orvek_base::Runtime::from_group(capped.group()));
    const auto r = capped.run(manager.hydrate(std::make_unique<ListSource>(std::vector<HydrationItem>{object("k", 200, tag.as_str())})));
    // A 200-byte object cannot fit under the limit, and the cache turning it away is not counted
    // as a failure.
    EXPECT_EQ(r.metrics.objects_skipped, 1u);
}

TEST_F(HydrationTest, ASourceThatCannotStart) {
    // The manifest does not exist, so the source fails before it gives a stream. The run then
    // reports completed as false and carries the error, unlike an error item inside a stream,
    // which leaves completed true.
    auto r = hydrate(std::make_unique<ManifestFileSource>(dir.path() / "absent.jsonl", h.group().blocking_executor()));
    EXPECT_FALSE(r.completed);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->kind(), HydrationError::Kind::ManifestError);
    EXPECT_EQ(r.metrics.source_errors, 1u);
}

TEST_F(HydrationTest, SummaryLine) {
    // The manual clock is not advanced during the run, so the elapsed time prints as exactly 0.0s
    // whatever the machine's speed.
    auto clock = std::make_shared<orvek_base::ManualClock>();
    orvek_base::ScopedClock scoped(clock);
    auto capture = std::make_shared<CaptureSubscriber>();
    orvek_base::log::ScopedSubscriber sub(capture);
    // The type is spelled out because a bare {} could mean either an empty list or a null source,
    // and the call would be ambiguous.
    const auto r = hydrate(std::vector<HydrationItem>{});
    EXPECT_EQ(r.metrics.to_string(), "0 objects cached (0 skipped, 0 failed), 0 B in 0.0s");
    EXPECT_EQ(capture->find("Source exhausted").size(), 1u);
    EXPECT_EQ(capture->find("Hydration finished").size(), 1u);

    // A snapshot filled in by hand reaches the forms an empty run cannot show.
    HydrationMetricsSnapshot s;
    s.objects_cached = 3;
    s.objects_skipped = 1;
    s.bytes_cached = 1536;
    // 4.25 seconds is printed with one decimal, as 4.2.
    s.elapsed = 4s + 250ms;
    EXPECT_EQ(s.to_string(), "3 objects cached (1 skipped, 0 failed), 1.50 KB in 4.2s");
    // The part about source errors appears only when there are some, so the earlier strings end
    // after the time.
    s.source_errors = 2;
    s.elapsed = 90s;
    EXPECT_EQ(s.to_string(), "3 objects cached (1 skipped, 0 failed), 1.50 KB in 1m 30s, 2 source errors");
    // 3725 is 3600 + 120 + 5. From an hour up, the text has three parts and no decimals.
    EXPECT_EQ(duration_text(3725s), "1h 2m 5s");
    // Units step at 1024: 1023 stays in whole bytes, while larger units have two decimals.
    EXPECT_EQ(bytes_text(1023), "1023 B");
    EXPECT_EQ(bytes_text(3ULL << 20), "3.00 MB");
    EXPECT_EQ(bytes_text(5ULL << 40), "5.00 TB");
}

}  // namespace
}  // namespace orvek_fs::hydration
