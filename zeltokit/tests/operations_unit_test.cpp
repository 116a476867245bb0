// Request building and answer decoding of the object operations, without a network.

#include <gtest/gtest.h>

#include "orvek_base/log.hpp"
#include "orvek_base/text.hpp"
#include "test_util.hpp"
#include "zelto/s3/builders/copy_object.hpp"
#include "zelto/s3/builders/list_objects.hpp"
#include "zelto/s3/builders/object_annotations.hpp"
#include "zelto/s3/builders/rename_object.hpp"

namespace {

using namespace zelto::s3;
namespace b = builders;
using error::ValidationErr;
using K = ValidationErr::Kind;
using orvek_base::Bytes;
using zelto_test::run;

// Builds S3 requests from operation objects and decodes canned answers, comparing the resulting
// headers, query strings, error kinds and parsed fields with fixed values. Request tests fill an
// operation's fields and then consume it with to_s3request, so validation errors surface there
// without a send. Answer tests take one of two routes: a whole in-memory response is decoded
// through a coroutine driven by run, or a BasicResponse is wrapped and its accessors are called.
// The shared client points at a loopback address and skips the region lookup, so building it needs
// no server.
client::S3Client offline_client() {
    auto base = *http::BaseUrl::from_str("http://127.0.0.1:1");
    return *client::S3ClientBuilder(base).skip_region_lookup(true).build();
}

// The result of make is dereferenced unchecked, so the literal has to stay a valid bucket name.
types::BucketName bucket() { return *types::BucketName::make("bucket"); }
// As with the bucket, the key is taken on trust: pass a key that make accepts, since a refused one
// has no value to dereference.
types::ObjectKey key(std::string k) { return *types::ObjectKey::make(std::move(k)); }

std::string first(const Multimap& m, std::string_view k) {
    auto v = m.get(k);
    return v ? v->front() : std::string("<none>");
}

// Checks calc_part_info on both sides of its limits. It takes an optional object size and an
// optional part size, and returns the part size with the part count.
TEST(PartArithmetic, SizesCountsAndRefusals) {
    struct Case {
        std::optional<std::uint64_t> object, part;
        std::uint64_t want_size;
        std::optional<std::uint16_t> want_count;
    };
    // Without a part size, 64 MiB is used until 10000 such parts no longer cover the object:
    // 671088640000 bytes fit exactly. One byte more moves the size to 65 MiB (68157440) and the
    // count to 9847, and 1 TiB needs 105 MiB parts, 9987 of them. An object smaller than the part
    // size becomes a single part of its own length, and an empty one still counts as one part.
    // With the object size unknown, the count stays empty.
    const Case ok[] = {
        {100, std::nullopt, 100, 1},
        {0, std::nullopt, 0, 1},
        {1ull << 30, std::nullopt, 67108864, 16},
        {671088640000ull, std::nullopt, 67108864, 10000},
        {671088640001ull, std::nullopt, 68157440, 9847},
        {1ull << 40, std::nullopt, 110100480, 9987},
        {53687091200000ull, std::nullopt, 5368709120ull, 10000},
        {10u << 20, 5u << 20, 5u << 20, 2},
        {std::nullopt, 5u << 20, 5u << 20, std::nullopt},
    };
    for (const auto& c : ok) {
        auto r = b::calc_part_info(Size::from(c.object), Size::from(c.part));
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->first, c.want_size);
        EXPECT_EQ(r->second, c.want_count);
    }
    // The first three inputs miss a limit by one byte: 5 MiB less one, 5 GiB plus one, and 10000
    // parts of 5 GiB plus one. With neither size given there is nothing to compute from. An empty
    // object combined with an explicit part size is refused, although the same object without one
    // is accepted above.
    const std::pair<std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>>, K> bad[] = {
        {{100, 5242879}, K::InvalidMinPartSize},
        {{100, 5368709121ull}, K::InvalidMaxPartSize},
        {{53687091200001ull, std::nullopt}, K::InvalidObjectSize},
        {{std::nullopt, std::nullopt}, K::MissingPartSize},
        {{0, 5242880}, K::InvalidPartCount},
    };
    for (const auto& [in, kind] : bad) EXPECT_EQ(b::calc_part_info(Size::from(in.first), Size::from(in.second)).error().kind(), kind);
}

