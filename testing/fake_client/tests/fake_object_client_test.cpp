/*
 * Drives the fake object store client through its public calls and checks the results, error kinds
 * and request log that code built on it would see. A fixture owns one io_context and one client;
 * its helpers run a coroutine to completion on that context and unwrap the outcome, so most tests
 * read as plain synchronous code. Tests that need special part sizes, windows or leases replace
 * the client first and then fill the new one. Faults, latency, gates and feature switches are set
 * on the client before the call they should affect. State such as objects, counters and logged
 * requests builds up within a test, so the order of steps matters.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <unistd.h>

#include "orvek_base/checksums.hpp"
#include "orvek_base/clock.hpp"
#include "orvek_testing/fake_object_client.hpp"
#include "orvek_testing/run.hpp"

namespace asio = boost::asio;
using namespace orvek_testing;
using namespace orvek_client::object_client;
using namespace std::chrono_literals;
using Op = FakeOperation;

namespace {

// Holds the context and the current client. The helpers look up `client` at the time of the call,
// so they follow a replacement made halfway through a test.
class FakeClientTest : public ::testing::Test {
protected:
    asio::io_context io;
    std::shared_ptr<FakeObjectClient> client;
    std::string bucket = "test-bucket";

    void SetUp() override { make({}); }
    // Swaps in a new client. Objects, settings and counts of the previous one do not carry over,
    // so seed data has to be added again after this call.
    void make(FakeObjectClientConfig config) { client = FakeObjectClient::make(std::move(config)); }
    // Starts from the default configuration and lets `set` change a few fields, so a test names
    // just the values it depends on.
    template <typename F>
    static FakeObjectClientConfig with(F set) {
        FakeObjectClientConfig c;
        set(c);
        return c;
    }

    // Blocks until the task finishes. A call that is held at a gate would never finish here, which
    // is why the gate test spawns its coroutine by hand.
    template <typename T>
    T run(asio::awaitable<T> task) {
        return orvek_testing::run(io, std::move(task));
    }

    // Every item of a GET stream, stopping at the first error.
    struct Drained {
        std::string data;
        // One entry per item received, so it also shows how the body was cut into chunks.
        std::vector<std::uint64_t> offsets;
        std::optional<std::string> error;  // debug form of the error that stopped it
    };
    // Collects items until the stream ends or yields an error. The response is borrowed, not
    // consumed, so a test can widen the read window after an error and drain the same stream again
    // from where it stopped.
    Drained drain(GetObjectResponse& r) {
        Drained out;
        for (;;) {
            // Two layers: an empty outer optional means the end of the stream, while a present
            // item may still hold an error instead of a part.
            auto item = run(r.next());
            if (!item) return out;
            if (!*item) {
                out.error = item->error().debug_string();
                return out;
            }
            out.offsets.push_back((*item)->offset);
            out.data += (*item)->data.to_string();
        }
    }

    // Opens a GET that is expected to succeed. A failure is recorded without ending the test and
    // gives back null; tests that expect an error call get_object directly.
    std::unique_ptr<GetObjectResponse> get(std::string key, GetObjectParams p = {}) {
        auto r = run(client->get_object(bucket, std::move(key), std::move(p)));
        EXPECT_TRUE(r) << (r ? "" : r.error().debug_string());
        return r ? std::move(*r) : nullptr;
    }

    Result<PutObjectResult, PutObjectError> put(std::string key, std::string data, PutObjectSingleParams p = {}) {
        return run(client->put_object_single(bucket, std::move(key), std::move(p), orvek_base::Bytes::from_string(std::move(data))));
    }

    // Lists one page and expects success. On error it records a failure and returns an empty page,
    // so tests for listing errors bypass it.
    ListObjectsResult list(std::optional<std::string> token, std::string delimiter, std::size_t max_keys,
                           std::string prefix) {
        auto r = run(client->list_objects(bucket, std::move(token), std::move(delimiter), max_keys, std::move(prefix)));
        EXPECT_TRUE(r);
        return r ? *r : ListObjectsResult{};
    }

    // A temporary file holding `data`.
    orvek_base::SharedFile temp_file(std::string_view data) {
        // Must be a writable array, because mkstemp replaces the trailing X characters in place.
        char tmpl[] = "/tmp/orvek-fake-XXXXXX";
        // The name is unlinked right after creation. The data stays reachable through the open
        // descriptor and leaves nothing behind in /tmp once that is closed.
        int fd = ::mkstemp(tmpl);
        ::unlink(tmpl);
        auto f = std::make_shared<orvek_base::File>(fd);
        EXPECT_TRUE(f->write_all_at(orvek_base::as_bytes(data), 0));
        return f;
    }
};

}  // namespace

TEST_F(FakeClientTest, ObjectsLikeAStore) {
    auto put_r = put("dir/hello", "hello", std::move(PutObjectSingleParams().with_object_metadata({{"X-Amz-Meta-Color", "red"}})));
    ASSERT_TRUE(put_r);
    // The tag is the hex MD5 of the body, and the double quotes are part of the string.
    EXPECT_EQ(put_r->etag.as_str(), "\"5d41402abc4b2a76b9719d911017c592\"");

    auto head = run(client->head_object(bucket, "dir/hello", {}));
    ASSERT_TRUE(head);
    EXPECT_EQ(head->size, 5u);
    EXPECT_EQ(head->etag, put_r->etag);
    // The upload header X-Amz-Meta-Color comes back as "color": the prefix is stripped and the
    // name lowercased.
    EXPECT_EQ(head->object_metadata, (Metadata{{"color", "red"}}));

    auto missing = run(client->head_object(bucket, "nope", {}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(orvek_base::chain_string(missing.error()), "Service error: The object was not found");

    auto nokey = run(client->get_object(bucket, "nope", {}));
    ASSERT_FALSE(nokey);
    EXPECT_EQ(nokey.error().service_error()->kind(), GetObjectError::NoSuchKey);
    EXPECT_EQ(nokey.error().meta().http_code, 404);
    EXPECT_EQ(run(client->get_object("no-bucket", "k", {})).error().service_error()->kind(), GetObjectError::NoSuchBucket);
    // The object exists, so the mismatched tag alone causes the refusal.
    auto stale = run(client->get_object(bucket, "dir/hello", GetObjectParams().with_if_match(ETag::from("\"x\""))));
    EXPECT_EQ(stale.error().service_error()->kind(), GetObjectError::PreconditionFailed);

    // The range is half open: 1 to 4 of "hello" selects bytes 1, 2 and 3, "ell". Part offsets
    // count from the start of the object, not of the range, so the first is 1.
    auto ranged = get("dir/hello", GetObjectParams().with_range(1, 4));
    auto got = drain(*ranged);
    EXPECT_EQ(got.data, "ell");
    EXPECT_EQ(got.offsets.front(), 1u);
    // With the default configuration there is no flow control and the handle is null. The tests
    // that set an initial read window get a real one.
    EXPECT_EQ(ranged->backpressure_handle(), nullptr);
    // The range starts at 9, past the end of a 5-byte object, so the request itself fails with 416
    // instead of returning an empty body.
    auto beyond = run(client->get_object(bucket, "dir/hello", GetObjectParams().with_range(9, 12)));
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().meta().http_code, 416);

    // Deleting a key that does not exist succeeds, but a missing bucket is still an error.
    EXPECT_TRUE(run(client->delete_object(bucket, "never-existed", {})));
    EXPECT_EQ(run(client->delete_object("no-bucket", "k", {})).error().service_error()->kind(), DeleteObjectError::NoSuchBucket);
    EXPECT_TRUE(run(client->delete_object(bucket, "dir/hello", {})));
    EXPECT_FALSE(client->contains("dir/hello"));
}

TEST_F(FakeClientTest, ListingPagesPrefixesAndEmptyPages) {
    for (auto k : {"a/1", "a/2", "b", "c/d/e", "c/f", "d"}) client->add_object(k, "x");
    auto top = list(std::nullopt, "/", 1000, "");
    // With "/" as delimiter, a/1 and a/2 fold into "a/", and c/d/e and c/f into "c/". That leaves
    // b and d as plain objects.
    EXPECT_EQ(top.common_prefixes, (std::vector<std::string>{"a/", "c/"}));
    ASSERT_EQ(top.objects.size(), 2u);
    EXPECT_EQ(top.objects[0].key, "b");
    EXPECT_FALSE(top.next_continuation_token);

    // Pages of two, prefixes and keys counted alike.
    std::vector<std::string> seen;
    std::optional<std::string> token;
    int pages = 0;
    do {
        auto page = list(token, "/", 2, "");
        EXPECT_LE(page.objects.size() + page.common_prefixes.size(), 2u);
        for (auto& p : page.common_prefixes) seen.push_back(p);
        for (auto& o : page.objects) seen.push_back(o.key);
        token = page.next_continuation_token;
        ++pages;
    } while (token);
    // Four entries (a/, b, c/, d) at two per page make exactly two pages, so the last full page
    // must not hand out another token.
    EXPECT_EQ(pages, 2);
    // A page reports prefixes and keys in separate lists, which loses their relative order, so the
    // comparison is made on sorted names. Duplicates would still show.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"a/", "b", "c/", "d"}));

    // An empty page still carries a token that resumes where it began.
    client->insert_empty_pages(1);
    // The prefix c/ matches two objects, yet this page is empty. A caller has to go by the token,
    // not by the page content, to know whether it is finished.
    auto empty = list(std::nullopt, "", 1000, "c/");
    EXPECT_TRUE(empty.objects.empty() && empty.common_prefixes.empty());
    ASSERT_TRUE(empty.next_continuation_token);
    auto rest = list(empty.next_continuation_token, "", 1000, "c/");
    ASSERT_EQ(rest.objects.size(), 2u);
    EXPECT_EQ(rest.objects[0].key, "c/d/e");

    // A prefix that matches nothing also gives an empty page, but without a token, which marks the
    // real end.
    auto none = list(std::nullopt, "/", 1000, "zzz/");
    EXPECT_TRUE(none.objects.empty() && none.common_prefixes.empty() && !none.next_continuation_token);

    // The store's own page cap wins over max_keys.
    make(with([](FakeObjectClientConfig& c) { c.max_list_page_size = 1; }));
    client->add_object("p", "1");
    client->add_object("q", "2");
    EXPECT_TRUE(list(std::nullopt, "", 1000, "").next_continuation_token);

    // Metadata listings carry user metadata and tags; plain ones do not.
    client->add_object("m", "1", {{"Orvek-Mode", "644"}});
    client->set_tags("m", {{"team", "blue"}});
    auto with = run(client->list_objects_with_metadata(bucket, std::nullopt, "", 1000, "m"));
    ASSERT_TRUE(with && with->objects.size() == 1);
    // The key was added as "Orvek-Mode" and is reported in lower case.
    EXPECT_EQ(with->objects[0].user_metadata, (Metadata{{"orvek-mode", "644"}}));
    EXPECT_EQ(with->objects[0].user_tags, (Metadata{{"team", "blue"}}));
    EXPECT_FALSE(list(std::nullopt, "", 1000, "m").objects[0].user_metadata);
    EXPECT_EQ(run(client->list_objects("no-bucket", std::nullopt, "", 10, "")).error().service_error()->kind(),
              ListObjectsError::NoSuchBucket);
}

TEST_F(FakeClientTest, ReadWindowBackPressure) {
    // Body chunks are 4 bytes and the window first ends at offset 10; the object below is 30 bytes
    // long.
    make(with([](FakeObjectClientConfig& c) { c.read_part_size = 8; c.initial_read_window_size = 10; c.get_chunk_size = 4; }));
    client->add_object("obj", "abcdefghijklmnopqrstuvwxyz0123");
    auto r = get("obj");
    auto handle = r->backpressure_handle();
    ASSERT_NE(handle, nullptr);
    // Parts begin below the window end and may run past it.
    auto first = drain(*r);
    // Chunks start at 0, 4 and 8, which are below 10, and the last one runs on to 12. The next
    // would start at 12, so the stream reports an empty window, not its end.
    EXPECT_EQ(first.data, "abcdefghijkl");
    EXPECT_EQ(first.error, "ClientError(EmptyReadWindow)");
    handle->ensure_read_window(5);  // lower: nothing changes
    EXPECT_EQ(drain(*r).error, "ClientError(EmptyReadWindow)");
    // The argument is an absolute end offset, not an increment. With 12 bytes already delivered,
    // 20 admits the chunks at 12 and 16, and the one at 20 has to wait.
    handle->ensure_read_window(20);
    auto second = drain(*r);
    EXPECT_EQ(second.data, "mnopqrst");
    EXPECT_EQ(second.offsets, (std::vector<std::uint64_t>{12, 16}));
    handle->ensure_read_window(100);
    EXPECT_EQ(drain(*r).data, "uvwxyz0123");
    // A finished stream can be asked again and keeps answering with the end.
    EXPECT_FALSE(run(r->next()));

    // A long ranged read fetched in parts fails once the object is replaced under it.
    auto ranged = get("obj", GetObjectParams().with_range(0, 30));
    // Opens the window past the whole range, so an exhausted window cannot be what stops the next
    // read.
    ranged->backpressure_handle()->ensure_read_window(100);
    ASSERT_TRUE(*run(ranged->next()));
    client->add_object("obj", "replaced");
    auto bad = run(ranged->next());
    // The outer optional is set and the inner result is an error: the stream delivered a failure.
    // After this one it ends, as the last check shows.
    ASSERT_TRUE(bad && !*bad);
    EXPECT_EQ(bad->error().service_error()->kind(), GetObjectError::PreconditionFailed);
    EXPECT_FALSE(run(ranged->next()));
}

TEST_F(FakeClientTest, BufferedAndFileUploads) {
    // Four-byte parts keep the expected part counts easy to work out by hand in the uploads below.
    make(with([](FakeObjectClientConfig& c) { c.write_part_size = 4; }));
    auto req = run(client->put_object(bucket, "big", {}));
    ASSERT_TRUE(req);
    auto data = orvek_base::as_bytes("0123456789");
    // The writes of 6 and 4 bytes do not line up with the parts. The 10 bytes are regrouped as 4,
    // 4 and 2, hence the "-3" at the end of the tag.
    ASSERT_TRUE(run((*req)->write(data.subspan(0, 6))));
    ASSERT_TRUE(run((*req)->write(data.subspan(6))));
    auto done = run((*req)->complete());
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->etag.as_str().ends_with("-3\""));
    EXPECT_EQ(client->object("big")->data, "0123456789");

    // Overwrite with nothing written truncates; append keeps the head.
    auto cut = run(client->put_object_overwrite(bucket, "big", 3, {}));
    ASSERT_TRUE(run((*cut)->complete()));
    // The number given to the overwrite is the offset where writing starts. With no data after it,
    // the object is cut there: offset 3 leaves "012".
    EXPECT_EQ(client->object("big")->data, "012");
    auto app = run(client->put_object_append(bucket, "big", 2, {}));
    ASSERT_TRUE(run((*app)->write(orvek_base::as_bytes("xy"))));
    ASSERT_TRUE(run((*app)->complete()));
    // The append starts at offset 2, so "01" is kept and "xy" follows it.
    EXPECT_EQ(client->object("big")->data, "01xy");
    // Opening an append to a missing key works; the absence is reported when the upload completes.
    auto orphan_append = run(client->put_object_append(bucket, "absent", 2, {}));
    EXPECT_EQ(run((*orphan_append)->complete()).error().service_error()->kind(), PutObjectError::NoSuchKey);

    auto file = temp_file("abcdefghij");
    // The size limits the upload to the first 6 bytes of the 10-byte file.
    auto from_file = run(client->put_object_from_file(bucket, "f", {}, file, 6));
    ASSERT_TRUE(from_file);
    EXPECT_EQ(client->object("f")->data, "abcdef");

    // A growing file: nothing goes up until a whole part is final.
    auto stream = run(client->put_object_from_file_streaming(bucket, "s", {}, ChecksumAlgorithm::crc32c(), file));
    ASSERT_TRUE(stream);
    ASSERT_TRUE(run((*stream)->extend(3)));
    EXPECT_FALSE((*stream)->is_active());
    // extend() takes the total length that is now final, not the amount added. At 3 no 4-byte part
    // was full; at 9 the parts 0-4 and 4-8 are, so the upload becomes active. The last piece,
    // "ij", is settled by complete(10).
    ASSERT_TRUE(run((*stream)->extend(9)));
    EXPECT_TRUE((*stream)->is_active());
    EXPECT_EQ(client->active_multipart_uploads(), 1u);
    auto streamed = run((*stream)->complete(10));
    ASSERT_TRUE(streamed);
    EXPECT_EQ(client->object("s")->data, "abcdefghij");
    EXPECT_EQ(client->active_multipart_uploads(), 0u);
    namespace cs = orvek_base::checksums;
    auto md5_hex = [](std::string_view s) { return cs::hex_encode(cs::md5(orvek_base::as_bytes(s))); };
    // A multipart tag is the MD5 of the raw part digests joined in order, then the part count.
    // Joining their hex forms would give a different tag.
    std::vector<std::uint8_t> part_digests;
    for (std::string_view part : {"abcd", "efgh", "ij"}) {
        auto d = cs::md5(orvek_base::as_bytes(part));
        part_digests.insert(part_digests.end(), d.begin(), d.end());
    }
    EXPECT_EQ(client->object("s")->etag.as_str(), "\"" + cs::hex_encode(cs::md5(part_digests)) + "-3\"");
    // The checksum covers the whole object rather than its parts, and is stored because the upload
    // named an algorithm. The upload without one, further down, leaves it unset.
    EXPECT_EQ(client->object("s")->checksum_crc32c, cs::crc32c_to_base64(cs::crc32c(orvek_base::as_bytes("abcdefghij"))));
    EXPECT_EQ(client->object("s")->parts_count, 3u);

    // A part keeps the bytes it was sent with when the file changes afterwards.
    auto changing = temp_file("abcdefghij");
    auto later = run(client->put_object_from_file_streaming(bucket, "u", {}, std::nullopt, changing));
    // Makes the first part final, so "abcd" is taken from the file before the next line overwrites
    // its start.
    ASSERT_TRUE(run((*later)->extend(4)));
    ASSERT_TRUE(changing->write_all_at(orvek_base::as_bytes("XY"), 0));
    ASSERT_TRUE(run((*later)->complete(10)));
    EXPECT_EQ(client->object("u")->data, "abcdefghij");
    EXPECT_FALSE(client->object("u")->checksum_crc32c);
    // Everything sent at the completion is one request, tagged with the MD5 of the whole.
    for (auto [size, data] : {std::pair<std::uint64_t, std::string_view>{3, "XYc"}, {0, ""}}) {
        // The file now begins with "XYc". No extend() comes first, so both sizes, 3 and 0, stay
        // below a part and are sent whole, with a plain MD5 tag and no part count.
        auto whole = run(client->put_object_from_file_streaming(bucket, "w", {}, std::nullopt, changing));
        ASSERT_TRUE(run((*whole)->complete(size)));
        EXPECT_EQ(client->object("w")->data, data);
        EXPECT_EQ(client->object("w")->etag.as_str(), "\"" + md5_hex(data) + "\"");
        EXPECT_FALSE(client->object("w")->parts_count);
    }
    EXPECT_EQ(client->active_multipart_uploads(), 0u);

    // Dropping an active, unfinished stream abandons it.
    {
        auto dropped = run(client->put_object_from_file_streaming(bucket, "t", {}, std::nullopt, file));
        // Eight final bytes make the stream active, and leaving the block destroys it without
        // complete().
        ASSERT_TRUE(run((*dropped)->extend(8)));
    }
    // The count covers the client's whole life, so it also shows that the completed streams above
    // logged no abort.
    EXPECT_EQ(client->count(Op::StreamAbort), 1u);
    EXPECT_EQ(client->active_multipart_uploads(), 0u);
    EXPECT_FALSE(client->contains("t"));
}

TEST_F(FakeClientTest, ConditionalAndCheckedSinglePuts) {
    auto first = put("k", "one");
    ASSERT_TRUE(first);
    PutObjectSingleParams stale;
    stale.if_match = ETag::from("\"not-it\"");
    auto refused = put("k", "two", stale);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().service_error()->kind(), PutObjectError::PreconditionFailed);
    PutObjectSingleParams fresh;
    // The first tag still matches, which proves that the refused put left the object alone.
    fresh.if_match = first->etag;
    EXPECT_TRUE(put("k", "two", fresh));
    PutObjectSingleParams absent;
    absent.if_match = first->etag;
    // A condition on a key that does not exist gives NoSuchKey, not PreconditionFailed.
    EXPECT_EQ(put("absent", "x", absent).error().service_error()->kind(), PutObjectError::NoSuchKey);

    PutObjectSingleParams checked;
    checked.checksum = orvek_client::checksums::crc32c::checksum(orvek_base::as_bytes("data"));
    EXPECT_TRUE(put("c", "data", checked));
    // The checksum still belongs to "data", so sending "other" with it is rejected.
    EXPECT_EQ(put("c", "other", checked).error().service_error()->kind(), PutObjectError::BadChecksum);
    // An empty key is turned down as a client error: the request could not be built, so there is
    // no service error to look at.
    EXPECT_EQ(put("", "x").error().client_error()->kind(), orvek_client::S3RequestError::Kind::ConstructionFailure);
}

TEST_F(FakeClientTest, FaultsPerOperation) {
    client->add_object("k", "v");
    // Arms two failures for this operation. The first two HEADs use them up and the third goes
    // through.
    client->fail_next(Op::HeadObject, 2, orvek_client::S3RequestError::throttled());
    EXPECT_EQ(run(client->head_object(bucket, "k", {})).error().client_error()->kind(),
              orvek_client::S3RequestError::Kind::Throttled);
    EXPECT_FALSE(run(client->head_object(bucket, "k", {})));
    EXPECT_TRUE(run(client->head_object(bucket, "k", {})));

    client->fail_next_service(Op::PutObjectSingle, 1, PutObjectError(PutObjectError::QuotaExceeded));
    EXPECT_EQ(put("q", "x").error().service_error()->kind(), PutObjectError::QuotaExceeded);
    EXPECT_TRUE(put("q", "x"));

    // Arms a HEAD with an error type that belongs to uploads. The call cannot return it as its own
    // error type, so it throws logic_error, which surfaces through run().
    client->fail_next_service(Op::HeadObject, 1, PutObjectError(PutObjectError::QuotaExceeded));
    EXPECT_THROW(run(client->head_object(bucket, "k", {})), std::logic_error);

    // A body part fails in the middle of a stream.
    make(with([](FakeObjectClientConfig& c) { c.get_chunk_size = 2; }));
    client->add_object("k", "abcdef");
    auto r = get("k");
    // Armed after the GET was opened, so the fault hits the first body part and not the request.
    client->fail_next(Op::GetObjectBody, 1, orvek_client::S3RequestError::internal_text("connection reset"));
    auto bad = run(r->next());
    ASSERT_TRUE(bad && !*bad);
    EXPECT_EQ(orvek_base::chain_string(bad->error()),
              "Client error: Internal S3 client error: connection reset");
    // The failed read consumed nothing, so the drain still starts at "a".
    EXPECT_EQ(drain(*r).data, "abcdef");  // a single GET stays readable
}

TEST_F(FakeClientTest, MisbehavingBodiesAndPartRequestsInFlight) {
    make(with([](FakeObjectClientConfig& c) {
        c.get_chunk_size = 4;
        c.initial_read_window_size = 8;
    }));
    client->add_object("k", "abcdefghijklmnop");

    // Ended early without an error, then answered in full again.
    client->truncate_next_get_bodies(1, 6);
    // The range asks for 14 bytes, but the body stops after 6, counted from the range start:
    // offsets 2 to 8, "cdefgh".
    auto cut = get("k", GetObjectParams().with_range(2, 16));
    cut->backpressure_handle()->ensure_read_window(100);
    auto short_body = drain(*cut);
    EXPECT_EQ(short_body.data, "cdefgh");
    // The short body looks like a normal end, so a reader can notice it only by comparing lengths.
    EXPECT_FALSE(short_body.error);
    auto whole = get("k");
    whole->backpressure_handle()->ensure_read_window(100);
    EXPECT_EQ(drain(*whole).data, "abcdefghijklmnop");

    // A part at the wrong offset, then one longer than asked.
    client->corrupt_next_get_body_parts(1, FakeBodyPartFault{.shift_offset = 3});
    // Faults queue up and hit one part each. The first part keeps its data but reports offset 3
    // instead of 0; the second has the right offset, 4, and two extra zero bytes.
    client->corrupt_next_get_body_parts(1, FakeBodyPartFault{.extra_bytes = 2});
    auto bad = get("k", GetObjectParams().with_range(0, 8));
    auto shifted = drain(*bad);
    EXPECT_EQ(shifted.offsets, (std::vector<std::uint64_t>{3, 4}));
    EXPECT_EQ(shifted.data, std::string("abcdefgh") + std::string(2, '\0'));

    // Every part inside the window is requested at once.
    client->set_latency(Op::GetObjectBody, 1us);
    // Earlier GETs on this client have been counted too, so the number of fetched parts is
    // compared as a difference.
    auto before = client->get_stats();
    auto r = get("k");
    EXPECT_EQ(drain(*r).data, "abcdefgh");  // two parts, then the window is spent
    auto stats = client->get_stats();
    EXPECT_EQ(stats.parts_fetched - before.parts_fetched, 2u);
    EXPECT_EQ(stats.peak_parts_in_flight, 2u);
    r->backpressure_handle()->ensure_read_window(16);
    EXPECT_EQ(drain(*r).data, "ijklmnop");
}

TEST_F(FakeClientTest, ExtensionSwitches) {
    client->add_object("k", "v");
    for (auto e : {FakeExtension::Annotations, FakeExtension::Rename, FakeExtension::Locks, FakeExtension::Capacity})
        client->set_extension_supported(e, false);
    // Setting a capacity does not switch the feature on. The value is kept and shows up at the
    // end, once support is enabled.
    client->set_capacity(BucketCapacity{100, 40, 60});
    EXPECT_EQ(run(client->list_object_annotations(bucket, "k")).error().service_error()->kind(),
              AnnotationError::NotSupported);
    EXPECT_EQ(run(client->rename_object(bucket, "k", "k2", {})).error().service_error()->kind(),
              RenameObjectError::NotImplementedError);
    auto lock = run(client->acquire_lock(bucket, "k", LockMode::Exclusive, "u", "o"));
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().service_error()->kind(), orvek_client::object_client::LockError::NotSupported);
    // Unsupported capacity is a successful answer with no value, unlike the annotation, rename and
    // lock calls above, which return errors.
    EXPECT_EQ(run(client->get_bucket_capacity(bucket)).value(), std::nullopt);

    client->set_extension_supported(FakeExtension::Capacity, true);
    EXPECT_EQ(run(client->get_bucket_capacity(bucket)).value(), (BucketCapacity{100, 40, 60}));
}

TEST_F(FakeClientTest, Annotations) {
    client->add_object("k", "v");
    auto payload = orvek_base::Bytes::copy_from("note");
    EXPECT_EQ(run(client->put_object_annotation(bucket, "absent", "a", payload)).error().service_error()->kind(),
              AnnotationError::NoSuchKey);
    ASSERT_TRUE(run(client->put_object_annotation(bucket, "k", "b", payload)));
    ASSERT_TRUE(run(client->put_object_annotation(bucket, "k", "a", orvek_base::Bytes::copy_from("x"))));
    auto entries = run(client->list_object_annotations(bucket, "k")).value();
    ASSERT_EQ(entries.size(), 2u);
    // "b" was written first, so this shows that the listing is ordered by name.
    EXPECT_EQ(entries[0].name, "a");
    EXPECT_EQ(entries[1].size, 4u);
    EXPECT_EQ(run(client->get_object_annotation(bucket, "k", "b")).value(), "note");
    EXPECT_EQ(run(client->get_object_annotation(bucket, "k", "zz")).error().service_error()->kind(),
              AnnotationError::NoSuchAnnotation);
    ASSERT_TRUE(run(client->delete_object_annotation(bucket, "k", "b")));
    // Unlike deleting an object, deleting an annotation that is already gone is an error.
    EXPECT_EQ(run(client->delete_object_annotation(bucket, "k", "b")).error().service_error()->kind(),
              AnnotationError::NoSuchAnnotation);
    // Index [0] picks the first logged request, the one for "b" and not the later "zz". The second
    // [0] dereferences the parameter and yields the whole name, not its first character.
    EXPECT_EQ(client->requests_of(Op::GetObjectAnnotation)[0].param("name")[0], "b");
}

TEST_F(FakeClientTest, RenameAndCopy) {
    auto etag = client->add_object("a/x", "1");
    client->add_object("a/y", "2");
    client->add_object("b", "3");
    using P = RenamePreconditionTypes;
    // Tries to rename a/x and returns the service error. An unexpected success gives an empty
    // optional, which fails the comparison instead of reading an error that is not there.
    auto refused = [&](RenameObjectParams p, std::string dest) {
        auto r = run(client->rename_object(bucket, "a/x", std::move(dest), std::move(p)));
        return r ? std::optional<RenameObjectError>() : std::optional(*r.error().service_error());
    };
    EXPECT_EQ(refused(std::move(RenameObjectParams().with_if_none_match("*")), "b"), RenameObjectError::precondition_failed(P::IfNoneMatch));
    RenameObjectParams source_check;
    source_check.if_source_match = ETag::from("\"other\"");
    // The destination "c" is free, so the source tag is the sole reason for refusal.
    EXPECT_EQ(refused(source_check, "c"), RenameObjectError::precondition_failed(P::IfMatch));
    EXPECT_EQ(run(client->rename_object(bucket, "none", "c", {})).error().service_error()->kind(),
              RenameObjectError::KeyNotFound);

    ASSERT_TRUE(run(client->rename_object(bucket, "a/x", "c", {})));
    EXPECT_FALSE(client->contains("a/x"));
    EXPECT_EQ(client->object("c")->etag, etag);  // content and metadata move unchanged

    // a/x has already moved to c, so a/y is the one key left under the prefix, and it becomes z/y.
    ASSERT_TRUE(run(client->rename_object(bucket, "a/", "z/", std::move(RenameObjectParams().with_recursive(true)))));
    EXPECT_EQ(client->keys(), (std::vector<std::string>{"b", "c", "z/y"}));

    // Replace onto itself rewrites metadata only.
    auto before = client->object("b")->etag;
    CopyObjectParams replace{MetadataDirective::Replace, {{"orvek-mode", "600"}}, std::nullopt, std::nullopt};
    ASSERT_TRUE(run(client->copy_object(bucket, "b", bucket, "b", replace)));
    // The tag stays the same because the bytes do, even though the metadata was replaced.
    EXPECT_EQ(client->object("b")->etag, before);
    EXPECT_EQ(client->object("b")->user_metadata, (Metadata{{"orvek-mode", "600"}}));
    EXPECT_EQ(run(client->copy_object(bucket, "none", bucket, "d", {})).error().service_error()->kind(),
              CopyObjectError::NotFound);
    auto logged = client->requests_of(Op::CopyObject)[0];
    EXPECT_EQ(*logged.param("metadata_directive"), "Replace");
    // Metadata entries are logged as separate parameters, with "metadata." in front of the key.
    EXPECT_EQ(*logged.param("metadata.orvek-mode"), "600");
}

TEST_F(FakeClientTest, AdvisoryLocksWithLeases) {
    auto clock = std::make_shared<orvek_base::ManualClock>();
    // Installs the manual clock for the rest of the test, so leases run out when the clock is
    // advanced and no real waiting is needed.
    orvek_base::ScopedClock scoped(clock);
    make(with([](FakeObjectClientConfig& c) { c.lock_lease = 10s; }));
    // A lock that is refused comes back as an empty value inside a successful result, not as an
    // error, so the checks below test the inner value.
    auto acquire = [&](LockMode m, std::string uid) {
        return run(client->acquire_lock(bucket, "k", m, std::move(uid), "owner")).value();
    };
    ASSERT_TRUE(acquire(LockMode::Shared, "a"));
    EXPECT_EQ(acquire(LockMode::Shared, "b")->lease, 10s);
    EXPECT_FALSE(acquire(LockMode::Exclusive, "c"));
    ASSERT_TRUE(run(client->release_lock(bucket, "k", LockMode::Shared, "b", "owner")));
    clock->advance(6s);
    // At 6s the refresh moves the end of a's lease from 10s to 16s. That is why the exclusive
    // request at 12s is still refused.
    EXPECT_TRUE(run(client->refresh_lock(bucket, "k", LockMode::Shared, "a", "owner")).value());
    clock->advance(6s);
    EXPECT_FALSE(acquire(LockMode::Exclusive, "c"));  // "a" was refreshed
    clock->advance(11s);
    // At 23s the lease is over. A refresh does not revive it but reports false, and the exclusive
    // lock becomes available.
    EXPECT_FALSE(run(client->refresh_lock(bucket, "k", LockMode::Shared, "a", "owner")).value());
    EXPECT_TRUE(acquire(LockMode::Exclusive, "c"));
    EXPECT_EQ(*client->requests_of(Op::AcquireLock).back().param("mode"), "exclusive");
}

TEST_F(FakeClientTest, LogTimesAndDeleteHeaders) {
    client->add_object("k", "v");
    auto when = orvek_base::time_fmt::parse_rfc3339("2020-01-02T03:04:05Z").value();
    client->set_last_modified("k", when);
    EXPECT_EQ(run(client->head_object(bucket, "k", {}))->last_modified, when);
    EXPECT_EQ(list(std::nullopt, "", 10, "").objects[0].last_modified, when);

    // Empties the log so that the delete is the single entry to inspect.
    client->clear_requests();
    ASSERT_TRUE(run(client->delete_object_with_headers(bucket, "k", {{"x-zelto-force-delete", "true"}})));
    auto reqs = client->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].op, Op::DeleteObjectWithHeaders);
    EXPECT_EQ(*reqs[0].param("header.x-zelto-force-delete"), "true");

    // Like the endpoint pool: the contract's default drops the headers and deletes.
    make(with([](FakeObjectClientConfig& c) { c.forward_delete_headers = false; }));
    client->add_object("k", "v");
    ASSERT_TRUE(run(client->delete_object_with_headers(bucket, "k", {{"x-zelto-force-delete", "true"}})));
    // With forwarding off, the same call is logged as an ordinary delete. The counts start from
    // zero because the client is new.
    EXPECT_EQ(client->count(Op::DeleteObjectWithHeaders), 0u);
    EXPECT_EQ(client->count(Op::DeleteObject), 1u);
    EXPECT_FALSE(client->contains("k"));
    EXPECT_EQ(operation_name(Op::DeleteObject), "delete_object");
}

TEST_F(FakeClientTest, GateHoldsCallsUntilOpened) {
    client->add_object("k", "v");
    auto gate = client->pause(Op::HeadObject);
    // Spawning only queues the coroutine; it first runs, up to the gate, inside poll().
    auto fut = asio::co_spawn(io, client->head_object(bucket, "k", {}), asio::use_future);
    io.poll();  // the pending call keeps the context busy: run() would not return
    // Clears a stopped state that poll() may have left; in that state the io.run() below would
    // return at once.
    io.restart();
    EXPECT_EQ(gate->waiting(), 1u);
    EXPECT_EQ(client->count(Op::HeadObject), 1u);  // logged before it waits
    // A zero wait just looks at the future: the call has started but has no result yet.
    EXPECT_EQ(fut.wait_for(0s), std::future_status::timeout);
    gate->open();
    // Opening the gate is not enough, because the coroutine resumes on this context. It must run
    // before fut.get(), which would otherwise block the one thread able to finish the call.
    io.run();
    EXPECT_TRUE(fut.get());
    EXPECT_EQ(gate->waiting(), 0u);
    EXPECT_TRUE(run(client->head_object(bucket, "k", {})));  // an open gate holds nothing
}
