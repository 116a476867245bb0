// The project's test store against the behaviour of S3 that the rest of the project leans on,
// with requests signed by the project's own signer: keys of every kind S3 allows through
// every operation, ranges, conditional requests, failures of the storage layer, the
// advisory locks, the capacity object, listings with user metadata, the replaced-object
// fault, the settings of laxer servers and the remote-store model.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvek_testing/run.hpp"
#include "orvek_testing/test_store.hpp"
#include "zelto/s3/builders/list_objects.hpp"
#include "zelto/s3/types/s3_request.hpp"
#include "zelto/s3/utils.hpp"

namespace {

namespace asio = boost::asio;
using namespace zelto::s3;
using nlohmann::json;
using orvek_base::Bytes;
using orvek_testing::TestStore;
using types::Method;

asio::io_context& loop() {
    static asio::io_context io;  // outlives the clients' pooled connections
    return io;
}

// Drives one coroutine to its result on the shared loop, which lets the tests be written as
// straight-line code.
template <typename T>
T run(asio::awaitable<T> task) {
    return orvek_testing::run(loop(), std::move(task));
}

// Signs with the key pair that the TestStore constructors use when no keys are given, so a store
// started with other keys needs a client built differently.
client::S3Client make_client(const TestStore& store) {
    auto base = *http::BaseUrl::from_str(store.endpoint());
    client::S3ClientBuilder b(base);
    b.provider(std::make_shared<creds::StaticProvider>(TestStore::ACCESS_KEY, TestStore::SECRET_KEY, std::nullopt))
        .skip_region_lookup(true);
    return *b.build();
}

// One answer: the status, the S3 error code of a failure, headers and body.
struct Answer {
    // Stays 0 when no HTTP answer arrived, as after a reset connection. The code field then holds
    // the client's own error text instead of an S3 code.
    int status = 0;
    std::string code;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;

    // Ignores case and returns the first match. A missing header gives "-", which tells it from
    // one that is present but empty; the range table relies on this for answers without a
    // Content-Range.
    std::string header(std::string_view name) const {
        for (const auto& [k, v] : headers)
            if (std::equal(k.begin(), k.end(), name.begin(), name.end(),
                           [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); }))
                return v;
        return "-";
    }
};

// The tests fill this by position, as in {method, path, query, headers, body}, so reordering the
// fields would change what those requests mean. A new field belongs at the end.
struct Req {
    Method method = Method::GET;
    std::string path = {};  // sent as written
    std::vector<std::pair<std::string, std::string>> query = {};
    std::vector<std::pair<std::string, std::string>> headers = {};
    // No value leaves the request without a body, while an empty string sets a body of zero bytes.
    std::optional<std::string> body = std::nullopt;
    std::optional<utils::ChecksumAlgorithm> trailer = std::nullopt;  // aws-chunked with this trailer
    bool signed_chunks = false;
    std::optional<std::string> key = std::nullopt;  // the library builds the path (and streams trailers)
};

// The result also serves as the value of x-amz-copy-source, which has the same form of bucket and
// key. A rename source leaves the bucket out, so the tests build that one by hand.
std::string path_of(const std::string& key) { return "/bucket/" + utils::urlencode_object_key(key); }

// Builds and sends one request and flattens success and failure into an Answer, so that a test can
// compare a 412 as easily as a 200. The parameters are taken by value because a coroutine keeps
// them in its frame; references to a caller's temporaries could dangle after a suspension.
asio::awaitable<Answer> exchange(client::S3Client c, Req r) {
    Multimap query, headers;
    for (const auto& [k, v] : r.query) query.add(k, v);
    for (const auto& [k, v] : r.headers) headers.add(k, v);
    types::S3RequestBuilder b(c, r.method);
    // The bucket is the same even for requests meant for another one. Those put the other name
    // into path, and the path is what the store sees.
    b.bucket(*types::BucketName::make("bucket")).query_params(std::move(query)).headers(std::move(headers));
    if (r.key) b.object(*types::ObjectKey::make(*r.key));
    else b.custom_path(r.path);
    if (r.body) {
        // In pieces, so that chunks and socket reads fall at odd places.
        SegmentedBytes sb;
        // A body of 300,000 bytes becomes pieces of 100,003, 100,003 and 99,994 bytes. An empty
        // body adds no piece but is still set on the request below.
        for (std::size_t off = 0; off < r.body->size(); off += 100003) sb.append(Bytes::copy_from(r.body->substr(off, 100003)));
        b.body(std::make_shared<const SegmentedBytes>(std::move(sb)));
    }
    b.trailing_checksum(r.trailer).use_signed_streaming(r.signed_chunks);
    auto res = co_await b.build().execute();
    Answer a;
    if (!res) {
        if (const auto* s = res.error().s3_response()) {
            a.status = s->http_status();
            a.code = std::string(s->code().name());
            a.headers = s->headers.pairs();
        } else {
            a.code = res.error().to_string();
        }
        co_return a;
    }
    a.status = res->status();
    a.headers = res->headers();
    auto body = co_await res->read_all();
    // If reading the body fails, the status and headers are kept and the body stays empty.
    if (body) a.body = body->to_string();
    co_return a;
}

// The tests of this fixture share one server process. The wipe before each test lets them reuse
// key names, and tests that end with changed settings or leftover faults count on it to put the
// store back.
class Store : public ::testing::Test {
protected:
    void SetUp() override { TestStore::shared().wipe(); }

    Answer send(Req r) const { return run(exchange(c, std::move(r))); }
    // The body is set even when it is empty, so put("empty", "") stores an object of zero bytes.
    Answer put(const std::string& key, const std::string& body, std::vector<std::pair<std::string, std::string>> headers = {}) const {
        return send({Method::PUT, path_of(key), {}, std::move(headers), body});
    }
    Answer get(const std::string& key, std::vector<std::pair<std::string, std::string>> headers = {}) const {
        return send({Method::GET, path_of(key), {}, std::move(headers), std::nullopt});
    }

