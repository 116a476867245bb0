// Errors and their texts, names, endpoint URLs, the small utilities, server error answers,
// credential parsing and content reads.

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "test_util.hpp"
#include "zelto/s3/client.hpp"
#include "zelto/s3/creds/chain.hpp"
#include "zelto/s3/creds/file.hpp"
#include "zelto/s3/creds/iam.hpp"
#include "zelto/s3/object_content.hpp"
#include "zelto/s3/utils/xml.hpp"

namespace {

using namespace zelto::s3;
using error::Error;
using error::ValidationErr;
using K = ValidationErr::Kind;
using types::ZeltoErrorCode;
using orvek_base::Bytes;

// ---- errors -------------------------------------------------------------------------------------

TEST(Errors, DisplayAndSourceChain) {
    // The top-level text names just the category. The detail sits in the source chain, so whoever
    // logs an error must walk the chain to learn that the bucket name was absent.
    Error v(ValidationErr::missing_bucket_name());
    EXPECT_EQ(v.to_string(), "Validation error occurred");
    EXPECT_EQ(v.source_chain(), std::vector<std::string>{"No bucket name provided"});

    // The wrapper's text already embeds its first cause, so "connect failed" shows up twice: once
    // behind the "HTTP error: " prefix and once as its own link. The nested cause "refused"
    // follows as the last link, giving three entries, outermost first.
    Error h(ValidationErr::http_error(error::Cause::make("connect failed", error::Cause::make("refused"))));
    EXPECT_EQ(h.source_chain(), (std::vector<std::string>{"HTTP error: connect failed", "connect failed", "refused"}));

    // The response is filled field by field so that the layout of the text can be checked without
    // parsing. request_id and host_id are left unset and still print their labels with nothing
    // after them, and the 404 status is stored but does not appear in the text.
    types::ZeltoErrorResponse r;
    r.code_ = ZeltoErrorCode::Kind::NoSuchKey;
    r.message = "The key does not exist";
    r.resource = "/b/k";
    r.bucket = *types::BucketName::make("bkt");
    r.object = *types::ObjectKey::make("k");
    r.http_status_code = 404;
    Error s(error::S3ServerError::s3_error(r));
    const std::string doc =
        "S3 operation failed: \n\tcode: NoSuchKey\n\tmessage: Some(\"The key does not exist\")\n\tresource: /b/k"
        "\n\trequest_id: \n\thost_id: \n\tbucket: Some(BucketName(\"bkt\"))\n\tobject: Some(ObjectKey(\"k\"))";
    EXPECT_EQ(s.to_string(), "S3 error: " + doc);
    // The chain starts one level below the Error, at the S3ServerError, whose text carries the
    // same "S3 error: " prefix. The bare response text comes after it, so the same document is
    // listed twice.
    EXPECT_EQ(s.source_chain(), (std::vector<std::string>{"S3 error: " + doc, doc}));

    EXPECT_EQ(Error(error::NetworkError::server_error(503)).source_chain(),
              std::vector<std::string>{"Server failed with HTTP status code 503"});
    EXPECT_EQ(Error(error::IoError{error::IoErr::other("task panicked")}).to_string(), "Drive IO error occurred");
    // An empty body leaves the text ending right after "body=", with no placeholder in its place.
    EXPECT_EQ(error::S3ServerError::http_error(502, "").to_string(), "HTTP error: status=502, body=");
}

TEST(Errors, ValidationMessages) {
    // Each row pairs a built error with its full text, so a change of wording or argument order
    // fails here. In the multipart row the 5 is printed twice, as the size and as the split size,
    // and the 6 is the lower limit. An absent version id drops the whole "?versionId=" part. The
    // value 4294967295 is the largest 32-bit unsigned number and would print as -1 if it were
    // handled as signed.
    const std::pair<ValidationErr, std::string> cases[] = {
        {ValidationErr::invalid_bucket_name("ab", "why"), "Invalid bucket name: 'ab' - why"},
        {ValidationErr::with_number(K::InvalidMinPartSize, 1024), "Part size 1024 is not supported; minimum allowed 5MiB"},
        {ValidationErr::too_many_parts(10001, 10000),
         "Too many parts for upload: 10001 parts; maximum allowed is 10000 parts"},
        {ValidationErr::sse_tls_required(std::nullopt), "SSE operation must be performed over a secure connection"},
        {ValidationErr::sse_tls_required("Copy"), "Copy SSE operation must be performed over a secure connection"},
        {ValidationErr::compose_source(K::InvalidComposeSourceMultipart, "b", "o", std::nullopt, 5, 6),
         "source b/o: InvalidComposeSourceMultipart size 5 for multipart split upload of 5, last part size is less than 6"},
        {ValidationErr::compose_source(K::InvalidComposeSourceOffset, "b", "o", "v", 9, 3),
         "source b/o?versionId=v: InvalidComposeSourceOffset offset 9 is beyond object size 3"},
        {ValidationErr::crc_mismatch("CRC32C", 4294967295u, 1), "CRC32C CRC mismatch; expected: 4294967295, got: 1"},
        {ValidationErr::region_mismatch("eu-west-1", "us-east-1"), "Region must be eu-west-1, but passed us-east-1"},
        {ValidationErr::with_text(K::InvalidRegion, "region cannot be empty"), "Invalid region: region cannot be empty"},
        {ValidationErr::tag_decoding_error("%C3", "incomplete utf-8 byte sequence from index 0"),
         "Tag decoding failed: incomplete utf-8 byte sequence from index 0 on input '%C3'"},
    };
    for (const auto& [e, text] : cases) EXPECT_EQ(e.to_string(), text);
}

// ---- names -----------------------------------------------------------------------------------------

TEST(Names, BucketNameRules) {
    // An empty reason doubles as the mark of a valid name, so a row that expects a failure must
    // spell out its text.
    struct Case {
        std::string name;
        bool strict;
        std::string reason;  // empty: valid
    };
    // Both patterns are read from the library constants instead of being copied here, so the
    // expected messages follow when a pattern changes.
    const std::string lenient_re = std::string(utils::VALID_BUCKET_NAME_PATTERN);
    const std::string strict_re = std::string(utils::VALID_BUCKET_NAME_STRICT_PATTERN);
    const Case cases[] = {
        {"abc", true, ""},
        {std::string(63, 'a'), true, ""},
        {"ab", false, "bucket name cannot be less than 3 characters"},
        {std::string(64, 'a'), false, "bucket name cannot be greater than 63 characters"},
        {"", false, "bucket name cannot be empty"},
        {"192.168.1.1", false, "bucket name cannot be an IP address"},
        {"256.1.1.1", false, ""},
        {"a..b", false, "bucket name contains invalid successive characters '..', '.-' or '-.'"},
        {"My_Bucket", false, ""},
        {"My_Bucket", true, "bucket name does not follow S3 standards strictly, according to " + strict_re},
        {"-abc", false, "bucket name does not follow S3 standards, according to " + lenient_re},
        {"xn--abc", true, "bucket name cannot start with 'xn--' (reserved for IDN)"},
        {"sthree-abc", true, "bucket name cannot start with 'sthree-' (reserved by AWS)"},
        {"abc-s3alias", true, "bucket name cannot end with '-s3alias' (reserved for S3 Access Points)"},
        {"xn--abc", false, ""},
        {"  abc  ", true, ""},
    };
    for (const auto& c : cases) {
        // All rows share the same assertion lines, so the trace is what tells which name failed.
        SCOPED_TRACE(c.name);
        auto r = utils::check_bucket_name(c.name, c.strict);
        if (c.reason.empty()) {
            EXPECT_TRUE(r.has_value());
        } else {
            // The error may be read only from a failed result, so this has to stop the test before
            // the next line runs.
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().field_b(), c.reason);
        }
    }
    // A key one byte over the limit fails and the 1024-byte key below passes, so the limit is
    // inclusive. The error repeats the whole key, which is why the expected text is built from the
    // same 1025 characters.
    auto key = types::ObjectKey::make(std::string(1025, 'k'));
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().to_string(), "Invalid object name: Object name ('" + std::string(1025, 'k') +
                                           "') cannot be greater than 1024 bytes");
    EXPECT_TRUE(types::ObjectKey::make(std::string(1024, 'k')));
    // Only emptiness is at stake in these two lines: an empty region is refused, while a single
    // blank is accepted and kept as it is, without trimming.
    EXPECT_FALSE(types::Region::make(""));
    EXPECT_EQ(types::Region::make(" ")->as_str(), " ");
    EXPECT_EQ(types::default_region().as_str(), "us-east-1");
}

