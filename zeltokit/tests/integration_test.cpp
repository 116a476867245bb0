// Requests against the project's test store on loopback: every signed request must pass the
// store's independent signature check; aws-chunked bodies, faults, region look-up, the HTTP
// client's pool and time-outs, and the role credential providers against loopback stubs.

#include <cstdlib>

#include <gtest/gtest.h>

#include "orvek_base/text.hpp"
#include "orvek_testing/test_store.hpp"
#include "zelto/s3/builders/put_object.hpp"
#include "test_util.hpp"
#include "zelto/s3/creds/iam.hpp"
#include "zelto/s3/types/s3_request.hpp"

namespace integration_test {

using namespace zelto::s3;
using orvek_base::Bytes;
using orvek_testing::TestStore;
using types::Method;
using utils::ChecksumAlgorithm;

// Holds a finished request as plain values for the tests to compare. Which fields are filled
// depends on how far send() got: a failed execute() sets error and chain, plus code, status,
// validation_kind or transport where the error carries them. A failed body read keeps the HTTP
// status but leaves ok false. Only a fully read body sets ok and body.
struct Outcome {
    bool ok = false;
    // Stays 0 when a failed request brought no S3 answer, for example after a connection reset.
    int status = 0;
    std::string body;
    std::string error;
    std::string code;
    std::vector<std::string> chain;
    // The kind as an int, so tests cast the expected Kind the same way; -1 means the error held no
    // validation error.
    int validation_kind = -1;
    std::optional<zelto::http::HttpError::Kind> transport;
};

// The constructor lets a test write a request as a braced list such as {Method::GET, "x"}.
// expect_200_error and query have no constructor parameter, so a test that needs them must name
// the object and set them on it.
struct Call {
    Call(Method m, std::string k, std::shared_ptr<const SegmentedBytes> b = {}, std::optional<ChecksumAlgorithm> t = {},
         bool s = false)
        : method(m), key(std::move(k)), body(std::move(b)), trailer(t), signed_streaming(s) {}

