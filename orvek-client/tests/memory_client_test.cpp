// The Memory API client without a server: path, query and header encoding, the answer side's
// error mapping and bounds, record and frame-stream decoding, request bodies, credentials
// resolution, TLS and origin helpers, the token-service helpers and the redacted debug forms.

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "memory_client/internal.hpp"
#include "memory_test_support.hpp"
#include "memory_client/json.hpp"
#include "orvek_base/clock.hpp"
#include "orvek_base/time_fmt.hpp"
#include "orvek_client/memory_client.hpp"
#include "zelto/s3/signer.hpp"

namespace {

namespace fs = std::filesystem;
namespace mc = orvek_client::memory_client;
using memory_test::config;
using memory_test::error_text;
using memory_test::run;
using mc::MemoryApiError;
using orvek_base::Bytes;
using orvek_client::EndpointConfig;
using orvek_client::Uri;
using K = MemoryApiError::Kind;
using zelto::http::Response;
using namespace std::chrono_literals;

// Sizes here are binary: 64 * KiB is 65536 bytes and 64 * MiB is 67108864, the figures the bounds
// tests compare with the client's own constants.
constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;

// A client that never connects (nothing listens on the discard port).
mc::MemoryApiClient offline_client() {
    // The credentials carry no session token and the TLS options are defaults. Failure is thrown
    // because gtest's ASSERT macros need a function that returns void, and this one returns the
    // client.
    auto c = mc::MemoryApiClient::with_tls(config("http://127.0.0.1:9"), {"AK", "SK", std::nullopt}, {});
    if (!c) throw std::runtime_error(c.error().to_string());
    // The explicit move is needed: *c refers into the local expected, so it is not moved
    // implicitly on return.
    return std::move(*c);
}

// Builds an answer in memory with no headers. The body goes through Bytes::copy_from because
// callers pass temporaries such as std::string(MiB + 1, 'z').
Response answer(std::uint16_t status, std::string_view body) {
    return Response::from_memory(status, {}, Bytes::copy_from(body));
}

// A directory that lives as long as the object: made in the constructor, removed with all its
// contents in the destructor. Paths handed out by write() are dead once it goes out of scope.
struct TempDir {
    fs::path dir;
    TempDir() {
        // The process id keeps parallel test processes apart and the counter keeps instances
        // within one process apart: the second TempDir of process 1234 is orvek-memory-1234-1.
        dir = fs::temp_directory_path() / ("orvek-memory-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
        fs::create_directories(dir);
    }
    ~TempDir() {
        // With an error_code, remove_all reports a failed removal in ec instead of throwing
        // filesystem_error, which would end the process from a destructor.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path write(const std::string& name, const std::string& text) const {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the path is returned and read. Truncation lets a test write the same name again,
        // as the expiration test does; binary mode keeps line endings as given.
        std::ofstream(dir / name, std::ios::trunc | std::ios::binary) << text;
        return dir / name;
    }
    // Shared by all instances. It is a plain int without locking, so TempDir objects have to be
    // made on one thread at a time.
    static inline int n = 0;
};

// ---- Encoding ----------------------------------------------------------------------------------

TEST(MemoryEncoding, PathSegments) {
    // One name with its two encodings: enc treats it as a single path segment, enc_path as a path
    // whose slashes stay.
    struct Case {
        std::string name, enc, enc_path;
    };
    // The slash is the one character on which the two encoders differ: "notes/a b+c" becomes
    // notes%2Fa%20b%2Bc or notes/a%20b%2Bc. Other escapes are made byte by byte with uppercase
    // hex, so the two bytes of an accented letter give %C3%A9 and bytes that are not UTF-8 are
    // escaped the same way. Neither function refuses a name; an empty one stays empty. The NUL
    // case passes an explicit length because a plain literal would end at the NUL.
    const std::vector<Case> cases = {
        {"notes/a b+c", "notes%2Fa%20b%2Bc", "notes/a%20b%2Bc"},
        {"", "", ""},
        {"a//b", "a%2F%2Fb", "a//b"},
        {"/lead/trail/", "%2Flead%2Ftrail%2F", "/lead/trail/"},
        {"100%", "100%25", "100%25"},
        {"q\"#?<>`{}", "q%22%23%3F%3C%3E%60%7B%7D", "q%22%23%3F%3C%3E%60%7B%7D"},
        {"'&=@~!$()*,;:-._", "'&=@~!$()*,;:-._", "'&=@~!$()*,;:-._"},
        {"[x]\\^|", "%5Bx%5D%5C%5E%7C", "%5Bx%5D%5C%5E%7C"},
        {"t\tn\nd\x7f", "t%09n%0Ad%7F", "t%09n%0Ad%7F"},
        {std::string("nul\0", 4), "nul%00", "nul%00"},
        {"\xc3\xa9", "%C3%A9", "%C3%A9"},
        {"\x80\xff", "%80%FF", "%80%FF"},
        {"db/password", "db%2Fpassword", "db/password"},
        {"my key", "my%20key", "my%20key"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mc::enc(c.name), c.enc) << c.name;
        EXPECT_EQ(mc::enc_path(c.name), c.enc_path) << c.name;
    }
}

TEST(MemoryEncoding, NamesThatAddressAnotherResourceAreRefused) {
    // As URL segments, "." and ".." are resolved away and an empty one leaves nothing to address,
    // so a request could land on a parent or on a collection instead of the named item.
    for (const std::string name : {"", ".", ".."}) {
        auto r = mc::enc_checked(name);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().kind(), K::InvalidName);
        EXPECT_EQ(r.error().to_string(), "invalid name: \"" + name + "\"");
    }
    // value_or("?") turns a refusal into a text that matches none of the expected values, so one
    // comparison checks both that the call succeeded and what it returned.
    for (const std::string name : {"...", "a.", ".a", "a..b"}) EXPECT_EQ(mc::enc_checked(name).value_or("?"), name);
    EXPECT_EQ(mc::enc_checked("a/..").value_or("?"), "a%2F..");  // one segment: the slash is encoded

    // For a path, a "." or ".." segment is refused wherever it stands, and so is an empty segment
    // at either end, that is, a leading or trailing slash. An empty segment in the middle is
    // accepted, as "a//b" below shows.
    for (const std::string name : {"", ".", "..", "a/./b", "a/../b", "../x", "x/..", "./x", "x/.", "/", "//", "/x", "x/",
                                   "/x/", "a/b/"}) {
        auto r = mc::enc_path_checked(name);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().kind(), K::InvalidName) << name;
    }
    EXPECT_EQ(mc::enc_path_checked("a//b").value_or("?"), "a//b");
    // A segment is refused when it is exactly "." or "..": three dots, or a name that merely
    // starts with a dot, go through unchanged.
    EXPECT_EQ(mc::enc_path_checked("a/.../b").value_or("?"), "a/.../b");
    EXPECT_EQ(mc::enc_path_checked(".env/x").value_or("?"), ".env/x");
    EXPECT_EQ(mc::enc_checked("x\n").value_or("?"), "x%0A");
    // The comparison covers the whole name, so ".." followed by a newline is an ordinary name and
    // is sent as ..%0A.
    EXPECT_EQ(mc::enc_checked("..\n").value_or("?"), "..%0A");
}

TEST(MemoryEncoding, Query) {
    // The pairs go in as a list, so the order and the repeated keys of a case are part of what is
    // tested.
    struct Case {
        mc::Query query;
        std::string text;
    };
    // Pairs are written in the order given, neither sorted nor merged, and an empty value keeps
    // its equals sign: {a,1}, {a,2}, {b,""} gives a=1&a=2&b=. The characters &, = and % are
    // escaped in a value, so it cannot start another pair. A space becomes %20 here, unlike in the
    // form body of assume_role_body, where it becomes a plus sign.
    const std::vector<Case> cases = {
        {{}, ""},
        {{{"search", "a b"}}, "search=a%20b"},
        {{{"k", "~-._"}}, "k=~-._"},
        {{{"key", "dir/file+x&y=z%"}}, "key=dir%2Ffile%2Bx%26y%3Dz%25"},
        {{{"a", "1"}, {"a", "2"}, {"b", ""}}, "a=1&a=2&b="},
        {{{"z", "1"}, {"a", "2"}}, "z=1&a=2"},
        {{{"\xc3\xa9", "\xc3\xbc"}}, "%C3%A9=%C3%BC"},
    };
    for (const auto& c : cases) EXPECT_EQ(mc::query_string(c.query), c.text);
}

TEST(MemoryEncoding, HeaderMaps) {
    mc::Multimap m;
    m.add("content-type", "application/json");
    m.add("x-two", "one");
    m.add("x-two", "two\tand \x80");
    auto h = mc::multimap_to_headers(m);
    ASSERT_TRUE(h) << h.error().to_string();
    // A repeated name yields one entry per value, in the order added, rather than one joined
    // value. A tab and bytes from 0x80 up are accepted inside a value.
    const zelto::http::Headers want = {
        {"content-type", "application/json"}, {"x-two", "one"}, {"x-two", "two\tand \x80"}};
    EXPECT_EQ(*h, want);

    mc::Multimap bad_name;
    // A header name has to be an HTTP token, which excludes the space. Unlike a refused value, a
    // refused name is quoted in the error.
    bad_name.add("bad name", "v");
    auto n = mc::multimap_to_headers(bad_name);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().kind(), K::Decode);
    EXPECT_EQ(n.error().to_string(), "invalid response: invalid header name bad name: not an HTTP token");

    // A line break in a value could end the header and start another one, so control characters
    // other than tab are refused: newline, carriage return, NUL, DEL and escape are tried. The NUL
    // case gives its length, 7, because the literal would otherwise be cut to the six letters
    // before it.
    for (const std::string& v : std::vector<std::string>{"s3cr3t\nInjected: 1", "s3cr3t\r", std::string("s3cr3t\0", 7),
                                                         "s3cr3t\x7f", "s3cr3t\x1b"}) {
        mc::Multimap bad_value;
        bad_value.add("x-amz-security-token", v);
        auto e = mc::multimap_to_headers(bad_value);
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().kind(), K::Decode);
        EXPECT_TRUE(e.error().to_string().starts_with("invalid response: invalid header value: "));
        // The value may be a session token, as the header name here suggests, so neither the
        // message nor the debug form may repeat it. The error says that a value is invalid without
        // showing it.
        EXPECT_EQ(e.error().to_string().find("s3cr3t"), std::string::npos);
        EXPECT_EQ(e.error().debug_string().find("s3cr3t"), std::string::npos);
    }
}

