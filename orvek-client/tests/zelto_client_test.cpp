// The S3-backed client against the project's test store: every operation's round trip, the
// exact-read and pinning rules, retries and fault injection, locks and capacity.

#include <fcntl.h>
#include <unistd.h>

#include <set>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "client_test_support.hpp"
#include "orvek_base/clock.hpp"
#include "orvek_base/log.hpp"
#include "orvek_client/zelto_client/get_object.hpp"
#include "zelto/s3/creds.hpp"
#include "zelto_client/headers.hpp"
#include "zelto_client/send.hpp"
#include "zelto_client/upload_steps.hpp"

namespace {

using namespace client_test;
using orvek_client::S3RequestError;
using nlohmann::json;
using std::chrono::milliseconds;
using Kind = S3RequestError::Kind;

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;

// Fixture for tests that share one store. Faults, settings and the request log belong to that
// store, so they are reset on both sides of a test; otherwise a fault not yet spent would hit the
// next one. Stored objects outlive a reset (some tests reset and then read the same key again),
// which is why keys come from unique_key.
class ZeltoClientTest : public ::testing::Test {
protected:
    void SetUp() override { TestStore::shared().reset(); }
    void TearDown() override { TestStore::shared().reset(); }

    // The default argument is evaluated afresh on each call. A test that needs another part size
    // or other credentials edits its own store_config() and moves it in, so no change leaks into a
    // client made later.
    std::shared_ptr<zc::ZeltoClient> make(zc::S3ClientConfig c = store_config()) {
        return std::make_shared<zc::ZeltoClient>(store_client(std::move(c)));
    }

    // Reports a failed put without ending the test: gtest's fatal assertions need a function
    // returning void, and this one returns the result. After a failure the caller goes on with an
    // empty PutObjectResult, so its later checks may fail as well.
    oc::PutObjectResult put(const std::shared_ptr<zc::ZeltoClient>& c, const std::string& key, const std::string& data,
                            oc::Metadata md = {}) {
        oc::PutObjectSingleParams p;
        p.object_metadata = std::move(md);
        auto r = run(c->put_object_single(kBucket, key, std::move(p), Bytes::copy_from(data)));
        if (!r) ADD_FAILURE() << "put " << key << ": " << r.error().debug_string();
        return r ? *r : oc::PutObjectResult{};
    }

    // Reads the whole object and turns a failure into text. A comparison with the expected data
    // then fails and shows the reason, without an error check in each caller.
    std::string content(const std::shared_ptr<zc::ZeltoClient>& c, const std::string& key) {
        auto r = run(read_all(c, kBucket, key, {}));
        if (r.error) return "error: " + r.error->debug_string();
        return r.data;
    }

    // Gives nullopt for an error that came from the store as a service error. Comparing the result
    // with a Kind therefore fails cleanly in that case, where a direct dereference of
    // client_error() would not.
    static std::optional<S3RequestError::Kind> client_kind(const auto& e) {
        if (auto c = e.client_error()) return c->kind();
        return std::nullopt;
    }
};

// Records the delays of the retry loops instead of waiting for them.
struct DelayRecorder {
    // Declared before the sleeper, so it is constructed before the callback that fills it is
    // installed and destroyed after that callback is removed.
    std::vector<zc::retry::Duration> delays;
    // The callback keeps a pointer to this recorder, so a recorder must stay where it was created
    // while the sleeper is installed. It takes over the waits of the retry loops for its own
    // scope.
    zc::retry::ScopedSleeper sleeper{[this](zc::retry::Duration d) { return record(this, d); }};
    // A static coroutine that gets the recorder as a parameter: parameters are kept in the
    // coroutine frame, whereas the captures of a coroutine lambda live in the closure and can be
    // gone by the time the body runs. It returns without waiting, so the retry follows at once.
    static boost::asio::awaitable<void> record(DelayRecorder* self, zc::retry::Duration d) {
        self->delays.push_back(d);
        co_return;
    }
};

// ---- Reads ---------------------------------------------------------------------------------

TEST_F(ZeltoClientTest, SinglePutHeadGetListDelete) {
    auto c = make();
    // The space and the plus sign need escaping in a URL. The round trip below, listing included,
    // holds only if the key is encoded the same way for the request and its signature and comes
    // back decoded.
    const auto key = unique_key("a b+c.txt");
    const auto data = payload(1000);
    auto put_result = put(c, key, data, {{"color", "red"}});
    EXPECT_FALSE(put_result.etag.empty());

    auto head = run(c->head_object(kBucket, key, {}));
    ASSERT_TRUE(head) << head.error().debug_string();
    EXPECT_EQ(head->size, 1000u);
    EXPECT_EQ(head->etag, put_result.etag);
    EXPECT_EQ(head->object_metadata, (oc::Metadata{{"color", "red"}}));
    EXPECT_GT(head->last_modified.time_since_epoch().count(), 0);

    EXPECT_EQ(content(c, key), data);
    oc::GetObjectParams range;
    // Ranges are half-open: 10 to 20 is the ten bytes 10..19, which is substr(10, 10). The offsets
    // that come back count from the start of the object, not of the range, so the single piece is
    // at 10.
    range.with_range(10, 20);
    auto part = run(read_all(c, kBucket, key, range));
    EXPECT_EQ(part.data, data.substr(10, 10));
    EXPECT_EQ(part.offsets, std::vector<std::uint64_t>{10});

    // The arguments after the bucket are the continuation token, delimiter, page size and prefix.
    // A page size of 0 does not ask for an empty page, and the full key as prefix narrows the
    // listing to this one object.
    auto listed = run(c->list_objects(kBucket, std::nullopt, "", 0, key));
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->objects.size(), 1u);
    EXPECT_EQ(listed->objects[0].key, key);
    EXPECT_EQ(listed->objects[0].size, 1000u);
    EXPECT_EQ(listed->objects[0].etag, head->etag.as_str());

    ASSERT_TRUE(run(c->delete_object(kBucket, key, {})));
    // The HEAD proves that the object went away. Its absence has to arrive as a service error, the
    // store's own answer, and not as a failure of the client.
    auto gone = run(c->head_object(kBucket, key, {}));
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().is_service_error());
    EXPECT_TRUE(run(c->delete_object(kBucket, key, {}))) << "deleting an absent key succeeds";
}

TEST_F(ZeltoClientTest, GetKeepsMetadataAndChecksums) {
    auto c = make();
    const auto key = unique_key("sum");
    oc::PutObjectSingleParams p;
    // The checksum is computed here and handed over with the body, so the store can compare it
    // with what it received. The second half of the test relies on that comparison.
    p.checksum = orvek_client::checksums::crc32c::checksum(orvek_base::as_bytes("hello"));
    p.object_metadata = {{"k", "v"}};
    ASSERT_TRUE(run(c->put_object_single(kBucket, key, p, Bytes::copy_from("hello"))));
    oc::GetObjectParams params;
    // The checksum of a stored object is asked for explicitly; the assertion on s3->checksum()
    // below depends on this mode.
    params.checksum_mode = oc::ChecksumMode::Enabled;
    auto got = run(c->get_object(kBucket, key, params));
    ASSERT_TRUE(got);
    // get_object returns the general response interface, while the test reads the metadata and
    // checksum from the S3 response type. A null result of the cast means that another
    // implementation answered.
    auto* s3 = dynamic_cast<zc::S3GetObjectResponse*>(got->get());
    ASSERT_NE(s3, nullptr);
    EXPECT_EQ(s3->object_metadata(), (oc::Metadata{{"k", "v"}}));
    ASSERT_TRUE(s3->checksum());
    // Alternative 1 of the checksum variant is the CRC32C one; get_if would give null for any
    // other. The answer carries the checksum as base64 text, so the number is converted before the
    // two are compared.
    EXPECT_EQ(s3->checksum()->checksum_crc32c, orvek_client::checksums::crc32c_to_base64(*std::get_if<1>(&*p.checksum)));

    // The checksum of "other" goes with the body "hello". The store notices the mismatch, and its
    // refusal must map to BadChecksum instead of a general failure.
    oc::PutObjectSingleParams bad;
    bad.checksum = orvek_client::checksums::crc32c::checksum(orvek_base::as_bytes("other"));
    auto refused = run(c->put_object_single(kBucket, key, bad, Bytes::copy_from("hello")));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().service_error()->kind(), oc::PutObjectError::BadChecksum);
}

TEST_F(ZeltoClientTest, ParallelRangedReadDeliversPartsInOrder) {
    auto cfg = store_config();
    cfg.read_part_size = 64 * KiB;
    auto c = make(std::move(cfg));
    const auto key = unique_key("big");
    // The object has 1310737 bytes. Read from byte 5, that leaves 1310732, which is 20 parts of
    // 65536 and a last one of 12 bytes: 21 GETs. Parts are cut from the start of the range, not at
    // multiples of the part size in the object.
    const auto data = payload(20 * 64 * KiB + 17);
    put(c, key, data);

    oc::GetObjectParams p;
    p.with_range(5, data.size());
    auto r = run(read_all(c, kBucket, key, p));
    ASSERT_FALSE(r.error) << r.error->debug_string();
    EXPECT_EQ(r.data, data.substr(5));
    auto gets = logged("GET", url_key(key));
    ASSERT_EQ(gets.size(), 21u);
    // The parts are fetched in parallel, so their order in the log is not fixed and the ranges are
    // looked up in a set. Range headers include their last byte: the first part is bytes=5-65540
    // and the last is bytes=1310725-1310736.
    std::set<std::string> ranges;
    for (const auto& g : gets) ranges.insert(g["headers"]["range"].get<std::string>());
    EXPECT_TRUE(ranges.contains(fmt::format("bytes=5-{}", 5 + 64 * KiB - 1)));
    EXPECT_TRUE(ranges.contains(fmt::format("bytes={}-{}", 5 + 20 * 64 * KiB, data.size() - 1)));

    // A range of exactly one part is one GET; one byte more is two parts.
    TestStore::shared().reset();
    // The reset just before emptied the request log but kept the object, so the counts below cover
    // this read alone.
    p.with_range(0, 64 * KiB);
    EXPECT_EQ(run(read_all(c, kBucket, key, p)).data, data.substr(0, 64 * KiB));
    EXPECT_EQ(logged("GET", url_key(key)).size(), 1u);
    TestStore::shared().reset();
    p.with_range(0, 64 * KiB + 1);
    EXPECT_EQ(run(read_all(c, kBucket, key, p)).data, data.substr(0, 64 * KiB + 1));
    EXPECT_EQ(logged("GET", url_key(key)).size(), 2u);
}

