// The object operations against the project's test store: what goes over the wire (from the
// store's request log), what the store holds afterwards, and the failures.

#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "orvek_testing/test_store.hpp"
#include "test_util.hpp"
#include "zelto/s3/builders/copy_object.hpp"
#include "zelto/s3/builders/get_region.hpp"
#include "zelto/s3/builders/list_objects.hpp"
#include "zelto/s3/builders/object_annotations.hpp"
#include "zelto/s3/builders/rename_object.hpp"

namespace operations_test {

using namespace zelto::s3;
namespace b = builders;
using error::Error;
using error::ValidationErr;
using K = ValidationErr::Kind;
using nlohmann::json;
using orvek_base::Bytes;
using orvek_testing::TestStore;
using utils::ChecksumAlgorithm;
using zelto_test::run;

// An alias is transparent to template deduction, so code_of() can deduce T from whatever an
// operation returns.
template <typename T>
using Result = std::expected<T, Error>;

// Region look-up is skipped so that requests() counts just what the operations under test send.
client::S3Client make_client() {
    auto base = *http::BaseUrl::from_str(TestStore::shared().endpoint());
    client::S3ClientBuilder builder(base);
    builder.provider(std::make_shared<creds::StaticProvider>(TestStore::ACCESS_KEY, TestStore::SECRET_KEY, std::nullopt))
        .skip_region_lookup(true);
    return *builder.build();
}

// Repeatable pseudo-random bytes. With the same seed a shorter payload is the beginning of a
// longer one, so two sizes differ in length, not in their common bytes.
std::string payload(std::size_t n, std::uint32_t seed = 7) {
    std::string s(n, '\0');
    for (auto& c : s) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 24);
    }
    return s;
}

// For put_object, which takes a ready body; the uploads through put_object_content take an
// ObjectContent instead.
client::Body body_of(const std::string& s) {
    return std::make_shared<const SegmentedBytes>(SegmentedBytes::from(Bytes::copy_from(s)));
}

// The S3 error code of a failure, or the validation kind's name, or "ok".
template <typename T>
std::string code_of(const Result<T>& r) {
    // The order matters for the tests: a server's answer gives its S3 code, a refusal in the
    // client gives the validation kind's name, and anything else falls back to the full text.
    if (r) return "ok";
    if (auto s = r.error().s3_response()) return std::string(s->code().name());
    if (auto v = r.error().validation()) return std::string(v->name());
    return r.error().to_string();
}

// Operations are sent as rvalues, so each one is used up by its send. Taking it by value lets a
// test pass a fresh builder or move in one it has changed.
template <typename Op>
auto send(Op op) {
    return run(std::move(op).send());
}

// Reads the content through its stream, so a failure that shows up only while reading reaches the
// test as text. Bytes gathered before such a failure are dropped.
asio::awaitable<std::expected<std::string, std::string>> drain(ObjectContent content) {
    auto s = co_await ObjectContent::to_stream(std::move(content));
    if (!s) co_return std::unexpected(s.error().to_string());
    std::string out;
    // next() gives an optional around a result: an empty optional is the normal end, while an item
    // holding an error ends the read as a failure.
    while (auto item = co_await s->first->next()) {
        if (!*item) co_return std::unexpected(item->error().to_string());
        out += (*item)->view();
    }
    co_return out;
}

// The whole object as stored, or the error code.
std::string read_object(const client::S3Client& c, const std::string& key) {
    auto r = send(*c.get_object("bucket", key));
    if (!r) return "ERR:" + code_of(r);
    auto bytes = run(std::move(*r).into_bytes());
    // A body that fails while being read is reported in the same "ERR:" form as a request that was
    // refused.
    return bytes ? bytes->to_string() : "ERR:" + code_of(bytes);
}

// Stores an object with a fixed content type, which the ranged copy test later looks for on its
// target. It returns the code instead of asserting, so callers can compare it with "ok".
std::string put(const client::S3Client& c, const std::string& key, const std::string& data,
                std::optional<Multimap> metadata = {}) {
    auto op = *c.put_object_content("bucket", key, ObjectContent(Bytes::copy_from(data)));
    op.user_metadata = std::move(metadata);
    op.content_type = "text/x-test";
    auto r = send(std::move(op));
    return code_of(r);
}