// ---- The answer side ------------------------------------------------------------------------------

TEST(MemoryErrors, StatusMapping) {
    // The expected text is left empty for AccessDenied, whose message is checked by its prefix
    // instead.
    struct Case {
        std::uint16_t status;
        std::string body;
        K kind;
        std::string text;
    };
    const std::string denied_prefix = "access denied by the Memory API: ";
    // The Code in the body decides the kind and the status does not: NoSuchOstrax gives
    // OstraxNotFound with 404 and with 500, while a bare 403 remains an Api error. Codes are
    // matched exactly, so "nosuchostrax" falls through to Api. If the body is not one JSON object
    // with a non-empty string Code, the status's reason phrase stands in as the code and the whole
    // body becomes the message: trailing text, a repeated Code and a null Code all end there. A
    // status without a reason phrase, such as 599, gives Unknown.
    const std::vector<Case> cases = {
        {404, R"({"Code":"NoSuchOstrax","Message":"x"})", K::OstraxNotFound, "Memory Bucket not found"},
        {500, R"({"Code":"NoSuchOstrax"})", K::OstraxNotFound, "Memory Bucket not found"},
        {404, R"({"Code":"nosuchostrax","Message":"x"})", K::Api, "memory API error nosuchostrax: x (http 404)"},
        {409, R"({"Code":"OstraxAlreadyExists","Message":"whatever"})", K::OstraxExists, "Memory Bucket already exists"},
        {404, R"({"Code":"NoSuchSecret"})", K::SecretNotFound, "secret not found"},
        {404, R"({"Code":"NoSuchAgent"})", K::AgentNotFound, "agent resource not found"},
        {412, R"({"Code":"PreconditionFailed"})", K::AgentPreconditionFailed, "agent precondition failed"},
        {412, R"({"Code":"Precondition Failed","Message":"m"})", K::Api,
         "memory API error Precondition Failed: m (http 412)"},
        {400, R"({"Code":"KMSNotConfigured"})", K::KmsNotConfigured, "KMS is not configured on the server"},
        {403, R"({"Code":"AccessDenied","Message":"server words"})", K::AccessDenied, ""},
        {500, R"({"Code":"InternalError","Message":"try again"})", K::Api,
         "memory API error InternalError: try again (http 500)"},
        {404, R"({"Code":"Other"})", K::Api, "memory API error Other:  (http 404)"},
        {403, "", K::Api, "memory API error Forbidden:  (http 403)"},
        {502, "<html>bad</html>", K::Api, "memory API error Bad Gateway: <html>bad</html> (http 502)"},
        {599, "", K::Api, "memory API error Unknown:  (http 599)"},
        {500, R"({"Code":"","Message":"m"})", K::Api,
         R"(memory API error Internal Server Error: {"Code":"","Message":"m"} (http 500))"},
        {500, R"({"Message":"m"})", K::Api, R"(memory API error Internal Server Error: {"Message":"m"} (http 500))"},
        {400, R"({"Code":"X"} x)", K::Api, R"(memory API error Bad Request: {"Code":"X"} x (http 400))"},
        {400, " {\"Code\":\"X\",\"Message\":\"y\"}\n", K::Api, "memory API error X: y (http 400)"},
        {400, R"({"Code":"NoSuchOstrax","Code":"Y"})", K::Api,
         R"(memory API error Bad Request: {"Code":"NoSuchOstrax","Code":"Y"} (http 400))"},
        {400, R"({"Code":null})", K::Api, R"(memory API error Bad Request: {"Code":null} (http 400))"},
        {500, "a\xff" "b", K::Api, "memory API error Internal Server Error: a\xef\xbf\xbd" "b (http 500)"},
        // Server text reaches a terminal on one line: controls but tab are made visible, C1
        // controls and bidirectional overrides too, so that no line of the output is forged.
        {400, R"({"Code":"Bad\u001b[31m","Message":"red\u0007\ttab\nnl\u007f\r"})", K::Api,
         "memory API error Bad\\x1b[31m: red\\x07\ttab\\x0anl\\x7f\\x0d (http 400)"},
        {500, R"({"Code":"X","Message":"Error: boom\ndeleted Memory Bucket x"})", K::Api,
         "memory API error X: Error: boom\\x0adeleted Memory Bucket x (http 500)"},
        {500, R"({"Code":"X","Message":"\u009b2J\u202egnp.exe"})", K::Api,
         "memory API error X: \\u{9b}2J\\u{202e}gnp.exe (http 500)"},
        {500, "raw \x9b" "2J\nline", K::Api,
         "memory API error Internal Server Error: raw \xef\xbf\xbd" "2J\\x0aline (http 500)"},
    };
    // One client serves all cases, since check_status works on the answer passed in and needs no
    // connection.
    auto client = offline_client();
    for (const auto& c : cases) {
        auto r = run(client.check_status(answer(c.status, c.body)));
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error().kind(), c.kind) << c.body;
        // The server's own message is dropped for a denied request: the text starts with the
        // client's prefix and "server words" must not appear in it.
        if (c.kind == K::AccessDenied) {
            EXPECT_TRUE(r.error().to_string().starts_with(denied_prefix));
            EXPECT_EQ(r.error().to_string().find("server words"), std::string::npos);
        } else {
            // Bytes that are not UTF-8 arrive here as U+FFFD. The expected literals are split, as
            // in "a\xff" "b", because a hex escape takes every hex digit that follows and would
            // swallow the b.
            EXPECT_EQ(r.error().to_string(), c.text) << c.body;
        }
        if (c.kind == K::Api) {
            EXPECT_EQ(r.error().status(), c.status);
        }
    }
}

TEST(MemoryErrors, SuccessPassesUnread) {
    auto client = offline_client();
    // 200 and 299 are the ends of the accepted range.
    for (std::uint16_t status : {200, 201, 204, 299}) {
        auto r = run(client.check_status(answer(status, "body")));
        ASSERT_TRUE(r) << status;
        // check_status hands a successful answer back with its body still to be read. If it
        // consumed the body, read_all would return nothing and the callers that decode records
        // would fail.
        auto body = run(r->read_all());
        ASSERT_TRUE(body);
        EXPECT_EQ(body->view(), "body");
        // expect_success gets a new answer because the first one has been read. Its body has no
        // bearing on the result.
        EXPECT_TRUE(run(client.expect_success(answer(status, "ignored"))));
    }
    // 199 and 300 lie just outside the accepted range on either side. A 304 is refused like any
    // other status outside 2xx.
    for (std::uint16_t status : {199, 300, 304}) EXPECT_FALSE(run(client.check_status(answer(status, ""))));
}

TEST(MemoryErrors, Texts) {
    // Each error is paired with the text shown to a user and with its debug form.
    struct Case {
        MemoryApiError error;
        std::string text;
        std::string debug;
    };
    // The plain text is a sentence, while the debug form names the kind and quotes its payload.
    // The invalid-name error quotes the name in both, so that a name made of dots stands out in
    // the sentence.
    const std::vector<Case> cases = {
        {MemoryApiError::of(K::OstraxNotFound), "Memory Bucket not found", "OstraxNotFound"},
        {MemoryApiError::of(K::OstraxExists), "Memory Bucket already exists", "OstraxExists"},
        {MemoryApiError::of(K::SecretNotFound), "secret not found", "SecretNotFound"},
        {MemoryApiError::of(K::AgentNotFound), "agent resource not found", "AgentNotFound"},
        {MemoryApiError::of(K::AgentPreconditionFailed), "agent precondition failed", "AgentPreconditionFailed"},
        {MemoryApiError::of(K::KmsNotConfigured), "KMS is not configured on the server", "KmsNotConfigured"},
        {MemoryApiError::api(500, "C", "m"), "memory API error C: m (http 500)",
         R"(Api { status: 500, code: "C", message: "m" })"},
        {MemoryApiError::invalid_endpoint("x"), "invalid endpoint: x", R"(InvalidEndpoint("x"))"},
        {MemoryApiError::unresolved_endpoint("y"), "unresolved endpoint: y", R"(UnresolvedEndpoint("y"))"},
        {MemoryApiError::of(K::TemporaryParentCredentials),
         "minting scoped credentials from temporary (session-token) parent credentials is not supported; use "
         "long-term credentials",
         "TemporaryParentCredentials"},
        {MemoryApiError::transport({zelto::http::HttpError::Kind::Timeout, "timed out"}), "transport error: timed out",
         R"(Transport(Timeout, "timed out"))"},
        {MemoryApiError::decode("z"), "invalid response: z", R"(Decode("z"))"},
        {MemoryApiError::invalid_name(".."), R"(invalid name: "..")", R"(InvalidName(".."))"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.to_string(), c.text);
        EXPECT_EQ(c.error.debug_string(), c.debug);
        // source() is non-null exactly when the kind is Transport; in the other kinds listed here
        // the message holds all there is to know.
        EXPECT_EQ(c.error.source() != nullptr, c.error.kind() == K::Transport) << c.debug;
    }
    EXPECT_TRUE(MemoryApiError::of(K::AccessDenied).to_string().starts_with("access denied by the Memory API: "));
    // The message of a transport error already contains the text of its cause, so the chain must
    // print "boom" once and not append it again.
    EXPECT_EQ(orvek_base::chain_string(MemoryApiError::transport({zelto::http::HttpError::Kind::Io, "boom"})),
              "transport error: boom");
}

