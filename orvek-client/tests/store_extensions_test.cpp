// The endpoint pool finding out what the store offers of its extensions, against the test
// store with them, without them saying so, and answering as a plain server that ignores them:
// the probes leave nothing behind, a read-only mount's probes write nothing, a probe without
// an answer decides nothing, and a lacking extension's requests are never sent.

#include <gtest/gtest.h>

#include "client_test_support.hpp"
#include "orvek_base/clock.hpp"
#include "orvek_base/log.hpp"
#include "orvek_client/multi_endpoint_client.hpp"

namespace store_extensions_test {

using namespace client_test;
using orvek_client::MultiEndpointS3Client;
using orvek_client::store_extensions::Offer;
using orvek_client::store_extensions::Offers;
using orvek_client::store_extensions::ProbeSite;
using json = nlohmann::json;

TestStore& store() { return TestStore::shared(); }

MultiEndpointS3Client pool_on(ProbeSite site) {
    std::vector<zc::ZeltoClient> clients;
    clients.push_back(store_client());
    MultiEndpointS3Client pool(std::move(clients));
    pool.probe_extensions_on(std::move(site));
    return pool;
}

std::size_t logged_requests() { return store().request_log().size(); }

// Keys under a prefix, as the store holds them.
std::vector<std::string> keys_under(MultiEndpointS3Client& pool, const std::string& prefix) {
    auto page = run(pool.list_objects(kBucket, std::nullopt, "", 1000, prefix));
    EXPECT_TRUE(page);
    std::vector<std::string> out;
    if (page)
        for (const auto& o : page->objects) out.push_back(o.key);
    return out;
}

class StoreExtensions : public ::testing::Test {
protected:
    void SetUp() override { store().reset(); }
    void TearDown() override { store().reset(); }
};

constexpr Offer O = Offer::Offered;
constexpr Offer L = Offer::Lacking;

TEST_F(StoreExtensions, ProbesFindWhatTheStoreOffersAndLeaveNothingBehind) {
    struct Case {
        const char* name;
        json settings;
        Offers expected;
    };
    const Case cases[] = {
        {"with the extensions", json::object(), {O, O, O, O}},
        {"saying NotImplemented", {{"rename", false}, {"annotations", false}, {"locks", false}}, {L, L, L, O}},
        {"a plain server", {{"plain", true}}, {L, L, L, L}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string prefix = unique_key("mnt") + "/";
        store().reset();
        store().configure(c.settings);
        auto pool = pool_on({kBucket, prefix, true});
        EXPECT_EQ(run(pool.probe_extensions()), c.expected);
        EXPECT_TRUE(keys_under(pool, prefix).empty()) << "a probe object was left behind";
        // What is known is kept: asking again sends nothing.
        const auto before = logged_requests();
        EXPECT_EQ(run(pool.probe_extensions()), c.expected);
        EXPECT_EQ(logged_requests(), before);
    }
    // On the store with the extensions the probes cost six requests.
    store().reset();
    auto pool = pool_on({kBucket, unique_key("mnt") + "/", true});
    run(pool.probe_extensions());
    EXPECT_EQ(logged_requests(), 6u);
}

// Without an extension, its operations answer as the store's "NotImplemented" would, and the
// requests a plain server would take for something else (an upload, a delete) never go out.
TEST_F(StoreExtensions, OnAPlainServerTheExtensionsRequestsAreNeverSent) {
    auto pool = pool_on({kBucket, unique_key("mnt") + "/", true});
    const std::string key = unique_key("file");
    ASSERT_TRUE(run(pool.put_object_single(kBucket, key, {}, Bytes::from_string("content"))));
    store().configure({{"plain", true}});
    auto capture = std::make_shared<orvek_base::log::CaptureSubscriber>(orvek_base::log::Level::Warn);
    orvek_base::log::ScopedSubscriber sub(capture);
    run(pool.probe_extensions());
    EXPECT_EQ(capture->find("the store does not offer").size(), 4u);

    const auto before = logged_requests();
    auto renamed = run(pool.rename_object(kBucket, key, key + ".moved", {}));
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error().service_error()->kind(), oc::RenameObjectError::NotImplementedError);
    auto noted = run(pool.put_object_annotation(kBucket, key, "n", Bytes::from_string("note")));
    ASSERT_FALSE(noted);
    EXPECT_EQ(noted.error().service_error()->kind(), oc::AnnotationError::NotSupported);
    EXPECT_EQ(run(pool.list_object_annotations(kBucket, key)).error().service_error()->kind(),
              oc::AnnotationError::NotSupported);
    EXPECT_EQ(run(pool.delete_object_annotation(kBucket, key, "n")).error().service_error()->kind(),
              oc::AnnotationError::NotSupported);
    auto locked = run(pool.acquire_lock(kBucket, key, oc::LockMode::Exclusive, "u", "o"));
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().service_error()->kind(), oc::LockError::NotSupported);
    EXPECT_EQ(logged_requests(), before);

