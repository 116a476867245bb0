// The endpoint pool finding out what the store offers of its extensions, against the test
// store with them, without them saying so, and answering as a plain server that ignores them:
// the probes leave nothing behind, a read-only mount's probes write nothing, a probe without
// an answer decides nothing, callers during a probe wait for it instead of probing again, a
// refused probe is held off, and a lacking extension's requests are never sent.

#include <algorithm>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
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
    // On the store with the extensions the probes cost eleven requests.
    store().reset();
    auto pool = pool_on({kBucket, unique_key("mnt") + "/", true});
    run(pool.probe_extensions());
    EXPECT_EQ(logged_requests(), 11u);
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
    ASSERT_TRUE(renamed.error().service_error()) << "not known yet answers as a store without it";
    EXPECT_EQ(renamed.error().service_error()->kind(), oc::RenameObjectError::NotImplementedError);
    EXPECT_EQ(logged_requests(), before) << "probed again at once, or the rename went out";

    clock->advance(std::chrono::seconds(5));
    ASSERT_TRUE(run(pool.rename_object(kBucket, key, key + ".moved", {})));
    EXPECT_EQ(pool.offer(orvek_client::store_extensions::Extension::Rename), O);
}

using orvek_client::store_extensions::Extension;
constexpr Offer U = Offer::Unknown;

std::string lostfound(const std::string& prefix) { return "/bucket/" + url_key(prefix) + ".orvek-lostfound/"; }

// Waiting for an extension to be settled probes as its operations would, and only then: not
// during the hold-off after a probe that could not tell, not once it is known, and never
// without a probe site.
TEST_F(StoreExtensions, SettlingAnExtensionProbesOnlyWhenAProbeIsDue) {
    zc::retry::ScopedSleeper instant(no_wait);
    auto clock = std::make_shared<orvek_base::ManualClock>();
    orvek_base::ScopedClock scoped_clock(clock);
    const std::string prefix = unique_key("mnt") + "/";
    auto pool = pool_on({kBucket, prefix, true});
    store().add_faults({{{"kind", "500"}, {"path", lostfound(prefix)}, {"times", 1000}}});
    run(pool.settle_extension(Extension::Rename));
    EXPECT_EQ(pool.offer(Extension::Rename), U);
    EXPECT_FALSE(logged("PUT", lostfound(prefix)).empty()) << "no probe";

    store().reset();
    auto before = logged_requests();
    run(pool.settle_extension(Extension::Rename));
    EXPECT_EQ(logged_requests(), before) << "probed during the hold-off";
    clock->advance(std::chrono::seconds(5));
    run(pool.settle_extension(Extension::Rename));
    EXPECT_EQ(pool.offer(Extension::Rename), O);

    before = logged_requests();
    run(pool.settle_extension(Extension::Locks));
    std::vector<zc::ZeltoClient> clients;
    clients.push_back(store_client());
    MultiEndpointS3Client without_site(std::move(clients));
    run(without_site.settle_extension(Extension::Rename));
    EXPECT_EQ(logged_requests(), before);
}

// A rename, a note and a lock each fail as the store's "NotImplemented".
void expect_refused_as_lacking(MultiEndpointS3Client& pool, const std::string& key) {
    auto renamed = run(pool.rename_object(kBucket, key, key + ".moved", {}));
    ASSERT_FALSE(renamed);
    ASSERT_TRUE(renamed.error().service_error());
    EXPECT_EQ(renamed.error().service_error()->kind(), oc::RenameObjectError::NotImplementedError);
    auto noted = run(pool.put_object_annotation(kBucket, key, "n", Bytes::from_string("note")));
    ASSERT_FALSE(noted);
    ASSERT_TRUE(noted.error().service_error());
    EXPECT_EQ(noted.error().service_error()->kind(), oc::AnnotationError::NotSupported);
    auto locked = run(pool.acquire_lock(kBucket, key, oc::LockMode::Exclusive, "u", "o"));
    ASSERT_FALSE(locked);
    ASSERT_TRUE(locked.error().service_error());
    EXPECT_EQ(locked.error().service_error()->kind(), oc::LockError::NotSupported);
}

// ... and none of their requests goes out.
void expect_answered_as_lacking(MultiEndpointS3Client& pool, const std::string& key) {
    const auto before = logged_requests();
    expect_refused_as_lacking(pool, key);
    EXPECT_EQ(logged_requests(), before);
}