TEST(MemoryAnswers, Bounds) {
    // These pin the defaults. limits() gives the values in force, which a ScopedLimits can
    // replace, while the constants stay as they are.
    EXPECT_EQ(mc::ERROR_BODY_LIMIT, 64 * KiB);
    EXPECT_EQ(mc::DEFAULT_ANSWER_LIMIT, 64 * MiB);
    EXPECT_EQ(mc::limits().answer, 64 * MiB);
    EXPECT_EQ(mc::limits().timeout, 60s);

    // An error body is read to 64 KiB and its message made from what was read.
    auto client = offline_client();
    // An error body over the limit is cut, not refused: of 100 KiB the first 64 KiB are kept. A
    // run of x is not JSON, so the kept bytes become the message as they are.
    auto big = run(client.check_status(answer(500, std::string(100 * KiB, 'x'))));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message(), std::string(64 * KiB, 'x'));
    // A body of exactly the limit comes back whole.
    EXPECT_EQ(run(mc::detail::read_error_body(answer(500, std::string(64 * KiB, 'y')))).size(), 64 * KiB);

    // Any other answer is refused past the bound, and taken whole up to it.
    {
        // Lowers the answer bound to 1 MiB until the end of this block, which keeps the test
        // bodies small. The members are the answer size and the timeout.
        mc::ScopedLimits small({1 * MiB, 60s});
        // One byte over the bound fails the whole answer, where an error body would be cut,
        // because part of a record cannot be decoded.
        auto over = run(mc::detail::read_answer(answer(200, std::string(MiB + 1, 'z'))));
        ASSERT_FALSE(over);
        EXPECT_EQ(over.error().kind(), K::Decode);
        EXPECT_EQ(over.error().to_string(), "invalid response: answer exceeds 1 MiB");
        // MiB bytes equal the bound exactly, so the limit itself is still allowed.
        auto at = run(mc::detail::read_answer(answer(200, std::string(MiB, 'z'))));
        ASSERT_TRUE(at);
        EXPECT_EQ(at->size(), MiB);
    }
    {
        // A bound that is not a whole number of MiB is printed in bytes: 1000 appears as "1000
        // bytes", while 1048576 appeared above as "1 MiB".
        mc::ScopedLimits odd({1000, 60s});
        EXPECT_EQ(error_text(run(mc::detail::read_answer(answer(200, std::string(1001, 'z'))))),
                  "invalid response: answer exceeds 1000 bytes");
    }
    // Both ScopedLimits are gone by now, so the default must be back. A value left behind would
    // change the tests that run later in this process.
    EXPECT_EQ(mc::limits().answer, 64 * MiB);
}

// An answer nested deeper than the records need is refused before it builds a large tree.
TEST(MemoryAnswers, NestingDepth) {
    // nested(2) gives "[[]]": the brackets are balanced, so depth is the one thing that can make
    // the text fail.
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // 64 levels is the deepest text accepted and 65 the first one refused.
    EXPECT_TRUE(mc::json::parse(nested(64)));
    auto deep = mc::json::parse(nested(65));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error(), "nesting deeper than 64 levels");
    // Objects and arrays share one count: the outer object is level 1, so the 64 arrays inside it
    // reach level 65.
    auto in_object = mc::json::parse(R"({"a":)" + nested(64) + "}");
    ASSERT_FALSE(in_object);
    EXPECT_EQ(in_object.error(), "nesting deeper than 64 levels");

    // A whole answer of brackets, within the answer bound, through each reader.
    const std::string flood(1 * MiB, '[');
    // Records, search frames and bio frames each put their own context before the same parser
    // message, so each reader is checked by itself.
    EXPECT_EQ(error_text(mc::detail::decode_record<mc::Ostrax>(Bytes::copy_from(flood), mc::json::decode_ostrax)),
              "invalid response: decode response: nesting deeper than 64 levels");
    EXPECT_EQ(error_text(mc::parse_search_ndjson(flood)),
              "invalid response: decode search frame: nesting deeper than 64 levels");
    EXPECT_EQ(error_text(mc::parse_bio_ndjson(flood)),
              "invalid response: decode bio frame: nesting deeper than 64 levels");
    auto client = offline_client();
    // An error answer does not report the depth problem. Its body counts as unreadable JSON and
    // falls back to plain text, which leaves the kind as Api.
    auto refused = run(client.check_status(answer(500, std::string(64 * KiB, '['))));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), K::Api);
}

// ---- Records ----------------------------------------------------------------------------------------

template <typename T, typename D>
std::expected<T, MemoryApiError> decode(std::string_view body, D d) {
    // T comes first and is named by the caller, since it cannot be deduced from the arguments; D
    // is deduced from the decoder passed in.
    return mc::detail::decode_record<T>(Bytes::copy_from(body), d);
}

// Holds the six required fields and leaves out the closing brace on purpose: a test appends more
// fields or just "}" to finish the object.
const std::string kOstrax =
    R"({"name":"n","bucket":"b","uuid":"u","createdAt":"2024-01-01T00:00:00Z","encryption":true,"compression":false)";

TEST(MemoryRecords, Ostrax) {
    // Adds the four optional fields and an unknown one, "x", which the decoder has to skip without
    // an error.
    auto full = decode<mc::Ostrax>(kOstrax + R"(,"kmsKeyId":"k","format":"f","upgraded":true,"metadata":{"a":"1"},"x":[1]})",
                                   mc::json::decode_ostrax);
    ASSERT_TRUE(full) << full.error().to_string();
    EXPECT_EQ(*full, (mc::Ostrax{"n", "b", "u", "2024-01-01T00:00:00Z", true, false, "k", "f", true,
                                 mc::StringMap{{"a", "1"}}}));

    // White space around the object is accepted. The missing optional fields take their defaults:
    // empty strings, false and no metadata.
    auto minimal = decode<mc::Ostrax>(" " + kOstrax + "}\n", mc::json::decode_ostrax);
    ASSERT_TRUE(minimal) << minimal.error().to_string();
    EXPECT_EQ(minimal->kms_key_id, "");
    EXPECT_EQ(minimal->format, "");
    EXPECT_FALSE(minimal->upgraded);
    EXPECT_FALSE(minimal->metadata);
    // The output lists all ten fields, defaults included, with a two-space indent. Absent metadata
    // is written as null, a form the decoder reads back as absent.
    EXPECT_EQ(mc::to_json_text(*minimal),
              "{\n  \"name\": \"n\",\n  \"bucket\": \"b\",\n  \"uuid\": \"u\",\n  \"createdAt\": \"2024-01-01T00:00:00Z\",\n"
              "  \"encryption\": true,\n  \"compression\": false,\n  \"kmsKeyId\": \"\",\n  \"format\": \"\",\n"
              "  \"upgraded\": false,\n  \"metadata\": null\n}");
    // Null is allowed for metadata but not for kmsKeyId or format, which may be left out and
    // otherwise have to be strings; the refused cases below show both.
    auto with_null_metadata = decode<mc::Ostrax>(kOstrax + R"(,"metadata":null})", mc::json::decode_ostrax);
    ASSERT_TRUE(with_null_metadata);
    EXPECT_FALSE(with_null_metadata->metadata);

    // text_part need not be the whole message: it is searched for within the text, which may go on
    // with the parser's details.
    struct Bad {
        std::string body;
        std::string text_part;
    };
    // The decoder is strict about the fields it knows: a missing required field, a wrong type, a
    // repeated field and text after the object each fail the record. For syntax errors the table
    // pins just the common prefix, not the parser's wording.
    const std::vector<Bad> bad = {
        {R"({"name":"n","bucket":"b","uuid":"u","encryption":true,"compression":false})", "missing field `createdAt`"},
        {kOstrax + R"(,"kmsKeyId":null})", "invalid type: null, expected a string"},
        {kOstrax + R"(,"format":null})", "invalid type: null, expected a string"},
        {kOstrax + R"(,"metadata":{"a":1}})", "invalid type: integer `1`, expected a string"},
        {kOstrax + R"(,"name":"again"})", "duplicate field `name`"},
        {kOstrax + R"(,"upgraded":"yes"})", "expected a boolean"},
        {"[]", "invalid type: a sequence, expected struct Ostrax"},
        {"", "decode response: "},
        {kOstrax + "} trailing", "decode response: "},
        {"not json", "decode response: "},
    };
    for (const auto& b : bad) {
        auto r = decode<mc::Ostrax>(b.body, mc::json::decode_ostrax);
        ASSERT_FALSE(r) << b.body;
        EXPECT_EQ(r.error().kind(), K::Decode);
        EXPECT_TRUE(r.error().to_string().starts_with("invalid response: decode response: ")) << r.error().to_string();
        EXPECT_NE(r.error().to_string().find(b.text_part), std::string::npos) << r.error().to_string();
    }
}