    Method method = Method::GET;
    // An empty key makes a request on the bucket itself, because send() then sets no object.
    std::string key;
    std::shared_ptr<const SegmentedBytes> body;
    std::optional<ChecksumAlgorithm> trailer;
    bool signed_streaming = false;
    bool expect_200_error = false;
    Multimap query;
};

// Each call builds a client of its own, so connection counts and the region cache start fresh.
// Region look-up is skipped by default, which keeps location requests out of the store's log.
client::S3Client make_client(std::string secret = TestStore::SECRET_KEY, bool skip_lookup = true,
                                client::ConnectionPoolConfig pool = {}) {
    auto base = *http::BaseUrl::from_str(TestStore::shared().endpoint());
    client::S3ClientBuilder b(base);
    b.provider(std::make_shared<creds::StaticProvider>(TestStore::ACCESS_KEY, std::move(secret), std::nullopt))
        .skip_region_lookup(skip_lookup)
        .connection_pool_config(pool);
    return *b.build();
}

// Client and call are taken by value so that the coroutine frame owns them. References to a
// caller's temporaries could dangle once the coroutine suspends.
boost::asio::awaitable<Outcome> send(client::S3Client c, Call call) {
    auto builder = types::S3RequestBuilder(c, call.method);
    builder.bucket(*types::BucketName::make("bucket")).query_params(call.query).body(call.body).trailing_checksum(call.trailer)
        .use_signed_streaming(call.signed_streaming).expect_200_ok_with_error(call.expect_200_error);
    if (!call.key.empty()) builder.object(*types::ObjectKey::make(call.key));
    auto req = builder.build();
    auto r = co_await req.execute();
    Outcome o;
    if (!r) {
        o.error = r.error().to_string();
        o.chain = r.error().source_chain();
        // Only an error that carries an S3 answer has a code and an HTTP status; a transport or
        // validation failure leaves both at their defaults.
        if (auto s = r.error().s3_response()) {
            o.code = std::string(s->code().name());
            o.status = s->http_status_code;
        }
        if (auto v = r.error().validation()) o.validation_kind = static_cast<int>(v->kind());
        o.transport = r.error().transport_failure();
        co_return o;
    }
    o.status = r->status();
    // Reading the body can fail although a good status has already arrived, so this step has its
    // own error path and ok is set only after it.
    auto body = co_await r->read_all();
    if (!body) {
        o.error = body.error().to_string();
        co_return o;
    }
    o.ok = true;
    o.body = body->to_string();
    co_return o;
}

// Drives the coroutine to its end and returns the plain result. The helper of the same name in
// zelto_test is called with its namespace, since this one hides it here.
Outcome run(client::S3Client c, Call call) { return zelto_test::run(send(std::move(c), std::move(call))); }

// Builds a body in one buffer, or in several when piece is not 0. With "abcdefg" and piece 3 the
// buffers are "abc", "def" and "g", each followed by an empty one. An empty string with a non-zero
// piece gives a body without any buffer.
std::shared_ptr<const SegmentedBytes> body_of(const std::string& s, std::size_t piece = 0) {
    SegmentedBytes sb;
    if (piece == 0) return std::make_shared<const SegmentedBytes>(SegmentedBytes::from(Bytes::copy_from(s)));
    for (std::size_t i = 0; i < s.size(); i += piece) {
        sb.append(Bytes::copy_from(s.substr(i, piece)));
        sb.append(Bytes());  // empty buffers change nothing
    }
    return std::make_shared<const SegmentedBytes>(std::move(sb));
}

// Repeatable pseudo-random bytes: the same n gives the same string, so a test can compare what it
// reads back without storing a fixture. The unsigned arithmetic wraps at 32 bits, and the top byte
// is used because the low bits of such a generator repeat quickly. For n = 1, x becomes 3554416254
// and the byte is 211.
std::string payload(std::size_t n) {
    std::string s(n, '\0');
    std::uint32_t x = 12345;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

class StoreTest : public ::testing::Test {
protected:
    // All tests share one store. Without the reset, objects, unused faults and log entries of one
    // test would reach the next and upset its counts.
    void SetUp() override { TestStore::shared().reset(); }
};

TEST_F(StoreTest, SignedPutGetHeadDeletePassTheStoresCheck) {
    auto c = make_client();
    std::string data = payload(300000);
    // The key holds a space, a plus sign and a non-ASCII letter, so client and store must agree on
    // its percent-encoding or the signatures differ. The 300000 bytes go in as 43 pieces, the last
    // of 5958 bytes, so hashing and sending have to cross buffer borders.
    auto put = run(c, {Method::PUT, "dir/a b+é.bin", body_of(data, 7001)});
    ASSERT_TRUE(put.ok) << put.error;
    auto get = run(c, {Method::GET, "dir/a b+é.bin"});
    ASSERT_TRUE(get.ok) << get.error;
    EXPECT_EQ(get.body, data);
    EXPECT_TRUE(run(c, {Method::HEAD, "dir/a b+é.bin"}).ok);
    EXPECT_TRUE(run(c, {Method::PUT, "empty", body_of("")}).ok);
    EXPECT_TRUE(run(c, {Method::DELETE, "dir/a b+é.bin"}).ok);
    auto missing = run(c, {Method::GET, "dir/a b+é.bin"});
    EXPECT_EQ(missing.code, "NoSuchKey");
    auto log = TestStore::shared().request_log();
    // The six calls above give at least six entries. Each entry must carry a good signature,
    // including the last GET, which fails with NoSuchKey for a reason other than signing.
    ASSERT_GE(log.size(), 6u);
    for (const auto& e : log) EXPECT_EQ(e["signature"], "ok") << e.dump();
}

TEST_F(StoreTest, ACallersContentTypeInAnySpellingGoesOutOnce) {
    auto c = make_client();
    for (const char* spelling : {"content-type", "Content-Type"}) {
        SCOPED_TRACE(spelling);
        TestStore::shared().reset();
        auto op = *c.put_object("bucket", "typed", body_of("text"));
        // Header names ignore case, so a default content type put beside the caller's under
        // another spelling would go out as a second line.
        Multimap h;
        h.add(spelling, "text/plain");
        op.inner.extra_headers = h;
        auto r = zelto_test::run(std::move(op).send());
        ASSERT_TRUE(r) << r.error().source_chain().back();
        auto entry = TestStore::shared().request_log().back();
        EXPECT_EQ(entry["signature"], "ok");
        int lines = 0;
        const auto& raw = entry["rawHeaders"];
        // rawHeaders is a flat list of name, value, name, value, hence the step of 2; the i + 1
        // bound keeps the value's index in range. A list can show a repeated header, which an
        // object keyed by name could not.
        for (std::size_t i = 0; i + 1 < raw.size(); i += 2)
            if (orvek_base::text::iequals_ascii(raw[i].get<std::string>(), "content-type")) {
                ++lines;
                EXPECT_EQ(raw[i + 1], "text/plain");
            }
        EXPECT_EQ(lines, 1);
    }
}

TEST_F(StoreTest, EmptyKeysAreNeverSignedWith) {
    auto base = *http::BaseUrl::from_str(TestStore::shared().endpoint());
    client::S3ClientBuilder b(base);
    // The provider itself succeeds but hands out an empty access key and secret, so the refusal
    // has to come from the step that would sign with them.
    b.provider(std::make_shared<creds::StaticProvider>("", "", std::nullopt)).skip_region_lookup(true);
    auto r = run(*b.build(), {Method::GET, "x"});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.validation_kind, static_cast<int>(error::ValidationErr::Kind::NoSigningCredentials)) << r.error;
    // An empty log shows that the request was refused in the client and did not reach the store.
    EXPECT_TRUE(TestStore::shared().request_log().empty());
}

TEST_F(StoreTest, WrongSecretIsRefused) {
    // Only the secret differs from the good client, so the 403 comes from the signature
    // comparison. This also shows that the store's check can fail, which gives the "ok" in the
    // other tests its meaning.
    auto c = make_client("not-the-secret");
    auto r = run(c, {Method::GET, "x"});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.code, "SignatureDoesNotMatch");
}