// Requests of the log whose URL contains `needle`.
std::vector<json> requests(const std::string& needle = "") {
    std::vector<json> out;
    for (auto& e : TestStore::shared().request_log())
        if (e["url"].get<std::string>().find(needle) != std::string::npos) out.push_back(e);
    return out;
}

// GoogleTest builds a new fixture for each test, so each test gets its own client; the store is
// shared and is therefore reset.
class Ops : public ::testing::Test {
protected:
    void SetUp() override { TestStore::shared().reset(); }
    client::S3Client c = make_client();
};

// ---- uploads --------------------------------------------------------------------------------------

TEST_F(Ops, SmallAndEmptyUploadsAreOnePut) {
    // Size 0 matters because an empty object still needs its PUT; there is no data to trigger one.
    for (std::size_t n : {std::size_t(0), std::size_t(1), std::size_t(100000)}) {
        SCOPED_TRACE(n);
        TestStore::shared().reset();
        std::string data = payload(n);
        auto r = send(*c.put_object_content("bucket", "up/small", ObjectContent(Bytes::copy_from(data))));
        ASSERT_TRUE(r) << r.error().debug_string();
        EXPECT_EQ(r->object_size, n);
        EXPECT_FALSE(r->etag()->as_str().empty());
        // The log is copied before read_object() below, whose GET would otherwise be counted too.
        auto log = requests();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0]["method"], "PUT");
        EXPECT_EQ(read_object(c, "up/small"), data);
    }
}

TEST_F(Ops, MultipartUploadSendsNumberedPartsAndTheCompletionDocument) {
    const std::string data = payload(12u << 20);
    auto op = *c.put_object_content("bucket", "up/multi", ObjectContent(Bytes::copy_from(data)));
    // 5 MiB is the smallest size S3 accepts for a part other than the last. The 12 MiB are thus
    // sent as 5, 5 and 2 MiB, the three parts expected below.
    op.part_size = Size::known(5u << 20);
    op.user_metadata = Multimap{};
    op.user_metadata->add("x-amz-meta-color", "blue");
    op.checksum_algorithm = ChecksumAlgorithm::CRC32C;
    auto r = send(std::move(op));
    ASSERT_TRUE(r) << r.error().debug_string();
    EXPECT_EQ(r->object_size, data.size());
    // The store names the entity tag of a completed upload only in the answer's body.
    auto etag = r->etag();
    ASSERT_TRUE(etag) << etag.error().to_string();
    EXPECT_FALSE(etag->as_str().empty());
    // The tag is handed out without its quotes, whichever place it came from.
    EXPECT_EQ(etag->as_str().find('"'), std::string::npos);

    auto parts = requests("partNumber=");
    ASSERT_EQ(parts.size(), 3u);
    // Part numbers start at 1, so index i must hold part i + 1, and each part carries its own
    // checksum.
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(parts[i]["url"].get<std::string>().find(fmt::format("partNumber={}", i + 1)), std::string::npos);
        EXPECT_TRUE(parts[i]["headers"].contains("x-amz-checksum-crc32c"));
    }
    auto complete = requests("uploadId=");
    ASSERT_FALSE(complete.empty());
    // "uploadId=" also matches the part uploads; the completion is the last of them because it
    // needs the tags of all parts.
    const auto& last = complete.back();
    EXPECT_EQ(last["method"], "POST");
    std::string doc = last["body"];
    // The document must list the parts in ascending order, with the tag and checksum that belong
    // to each.
    EXPECT_TRUE(doc.starts_with("<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>")) << doc;
    EXPECT_NE(doc.find("<PartNumber>3</PartNumber>"), std::string::npos);
    EXPECT_NE(doc.find("<ChecksumCRC32C>"), std::string::npos);
    // "uploads" matches the request that creates the upload, not those with "uploadId=". Metadata
    // has to travel with that first request, since the parts and the completion do not set it.
    EXPECT_EQ(requests("uploads").at(0)["headers"]["x-amz-meta-color"], "blue");
    EXPECT_EQ(read_object(c, "up/multi"), data);
}