TEST(MemoryRecords, Lists) {
    // A missing list and a null list both mean an empty page, and a missing or null token means
    // that there is no next page.
    for (const std::string body : {"{}", R"({"ostraxes":null})", R"({"ostraxes":null,"nextPageToken":null})"}) {
        auto r = decode<mc::ListOstraxesResponse>(body, mc::json::decode_list_ostraxes);
        ASSERT_TRUE(r) << body;
        EXPECT_TRUE(r->ostraxes.empty());
        EXPECT_FALSE(r->next_page_token);
    }
    auto page = decode<mc::ListOstraxesResponse>(R"({"ostraxes":[],"nextPageToken":"t"})", mc::json::decode_list_ostraxes);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->next_page_token, "t");
    // The first brace appended closes the record, then the bracket closes the list and the last
    // brace the outer object.
    auto one = decode<mc::ListOstraxesResponse>(R"({"ostraxes":[)" + kOstrax + "}]}", mc::json::decode_list_ostraxes);
    ASSERT_TRUE(one);
    ASSERT_EQ(one->ostraxes.size(), 1u);
    EXPECT_EQ(one->ostraxes[0].name, "n");
    // Null is taken as an empty list, but an object in its place is not. On the next line one bad
    // record, an empty object lacking its required fields, fails the whole page instead of being
    // skipped.
    EXPECT_FALSE(decode<mc::ListOstraxesResponse>(R"({"ostraxes":{}})", mc::json::decode_list_ostraxes));
    EXPECT_FALSE(decode<mc::ListOstraxesResponse>(R"({"ostraxes":[{}]})", mc::json::decode_list_ostraxes));

    using Names = std::vector<std::string>;
    // The fallback {"?"} keeps a decoding error from passing as the empty list that is expected
    // here. Two lines further down the expected list is not empty, so an empty fallback does the
    // same job.
    EXPECT_EQ(decode<Names>("{}", mc::json::decode_list_secrets).value_or(Names{"?"}), Names{});
    EXPECT_EQ(decode<Names>(R"({"secrets":null})", mc::json::decode_list_secrets).value_or(Names{"?"}), Names{});
    // Names keep the order of the answer, "b" before "a", and the unknown field is ignored.
    EXPECT_EQ(decode<Names>(R"({"secrets":["b","a"],"extra":1})", mc::json::decode_list_secrets).value_or(Names{}),
              (Names{"b", "a"}));
    EXPECT_FALSE(decode<Names>(R"({"secrets":["a"],"secrets":["b"]})", mc::json::decode_list_secrets));
    EXPECT_FALSE(decode<Names>(R"({"secrets":[1]})", mc::json::decode_list_secrets));
    EXPECT_FALSE(decode<Names>(R"(["a"])", mc::json::decode_list_secrets));
}

TEST(MemoryRecords, SecretMetadata) {
    // The unknown field "x" is skipped even though its value is null.
    auto ok = decode<mc::SecretMetadata>(R"({"version":2,"created_time":"t1","updated_time":"t2","x":null})",
                                         mc::json::decode_secret_metadata);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, (mc::SecretMetadata{2, "t1", "t2"}));
    // The smallest 64-bit value must decode exactly, and empty time strings are accepted because
    // the times are not parsed here.
    EXPECT_EQ(decode<mc::SecretMetadata>(R"({"version":-9223372036854775808,"created_time":"","updated_time":""})",
                                         mc::json::decode_secret_metadata)
                  ->version,
              std::numeric_limits<std::int64_t>::min());
    struct Bad {
        std::string body, part;
    };
    // The version must be a JSON integer that fits in 64 signed bits: a string, a fraction, null
    // and 9223372036854775808, one above the maximum, all give the same "expected i64" error.
    const std::vector<Bad> bad = {
        {R"({"version":1,"created_time":"t"})", "missing field `updated_time`"},
        {R"({"version":"1","created_time":"t","updated_time":"t"})", "expected i64"},
        {R"({"version":1.5,"created_time":"t","updated_time":"t"})", "expected i64"},
        {R"({"version":null,"created_time":"t","updated_time":"t"})", "expected i64"},
        {R"({"version":9223372036854775808,"created_time":"t","updated_time":"t"})", "expected i64"},
        {R"({"version":1,"version":2,"created_time":"t","updated_time":"t"})", "duplicate field `version`"},
    };
    for (const auto& b : bad) {
        auto r = decode<mc::SecretMetadata>(b.body, mc::json::decode_secret_metadata);
        ASSERT_FALSE(r) << b.body;
        EXPECT_NE(r.error().to_string().find(b.part), std::string::npos) << r.error().to_string();
    }
}

TEST(MemoryRecords, RequestBodies) {
    struct Case {
        mc::CreateOstraxRequest request;
        std::string body;
    };
    // Fields that are not set are left out, and upgradeExisting is written when true. An empty
    // metadata map is not the same as none: it is sent as {}. Quotes and newlines are escaped,
    // while other UTF-8 text goes out unescaped.
    const std::vector<Case> creates = {
        {{"x", std::nullopt, false, std::nullopt}, R"({"name":"x"})"},
        {{"x", std::nullopt, true, mc::StringMap{{"upgrade-note", "v"}}},
         R"({"name":"x","upgradeExisting":true,"metadata":{"upgrade-note":"v"}})"},
        {{"x", "k", true, mc::StringMap{}}, R"({"name":"x","kmsKeyId":"k","upgradeExisting":true,"metadata":{}})"},
        {{"q\"\xc3\xa9\n", "k", false, std::nullopt}, "{\"name\":\"q\\\"\xc3\xa9\\n\",\"kmsKeyId\":\"k\"}"},
    };
    for (const auto& c : creates) EXPECT_EQ(mc::json::encode(c.request).value_or("?"), c.body);
    // {"name":"x"} is 12 bytes long, so no null or false field has slipped into the body.
    EXPECT_EQ(mc::json::encode(mc::CreateOstraxRequest{"x", {}, false, {}}).value_or("").size(), 12u);
    // A string that is not UTF-8 fails the encoding. It is not repaired with U+FFFD as answer text
    // is, since that would create a resource under another name.
    EXPECT_FALSE(mc::json::encode(mc::CreateOstraxRequest{"bad\xff", {}, false, {}}));

    mc::SearchRequest s;
    // patterns is written even when empty, while the fields nobody set are missing.
    EXPECT_EQ(mc::json::encode(s).value_or("?"), R"({"patterns":[]})");
    s.patterns = {"fo+", "b\\d"};
    EXPECT_EQ(mc::json::encode(s).value_or("?"), R"({"patterns":["fo+","b\\d"]})");
    // The encoder fixes the order of the keys: prefix is set after patterns here and still comes
    // first in the text.
    s.prefix = "p/";
    // recursive is written because it was set, even to false. That differs from upgradeExisting,
    // which is dropped when false.
    s.recursive = false;
    // A negative size is sent as it stands; the encoder does no range check.
    s.max_file_size = -5;
    EXPECT_EQ(mc::json::encode(s).value_or("?"), R"({"prefix":"p/","patterns":["fo+","b\\d"],"recursive":false,"maxFileSize":-5})");
    // The values follow the order of the struct's members. The numbers 1 to 5 all differ, so two
    // swapped fields would show up in the text, and the empty prefix is left out.
    s = mc::SearchRequest{"", {"a"}, {"md", "txt"}, true, true, 1, 2, true, 3, 4, 5};
    EXPECT_EQ(mc::json::encode(s).value_or("?"),
              R"({"patterns":["a"],"extensions":["md","txt"],"ignoreCase":true,"recursive":true,"maxFileSize":1,)"
              R"("maxTotalBytes":2,"multiline":true,"before":3,"after":4,"context":5})");
    s = mc::SearchRequest{};
    // Strings inside lists are checked for UTF-8 just as single fields are.
    s.patterns = {"bad\xff"};
    auto e = mc::json::encode(s);
    ASSERT_FALSE(e);
}

// ---- Frame streams ----------------------------------------------------------------------------------