    // Every entry of a listing, page by page.
    std::vector<types::ListEntry> list(std::optional<std::string> delimiter, std::optional<std::uint16_t> page = {},
                                       bool v1 = false, bool metadata = false, std::string prefix = {}) const {
        auto op = *c.list_objects("bucket");
        op.delimiter = std::move(delimiter);
        // Without a delimiter the keys come back as one flat list; with one they are grouped into
        // prefixes below the asked-for prefix.
        op.recursive = !op.delimiter;
        op.use_api_v1 = v1;
        op.include_user_metadata = metadata;
        if (!prefix.empty()) op.prefix = prefix;
        if (page) op.max_keys = types::MaxKeysValue::from(*page);
        auto stream = std::move(op).to_stream();
        std::vector<types::ListEntry> out;
        // The bound keeps a listing whose continuation never ends from hanging the test. It is far
        // above the number of pages these tests need, even at one entry a page.
        for (int pages = 0; pages < 10000; ++pages) {
            auto item = run(stream->next());
            // An empty item is the end of the stream. An item that holds an error fails the test
            // and ends the loop, so the caller gets the entries collected up to then.
            if (!item) break;
            EXPECT_TRUE(*item) << (*item).error().to_string();
            if (!*item) break;
            for (auto& e : (**item).contents) out.push_back(std::move(e));
        }
        return out;
    }

    // Member initialisers run before SetUp, so the first fixture object made is what starts the
    // shared store, unless something asked for it earlier.
    client::S3Client c = make_client(TestStore::shared());
};

// Picks either the objects or the grouped prefixes out of a listing and keeps their order, so that
// a comparison with a sorted list also checks the order in which the store gave them.
std::vector<std::string> names(const std::vector<types::ListEntry>& entries, bool prefixes) {
    std::vector<std::string> out;
    for (const auto& e : entries)
        if (e.is_prefix == prefixes) out.push_back(e.name);
    return out;
}

// ---- keys ------------------------------------------------------------------------------------

const std::vector<std::string>& odd_keys() {
    // Several keys differ only in parts that a path normaliser would fold together, such as "a//b"
    // and "a/./b". Others change if they are escaped or unescaped once too often: "100%41" would
    // turn into "100A". Adding a key that starts with "a/" or "/" may also change the prefixes
    // written out literally in the listing test.
    static const std::vector<std::string> keys = {
        std::string(250, 'k'),                            // one segment longer than a file name may be
        "long/" + std::string(1019, 'x'),                 // 1,024 bytes
        "a//b", "./x", "../x", "a/./b", "a/../b", "trailing/", "//",
        "\xEF\xBF\xBD replacement", "\xF0\x9F\x98\x80 emoji",  // sort differently by bytes than by UTF-16
        "\xEE\x80\x80 private use", "zero\xE2\x80\x8Bwidth", "e\xCC\x81 combining", "\x01 control",
        "with space", " leading space", "trailing space ", "a+b", "100%", "100%41", "%2F not a slash",
        "amp&lt;", "q?x=1#frag", "<xml>&\"'",
    };
    return keys;
}

// The stages build on each other. The listings need the objects stored by the first loop, and the
// final listing holds only if the last loop has deleted each original key, moved each renamed one
// back and kept each copy.
TEST_F(Store, EveryKeyGoesThroughEveryOperation) {
    const auto& keys = odd_keys();
    std::map<std::string, std::string> bodies;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // Failure messages show the index in odd_keys and not the key, which may be very long or
        // hold control characters.
        SCOPED_TRACE(i);
        // The index and the key are part of the body, so two keys that ended up in the same place
        // would show as a wrong body.
        bodies[keys[i]] = "body " + std::to_string(i) + " of " + keys[i];
        auto p = put(keys[i], bodies[keys[i]]);
        ASSERT_EQ(p.status, 200) << p.code;
        auto g = get(keys[i]);
        EXPECT_EQ(g.status, 200) << g.code;
        EXPECT_EQ(g.body, bodies[keys[i]]);
        auto h = send({Method::HEAD, path_of(keys[i])});
        EXPECT_EQ(h.header("content-length"), std::to_string(bodies[keys[i]].size()));
        EXPECT_EQ(h.header("etag"), p.header("etag"));
    }

    // Listed in byte order, V2 and V1, in one page and in pages of three.
    std::vector<std::string> sorted = keys;
    // std::string compares its characters as unsigned bytes, which is the order wanted from the
    // store. The emoji key starts with byte F0 and so follows the one starting with EF, although
    // in UTF-16 its surrogate pair would put it first.
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(names(list(std::nullopt), false), sorted);
    EXPECT_EQ(names(list(std::nullopt, 3), false), sorted);
    EXPECT_EQ(names(list(std::nullopt, 3, true), false), sorted);

    // Grouped at "/": objects without one, and one prefix per first segment.
    std::vector<std::string> top;
    std::set<std::string> groups;
    for (const auto& k : sorted) {
        // The group is the text up to and including the first slash. "a//b", "a/./b" and "a/../b"
        // therefore share the one group "a/", which is why groups is a set, and "//" belongs to
        // the group "/".
        auto slash = k.find('/');
        if (slash == std::string::npos) top.push_back(k);
        else groups.insert(k.substr(0, slash + 1));
    }
    // With pages of two, the prefixes are spread over several pages. A store that continued from a
    // key inside a group, and not after the whole group, would report that group again on the next
    // page.
    for (std::optional<std::uint16_t> page : {std::optional<std::uint16_t>(), std::optional<std::uint16_t>(2)}) {
        auto entries = list("/", page);
        EXPECT_EQ(names(entries, false), top);
        auto p = names(entries, true);
        EXPECT_EQ(std::set<std::string>(p.begin(), p.end()), groups);
        EXPECT_EQ(p.size(), groups.size());  // each group once, across pages too
    }
    // After the prefix "a/", the rest of a key is cut at its next slash, so "a/../b" gives "a/../"
    // and "a//b" gives "a//". The expected order follows from "." being one byte value below "/".
    // One entry a page makes the listing continue after each prefix.
    auto inside = list("/", 1, false, false, "a/");
    EXPECT_EQ(names(inside, true), (std::vector<std::string>{"a/../", "a/./", "a//"}));
    // The key "//" comes back as a prefix and not as an object, because its second slash is a
    // delimiter found after the prefix "/".
    EXPECT_EQ(names(list("/", std::nullopt, false, false, "/"), true), (std::vector<std::string>{"//"}));

    // Copy out and back, rename away and back, then delete.
    for (std::size_t i = 0; i < keys.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string& k = keys[i];
        const std::string other = "copied/" + std::to_string(i);
        auto cp = send({Method::PUT, path_of(other), {}, {{"x-amz-copy-source", path_of(k)}}});
        ASSERT_EQ(cp.status, 200) << cp.code;
        EXPECT_EQ(get(other).body, bodies[k]);
        // Changing the copy makes the way back visible: if the copy back did nothing, k would
        // still hold its first body.
        ASSERT_EQ(put(other, "changed").status, 200);
        auto back = send({Method::PUT, path_of(k), {}, {{"x-amz-copy-source", path_of(other)}, {"x-amz-metadata-directive", "REPLACE"}}});
        ASSERT_EQ(back.status, 200) << back.code;
        EXPECT_EQ(get(k).body, "changed");

        const std::string moved = "renamed/" + std::to_string(i);
        // The rename source is the escaped key after a single slash, without the bucket name that
        // the copy source above carries.
        auto rn = send({Method::PUT, path_of(moved), {}, {{"x-amz-rename-source", "/" + utils::urlencode_object_key(k)}}});
        ASSERT_EQ(rn.status, 200) << rn.code;
        EXPECT_EQ(get(k).code, "NoSuchKey");
        EXPECT_EQ(get(moved).body, "changed");
        // The way back tests the odd key as the destination of a rename and leaves nothing under
        // "renamed/", which the final listing depends on.
        rn = send({Method::PUT, path_of(k), {}, {{"x-amz-rename-source", "/" + utils::urlencode_object_key(moved)}}});
        ASSERT_EQ(rn.status, 200) << rn.code;
        EXPECT_EQ(get(k).body, "changed");
        EXPECT_EQ(get(moved).code, "NoSuchKey");

        EXPECT_EQ(send({Method::DELETE, path_of(k)}).status, 204);
        EXPECT_EQ(get(k).code, "NoSuchKey");
    }
    std::vector<std::string> left;
    for (std::size_t i = 0; i < keys.size(); ++i) left.push_back("copied/" + std::to_string(i));
    // The names sort as text and not by number: "copied/10" comes before "copied/2".
    std::sort(left.begin(), left.end());
    EXPECT_EQ(names(list(std::nullopt), false), left);
}