TEST(RequestBuilding, UploadHeadersAndValidation) {
    auto c = offline_client();
    // The required prefix is matched with its case: this key differs from 'x-amz-meta-' only in
    // capitals and is still refused.
    Multimap md;
    md.add("X-Amz-Meta-Color", "blue");
    EXPECT_EQ(b::into_headers_put_object(std::nullopt, md, {}, {}, {}, false, {}).error().to_string(),
              "Invalid user metadata: user metadata key 'X-Amz-Meta-Color' does not start with 'x-amz-meta-'");
    // Passing an empty map must leave the tagging header out altogether, not send it with an empty
    // value.
    auto h = *b::into_headers_put_object(std::nullopt, std::nullopt, {}, std::map<std::string, std::string>{}, {}, false, {});
    EXPECT_EQ(first(h, "Content-Type"), "application/octet-stream");
    EXPECT_FALSE(h.contains("X-Amz-Tagging"));

    // The wildcard has to stay bare, because in quotes it would be an ordinary tag that happens to
    // read *. A bare tag gains its quotes.
    Multimap cond;
    b::add_conditional_etag_headers(cond, std::string("*"), std::string("abc"));
    EXPECT_EQ(first(cond, "If-Match"), "*");
    EXPECT_EQ(first(cond, "If-None-Match"), "\"abc\"");

    // Makes a fresh operation per call, because to_s3request consumes the one it is called on.
    // Both the ID and the number are optional, so the lambda covers part uploads as well as plain
    // ones.
    auto part = [&](std::optional<std::string> id, std::optional<std::uint16_t> n) {
        b::UploadPart p(c, bucket(), key("k"));
        p.upload_id = std::move(id);
        p.part_number = n;
        p.data = std::make_shared<const SegmentedBytes>(SegmentedBytes::from(Bytes::from_static("123456789")));
        p.checksum_algorithm = utils::ChecksumAlgorithm::CRC32C;
        return std::move(p).to_s3request();
    };
    // An ID that is present but empty is an error, unlike an absent one, which is accepted further
    // down.
    EXPECT_EQ(part("", 1).error().to_string(), "Invalid upload ID: upload ID cannot be empty");
    EXPECT_EQ(part("id", 0).error().to_string(), "Invalid part number: part number must be between 1 and 10000");
    EXPECT_EQ(part("id", 10001).error().kind(), K::InvalidPartNumber);
    // 10000 is the last part number allowed; the line above shows 10001 refused.
    auto r = *part("id", 10000);
    EXPECT_EQ(first(r.query_params, "partNumber"), "10000");
    // The header holds the four checksum bytes, most significant first, in base64: E3 06 92 83
    // becomes 4waSgw==.
    EXPECT_EQ(first(r.headers, "X-Amz-Checksum-CRC32C"), "4waSgw==");  // CRC32C("123456789") = 0xE3069283
    // With neither ID nor number the same operation is a plain single upload, so no query
    // parameter may appear.
    auto single = *part(std::nullopt, std::nullopt);
    EXPECT_TRUE(single.query_params.empty());
}

// A caller's Content-Type, however spelt, is the only one of every request that writes.
TEST(RequestBuilding, OneContentTypeWhateverItsSpelling) {
    auto c = offline_client();
    // Walks the raw entries and compares names without regard to case, so a default stored under a
    // second spelling would be collected too and make the list longer than the caller's single
    // value.
    auto content_types = [](const Multimap& h) {
        std::vector<std::string> out;
        for (const auto& [k, vs] : h)
            if (orvek_base::text::iequals_ascii(k, "content-type")) out.insert(out.end(), vs.begin(), vs.end());
        return out;
    };
    const std::vector<std::string> caller{"text/plain"};
    for (const char* spelling : {"content-type", "Content-Type", "CONTENT-TYPE"}) {
        SCOPED_TRACE(spelling);
        Multimap extra;
        extra.add(spelling, "text/plain");
        auto put = b::UploadPart(c, bucket(), key("k"));
        put.extra_headers = extra;
        EXPECT_EQ(content_types(std::move(put).to_s3request()->headers), caller);
        auto create = b::CreateMultipartUpload(c, bucket(), key("k"));
        create.extra_headers = extra;
        EXPECT_EQ(content_types(std::move(create).to_s3request()->headers), caller);
        // Completion refuses an empty part list, so one part is needed to get as far as the
        // headers.
        std::vector<types::PartInfo> parts;
        parts.emplace_back(1, *types::ETag::make("a"), 5, std::nullopt);
        auto complete = b::CompleteMultipartUpload(c, bucket(), key("k"), types::UploadId("u"), parts);
        complete.extra_headers = extra;
        EXPECT_EQ(content_types(std::move(complete).to_s3request()->headers), caller);
    }
    // Without one, each gets its default once.
    EXPECT_EQ(content_types(b::UploadPart(c, bucket(), key("k")).to_s3request()->headers),
              std::vector<std::string>{"application/octet-stream"});
}