// A refusal of the probe's requests (an expired token, a skewed clock, a policy on the probe's
// keys, a store refusing the probe object) says nothing of the store: the extensions stay
// unknown and the log says why. Such a refusal seldom clears within seconds: no burst of
// operations probes again before its longer hold-off has passed; then a later probe finds what
// the store offers, on both kinds of store.
TEST_F(StoreExtensions, ARefusalLeavesTheExtensionsUnknownAndIsNotProbedAgainWithinItsHoldOff) {
    zc::retry::ScopedSleeper instant(no_wait);
    auto clock = std::make_shared<orvek_base::ManualClock>();
    orvek_base::ScopedClock scoped_clock(clock);
    struct Case {
        const char* status;
        const char* code;
        const char* method;  // empty: every probe request
    };
    const Case cases[] = {
        {"403", "AccessDenied", "PUT"},         {"403", "AccessDenied", ""},     {"401", "Unauthorized", ""},
        {"403", "InvalidAccessKeyId", ""},      {"403", "SignatureDoesNotMatch", ""},
        {"400", "ExpiredToken", ""},            {"400", "RequestTimeTooSkewed", ""},
        {"400", "InvalidRequest", "PUT"},
    };
    for (bool plain : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(plain ? "plain " : "with the extensions ") + c.status + " " + c.code + " " + c.method);
            store().reset();
            store().configure({{"plain", plain}});
            const std::string prefix = unique_key("mnt") + "/";
            auto pool = pool_on({kBucket, prefix, true});
            const std::string key = unique_key("file");
            ASSERT_TRUE(run(pool.put_object_single(kBucket, key, {}, Bytes::from_string("content"))));
            json fault = {{"kind", c.status}, {"code", c.code}, {"path", lostfound(prefix)}, {"times", 1000}};
            if (*c.method) fault["method"] = c.method;
            store().add_faults(json::array({fault}));
            auto capture = std::make_shared<orvek_base::log::CaptureSubscriber>(orvek_base::log::Level::Warn);
            orvek_base::log::ScopedSubscriber sub(capture);
            EXPECT_EQ(run(pool.probe_extensions()), (Offers{U, U, U, U}));
            EXPECT_TRUE(capture->find("does not offer").empty());
            const auto why = capture->find("could not find out whether the store offers");
            ASSERT_EQ(why.size(), 4u);
            const std::string* error = why[0].field("error");
            ASSERT_TRUE(error);
            EXPECT_NE(error->find(c.code == std::string("Unauthorized") ? "401" : c.code), std::string::npos) << *error;
            expect_answered_as_lacking(pool, key);

            store().reset();
            store().configure({{"plain", plain}});
            // Past the hold-off of a probe that got no answer, not past a refusal's.
            clock->advance(std::chrono::seconds(5));
            expect_answered_as_lacking(pool, key);
            const auto before = logged_requests();
            EXPECT_EQ(run(pool.probe_extensions()), (Offers{U, U, U, U}));
            EXPECT_EQ(logged_requests(), before);
            clock->advance(std::chrono::seconds(54));
            expect_answered_as_lacking(pool, key);
            clock->advance(std::chrono::seconds(1));
            const auto renamed = run(pool.rename_object(kBucket, key, key + ".moved", {}));
            EXPECT_EQ(renamed.has_value(), !plain);
            EXPECT_EQ(run(pool.probe_extensions()), plain ? (Offers{L, L, L, L}) : (Offers{O, O, O, O}));
            // Nothing was done that was not reported: on the plain server the file is where it was.
            EXPECT_EQ(keys_under(pool, key), plain ? std::vector<std::string>{key} : std::vector<std::string>{key + ".moved"});
            EXPECT_TRUE(keys_under(pool, prefix).empty()) << "a probe object was left behind";
        }
    }
}

// A fault of the test store and the extension whose probe it meets.
struct FaultCase {
    const char* name;
    json fault;
    Extension extension;
};