TEST_F(StoreTest, AwsChunkedUploadsWithEveryTrailerChecksum) {
    auto c = make_client();
    const ChecksumAlgorithm algs[] = {ChecksumAlgorithm::CRC32,    ChecksumAlgorithm::CRC32C,   ChecksumAlgorithm::CRC64NVME,
                                      ChecksumAlgorithm::SHA1,     ChecksumAlgorithm::SHA256,   ChecksumAlgorithm::MD5,
                                      ChecksumAlgorithm::SHA512,   ChecksumAlgorithm::XXHash64, ChecksumAlgorithm::XXHash3,
                                      ChecksumAlgorithm::XXHash128};
    // Ten algorithms, signed and unsigned chunks, and two sizes make 40 uploads. Size 0 covers a
    // body without any data; 70000 bytes arrive in 24 pieces, 23 of 3000 and one of 1000.
    for (auto a : algs) {
        for (bool signed_chunks : {false, true}) {
            for (std::size_t n : {std::size_t(0), std::size_t(70000)}) {
                SCOPED_TRACE(fmt::format("{} signed={} n={}", utils::checksum_algorithm_name(a), signed_chunks, n));
                std::string data = payload(n);
                auto put = run(c, {Method::PUT, "chunked", body_of(data, 3000), a, signed_chunks});
                ASSERT_TRUE(put.ok) << put.error << " " << TestStore::shared().request_log().back().dump();
                // This must be read before the GET below, whose own entry would then be the last
                // one in the log.
                EXPECT_EQ(TestStore::shared().request_log().back()["chunked"], "ok");
                EXPECT_EQ(run(c, {Method::GET, "chunked"}).body, data);
            }
        }
    }
}