TEST_F(ZeltoClientTest, ReadWindowHoldsBothKindsOfBody) {
    auto cfg = store_config();
    cfg.read_part_size = 2 * MiB;
    cfg.read_backpressure = true;
    // The first window of 10 KiB is far below both ranges read here, so each read has to run into
    // an empty window before it can finish.
    cfg.initial_read_window = 10 * KiB;
    auto c = make(std::move(cfg));
    const auto key = unique_key("window");
    const auto data = payload(6 * MiB);
    put(c, key, data);

    // One streamed GET (a range of at most one part), then a parallel read.
    for (std::uint64_t end : {std::uint64_t(2 * MiB), std::uint64_t(data.size())}) {
        oc::GetObjectParams p;
        p.with_range(0, end);
        auto got = run(c->get_object(kBucket, key, p));
        ASSERT_TRUE(got);
        // The first dereference opens the expected result, the second the owning pointer. The
        // response stays owned by got, which must outlive this reference.
        auto& resp = **got;
        std::string read;
        bool saw_empty_window = false;
        for (;;) {
            auto item = run(resp.next());
            // An item has three outcomes: no value at all is the end of the stream, a value
            // holding an error is a failure or an empty window, and a value holding a part is
            // data.
            if (!item) break;
            if (!*item) {
                // An empty window is reported as an error but does not end the stream: once the
                // window is raised, the next poll goes on. Another kind of error must stop the
                // test here, because the loop would otherwise keep polling a failed stream.
                ASSERT_EQ(client_kind(item->error()), Kind::EmptyReadWindow) << item->error().debug_string();
                saw_empty_window = true;
                // The window is raised to a target position, not by an increment: what was read so
                // far plus 512 KiB. Both ranges start at byte 0, so the number of bytes read is
                // also the position in the object.
                resp.backpressure_handle()->ensure_read_window(read.size() + 512 * KiB);
                continue;
            }
            read += (*item)->data.view();
        }
        EXPECT_TRUE(saw_empty_window) << end;
        EXPECT_EQ(read, data.substr(0, end));
    }
}

TEST_F(ZeltoClientTest, MissingObjectsAndEmptyRanges) {
    auto cfg = store_config();
    cfg.read_part_size = 64 * KiB;
    auto c = make(std::move(cfg));
    const auto key = unique_key("absent");
    auto single = run(read_all(c, kBucket, key, {}));
    ASSERT_TRUE(single.error);
    EXPECT_EQ(single.error->service_error()->kind(), oc::GetObjectError::NoSuchKey);
    oc::GetObjectParams p;
    // 1 MiB with parts of 64 KiB is 16 parts, so this takes the parallel path. There get_object
    // succeeds before any answer is in, and a caller learns of the missing key from next().
    p.with_range(0, 1 * MiB);
    auto parallel = run(c->get_object(kBucket, key, p));
    ASSERT_TRUE(parallel) << "a parallel read reports a missing key from its first poll";
    auto first = run((*parallel)->next());
    ASSERT_TRUE(first && !*first);
    EXPECT_EQ(first->error().service_error()->kind(), oc::GetObjectError::NoSuchKey);

    const auto present = unique_key("present");
    put(c, present, "abc");
    // An empty range at byte 2 yields no data and no error for an object that exists. The same
    // range on the absent key below still fails with NoSuchKey, so an empty range must not be
    // answered without asking the store.
    p.with_range(2, 2);
    auto empty = run(read_all(c, kBucket, present, p));
    EXPECT_FALSE(empty.error);
    EXPECT_EQ(empty.data, "");
    auto empty_missing = run(read_all(c, kBucket, key, p));
    ASSERT_TRUE(empty_missing.error);
    EXPECT_EQ(empty_missing.error->service_error()->kind(), oc::GetObjectError::NoSuchKey);
}

TEST_F(ZeltoClientTest, RangedReadsAreExact) {
    auto cfg = store_config();
    cfg.read_part_size = 64 * KiB;
    auto c = make(std::move(cfg));
    const auto key = unique_key("short");
    const auto data = payload(100 * KiB);
    put(c, key, data);

    // A range past the end is answered with fewer bytes than asked: an error, not a short read.
    oc::GetObjectParams single;
    // 20 KiB are asked for in one GET, but the object ends at 100 KiB, so the store has 10 KiB to
    // send. The client has to compare the length it got with the length it asked for.
    single.with_range(90 * KiB, 110 * KiB);
    auto r1 = run(read_all(c, kBucket, key, single));
    ASSERT_TRUE(r1.error);
    EXPECT_EQ(client_kind(*r1.error), Kind::InternalError);
    oc::GetObjectParams parallel;
    // 200 KiB makes four parts, at 0, 64, 128 and 192 KiB. The second one gets 36 KiB instead of
    // 64, and the read stops there after handing over all 100 KiB that exist.
    parallel.with_range(0, 200 * KiB);
    auto r2 = run(read_all(c, kBucket, key, parallel));
    ASSERT_TRUE(r2.error);
    EXPECT_EQ(client_kind(*r2.error), Kind::InternalError);
    EXPECT_TRUE(r2.data == data) << "the bytes the store had, then the error";

    // A range answered with 200 and nothing: the store's answer, with its status.
    TestStore::shared().add_faults(json::array({{{"kind", "200"}, {"method", "GET"}, {"path", object_path(key)},
                                                 {"empty", true}, {"times", 1}}}));
    oc::GetObjectParams small;
    small.with_range(0, 10);
    auto r3 = run(read_all(c, kBucket, key, small));
    ASSERT_TRUE(r3.error);
    // The kind differs from the short reads above: here the answer itself does not fit the
    // request, so it is a ResponseError that keeps the status 200 in its metadata.
    EXPECT_EQ(client_kind(*r3.error), Kind::ResponseError);
    EXPECT_EQ(r3.error->meta().http_code, 200);
}

// HTTP lets a store ignore a range and answer 200 with the whole object: the range is taken
// out of the answer at once, single or in parts. An answer that cannot be the range (the
// object ends before it, a 206 longer than its own Content-Range) fails at once, with the
// store's status. Neither is asked again.
TEST_F(ZeltoClientTest, ARangeIsTakenOutOfAWholeObjectAnswer) {
    auto cfg = store_config();
    cfg.read_part_size = 64 * KiB;
    auto c = make(std::move(cfg));
    const auto key = unique_key("whole");
    const auto data = payload(300 * KiB, 5);
    put(c, key, data);
    // One way of answering a range, with the outcome expected. The number of GETs follows from the
    // part size of 64 KiB: 300 KiB needs 5, and 100 KiB + 7 to 250 KiB is just under 150 KiB and
    // needs 3.
    struct Case {
        const char* what;
        json fault;  // on every GET of the key
        std::uint64_t start, end;
        int refused;       // the status of a refused answer; 0 when served
        std::size_t gets;  // requests the read makes
    };
    const json whole = {{"kind", "whole"}};
    const Case cases[] = {
        {"the whole object", whole, 0, 300 * KiB, 0, 5},
        {"a range from byte 1", whole, 1, 40 * KiB, 0, 1},
        {"the first bytes", whole, 0, 40 * KiB, 0, 1},
        {"parts from the middle", whole, 100 * KiB + 7, 250 * KiB, 0, 3},
        {"the last byte", whole, 300 * KiB - 1, 300 * KiB, 0, 1},
        {"a range past the object", whole, 400 * KiB, 410 * KiB, 200, 1},
        {"a 206 longer than its range", {{"kind", "headers"}, {"pad", 5000}}, 10 * KiB, 20 * KiB, 206, 1},
    };
    // Replaces the back-off waits for the whole loop. Should an answer be retried after all, the
    // test does not slow down; the retry shows up in the number of GETs.
    DelayRecorder no_waits;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        TestStore::shared().reset();
        json f = k.fault;
        // The fault is set for 100 requests so that it meets every part of a read and any repeat
        // of it. A retry would get the same odd answer again instead of succeeding unnoticed.
        f.update({{"method", "GET"}, {"path", object_path(key)}, {"times", 100}});
        TestStore::shared().add_faults(json::array({f}));
        oc::GetObjectParams p;
        p.with_range(k.start, k.end);
        auto r = run(read_all(c, kBucket, key, p));
        if (k.refused == 0) {
            // The message after << is evaluated only when the check fails, so error is
            // dereferenced only when there is one.
            EXPECT_FALSE(r.error) << r.error->debug_string();
            // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on a
            // mismatch, which is up to 300 KiB each here. The size in the message is enough to
            // tell a short answer from a wrong one.
            EXPECT_TRUE(r.data == data.substr(k.start, k.end - k.start)) << r.data.size() << " bytes";
        } else {
            ASSERT_TRUE(r.error);
            EXPECT_EQ(r.error->meta().http_code, k.refused);
            EXPECT_EQ(r.data, "");
        }
        EXPECT_EQ(logged("GET", url_key(key)).size(), k.gets);
    }
}