// ---- URLs ---------------------------------------------------------------------------------------------

TEST(Urls, BaseUrlParsing) {
    auto b = http::BaseUrl::from_str("http://127.0.0.1:9000");
    ASSERT_TRUE(b);
    EXPECT_FALSE(b->https);
    EXPECT_EQ(b->port, 9000);
    EXPECT_FALSE(b->virtual_style);
    // Port 0 means that no explicit port needs writing: 443 is the default of https, so it is
    // folded to 0, whereas 9000 above is kept. An address without a scheme, as in the next line,
    // is taken as https.
    EXPECT_EQ(http::BaseUrl::from_str("https://example.com:443")->port, 0);
    EXPECT_TRUE(http::BaseUrl::from_str("example.com")->https);
    // Two families of failure are told apart by their prefix. "Invalid base URL" covers the shape
    // of the address, such as its scheme, path or query. "URL build error" covers rules for Amazon
    // hosts, such as a China endpoint without a region. In the third row the lone "/" is not what
    // gets reported; the query is.
    const std::pair<std::string, std::string> bad[] = {
        {"ftp://example.com", "Invalid base URL: scheme must be http or https"},
        {"https://example.com/path", "Invalid base URL: path must be empty for base URL"},
        {"https://example.com/?a=b", "Invalid base URL: query must be none for base URL"},
        {"http://s3-accesspoint.us-east-1.amazonaws.com", "URL build error: use HTTPS scheme for host s3-accesspoint.us-east-1.amazonaws.com"},
        {"https://s3.amazonaws.com.cn", "URL build error: region missing in Amazon S3 China endpoint s3.amazonaws.com.cn"},
        {"https://ec2.us-east-1.amazonaws.com", "URL build error: invalid Amazon AWS host ec2.us-east-1.amazonaws.com"},
    };
    for (const auto& [url, text] : bad) {
        auto r = http::BaseUrl::from_str(url);
        ASSERT_FALSE(r) << url;
        EXPECT_EQ(r.error().to_string(), text);
    }
    // The host is taken apart into pieces from which later URLs are built: the prefix keeps its
    // trailing dot, "dualstack" becomes a flag, and the region and domain suffix are stored
    // without dots at their ends. Virtual style is on here, while the plain IP endpoint above has
    // it off.
    auto aws = http::BaseUrl::from_str("https://s3.dualstack.eu-west-1.amazonaws.com");
    ASSERT_TRUE(aws);
    EXPECT_EQ(aws->aws_s3_prefix, "s3.");
    EXPECT_TRUE(aws->dualstack);
    EXPECT_EQ(aws->region, "eu-west-1");
    EXPECT_EQ(aws->aws_domain_suffix, "amazonaws.com");
    EXPECT_TRUE(aws->virtual_style);
    EXPECT_EQ(http::outposts_region_from_host("op-123.s3-outposts.us-west-2.amazonaws.com"), "us-west-2");
    // The same host passes the general hostname check and fails the Amazon one. That split lets a
    // self-hosted server be used without the Amazon host rules being applied to it.
    EXPECT_TRUE(http::match_hostname("minio.local"));
    EXPECT_FALSE(http::match_aws_endpoint("minio.local"));
    EXPECT_TRUE(http::match_aws_s3_endpoint("s3.cn-north-1.amazonaws.com.cn"));
}