TEST_F(StoreTest, ServerFaultsBecomeTypedErrors) {
    auto c = make_client();
    // The object exists, so without a fault each GET below would succeed. Each fault is queued
    // just before the request meant to use it up; one left over would hit the next request
    // instead.
    ASSERT_TRUE(run(c, {Method::PUT, "f", body_of("0123456789abcdef")}).ok);
    auto& store = TestStore::shared();
    store.add_faults({{{"kind", "500"}, {"times", 1}}});
    EXPECT_EQ(run(c, {Method::GET, "f"}).code, "InternalError");
    store.add_faults({{{"kind", "503"}, {"times", 1}}});
    auto slow = run(c, {Method::GET, "f"});
    EXPECT_EQ(slow.code, "SlowDown");
    EXPECT_EQ(slow.status, 503);
    // With an empty body there is no error document to name a code, so the client has to derive
    // one from the status. The result is ServiceUnavailable, where the store's own document said
    // SlowDown.
    store.add_faults({{{"kind", "503"}, {"times", 1}, {"empty", true}}});
    EXPECT_EQ(run(c, {Method::GET, "f"}).code, "ServiceUnavailable");
    // A reused connection that fails before any answer is retried once on a new one.
    store.add_faults({{{"kind", "reset"}, {"times", 2}}});
    // Two resets are needed: the first hits the reused connection, the second its retry. With one,
    // the retry would succeed and return the object.
    auto reset = run(c, {Method::GET, "f"});
    EXPECT_EQ(reset.validation_kind, static_cast<int>(error::ValidationErr::Kind::HttpError)) << reset.error;
    EXPECT_EQ(reset.transport, std::optional(zelto::http::HttpError::Kind::Reset));
    // The error's own text stays general; the kind of network failure is found through the
    // transport field.
    EXPECT_EQ(reset.error, "Network error occurred");
    store.add_faults({{{"kind", "short"}, {"times", 1}}});
    auto short_body = run(c, {Method::GET, "f"});
    EXPECT_FALSE(short_body.ok);
    EXPECT_NE(short_body.error.find("closed before the message was complete"), std::string::npos)
        << short_body.error << TestStore::shared().request_log().dump();
    // A 200 whose body is an error document fails only where the operation expects that.
    store.add_faults({{{"kind", "error200"}, {"times", 1}}});
    Call expecting{Method::GET, "f"};
    expecting.expect_200_error = true;
    EXPECT_EQ(run(c, expecting).code, "InternalError");
    store.add_faults({{{"kind", "error200"}, {"times", 1}}});
    // The same answer without the flag is ordinary data, since a stored object may itself hold
    // such XML.
    auto plain = run(c, {Method::GET, "f"});
    EXPECT_TRUE(plain.ok);
    EXPECT_NE(plain.body.find("<Error>"), std::string::npos);
    expecting.expect_200_error = true;
    // No fault is queued now. With the flag set, looking into the body for an error must still
    // leave the whole content for the caller.
    auto normal = run(c, expecting);
    EXPECT_TRUE(normal.ok);
    EXPECT_EQ(normal.body, "0123456789abcdef");
}

TEST_F(StoreTest, HangingServerEndsByTimeout) {
    client::ConnectionPoolConfig pool;
    // Short, so the test ends quickly although the server sends no answer.
    pool.read_timeout = std::chrono::milliseconds(300);
    auto c = make_client(TestStore::SECRET_KEY, true, pool);
    TestStore::shared().add_faults({{{"kind", "hang"}, {"times", 1}}});
    auto r = run(c, {Method::GET, "f"});
    EXPECT_FALSE(r.ok);
    // Guards the index below. Entry 1 is the cause beneath the top error, and that is where the
    // time-out is named.
    ASSERT_GE(r.chain.size(), 2u);
    EXPECT_NE(r.chain[1].find("timed out"), std::string::npos) << r.chain[1];
}

TEST_F(StoreTest, ConnectionsAreReused) {
    auto c = make_client();
    // The calls run one after another and each reads its body to the end, so the connection is
    // free again for the next. One opened and one idle at the end means that all five shared it.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(run(c, {Method::PUT, "reuse", body_of("x")}).ok);
    EXPECT_EQ(c.http_client().connections_opened(), 1u);
    EXPECT_EQ(c.http_client().idle_connections(), 1u);
}