// The key is one byte over the limit, while odd_keys has one of exactly 1,024 bytes that must be
// accepted. The source key of a rename is held to the same limit even though its destination is
// short, and the empty listing at the end shows that the refused upload stored nothing.
TEST_F(Store, KeysLongerThan1024BytesAreRefused) {
    const std::string key(1025, 'y');
    for (Method m : {Method::PUT, Method::GET}) {
        Req r{m, "/bucket/" + key};
        if (m == Method::PUT) r.body = "x";
        auto a = send(r);
        EXPECT_EQ(a.status, 400);
        EXPECT_EQ(a.code, "KeyTooLongError");
    }
    auto rn = send({Method::PUT, path_of("short"), {}, {{"x-amz-rename-source", "/" + key}}});
    EXPECT_EQ(rn.code, "KeyTooLongError");
    EXPECT_TRUE(names(list(std::nullopt), false).empty());
}

TEST_F(Store, LargeChunkedUploadsStreamWithTheirTrailers) {
    std::string data(6u << 20, '\0');
    std::uint32_t x = 1;
    // A linear congruential generator that wraps at 32 bits gives the same varied bytes in each
    // run, so a lost or swapped chunk changes the data. The shift takes the top 8 bits because the
    // low bits of such a generator repeat after short periods.
    for (auto& ch : data) ch = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    for (bool signed_chunks : {false, true}) {
        SCOPED_TRACE(signed_chunks);
        // The path is left empty because the last field, the key, makes exchange let the library
        // build it.
        auto p = send({Method::PUT, {}, {}, {}, data, utils::ChecksumAlgorithm::CRC32C, signed_chunks, "chunked"});
        ASSERT_EQ(p.status, 200) << p.code;
        auto g = get("chunked", {{"x-amz-checksum-mode", "ENABLED"}});
        // A plain comparison inside EXPECT_TRUE keeps a mismatch from printing two bodies of 6
        // MiB.
        EXPECT_TRUE(g.body == data);
        EXPECT_EQ(g.header("x-amz-checksum-crc32c"), p.header("x-amz-checksum-crc32c"));
        // Entry 0 has to be the upload of this round, so the reset below must empty the log before
        // the next round; the wipe in SetUp does so for the first.
        EXPECT_EQ(TestStore::shared().request_log()[0]["chunked"], "ok");
        TestStore::shared().reset();
    }
}

// ---- ranges and conditions -----------------------------------------------------------------------

TEST_F(Store, RangesFollowRfc9110AsS3ServesThem) {
    std::string data(5000, '\0');
    // The letters repeat every 26 bytes, so a range that starts one byte too early or too late
    // gives different content.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(put("r", data).status, 200);
    ASSERT_EQ(put("empty", "").status, 200);
    struct Case {
        std::string key, range;
        int status;
        std::string content_range;  // "-" when none
        std::size_t from, length;   // expected bytes (206/200)
    };
    // A suffix range counts from the end: "bytes=-10" of 5,000 bytes starts at 4990, and
    // "bytes=-6000" is cut to the whole object. An end past the last byte is clipped, so 4999-9999
    // gives one byte. A start at or after the size, or a suffix of zero, cannot be satisfied and
    // gives 416, as do both ranges on the empty object. Ranges that are malformed or in another
    // unit are ignored and give 200.
    const std::vector<Case> cases = {
        {"r", "bytes=0-0", 206, "bytes 0-0/5000", 0, 1},
        {"r", "bytes=100-199", 206, "bytes 100-199/5000", 100, 100},
        {"r", "bytes=4990-", 206, "bytes 4990-4999/5000", 4990, 10},
        {"r", "bytes=-10", 206, "bytes 4990-4999/5000", 4990, 10},
        {"r", "bytes=-6000", 206, "bytes 0-4999/5000", 0, 5000},
        {"r", "bytes=4999-9999", 206, "bytes 4999-4999/5000", 4999, 1},
        {"r", "bytes=5000-", 416, "bytes */5000", 0, 0},
        {"r", "bytes=5000-5001", 416, "bytes */5000", 0, 0},
        {"r", "bytes=-0", 416, "bytes */5000", 0, 0},
        {"r", "bytes=10-5", 200, "-", 0, 5000},       // invalid: ignored
        {"r", "bytes=0-1,3-4", 200, "-", 0, 5000},    // several ranges: whole object
        {"r", "items=0-1", 200, "-", 0, 5000},
        {"empty", "bytes=0-0", 416, "bytes */0", 0, 0},
        {"empty", "bytes=-1", 416, "bytes */0", 0, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.key + " " + k.range);
        auto a = get(k.key, {{"Range", k.range}});
        EXPECT_EQ(a.status, k.status) << a.code;
        EXPECT_EQ(a.header("content-range"), k.content_range);
        // The rows with 416 have zeros for offset and length, as their body is an error document
        // and only its code is compared.
        if (k.status == 416) EXPECT_EQ(a.code, "InvalidRange");
        else EXPECT_EQ(a.body, data.substr(k.from, k.length));
    }
    // HEAD honours the range as well. Both ends are inclusive, so 10-19 is 10 bytes.
    auto head = send({Method::HEAD, path_of("r"), {}, {{"Range", "bytes=10-19"}}});
    EXPECT_EQ(head.status, 206);
    EXPECT_EQ(head.header("content-length"), "10");
}