TEST(Urls, BuildUrl) {
    // A host that is not Amazon's gets path style, so the bucket becomes the first path segment of
    // the URLs below.
    auto plain = *http::BaseUrl::from_str("http://localhost:9000");
    auto bucket = *types::BucketName::make("bkt");
    Multimap none;
    struct Case {
        std::string key;
        std::string url;
    };
    // Slashes inside a key stay as they are, while other reserved characters are escaped: "?"
    // becomes %3F so that it cannot begin a query, "+" becomes %2B, and "é" turns into its two
    // UTF-8 bytes %C3%A9. A leading slash belongs to the key, so "/lead" gives two slashes in a
    // row, and folding them would address a different object.
    const Case cases[] = {
        {"a b+c?d/é", "http://localhost:9000/bkt/a%20b%2Bc%3Fd/%C3%A9"},
        {"/lead", "http://localhost:9000/bkt//lead"},
        {"/", "http://localhost:9000/bkt//"},
    };
    for (const auto& c : cases) {
        auto u = plain.build_url("GET", "us-east-1", none, bucket, *types::ObjectKey::make(c.key));
        ASSERT_TRUE(u);
        EXPECT_EQ(u->to_string(), c.url);
        // The port is part of the Host value because 9000 is not the default for http. The Host
        // header is commonly part of what an S3 signature covers, so it has to match what is
        // really sent.
        EXPECT_EQ(u->host_header_value(), "localhost:9000");
    }
    Multimap loc;
    // A parameter without a value is stored as an empty string and is written with its equals
    // sign, "location=", not as a bare name. With no key given, path style adds no slash after the
    // bucket.
    loc.add("location", "");
    EXPECT_EQ(plain.build_url("GET", "us-east-1", loc, bucket, std::nullopt)->to_string(),
              "http://localhost:9000/bkt?location=");

    // The base URL carries no region, so the one passed to build_url is put into the host:
    // s3.amazonaws.com with eu-west-1 gives s3.eu-west-1.amazonaws.com. In virtual style an absent
    // key still leaves the path "/".
    auto aws = *http::BaseUrl::from_str("https://s3.amazonaws.com");
    auto dotted = *types::BucketName::make("my.bucket");
    EXPECT_EQ(aws.build_url("GET", "eu-west-1", none, bucket, std::nullopt)->to_string(), "https://bkt.s3.eu-west-1.amazonaws.com/");
    // Virtual-hosted style keeps the separator too: "/x" and "x" are two keys.
    EXPECT_EQ(aws.build_url("GET", "eu-west-1", none, bucket, *types::ObjectKey::make("/x"))->to_string(),
              "https://bkt.s3.eu-west-1.amazonaws.com//x");
    EXPECT_EQ(aws.build_url("GET", "eu-west-1", none, bucket, *types::ObjectKey::make("x"))->to_string(),
              "https://bkt.s3.eu-west-1.amazonaws.com/x");
    // A dot in the bucket name forces path style over https, because a wildcard TLS certificate
    // covers a single host label and "my.bucket" would add two. Over http, in the next case, there
    // is no certificate to match and the bucket goes back into the host.
    EXPECT_EQ(aws.build_url("GET", "eu-west-1", none, dotted, std::nullopt)->to_string(),
              "https://s3.eu-west-1.amazonaws.com/my.bucket");
    auto aws_http = *http::BaseUrl::from_str("http://s3.amazonaws.com");
    EXPECT_EQ(aws_http.build_url("GET", "eu-west-1", none, dotted, std::nullopt)->to_string(),
              "http://my.bucket.s3.eu-west-1.amazonaws.com/");
    // The accelerate endpoint has the bucket in its host name, and a dotted bucket is refused
    // outright instead of falling back to path style as the regular endpoint does.
    auto accel = *http::BaseUrl::from_str("https://s3-accelerate.amazonaws.com");
    EXPECT_EQ(accel.build_url("GET", "eu-west-1", none, dotted, std::nullopt).error().to_string(),
              "URL build error: bucket name with '.' is not allowed for accelerate endpoint");
    // A location query leaves the accelerate host: it goes to the regional S3 endpoint in path
    // style, although the base URL names the accelerate one.
    EXPECT_EQ(accel.build_url("GET", "eu-west-1", loc, bucket, std::nullopt)->to_string(),
              "https://s3.eu-west-1.amazonaws.com/bkt?location=");
}