TEST_F(Ops, ContentThatDoesNotMatchItsAnnouncedSizeIsRefusedBeforeSending) {
    struct Case {
        std::string data;
        std::uint64_t announced;
        std::string code;
    };
    // Both directions are covered: 3 bytes announced as 5 leave data missing, and 6 bytes
    // announced as 5 run over.
    for (const auto& k : std::vector<Case>{{"abc", 5, "InsufficientData"}, {"abcdef", 5, "TooMuchData"}}) {
        std::vector<ByteItem> items{Bytes::copy_from(k.data)};
        auto content = ObjectContent::new_from_stream(zelto::http::make_vector_stream(std::move(items)), k.announced);
        auto r = send(*c.put_object_content("bucket", "up/short", std::move(content)));
        EXPECT_EQ(code_of(r), k.code);
    }
    // The log is not reset between the two cases, so this covers both of them.
    EXPECT_TRUE(requests().empty());
}

TEST_F(Ops, FailedPartAbortsTheUpload) {
    // The filter hits just the second part, and only once, so the first part and the later abort
    // get normal answers. Of 11 MiB in 5 MiB parts, the second is a full part in the middle.
    TestStore::shared().add_faults(json::array({{{"kind", "500"}, {"method", "PUT"}, {"query", "partNumber=2"}, {"times", 1}}}));
    auto op = *c.put_object_content("bucket", "up/failing", ObjectContent(Bytes::copy_from(payload(11u << 20))));
    op.part_size = Size::known(5u << 20);
    auto r = send(std::move(op));
    EXPECT_EQ(code_of(r), "InternalError");
    auto log = requests();
    // At least the creation, the first part, the failed second part and the abort. Whether the
    // third part was also sent is left open.
    ASSERT_GE(log.size(), 4u);
    // The abort must come last; a part arriving after it would no longer belong to a live upload.
    EXPECT_EQ(log.back()["method"], "DELETE");
    EXPECT_NE(log.back()["url"].get<std::string>().find("uploadId="), std::string::npos);
    auto state = json::parse(TestStore::shared().admin("GET", "/__admin/state").body);
    ASSERT_EQ(state["uploads"].size(), 1u);
    // The store's own state confirms that the abort took effect, and the read below that no
    // partial object became visible.
    EXPECT_EQ(state["uploads"].begin().value(), "aborted");
    EXPECT_EQ(read_object(c, "up/failing"), "ERR:NoSuchKey");
}

TEST_F(Ops, CompletionAnsweredWithAnErrorInsideA200Fails) {
    // The creation of an upload is a POST as well, so the filter on "uploadId=" is needed to spare
    // it and hit just the completion.
    TestStore::shared().add_faults(json::array({{{"kind", "error200"}, {"method", "POST"}, {"query", "uploadId="}, {"times", 1}}}));
    auto op = *c.put_object_content("bucket", "up/error200", ObjectContent(Bytes::copy_from(payload(6u << 20))));
    op.part_size = Size::known(5u << 20);
    auto r = send(std::move(op));
    EXPECT_EQ(code_of(r), "InternalError");
    EXPECT_EQ(requests().back()["method"], "DELETE");  // and the upload is aborted
}

TEST_F(Ops, AbortRefusesAnEmptyUploadId) {
    // The builder accepts the empty ID and the refusal comes from sending, yet before any request
    // leaves.
    auto r = send(*c.abort_multipart_upload("bucket", "up/x", types::UploadId("")));
    EXPECT_EQ(code_of(r), "InvalidUploadId");
    EXPECT_EQ(r.error().validation()->to_string(), "Invalid upload ID: upload ID cannot be empty");
    EXPECT_TRUE(requests().empty());
}

// ---- reads ---------------------------------------------------------------------------------------