TEST_F(StoreTest, RegionLookupIsSentOnceAndCached) {
    // The look-up is left on here: the PUT has to ask for the region and the GET should find it in
    // the cache.
    auto c = make_client(TestStore::SECRET_KEY, false);
    ASSERT_TRUE(run(c, {Method::PUT, "r", body_of("x")}).ok);
    ASSERT_TRUE(run(c, {Method::GET, "r"}).ok);
    int lookups = 0;
    for (const auto& e : TestStore::shared().request_log())
        if (e["url"].get<std::string>().find("location") != std::string::npos) ++lookups;
    EXPECT_EQ(lookups, 1);
    // The cache is keyed by bucket name.
    EXPECT_EQ(c.shared().region_map.get("bucket"), "us-east-1");
}

// Flattens the credentials to "access/secret/token" for one comparison, with "-" for an absent
// token and "ERR:" before a failure. The shared pointer is taken by value, which keeps the
// provider alive while the coroutine is suspended.
boost::asio::awaitable<std::string> role_creds(std::shared_ptr<creds::IamRoleProvider> p) {
    auto r = co_await p->ensure_credentials();
    if (!r) co_return "ERR:" + r.error().to_string();
    co_return r->access_key + "/" + r->secret_key + "/" + r->session_token.value_or("-");
}

TEST_F(StoreTest, RoleCredentialsFromLoopbackStubs) {
    auto& store = TestStore::shared();
    // The base address ends in a slash here and has none further down; both forms must lead to the
    // same paths.
    auto imds = std::make_shared<creds::IamRoleProvider>(store.endpoint() + "/__imds/");
    EXPECT_EQ(zelto_test::run(role_creds(imds)), "ASIAROLE/role-secret/role-token");
    auto log = store.request_log();
    // The token is fetched first by PUT, then the role name and its credentials; the second
    // request must already carry the token.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0]["method"], "PUT");
    EXPECT_EQ(log[1]["headers"]["x-aws-ec2-metadata-token"], "imds-token-1");
    // Fresh credentials are reused without a request.
    EXPECT_EQ(zelto_test::run(role_creds(imds)), "ASIAROLE/role-secret/role-token");
    EXPECT_EQ(store.request_log().size(), 3u);

    // A refused token request: the other requests go without the token header.
    store.reset();
    // The role answer is only white space. It must count as no role, not as a name to ask
    // credentials for.
    store.admin("POST", "/__admin/imds", R"({"token": false, "role": "  \n"})");
    // A new provider is needed, because the first one would answer from the credentials it holds.
    auto blank = std::make_shared<creds::IamRoleProvider>(store.endpoint() + "/__imds");
    EXPECT_EQ(zelto_test::run(role_creds(blank)), "ERR:String error: no IAM role found in instance metadata");
    EXPECT_FALSE(store.request_log()[1]["headers"].contains("x-aws-ec2-metadata-token"));

    // Container endpoint by full URI on loopback: the token goes along.
    store.reset();
    ::setenv("AWS_CONTAINER_CREDENTIALS_FULL_URI", (store.endpoint() + "/__container/creds").c_str(), 1);
    ::setenv("AWS_CONTAINER_AUTHORIZATION_TOKEN", "ctoken", 1);
    // The endpoint comes from the environment, so both variables are set before this. The checks
    // from here on are EXPECTs: a failing ASSERT would leave the test early and the variables
    // would stay set for later tests.
    auto container = std::make_shared<creds::IamRoleProvider>();
    EXPECT_EQ(zelto_test::run(role_creds(container)), "ASIAROLE/role-secret/role-token");
    EXPECT_EQ(store.request_log().back()["headers"]["authorization"], "ctoken");
    store.admin("POST", "/__admin/container", R"({"status": 403})");
    // Again a new provider, so that the 403 is really met and not hidden by credentials already
    // held.
    auto denied = std::make_shared<creds::IamRoleProvider>();
    EXPECT_EQ(zelto_test::run(role_creds(denied)),
              "ERR:String error: container credentials request failed with status 403 Forbidden: denied");
    ::unsetenv("AWS_CONTAINER_CREDENTIALS_FULL_URI");
    ::unsetenv("AWS_CONTAINER_AUTHORIZATION_TOKEN");
}

}  // namespace integration_test