// ---- utilities -----------------------------------------------------------------------------------

TEST(Utils, EncodingDatesAndQuotes) {
    // These are the unreserved characters of URL syntax, which must come through unchanged. The
    // slash in the next line is escaped to %2F, unlike in build_url, where slashes of a key are
    // kept.
    EXPECT_EQ(utils::url_encode("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(utils::url_encode("a b/c"), "a%20b%2Fc");
    // Key and value are escaped separately before being joined, so the "&" inside the value
    // becomes %26 and cannot be taken for the start of another tag.
    EXPECT_EQ(utils::encode_tags({{"a b", "c&d"}}), "a%20b=c%26d");
    // Complete escapes are decoded, with hex digits in either case: %41 gives A and %4a gives J.
    // The rest, "%+%4", holds no complete escape and is copied as it stands, and the plus sign is
    // not turned into a space.
    EXPECT_EQ(*utils::unescape("%41%4a%+%4"), "AJ%+%4");
    EXPECT_EQ(utils::unescape("x%80").error().field_b(), "invalid utf-8 sequence of 1 bytes from index 1");
    EXPECT_EQ(utils::unescape("%C3").error().field_b(), "incomplete utf-8 byte sequence from index 0");
    // A single quote mark is both the first and the last character, yet it is no pair and stays.
    // One pair at most is removed, so doubled quotes keep their inner pair, and a quote on one
    // side alone is left untouched.
    EXPECT_EQ(utils::trim_quotes("\""), "\"");
    EXPECT_EQ(utils::trim_quotes("\"\""), "");
    EXPECT_EQ(utils::trim_quotes("\"\"x\"\""), "\"x\"");
    EXPECT_EQ(utils::trim_quotes("\"x"), "\"x");
    auto t = *utils::from_iso8601utc("2024-03-05T00:00:00Z");
    EXPECT_EQ(utils::to_http_header_value(t), "Tue, 05 Mar 2024 00:00:00 GMT");
    // Milliseconds are written even when they are zero, so the text does not return exactly as it
    // was parsed. Parsing takes no fraction or three digits, and the last of these lines shows
    // that six digits are refused.
    EXPECT_EQ(utils::to_iso8601utc(t), "2024-03-05T00:00:00.000Z");
    EXPECT_TRUE(utils::from_iso8601utc("2024-03-05T00:00:00.123Z"));
    EXPECT_FALSE(utils::from_iso8601utc("2024-03-05T00:00:00.123456Z"));
    Multimap m;
    m.add("k", "a");
    Multimap other;
    other.add("k", "b");
    // Merging appends to the values already held under a key instead of replacing them, so "a"
    // stays in front of "b".
    m.add_multimap(std::move(other));
    EXPECT_EQ(*m.get("k"), (std::vector<std::string>{"a", "b"}));
    // With no map to start from, a new one is made. The name gets one empty value, which makes it
    // a query flag like the "location" entry in BuildUrl.
    EXPECT_EQ(*utils::insert(std::nullopt, "uploads").get("uploads"), std::vector<std::string>{""});
}

TEST(Utils, XmlLookups) {
    // The small document holds a text element, an empty element, a repeated tag and a CDATA
    // section next to plain text, one for each lookup below. No element is called Z.
    auto doc = *utils::parse_xml("<R><A>x</A><B/><A>y</A><C><![CDATA[c]]>d</C></R>");
    auto root = doc->document_element();
    EXPECT_EQ(utils::get_text_default(root, "Z"), "");
    // The lookups differ in how they treat absence: the default form gives an empty string, the
    // option form gives nothing, and the result form gives an error that tells an absent tag (Z)
    // from a tag without text (B).
    EXPECT_EQ(utils::get_text_option(root, "B"), std::nullopt);
    EXPECT_EQ(utils::get_text_result(root, "Z").error().to_string(), "XML error: <Z> tag not found");
    EXPECT_EQ(utils::get_text_result(root, "B").error().to_string(), "XML error: text of <B> tag not found");
    auto e = utils::xml::Element::from(root);
    // The CDATA part and the plain text after it are joined, "c" and "d" giving "cd". Reading just
    // the first text node would lose the "d".
    EXPECT_EQ(e.get_child_text("C"), "cd");
    auto as = e.get_matching_children("A");
    auto bs = e.get_matching_children("B");
    // The merge restores document order across the two lists. The source reads A, B, A, so B lands
    // at index 1, where simply joining the lists would have put the second A.
    auto merged = utils::xml::merge_xml_elements(as, bs);
    ASSERT_EQ(merged.size(), 3u);
    EXPECT_EQ(merged[1].name(), "B");
    EXPECT_FALSE(utils::parse_xml("not xml <"));
}

// ---- server error answers ------------------------------------------------------------------------

TEST(ErrorResponses, EmptyBodiesByStatus) {
    client::SharedClientItems items;
    auto bucket = *types::BucketName::make("bkt");
    auto object = *types::ObjectKey::make("key");
    // The two flags say whether the request named a bucket and an object, since an empty body
    // leaves the status and the request itself as the sources for the code.
    struct Case {
        std::uint16_t status;
        bool with_bucket, with_object;
        std::string code;
        std::optional<std::string> message;
    };
    // A 404 is narrowed by what the request named: with an object it is NoSuchKey, with just a
    // bucket NoSuchBucket, with neither ResourceNotFound. 401 shares its code with 403 but keeps
    // the generic message, and 405 and 501 share both code and message. A status without a code of
    // its own, such as 418, becomes "HTTP 418".
    const Case cases[] = {
        {404, true, true, "NoSuchKey", "Object does not exist"},
        {404, true, false, "NoSuchBucket", "Bucket does not exist"},
        {404, false, false, "ResourceNotFound", "Request resource not found"},
        {301, true, false, "PermanentRedirect", "Moved Permanently"},
        {307, true, false, "Redirect", "Temporary redirect"},
        {400, true, false, "BadRequest", "Bad request"},
        {401, true, false, "AccessDenied", "Unexpected HTTP status 401"},
        {403, true, false, "AccessDenied", "Access denied"},
        {405, true, false, "MethodNotAllowed", "The specified method is not allowed against this resource"},
        {501, true, false, "MethodNotAllowed", "The specified method is not allowed against this resource"},
        {409, true, false, "ResourceConflict", "Resource conflict"},
        {412, true, false, "PreconditionFailed", "Precondition failed"},
        {429, true, false, "SlowDown", "Slow down"},
        {500, true, false, "InternalError", "Internal server error"},
        {503, true, false, "ServiceUnavailable", "Service unavailable"},
        {418, true, false, "HTTP 418", "Unexpected HTTP status 418"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        Multimap h;
        // The request id has to come from the header, because there is no body that could carry
        // one.
        h.add("x-amz-request-id", "RID");
        auto r = items.create_zelto_error_response(Bytes(), c.status, h, types::Method::GET, "/bkt",
                                                   c.with_bucket ? std::optional(bucket) : std::nullopt,
                                                   c.with_object ? std::optional(object) : std::nullopt, true);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->code().name(), c.code);
        EXPECT_EQ(r->message, c.message);
        EXPECT_EQ(r->request_id, "RID");
        EXPECT_EQ(r->http_status_code, c.status);
    }
}

TEST(ErrorResponses, RegionHintAndRetryHead) {
    client::SharedClientItems items;
    auto bucket = *types::BucketName::make("bkt");
    Multimap h;
    // The region header adds a hint to the message of a 301. It does so on its own, without a
    // remembered region for the bucket.
    h.add("X-Amz-Bucket-Region", "eu-west-1");
    auto plain = items.create_zelto_error_response(Bytes(), 301, h, types::Method::HEAD, "/bkt", bucket, std::nullopt, true);
    EXPECT_EQ(plain->message, "Moved Permanently; use region eu-west-1");
    EXPECT_EQ(plain->code().kind(), ZeltoErrorCode::Kind::PermanentRedirect);
    // The entry is added after the first call on purpose. The same HEAD answer now yields
    // RetryHead, since a remembered region may be out of date, and the message is left empty
    // because this code is a signal to the caller more than a text for a user.
    items.region_map.insert("bkt", "us-east-1");
    auto retry = items.create_zelto_error_response(Bytes(), 301, h, types::Method::HEAD, "/bkt", bucket, std::nullopt, true);
    EXPECT_EQ(retry->code().kind(), ZeltoErrorCode::Kind::RetryHead);
    EXPECT_EQ(retry->message, std::nullopt);
    // With the last argument false, the HEAD request gets the plain redirect code instead of the
    // retry signal. The GET below gets the plain code too, even with that argument true.
    auto second = items.create_zelto_error_response(Bytes(), 301, h, types::Method::HEAD, "/bkt", bucket, std::nullopt, false);
    EXPECT_EQ(second->code().kind(), ZeltoErrorCode::Kind::PermanentRedirect);
    auto get = items.create_zelto_error_response(Bytes(), 301, h, types::Method::GET, "/bkt", bucket, std::nullopt, true);
    EXPECT_EQ(get->code().kind(), ZeltoErrorCode::Kind::PermanentRedirect);
}

TEST(ErrorResponses, Documents) {
    client::SharedClientItems items;
    // The code is matched without regard to case, so "slowDOWN" becomes SlowDown. The two-letter
    // bucket name breaks the naming rules, which drops that one field and leaves the rest of the
    // answer usable.
    auto body = Bytes::from_string(
        "<Error><Code>slowDOWN</Code><Message>Reduce</Message><BucketName>ab</BucketName><Key>k</Key>"
        "<RequestId>r</RequestId></Error>");
    Multimap xml;
    // The media type is compared without regard to case and without its parameters, so the charset
    // does not matter. This header name is in lower case and the one for text/plain further down
    // is not, and both are found.
    xml.add("content-type", "Application/XML; charset=utf-8");
    auto r = items.create_zelto_error_response(body, 503, xml, types::Method::GET, "/x", std::nullopt, std::nullopt, true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code().kind(), ZeltoErrorCode::Kind::SlowDown);
    EXPECT_EQ(r->message, "Reduce");
    EXPECT_FALSE(r->bucket);  // "ab" is no valid bucket name
    EXPECT_EQ(r->object->as_str(), "k");
    // An unknown code is kept word for word, so a server's own codes are not lost. A document
    // without any Code, as in the next case, parses as well and yields an empty other code instead
    // of an error.
    auto other = types::ZeltoErrorResponse::new_from_body(Bytes::from_string("<Error><Code>VendorThing</Code></Error>"), {}, 400);
    EXPECT_EQ(other->code().debug_string(), "OtherError(\"VendorThing\")");
    auto none = types::ZeltoErrorResponse::new_from_body(Bytes::from_string("<Error/>"), {}, 400);
    EXPECT_EQ(none->code(), ZeltoErrorCode::other(""));

    Multimap text;
    text.add("Content-Type", "text/plain");
    // A body that is not declared as XML is not parsed. The message gives the expected and the
    // received type along with the status, and having no Content-Type at all gets a message of its
    // own in the next case.
    auto bad = items.create_zelto_error_response(Bytes::from_string("oops"), 404, text, types::Method::GET, "/x",
                                                 std::nullopt, std::nullopt, true);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(),
              "Invalid server response received; expected content-type 'application/xml', but got text/plain; HTTP "
              "status code: 404; content-type: text/plain");
    auto missing = items.create_zelto_error_response(Bytes::from_string("oops"), 500, {}, types::Method::GET, "/x",
                                                     std::nullopt, std::nullopt, true);
    EXPECT_EQ(missing.error().s3_server()->invalid_response()->message, "missing Content-Type header");
    // The header promises XML but the body is not, so the failure is a parse error, reported as a
    // validation error and not as an S3 error answer.
    auto not_xml = items.create_zelto_error_response(Bytes::from_string("oops"), 500, xml, types::Method::GET, "/x",
                                                     std::nullopt, std::nullopt, true);
    EXPECT_EQ(not_xml.error().validation()->kind(), K::XmlParseError);
    Multimap binary;
    // The control character makes the header value unreadable as text. The body "x" is no XML
    // either, so the result shows that the header is judged before the body is parsed.
    binary.add("Content-Type", "application/xml\x01");
    auto enc = items.create_zelto_error_response(Bytes::from_string("x"), 500, binary, types::Method::GET, "/x",
                                                 std::nullopt, std::nullopt, true);
    EXPECT_EQ(enc.error().validation()->to_string(), "String error: The provided value has an invalid encoding");
}

// ---- credentials ---------------------------------------------------------------------------------

TEST(Creds, IniProfiles) {
    // The dev profile is pieced together from two sections, "[profile  dev ]" with its extra
    // blanks and the later "[dev]". Key names match in any case, and the comment line and the line
    // without "=" are skipped. The value "s==" keeps its equals signs and loses the carriage
    // return. "[Dev]" is another profile, because section names are case-sensitive; otherwise the
    // access key would be "wrong".
    const std::string file =
        "[default]\naws_access_key_id = D\naws_secret_access_key = DS\n"
        "[profile  dev ]\n  AWS_ACCESS_KEY_ID  =  AK\n# aws_secret_access_key = no\nnot a key line\n"
        "aws_secret_access_key = s==\r\n[Dev]\naws_access_key_id = wrong\n"
        "[dev]\naws_session_token = T\n[empty]\naws_access_key_id = A\naws_secret_access_key =\n";
    auto dev = creds::parse_ini_profile(file, "dev");
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->access_key, "AK");
    EXPECT_EQ(dev->secret_key, "s==");
    EXPECT_EQ(dev->session_token, "T");
    EXPECT_EQ(creds::parse_ini_profile(file, "default")->access_key, "D");
    // A key pair counts only when it is complete: "[empty]" has an access key but a blank secret,
    // so it gives no credentials, just as an unknown profile does.
    EXPECT_FALSE(creds::parse_ini_profile(file, "empty"));
    EXPECT_FALSE(creds::parse_ini_profile(file, "missing"));
    // Debug forms never show secrets.
    creds::StaticProvider p("AK", "SECRET", std::string("TOKEN"));
    auto dbg = p.debug_string();
    EXPECT_EQ(dbg.find("SECRET"), std::string::npos);
    EXPECT_EQ(dbg.find("TOKEN"), std::string::npos);
    // The access key is shown on purpose, since it identifies the account entry in use. This also
    // proves that the two searches above did not pass merely because the text was empty.
    EXPECT_NE(dbg.find("\"AK\""), std::string::npos);
    // Diagnostics read as this program's own: no borrowed option or lock notation.
    creds::ChainProvider chain({std::make_shared<creds::StaticProvider>(p), std::make_shared<creds::FileProvider>(),
                                std::make_shared<creds::IamRoleProvider>()});
    const std::string texts[] = {chain.debug_string(), creds::Credentials{"AK", "S", std::nullopt}.debug_string(),
                                 ValidationErr::str_error("m").debug_string(),
                                 ValidationErr::sse_tls_required(std::nullopt).debug_string()};
    for (const auto& t : texts) {
        SCOPED_TRACE(t);
        for (const char* foreign : {"Some(", "None", "RwLock"}) EXPECT_EQ(t.find(foreign), std::string::npos) << foreign;
    }
}