// Pins the exact text of the completion body: parts in the order given, no whitespace, and a
// checksum element just for the part that has one.
TEST(RequestBuilding, CompletionDocument) {
    std::vector<types::PartInfo> parts;
    parts.emplace_back(1, *types::ETag::make("a"), 5, std::nullopt);
    // The characters < and & in the tag must come out as &lt; and &amp;, or the document would no
    // longer be well-formed XML.
    parts.emplace_back(2, *types::ETag::make("b<&"), 5, std::pair(utils::ChecksumAlgorithm::CRC32C, std::string("AAAAAA==")));
    EXPECT_EQ(b::complete_multipart_document(parts),
              "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>a</ETag></Part><Part><PartNumber>2</"
              "PartNumber><ETag>b&lt;&amp;</ETag><ChecksumCRC32C>AAAAAA==</ChecksumCRC32C></Part></CompleteMultipartUpload>");
    auto c = offline_client();
    // Both the ID and the part list are empty here, and the ID is the one reported, so it is
    // checked first. The next case supplies an ID to reach the part list check.
    EXPECT_EQ(b::CompleteMultipartUpload(c, bucket(), key("k"), types::UploadId(""), {}).to_s3request().error().kind(),
              K::InvalidUploadId);
    EXPECT_EQ(b::CompleteMultipartUpload(c, bucket(), key("k"), types::UploadId("u"), {}).to_s3request().error().kind(),
              K::EmptyParts);
    auto r = *b::CompleteMultipartUpload(c, bucket(), key("k"), types::UploadId("u"), parts).to_s3request();
    // S3 can answer a completion with status 200 and still put an error in the body, so the
    // request is flagged for that check.
    EXPECT_TRUE(r.expect_200_ok_with_error);
}

TEST(RequestBuilding, GetRangesAndStat) {
    auto c = offline_client();
    // Returns the Range header or the error text, so accepted and refused ranges can both be
    // compared as strings.
    auto range = [&](std::optional<std::uint64_t> off, std::optional<std::uint64_t> len) {
        b::GetObject g(c, bucket(), key("k"));
        g.offset = off;
        g.length = len;
        auto r = std::move(g).to_s3request();
        return r ? first(r->headers, "Range") : r.error().to_string();
    };
    // The end of an HTTP range is inclusive: offset 100 with length 50 ends at 100 + 50 - 1 = 149.
    // A missing offset counts as 0 when a length is given.
    EXPECT_EQ(range(100, 50), "bytes=100-149");
    EXPECT_EQ(range(std::nullopt, 50), "bytes=0-49");
    EXPECT_EQ(range(100, std::nullopt), "bytes=100-");
    // An explicit offset of 0 still sends a range, while leaving out both values sends none.
    EXPECT_EQ(range(0, std::nullopt), "bytes=0-");
    EXPECT_EQ(range(std::nullopt, std::nullopt), "<none>");
    // A length of 0 would put the end before the start (5 + 0 - 1 = 4), which a byte range cannot
    // express.
    EXPECT_EQ(range(5, 0), "String error: a byte range of length 0 cannot be requested");
    b::StatObject s(c, bucket(), key("k"));
    // The offline client's base URL is plain http, and a customer key may travel only over TLS, so
    // building the request fails.
    s.ssec = types::SseCustomerKey{};
    EXPECT_EQ(std::move(s).to_s3request().error().kind(), K::SseTlsRequired);
}