// A store that ignores If-Match answers a conditional read with whatever the key holds: every
// conditional read compares the answer's tag with the one asked for, and another version fails
// as the store would have failed it. An answer that names no version is taken.
TEST_F(ZeltoClientTest, AConditionalReadAnsweredWithAnotherVersionFailsWithThePrecondition) {
    auto cfg = store_config();
    cfg.read_part_size = 64 * KiB;
    auto c = make(std::move(cfg));
    const auto key = unique_key("lax");
    // Both versions have the same length and differ in content alone. A length check cannot tell
    // them apart, so the tag is what has to catch the wrong version.
    const auto old_data = payload(200 * KiB, 1);
    const auto old_tag = put(c, key, old_data).etag;
    const auto new_data = payload(200 * KiB, 2);
    const auto new_tag = put(c, key, new_data).etag;
    // From here on the store serves GETs without looking at If-Match. A PreconditionFailed below
    // therefore comes from the client's own comparison of tags.
    TestStore::shared().configure({{"ignoreIfMatch", {"GET"}}});
    struct Case {
        const char* what;
        std::optional<std::pair<std::uint64_t, std::uint64_t>> range;
    };
    const Case cases[] = {
        {"a single ranged GET", std::pair<std::uint64_t, std::uint64_t>{10, 20 * KiB}},
        {"parallel parts", std::pair<std::uint64_t, std::uint64_t>{0, 200 * KiB}},
        {"the whole object", std::nullopt},
        {"an empty range", std::pair<std::uint64_t, std::uint64_t>{5, 5}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        const auto want = k.range ? new_data.substr(k.range->first, k.range->second - k.range->first) : new_data;
        // Each range is read twice: with the tag of the overwritten version, which must fail, and
        // with the current one, which must be served. The second read shows that the check does
        // not simply refuse all conditional reads.
        for (const auto& [tag, current] : {std::pair{old_tag, false}, std::pair{new_tag, true}}) {
            oc::GetObjectParams p;
            if (k.range) p.with_range(k.range->first, k.range->second);
            p.with_if_match(tag);
            auto r = run(read_all(c, kBucket, key, p));
            if (current) {
                EXPECT_FALSE(r.error) << r.error->debug_string();
                EXPECT_TRUE(r.data == want);
                continue;
            }
            ASSERT_TRUE(r.error) << "another version was taken for the one asked";
            ASSERT_TRUE(r.error->is_service_error()) << r.error->debug_string();
            EXPECT_EQ(r.error->service_error()->kind(), oc::GetObjectError::PreconditionFailed);
            // Nothing may be delivered ahead of the failure, for a caller could already have used
            // bytes of the wrong version. This also covers the empty range, where the tag is the
            // one thing left to check.
            EXPECT_EQ(r.data, "");
        }
    }

    // Bytes an overwrite keeps come from the version it started from, or from none.
    oc::PutObjectParams pinned;
    // The overwrite is tied to a version that is no longer there. It writes 1000 of 204800 bytes
    // and would have to keep the other 203800 from the old version, while the store offers those
    // of the new one.
    pinned.if_match = old_tag;
    auto w = run(c->put_object_overwrite(kBucket, key, 200 * KiB, pinned));
    ASSERT_TRUE(w) << w.error().debug_string();
    ASSERT_TRUE(run((*w)->write(orvek_base::as_bytes(std::string(1000, 'w')))));
    // Opening the writer and writing to it succeed; the mismatch has to surface at the latest
    // here, before anything replaces the object. The content check after it confirms that the new
    // version is untouched.
    EXPECT_FALSE(run((*w)->complete())) << "the tail of another version was kept";
    EXPECT_TRUE(content(c, key) == new_data);

    // An answer without a tag cannot be told apart.
    TestStore::shared().add_faults(json::array(
        {{{"kind", "headers"}, {"method", "GET"}, {"path", object_path(key)}, {"drop_headers", {"ETag"}}}}));
    oc::GetObjectParams p;
    // The tag asked for is the old one and the bytes are the new ones, yet the read succeeds:
    // without an ETag in the answer there is nothing to compare.
    p.with_range(0, 10).with_if_match(old_tag);
    auto untagged = run(read_all(c, kBucket, key, p));
    EXPECT_FALSE(untagged.error);
    EXPECT_TRUE(untagged.data == new_data.substr(0, 10));
}

// A server, or a proxy in front of it, may answer with the tag of the version asked for spelled
// another way (weak, or its hex in upper case): that is the version asked for, whether the
// store honours If-Match or not, and a tag learnt from such an answer (the first of parallel
// parts) is named as it came. Another version's tag, however spelled, still fails with the
// precondition.
TEST_F(ZeltoClientTest, AConditionalReadTakesItsTagSpelledAnotherWay) {
    auto cfg = store_config();
    cfg.read_part_size = 32 * KiB;
    auto c = make(std::move(cfg));
    const auto key = unique_key("spelled");
    // The old and new versions are equally long, so a stale read shows only in the tag or the
    // content. With parts of 32 KiB, 400 KiB makes 13 parts.
    const auto old_tag = put(c, key, payload(400 * KiB, 3)).etag;
    const auto data = payload(400 * KiB, 4);
    const auto tag = put(c, key, data).etag;
    using Range = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
    struct Read {
        const char* what;
        Range range;
    };
    const Read reads[] = {
        {"a single ranged GET", Range({10, 20 * KiB})},
        {"parallel parts", Range({0, 400 * KiB})},  // more than are asked for at once
        {"the whole object", std::nullopt},
        {"an empty range", Range({5, 5})},
    };
    struct Case {
        const char* what;
        // Without a value the read is unconditional. Parallel parts then take their condition from
        // the tag of the first answer, so this case also covers a weak or upper-case tag that is
        // sent back to the store.
        std::optional<oc::ETag> if_match;
        bool served;
    };
    const Case cases[] = {{"its own tag", tag, true}, {"no tag", std::nullopt, true}, {"another version's", old_tag, false}};
    for (const char* spelling : {"weak", "upper"}) {
        for (const bool ignored : {false, true}) {
            // Both settings are given on each pass, with an empty list when the condition is
            // honoured, so the choice of the pass before does not carry over. Two spellings, two
            // ways of treating If-Match, four reads and three tags make 48 reads.
            TestStore::shared().configure(
                {{"etagSpelling", spelling}, {"ignoreIfMatch", ignored ? json::array({"GET"}) : json::array()}});
            for (const auto& r : reads) {
                for (const auto& k : cases) {
                    SCOPED_TRACE(fmt::format("{}, If-Match {}: {}, {}", spelling, ignored ? "ignored" : "honoured",
                                             r.what, k.what));
                    oc::GetObjectParams p;
                    if (r.range) p.with_range(r.range->first, r.range->second);
                    if (k.if_match) p.with_if_match(*k.if_match);
                    auto got = run(read_all(c, kBucket, key, p));
                    if (k.served) {
                        EXPECT_FALSE(got.error) << got.error->debug_string();
                        // Without a range the expectation is the whole object; for {5, 5} it is
                        // substr(5, 0), the empty string.
                        EXPECT_TRUE(got.data == (r.range ? data.substr(r.range->first, r.range->second - r.range->first) : data));
                        continue;
                    }
                    ASSERT_TRUE(got.error) << "another version was taken for the one asked";
                    ASSERT_TRUE(got.error->is_service_error()) << got.error->debug_string();
                    EXPECT_EQ(got.error->service_error()->kind(), oc::GetObjectError::PreconditionFailed);
                    EXPECT_EQ(got.data, "");
                }
            }
        }
    }

    // The bytes an overwrite keeps are read under its condition too.
    for (const char* spelling : {"weak", "upper"}) {
        SCOPED_TRACE(spelling);
        TestStore::shared().configure({{"etagSpelling", spelling}});
        const auto kept = unique_key("kept");
        const auto base = payload(200 * KiB, 5);
        oc::PutObjectParams pinned;
        pinned.if_match = put(c, kept, base).etag;
        auto w = run(c->put_object_overwrite(kBucket, kept, base.size(), pinned));
        ASSERT_TRUE(w) << w.error().debug_string();
        // 1000 bytes replace the beginning, and the rest up to 204800 has to be read back from the
        // pinned version. Those reads compare tags too, so a comparison letter by letter would
        // fail the overwrite although nobody changed the object.
        ASSERT_TRUE(run((*w)->write(orvek_base::as_bytes(std::string(1000, 'w')))));
        auto done = run((*w)->complete());
        EXPECT_TRUE(done) << done.error().debug_string();
        EXPECT_TRUE(content(c, kept) == std::string(1000, 'w') + base.substr(1000));
    }
}

TEST_F(ZeltoClientTest, FailedSingleGetStaysFailed) {
    auto c = make();
    const auto key = unique_key("cut");
    put(c, key, payload(2 * MiB));
    TestStore::shared().add_faults(
        json::array({{{"kind", "short"}, {"method", "GET"}, {"path", object_path(key)}, {"times", 1}}}));
    auto got = run(c->get_object(kBucket, key, {}));
    ASSERT_TRUE(got);
    // Bytes are counted up to the first error. Arriving data is fine as long as there is less than
    // the full 2 MiB, because a caller learns from the error that it is incomplete.
    std::size_t bytes = 0;
    std::optional<oc::ObjectClientError<oc::GetObjectError>> error;
    // The bound ends the test if the stream goes on yielding items without ever reporting the cut
    // connection.
    for (int i = 0; i < 10000 && !error; ++i) {
        auto item = run((*got)->next());
        ASSERT_TRUE(item) << "the stream ended without its error after " << bytes << " bytes";
        if (*item) bytes += (**item).data.size();
        else error = item->error();
    }
    ASSERT_TRUE(error);
    EXPECT_LT(bytes, 2 * MiB);
    // Polls after the error must give an error again. A reader that goes on polling and takes the
    // end of the stream for success would otherwise accept the truncated object.
    for (int i = 0; i < 3; ++i) {
        auto again = run((*got)->next());
        ASSERT_TRUE(again && !*again) << "a failed stream must not end as if complete";
    }
}

// A part's bytes are yielded as they arrive: parts fetched at once share the bandwidth, so a
// reader that waited for the first part whole would wait for most of the read. Here the first
// part's answer sends its first bytes and then nothing: the reader still gets those.
TEST_F(ZeltoClientTest, APartsBytesComeBeforeThePartIsWhole) {
    auto cfg = store_config();
    cfg.read_part_size = 1 * MiB;
    auto c = make(std::move(cfg));
    const auto key = unique_key("streamed");
    const auto data = payload(3 * MiB, 7);
    put(c, key, data);
    // The fault is tied to the range of the first 1 MiB part, whose last byte is 1048575. The
    // other two parts are answered normally, so the reader cannot be served from a part that
    // merely came earlier in the object.
    TestStore::shared().add_faults(json::array({{{"kind", "stall"},
                                                 {"method", "GET"},
                                                 {"path", object_path(key)},
                                                 {"range", "bytes=0-1048575"},
                                                 {"after", 100 * KiB}}}));
    oc::GetObjectParams p;
    p.with_range(0, data.size());
    auto got = run(c->get_object(kBucket, key, p));
    ASSERT_TRUE(got);
    // Collects at least want bytes, or fewer if the stream ends or fails first. The caller has to
    // check for an empty result. It borrows the response, which within keeps alive until this has
    // finished.
    auto first_bytes = [](oc::GetObjectResponse* resp, std::size_t want) -> boost::asio::awaitable<std::string> {
        std::string read;
        while (read.size() < want) {
            auto item = co_await resp->next();
            if (!item || !*item) break;
            read += (**item).data.view();
        }
        co_return read;
    };
    // The answer is given up inside the task: its stalled connection would keep the loop busy.
    auto within = [&](std::unique_ptr<oc::GetObjectResponse> resp)
        -> boost::asio::awaitable<std::optional<std::string>> {
        using namespace boost::asio::experimental::awaitable_operators;
        // A real timer of 20 s bounds the wait, since the stalled part never completes by itself.
        // The || operator finishes with whichever side is done first and cancels the other; index
        // 0 is the read and index 1 the timer.
        boost::asio::steady_timer limit(co_await boost::asio::this_coro::executor, std::chrono::seconds(20));
        auto r = co_await (first_bytes(resp.get(), 1) || limit.async_wait(boost::asio::use_awaitable));
        resp.reset();
        if (r.index() == 0) co_return std::get<0>(std::move(r));
        co_return std::nullopt;
    };
    auto read = run(within(std::move(*got)));
    ASSERT_TRUE(read) << "the part's first bytes were held back until the part was whole";
    ASSERT_FALSE(read->empty());
    // The stalled answer sent no more than 100 KiB, so a longer result would hold bytes that
    // belong to a later part, delivered out of order.
    EXPECT_LE(read->size(), 100 * KiB);
    EXPECT_TRUE(*read == data.substr(0, read->size()));
}

// Replaces the object while the first part of a parallel read waits for its retry.
boost::asio::awaitable<void> replace_object(std::shared_ptr<zc::ZeltoClient> c, std::string key, std::string data) {
    auto r = co_await c->put_object_single(kBucket, key, {}, Bytes::copy_from(data));
    EXPECT_TRUE(r);
}

TEST_F(ZeltoClientTest, ParallelReadOfAReplacedObjectFailsWithThePrecondition) {
    auto cfg = store_config();
    cfg.read_part_size = 64 * KiB;
    auto c = make(std::move(cfg));
    const auto key = unique_key("replaced");
    const auto old_data = payload(16 * 64 * KiB, 1);
    const auto new_data = payload(16 * 64 * KiB, 2);
    put(c, key, old_data);

    // Parts launched before the first one arrives carry no condition; a 503 on one of them
    // makes its retry see the new version: the tag check must catch it.
    TestStore::shared().add_faults(
        json::array({{{"kind", "503"}, {"method", "GET"}, {"path", object_path(key)}, {"times", 1}}}));
    // The sleeper stands in for the back-off and overwrites the object instead of waiting. The
    // retried part is thus bound to be answered from the new version, without a race to hope for.
    zc::retry::ScopedSleeper sleeper([&](zc::retry::Duration) { return replace_object(c, key, new_data); });
    oc::GetObjectParams p;
    p.with_range(0, old_data.size());
    auto r = run(read_all(c, kBucket, key, p));
    ASSERT_TRUE(r.error) << "mixed versions were delivered";
    ASSERT_TRUE(r.error->is_service_error()) << r.error->debug_string();
    EXPECT_EQ(r.error->service_error()->kind(), oc::GetObjectError::PreconditionFailed);

    // The store's own fault: the object is replaced while a part is being answered.
    TestStore::shared().add_faults(
        json::array({{{"kind", "replace"}, {"method", "GET"}, {"path", object_path(key)}, {"times", 1}}}));
    // The object now holds new_data, which is as long as old_data, so the same range still fits.
    // What changes is the moment of the overwrite: no retry is involved this time.
    auto replaced = run(read_all(c, kBucket, key, p));
    ASSERT_TRUE(replaced.error) << "mixed versions were delivered";
    ASSERT_TRUE(replaced.error->is_service_error()) << replaced.error->debug_string();
    EXPECT_EQ(replaced.error->service_error()->kind(), oc::GetObjectError::PreconditionFailed);

    // Parts launched after the first one arrived carry its tag.
    auto cfg2 = store_config();
    cfg2.read_part_size = 64 * KiB;
    cfg2.read_backpressure = true;
    // A window of one byte holds back the parts behind the first. They are launched after its tag
    // is known, unlike in the reads above, where parts go out together.
    cfg2.initial_read_window = 1;
    auto windowed = make(std::move(cfg2));
    auto got = run(windowed->get_object(kBucket, key, p));
    ASSERT_TRUE(got);
    // The whole first part, which may come in more than one piece.
    for (std::size_t have = 0; have < 64 * KiB;) {
        auto first = run((*got)->next());
        ASSERT_TRUE(first && *first) << have;
        have += (**first).data.size();
    }
    put(c, key, payload(16 * 64 * KiB, 3));
    (*got)->backpressure_handle()->ensure_read_window(UINT64_MAX);
    // The window is open all the way now, so the remaining parts are requested from an object that
    // has been replaced. They name the first part's tag, and the store itself turns them down.
    auto second = run((*got)->next());
    ASSERT_TRUE(second && !*second);
    EXPECT_EQ(second->error().service_error()->kind(), oc::GetObjectError::PreconditionFailed);
    auto conditional = logged("GET", url_key(key));
    ASSERT_FALSE(conditional.empty());
    // The last GET in the log belongs to the parts launched after the overwrite. Its if-match
    // header shows that the refusal came from the condition and not merely from a later
    // comparison.
    EXPECT_TRUE(conditional.back()["headers"].contains("if-match"));
}

TEST_F(ZeltoClientTest, HeadAnswersWithoutSizeOrTagAreErrors) {
    auto c = make();
    const auto key = unique_key("head");
    put(c, key, "12345");
    // Each header is dropped in turn on three answers, which is as many HEADs as the client sends
    // for a throttled one. An answer without size or tag must not be passed on with a made-up 0 or
    // an empty tag.
    for (const char* header : {"etag", "content-length"}) {
        TestStore::shared().add_faults(json::array(
            {{{"kind", "headers"}, {"method", "HEAD"}, {"path", object_path(key)}, {"drop_headers", {header}}, {"times", 3}}}));
        auto r = run(c->head_object(kBucket, key, {}));
        ASSERT_FALSE(r) << header << ": " << r->size << " " << r->etag.as_str();
        EXPECT_EQ(client_kind(r.error()), Kind::InternalError) << header;
        // Drops whatever is left of the three faults, so that the pass for the next header meets
        // its own fault alone.
        TestStore::shared().reset();
    }
}

TEST_F(ZeltoClientTest, ListingPagesDelimitersAndPageSize) {
    auto c = make();
    const auto dir = unique_key("");
    // With "/" as the delimiter the five keys fold into the prefixes a/ and c/ and the plain
    // objects b and d. Without it, all five are listed.
    for (const char* k : {"a/1", "a/2", "b", "c/x", "d"}) put(c, dir + k, k);
    auto top = run(c->list_objects(kBucket, std::nullopt, "/", 0, dir));
    ASSERT_TRUE(top);
    EXPECT_EQ(top->common_prefixes, (std::vector<std::string>{dir + "a/", dir + "c/"}));
    ASSERT_EQ(top->objects.size(), 2u);
    EXPECT_EQ(top->objects[0].key, dir + "b");

    std::vector<std::string> keys;
    std::optional<std::string> token;
    int pages = 0;
    // Five keys at two to a page come as 2, 2 and 1, so there are three pages and the last has no
    // token. The limit of 10 ends the loop if a token is returned for ever.
    do {
        auto page = run(c->list_objects(kBucket, token, "", 2, dir));
        ASSERT_TRUE(page) << page.error().debug_string();
        for (auto& o : page->objects) keys.push_back(o.key);
        token = page->next_continuation_token;
        ++pages;
    } while (token && pages < 10);
    EXPECT_EQ(pages, 3);
    EXPECT_EQ(keys.size(), 5u);

    // A page size above 1000 is clamped, not refused.
    auto large = run(c->list_objects(kBucket, std::nullopt, "", 100000, dir));
    ASSERT_TRUE(large) << large.error().debug_string();
    EXPECT_EQ(large->objects.size(), 5u);
    EXPECT_FALSE(logged("GET", "max-keys=1000").empty());

    auto missing = run(c->list_objects("no-such-bucket", std::nullopt, "", 0, ""));
    ASSERT_FALSE(missing);
    // A missing bucket must be told apart from an empty listing, which would be a success without
    // objects.
    EXPECT_EQ(missing.error().service_error()->kind(), oc::ListObjectsError::NoSuchBucket);
}

TEST_F(ZeltoClientTest, ListingWithMetadataNormalisesKeys) {
    auto c = make();
    const auto key = unique_key("meta");
    // The two keys take different paths: an ordinary one comes back in lower case, while the one
    // starting with xattr- keeps its case, since lowering it would change the name.
    put(c, key, "x", {{"Mixed-Case", "1"}, {"xattr-AbC", "2"}});
    auto page = run(c->list_objects_with_metadata(kBucket, std::nullopt, "", 0, key));
    ASSERT_TRUE(page);
    ASSERT_EQ(page->objects.size(), 1u);
    ASSERT_TRUE(page->objects[0].user_metadata);
    EXPECT_EQ(*page->objects[0].user_metadata, (oc::Metadata{{"mixed-case", "1"}, {"xattr-AbC", "2"}}));
}

// ---- Writes --------------------------------------------------------------------------------

TEST_F(ZeltoClientTest, ConditionalSinglePutSendsIfMatch) {
    auto c = make();
    const auto key = unique_key("cond");
    auto first = put(c, key, "one");
    oc::PutObjectSingleParams p;
    p.if_match = first.etag;
    ASSERT_TRUE(run(c->put_object_single(kBucket, key, p, Bytes::copy_from("two"))));
    auto sent = logged("PUT", url_key(key));
    ASSERT_FALSE(sent.empty());
    // as_str() holds the tag without quotes, and the header needs them. The log also has the
    // first, unconditional PUT, so the last entry is the one to look at.
    EXPECT_EQ(sent.back()["headers"]["if-match"], "\"" + first.etag.as_str() + "\"");

    // A tag that matches no version is refused by the store. The read afterwards checks that the
    // refused body "three" did not replace "two".
    p.if_match = oc::ETag::from("not-the-tag");
    auto refused = run(c->put_object_single(kBucket, key, p, Bytes::copy_from("three")));
    ASSERT_FALSE(refused);
    ASSERT_TRUE(refused.error().is_service_error()) << refused.error().debug_string();
    EXPECT_EQ(refused.error().service_error()->kind(), oc::PutObjectError::PreconditionFailed);
    EXPECT_EQ(content(c, key), "two");
}

TEST_F(ZeltoClientTest, FiveHundredOnASinglePutFailsAtOnce) {
    auto c = make();
    const auto key = unique_key("err");
    // The fault is there for five requests, so a client that retried would keep failing and leave
    // more than one PUT in the log. A 500 is not retried on this path, unlike the 503 of the next
    // test.
    TestStore::shared().add_faults(
        json::array({{{"kind", "500"}, {"method", "PUT"}, {"path", object_path(key)}, {"times", 5}}}));
    DelayRecorder rec;
    auto r = run(c->put_object_single(kBucket, key, {}, Bytes::copy_from("x")));
    ASSERT_FALSE(r);
    EXPECT_EQ(client_kind(r.error()), Kind::InternalError);
    EXPECT_EQ(logged("PUT", url_key(key)).size(), 1u);
    EXPECT_TRUE(rec.delays.empty());
}

TEST_F(ZeltoClientTest, ThrottlingIsRetriedWithTheRuleDelays) {
    auto c = make();
    const auto key = unique_key("slow");
    TestStore::shared().add_faults(
        json::array({{{"kind", "503"}, {"method", "PUT"}, {"path", object_path(key)}, {"times", 2}}}));
    DelayRecorder rec;
    ASSERT_TRUE(run(c->put_object_single(kBucket, key, {}, Bytes::copy_from("x"))));
    // Two 503 answers cost two waits, the second twice as long as the first, and the third attempt
    // succeeds. The recorder keeps the test from spending those 1.5 s.
    EXPECT_EQ(rec.delays, (std::vector<zc::retry::Duration>{milliseconds(500), milliseconds(1000)}));

    TestStore::shared().add_faults(
        json::array({{{"kind", "503"}, {"method", "HEAD"}, {"path", object_path(key)}, {"times", 5}}}));
    rec.delays.clear();
    auto head = run(c->head_object(kBucket, key, {}));
    ASSERT_FALSE(head);
    EXPECT_EQ(client_kind(head.error()), Kind::Throttled);
    // Three attempts have two waits between them. After the last attempt there is no further wait;
    // the throttling is reported as it is, although the fault had two more answers to give.
    EXPECT_EQ(rec.delays.size(), 2u);
    EXPECT_EQ(logged("HEAD", url_key(key)).size(), 3u);
}

TEST_F(ZeltoClientTest, BufferedWriterSinglePutAndParts) {
    auto cfg = store_config();
    cfg.write_part_size = 5 * MiB;
    auto c = make(std::move(cfg));
    const auto small_key = unique_key("small");
    auto w = run(c->put_object(kBucket, small_key, {}));
    ASSERT_TRUE(w);
    // Nine bytes are far below the 5 MiB part size, so they stay in the buffer until complete().
    // The object then goes out in one PUT, and the log must show no multipart upload being opened.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(run((*w)->write(orvek_base::as_bytes("abc"))));
    EXPECT_TRUE(logged("PUT", url_key(small_key)).empty()) << "nothing is sent before a part fills";
    ASSERT_TRUE(run((*w)->complete()));
    EXPECT_EQ(content(c, small_key), "abcabcabc");
    EXPECT_TRUE(logged("POST", "uploads").empty());

    const auto key = unique_key("parts");
    // 12.5 MiB with parts of 5 MiB is 5, 5 and 2.5 MiB: three parts from one single write, so the
    // writer has to split what it is given.
    const auto data = payload(12 * MiB + 512 * KiB);
    oc::PutObjectParams params;
    params.trailing_checksums = oc::PutObjectTrailingChecksums::Enabled;
    auto w2 = run(c->put_object(kBucket, key, params));
    ASSERT_TRUE(w2);
    ASSERT_TRUE(run((*w2)->write(orvek_base::as_bytes(data))));
    auto done = run((*w2)->complete());
    ASSERT_TRUE(done) << done.error().debug_string();
    EXPECT_FALSE(done->etag.empty());
    EXPECT_EQ(content(c, key), data);
    auto parts = logged("PUT", "partNumber=");
    ASSERT_EQ(parts.size(), 3u);
    // With trailing checksums enabled each part carries its own CRC32C, the short last one
    // included.
    for (const auto& p : parts) EXPECT_TRUE(p["headers"].contains("x-amz-checksum-crc32c"));

    // A writer completed without a write must still succeed, although no part was ever filled.
    auto empty = run(c->put_object(kBucket, unique_key("empty"), {}));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(run((*empty)->complete()));
}

TEST_F(ZeltoClientTest, OverwriteKeepsTheTailOfTheVersionItStartedFrom) {
    auto cfg = store_config();
    cfg.write_part_size = 5 * MiB;
    auto c = make(std::move(cfg));

    // A small tail is fetched and sent with the written bytes in one PUT.
    const auto key = unique_key("small");
    const auto old_data = payload(4 * MiB, 1);
    put(c, key, old_data);
    auto w = run(c->put_object_overwrite(kBucket, key, old_data.size(), {}));
    ASSERT_TRUE(w);
    // 1 MiB is written over a 4 MiB object, so 3 MiB have to be kept. The total is below the 5 MiB
    // part size and fits in one PUT.
    const auto head = payload(MiB, 2);
    ASSERT_TRUE(run((*w)->write(orvek_base::as_bytes(head))));
    ASSERT_TRUE(run((*w)->complete()));
    EXPECT_EQ(content(c, key), head + old_data.substr(MiB));
    // The read in content() also appears in the log, but later; the first GET is the writer's
    // fetch of the tail. It carries If-Match although the parameters set none, so the writer
    // pinned the version by itself.
    auto fetches = logged("GET", url_key(key));
    ASSERT_FALSE(fetches.empty());
    EXPECT_TRUE(fetches.front()["headers"].contains("if-match"));

    // A large tail: a padded part, then copies on the store, all pinned to the first version.
    const auto big = unique_key("big");
    const auto big_data = payload(12 * MiB, 3);
    put(c, big, big_data);
    auto w2 = run(c->put_object_overwrite(kBucket, big, big_data.size(), {}));
    ASSERT_TRUE(w2);
    // 6 MiB is one whole part of 5 MiB and 1 MiB over. S3 accepts a part below 5 MiB only as the
    // last, so the remainder has to be filled up from the old object before copied parts can
    // follow.
    const auto written = payload(6 * MiB, 4);
    ASSERT_TRUE(run((*w2)->write(orvek_base::as_bytes(written))));
    auto done = run((*w2)->complete());
    ASSERT_TRUE(done) << done.error().debug_string();
    EXPECT_EQ(content(c, big), written + big_data.substr(6 * MiB));
    auto copies = logged("PUT", url_key(big) + "?partNumber");
    // The filter matches the uploaded parts as well as the copied ones, and the condition is
    // checked on the copies alone. The flag keeps the loop from passing when there was no copy at
    // all.
    bool copied = false;
    for (const auto& p : copies)
        if (p["headers"].contains("x-amz-copy-source")) {
            copied = true;
            EXPECT_TRUE(p["headers"].contains("x-amz-copy-source-if-match"));
        }
    EXPECT_TRUE(copied);

    // A writer whose object was replaced before it completed fails instead of mixing versions.
    auto w3 = run(c->put_object_overwrite(kBucket, key, 4 * MiB, {}));
    ASSERT_TRUE(w3);
    // The object is replaced after the writer was opened and before the first write. The version
    // that counts is the one found at opening, so the writer must fail here even though no byte
    // had been written yet.
    put(c, key, payload(4 * MiB, 9));
    ASSERT_TRUE(run((*w3)->write(orvek_base::as_bytes("x"))));
    EXPECT_FALSE(run((*w3)->complete()));

    // A tail that is not all there is an error, not a shorter object.
    const auto short_key = unique_key("short-tail");
    const auto short_data = payload(100, 7);
    put(c, short_key, short_data);
    // The caller claims 200 bytes and the object has 100. Opening the writer already fails, so
    // there is nothing to abort and the stored object stays as it was.
    auto w4 = run(c->put_object_overwrite(kBucket, short_key, 200, {}));
    ASSERT_FALSE(w4);
    EXPECT_EQ(client_kind(w4.error()), Kind::InternalError);
    EXPECT_EQ(content(c, short_key), short_data);
}

TEST_F(ZeltoClientTest, AppendKeepsTheHead) {
    auto cfg = store_config();
    cfg.write_part_size = 5 * MiB;
    auto c = make(std::move(cfg));
    // The three sizes cover the ways the head can be kept: nothing to keep, with no object there
    // at all; 1 MiB, too small to be an S3 part of its own in front of others; and 6 MiB, more
    // than one part.
    for (std::size_t existing : {std::size_t(0), std::size_t(MiB), std::size_t(6 * MiB)}) {
        const auto key = unique_key("append");
        const auto old_data = payload(existing, 5);
        if (existing > 0) put(c, key, old_data);
        auto w = run(c->put_object_append(kBucket, key, existing, {}));
        ASSERT_TRUE(w) << w.error().debug_string();
        const auto more = payload(2 * MiB, 6);
        ASSERT_TRUE(run((*w)->write(orvek_base::as_bytes(more))));
        auto done = run((*w)->complete());
        ASSERT_TRUE(done) << existing << ": " << done.error().debug_string();
        EXPECT_EQ(content(c, key), old_data + more) << existing;
    }

    // Kept bytes that are not all there are an error, not a shorter object.
    const auto key = unique_key("short-head");
    put(c, key, payload(100));
    auto w = run(c->put_object_append(kBucket, key, 200, {}));
    ASSERT_FALSE(w);
    EXPECT_EQ(client_kind(w.error()), Kind::InternalError);

    // A space cannot be part of a header name, so the request cannot be built. The append fails
    // when it is opened and names the offending key in its text.
    oc::PutObjectParams bad;
    bad.object_metadata = {{"a b", "x"}};
    auto refused = run(c->put_object_append(kBucket, key, 0, bad));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().client_error()->to_string(),
              "Failed to construct request: invalid object metadata header for key \"a b\"");
}