// The table runs in order on one stored object and compares with the tag of its first upload. A
// refused PUT that wrote anyway would change that tag and make later rows fail, so the one PUT
// meant to replace "c" has to stay last.
TEST_F(Store, ConditionalRequestsAnswerWithS3Statuses) {
    auto first = put("c", "one");
    ASSERT_EQ(first.status, 200);
    const std::string etag = first.header("etag");
    const std::string past = "Mon, 01 Jan 2001 00:00:00 GMT", future = "Fri, 01 Jan 2100 00:00:00 GMT";
    struct Case {
        Method method;
        std::string key;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
    };
    // An upload with If-Match on a missing key is 404 and not 412, since there is no tag to
    // compare. On uploads If-None-Match takes just "*", and a tag there gives 501. A failed
    // If-None-Match is 304 on GET and HEAD but 412 on PUT.
    const std::vector<Case> cases = {
        {Method::GET, "c", {{"If-Match", etag}}, 200},
        {Method::GET, "c", {{"If-Match", "\"other\""}}, 412},
        {Method::GET, "c", {{"If-Match", "*"}}, 200},
        {Method::GET, "c", {{"If-None-Match", etag}}, 304},
        {Method::GET, "c", {{"If-None-Match", "\"other\""}}, 200},
        {Method::GET, "c", {{"If-Modified-Since", future}}, 304},
        {Method::GET, "c", {{"If-Modified-Since", past}}, 200},
        {Method::GET, "c", {{"If-Unmodified-Since", past}}, 412},
        {Method::GET, "c", {{"If-Match", etag}, {"If-Unmodified-Since", past}}, 200},  // If-Match decides
        {Method::HEAD, "c", {{"If-Match", "\"other\""}}, 412},
        {Method::HEAD, "c", {{"If-None-Match", etag}}, 304},
        {Method::PUT, "c", {{"If-None-Match", "*"}}, 412},
        {Method::PUT, "c", {{"If-Match", "\"other\""}}, 412},
        {Method::PUT, "absent", {{"If-Match", etag}}, 404},
        {Method::PUT, "c", {{"If-None-Match", etag}}, 501},
        {Method::PUT, "fresh", {{"If-None-Match", "*"}}, 200},
        {Method::PUT, "c", {{"If-Match", etag}}, 200},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(fmt::format("{} {} {}", method_name(k.method), k.key, k.headers.front().first));
        Req r{k.method, path_of(k.key), {}, k.headers};
        if (k.method == Method::PUT) r.body = "two";
        EXPECT_EQ(send(r).status, k.status);
    }
    EXPECT_EQ(get("c").body, "two");  // only the last PUT wrote
    EXPECT_EQ(get("absent").code, "NoSuchKey");

    // A copy checks its source's conditions and its destination's.
    const std::string now_tag = get("c").header("etag");
    EXPECT_EQ(send({Method::PUT, path_of("d"), {}, {{"x-amz-copy-source", path_of("c")}, {"x-amz-copy-source-if-match", etag}}}).status, 412);
    EXPECT_EQ(send({Method::PUT, path_of("d"), {}, {{"x-amz-copy-source", path_of("c")}, {"x-amz-copy-source-if-match", now_tag}}}).status, 200);
    // The copy before this one created "d", so the condition that the destination must not exist
    // fails here, whatever the source holds.
    EXPECT_EQ(send({Method::PUT, path_of("d"), {}, {{"x-amz-copy-source", path_of("c")}, {"If-None-Match", "*"}}}).status, 412);
}

TEST_F(Store, CompletingAnUploadHonoursWriteConditions) {
    // The key needs an object before the upload completes, otherwise the condition If-None-Match:
    // * would have nothing to fail on.
    ASSERT_EQ(put("mp", "existing").status, 200);
    auto create = send({Method::POST, path_of("mp"), {{"uploads", ""}}});
    ASSERT_EQ(create.status, 200) << create.code;
    auto a = create.body.find("<UploadId>"), b = create.body.find("</UploadId>");
    ASSERT_NE(a, std::string::npos);
    // "<UploadId>" has 10 characters, so the id starts at a + 10 and runs for b - a - 10
    // characters up to the closing tag.
    const std::string id = create.body.substr(a + 10, b - a - 10);
    auto part = send({Method::PUT, path_of("mp"), {{"partNumber", "1"}, {"uploadId", id}}, {}, std::string("part one")});
    ASSERT_EQ(part.status, 200) << part.code;
    const std::string doc = "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>" + part.header("etag") +
                            "</ETag></Part></CompleteMultipartUpload>";
    auto complete = [&](std::vector<std::pair<std::string, std::string>> h) {
        return send({Method::POST, path_of("mp"), {{"uploadId", id}}, std::move(h), doc});
    };
    // A completion refused by its condition has to leave the upload and its part in place, because
    // the successful attempt below uses the same id and document again.
    EXPECT_EQ(complete({{"If-None-Match", "*"}}).status, 412);
    EXPECT_EQ(complete({{"If-Match", "\"other\""}}).status, 412);
    EXPECT_EQ(get("mp").body, "existing");
    auto done = complete({{"If-Match", get("mp").header("etag")}});
    EXPECT_EQ(done.status, 200) << done.code;
    EXPECT_EQ(get("mp").body, "part one");
    // The entity tag of a multipart object ends in a dash and the number of parts, here "-1"
    // before the closing quote.
    EXPECT_NE(get("mp").header("etag").find("-1\""), std::string::npos);
    // The id is used up by the completion that succeeded, so repeating it finds no upload.
    EXPECT_EQ(complete({}).code, "NoSuchUpload");
}

// ---- failures --------------------------------------------------------------------------------------