TEST(MemoryStreams, SearchFold) {
    // A search stream may be empty and then yields an empty result. A bio stream, tested below,
    // may not.
    auto empty = mc::parse_search_ndjson("");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->matches.empty());
    EXPECT_EQ(empty->stats, mc::SearchStats{});
    EXPECT_FALSE(empty->truncated);

    // A summary can stand alone without any match frames. The six known counters are read and
    // "other" is ignored.
    auto summary = mc::parse_search_ndjson(
        R"({"type":"summary","stats":{"filesScanned":5,"filesMatched":1,"filesSkipped":2,"errors":3,"matchesReturned":4,"blocksSkipped":6,"other":1},"truncated":true})");
    ASSERT_TRUE(summary) << summary.error().to_string();
    EXPECT_TRUE(summary->matches.empty());
    EXPECT_EQ(summary->stats, (mc::SearchStats{5, 1, 2, 3, 4, 6}));
    EXPECT_TRUE(summary->truncated);

    // Exercises what the reader has to tolerate: CRLF and LF line ends, blank lines, spaces around
    // a frame, unknown fields, unknown frame types such as "Begin" and "progress", and a last line
    // without a newline.
    const std::string stream =
        "\r\n  {\"type\":\"begin\",\"name\":\"a.md\",\"line\":9}  \r\n\n"
        "{\"type\":\"match\",\"name\":\"ignored\",\"line\":3,\"column\":7,\"text\":\"x\\ny\",\"before\":[\"b\"],"
        "\"after\":[\"c\",\"d\"],\"extra\":{}}\n"
        "{\"type\":\"summary\",\"truncated\":false,\"stats\":{\"filesScanned\":1}}\n"
        "{\"type\":\"end\",\"name\":\"other.md\"}\n"
        "{\"type\":\"Begin\",\"name\":\"ignored\"}\n"
        "{\"type\":\"progress\"}\n"
        "{\"type\":\"begin\",\"name\":\"b.md\"}\n{\"type\":\"end\"}\n"
        "{\"type\":\"summary\",\"stats\":null,\"truncated\":true}";
    auto folded = mc::parse_search_ndjson(stream);
    ASSERT_TRUE(folded) << folded.error().to_string();
    // The begin frame opens a.md, the match frame joins it although it names another file, the
    // summary in between does not close it, and the end frame closes it whatever name it carries.
    // Then b.md opens and closes without a match and is still listed.
    ASSERT_EQ(folded->matches.size(), 2u);
    EXPECT_EQ(folded->matches[0].name, "a.md");
    ASSERT_EQ(folded->matches[0].matches.size(), 1u);
    EXPECT_EQ(folded->matches[0].matches[0], (mc::SearchLineMatch{3, 7, "x\ny", {"b"}, {"c", "d"}}));
    EXPECT_EQ(folded->matches[1].name, "b.md");
    EXPECT_TRUE(folded->matches[1].matches.empty());
    EXPECT_EQ(folded->stats.files_scanned, 1);  // the last summary carried no stats
    EXPECT_TRUE(folded->truncated);             // but its flag holds

    struct Bad {
        std::string text, error;
    };
    // Two sorts of failure: frames that cannot be decoded, and decoded frames in the wrong order.
    // For order, a file is open from its begin to its end: a second begin while one is open, a
    // match or end while none is, and a stream that stops before the end frame are all refused. A
    // repeated or mistyped field fails the frame even where its type has no use for it, like
    // "line" in a begin frame.
    const std::vector<Bad> bad = {
        {R"({"name":"x"})", "invalid response: decode search frame: missing field `type`"},
        {R"({"type":"begin","line":1,"line":2})", "invalid response: decode search frame: duplicate field `line`"},
        {R"({"type":"match","line":"3"})", "invalid response: decode search frame: invalid type: string \"3\", expected i64"},
        {R"({"type":"summary","stats":{"errors":1,"errors":2}})", "invalid response: decode search frame: duplicate field `errors`"},
        {R"({"type":"summary","truncated":null})", "invalid response: decode search frame: invalid type: null, expected a boolean"},
        {R"({"type":"begin"} {"type":"end"})", "invalid response: decode search frame: "},
        {"[1,2]", "invalid response: decode search frame: invalid type: a sequence, expected struct SearchFrame"},
        {"{\"type\":\"begin\"}\n{\"type\":\"begin\"}", "invalid response: search stream: 'begin' frame while a match is already open"},
        {R"({"type":"match"})", "invalid response: search stream: 'match' frame before 'begin'"},
        {R"({"type":"end"})", "invalid response: search stream: 'end' frame before 'begin'"},
        {"{\"type\":\"begin\",\"name\":\"a\"}\n{\"type\":\"summary\"}\n",
         "invalid response: search stream: ended with an unterminated match (missing 'end')"},
    };
    for (const auto& b : bad) {
        auto r = mc::parse_search_ndjson(b.text);
        ASSERT_FALSE(r) << b.text;
        EXPECT_EQ(r.error().kind(), K::Decode);
        EXPECT_TRUE(r.error().to_string().starts_with(b.error)) << r.error().to_string();
    }
}

TEST(MemoryStreams, BioFold) {
    // The key is taken from the begin frame and the counts from the end frame. Hence the 99 in the
    // begin frame and the keys "ignored" and "other" in later frames must leave no trace in the
    // result.
    const std::string full =
        " {\"type\":\"begin\",\"key\":\"notes/a.md\",\"returned\":99}\r\n\n"
        "{\"type\":\"version\",\"version\":{\"version\":\"v2\",\"writtenAt\":1700000000000,\"principal\":\"p\","
        "\"agent\":\"claude\",\"session\":\"s\",\"stamps\":{\"k\":\"v\"},\"tags\":{},\"meta\":{\"m\":\"1\"},"
        "\"current\":true,\"annotations\":[{\"name\":\"summary\",\"size\":12},{}],\"extra\":1}}\n"
        "{\"type\":\"version\",\"key\":\"ignored\",\"version\":{\"deleted\":true}}\n"
        "{\"type\":\"end\",\"key\":\"other\",\"returned\":2,\"totalVersions\":7,\"truncated\":true,"
        "\"nextAfter\":\"v1\",\"error\":\"cut short\"}\n";
    auto bio = mc::parse_bio_ndjson(full);
    ASSERT_TRUE(bio) << bio.error().to_string();
    EXPECT_EQ(bio->key, "notes/a.md");
    ASSERT_EQ(bio->versions.size(), 2u);
    // Fields missing from a version or an annotation take defaults: the second annotation, {},
    // becomes an empty name with size 0.
    EXPECT_EQ(bio->versions[0],
              (mc::ObjectBioEntry{"v2", 1700000000000, "p", "claude", "s", {{"k", "v"}}, {}, {{"m", "1"}}, true, false,
                                  {{"summary", 12}, {"", 0}}}));
    // The second version frame has nothing but the deleted flag, so it must equal a default entry
    // with that flag set.
    mc::ObjectBioEntry marker;
    marker.deleted = true;
    EXPECT_EQ(bio->versions[1], marker);
    // returned has to match the two versions that arrived. The total may be larger, 7 here, since
    // the answer can be one page of a longer history.
    EXPECT_EQ(bio->returned, 2);
    EXPECT_EQ(bio->total_versions, 7);
    EXPECT_TRUE(bio->truncated);
    EXPECT_EQ(bio->next_after, "v1");
    // An error in the end frame is passed on as data beside the versions received so far; it does
    // not make the parse fail.
    EXPECT_EQ(bio->error, "cut short");

    // An object with no versions to return still sends both its begin and its end frame, and the
    // total is kept. The last newline may be missing.
    auto empty = mc::parse_bio_ndjson("{\"type\":\"begin\",\"key\":\"k\"}\n{\"type\":\"end\",\"returned\":0,\"totalVersions\":3}");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->versions.empty());
    EXPECT_EQ(empty->total_versions, 3);

    // Both pieces end in a newline, so a frame appended after them starts on its own line, as the
    // stream format requires.
    const std::string begin = "{\"type\":\"begin\",\"key\":\"k\"}\n";
    const std::string end = "{\"type\":\"end\",\"returned\":0}\n";
    struct Bad {
        std::string text, error;
    };
    // The order is strict: one begin, then versions, then one end, and nothing after it. The count
    // guards against lost frames: two version frames followed by "returned":3 fail with "3
    // versions, 2 arrived". An unknown frame type is refused here, whereas the search reader skips
    // it. Before the begin frame the order error comes first, and the type is quoted with its
    // escapes so that the message stays on one line.
    const std::vector<Bad> bad = {
        {"", "invalid response: bio stream missing its begin or end frame"},
        {"\n\r\n  \n\t", "invalid response: bio stream missing its begin or end frame"},
        {begin, "invalid response: bio stream missing its begin or end frame"},
        {begin + R"({"type":"version","version":null})", "invalid response: bio version frame carries no version"},
        {begin + R"({"type":"version"})", "invalid response: bio version frame carries no version"},
        {begin + R"({"type":"version","version":{}})" "\n" R"({"type":"version","version":{}})" "\n" R"({"type":"end","returned":3})",
         "invalid response: bio end frame reports 3 versions, 2 arrived"},
        {begin + R"({"type":"end","returned":-1})", "invalid response: bio end frame reports -1 versions, 0 arrived"},
        {R"({"type":"Begin"})", "invalid response: bio frame \"Begin\" before begin"},
        {R"({"type":"end","returned":0})", "invalid response: bio frame \"end\" before begin"},
        {"{\"type\":\"a\\\"b\\n\"}", "invalid response: bio frame \"a\\\"b\\n\" before begin"},
        {begin + end + R"({"type":"version","version":{}})", "invalid response: bio frame \"version\" after end"},
        {begin + end + end, "invalid response: bio frame \"end\" after end"},
        {begin + end + begin, "invalid response: bio frame \"begin\" after end"},
        {begin + begin, "invalid response: duplicate bio begin frame"},
        {begin + R"({"type":"other"})", "invalid response: unknown bio frame type \"other\""},
        {R"({"key":"k"})", "invalid response: decode bio frame: missing field `type`"},
        {R"({"type":"begin","key":null})", "invalid response: decode bio frame: invalid type: null, expected a string"},
        {begin + R"({"type":"version","version":{"annotations":null}})", "invalid response: decode bio frame: invalid type: null"},
        {begin + R"({"type":"version","version":{"writtenAt":1.5}})", "invalid response: decode bio frame: "},
        {begin + R"({"type":"version","version":{"version":"a","version":"b"}})",
         "invalid response: decode bio frame: duplicate field `version`"},
        {R"({"type":"begin","key":"k"} {"type":"end"})", "invalid response: decode bio frame: "},
    };
    for (const auto& b : bad) {
        auto r = mc::parse_bio_ndjson(b.text);
        ASSERT_FALSE(r) << b.text;
        EXPECT_EQ(r.error().kind(), K::Decode);
        EXPECT_TRUE(r.error().to_string().starts_with(b.error)) << b.text << " -> " << r.error().to_string();
    }
}