TEST_F(Ops, RangedAndConditionalGets) {
    const std::string data = payload(5000);
    ASSERT_EQ(put(c, "get/obj", data), "ok");
    // Either bound may be absent. Offset 100 with length 50 reads bytes 100 to 149, a length alone
    // counts from the start, and offset 4990 alone reads the last ten of the 5000 bytes.
    auto ranged = [&](std::optional<std::uint64_t> off, std::optional<std::uint64_t> len) {
        auto op = *c.get_object("bucket", "get/obj");
        op.offset = off;
        op.length = len;
        auto r = send(std::move(op));
        return r ? run(std::move(*r).into_bytes())->to_string() : "ERR:" + code_of(r);
    };
    EXPECT_EQ(ranged(100, 50), data.substr(100, 50));
    EXPECT_EQ(ranged(std::nullopt, 10), data.substr(0, 10));
    EXPECT_EQ(ranged(4990, std::nullopt), data.substr(4990));

    auto head = send(*c.stat_object("bucket", "get/obj"));
    ASSERT_TRUE(head);
    EXPECT_EQ(*head->size(), 5000u);
    auto etag = *response::etag_from_headers(head->headers);
    // The caller supplies the quotes here, because the tag taken from the headers has none.
    auto cond = [&](std::optional<std::string> match, std::optional<std::string> none) {
        auto op = *c.get_object("bucket", "get/obj");
        op.match_etag = match;
        op.not_match_etag = none;
        return code_of(send(std::move(op)));
    };
    EXPECT_EQ(cond("\"" + etag.as_str() + "\"", std::nullopt), "ok");
    EXPECT_EQ(cond("\"other\"", std::nullopt), "PreconditionFailed");
    EXPECT_NE(cond(std::nullopt, "\"" + etag.as_str() + "\""), "ok");  // 304: not modified
    auto dated = [&](std::optional<utils::UtcTime> modified, std::optional<utils::UtcTime> unmodified) {
        auto op = *c.get_object("bucket", "get/obj");
        op.modified_since = modified;
        op.unmodified_since = unmodified;
        return code_of(send(std::move(op)));
    };
    // HTTP dates carry whole seconds only. An hour either way keeps the results clear of rounding
    // and of a small delay since the upload.
    const auto now = utils::utc_now();
    const auto hour = std::chrono::hours(1);
    EXPECT_EQ(dated(now - hour, std::nullopt), "ok");
    EXPECT_NE(dated(now + hour, std::nullopt), "ok");  // 304
    EXPECT_EQ(dated(std::nullopt, now + hour), "ok");
    EXPECT_EQ(dated(std::nullopt, now - hour), "PreconditionFailed");
}

TEST_F(Ops, GetWithChecksumModeVerifiesTheBody) {
    const std::string data = payload(300000);
    auto op = *c.put_object_content("bucket", "get/sum", ObjectContent(Bytes::copy_from(data)));
    op.checksum_algorithm = ChecksumAlgorithm::CRC32C;
    ASSERT_TRUE(send(std::move(op)));
    // Fetches the object with checksum mode on and drains it. It expects the request itself to
    // succeed each time, since the checksum can be judged only once the whole body has passed; a
    // mismatch therefore shows up in the drained result.
    auto get = [&] {
        auto g = *c.get_object("bucket", "get/sum");
        g.enable_checksum = true;
        auto r = send(std::move(g));
        EXPECT_TRUE(r);
        EXPECT_TRUE(r->headers.get_ignore_case("x-amz-checksum-crc32c"));
        auto content = std::move(*r).content();
        EXPECT_TRUE(content);
        return run(drain(std::move(*content)));
    };
    auto good = get();
    ASSERT_TRUE(good) << good.error();
    EXPECT_EQ(*good, data);
    // The fault alters the answer to a single GET. The stored object stays as it was, so the
    // mismatch can come only from the check in the client.
    TestStore::shared().add_faults(json::array({{{"kind", "corrupt"}, {"method", "GET"}, {"times", 1}}}));
    auto bad = get();
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().find("Checksum mismatch: expected "), std::string::npos) << bad.error();
}

// ---- listing -------------------------------------------------------------------------------------

std::vector<response::ListObjectsResponse> list_all(b::ListObjects op) {
    // Moves the operation into its page stream and collects pages until the stream ends or one
    // fails.
    auto stream = std::move(op).to_stream();
    std::vector<response::ListObjectsResponse> pages;
    for (;;) {
        auto item = run(stream->next());
        if (!item) break;
        // An EXPECT, since ASSERT works only in functions returning void. The break below stops at
        // the failed page, and the pages gathered so far are still returned.
        EXPECT_TRUE(*item) << (*item).error().debug_string();
        if (!*item) break;
        pages.push_back(std::move(**item));
    }
    return pages;
}