TEST_F(Store, AFailingStorageLayerStillAnswersAndTheStoreGoesOn) {
    ASSERT_EQ(put("before", "kept").status, 200);
    for (Method m : {Method::PUT, Method::GET, Method::DELETE}) {
        SCOPED_TRACE(method_name(m));
        // The fault is used up by one request. It has to be added right before the request that
        // should fail, or the check afterwards that "before" is intact would meet it instead.
        TestStore::shared().add_faults(json::array({{{"kind", "storage"}}}));
        Req r{m, path_of("before")};
        if (m == Method::PUT) r.body = "lost";
        auto failed = send(r);
        EXPECT_EQ(failed.status, 500);
        EXPECT_EQ(failed.code, "InternalError");
        EXPECT_EQ(get("before").body, "kept");  // the next request is served, nothing changed
    }
    // An upload whose connection is reset half-way stores nothing.
    TestStore::shared().add_faults(json::array({{{"kind", "reset"}, {"method", "PUT"}, {"after", 100000}, {"times", 2}}}));
    auto cut = send({Method::PUT, path_of("before"), {}, {}, std::string(300000, 'c')});
    EXPECT_EQ(cut.status, 0) << cut.code;
    EXPECT_EQ(get("before").body, "kept");
    // Requests that used to stop the store are answered.
    EXPECT_EQ(put(std::string(255, 'n'), "255").status, 200);
    EXPECT_EQ(send({Method::GET, "/bucket", {{"list-type", "2"}, {"continuation-token", "%%%"}}}).code, "InvalidArgument");
    EXPECT_EQ(send({Method::GET, "/bucket", {{"list-type", "2"}, {"max-keys", "-1"}}}).code, "InvalidArgument");
    EXPECT_EQ(send({Method::GET, "/no-such-bucket", {{"list-type", "2"}}}).code, "NoSuchBucket");
    EXPECT_EQ(get("before").body, "kept");
}

TEST_F(Store, AReplacedObjectGetsANewEntityTagDuringARead) {
    std::string data(100000, 'r');
    ASSERT_EQ(put("rep", data).status, 200);
    const std::string before = get("rep").header("etag");
    // The fault swaps the stored object while a matching request is being handled, so the test
    // gets a change in the middle of a read without a second client or any timing.
    TestStore::shared().add_faults(json::array({{{"kind", "replace"}, {"method", "GET"}, {"path", "/bucket/rep"}}}));
    auto during = get("rep", {{"Range", "bytes=0-9"}});
    EXPECT_EQ(during.status, 206);
    EXPECT_EQ(during.body, data.substr(0, 10));  // the read that saw the change gets the old version
    EXPECT_EQ(during.header("etag"), before);
    // A reader that fetches an object piece by piece sends the tag of its first piece like this.
    // It gets 412 for the next piece and so does not join bytes of two versions.
    EXPECT_EQ(get("rep", {{"If-Match", before}, {"Range", "bytes=10-19"}}).status, 412);
    auto after = get("rep");
    EXPECT_NE(after.header("etag"), before);
    ASSERT_EQ(after.body.size(), data.size());
    // The replacement has the same length and differs in its first byte, so comparing sizes would
    // not reveal it.
    EXPECT_NE(after.body[0], data[0]);
    EXPECT_EQ(after.body.substr(1), data.substr(1));

    // A copy reads the version that took its source key, and an upload's conditions meet the
    // version that took its key.
    const std::string second = after.header("etag");
    // The path names the destination because that is where the copy's PUT goes, but the object
    // replaced is the source "rep". For the plain upload further down, the object replaced is the
    // one at the request's own path.
    TestStore::shared().add_faults(json::array({{{"kind", "replace"}, {"method", "PUT"}, {"path", "/bucket/rep-copy"}}}));
    ASSERT_EQ(send({Method::PUT, path_of("rep-copy"), {}, {{"x-amz-copy-source", path_of("rep")}}}).status, 200);
    const auto third = get("rep");
    EXPECT_NE(third.header("etag"), second);
    EXPECT_EQ(get("rep-copy").body, third.body);
    TestStore::shared().add_faults(json::array({{{"kind", "replace"}, {"method", "PUT"}, {"path", "/bucket/rep"}}}));
    // The tag was current when the request was sent. The store replaces the object before it
    // checks the condition, so the upload is refused and the tag seen afterwards is that of the
    // replacement.
    EXPECT_EQ(send({Method::PUT, path_of("rep"), {}, {{"If-Match", third.header("etag")}}, std::string("new")}).status, 412);
    EXPECT_NE(get("rep").header("etag"), third.header("etag"));
}

// ---- extensions ------------------------------------------------------------------------------------

class Locks : public Store {
protected:
    // Returns null JSON when the status is not 200. Looking up "held" in that gives null, which
    // equals neither true nor false, so the caller's check fails too and does not throw.
    json call(const std::string& key, const std::string& op, const std::string& mode, const std::string& uid) const {
        json body = {{"mode", mode}, {"op", op}, {"owner", "owner-" + uid}, {"uid", uid}};
        auto a = send({Method::POST, path_of(key), {{"lock", ""}}, {{"Content-Type", "application/json"}}, body.dump()});
        EXPECT_EQ(a.status, 200) << a.code;
        return a.status == 200 ? json::parse(a.body) : json();
    }
};

// One continuous story on key "f", where each step depends on the holds left by the steps before
// it. First u1 holds it alone and keeps u2 out in both modes; after the release, u2 and u3 share
// it.
TEST_F(Locks, AcquireRefreshReleaseAndContention) {
    auto granted = call("f", "acquire", "exclusive", "u1");
    EXPECT_EQ(granted["held"], true);
    EXPECT_EQ(granted["leaseMs"], 30000);
    EXPECT_EQ(call("f", "acquire", "exclusive", "u2")["held"], false);
    EXPECT_EQ(call("f", "acquire", "shared", "u2")["held"], false);
    EXPECT_EQ(call("f", "refresh", "exclusive", "u1")["held"], true);
    EXPECT_EQ(call("f", "refresh", "exclusive", "u2")["held"], false);
    // The answer tells whether the caller holds the lock after the operation, so false is the
    // result of a release that worked.
    EXPECT_EQ(call("f", "release", "exclusive", "u1")["held"], false);
    EXPECT_EQ(call("f", "acquire", "shared", "u2")["held"], true);
    EXPECT_EQ(call("f", "acquire", "shared", "u3")["held"], true);   // shared with shared
    EXPECT_EQ(call("f", "acquire", "exclusive", "u3")["held"], false);  // no upgrade past another holder
    EXPECT_EQ(call("f", "refresh", "shared", "u3")["held"], true);  // and the shared hold stays
    EXPECT_EQ(call("other", "acquire", "exclusive", "u1")["held"], true);  // locks are per key

    auto bad = send({Method::POST, path_of("f"), {{"lock", ""}}, {}, std::string(R"({"mode":"both","op":"acquire","owner":"o","uid":"u"})")});
    EXPECT_EQ(bad.code, "InvalidArgument");
    // The body lacks the fields of a lock request as well, yet the missing bucket is what gets
    // reported.
    EXPECT_EQ(send({Method::POST, "/no-such-bucket/f", {{"lock", ""}}, {}, std::string("{}")}).code, "NoSuchBucket");
}