TEST(MemoryStreams, AnswerCharset) {
    // An empty content_type stands for an answer without that header.
    struct Case {
        std::optional<std::string> content_type;
        std::string body, text;
    };
    // Without a charset, or with UTF-8, invalid bytes become U+FFFD. ISO-8859-1 is read as
    // windows-1252, as browsers do: byte 0x80 gives the euro sign and 0x9f a capital Y with
    // diaeresis. The parameter name may be in any letter case, its value may be quoted, and other
    // parameters may follow. With koi8-r the lone byte 0xe9 comes out as U+FFFD and not as a
    // letter of that charset.
    const std::vector<Case> cases = {
        {std::nullopt, "a\xff" "b\xc3\xa9", "a\xef\xbf\xbd" "b\xc3\xa9"},
        {"application/x-ndjson", "\xc3\xa9", "\xc3\xa9"},
        {"application/x-ndjson; charset=\"UTF-8\"", "\xc3\xa9\xff", "\xc3\xa9\xef\xbf\xbd"},
        {"application/x-ndjson; Charset=ISO-8859-1", "\xe9\x80\x9f", "\xc3\xa9\xe2\x82\xac\xc5\xb8"},
        {"text/plain;charset=latin1; x=y", "caf\xe9", "caf\xc3\xa9"},
        {"text/plain; charset=koi8-r", "\xe9", "\xef\xbf\xbd"},
    };
    // The header is passed as a pointer, null when there is none; it points into the case, which
    // outlives the call.
    for (const auto& c : cases)
        EXPECT_EQ(mc::detail::answer_text(c.body, c.content_type ? &*c.content_type : nullptr), c.text)
            << c.content_type.value_or("none");
}

// ---- Credentials --------------------------------------------------------------------------------------

TEST(MemoryCredentialsResolve, Precedence) {
    using RK = mc::ResolveCredentialsError::Kind;
    TempDir t;
    // The file holds values that differ from the arguments below, so the result shows which source
    // was used.
    const auto file = t.write("creds.json", R"({"access_key_id":"FAK","secret_access_key":"FSK","session_token":"FT"})");
    const auto missing = t.dir / "missing.json";
    using O = std::optional<std::string>;
    using P = std::optional<fs::path>;
    // Each case sets either creds or error; the loop reads error without a check when creds is
    // absent.
    struct Case {
        O ak, sk, token;
        P path;
        std::optional<mc::MemoryCredentials> creds;
        std::optional<RK> error;
    };
    // A complete key pair wins, and the file is then not needed: the pair with a missing file
    // still succeeds. Half a pair is an error even when a good file is given, so keys from two
    // sources are not mixed. Empty strings and an empty path count as not set. A token without
    // keys does not count as credentials: with "ignored" and a file, the file's own token FT is
    // used.
    const std::vector<Case> cases = {
        {"AK", "SK", {}, {}, mc::MemoryCredentials{"AK", "SK", {}}, {}},
        {"AK", "SK", "", {}, mc::MemoryCredentials{"AK", "SK", {}}, {}},
        {"AK", "SK", "T", file, mc::MemoryCredentials{"AK", "SK", "T"}, {}},
        {"AK", "SK", {}, missing, mc::MemoryCredentials{"AK", "SK", {}}, {}},
        {"AK", {}, {}, file, {}, RK::MissingSecretKey},
        {"AK", "", {}, file, {}, RK::MissingSecretKey},
        {{}, "SK", {}, file, {}, RK::MissingAccessKey},
        {"", "SK", {}, {}, {}, RK::MissingAccessKey},
        {{}, {}, {}, {}, {}, RK::NoCredentials},
        {"", "", "T", fs::path(), {}, RK::NoCredentials},
        {"", "", "ignored", file, mc::MemoryCredentials{"FAK", "FSK", "FT"}, {}},
        {{}, {}, {}, missing, {}, RK::CredentialsFile},
    };
    for (const auto& c : cases) {
        auto r = mc::MemoryCredentials::resolve(c.ak, c.sk, c.token, c.path);
        if (c.creds) {
            ASSERT_TRUE(r) << r.error().to_string();
            EXPECT_EQ(*r, *c.creds);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), *c.error);
        }
    }
    // Each message names both the flag and the environment variable, for the half that was given
    // and for the half that is missing.
    EXPECT_EQ(mc::MemoryCredentials::resolve("AK", {}, {}, {}).error().to_string(),
              "--access-key (ORVEK_ACCESS_KEY) needs --secret-key (ORVEK_SECRET_KEY)");
    EXPECT_EQ(mc::MemoryCredentials::resolve({}, "SK", {}, {}).error().to_string(),
              "--secret-key (ORVEK_SECRET_KEY) needs --access-key (ORVEK_ACCESS_KEY)");
    EXPECT_EQ(mc::MemoryCredentials::resolve({}, {}, {}, {}).error().to_string(),
              "no credentials: set ORVEK_ACCESS_KEY and ORVEK_SECRET_KEY, or ORVEK_CREDENTIALS_FILE");

    // The file's errors come through unchanged, with their cause.
    auto io = mc::MemoryCredentials::resolve({}, {}, {}, missing);
    ASSERT_FALSE(io);
    EXPECT_EQ(io.error().to_string(), "reading credentials file " + missing.string() +
                                          ": No such file or directory (os error 2)");
    ASSERT_NE(io.error().source(), nullptr);
    // The pointers are equal: the outer error passes on the file error's cause itself, without
    // another layer in between.
    EXPECT_EQ(io.error().source(), io.error().file_error()->source());
    EXPECT_TRUE(io.error().debug_string().starts_with("CredentialsFile(Io {"));
    // A lone brace is a readable file with unfinished JSON, which separates a parse error from the
    // read error above.
    auto parse = mc::MemoryCredentials::resolve({}, {}, {}, t.write("bad.json", "{"));
    ASSERT_FALSE(parse);
    EXPECT_EQ(parse.error().file_error()->kind(), orvek_client::credentials_file::CredentialsFileError::Kind::Parse);
}

TEST(MemoryCredentialsResolve, Expiration) {
    // Time stands still at the value set here until the test moves it. ScopedClock puts this clock
    // in place for the scope of the test, so resolve() compares expirations with it and not with
    // the real time.
    auto clock = std::make_shared<orvek_base::ManualClock>();
    const auto now = orvek_base::time_fmt::parse_rfc3339("2030-06-01T12:00:00Z");
    ASSERT_TRUE(now);
    // The cast converts the parsed time to the resolution of the wall clock, since the two time
    // points may count in different units.
    clock->set_wall(orvek_base::WallTime(std::chrono::duration_cast<orvek_base::WallTime::duration>(now->time_since_epoch())));
    orvek_base::ScopedClock scoped(clock);
    TempDir t;
    // Each call overwrites the same c.json, so a case has to be resolved before the next one is
    // written.
    const auto with = [&](const std::string& expiration) {
        return t.write("c.json", R"({"access_key_id":"AK","secret_access_key":"SK","expiration":")" + expiration + "\"}");
    };
    struct Case {
        std::string expiration;
        bool ok;
        std::string text;
    };
    // The times are compared as instants, not as text, so the offsets matter. An expiration equal
    // to the current time, 12:00, already counts as expired. An empty string means no expiration,
    // but a text that is not a date is refused instead of being taken as none. The messages quote
    // the time as the file wrote it.
    const std::vector<Case> cases = {
        {"2030-06-01T13:00:00Z", true, ""},
        {"2030-06-01T15:00:00+02:00", true, ""},  // 13:00 UTC
        {"", true, ""},
        {"2030-06-01T11:00:00Z", false, "expired at 2030-06-01T11:00:00Z"},
        {"2030-06-01T12:00:00Z", false, "expired at 2030-06-01T12:00:00Z"},
        {"2030-06-01T06:00:00-05:00", false, "expired at 2030-06-01T06:00:00-05:00"},  // 11:00 UTC
        {"tomorrow", false, "has an invalid expiration \"tomorrow\": "},
    };
    for (const auto& c : cases) {
        const auto p = with(c.expiration);
        auto r = mc::MemoryCredentials::resolve({}, {}, {}, p);
        EXPECT_EQ(r.has_value(), c.ok) << c.expiration;
        if (!c.ok && !r) {
            EXPECT_NE(r.error().to_string().find(c.text), std::string::npos) << r.error().to_string();
        }
    }
    // Read anew on every call: an hour later the same file has expired.
    const auto p = with("2030-06-01T13:00:00Z");
    EXPECT_TRUE(mc::MemoryCredentials::resolve({}, {}, {}, p));
    // The clock now reads 13:00, exactly the expiration, which is enough for the same file to be
    // refused.
    clock->advance(std::chrono::hours(1));
    auto later = mc::MemoryCredentials::resolve({}, {}, {}, p);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().to_string(), "credentials in " + p.string() + " expired at 2030-06-01T13:00:00Z");
}

// ---- TLS and origins ------------------------------------------------------------------------------------

TEST(MemoryTls, OriginAndHost) {
    struct Case {
        std::string url, origin, host;
    };
    // A port is dropped when it is the default of its own scheme: 443 for https and 80 for http,
    // so https with port 80 keeps it. Scheme and host are put in lower case; user info, path and
    // query are removed; an IPv6 address keeps its brackets; a colon without a number counts as no
    // port.
    const std::vector<Case> cases = {
        {"https://h.example:443/x?y", "https://h.example", "h.example"},
        {"https://h.example:9000", "https://h.example:9000", "h.example:9000"},
        {"https://h.example:80", "https://h.example:80", "h.example:80"},
        {"http://127.0.0.1:80/", "http://127.0.0.1", "127.0.0.1"},
        {"http://127.0.0.1:8080/base/path?q=1", "http://127.0.0.1:8080", "127.0.0.1:8080"},
        {"HTTP://Store.Example:8080", "http://store.example:8080", "store.example:8080"},
        {"http://user:pw@h:81/", "http://h:81", "h:81"},
        {"http://[::1]:9000", "http://[::1]:9000", "[::1]:9000"},
        {"https://h:", "https://h", "h"},
    };
    for (const auto& c : cases) {
        auto r = mc::origin_and_host(c.url);
        ASSERT_TRUE(r) << c.url << ": " << r.error().to_string();
        EXPECT_EQ(r->origin, c.origin) << c.url;
        EXPECT_EQ(r->host, c.host) << c.url;
    }
    // A file URL is well formed but has no host, which gets a message of its own. Text that is not
    // a URL at all ends in the same error kind.
    EXPECT_EQ(error_text(mc::origin_and_host("file:///etc/passwd")), "invalid endpoint: endpoint has no host");
    EXPECT_EQ(mc::origin_and_host("no url").error().kind(), K::InvalidEndpoint);
}