TEST(RequestBuilding, CopySourcesAreEncoded) {
    auto c = offline_client();
    auto version = types::VersionId::make("v 1");
    // Slashes stay as path separators while the rest is percent-encoded: a space becomes %20, not
    // +, a literal % becomes %25, and é becomes its two UTF-8 bytes, C3 and A9.
    EXPECT_EQ(b::copy_source_value(bucket(), key("a b?c%d+é/x"), std::nullopt), "/bucket/a%20b%3Fc%25d%2B%C3%A9/x");
    EXPECT_EQ(b::copy_source_value(bucket(), key("k"), *version), "/bucket/k?versionId=v%201");

    // The encoded ? matters: left bare, it would start the query part of the source, where
    // versionId belongs.
    b::CopySource src(bucket(), key("s?"));
    src.match_etag = "m";
    b::CopyObjectInternal copy(c, bucket(), key("d"), src);
    copy.metadata_directive = utils::Directive::Replace;
    auto r = *std::move(copy).to_s3request();
    EXPECT_EQ(first(r.headers, "X-Amz-Copy-Source"), "/bucket/s%3F");
    EXPECT_EQ(first(r.headers, "X-Amz-Metadata-Directive"), "REPLACE");
    EXPECT_EQ(first(r.headers, "X-Amz-Copy-Source-If-Match"), "\"m\"");
    // Like a completion, a copy can report its failure inside a 200 answer.
    EXPECT_TRUE(r.expect_200_ok_with_error);

    b::ComposeSource cs(bucket(), key("s"));
    // Takes the source's size and tag, checks offset and length against the size, and leaves the
    // result in the headers field. It can be called again after the fields change, which the cases
    // below rely on.
    EXPECT_EQ(cs.build_headers(10, "e").has_value(), true);
    EXPECT_EQ(first(*cs.headers, "X-Amz-Copy-Source-If-Match"), "\"e\"");
    // Offsets count from 0, so a 10-byte source ends at offset 9 and 10 is already outside.
    cs.offset = 10;
    EXPECT_EQ(cs.build_headers(10, "e").error().kind(), K::InvalidComposeSourceOffset);
    // 1 + 10 = 11 reaches past the 10 bytes, and the error carries that 11. With offset 0 the same
    // length ends exactly at the size and passes.
    cs.offset = 1;
    cs.length = 10;
    auto size_err = cs.build_headers(10, "e").error();
    EXPECT_EQ(size_err.kind(), K::InvalidComposeSourceSize);
    EXPECT_EQ(size_err.n1(), 11u);
    cs.offset = 0;
    EXPECT_TRUE(cs.build_headers(10, "e"));

    // The empty upload ID is reported even though the part number is 0, so the ID is checked
    // first.
    b::UploadPartCopy upc(c, bucket(), key("d"), types::UploadId(""));
    upc.part_number = 0;
    EXPECT_EQ(std::move(upc).to_s3request().error().kind(), K::InvalidUploadId);
}