// Moves the store's lock time on through the administration endpoint, so no test has to sleep.
// With a lease of 30,000 ms, u1 still holds the lock after 29,000 and has lost it after 31,000.
// The refused attempt of u2 in between must not prolong the lease.
TEST_F(Locks, ALeaseNotRefreshedInTimeIsLost) {
    ASSERT_EQ(call("g", "acquire", "exclusive", "u1")["held"], true);
    TestStore::shared().admin("POST", "/__admin/locks", R"({"advanceMs": 29000})");
    EXPECT_EQ(call("g", "acquire", "exclusive", "u2")["held"], false);
    TestStore::shared().admin("POST", "/__admin/locks", R"({"advanceMs": 2000})");
    EXPECT_EQ(call("g", "acquire", "exclusive", "u2")["held"], true);
    // A refresh only prolongs a hold that still exists; it does not win back one that has passed
    // to another holder.
    EXPECT_EQ(call("g", "refresh", "exclusive", "u1")["held"], false);
    TestStore::shared().configure({{"lockLeaseMs", 1500}});
    EXPECT_EQ(call("h", "acquire", "shared", "u1")["leaseMs"], 1500);
}

TEST_F(Store, TheCapacityObjectIsPublishedUnderItsReservedKey) {
    ASSERT_EQ(put("a", std::string(1000, 'a')).status, 200);
    ASSERT_EQ(put("b", std::string(500, 'b')).status, 200);
    // Only the capacity is given, so the store works out the rest: 1,000 and 500 bytes make 1,500
    // used, which leaves 8,500 of the 10,000 available.
    auto pub = TestStore::shared().admin("POST", "/__admin/capacity", R"({"capacity": 10000})");
    ASSERT_EQ(pub.status, 200) << pub.body;
    const std::string key = ".system-d26a9498-cb7c-4a87-a44a-8ae204f5ba6c/capacity.xml";
    auto doc = get(key);
    ASSERT_EQ(doc.status, 200) << doc.code;
    EXPECT_NE(doc.body.find("<Capacity>10000</Capacity>"), std::string::npos) << doc.body;
    EXPECT_NE(doc.body.find("<Used>1500</Used>"), std::string::npos) << doc.body;
    EXPECT_NE(doc.body.find("<Available>8500</Available>"), std::string::npos) << doc.body;
    // Figures given in the request are published as they are, and a negative amount is kept and
    // not raised to zero.
    TestStore::shared().admin("POST", "/__admin/capacity", R"({"capacity": 100, "used": 150, "available": -50})");
    EXPECT_NE(get(key).body.find("<Available>-50</Available>"), std::string::npos);
}

TEST_F(Store, ListingsCarryUserMetadataAndTagsWhenAsked) {
    ASSERT_EQ(put("m", "x", {{"x-amz-meta-Color", "blue"}, {"x-amz-meta-xattr-dXNlci5h", "MQ"}, {"x-amz-tagging", "k=v&w=1"}}).status, 200);
    ASSERT_EQ(put("plain", "y").status, 200);
    // Metadata names keep the case they were sent with (encoded attribute names need it).
    auto head = send({Method::HEAD, path_of("m")});
    EXPECT_EQ(head.header("x-amz-meta-xattr-dXNlci5h"), "MQ");
    bool exact = false;
    // Answer::header ignores case and would accept any spelling, so the exact name is looked for
    // in the raw pairs.
    for (const auto& [k, v] : head.headers) exact |= k == "x-amz-meta-xattr-dXNlci5h";
    EXPECT_TRUE(exact);

    // "m" sorts before "plain", so entry 0 is the object with metadata and entry 1 the one
    // without.
    auto entries = list(std::nullopt, std::nullopt, false, true);
    ASSERT_EQ(entries.size(), 2u);
    ASSERT_TRUE(entries[0].user_metadata);
    // The listing spells the common prefix as "X-Amz-Meta-", whatever case it was sent in, while
    // the rest of the name keeps its own.
    EXPECT_EQ(*entries[0].user_metadata,
              (std::map<std::string, std::string>{{"X-Amz-Meta-Color", "blue"}, {"X-Amz-Meta-xattr-dXNlci5h", "MQ"}}));
    EXPECT_EQ(entries[0].user_tags, (std::map<std::string, std::string>{{"k", "v"}, {"w", "1"}}));
    EXPECT_FALSE(entries[1].user_metadata);
    EXPECT_FALSE(list(std::nullopt)[0].user_metadata);  // only when asked
}