// A store may complete an upload of part copies without naming the object's tag: it is asked
// once, and taken only when the object there is the upload's.
TEST_F(ZeltoClientTest, ACompletionThatNamesNoTagHasItAskedOnce) {
    auto cfg = store_config();
    cfg.write_part_size = 5 * MiB;
    auto c = make(std::move(cfg));
    TestStore::shared().configure({{"untaggedCopyCompletion", true}});
    struct Case {
        const char* what;
        // A null value means no fault: the HEAD gets the true answer and the tag is learnt. In the
        // other two cases the upload still counts as completed, only its tag stays empty.
        json head_fault;  // on the HEAD after the completion
        bool learnt;
    };
    const Case cases[] = {
        {"the upload's object", json(), true},
        {"another object by then", {{"kind", "headers"}, {"set_headers", {{"ETag", "\"0123456789abcdef0123456789abcdef-2\""}}}}, false},
        {"no answer", {{"kind", "500"}}, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        const auto key = unique_key("append");
        put(c, key, payload(6 * MiB, 5));
        auto w = run(c->put_object_append(kBucket, key, 6 * MiB, {}));
        ASSERT_TRUE(w) << w.error().debug_string();
        ASSERT_TRUE(run((*w)->write(orvek_base::as_bytes(payload(MiB, 6)))));
        // HEADs sent while the writer was opened are counted beforehand, so the later check sees
        // just the one sent for the completion. One more is allowed, even when it is answered with
        // a 500.
        const auto heads = logged("HEAD", url_key(key)).size();
        if (!k.head_fault.is_null()) {
            // The fault names no count and is spent by one request. The test's own HEAD further
            // down therefore gets the real answer and can serve as the reference.
            json f = k.head_fault;
            f.update({{"method", "HEAD"}, {"path", object_path(key)}});
            TestStore::shared().add_faults(json::array({f}));
        }
        auto done = run((*w)->complete());
        ASSERT_TRUE(done) << done.error().debug_string();
        EXPECT_EQ(logged("HEAD", url_key(key)).size(), heads + 1);
        auto head = run(c->head_object(kBucket, key, {}));
        ASSERT_TRUE(head);
        // An unknown tag is returned empty instead of guessed. Returning the tag of an object that
        // replaced the upload would let a later conditional request act on the wrong version.
        EXPECT_EQ(done->etag.as_str(), k.learnt ? head->etag.as_str() : "");
    }
}

// ---- Uploads from files ----------------------------------------------------------------------

orvek_base::SharedFile temp_file(const std::string& data) {
    // mkstemp writes the chosen name into this buffer, so it has to be a writable array. The name
    // is unlinked straight away: the file then exists through its descriptor alone and leaves
    // nothing behind when that is closed, even after a crash.
    char name[] = "/tmp/orvek-client-test-XXXXXX";
    int fd = ::mkstemp(name);
    ::unlink(name);
    auto f = std::make_shared<orvek_base::File>(fd);
    EXPECT_TRUE(f->write_all_at(orvek_base::as_bytes(data), 0));
    return f;
}

TEST_F(ZeltoClientTest, UploadFromFile) {
    auto cfg = store_config();
    cfg.write_part_size = 5 * MiB;
    auto c = make(std::move(cfg));
    // The sizes sit around the limit: an empty file and one of exactly 5 MiB go out in one PUT,
    // while a single byte more opens a multipart upload. 17 MiB gives three whole parts and a
    // short one.
    for (std::size_t size : {std::size_t(0), std::size_t(5 * MiB), std::size_t(5 * MiB + 1), std::size_t(17 * MiB)}) {
        const auto key = unique_key("file");
        const auto data = payload(size, 11);
        auto r = run(c->put_object_from_file(kBucket, key, {}, temp_file(data), size));
        ASSERT_TRUE(r) << size << ": " << r.error().debug_string();
        EXPECT_EQ(content(c, key), data) << size;
        EXPECT_EQ(logged("POST", url_key(key) + "?uploads").size(), size > 5 * MiB ? 1u : 0u) << size;
    }
}

TEST_F(ZeltoClientTest, FailedFilePartAbortsTheUpload) {
    auto cfg = store_config();
    cfg.write_part_size = 5 * MiB;
    auto c = make(std::move(cfg));
    const auto key = unique_key("fail");
    // 12 MiB is three parts, and the second is refused. The upload must then be aborted, since the
    // parts already stored would otherwise stay on the store as an unfinished upload.
    TestStore::shared().add_faults(json::array(
        {{{"kind", "403"}, {"code", "AccessDenied"}, {"method", "PUT"}, {"path", object_path(key)}, {"query", "partNumber=2"}, {"times", 1}}}));
    auto r = run(c->put_object_from_file(kBucket, key, {}, temp_file(payload(12 * MiB)), 12 * MiB));
    ASSERT_FALSE(r);
    EXPECT_EQ(logged("DELETE", url_key(key) + "?uploadId").size(), 1u);
    EXPECT_TRUE(logged("POST", url_key(key) + "?uploadId").empty()) << "no completion after a failed part";
}

// A store whose body limit is below the part size refuses every part alike: the upload fails
// at the first refusal, with the store's status (so nothing above retries it) and a text that
// names the refusal and the setting that lowers the part size.
TEST_F(ZeltoClientTest, APartRefusedAsTooLargeFailsAtOnce) {
    auto cfg = store_config();
    cfg.write_part_size = 5 * MiB;
    auto c = make(std::move(cfg));
    const auto key = unique_key("limit");
    TestStore::shared().configure({{"bodyLimit", 1 * MiB}});
    auto r = run(c->put_object_from_file(kBucket, key, {}, temp_file(payload(12 * MiB)), 12 * MiB));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().meta().http_code, 413);
    const std::string text = r.error().client_error()->to_string();
    EXPECT_NE(text.find("HTTP 413"), std::string::npos) << text;
    EXPECT_NE(text.find("write_part_size"), std::string::npos) << text;
    // At most one, not exactly one: the refusal of another part may end the upload before part 1
    // is sent. Two would mean that a refused part was tried again.
    EXPECT_LE(logged("PUT", url_key(key) + "?partNumber=1").size(), 1u) << "a refused part is not sent again";
}