TEST(Creds, RefreshDeadlineAndRoleDocuments) {
    auto now = *utils::from_iso8601utc("2024-01-01T00:00:00Z");
    using std::chrono::minutes;
    // One hour of life gives a refresh after 48 minutes, which is 80 percent of it and leaves 12
    // minutes to fetch new keys. A deadline already past is returned as it is, and a single
    // millisecond of life means refreshing at once.
    EXPECT_EQ(creds::refresh_deadline(now, now + std::chrono::hours(1)), now + minutes(48));
    EXPECT_EQ(creds::refresh_deadline(now, now - minutes(1)), now - minutes(1));
    EXPECT_EQ(creds::refresh_deadline(now, now + std::chrono::milliseconds(1)), now);

    using creds::IamRoleProvider;
    // An empty Token counts as no token, and the unknown "Other" field is ignored. The refresh
    // time follows from Expiration through the same 48-minute rule.
    auto ok = IamRoleProvider::parse_iam_response(
        R"({"Code":"Success","AccessKeyId":"A","SecretAccessKey":"S","Token":"","Expiration":"2024-01-01T01:00:00Z","Other":1})", now);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->creds.session_token, std::nullopt);
    EXPECT_EQ(ok->refresh_after, now + minutes(48));
    // Code and Expiration are both optional. Without an expiry the keys are refreshed after a full
    // hour, not after 48 minutes, as there is no lifetime to take a share of.
    EXPECT_EQ(IamRoleProvider::parse_iam_response(R"({"AccessKeyId":"A","SecretAccessKey":"S"})", now)->refresh_after,
              now + std::chrono::hours(1));
    // The Code must be exactly "Success", so the lower-case form counts as a failure and is quoted
    // in the error. An empty secret is treated like one that was left out.
    const std::pair<std::string, std::string> bad[] = {
        {R"({"Code":"success","AccessKeyId":"A","SecretAccessKey":"S"})", "String error: IAM credentials request returned code success"},
        {R"({"SecretAccessKey":"S"})", "String error: missing AccessKeyId in IAM credentials response"},
        {R"({"AccessKeyId":"A","SecretAccessKey":""})", "String error: missing SecretAccessKey in IAM credentials response"},
    };
    for (const auto& [doc, text] : bad) EXPECT_EQ(IamRoleProvider::parse_iam_response(doc, now).error().to_string(), text);
    // A number where text is expected is refused instead of converted. In the next case a bad date
    // fails the whole answer rather than falling back to the one-hour default.
    EXPECT_EQ(IamRoleProvider::parse_iam_response(R"({"AccessKeyId":5})", now).error().kind(), K::StrError);
    EXPECT_EQ(IamRoleProvider::parse_iam_response(R"({"AccessKeyId":"A","SecretAccessKey":"S","Expiration":"x"})", now)
                  .error()
                  .kind(),
              K::TimeParseError);

    EXPECT_TRUE(IamRoleProvider::token_target_is_safe("https://example.com/creds"));
    EXPECT_TRUE(IamRoleProvider::token_target_is_safe("http://127.0.0.2:80/creds"));
    EXPECT_TRUE(IamRoleProvider::token_target_is_safe("http://[::1]/creds"));
    EXPECT_TRUE(IamRoleProvider::token_target_is_safe("http://LOCALHOST/creds"));
    EXPECT_FALSE(IamRoleProvider::token_target_is_safe("http://example.com/creds"));
    EXPECT_FALSE(IamRoleProvider::token_target_is_safe("not a url"));
}