// As a server without the extensions answers them: it ignores what it does not know and does
// something else, often a write.
TEST_F(Store, ThePlainSwitchAnswersAsAServerWithoutTheExtensions) {
    ASSERT_EQ(put("src", "source bytes", {{"x-amz-meta-color", "blue"}}).status, 200);
    ASSERT_EQ(put("dst", "destination bytes").status, 200);
    // The switch changes how the requests below are read, so from here on the contents of "src"
    // and "dst" follow from the order of the steps: each one checks what the one before it wrote.
    TestStore::shared().configure({{"plain", true}});

    // A rename is an upload of its empty body: the destination is emptied, the source stays.
    EXPECT_EQ(send({Method::PUT, path_of("dst"), {}, {{"x-amz-rename-source", "/src"}}, std::string()}).status, 200);
    EXPECT_EQ(get("dst").body, "");
    EXPECT_EQ(get("src").body, "source bytes");
    // Annotation requests act on the object itself.
    EXPECT_EQ(send({Method::GET, path_of("src"), {{"annotation", ""}}}).body, "source bytes");
    EXPECT_EQ(send({Method::PUT, path_of("src"), {{"annotation", ""}, {"annotationName", "n"}}, {}, std::string("note")}).status, 200);
    EXPECT_EQ(get("src").body, "note");
    EXPECT_EQ(send({Method::DELETE, path_of("src"), {{"annotation", ""}, {"annotationName", "n"}}}).status, 204);
    EXPECT_EQ(get("src").code, "NoSuchKey");
    // A lock request is an upload of its body.
    const std::string lock = R"({"mode":"exclusive","op":"acquire","owner":"o","uid":"u"})";
    auto locked = send({Method::POST, path_of("dst"), {{"lock", ""}}, {{"Content-Type", "application/json"}}, lock});
    EXPECT_EQ(locked.status, 200);
    EXPECT_EQ(locked.body, "");
    EXPECT_EQ(get("dst").body, lock);
    // No metadata in listings; entity tags count only when quoted.
    ASSERT_EQ(put("m", "x", {{"x-amz-meta-color", "blue"}}).status, 200);
    // The prefix makes "m" the first entry; without it "dst" would come before it.
    EXPECT_FALSE(list(std::nullopt, std::nullopt, false, true, "m")[0].user_metadata);
    const std::string tag = get("m").header("ETag");
    ASSERT_EQ(tag.front(), '"');
    EXPECT_EQ(get("m", {{"If-Match", tag}}).status, 200);
    // Taking one character off each end leaves the tag without its quotes. The assertion on the
    // first character makes sure that there was a quote to take off.
    EXPECT_EQ(get("m", {{"If-Match", tag.substr(1, tag.size() - 2)}}).code, "PreconditionFailed");

    // Without the switch, a store that lacks locks says so; a body cap refuses larger bodies.
    TestStore::shared().configure({{"plain", false}, {"locks", false}, {"bodyLimit", 4}});
    // The lock document is longer than the 4 bytes now allowed, yet the answer names the missing
    // feature and not the size.
    EXPECT_EQ(send({Method::POST, path_of("dst"), {{"lock", ""}}, {}, lock}).code, "NotImplemented");
    // The limit itself is allowed: 5 bytes are refused and the 4 bytes of "small" below are
    // stored.
    auto big = put("big", "12345");
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(big.code, "EntityTooLarge");
    EXPECT_EQ(put("small", "1234").status, 200);
}

// As servers that keep less of the protocol answer, each a setting of its own: If-Match ignored
// on reads or on writes, ranges answered with the whole object, an upload of part copies
// completed without naming its tag, tags of reads spelled another way.
TEST_F(Store, LaxSettingsAnswerAsServersThatKeepLessOfTheProtocol) {
    const auto tag = put("lax", "version one").header("etag");
    std::string upper = tag;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    const std::vector<std::pair<std::string, std::string>> other = {{"If-Match", "\"other\""}};
    // These settings change how reads spell the tag, not the tag itself: an upload still answers
    // with the stored spelling. If-Match accepts the changed spelling while the setting is on, so
    // a client can send back what it was given.
    const json weak = {{"etagSpelling", "weak"}}, upper_case = {{"etagSpelling", "upper"}};
    // Under this setting an upload matches a tag without its quotes, or "*", and refuses the
    // quoted form, while a read still takes the quoted one.
    const json bare = {{"bareTagIfMatch", true}};
    const std::string bare_tag = tag.substr(1, tag.size() - 2);
    struct Case {
        const char* what;
        json settings;
        Method method;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
        std::string body;  // of a GET
        std::string etag = "";  // the answer's ETag header, when it is checked
    };
    // Most settings come with a row for a neighbouring case that they must leave alone. Listing
    // GET in ignoreIfMatch also covers HEAD, for example, but PUT still answers 412.
    const std::vector<Case> cases = {
        {"a read condition holds by default", json::object(), Method::GET, other, 412, ""},
        {"reads ignore it", {{"ignoreIfMatch", {"GET"}}}, Method::GET, other, 200, "version one"},
        {"so do HEADs", {{"ignoreIfMatch", {"GET"}}}, Method::HEAD, other, 200, ""},
        {"writes still honour it", {{"ignoreIfMatch", {"GET"}}}, Method::PUT, other, 412, ""},
        {"writes ignore it", {{"ignoreIfMatch", {"PUT"}}}, Method::PUT, other, 200, ""},
        {"reads still honour it", {{"ignoreIfMatch", {"PUT"}}}, Method::GET, other, 412, ""},
        {"a range by default", json::object(), Method::GET, {{"Range", "bytes=1-3"}}, 206, "ers"},
        {"a range answered whole", {{"wholeRanges", true}}, Method::GET, {{"Range", "bytes=1-3"}}, 200, "version one"},
        {"a read's tag weak", weak, Method::GET, {}, 200, "version one", "W/" + tag},
        {"a HEAD's too", weak, Method::HEAD, {}, 200, "", "W/" + tag},
        {"a read's tag in upper case", upper_case, Method::GET, {}, 200, "version one", upper},
        {"a HEAD's too", upper_case, Method::HEAD, {}, 200, "", upper},
        {"an upload's tag as stored", upper_case, Method::PUT, {}, 200, "", tag},
        {"a weak tag matches", weak, Method::GET, {{"If-Match", "W/" + tag}}, 200, "version one", "W/" + tag},
        {"an upper-case one", upper_case, Method::GET, {{"If-Match", upper}}, 200, "version one", upper},
        {"on writes too", upper_case, Method::PUT, {{"If-Match", upper}}, 200, "", tag},
        {"another tag does not", weak, Method::GET, other, 412, ""},
        {"nor does case by default", json::object(), Method::GET, {{"If-Match", upper}}, 412, ""},
        {"an upload's quoted tag never matches", bare, Method::PUT, {{"If-Match", tag}}, 412, ""},
        {"its bare tag does", bare, Method::PUT, {{"If-Match", bare_tag}}, 200, ""},
        {"and so does *", bare, Method::PUT, {{"If-Match", "*"}}, 200, ""},
        {"another bare tag does not", bare, Method::PUT, {{"If-Match", "other"}}, 412, ""},
        {"a read takes the quoted tag", bare, Method::GET, {{"If-Match", tag}}, 200, "version one"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // The reset takes back the settings of the previous row and leaves the object in place. A
        // wipe would delete "lax", and the reads would then find nothing.
        TestStore::shared().reset();
        TestStore::shared().configure(k.settings);
        Req r{k.method, path_of("lax"), {}, k.headers};
        if (k.method == Method::PUT) r.body = "version one";  // the same bytes: the same tag
        auto a = send(r);
        EXPECT_EQ(a.status, k.status) << a.code;
        if (k.method == Method::GET && k.status < 300) {
            EXPECT_EQ(a.body, k.body);
        }
        if (!k.etag.empty()) {
            EXPECT_EQ(a.header("etag"), k.etag);
        }
    }
    EXPECT_EQ(get("lax").header("etag"), tag);
    // Called through admin because configure does not return the status. The setting accepts GET
    // and PUT as values, and a name outside those is refused, not ignored.
    EXPECT_EQ(TestStore::shared().admin("POST", "/__admin/config", R"({"ignoreIfMatch": ["DELETE"]})").status, 400);
    EXPECT_EQ(TestStore::shared().admin("POST", "/__admin/config", R"({"etagSpelling": "lower"})").status, 400);

    // Copies that ignore their source's conditions copy whatever the key holds.
    for (const bool ignored : {false, true}) {
        SCOPED_TRACE(ignored ? "copy conditions ignored" : "copy conditions honoured");
        TestStore::shared().configure({{"ignoreCopySourceConditions", ignored}});
        // Both conditions fail against the source as it is: the first asks for a tag it does not
        // have, the second for any tag but the one it has. So both copies are refused when
        // conditions count and go through when they are ignored.
        for (const auto& condition : std::vector<std::pair<std::string, std::string>>{
                 {"x-amz-copy-source-if-match", "\"other\""}, {"x-amz-copy-source-if-none-match", tag}}) {
            SCOPED_TRACE(condition.first);
            EXPECT_EQ(send({Method::PUT, path_of("lax-copy"), {}, {{"x-amz-copy-source", path_of("lax")}, condition}}).status,
                      ignored ? 200 : 412);
        }
    }
    TestStore::shared().configure({{"ignoreCopySourceConditions", false}});

    // An upload holding a part copy is completed without a tag; one without any, with it.
    ASSERT_EQ(put("src", std::string(5 << 20, 's')).status, 200);
    // The setting looks at how the parts came in. The loop completes the same key once with a
    // copied part and once with an uploaded one, which differ in nothing else that matters here.
    TestStore::shared().configure({{"untaggedCopyCompletion", true}});
    for (const bool copied : {true, false}) {
        SCOPED_TRACE(copied ? "a copied part" : "an uploaded part");
        auto create = send({Method::POST, path_of("mp"), {{"uploads", ""}}});
        const auto at = create.body.find("<UploadId>");
        ASSERT_NE(at, std::string::npos) << create.body;
        const std::string id = create.body.substr(at + 10, create.body.find("</UploadId>") - at - 10);
        Req part{Method::PUT, path_of("mp"), {{"partNumber", "1"}, {"uploadId", id}}};
        if (copied) part.headers = {{"x-amz-copy-source", path_of("src")}};
        else part.body = "part";
        auto uploaded = send(part);
        ASSERT_EQ(uploaded.status, 200) << uploaded.code;
        std::string part_tag = uploaded.header("etag");
        if (copied) {  // as the document has it, escaped as the completion document takes it
            // A part copy reports its tag in the body of the answer. "<ETag>" has 6 characters, so
            // from is the first character of the tag itself.
            const auto from = uploaded.body.find("<ETag>") + 6;
            part_tag = uploaded.body.substr(from, uploaded.body.find("</ETag>") - from);
        }
        auto done = send({Method::POST, path_of("mp"), {{"uploadId", id}}, {},
                          "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>" + part_tag +
                              "</ETag></Part></CompleteMultipartUpload>"});
        ASSERT_EQ(done.status, 200) << done.code;
        // Both sides are true for the copied part, where the tag must be missing, and both are
        // false for the uploaded part, where it must be present.
        EXPECT_EQ(done.body.find("<ETag>") == std::string::npos, copied) << done.body;
        EXPECT_EQ(done.header("etag"), "-");
    }
}

// Needs a store of its own because flags are given when the process starts. The second round shows
// that a reset goes back to the values from the command line and not to the built-in defaults.
TEST(LaxStore, ItsSettingsAreCommandLineFlagsToo) {
    // A flag and its value are separate entries, as they reach the script as arguments without a
    // shell to split them.
    TestStore lax(orvek_testing::TestStoreOptions{
        .flags = {"--ignore-if-match", "GET,PUT", "--whole-ranges", "--untagged-copy-completion", "--etag-spelling", "weak",
                  "--bare-tag-if-match", "--ignore-copy-source-conditions"}});
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "at the start" : "after a reset");
        auto state = lax.state();
        EXPECT_EQ(state["ignoreIfMatch"], json({"GET", "PUT"}));
        EXPECT_EQ(state["wholeRanges"], true);
        EXPECT_EQ(state["untaggedCopyCompletion"], true);
        EXPECT_EQ(state["etagSpelling"], "weak");
        EXPECT_EQ(state["bareTagIfMatch"], true);
        EXPECT_EQ(state["ignoreCopySourceConditions"], true);
        lax.reset();
    }
}