TEST(MemoryTls, ClientConstruction) {
    const mc::MemoryCredentials creds{"AK", "SK", std::nullopt};
    // This configuration has a region but no URL. Construction has to fail, with no default
    // endpoint put in its place.
    EndpointConfig none = EndpointConfig::make("eu-west-1");
    EXPECT_EQ(error_text(mc::MemoryApiClient::with_tls(none, creds, {})), "invalid endpoint: no endpoint URL configured");

    // The second argument of config is the region. Left empty, it makes the client use us-east-1.
    auto c = mc::MemoryApiClient::with_tls(config("https://h.example:443/base?x=1", ""), creds, {});
    ASSERT_TRUE(c) << c.error().to_string();
    // The default port, the path and the query of the configured URL are gone from the origin and
    // from the host header.
    EXPECT_EQ(c->origin(), "https://h.example");
    EXPECT_EQ(c->host_header(), "h.example");
    EXPECT_EQ(c->region().as_str(), "us-east-1");
    auto eu = mc::MemoryApiClient::with_tls(config("http://127.0.0.1:9", "eu-west-1"), creds, {});
    ASSERT_TRUE(eu);
    EXPECT_EQ(eu->region().as_str(), "eu-west-1");
    EXPECT_EQ(error_text(mc::MemoryApiClient::with_tls(config("file:///x"), creds, {})),
              "invalid endpoint: endpoint has no host");
}

TEST(MemoryTls, CaFile) {
    TempDir t;
    const mc::MemoryCredentials creds{"AK", "SK", std::nullopt};
    const auto missing = t.dir / "none.pem";
    // Turning verification off does not turn off the reading of the CA file: a wrong path is
    // reported either way.
    for (bool insecure : {false, true}) {
        mc::TlsOptions tls{missing, std::nullopt, insecure};
        auto r = mc::MemoryApiClient::with_tls(config("https://127.0.0.1:9"), creds, tls);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), K::InvalidEndpoint);
        EXPECT_EQ(r.error().to_string(),
                  "invalid endpoint: reading TLS CA file " + missing.string() + ": No such file or directory (os error 2)");
    }
    // A file without any certificate is accepted, whereas one with a certificate block that cannot
    // be decoded is refused below.
    mc::TlsOptions empty{t.write("empty.pem", ""), std::nullopt, false};
    EXPECT_TRUE(mc::MemoryApiClient::with_tls(config("https://127.0.0.1:9"), creds, empty));
    mc::TlsOptions damaged{t.write("bad.pem", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n"),
                           std::nullopt, false};
    auto r = mc::MemoryApiClient::with_tls(config("https://127.0.0.1:9"), creds, damaged);
    ASSERT_FALSE(r);
    // The file could be read, so this is not the InvalidEndpoint of a missing one: the certificate
    // fails while the HTTP client is being set up.
    EXPECT_EQ(r.error().kind(), K::Transport);
}

TEST(MemoryTls, ServerName) {
    // Returns the URL that endpoint_client chooses for an endpoint and a server name. The builder
    // is new for each call, so nothing set for one case reaches the next.
    const auto url_for = [](const std::string& endpoint, const std::string& name) {
        zelto::http::HttpClientBuilder b;
        return mc::endpoint_client(mc::TlsOptions{std::nullopt, name, false}, endpoint, b);
    };
    // The host already is the name (in another letter case): nothing to pin.
    EXPECT_EQ(url_for("https://Store.Test:9443/p", "store.test").value_or("?"), "https://Store.Test:9443/p");
    // An address with a name: the URL names the server, the connection goes to the address.
    EXPECT_EQ(url_for("https://127.0.0.1:9443", "store.test").value_or("?"), "https://store.test:9443");
    auto pinned = mc::MemoryApiClient::with_tls(config("https://127.0.0.1:9443/x"), {"AK", "SK", {}},
                                                mc::TlsOptions{std::nullopt, "store.test", false});
    ASSERT_TRUE(pinned);
    // The name replaces the address in both the origin and the host header, and the port of the
    // endpoint is kept.
    EXPECT_EQ(pinned->origin(), "https://store.test:9443");
    EXPECT_EQ(pinned->host_header(), "store.test:9443");

    // A host name may not begin with a hyphen, so the server name is refused as part of the
    // configuration, before any connection.
    auto invalid = url_for("https://127.0.0.1:9443", "-bad");
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().kind(), K::InvalidEndpoint);
    // Pinning needs an address to connect to, so a host name is looked up while the client is
    // being built. The top-level domain "invalid" is reserved and does not resolve, which makes
    // the failure dependable; it has a kind of its own, apart from a malformed endpoint.
    auto unresolved = url_for("https://no-such-host.invalid:9443", "store.test");
    ASSERT_FALSE(unresolved);
    EXPECT_EQ(unresolved.error().kind(), K::UnresolvedEndpoint);
    EXPECT_TRUE(unresolved.error().to_string().starts_with("unresolved endpoint: "));
}

// ---- The security-token service ---------------------------------------------------------------------------