// Any 501, and "NotImplemented" with any status, is a store without the extension, for the
// probes and for the operations alike.
TEST_F(StoreExtensions, Any501OrNotImplementedMeansLacking) {
    const std::vector<FaultCase> cases = {
        {"rename 501", {{"kind", "501"}, {"code", "MethodNotImplemented"}, {"header", "x-amz-rename-source"}}, Extension::Rename},
        {"rename 400 NotImplemented", {{"kind", "400"}, {"code", "NotImplemented"}, {"header", "x-amz-rename-source"}}, Extension::Rename},
        {"note 501", {{"kind", "501"}, {"code", "Other"}, {"query", "annotation"}}, Extension::Annotations},
        {"note 403 NotImplemented", {{"kind", "403"}, {"code", "NotImplemented"}, {"query", "annotation"}}, Extension::Annotations},
        {"lock 501", {{"kind", "501"}, {"code", "Other"}, {"query", "lock"}}, Extension::Locks},
        {"lock 400 NotImplemented", {{"kind", "400"}, {"code", "NotImplemented"}, {"query", "lock"}}, Extension::Locks},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store().reset();
        auto fault = c.fault;
        fault["times"] = 1000;
        store().add_faults(json::array({fault}));
        auto pool = pool_on({kBucket, unique_key("mnt") + "/", true});
        Offers expected{O, O, O, O};
        expected[static_cast<std::size_t>(c.extension)] = L;
        EXPECT_EQ(run(pool.probe_extensions()), expected);
    }
    // An operation meeting such an answer fails as the store's "NotImplemented".
    store().reset();
    auto pool = pool_on({kBucket, unique_key("mnt") + "/", true});
    run(pool.probe_extensions());
    const std::string key = unique_key("file");
    ASSERT_TRUE(run(pool.put_object_single(kBucket, key, {}, Bytes::from_string("content"))));
    store().add_faults({{{"kind", "501"}, {"code", "Other"}, {"times", 3}}});
    expect_refused_as_lacking(pool, key);
}

// One answer proves nothing: on a plain server a stray NoSuchKey for the rename, an empty 200
// or an answer of another document for the annotation list never count as offered, and the
// rename that follows neither reports success nor empties its destination.
TEST_F(StoreExtensions, AnExtensionIsOfferedOnlyOnProofOfItsEffect) {
    const std::vector<FaultCase> cases = {
        {"stray NoSuchKey", {{"kind", "404"}, {"code", "NoSuchKey"}, {"header", "x-amz-rename-source"}}, Extension::Rename},
        {"empty 200", {{"kind", "200"}, {"empty", true}, {"method", "GET"}, {"query", "annotation"}}, Extension::Annotations},
        {"another document", {{"kind", "200"}, {"method", "GET"}, {"query", "annotation"}}, Extension::Annotations},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store().reset();
        store().configure({{"plain", true}});
        store().add_faults(json::array({c.fault}));
        auto pool = pool_on({kBucket, unique_key("mnt") + "/", true});
        EXPECT_NE(run(pool.probe_extensions())[static_cast<std::size_t>(c.extension)], O);
        const std::string src = unique_key("src");
        const std::string dst = unique_key("dst");
        ASSERT_TRUE(run(pool.put_object_single(kBucket, src, {}, Bytes::from_string("moved"))));
        ASSERT_TRUE(run(pool.put_object_single(kBucket, dst, {}, Bytes::from_string("kept"))));
        EXPECT_FALSE(run(pool.rename_object(kBucket, src, dst, {})));
        auto shared = std::make_shared<MultiEndpointS3Client>(pool);
        EXPECT_EQ(run(read_all(shared, kBucket, dst, {})).data, "kept");
        EXPECT_EQ(run(read_all(shared, kBucket, src, {})).data, "moved");
    }
}

// A pool that was never told where to probe sends no extension request.
TEST_F(StoreExtensions, WithoutAProbeSiteNoExtensionRequestGoesOut) {
    std::vector<zc::ZeltoClient> clients;
    clients.push_back(store_client());
    MultiEndpointS3Client pool(std::move(clients));
    const std::string key = unique_key("file");
    ASSERT_TRUE(run(pool.put_object_single(kBucket, key, {}, Bytes::from_string("content"))));
    expect_answered_as_lacking(pool, key);
    auto page = run(pool.list_objects_with_metadata(kBucket, std::nullopt, "", 10, key));
    ASSERT_TRUE(page);
    EXPECT_TRUE(logged("GET", "metadata=true").empty());
}