// Strict servers take an entity tag only in double quotes (RFC 9110): every conditional header
// carries one, whether the caller's tag came quoted (a HEAD) or bare (a listing).
TEST(RequestBuilding, EntityTagsGoOutQuoted) {
    // Quoting is safe to repeat: a quoted tag comes back unchanged. The weak prefix W/ is dropped,
    // an unclosed opening quote is completed rather than doubled, the wildcard stays bare, and an
    // empty tag becomes a pair of quotes.
    const std::pair<std::string, std::string> cases[] = {
        {"abc", "\"abc\""}, {"\"abc\"", "\"abc\""}, {"W/\"abc\"", "\"abc\""}, {"*", "*"}, {"", "\"\""},
        {"\"abc", "\"abc\""}, {"abc-3", "\"abc-3\""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(utils::quote_etag(in), out) << in;

    auto c = offline_client();
    b::GetObject get(c, bucket(), key("k"));
    get.match_etag = "abc";
    get.not_match_etag = "\"def\"";
    auto g = *std::move(get).to_s3request();
    EXPECT_EQ(first(g.headers, "If-Match"), "\"abc\"");
    EXPECT_EQ(first(g.headers, "If-None-Match"), "\"def\"");
    b::StatObject head(c, bucket(), key("k"));
    head.match_etag = "abc";
    EXPECT_EQ(first((*std::move(head).to_s3request()).headers, "If-Match"), "\"abc\"");
    // Annotations send the condition under a header name of their own, yet the tag goes through
    // the same quoting.
    b::PutObjectAnnotation note(c, bucket(), key("k"), *types::AnnotationName::try_from("n"), Bytes::from_static("p"));
    note.if_match = "abc";
    EXPECT_EQ(first((*std::move(note).to_s3request()).headers, "x-amz-object-if-match"), "\"abc\"");
}

// Covers the checks on the key pair first, then the headers of an accepted rename.
TEST(RequestBuilding, RenameChecksAndHeaders) {
    struct Case {
        std::string src, dst;
        std::string error;  // empty: accepted
    };
    // Nesting is judged at slash boundaries, not by shared text: "ab" to "abc" passes, "a/b" to
    // "a/b/c" does not. Renaming a key to itself passes for "a" but is refused for "d/". Keys must
    // agree on ending in a slash, so "d" to "d/" is a mismatch.
    const Case cases[] = {
        {"d/", "e/", ""},
        {"ab", "abc", ""},
        {"a", "a", ""},
        {"d/", "d/s/", "rename prefix nesting"},
        {"d/s/", "d/", "rename prefix nesting"},
        {"d/", "d/", "rename prefix nesting"},
        {"a/b", "a/b/c", "rename prefix nesting"},
        {"d", "d/", "rename directory-suffix mismatch"},
    };
    for (const auto& k : cases) {
        // The expected text is searched for within the message, so the rest of the wording may
        // change without breaking the table.
        auto r = b::validate_rename(key(k.src), key(k.dst));
        if (k.error.empty()) EXPECT_TRUE(r) << k.src << " " << k.dst;
        else EXPECT_NE(r.error().to_string().find(k.error), std::string::npos) << k.src << " " << k.dst;
    }
    b::RenameObject op(offline_client(), bucket(), key("a b/c+d"), key("x"));
    op.src_match_etag = "*";
    op.dst_match_etag = "abc";
    op.dst_modified_since = "Mon, 01 Jan 2024 00:00:00 GMT";
    auto r = *std::move(op).to_s3request();
    // The source is a key path without the bucket, unlike the copy source, but encoded alike: +
    // becomes %2B and slashes stay.
    EXPECT_EQ(first(r.headers, "x-amz-rename-source"), "/a%20b/c%2Bd");
    EXPECT_EQ(first(r.headers, "x-amz-rename-source-if-match"), "*");
    EXPECT_EQ(first(r.headers, "If-Match"), "\"abc\"");
    EXPECT_EQ(first(r.headers, "If-Modified-Since"), "Mon, 01 Jan 2024 00:00:00 GMT");
    EXPECT_FALSE(r.headers.contains("x-amz-rename-recursive"));
}

TEST(RequestBuilding, AnnotationQueries) {
    auto c = offline_client();
    // A name of 512 characters must be accepted, since the result is dereferenced at once; the
    // empty name marks the refused end.
    auto name = *types::AnnotationName::try_from(std::string(512, 'n'));
    EXPECT_EQ(types::AnnotationName::try_from("").error().to_string(), "Invalid annotation name: must not be empty");
    auto list = *b::ListObjectAnnotations(c, bucket(), key("k")).to_s3request();
    EXPECT_EQ(list.query_params.to_query_string(), "annotation=");
    b::PutObjectAnnotation put(c, bucket(), key("k"), name, Bytes::from_static("p"));
    put.version_id = *types::VersionId::make("v");
    // This tag is already quoted and has to arrive with a single pair of quotes.
    put.if_match = "\"e\"";
    auto r = *std::move(put).to_s3request();
    EXPECT_EQ(r.query_params.key_count(), 3u);
    EXPECT_EQ(first(r.headers, "x-amz-object-if-match"), "\"e\"");
}

// ---- listing ----------------------------------------------------------------------------------------

template <typename Page>
std::expected<Page, error::Error> decode(const std::string& xml) {
    // from_s3response takes ownership of the request and the response, so both are made anew per
    // call. The status is 200 and there are no headers, which leaves the XML as the sole input
    // that varies.
    types::S3Request req(offline_client(), types::Method::GET);
    auto resp = zelto::http::Response::from_memory(200, {}, Bytes::copy_from(xml));
    return run(Page::from_s3response(std::move(req), std::move(resp)));
}

TEST(ListingDecode, NamesAreDecodedOnlyAsUrlEncoding) {
    EXPECT_EQ(response::url_decode("a%2Fb+c"), "a/b c");
    EXPECT_EQ(response::url_decode("a=b&c"), "a=b&c");
    // Incomplete or non-hexadecimal escapes are kept as they stand instead of failing the
    // decoding.
    EXPECT_EQ(response::url_decode("100%"), "100%");
    EXPECT_EQ(response::url_decode("%zz%4"), "%zz%4");
    EXPECT_EQ(response::url_decode("%C3%A9"), "é");
    // The encoding name is compared with its case: "URL" is not "url", so the value is returned
    // undecoded and its + survives.
    EXPECT_EQ(response::url_decode_w_enc(std::string("URL"), std::string("a+b")), std::optional<std::string>("a+b"));

    // Names and values are decoded once: %2B ends as +, where a second pass would turn it into a
    // space. A name without = gets an empty value.
    auto tags = *response::parse_tags("a=1&b&x%20y=%2B");
    EXPECT_EQ(tags["a"], "1");
    EXPECT_EQ(tags["b"], "");
    EXPECT_EQ(tags["x y"], "+");
    // A second = within a pair is refused, not taken as part of the value.
    EXPECT_EQ(response::parse_tags("k=v=").error().kind(), K::TagDecodingError);
}

TEST(ListingDecode, VersionOnePagesAndTheirFields) {
    auto p = decode<response::ListObjectsV1Response>(
        "<ListBucketResult><Name>bucket</Name><EncodingType>url</EncodingType><IsTruncated>TRUE</IsTruncated>"
        "<MaxKeys>2</MaxKeys><Contents><Key>a+b</Key><LastModified>2024-05-01T10:00:00.123Z</LastModified>"
        "<ETag>\"e\"</ETag><Size>+12</Size></Contents><Contents><Key>b</Key><LastModified>2024-05-01T10:00:00Z"
        "</LastModified></Contents><CommonPrefixes><Prefix>c%2F</Prefix></CommonPrefixes><Delimiter>%2F</Delimiter>"
        "</ListBucketResult>");
    ASSERT_TRUE(p) << p.error().debug_string();
    EXPECT_TRUE(p->is_truncated);
    // The page has no Prefix element, and the field is still set, to an empty string.
    EXPECT_EQ(p->prefix, std::optional<std::string>(""));
    EXPECT_EQ(p->delimiter, std::optional<std::string>("%2F"));
    // The page is truncated but names no next marker, so the key of the last Contents entry, b,
    // stands in for it. The common prefix is not used for this.
    EXPECT_EQ(p->next_marker, std::optional<std::string>("b"));
    // Two objects plus one common prefix, which is appended as an entry flagged is_prefix.
    ASSERT_EQ(p->contents.size(), 3u);
    EXPECT_EQ(p->contents[0].name, "a b");
    EXPECT_EQ(p->contents[0].etag, std::optional<std::string>("\"e\""));
    EXPECT_EQ(p->contents[0].size, std::optional<std::uint64_t>(12));
    EXPECT_TRUE(p->contents[2].is_prefix);
    EXPECT_EQ(p->contents[2].name, "c/");

    struct Bad {
        std::string xml;
        K kind;
    };
    // The cases cover missing elements, unreadable fields and text that is not XML. Six fractional
    // digits are refused, whereas the three digits in the page above are accepted. A size may
    // carry a plus sign, as +12 does above, but not a minus sign.
    const Bad bad[] = {
        {"<Error><Code>x</Code></Error>", K::XmlError},
        {"<R><Name>b</Name><Contents><LastModified>2024-05-01T10:00:00Z</LastModified></Contents></R>", K::XmlError},
        {"<R><Name>b</Name><Contents><Key>k</Key><LastModified>2024-05-01T10:00:00.123456Z</LastModified></Contents></R>",
         K::TimeParseError},
        {"<R><Name>b</Name><Contents><Key>k</Key><LastModified>2024-05-01T10:00:00Z</LastModified><Size>-1</Size>"
         "</Contents></R>",
         K::IntError},
        {"not xml", K::XmlParseError},
    };
    for (const auto& c : bad) {
        auto r = decode<response::ListObjectsV1Response>(c.xml);
        ASSERT_FALSE(r) << c.xml;
        EXPECT_EQ(r.error().validation()->kind(), c.kind) << c.xml;
    }
}

// Versions and delete markers share one list, so they have to be read in document order; gathering
// them by element name would move b behind c.
TEST(ListingDecode, VersionListingKeepsDocumentOrder) {
    auto p = decode<response::ListObjectVersionsResponse>(
        "<ListVersionsResult><Name>b</Name><NextKeyMarker>k%20m</NextKeyMarker><EncodingType>url</EncodingType>"
        "<Version><Key>a</Key><LastModified>2024-05-01T10:00:00Z</LastModified><IsLatest>true</IsLatest></Version>"
        "<DeleteMarker><Key>b</Key><LastModified>2024-05-01T10:00:00Z</LastModified></DeleteMarker>"
        "<Version><Key>c</Key><LastModified>2024-05-01T10:00:00Z</LastModified><UserMetadata><color>red</color>"
        "</UserMetadata><UserTags>t=1</UserTags></Version></ListVersionsResult>");
    ASSERT_TRUE(p) << p.error().debug_string();
    ASSERT_EQ(p->contents.size(), 3u);
    EXPECT_EQ(p->contents[1].name, "b");
    EXPECT_TRUE(p->contents[1].is_delete_marker);
    EXPECT_TRUE(p->contents[0].is_latest);
    EXPECT_EQ((*p->contents[2].user_metadata)["color"], "red");
    EXPECT_EQ((*p->contents[2].user_tags)["t"], "1");
    // NextKeyMarker stands before EncodingType in this document, so the encoding has to be looked
    // up before names are decoded, not picked up along the way.
    EXPECT_EQ(p->next_key_marker, std::optional<std::string>("k m"));
}

TEST(ListingRequests, DialectsParametersAndPaging) {
    auto c = offline_client();
    // Takes the operation by value: to_s3request consumes the copy, and v2 can be changed and
    // queried again.
    auto query_of = [](b::ListObjectsV2 v2) { return std::move(v2).to_s3request()->query_params; };
    b::ListObjectsV2 v2(c, bucket());
    auto q = query_of(v2);
    // Delimiter and prefix are sent even when empty, and the parameters come out sorted by name.
    EXPECT_EQ(q.to_query_string(), "delimiter=&encoding-type=url&list-type=2&max-keys=1000&prefix=");
    v2.disable_url_encoding = true;
    v2.max_keys = types::MaxKeysValue::from(1000);
    EXPECT_FALSE(query_of(v2).contains("encoding-type"));

    // A page size out of range is the first and only item, and nothing is sent.
    for (std::uint16_t bad : {std::uint16_t(0), std::uint16_t(1001)}) {
        auto op = *c.list_objects("bucket");
        // Building the value does not refuse it; the range check shows up when the stream is read.
        op.max_keys = types::MaxKeysValue::from(bad);
        auto stream = std::move(op).to_stream();
        auto item = run(stream->next());
        // Two layers are tested: the stream did yield an item, and that item holds an error. The
        // empty result of the next call then marks the end, so a caller's loop stops after the
        // failure.
        ASSERT_TRUE(item && !*item);
        EXPECT_EQ((*item).error().validation()->to_string(), fmt::format("Invalid max_keys: must be between 1 and 1000, got {}", bad));
        EXPECT_FALSE(run(stream->next()));
    }
}

// ---- answers -----------------------------------------------------------------------------------------

response::BasicResponse answer(Multimap headers, std::string body) {
    // Feeds the wrappers below directly, without the decoding coroutine, so a bad header or body
    // shows up as an error from the accessor called.
    return {types::S3Request(offline_client(), types::Method::GET), std::move(headers), Bytes::copy_from(body)};
}

TEST(Answers, EntityTagsOfUploadsAndCopies) {
    Multimap h;
    // The header is present, but nothing is left once its quotes are removed, and an empty tag is
    // refused.
    h.add("ETag", "\"\"");
    EXPECT_EQ(response::S3Response1{answer(h, "")}.etag().error().to_string(), "Invalid ETag: ETag cannot be empty");
    Multimap q;
    q.add("etag", "\"abc\"");
    EXPECT_EQ(response::S3Response1{answer(q, "")}.etag()->as_str(), "abc");
    // A weak tag stays whole; a condition names its strong form, which If-Match can match.
    Multimap weak;
    weak.add("ETag", "W/\"abc\"");
    EXPECT_EQ(response::S3Response1{answer(weak, "")}.etag()->as_str(), "W/\"abc\"");
    EXPECT_EQ(utils::quote_etag(response::etag_from_headers(weak)->as_str()), "\"abc\"");
    // A completion without the header names the tag in its body.
    response::S3Response1 completed{answer({}, "<CompleteMultipartUploadResult><ETag>\"abc-2\"</ETag></CompleteMultipartUploadResult>")};
    EXPECT_EQ(completed.etag()->as_str(), "abc-2");
    // With neither a header nor a body to read from, the result is an error, not an empty tag.
    EXPECT_FALSE(response::S3Response1{answer({}, "")}.etag());
    // A part copy carries its tag in the body, and an empty quoted tag is refused there as well.
    EXPECT_EQ(response::S3Response2{answer({}, "<CopyPartResult><ETag>\"\"</ETag></CopyPartResult>")}.etag().error().kind(),
              K::InvalidETag);
    EXPECT_EQ(response::S3MultipartResponse{answer({}, "<R/>")}.upload_id().error().to_string(),
              "Invalid upload ID: <UploadId> tag not found");
}

// Contrasts the lenient reading of annotation lists with the strict reading of Content-Length.
TEST(Answers, AnnotationListsAndSizes) {
    response::ListObjectAnnotationsResponse r{answer(
        {}, "<L><Annotation><AnnotationName>a</AnnotationName><Size>-5</Size><ETag>\"e\"</ETag>"
            "<LastModified>2024-01-01T00:00:00.900Z</LastModified></Annotation><Other/><Annotation><Size>x</Size>"
            "<LastModified>2024-01-01 00:00:00Z</LastModified></Annotation></L>")};
    // A damaged entry does not fail the list: the size x becomes 0, a time with a space in place
    // of the T is left empty, and an entry without a name is still kept. Elements other than
    // Annotation are skipped. Sizes are signed here, so -5 survives.
    auto list = *r.annotations();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].size, -5);
    EXPECT_EQ(list[0].etag, "e");
    EXPECT_TRUE(list[0].last_modified);
    EXPECT_EQ(list[1].size, 0);
    EXPECT_FALSE(list[1].last_modified);
    // An empty body means no annotations and is not treated as an XML error.
    EXPECT_TRUE(response::ListObjectAnnotationsResponse{answer({}, "")}.annotations()->empty());

    Multimap h;
    h.add("Content-Length", "+12");
    EXPECT_EQ(*response::StatObjectResponse{answer(h, "")}.size(), 12u);
    // A missing Content-Length reads as 0, so a caller cannot tell it from an empty object.
    EXPECT_EQ(*response::StatObjectResponse{answer({}, "")}.size(), 0u);
    Multimap big;
    // This is 2 to the power of 64, one more than an unsigned 64-bit integer holds; it must fail
    // rather than wrap round to 0.
    big.add("Content-Length", "18446744073709551616");
    EXPECT_EQ(response::StatObjectResponse{answer(big, "")}.size().error().kind(), K::IntError);
}