// ---- content reads -------------------------------------------------------------------------------

ByteStream byte_stream(std::vector<std::string> parts) {
    // Each string becomes one buffer of the stream, so a test chooses where the buffer borders
    // fall, and an empty string gives an empty buffer.
    std::vector<ByteItem> v;
    for (auto& p : parts) v.emplace_back(Bytes::from_string(p));
    return zelto::http::make_vector_stream(std::move(v));
}

// The stream is taken by value so that it lives in the coroutine's own frame across its
// suspensions. All reads go through that one stream, so bytes left over from one read must turn up
// in the next.
boost::asio::awaitable<std::vector<std::string>> reads(ContentStream cs, std::vector<std::size_t> sizes) {
    std::vector<std::string> out;
    for (auto n : sizes) {
        auto r = co_await cs.read_upto(n);
        std::string s;
        // The buffers of one read are joined, so the tests compare its content and not how it was
        // split.
        for (const auto& b : *r) s += b.view();
        out.push_back(s);
    }
    co_return out;
}

TEST(Content, ReadUptoCutsExactlyAndSkipsEmptyBuffers) {
    using V = std::vector<std::string>;
    // The first read takes "abc" and cuts "def" off the second buffer, the next starts with the
    // remaining "gh" and adds "ijkl", and the third finds the end and returns nothing. In the case
    // after it, a read of 0 consumes nothing, and a read of 100 returns the 8 bytes that are left.
    EXPECT_EQ(zelto_test::run(reads(ContentStream(byte_stream({"abc", "defgh", "ijkl"}), Size::unknown()), {6, 6, 6})),
              (V{"abcdef", "ghijkl", ""}));
    EXPECT_EQ(zelto_test::run(reads(ContentStream(byte_stream({"abc", "0123456789"}), Size::unknown()), {5, 0, 100})),
              (V{"abc01", "", "23456789"}));
    // An empty buffer inside the stream never shortens a read.
    EXPECT_EQ(zelto_test::run(reads(ContentStream(byte_stream({"ab", "", "cd", "", "", "ef"}), Size::unknown()), {5, 5})),
              (V{"abcde", "f"}));

    SegmentedBytes sb = SegmentedBytes::from(Bytes::from_string("a"));
    sb.append(Bytes());
    sb.append(Bytes::from_string("bc"));
    // The length counts bytes, 1 + 0 + 2. The three buffers form a single segment, while to_vec
    // lists them one by one and includes the empty one. In the same way a value made from an empty
    // buffer still lists one buffer, and a default one lists none.
    EXPECT_EQ(sb.len(), 3u);
    EXPECT_EQ(sb.segment_count(), 1u);
    EXPECT_EQ(sb.to_vec().size(), 3u);
    EXPECT_EQ(SegmentedBytes::from(Bytes()).to_vec().size(), 1u);
    EXPECT_EQ(SegmentedBytes().to_vec().size(), 0u);
}