TEST_F(ZeltoClientTest, ResetPartResumes) {
    auto cfg = store_config();
    cfg.write_part_size = 5 * MiB;
    auto c = make(std::move(cfg));
    const auto key = unique_key("reset");
    // The connection breaks after a megabyte of the part's body has gone out.
    TestStore::shared().add_faults(json::array({{{"kind", "reset"}, {"method", "PUT"}, {"path", object_path(key)},
                                                 {"query", "partNumber=1"}, {"after", 1 << 20}, {"times", 1}}}));
    DelayRecorder rec;
    // Collects log records of level Warn for the scope of sub. The retry is visible to a caller in
    // no other way, as the upload succeeds.
    auto capture = std::make_shared<orvek_base::log::CaptureSubscriber>(orvek_base::log::Level::Warn);
    orvek_base::log::ScopedSubscriber sub(capture);
    const auto data = payload(11 * MiB, 3);
    auto r = run(c->put_object_from_file(kBucket, key, {}, temp_file(data), data.size()));
    ASSERT_TRUE(r) << r.error().debug_string();
    EXPECT_EQ(content(c, key), data);
    auto warnings = capture->find("upload_part failed transiently; retrying");
    // Exactly one warning is expected, for the first attempt at part 1. The fault is spent after
    // one request, so the second attempt gets through.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(*warnings[0].field("part"), "1");
    EXPECT_EQ(*warnings[0].field("attempt"), "1");
}