    // A listing with metadata is a plain one, whose objects' metadata is unknown.
    const auto asked = logged("GET", "metadata=true").size();
    auto page = run(pool.list_objects_with_metadata(kBucket, std::nullopt, "", 10, key));
    ASSERT_TRUE(page);
    ASSERT_EQ(page->objects.size(), 1u);
    EXPECT_FALSE(page->objects[0].user_metadata);
    EXPECT_EQ(logged("GET", "metadata=true").size(), asked);
    auto content = run(read_all(std::make_shared<MultiEndpointS3Client>(pool), kBucket, key, {}));
    EXPECT_EQ(content.data, "content");
}

TEST_F(StoreExtensions, OnAStoreWithThemTheRequestsGoOutAndAListingTellsNoMetadataFromUnknown) {
    auto pool = pool_on({kBucket, unique_key("mnt") + "/", true});
    const std::string key = unique_key("file");
    ASSERT_TRUE(run(pool.put_object_single(kBucket, key, {}, Bytes::from_string("content"))));
    ASSERT_TRUE(run(pool.put_object_annotation(kBucket, key, "n", Bytes::from_string("note"))));
    auto locked = run(pool.acquire_lock(kBucket, key, oc::LockMode::Exclusive, "u", "o"));
    ASSERT_TRUE(locked && *locked);
    ASSERT_TRUE(run(pool.release_lock(kBucket, key, oc::LockMode::Exclusive, "u", "o")));
    ASSERT_TRUE(run(pool.rename_object(kBucket, key, key + ".moved", {})));
    auto page = run(pool.list_objects_with_metadata(kBucket, std::nullopt, "", 10, key + ".moved"));
    ASSERT_TRUE(page);
    ASSERT_EQ(page->objects.size(), 1u);
    ASSERT_TRUE(page->objects[0].user_metadata) << "the store lists metadata: an object has none, not unknown";
    EXPECT_TRUE(page->objects[0].user_metadata->empty());
}

// A read-only mount writes nothing, not even to find out: it lists its prefix with metadata
// and counts the extensions only a write could show as lacking.
TEST_F(StoreExtensions, AReadOnlyMountsProbesWriteNothing) {
    const std::string prefix = unique_key("ro") + "/";
    auto writer = pool_on({kBucket, prefix, true});
    oc::PutObjectSingleParams params;
    params.object_metadata.emplace("orvek-mode", "33188");
    ASSERT_TRUE(run(writer.put_object_single(kBucket, prefix + "f", params, Bytes::from_string("x"))));
    for (bool plain : {false, true}) {
        SCOPED_TRACE(plain ? "plain" : "with the extensions");
        store().reset();
        store().configure({{"plain", plain}});
        auto pool = pool_on({kBucket, prefix, false});
        EXPECT_EQ(run(pool.probe_extensions()), (Offers{L, L, L, plain ? L : O}));
        for (const auto& entry : store().request_log())
            EXPECT_TRUE(entry["method"] == "GET" || entry["method"] == "HEAD") << entry["method"] << " " << entry["url"];
    }
}

boost::asio::awaitable<void> no_wait(zc::retry::Duration) { co_return; }

// A probe that gets no answer (or a failing one) says nothing of the store: the extension
// stays unknown, its operation fails like the probe without sending its own request, and an
// operation that needs it a while later probes again.
TEST_F(StoreExtensions, AProbeWithoutAnAnswerDecidesNothing) {
    zc::retry::ScopedSleeper instant(no_wait);
    auto clock = std::make_shared<orvek_base::ManualClock>();
    orvek_base::ScopedClock scoped_clock(clock);
    const std::string prefix = unique_key("mnt") + "/";
    auto pool = pool_on({kBucket, prefix, true});
    const std::string key = unique_key("file");
    ASSERT_TRUE(run(pool.put_object_single(kBucket, key, {}, Bytes::from_string("content"))));
    store().add_faults({{{"kind", "500"}, {"path", "/bucket/" + url_key(prefix) + ".orvek-lostfound/"}, {"times", 1000}}});
    auto capture = std::make_shared<orvek_base::log::CaptureSubscriber>(orvek_base::log::Level::Warn);
    orvek_base::log::ScopedSubscriber sub(capture);
    EXPECT_EQ(run(pool.probe_extensions()), (Offers{Offer::Unknown, Offer::Unknown, Offer::Unknown, Offer::Unknown}));
    EXPECT_TRUE(capture->find("the store does not offer").empty());
    EXPECT_EQ(capture->find("could not find out whether the store offers").size(), 4u);

    store().reset();
    const auto before = logged_requests();
    auto renamed = run(pool.rename_object(kBucket, key, key + ".moved", {}));
    ASSERT_FALSE(renamed);
    EXPECT_TRUE(renamed.error().client_error());
    EXPECT_EQ(logged_requests(), before) << "probed again at once, or the rename went out";

    clock->advance(std::chrono::seconds(5));
    ASSERT_TRUE(run(pool.rename_object(kBucket, key, key + ".moved", {})));
    EXPECT_EQ(pool.offer(orvek_client::store_extensions::Extension::Rename), O);
}

}  // namespace store_extensions_test