TEST_F(Ops, ListingPagesThroughMoreThanAThousandKeys) {
    // S3 returns at most 1000 keys in a page, so 1050 keys need a second page with the remaining
    // 50.
    const int n = 1050;
    for (int i = 0; i < n; ++i) {
        // The zero padding makes the byte order of the keys equal to their numeric order, which
        // the checks on the first and last name rely on.
        auto r = send(*c.put_object("bucket", fmt::format("many/{:05}", i), body_of("x")));
        ASSERT_TRUE(r) << i;
    }
    auto op = *c.list_objects("bucket");
    op.prefix = "many/";
    op.recursive = true;
    auto pages = list_all(std::move(op));
    ASSERT_EQ(pages.size(), 2u);
    std::vector<std::string> names;
    for (auto& p : pages)
        for (auto& e : p.contents) names.push_back(e.name);
    ASSERT_EQ(names.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(names.front(), "many/00000");
    EXPECT_EQ(names.back(), "many/01049");
    // Only the first page is cut short; the token from it has to appear in the second request, or
    // the listing would start again from the beginning.
    EXPECT_TRUE(pages[0].is_truncated);
    auto lists = requests("list-type=2");
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_NE(lists[1]["url"].get<std::string>().find("continuation-token="), std::string::npos);
}

TEST_F(Ops, ListingKeepsEveryKeyExactlyAndGroupsCommonPrefixes) {
    // The keys are chosen to expose a wrong decoding. Decoded once too often, "sp/100%41" would
    // become "sp/100A"; with a plus sign read as a space, "sp/a+b" would turn into "sp/a b", which
    // is a key of its own here.
    const std::vector<std::string> keys = {"sp/a b", "sp/a+b", "sp/100%", "sp/100%41", "sp/what?", "sp/a=b&c",
                                           "sp/é日本", "sp/d/x", "sp/d/y", "sp/e f/z"};
    // Each object holds its own key as content, so a read shows which object a name really led to.
    for (const auto& k : keys) ASSERT_EQ(put(c, k, k), "ok") << k;
    auto op = *c.list_objects("bucket");
    op.prefix = "sp/";
    auto pages = list_all(std::move(op));
    ASSERT_EQ(pages.size(), 1u);
    // The names arrive percent-encoded in the answer and are compared below in decoded form.
    EXPECT_EQ(pages[0].encoding_type, std::optional<std::string>("url"));
    EXPECT_EQ(pages[0].prefix, std::optional<std::string>("sp/"));
    std::set<std::string> objects, prefixes;
    // Objects and common prefixes come in one list and are told apart by is_prefix. Without
    // recursive, "sp/d/x" and "sp/d/y" fold into the single entry "sp/d/".
    for (const auto& e : pages[0].contents) (e.is_prefix ? prefixes : objects).insert(e.name);
    EXPECT_EQ(objects, (std::set<std::string>{"sp/a b", "sp/a+b", "sp/100%", "sp/100%41", "sp/what?", "sp/a=b&c", "sp/é日本"}));
    EXPECT_EQ(prefixes, (std::set<std::string>{"sp/d/", "sp/e f/"}));
    // The names round-trip: each listed key reads back its own object.
    for (const auto& name : objects) EXPECT_EQ(read_object(c, name), name);
}

// ---- copy ------------------------------------------------------------------------------------------

TEST_F(Ops, CopyNamesTheSourceByItsEncodedKeyAndFollowsTheDirectives) {
    // The question mark is the critical character: left unencoded in the copy source, it would end
    // the key and start a query.
    const std::string src = "cp/src ?%+é";
    Multimap md;
    md.add("x-amz-meta-color", "blue");
    ASSERT_EQ(put(c, src, "source bytes", md), "ok");
    // A decoy under the name that remains if the source key is cut at its question mark. Such a
    // mistake would copy this object and fail on the content instead of passing unnoticed.
    ASSERT_EQ(put(c, "cp/src ", "the wrong object"), "ok");

    auto kept = send(*c.copy_object("bucket", "cp/kept", b::CopySource(*types::BucketName::make("bucket"),
                                                                      *types::ObjectKey::make(src))));
    ASSERT_TRUE(kept) << kept.error().debug_string();
    EXPECT_FALSE(kept->etag()->as_str().empty());
    EXPECT_EQ(read_object(c, "cp/kept"), "source bytes");
    // Space, question mark, percent, plus and the two bytes of é are encoded, while the slashes
    // stay as separators.
    EXPECT_EQ(requests("cp/kept").at(0)["headers"]["x-amz-copy-source"], "/bucket/cp/src%20%3F%25%2B%C3%A9");

    auto op = *c.copy_object("bucket", "cp/replaced",
                             b::CopySource(*types::BucketName::make("bucket"), *types::ObjectKey::make(src)));
    // With Replace the target takes the metadata given here and not the source's, so the colour
    // must change to green while the earlier copy stays blue.
    op.metadata_directive = utils::Directive::Replace;
    op.user_metadata = Multimap{};
    op.user_metadata->add("x-amz-meta-color", "green");
    ASSERT_TRUE(send(std::move(op)));
    // Gives "-" both when the object cannot be read and when it lacks the header, so neither can
    // pass for a colour.
    auto meta = [&](const std::string& key) {
        auto h = send(*c.stat_object("bucket", key));
        auto v = h ? h->headers.get_ignore_case("x-amz-meta-color") : nullptr;
        return v ? *v : std::string("-");
    };
    EXPECT_EQ(meta("cp/kept"), "blue");
    EXPECT_EQ(meta("cp/replaced"), "green");

    // S3 may answer a copy with status 200 and still put an error in the body, so the client has
    // to look there before it reports success.
    TestStore::shared().add_faults(json::array({{{"kind", "error200"}, {"method", "PUT"}, {"path", "/bucket/cp/failing"}, {"times", 1}}}));
    auto failing = send(*c.copy_object("bucket", "cp/failing", b::CopySource(*types::BucketName::make("bucket"),
                                                                           *types::ObjectKey::make(src))));
    EXPECT_EQ(code_of(failing), "InternalError");

    auto missing = send(*c.copy_object("bucket", "cp/none", b::CopySource(*types::BucketName::make("bucket"),
                                                                        *types::ObjectKey::make("cp/absent"))));
    EXPECT_EQ(code_of(missing), "NoSuchKey");
}

TEST_F(Ops, RangedCopyIsComposedAndKeepsTheSourceMetadata) {
    const std::string data = payload(100000);
    Multimap md;
    md.add("x-amz-meta-color", "blue");
    ASSERT_EQ(put(c, "cmp/src", data, md), "ok");
    b::CopySource source(*types::BucketName::make("bucket"), *types::ObjectKey::make("cmp/src"));
    // The copy range names its first and last byte, both included: offset 1000 and length 5000 end
    // at 1000 + 5000 - 1 = 5999.
    source.offset = 1000;
    source.length = 5000;
    auto r = send(*c.copy_object("bucket", "cmp/dst", source));
    ASSERT_TRUE(r) << r.error().debug_string();
    EXPECT_EQ(read_object(c, "cmp/dst"), data.substr(1000, 5000));
    auto parts = requests("partNumber=1");
    // One part is enough, as the minimum part size does not apply to the last part.
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0]["headers"]["x-amz-copy-source-range"], "bytes=1000-5999");
    // The condition ties the part to the version of the source seen before. A source overwritten
    // in between makes the copy fail instead of mixing old metadata with new bytes.
    EXPECT_TRUE(parts[0]["headers"].contains("x-amz-copy-source-if-match"));
    auto head = send(*c.stat_object("bucket", "cmp/dst"));
    ASSERT_TRUE(head);
    // A multipart upload does not take over metadata from its source, so the client has to read
    // the source's headers and send them when it creates the upload.
    auto color = head->headers.get_ignore_case("x-amz-meta-color");
    ASSERT_TRUE(color);
    EXPECT_EQ(*color, "blue");
    EXPECT_EQ(*head->headers.get_ignore_case("content-type"), "text/x-test");

    auto op = *c.copy_object("bucket", "cmp/refused", source);
    // An explicit Copy directive cannot be combined with a range and must be refused before an
    // upload is created, or an unfinished one would be left behind.
    op.metadata_directive = utils::Directive::Copy;
    auto refused = send(std::move(op));
    EXPECT_EQ(code_of(refused), "InvalidCopyDirective");
    EXPECT_TRUE(requests("uploads").size() == 1u);  // only the first compose created an upload
}