boost::asio::awaitable<void> broken_backoff(zc::retry::Duration) {
    // The co_return below makes this function a coroutine. The exception is therefore raised when
    // the retry loop awaits the result, inside the part's task, and not at the call that creates
    // it.
    throw std::runtime_error("the back-off broke");
    co_return;
}

// Anything that throws inside a part's task (here the back-off after a throttled part) fails
// the upload; the upload waiting for that part used to wait for ever.
TEST_F(ZeltoClientTest, APartTaskThatThrowsFailsTheUpload) {
    auto cfg = store_config();
    cfg.write_part_size = 5 * MiB;
    auto c = make(std::move(cfg));
    zc::retry::ScopedSleeper sleeper(broken_backoff);
    const auto key = unique_key("throws");
    TestStore::shared().add_faults(json::array(
        {{{"kind", "503"}, {"method", "PUT"}, {"path", object_path(key)}, {"query", "partNumber=2"}, {"times", 1}}}));
    // The bound turns an upload that hangs into a failed test: run_within gives no value when the
    // time is up, which is a different outcome from the error the upload itself must return.
    auto r = run_within(c->put_object_from_file(kBucket, key, {}, temp_file(payload(12 * MiB)), 12 * MiB),
                        std::chrono::seconds(60));
    ASSERT_TRUE(r.has_value()) << "the upload never returned";
    ASSERT_FALSE(*r);
    EXPECT_EQ(client_kind(r->error()), Kind::InternalError);
    // The text of the exception has to reach the caller, and the upload must have been aborted
    // just as after a refused part.
    EXPECT_NE(r->error().client_error()->to_string().find("the back-off broke"), std::string::npos);
    EXPECT_EQ(logged("DELETE", url_key(key) + "?uploadId").size(), 1u);
}

// A credentials source that moves the clock forward while a request is in flight, the way a
// long transfer does.
class SlowTransfer final : public zelto::s3::creds::Provider {
public:
    explicit SlowTransfer(std::shared_ptr<orvek_base::ManualClock> clock) : clock_(std::move(clock)) {}
    std::string debug_string() const override { return "SlowTransfer"; }
    // Hands out the test store's own keys, so requests signed through this source are accepted.
    // Only the time spent on getting them is out of the ordinary.
    zelto::s3::creds::Credentials fetch() const override {
        return {TestStore::ACCESS_KEY, TestStore::SECRET_KEY, std::nullopt};
    }
    boost::asio::awaitable<std::expected<zelto::s3::creds::Credentials, zelto::s3::error::ValidationErr>>
    ensure_credentials() const override {
        // The credentials are fetched as part of an attempt, so the 90 s count as time spent in
        // the attempt and not between two. The switch is off at first, which keeps the setup
        // requests from moving the clock.
        if (advance_) clock_->advance(std::chrono::seconds(90));
        co_return fetch();
    }
    bool advance_ = false;

private:
    std::shared_ptr<orvek_base::ManualClock> clock_;
};

// Used in place of a wait: it moves the manual clock by the delay and returns at once. Without
// that step no time would pass between attempts, and a budget measured on this clock would never
// run out.
boost::asio::awaitable<void> advance_clock(std::shared_ptr<orvek_base::ManualClock> clock, zc::retry::Duration d) {
    clock->advance(d);
    co_return;
}