// Whether `task` lost a race against a post: a caller that gives up waiting for it.
template <typename T>
boost::asio::awaitable<bool> gave_up(std::function<boost::asio::awaitable<T>()> task) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto executor = co_await boost::asio::this_coro::executor;
    auto which = co_await (task() || boost::asio::post(executor, boost::asio::use_awaitable));
    co_return which.index() == 1;
}

// An event loop of the test's own for callers that wait for a probe, on which a probe past its
// time-out goes on in the background; it is let run dry at the end, once the store answers
// again.
class SideLoop {
public:
    SideLoop() : work_(boost::asio::make_work_guard(io_)), runner_([this] { io_.run(); }) {}
    ~SideLoop() {
        store().reset();
        work_.reset();
        runner_.join();
    }

    template <typename T>
    std::future<T> spawn(std::function<boost::asio::awaitable<T>()> task) {
        return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
    }
    // Once the tasks spawned before have run up to their first wait.
    void settle() { boost::asio::post(io_, boost::asio::use_future).get(); }

    // A caller that gives up waiting for `task` (here: a race it loses) goes at once.
    template <typename T>
    void expect_gives_up(std::function<boost::asio::awaitable<T>()> task) {
        auto given_up = spawn<bool>([task] { return gave_up(task); });
        ASSERT_EQ(given_up.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_TRUE(given_up.get());
    }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread runner_;
};

// Once the store has seen a probe's first request: its time-out is set by then.
void wait_for_a_probe() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (logged("PUT", ".orvek-lostfound/").empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(logged("PUT", ".orvek-lostfound/").empty()) << "no probe started";
}

// Past a probe's time-out (30 s), and within the hold-off that follows it.
constexpr auto kPastTheTimeOut = std::chrono::seconds(31);

template <typename T>
bool all_ready(std::vector<std::future<T>>& futures) {
    for (auto& f : futures)
        if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return false;
    return true;
}

// A probe that does not end in time ends at its own time-out; what waited for it answers as a store without
// the extension, with the extension's own error, and so does everything during the hold-off.
// A caller that stops waiting is not held by the probe.
TEST_F(StoreExtensions, AStalledProbeEndsAtItsTimeOutAndAnswersAsLackingForNow) {
    auto clock = std::make_shared<orvek_base::ManualClock>();
    orvek_base::ScopedClock scoped_clock(clock);
    const std::string prefix = unique_key("mnt") + "/";
    auto pool = pool_on({kBucket, prefix, true});
    const std::string key = unique_key("file");
    ASSERT_TRUE(run(pool.put_object_single(kBucket, key, {}, Bytes::from_string("content"))));
    // Answers that come long after the probe's time-out on the manual clock.
    store().add_faults({{{"kind", "late"}, {"ms", 3000}, {"path", lostfound(prefix)}, {"times", 1000}}});

    SideLoop side;
    using Renamed = oc::Result<oc::RenameObjectResult, oc::RenameObjectError>;
    std::function<boost::asio::awaitable<Renamed>()> rename = [&] {
        return pool.rename_object(kBucket, key, key + ".moved", {});
    };
    side.expect_gives_up(rename);

    std::vector<std::future<Renamed>> renaming;
    renaming.push_back(side.spawn(rename));
    wait_for_a_probe();
    clock->advance(kPastTheTimeOut);
    ASSERT_TRUE(all_ready(renaming)) << "the probe never ended";
    auto renamed = renaming[0].get();
    ASSERT_FALSE(renamed);
    ASSERT_TRUE(renamed.error().service_error());
    EXPECT_EQ(renamed.error().service_error()->kind(), oc::RenameObjectError::NotImplementedError);
    EXPECT_EQ(pool.offer(Extension::Rename), U);
    expect_answered_as_lacking(pool, key);
}

// The offer of rename that a rename was answered with: done, or failed as a store without it.
boost::asio::awaitable<Offer> rename_answer(MultiEndpointS3Client pool, std::string key) {
    auto renaming = pool.rename_object(kBucket, key, key + ".moved", {});
    auto renamed = co_await std::move(renaming);
    if (renamed) co_return O;
    const auto* s = renamed.error().service_error();
    co_return s && s->kind() == oc::RenameObjectError::NotImplementedError ? U : L;
}

boost::asio::awaitable<Offer> probe_answer(MultiEndpointS3Client pool) {
    auto probing = pool.probe_extensions();
    auto offers = co_await std::move(probing);
    co_return offers[static_cast<std::size_t>(Extension::Rename)];
}

// Callers that come while a probe runs wait for that probe's answer, and none probes again
// after it: many callers on a store that answers late wait for one probe (and at most its
// time-out), not one each in turn. A caller that gives up goes at once and the others still
// get the answer.
TEST_F(StoreExtensions, CallersDuringAProbeWaitForItsAnswer) {
    constexpr std::size_t kCallers = 8;
    struct Case {
        const char* name;
        int late_ms;
        bool move_clock;  // past the probe's time-out
        Offer answer;
    };
    const Case cases[] = {
        {"stalled past its time-out", 3000, true, U},
        {"late but in time", 300, false, O},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store().reset();
        auto clock = std::make_shared<orvek_base::ManualClock>();
        orvek_base::ScopedClock scoped_clock(clock);
        const std::string prefix = unique_key("mnt") + "/";
        auto pool = pool_on({kBucket, prefix, true});
        std::vector<std::string> keys;
        for (std::size_t i = 0; i < kCallers; ++i) {
            keys.push_back(unique_key("file"));
            ASSERT_TRUE(run(pool.put_object_single(kBucket, keys.back(), {}, Bytes::from_string("content"))));
        }
        store().add_faults({{{"kind", "late"}, {"ms", c.late_ms}, {"path", lostfound(prefix)}, {"times", 1000}}});

        SideLoop side;
        // Half rename a file of their own, half ask what the store offers.
        std::vector<std::future<Offer>> callers;
        for (std::size_t i = 0; i < kCallers; ++i) {
            if (i % 2 == 0)
                callers.push_back(side.spawn<Offer>([&pool, key = keys[i]] { return rename_answer(pool, key); }));
            else
                callers.push_back(side.spawn<Offer>([&pool] { return probe_answer(pool); }));
        }
        side.settle();
        wait_for_a_probe();
        side.expect_gives_up<Offers>([&pool] { return pool.probe_extensions(); });
        if (c.move_clock) clock->advance(kPastTheTimeOut);
        ASSERT_TRUE(all_ready(callers)) << "a caller waits on";
        for (std::size_t i = 0; i < kCallers; ++i) EXPECT_EQ(callers[i].get(), c.answer) << "caller " << i;
        EXPECT_EQ(logged("PUT", ".rename").size(), 1u) << "more than one probe";
        EXPECT_EQ(pool.offer(Extension::Rename), c.answer);
    }
}

// Probe objects the store will not delete (a retention policy) are said to be left behind:
// exactly those the store holds, never one whose upload or rename it refused.
TEST_F(StoreExtensions, ProbeObjectsLeftBehindAreThoseTheStoreTook) {
    struct Case {
        const char* name;
        std::optional<json> refused;  // a probe request the store refuses besides the deletes
        Offers expected;
    };
    const json denied = {{"kind", "403"}, {"code", "AccessDenied"}};
    auto with = [](json fault, json more) {
        fault.update(more);
        return fault;
    };
    const Case cases[] = {
        {"nothing else", std::nullopt, {O, O, O, O}},
        {"the first probe object", with(denied, {{"method", "PUT"}}), {U, O, O, O}},
        {"the rename", with(denied, {{"header", "x-amz-rename-source"}}), {U, O, O, O}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store().reset();
        const std::string prefix = unique_key("mnt") + "/";
        json faults = json::array();
        if (c.refused) faults.push_back(with(*c.refused, {{"path", lostfound(prefix)}, {"times", 1}}));
        faults.push_back(with(denied, {{"method", "DELETE"}, {"path", lostfound(prefix)}, {"times", 1000}}));
        store().add_faults(faults);
        auto pool = pool_on({kBucket, prefix, true});
        EXPECT_EQ(run(pool.probe_extensions()), c.expected);
        auto held = keys_under(pool, prefix);
        auto left = pool.probe_objects_left();
        ASSERT_FALSE(held.empty());
        std::ranges::sort(held);
        std::ranges::sort(left);
        EXPECT_EQ(left, held);
    }
}

}  // namespace store_extensions_test