// Collects a stream as strings, with failures marked by "ERR:", until next yields nothing. The
// content is taken by value so that the coroutine owns it across its suspensions.
asio::awaitable<std::vector<std::string>> drain(ObjectContent content) {
    auto s = co_await ObjectContent::to_stream(std::move(content));
    std::vector<std::string> items;
    while (auto item = co_await s->first->next()) items.push_back(*item ? (*item)->to_string() : "ERR:" + item->error().to_string());
    co_return items;
}

std::vector<std::string> stream_get(zelto::http::Headers headers, std::string body) {
    types::S3Request req(offline_client(), types::Method::GET);
    auto resp = zelto::http::Response::from_memory(200, std::move(headers), Bytes::copy_from(body));
    // Decoding the response and taking its content must both succeed here, as they are
    // dereferenced; a checksum mismatch appears later, as an item of the stream.
    auto g = run(response::GetObjectResponse::from_s3response(std::move(req), std::move(resp)));
    auto content = std::move(*g).content();
    return run(drain(std::move(*content)));
}

TEST(Answers, GetBodiesAreCheckedAgainstTheirChecksum) {
    using V = std::vector<std::string>;
    // The CRC32 of no bytes is 0, AAAAAA== in base64, so an empty body passes and yields no items.
    // The next case expects 1 and fails, which shows that empty bodies are verified too.
    EXPECT_EQ(stream_get({{"x-amz-checksum-crc32", "AAAAAA=="}}, ""), V{});
    EXPECT_EQ(stream_get({{"x-amz-checksum-crc32", "AAAAAQ=="}}, ""),
              V{"ERR:Checksum mismatch: expected AAAAAQ==, computed AAAAAA=="});
    // CRC32C is probed before SHA256: the wrong SHA256 value is never looked at.
    EXPECT_EQ(stream_get({{"x-amz-checksum-sha256", "bogus"}, {"x-amz-checksum-crc32c", "4waSgw=="}}, "123456789"),
              V{"123456789"});
    // The subscriber must be in place before the body is read, or the message about the skipped
    // check would be missed.
    auto cap = std::make_shared<orvek_base::log::CaptureSubscriber>();
    orvek_base::log::ScopedSubscriber scope(cap);
    // A composite checksum is computed over the checksums of the parts, not over the whole body,
    // so it cannot be compared with one computed while streaming. The data passes through and the
    // skip is logged once.
    EXPECT_EQ(stream_get({{"x-amz-checksum-type", "composite"}, {"x-amz-checksum-crc32c", "AAAAAA=="}}, "data"),
              V{"data"});
    EXPECT_EQ(cap->find("Skipping checksum verification", "zelto::s3::response::get_object").size(), 1u);
}

}  // namespace