TEST_F(ZeltoClientTest, PartBudgetRunsBetweenAttemptsOnly) {
    auto clock = std::make_shared<orvek_base::ManualClock>();
    orvek_base::ScopedClock scoped(clock);
    zc::retry::ScopedSleeper sleeper([clock](zc::retry::Duration d) { return advance_clock(clock, d); });
    auto slow = std::make_shared<SlowTransfer>(clock);
    auto cfg = store_config();
    cfg.auth_config = zc::CredentialsFile{slow};
    auto c = make(std::move(cfg));
    const auto key = unique_key("budget");
    // The upload is opened by hand because the test calls the part function directly. That also
    // leaves it to the test to abort the upload at the end.
    auto id = run(c->create_multipart_from_params(kBucket, key, {}, std::nullopt));
    ASSERT_TRUE(id) << id.error().debug_string();

    // An attempt that takes 90 s and then fails transiently is tried again.
    TestStore::shared().add_faults(json::array(
        {{{"kind", "500"}, {"method", "PUT"}, {"path", object_path(key)}, {"query", "partNumber"}, {"times", 1}}}));
    // 90 s in one attempt is more than the whole budget of 60 s. If time in flight were counted,
    // the failed first attempt would already be the last; the retry succeeds because the fault is
    // spent.
    slow->advance_ = true;
    auto ok = run(zc::upload_part_resilient(c->library_client(), kBucket, key, *id, 1, Bytes::copy_from("x"), std::nullopt));
    EXPECT_TRUE(ok) << ok.error().debug_string();
    slow->advance_ = false;

    // Failures for longer than the budget end in BackendDown, with no delay above 5 s.
    TestStore::shared().add_faults(json::array(
        {{{"kind", "500"}, {"method", "PUT"}, {"path", object_path(key)}, {"query", "partNumber"}, {"times", 1000}}}));
    std::vector<zc::retry::Duration> delays;
    // Takes over from the sleeper above for the rest of the test and notes each delay as well. It
    // still has to move the clock, or the failing part would be retried until the faults run out.
    zc::retry::ScopedSleeper recording([&](zc::retry::Duration d) {
        delays.push_back(d);
        return advance_clock(clock, d);
    });
    auto down = run(zc::upload_part_resilient(c->library_client(), kBucket, key, *id, 2, Bytes::copy_from("y"), std::nullopt));
    ASSERT_FALSE(down);
    EXPECT_EQ(client_kind(down.error()), Kind::BackendDown);
    ASSERT_GE(delays.size(), 7u);
    zc::retry::Duration total{};
    for (auto d : delays) {
        EXPECT_LE(d, std::chrono::seconds(5));
        total += d;
    }
    // The sum is exactly the budget although the first delay may lie anywhere from 100 to below
    // 200 ms. So the last delay has to be cut to the time that is left.
    EXPECT_EQ(total, std::chrono::seconds(60));
    EXPECT_GE(delays[0], milliseconds(100));
    EXPECT_LT(delays[0], milliseconds(200));
    run(c->abort_multipart_best_effort(kBucket, key, *id));
}

TEST_F(ZeltoClientTest, StreamingUploadOfAGrowingFile) {
    auto cfg = store_config();
    cfg.write_part_size = 5 * MiB;
    auto c = make(std::move(cfg));
    const auto data = payload(17 * MiB, 8);
    auto file = temp_file(data);

    const auto key = unique_key("stream");
    auto s = run(c->put_object_from_file_streaming(kBucket, key, {}, oc::ChecksumAlgorithm::crc32c(), file));
    ASSERT_TRUE(s);
    // The argument is how far the file is durable from its start, not the size of the new piece.
    // The file has its 17 MiB from the beginning, but the upload may go only as far as it was
    // told.
    ASSERT_TRUE(run((*s)->extend(9 * MiB)));
    EXPECT_FALSE((*s)->is_active()) << "no upload before two whole parts are durable";
    ASSERT_TRUE(run((*s)->extend(10 * MiB)));
    EXPECT_TRUE((*s)->is_active());
    ASSERT_TRUE(run((*s)->extend(14 * MiB)));
    auto done = run((*s)->complete(data.size()));
    ASSERT_TRUE(done) << done.error().debug_string();
    EXPECT_EQ(content(c, key), data);
    // 17 MiB is three parts of 5 MiB and one of 2 MiB. The step to 14 MiB ends inside the third
    // part, which must still be sent once and whole.
    EXPECT_EQ(logged("PUT", url_key(key) + "?partNumber").size(), 4u);

    // Never streamed: one whole-file upload at completion.
    const auto small = unique_key("small");
    auto s2 = run(c->put_object_from_file_streaming(kBucket, small, {}, std::nullopt, temp_file("tiny")));
    ASSERT_TRUE(s2);
    ASSERT_TRUE(run((*s2)->extend(4)));
    ASSERT_TRUE(run((*s2)->complete(4)));
    EXPECT_EQ(content(c, small), "tiny");

    // A file that shrank below what was streamed fails and aborts.
    const auto shrunk = unique_key("shrunk");
    auto s3 = run(c->put_object_from_file_streaming(kBucket, shrunk, {}, std::nullopt, file));
    ASSERT_TRUE(s3);
    ASSERT_TRUE(run((*s3)->extend(10 * MiB)));
    // The file itself keeps its size; the final size given here is what counts. 10 MiB were
    // already announced, and parts that hold bytes past the 9 MiB end cannot be taken back, so the
    // upload can only be aborted.
    auto failed = run((*s3)->complete(9 * MiB));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().client_error()->to_string(),
              "Internal S3 client error: file shrank below the streamed watermark");
    EXPECT_EQ(logged("DELETE", url_key(shrunk) + "?uploadId").size(), 1u);

    // Released without completing: the upload is aborted in the background.
    const auto dropped = unique_key("dropped");
    {
        // The inner scope destroys the stream with its upload active and never completed, which is
        // what has to trigger the abort.
        auto s4 = run(c->put_object_from_file_streaming(kBucket, dropped, {}, std::nullopt, file));
        ASSERT_TRUE(s4);
        ASSERT_TRUE(run((*s4)->extend(10 * MiB)));
    }
    // The abort runs in the background, so the log is polled for up to 200 times 20 ms, about 4 s,
    // and the loop stops as soon as the request shows up.
    for (int i = 0; i < 200 && logged("DELETE", url_key(dropped) + "?uploadId").empty(); ++i)
        std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(logged("DELETE", url_key(dropped) + "?uploadId").size(), 1u);
}

TEST_F(ZeltoClientTest, StreamingUploadSendsOfferedBytes) {
    auto cfg = store_config();
    cfg.write_part_size = 5 * MiB;
    auto c = make(std::move(cfg));
    // The three extra bytes keep the total off a multiple of the part and of the piece sizes, so
    // the last piece and the last part are both cut short.
    const auto data = payload(17 * MiB + 3, 9);
    const auto bytes = orvek_base::as_bytes(data);
    struct Case {
        const char* name;
        bool file_has_bytes;
        std::size_t piece;
        std::size_t gap_at;  // offers stop here for one piece (0: no gap)
    };
    const Case cases[] = {
        // An empty file: the upload can only succeed from the offered bytes.
        {"every byte offered", false, 1 * MiB + 7, 0},
        {"offers with a gap", true, 1 * MiB, 6 * MiB},
        {"pieces larger than a part", true, 6 * MiB + 1, 0},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const auto key = unique_key("offered");
        auto file = temp_file(tc.file_has_bytes ? data : std::string());
        auto s = run(c->put_object_from_file_streaming(kBucket, key, {}, oc::ChecksumAlgorithm::crc32c(), file));
        ASSERT_TRUE(s);
        for (std::size_t at = 0; at < data.size(); at += tc.piece) {
            const auto n = std::min(tc.piece, data.size() - at);
            // A piece is offered before extend() covers it, so its bytes are at hand when the
            // stream is told it may send that far. They are copied, because data itself is
            // compared at the end.
            if (tc.gap_at == 0 || at != tc.gap_at) (*s)->offer(at, Bytes::copy_from(bytes.subspan(at, n)));
            ASSERT_TRUE(run((*s)->extend(at + n)));
        }
        auto done = run((*s)->complete(data.size()));
        ASSERT_TRUE(done) << done.error().debug_string();
        EXPECT_EQ(content(c, key), data);
    }
}

// ---- Delete, copy, rename, annotations ---------------------------------------------------------

TEST_F(ZeltoClientTest, DeleteWithHeadersSendsThem) {
    auto c = make();
    const auto key = unique_key("dir/");
    put(c, key, "");
    // The extra headers are passed on as given; the log shows that the one DELETE carried the
    // header with its value.
    ASSERT_TRUE(run(c->delete_object_with_headers(kBucket, key, {{"x-zelto-force-delete", "true"}})));
    auto sent = logged("DELETE", url_key(key));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["headers"]["x-zelto-force-delete"], "true");
}

TEST_F(ZeltoClientTest, RenameFailuresAreMappedAndNotRetried) {
    auto c = make();
    const auto src = unique_key("src");
    // The source is stored before the fault is set. The fault matches a PUT on any path, so this
    // put would otherwise use it up and the rename would succeed.
    put(c, src, "x");
    TestStore::shared().add_faults(json::array({{{"kind", "500"}, {"method", "PUT"}, {"times", 1}}}));
    auto r = run(c->rename_object(kBucket, src, unique_key("dst"), {}));
    ASSERT_FALSE(r);
    EXPECT_EQ(client_kind(r.error()), Kind::InternalError);
    // The fault is spent after one request, so a second try would have succeeded. A rename may
    // have taken effect despite the 500, and repeating it could then fail on the missing source.
    EXPECT_EQ(logged("PUT", "dst").size(), 1u);
}

// A credentials source that has no keys to give.
class NoKeys final : public zelto::s3::creds::Provider {
public:
    std::string debug_string() const override { return "NoKeys"; }
    // Returns the empty credentials as an ordinary result, not as an error, so it is left to the
    // client to notice that there is nothing to sign with.
    zelto::s3::creds::Credentials fetch() const override { return zelto::s3::creds::Credentials::empty(); }
};