// ---- the remote-store model ---------------------------------------------------------------------

TEST(RemoteStoreModel, FirstByteLatencyAndBandwidthAreApplied) {
    // A separate store keeps the delay and the slow connection away from the tests that use the
    // shared one.
    TestStore store(orvek_testing::TestStoreOptions{.first_byte_ms = 150, .connection_mbps = 1});
    auto c = make_client(store);
    using Clock = std::chrono::steady_clock;
    // The time covers the whole exchange, since exchange returns after the body has been read. The
    // steady clock does not jump when the system time is set.
    auto timed = [&](Req r) {
        auto t0 = Clock::now();
        auto a = run(exchange(c, std::move(r)));
        return std::make_pair(a, std::chrono::duration<double>(Clock::now() - t0).count());
    };
    auto [put_answer, put_s] = timed({Method::PUT, path_of("paced"), {}, {}, std::string(300000, 'p')});
    ASSERT_EQ(put_answer.status, 200) << put_answer.code;
    // 300,000 bytes at 1,000,000 a second take 0.3 s; asking for 0.25 leaves room for coarse
    // pacing, and the first-byte delay adds 0.15. There is no upper bound, so a slow machine does
    // not fail the test.
    EXPECT_GE(put_s, 0.25 + 0.15);  // 300 kB up at 1 MB/s, then the answer's delay
    auto [got, get_s] = timed({Method::GET, path_of("paced")});
    EXPECT_EQ(got.body.size(), 300000u);
    EXPECT_GE(get_s, 0.25 + 0.15);
    auto state = store.state();
    EXPECT_EQ(state["firstByteMs"], 150);
    EXPECT_EQ(state["connectionMbps"], 1);
    // Changes both settings on the running store. The read that follows uses the same client and
    // must still get the whole object.
    store.configure({{"firstByteMs", 0}, {"connectionMbps", 0}});
    EXPECT_EQ(store.state()["connectionMbps"], 0);
    EXPECT_EQ(run(exchange(c, {Method::GET, path_of("paced")})).body.size(), 300000u);
}

}  // namespace