TEST(Content, FilesStreamWithTheirSize) {
    // The process id keeps test runs that happen at the same time out of each other's directory.
    auto dir = std::filesystem::temp_directory_path() / fmt::format("zelto-content-{}", ::getpid());
    std::filesystem::create_directories(dir);
    std::string data(20000, 'q');
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is read below.
    std::ofstream(dir / "f") << data;
    std::ofstream(dir / "empty").close();
    // The path is taken by value because the coroutine keeps its own copy in its frame. A failure
    // is returned as text with the prefix "ERR:", since the ASSERT macros use a plain return,
    // which a coroutine cannot contain.
    auto read_file = [&](std::filesystem::path p) -> boost::asio::awaitable<std::pair<Size, std::string>> {
        auto r = co_await ObjectContent::to_content_stream(ObjectContent::from_file(p));
        if (!r) co_return std::pair<Size, std::string>(Size::unknown(), "ERR:" + r.error().to_string());
        auto size = r->size();
        // One read of up to 1048576 bytes is ample for the 20000-byte file, so no loop is needed.
        auto all = co_await r->read_upto(1 << 20);
        std::string s;
        for (const auto& b : *all) s += b.view();
        co_return std::pair<Size, std::string>(size, s);
    };
    auto [size, text] = zelto_test::run(read_file(dir / "f"));
    EXPECT_EQ(size, Size::known(20000));
    EXPECT_EQ(text, data);
    // An empty file has the known size 0, which differs from an unknown size. The path that does
    // not exist fails when the stream is made, before any read.
    EXPECT_EQ(zelto_test::run(read_file(dir / "empty")).first, Size::known(0));
    EXPECT_TRUE(zelto_test::run(read_file(dir / "missing")).second.starts_with("ERR:"));
    std::filesystem::remove_all(dir);
}

}  // namespace