TEST_F(ZeltoClientTest, RequestsWithoutKeysFailAtOnce) {
    auto cfg = store_config();
    cfg.auth_config = zc::CredentialsFile{std::make_shared<NoKeys>()};
    auto c = make(std::move(cfg));
    // No object is created first: the log has to stay empty to the end, and a put by another
    // client would leave an entry. The key need not exist, since no request gets as far as the
    // store.
    const auto key = unique_key("unsigned");
    DelayRecorder rec;
    auto got = run(read_all(c, kBucket, key, {}));
    ASSERT_TRUE(got.error);
    EXPECT_EQ(client_kind(*got.error), Kind::NoSigningCredentials);
    auto head = run(c->head_object(kBucket, key, {}));
    ASSERT_FALSE(head);
    EXPECT_EQ(client_kind(head.error()), Kind::NoSigningCredentials);
    auto put = run(c->put_object_single(kBucket, key, {}, Bytes::copy_from("x")));
    ASSERT_FALSE(put);
    EXPECT_EQ(client_kind(put.error()), Kind::NoSigningCredentials);
    auto lock = run(c->acquire_lock(kBucket, key, oc::LockMode::Shared, "u", "o"));
    ASSERT_FALSE(lock);
    EXPECT_EQ(client_kind(lock.error()), Kind::NoSigningCredentials);
    EXPECT_TRUE(rec.delays.empty()) << "missing keys are not retried";
    EXPECT_TRUE(TestStore::shared().request_log().empty()) << "nothing unsigned is sent";
}

TEST_F(ZeltoClientTest, OversizedAnnotationFailsWithoutARequest) {
    auto c = make();
    const auto key = unique_key("ann");
    put(c, key, "x");
    DelayRecorder rec;
    // 1048577 bytes is one more than accepted, and it fails as a request that cannot be built. The
    // last line sends exactly 1048576 bytes, which must pass, and does so after the check that no
    // annotation request was logged.
    auto r = run(c->put_object_annotation(kBucket, key, "n", Bytes::copy_from(std::string(1024 * 1024 + 1, 'a'))));
    ASSERT_FALSE(r);
    EXPECT_EQ(client_kind(r.error()), Kind::ConstructionFailure);
    EXPECT_TRUE(rec.delays.empty());
    EXPECT_TRUE(logged("PUT", "annotation").empty());
    EXPECT_TRUE(run(c->put_object_annotation(kBucket, key, "n", Bytes::copy_from(std::string(1024 * 1024, 'a')))));
}

// ---- Capacity and locks ------------------------------------------------------------------------

TEST_F(ZeltoClientTest, BucketCapacity) {
    auto c = make();
    // This key is fixed, not unique, and objects survive a reset of the store. One left by a test
    // that stopped early is therefore deleted first, with the result ignored, so that the first
    // query finds nothing.
    const std::string key = ".system-d26a9498-cb7c-4a87-a44a-8ae204f5ba6c/capacity.xml";
    (void)run(c->delete_object(kBucket, key, {}));
    auto none = run(c->get_bucket_capacity(kBucket));
    ASSERT_TRUE(none) << none.error().debug_string();
    // A bucket without the object is a success with an empty value: the capacity is unknown, not
    // failed. A missing bucket, at the end of the test, is an error of the store.
    EXPECT_FALSE(*none);

    put(c, key, "<Cap><Capacity>1000</Capacity><Used>400</Used><Available>-3</Available></Cap>");
    auto got = run(c->get_bucket_capacity(kBucket));
    ASSERT_TRUE(got && *got);
    // A negative available space of -3 is raised to 0, while the other two values are taken as
    // they are.
    EXPECT_EQ(**got, (oc::BucketCapacity{1000, 400, 0}));

    put(c, key, "not xml");
    auto bad = run(c->get_bucket_capacity(kBucket));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().client_error()->to_string().starts_with("Internal S3 client error: Malformed XML. "));
    // Removes the shared object again, or other tests that use this bucket would see a capacity
    // object they did not create.
    ASSERT_TRUE(run(c->delete_object(kBucket, key, {})));

    auto missing = run(c->get_bucket_capacity("no-such-bucket"));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is_service_error());
}

// Answers read whole are capped: the capacity object is an ordinary key that anyone who may
// write can make huge, and a lock reply comes from whatever answers at the endpoint. Both
// stay valid documents here, padded with white space past the cap.
TEST_F(ZeltoClientTest, OversizedCapacityObjectAndLockReplyAreRefused) {
    auto c = make();
    const std::string capacity_key = ".system-d26a9498-cb7c-4a87-a44a-8ae204f5ba6c/capacity.xml";
    put(c, capacity_key,
        "<Cap><Capacity>1000</Capacity><Used>400</Used><Available>600</Available></Cap>" + std::string(2 * MiB, ' '));
    auto capacity = run(c->get_bucket_capacity(kBucket));
    // Deleted before the result is judged: a fatal assertion leaves the test at once, and the
    // oversized object under the fixed key would stay behind.
    ASSERT_TRUE(run(c->delete_object(kBucket, capacity_key, {})));
    ASSERT_FALSE(capacity);
    EXPECT_EQ(client_kind(capacity.error()), Kind::InternalError);

    const auto key = unique_key("lock");
    put(c, key, "x");
    TestStore::shared().add_faults(
        json::array({{{"kind", "headers"}, {"method", "POST"}, {"query", "lock"}, {"pad", 2 * MiB}, {"times", 1}}}));
    // The reply is refused by the client after the store has handled the request, so the store may
    // already count the lock as held. The second attempt names the same uid and owner, where
    // another holder could be turned away.
    auto lock = run(c->acquire_lock(kBucket, key, oc::LockMode::Exclusive, "uid-a", "owner-a"));
    ASSERT_FALSE(lock);
    EXPECT_EQ(client_kind(lock.error()), Kind::InternalError);
    // The same reply within the cap is taken.
    TestStore::shared().add_faults(
        json::array({{{"kind", "headers"}, {"method", "POST"}, {"query", "lock"}, {"pad", 1000}, {"times", 1}}}));
    auto padded = run(c->acquire_lock(kBucket, key, oc::LockMode::Exclusive, "uid-a", "owner-a"));
    ASSERT_TRUE(padded) << padded.error().debug_string();
    EXPECT_TRUE(*padded);
    ASSERT_TRUE(run(c->release_lock(kBucket, key, oc::LockMode::Exclusive, "uid-a", "owner-a")));
}

TEST_F(ZeltoClientTest, AdvisoryLocks) {
    auto c = make();
    const auto key = unique_key("lock");
    put(c, key, "x");
    auto a = run(c->acquire_lock(kBucket, key, oc::LockMode::Exclusive, "uid-a", "owner-a"));
    ASSERT_TRUE(a) << a.error().debug_string();
    // The outer value says whether the request worked and the inner one whether the lock was
    // granted. A lock held by someone else is thus a success without a lease, not an error.
    ASSERT_TRUE(*a) << "a free lock is granted";
    auto sent = logged("POST", "?lock");
    ASSERT_FALSE(sent.empty());
    // Compared as text, so the order of the fields matters; they are in alphabetical order.
    EXPECT_EQ(sent.back()["body"], R"({"mode":"exclusive","op":"acquire","owner":"owner-a","uid":"uid-a"})");

    auto b = run(c->acquire_lock(kBucket, key, oc::LockMode::Exclusive, "uid-b", "owner-b"));
    ASSERT_TRUE(b);
    EXPECT_FALSE(*b) << "a held lock is refused to another holder";
    auto refreshed = run(c->refresh_lock(kBucket, key, oc::LockMode::Exclusive, "uid-a", "owner-a"));
    ASSERT_TRUE(refreshed);
    EXPECT_TRUE(*refreshed);
    ASSERT_TRUE(run(c->release_lock(kBucket, key, oc::LockMode::Exclusive, "uid-a", "owner-a")));
    // Refreshing after the release must not quietly take the lock again. The holder gets an empty
    // answer and knows that it has to acquire anew.
    auto lost = run(c->refresh_lock(kBucket, key, oc::LockMode::Exclusive, "uid-a", "owner-a"));
    ASSERT_TRUE(lost);
    EXPECT_FALSE(*lost) << "a released lease is lost";
    auto b2 = run(c->acquire_lock(kBucket, key, oc::LockMode::Exclusive, "uid-b", "owner-b"));
    ASSERT_TRUE(b2);
    ASSERT_TRUE(*b2);
    EXPECT_GT((*b2)->lease, std::chrono::seconds(0));

    // A lease that was not refreshed in time is lost, and the lock goes to whoever asks next.
    TestStore::shared().admin("POST", "/__admin/locks", R"({"advanceMs": 3600000})");
    // The store's lock clock was moved on by 3600000 ms, one hour, instead of waiting for the
    // lease to end. uid-b never released the lock, yet its refresh comes back empty and uid-a gets
    // the lock.
    auto expired = run(c->refresh_lock(kBucket, key, oc::LockMode::Exclusive, "uid-b", "owner-b"));
    ASSERT_TRUE(expired);
    EXPECT_FALSE(*expired);
    auto a2 = run(c->acquire_lock(kBucket, key, oc::LockMode::Exclusive, "uid-a", "owner-a"));
    ASSERT_TRUE(a2);
    EXPECT_TRUE(*a2);
    ASSERT_TRUE(run(c->release_lock(kBucket, key, oc::LockMode::Exclusive, "uid-a", "owner-a")));

    // An empty bucket name is caught while the request is built, so this is an error of the client
    // and not an answer of the store.
    auto invalid = run(c->acquire_lock("", key, oc::LockMode::Shared, "u", "o"));
    ASSERT_FALSE(invalid);
    EXPECT_EQ(client_kind(invalid.error()), Kind::ConstructionFailure);
}

// A store without the lock extension that says so (501 NotImplemented) lacks locks; it is no
// failure of the client.
TEST_F(ZeltoClientTest, LocksOfAStoreThatHasNoneAreNotSupported) {
    auto c = make();
    const auto key = unique_key("nolock");
    // The setting applies to the shared store, so it relies on the reset in TearDown to give later
    // tests their locks back.
    TestStore::shared().configure({{"locks", false}});
    auto acquired = run(c->acquire_lock(kBucket, key, oc::LockMode::Exclusive, "uid-a", "owner-a"));
    ASSERT_FALSE(acquired);
    ASSERT_TRUE(acquired.error().service_error()) << acquired.error().debug_string();
    // A kind of its own lets a caller tell a store without locks from a lock that is held, which
    // would be a success without a lease. The release is answered with a service error too.
    EXPECT_EQ(acquired.error().service_error()->kind(), oc::LockError::NotSupported);
    auto released = run(c->release_lock(kBucket, key, oc::LockMode::Exclusive, "uid-a", "owner-a"));
    ASSERT_FALSE(released);
    EXPECT_TRUE(released.error().service_error());
}

}  // namespace