// ---- rename --------------------------------------------------------------------------------------

TEST_F(Ops, RenameMovesObjectsAndHonoursEachPrecondition) {
    ASSERT_EQ(put(c, "rn/a b+c", "moved"), "ok");
    auto r = send(*c.rename_object("bucket", "rn/a b+c", "rn/b"));
    ASSERT_TRUE(r) << r.error().debug_string();
    // Unlike a copy source, the rename source names no bucket, because a rename stays within one.
    // Its key is encoded in the same way.
    EXPECT_EQ(requests("rn/b").at(0)["headers"]["x-amz-rename-source"], "/rn/a%20b%2Bc");
    EXPECT_EQ(read_object(c, "rn/b"), "moved");
    EXPECT_EQ(read_object(c, "rn/a b+c"), "ERR:NoSuchKey");

    ASSERT_EQ(put(c, "rn/dst", "existing"), "ok");
    // Taken after the first rename, so it is the tag of "rn/b" as the cases below find it. It has
    // no quotes, and the conditions are given in that bare form.
    auto etag = response::etag_from_headers(send(*c.stat_object("bucket", "rn/b"))->headers)->as_str();
    struct Case {
        std::string name;
        std::function<void(b::RenameObject&)> set;
        std::string code;
    };
    // The order matters: the four refused renames must leave both objects in place for the next
    // case, and the successful one comes last because it uses up "rn/b". The value "*" asks for a
    // destination that does not exist yet, which fails since "rn/dst" does.
    const std::vector<Case> cases = {
        {"source if-match other", [](auto& o) { o.src_match_etag = "other"; }, "PreconditionFailed"},
        {"source if-none-match own", [&](auto& o) { o.src_not_match_etag = etag; }, "PreconditionFailed"},
        {"destination exists", [](auto& o) { o.dst_not_match_etag = "*"; }, "PreconditionFailed"},
        {"destination if-match other", [](auto& o) { o.dst_match_etag = "other"; }, "PreconditionFailed"},
        {"source if-match own", [&](auto& o) { o.src_match_etag = etag; }, "ok"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto op = *c.rename_object("bucket", "rn/b", "rn/dst");
        k.set(op);
        EXPECT_EQ(code_of(send(std::move(op))), k.code);
    }
    // The accepted rename replaced the existing content of the destination.
    EXPECT_EQ(read_object(c, "rn/dst"), "moved");
    EXPECT_EQ(code_of(send(*c.rename_object("bucket", "rn/absent", "rn/x"))), "NoSuchKey");

    // Nested keys are refused before anything is sent.
    TestStore::shared().reset();
    // The destination lies inside the source prefix, so the rename would move the prefix into
    // itself.
    EXPECT_EQ(code_of(send(*c.rename_object("bucket", "rn/d/", "rn/d/s/"))), "InvalidObjectName");
    EXPECT_TRUE(requests().empty());
}

TEST_F(Ops, RecursiveRenameMovesAWholePrefix) {
    // "treeish" begins with the same letters but lacks the slash, so it must stay behind when the
    // prefix "tree/" is moved.
    for (std::string k : {"tree/", "tree/a", "tree/sub/b", "treeish"}) ASSERT_EQ(put(c, k, k), "ok");
    auto op = *c.rename_object("bucket", "tree/", "moved/");
    op.recursive = true;
    ASSERT_TRUE(send(std::move(op)));
    EXPECT_EQ(requests("moved/").at(0)["headers"]["x-amz-rename-recursive"], "true");
    // What follows the prefix is kept, at any depth: "tree/sub/b" becomes "moved/sub/b".
    EXPECT_EQ(read_object(c, "moved/a"), "tree/a");
    EXPECT_EQ(read_object(c, "moved/sub/b"), "tree/sub/b");
    EXPECT_EQ(read_object(c, "tree/a"), "ERR:NoSuchKey");
    EXPECT_EQ(read_object(c, "treeish"), "treeish");
}

// ---- annotations ---------------------------------------------------------------------------------

TEST_F(Ops, AnnotationsRoundTripWithinTheirLimits) {
    ASSERT_EQ(put(c, "ann/obj", "x"), "ok");
    auto put_ann = [&](const std::string& name, std::string payload_text) {
        return code_of(send(*c.put_object_annotation("bucket", "ann/obj", name, Bytes::from_string(std::move(payload_text)))));
    };
    EXPECT_EQ(put_ann("note", "hello"), "ok");
    // Exactly 1 MiB, the largest payload accepted; the "huge" one below is a single byte longer.
    EXPECT_EQ(put_ann("big", std::string(1048576, 'b')), "ok");
    // Counted after the accepted uploads, so the refused ones below must leave the number
    // unchanged.
    const auto sent = requests().size();
    EXPECT_EQ(put_ann("empty", ""), "InvalidAnnotationPayload");
    EXPECT_EQ(put_ann("huge", std::string(1048577, 'h')), "InvalidAnnotationPayload");
    // A name that is too long is refused when the operation is built, so the error is on the
    // builder result; the payload limits are checked only on sending.
    EXPECT_EQ(c.put_object_annotation("bucket", "ann/obj", std::string(513, 'n'), Bytes::from_string("p")).error().to_string(),
              "Invalid annotation name: exceeds 512 bytes");
    EXPECT_EQ(requests().size(), sent);  // none of the refused ones was sent

    auto got = send(*c.get_object_annotation("bucket", "ann/obj", "note"));
    ASSERT_TRUE(got);
    EXPECT_EQ(std::move(*got).into_payload().to_string(), "hello");
    auto listed = send(*c.list_object_annotations("bucket", "ann/obj"));
    ASSERT_TRUE(listed);
    auto anns = *listed->annotations();
    // Only the two accepted annotations may appear, and the checks below expect them in name
    // order.
    ASSERT_EQ(anns.size(), 2u);
    EXPECT_EQ(anns[0].name, "big");
    EXPECT_EQ(anns[0].size, 1048576);
    EXPECT_EQ(anns[1].name, "note");
    EXPECT_TRUE(anns[1].last_modified);
    EXPECT_EQ(anns[1].etag.find('"'), std::string::npos);

    auto q = requests("annotationName=note");
    ASSERT_FALSE(q.empty());
    // The query parameter has no value but still goes out with its equals sign.
    EXPECT_NE(q[0]["url"].get<std::string>().find("annotation=&"), std::string::npos);

    auto op = *c.delete_object_annotation("bucket", "ann/obj", "note");
    // The condition refers to the tag of the object, not of the annotation. The failed delete
    // leaves the annotation in place for the next line to remove.
    op.if_match = "\"not-the-object-etag\"";
    EXPECT_EQ(code_of(send(std::move(op))), "PreconditionFailed");
    EXPECT_TRUE(send(*c.delete_object_annotation("bucket", "ann/obj", "note")));
    auto gone = send(*c.get_object_annotation("bucket", "ann/obj", "note"));
    ASSERT_FALSE(gone);
    // This code is not one of the client's named ones, so its text is read through other_text(). A
    // missing object, checked on the next line, gives the ordinary NoSuchKey instead.
    EXPECT_EQ(gone.error().s3_response()->code().other_text(), "NoSuchAnnotation");
    EXPECT_EQ(code_of(send(*c.list_object_annotations("bucket", "ann/absent"))), "NoSuchKey");
}

// ---- delete, region ----------------------------------------------------------------------------------

TEST_F(Ops, DeleteRemovesTheObjectAndTheStoreRecordsAForcedDelete) {
    // An empty object whose key ends in a slash, the usual marker for a folder; the slash must
    // survive in the delete request.
    ASSERT_EQ(put(c, "del/dir/", ""), "ok");
    auto op = *c.delete_object("bucket", "del/dir/");
    op.extra_headers = Multimap{};
    // The header is passed through as the caller gave it, and the store's state below shows that
    // it arrived together with the right key.
    op.extra_headers->add("x-zelto-force-delete", "true");
    ASSERT_TRUE(send(std::move(op)));
    EXPECT_EQ(read_object(c, "del/dir/"), "ERR:NoSuchKey");
    auto state = json::parse(TestStore::shared().admin("GET", "/__admin/state").body);
    ASSERT_EQ(state["forceDeletes"].size(), 1u);
    EXPECT_EQ(state["forceDeletes"][0]["key"], "del/dir/");
    // Deleting a key that does not exist counts as success, as in S3.
    EXPECT_TRUE(send(*c.delete_object("bucket", "del/never-there")));
    auto strict = c.delete_object("Upper_Bucket", "k");
    ASSERT_TRUE(strict);  // the lenient name check passes; the strict one refuses on send
    EXPECT_EQ(code_of(send(std::move(*strict))), "InvalidBucketName");
}

TEST_F(Ops, RegionLookupReadsTheLocationDocument) {
    // A region other than the us-east-1 the store reports elsewhere, so a built-in default cannot
    // pass for the answer.
    TestStore::shared().admin("POST", "/__admin/config", R"({"region": "eu-west-3"})");
    // The operation is built directly and sends its request even though this client skips the
    // automatic look-up.
    auto r = run(b::GetRegion{c, *types::BucketName::make("bucket"), {}}.send());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r->region_response(), "eu-west-3");
    EXPECT_NE(requests("location=").at(0)["url"].get<std::string>().find("/bucket?location="), std::string::npos);
}

}  // namespace operations_test