TEST(MemorySts, PolicyAndForm) {
    EXPECT_EQ(mc::scoped_policy("data"),
              R"({"Statement":[{"Action":["s3:*"],"Effect":"Allow","Resource":["arn:aws:s3:::data","arn:aws:s3:::data/*"]},)"
              R"({"Action":["memory:*"],"Effect":"Allow","Resource":["arn:zelto:memory:::data","arn:zelto:memory:::data/*"]}],)"
              R"("Version":"2012-10-17"})");
    const std::string base =
        "Action=AssumeRole&Version=2011-06-15&RoleSessionName=orvek-data&RoleArn=arn%3Aaws%3Aiam%3A%3Aorvek%3Arole%2Fostrax-"
        "scoped&Policy=%7B%22Statement%22%3A%5B%7B%22Action%22%3A%5B%22s3%3A*%22%5D%2C%22Effect%22%3A%22Allow%22%2C%22Resou"
        "rce%22%3A%5B%22arn%3Aaws%3As3%3A%3A%3Adata%22%2C%22arn%3Aaws%3As3%3A%3A%3Adata%2F*%22%5D%7D%2C%7B%22Action%22%3A%5"
        "B%22memory%3A*%22%5D%2C%22Effect%22%3A%22Allow%22%2C%22Resource%22%3A%5B%22arn%3Azelto%3Amemory%3A%3A%3Adata%22%2"
        "C%22arn%3Azelto%3Amemory%3A%3A%3Adata%2F*%22%5D%7D%5D%2C%22Version%22%3A%222012-10-17%22%7D";
    // Without a duration the field is left out and the service decides. Zero is a value like any
    // other and is sent, not treated as unset.
    EXPECT_EQ(mc::assume_role_body("data", std::nullopt), base);
    EXPECT_EQ(mc::assume_role_body("data", 0), base + "&DurationSeconds=0");
    EXPECT_EQ(mc::assume_role_body("data", 3600), base + "&DurationSeconds=3600");
    // The body is form-encoded, so a space becomes a plus sign and the tilde %7E, where the path
    // encoders give %20 and leave the tilde alone. This function does not check the name;
    // assume_scoped_credentials does that before sending.
    EXPECT_TRUE(mc::assume_role_body("a b~", std::nullopt).starts_with(
        "Action=AssumeRole&Version=2011-06-15&RoleSessionName=orvek-a+b%7E&"));
}

TEST(MemorySts, AnswerParser) {
    // Wraps the given elements in a complete answer. The user and the expiration are there to be
    // skipped: the result holds three strings.
    const auto doc = [](const std::string& creds) {
        return R"(<?xml version="1.0"?><AssumeRoleResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/">)"
               "<AssumeRoleResult><AssumedRoleUser><Arn>a</Arn></AssumedRoleUser><Credentials>" +
               creds + "<Expiration>2030-01-01T00:00:00Z</Expiration></Credentials></AssumeRoleResult></AssumeRoleResponse>";
    };
    struct Case {
        std::string answer;
        std::optional<mc::ScopedCredentials> creds;
        std::string error;
    };
    // Elements are found by local name, so the sts: prefix makes no difference, but Credentials
    // must sit in an AssumeRoleResult below the root. Values are trimmed and CDATA is read as
    // text. A value that is blank after trimming counts as missing, and the access key is looked
    // for first. White space inside a value is refused even when written as &#9; or &#10;, since
    // these values end up in signed requests and headers.
    const std::vector<Case> cases = {
        {doc("<AccessKeyId>AK</AccessKeyId><SecretAccessKey>SK</SecretAccessKey><SessionToken>T</SessionToken>"),
         mc::ScopedCredentials{"AK", "SK", "T"}, ""},
        {doc("<AccessKeyId>\n  AK \n</AccessKeyId><SecretAccessKey><![CDATA[SK]]></SecretAccessKey><SessionToken> T</SessionToken>"),
         mc::ScopedCredentials{"AK", "SK", "T"}, ""},
        {R"(<sts:R xmlns:sts="urn:x"><sts:AssumeRoleResult><sts:Credentials><sts:AccessKeyId>AK</sts:AccessKeyId>)"
         "<sts:SecretAccessKey>SK</sts:SecretAccessKey><sts:SessionToken>T</sts:SessionToken></sts:Credentials>"
         "</sts:AssumeRoleResult></sts:R>",
         mc::ScopedCredentials{"AK", "SK", "T"}, ""},
        {doc("<AccessKeyId>AK</AccessKeyId><SecretAccessKey>SK</SecretAccessKey><SessionToken>   </SessionToken>"), {},
         "invalid response: assume-role response: no SessionToken"},
        {doc("<SecretAccessKey></SecretAccessKey>"), {}, "invalid response: assume-role response: no AccessKeyId"},
        {doc("<AccessKeyId>AK</AccessKeyId><SessionToken>T</SessionToken>"), {},
         "invalid response: assume-role response: no SecretAccessKey"},
        {"<AssumeRoleResult><Credentials><AccessKeyId>AK</AccessKeyId></Credentials></AssumeRoleResult>", {},
         "invalid response: assume-role response: no Credentials"},
        {"<R><Other/></R>", {}, "invalid response: assume-role response: no Credentials"},
        {doc("<AccessKeyId>A K</AccessKeyId><SecretAccessKey>SK</SecretAccessKey><SessionToken>T</SessionToken>"), {},
         "invalid response: assume-role response: invalid AccessKeyId"},
        {doc("<AccessKeyId>AK</AccessKeyId><SecretAccessKey>SK</SecretAccessKey><SessionToken>a&#9;b</SessionToken>"), {},
         "invalid response: assume-role response: invalid SessionToken"},
        {doc("<AccessKeyId>AK</AccessKeyId><SecretAccessKey>S&#10;K</SecretAccessKey><SessionToken>T</SessionToken>"), {},
         "invalid response: assume-role response: invalid SecretAccessKey"},
        {"<a>", {}, "invalid response: assume-role response: Malformed XML. "},
        {"", {}, "invalid response: assume-role response: Malformed XML. "},
    };
    for (const auto& c : cases) {
        auto r = mc::parse_assume_role(c.answer);
        if (c.creds) {
            ASSERT_TRUE(r) << c.answer << ": " << r.error().to_string();
            EXPECT_EQ(*r, *c.creds);
        } else {
            ASSERT_FALSE(r) << c.answer;
            EXPECT_EQ(r.error().kind(), K::Decode);
            EXPECT_TRUE(r.error().to_string().starts_with(c.error)) << r.error().to_string();
            // For malformed XML the parser's own explanation follows the prefix, so the full text
            // is not pinned. The remaining errors must match to the last character.
            if (!c.error.ends_with(". ")) {
                EXPECT_EQ(r.error().to_string(), c.error);
            }
        }
    }
}

TEST(MemorySts, ErrorDocuments) {
    // Wraps the inner elements in the token service's error form, where Error sits inside an
    // ErrorResponse.
    const auto sts = [](const std::string& inner) {
        return R"(<ErrorResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/"><Error><Type>Sender</Type>)" + inner +
               "</Error><RequestId>r</RequestId></ErrorResponse>";
    };
    struct Case {
        std::uint16_t status;
        std::string answer;
        K kind;
        std::string code, message;
    };
    const std::string blank_code = sts("<Code>  </Code><Message>m</Message>");
    // Here Error is the root itself. This form is not recognised, so the document is kept whole as
    // the message.
    const std::string s3_shape = "<Error><Code>X</Code><Message>m</Message></Error>";
    // AccessDenied is the one code here that gets its own kind. NoSuchOstrax stays an Api error,
    // although check_status would map it to OstraxNotFound. Code and message are trimmed when they
    // come from the XML. With no usable code the status's reason phrase takes its place and the
    // answer is kept untrimmed, as in "not xml ".
    const std::vector<Case> cases = {
        {403, sts("<Code>AccessDenied</Code><Message>no</Message>"), K::AccessDenied, "", ""},
        {403, "", K::Api, "Forbidden", ""},
        {599, "not xml ", K::Api, "Unknown", "not xml "},
        {400, blank_code, K::Api, "Bad Request", blank_code},
        {400, sts("<Code> ValidationError </Code><Message> bad \n</Message>"), K::Api, "ValidationError", "bad"},
        {400, sts("<Code>X</Code>"), K::Api, "X", ""},
        {404, sts("<Code>NoSuchOstrax</Code><Message>m</Message>"), K::Api, "NoSuchOstrax", "m"},
        {400, s3_shape, K::Api, "Bad Request", s3_shape},
    };
    for (const auto& c : cases) {
        auto e = mc::sts_error(c.status, c.answer);
        EXPECT_EQ(e.kind(), c.kind) << c.answer;
        // Status, code and message are compared for Api errors; the AccessDenied case leaves them
        // empty in the table.
        if (c.kind != K::Api) continue;
        EXPECT_EQ(e.status(), c.status);
        EXPECT_EQ(e.code(), c.code) << c.answer;
        EXPECT_EQ(e.message(), c.message) << c.answer;
    }
}

TEST(MemorySts, RefusedBeforeAnythingIsSent) {
    // Calls the minting function without a duration and waits for its result. The cases below vary
    // the parent credentials, the bucket, the endpoint and the TLS options.
    const auto mint = [](mc::MemoryCredentials parent, std::string bucket, EndpointConfig endpoint,
                         mc::TlsOptions tls = {}) {
        return run(mc::assume_scoped_credentials(std::move(endpoint), std::move(parent), std::move(bucket), std::nullopt,
                                                 std::move(tls)));
    };
    const mc::MemoryCredentials long_term{"AK", "SK", std::nullopt};
    // The session token is refused first: even a missing CA file is not looked at.
    auto temporary = mint({"AK", "SK", "T"}, "data", EndpointConfig::make(""), mc::TlsOptions{"/nonexistent.pem", {}, false});
    ASSERT_FALSE(temporary);
    // The same call also lacks an endpoint URL, and still the session token is what gets reported.
    EXPECT_EQ(temporary.error().kind(), K::TemporaryParentCredentials);
    // The bucket name becomes part of the policy's resource patterns, where * and ? are wildcards:
    // "a*" would grant access to every bucket that starts with a. Slashes, white space and letters
    // outside ASCII are refused too, as are names that are too short, like "ab", or too long, at
    // 256 characters.
    for (const std::string& bucket :
         std::vector<std::string>{"a*", "ab", "x/yz", "a?c", "a b", std::string(256, 'a'), "data\n", "dat\xc3\xa9"}) {
        auto r = mint(long_term, bucket, config("http://127.0.0.1:9"));
        ASSERT_FALSE(r) << bucket;
        EXPECT_EQ(r.error().kind(), K::InvalidName) << bucket;
    }
    // With a long-term key and a valid name, the missing endpoint is the next thing to be
    // reported.
    EXPECT_EQ(error_text(mint(long_term, "data", EndpointConfig::make(""))),
              "invalid endpoint: no endpoint URL configured");
    // The CA file is read even though the endpoint is plain http, so a wrong path shows up before
    // anything is sent.
    auto ca = mint(long_term, "data", config("http://127.0.0.1:9"), mc::TlsOptions{"/nonexistent.pem", {}, false});
    ASSERT_FALSE(ca);
    EXPECT_TRUE(ca.error().to_string().starts_with("invalid endpoint: reading TLS CA file /nonexistent.pem: "));
    // A good name goes on to the network (nothing listens there).
    auto sent = mint(long_term, std::string(255, 'b'), config("http://127.0.0.1:9"));
    ASSERT_FALSE(sent);
    // A Transport error can come only after the name check has passed, which shows that 255
    // characters are still accepted.
    EXPECT_EQ(sent.error().kind(), K::Transport);
}

// ---- Debug forms --------------------------------------------------------------------------------------------

TEST(MemoryDebugForms, SecretsAreRedacted) {
    // The two values are unlike any field name, so finding one of them in a debug form means that
    // it leaked.
    const std::string secret = "SECRETKEYVALUE";
    const std::string token = "SESSIONTOKENVALUE";
    // The signer and the client are included because they are built from the same secrets and have
    // debug forms of their own.
    const std::vector<std::string> forms = {
        mc::MemoryCredentials{"AKID", secret, token}.debug_string(),
        mc::ScopedCredentials{"AKID", secret, token}.debug_string(),
        zelto::s3::signer::RequestSigner("AKID", secret, token).debug_string(),
        mc::MemoryApiClient::with_tls(config("http://127.0.0.1:9"), {"AKID", secret, token}, {})->debug_string(),
    };
    for (const auto& f : forms) {
        // The access key id stays readable, so that a log can tell which credentials were in use;
        // the secret key and the session token must not.
        EXPECT_NE(f.find("AKID"), std::string::npos) << f;
        EXPECT_NE(f.find("<redacted>"), std::string::npos) << f;
        EXPECT_EQ(f.find(secret), std::string::npos) << f;
        EXPECT_EQ(f.find(token), std::string::npos) << f;
    }
    // A missing token is shown as absent and not as redacted, so the debug form still tells
    // long-term credentials from temporary ones.
    const mc::MemoryCredentials no_token{"AKID", secret, std::nullopt};
    EXPECT_EQ(no_token.debug_string(),
              R"(MemoryCredentials { access_key: "AKID", secret_key: "<redacted>", session_token: absent })");
}

}  // namespace
