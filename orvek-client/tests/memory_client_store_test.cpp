// The Memory API client and the token exchange against the test store: every method's
// signature, the request targets as sent, the Host header, time-outs and answer bounds, TLS
// with a pinned server name, the operations end to end, minted credentials and their scope,
// and no secret in standard error or log records.

#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "memory_client/internal.hpp"
#include "memory_test_support.hpp"
#include "orvek_base/log.hpp"
#include "orvek_base/text.hpp"
#include "orvek_client/memory_client.hpp"
#include "orvek_testing/test_pki.hpp"
#include "orvek_testing/test_store.hpp"

namespace {

namespace mc = orvek_client::memory_client;
using memory_test::config;
using memory_test::error_text;
using memory_test::run;
using mc::MemoryApiError;
using nlohmann::json;
using orvek_base::Bytes;
using orvek_client::EndpointConfig;
using orvek_client::Uri;
using orvek_testing::TestStore;
using K = MemoryApiError::Kind;
using namespace std::chrono_literals;

// Callers all get the same store, so faults and logged requests would carry over between tests if
// the fixture did not reset it.
TestStore& store() { return TestStore::shared(); }

// Without a session token these count as long-term credentials, which the token exchange demands
// of its caller; the same keys with a token are refused there.
const mc::MemoryCredentials kLongTerm{TestStore::ACCESS_KEY, TestStore::SECRET_KEY, std::nullopt};

// Throws instead of asserting because ASSERT macros need a void function; GoogleTest reports the
// exception as a failure of the running test.
mc::MemoryApiClient client_for(const std::string& url, mc::MemoryCredentials creds = kLongTerm, mc::TlsOptions tls = {}) {
    auto c = mc::MemoryApiClient::with_tls(config(url), std::move(creds), tls);
    if (!c) throw std::runtime_error(c.error().to_string());
    return std::move(*c);
}

mc::MemoryApiClient client(mc::MemoryCredentials creds = kLongTerm) { return client_for(store().endpoint(), std::move(creds)); }

// A name no other test uses (the store's buckets outlive a reset).
std::string unique(const std::string& stem) {
    // The process id keeps parallel runs apart and the counter keeps calls within one process
    // apart; a first call with sig in process 41 gives sig-41-0.
    static std::atomic<int> n{0};
    return stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
}

// Queues canned answers in the store. Entries that match the same path or api are used up in the
// order given, and a request that matches none gets the store's ordinary behaviour. A body with
// repeat is sent that many times over. ASSERT_EQ leaves just this helper, so the calling test goes
// on after a failure.
void script(const json& answers) {
    auto a = store().admin("POST", "/__admin/answers", answers.dump());
    ASSERT_EQ(a.status, 200) << a.body;
}

// The SignedHeaders list of a logged request's signature.
std::set<std::string> signed_headers(const json& entry) {
    const std::string auth = entry["headers"].value("authorization", "");
    const auto from = auth.find("SignedHeaders=");
    if (from == std::string::npos) return {};
    const auto end = auth.find(',', from);
    std::set<std::string> names;
    // SignedHeaders= is 14 characters long, so the list starts at from + 14 and runs to the next
    // comma. With no comma, end is npos and substr stops at the end of the text.
    std::stringstream list(auth.substr(from + 14, end - from - 14));
    for (std::string name; std::getline(list, name, ';');) names.insert(name);
    return names;
}

// The headers of a logged request that its signature does not cover, "authorization" aside: the
// names as they arrived (raw, lower-cased) against the signature's list.
std::vector<std::string> unsigned_headers(const json& entry) {
    const auto covered = signed_headers(entry);
    std::vector<std::string> out;
    const auto& raw = entry["rawHeaders"];
    // The raw list alternates name and value, so the step is two; the bound on i + 1 keeps out a
    // name without a value.
    for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
        const std::string name = orvek_base::text::to_lower_ascii(raw[i].get<std::string>());
        if (name != "authorization" && !covered.contains(name)) out.push_back(name);
    }
    return out;
}

// The token exchange signs its content type beside the signer's own headers.
void expect_token_exchange_signed(const json& entry) {
    const auto covered = signed_headers(entry);
    // Checks a minimum: further headers in the request, signed or not, do not fail it, unlike the
    // unsigned_headers check used for the Memory API calls.
    for (const std::string name : {"content-type", "host", "x-amz-content-sha256", "x-amz-date"})
        EXPECT_TRUE(covered.contains(name)) << name << " in " << entry.dump();
}

mc::SearchRequest query(std::string prefix, std::string pattern) {
    mc::SearchRequest r;
    r.prefix = std::move(prefix);
    r.patterns = {std::move(pattern)};
    return r;
}

json memory_state() { return json::parse(store().admin("GET", "/__admin/memory").body); }

class MemoryStore : public ::testing::Test {
protected:
    // A reset empties the request log and drops faults and Memory API records, while storage
    // buckets and open listeners stay. Tests therefore count log entries from zero but still need
    // unique names, and close their own listeners.
    void SetUp() override { store().reset(); }
    void TearDown() override { store().reset(); }

    // Log entries of the Memory API and the token service (the harness's own calls are not logged).
    static std::vector<json> requests() {
        std::vector<json> out;
        for (const auto& e : store().request_log()) out.push_back(e);
        return out;
    }
};

// ---- Requests as sent ----------------------------------------------------------------------------

TEST_F(MemoryStore, EveryMethodPassesTheSignatureCheck) {
    // The token's +, / and = have a meaning in URLs; in a header they must be signed exactly as
    // sent.
    for (std::optional<std::string> token : {std::optional<std::string>(), std::optional<std::string>("token+/=x")}) {
        store().reset();
        auto c = client({TestStore::ACCESS_KEY, TestStore::SECRET_KEY, token});
        const std::string name = unique("sig");
        // The positions are name, key id, the flag that converts an existing bucket, and metadata.
        ASSERT_TRUE(run(c.create_ostrax({name, std::nullopt, false, std::nullopt})));
        ASSERT_TRUE(run(c.get_ostrax(name)));
        ASSERT_TRUE(run(c.list_ostraxes({"sig-", "", 0})));
        ASSERT_TRUE(run(c.list_ostraxes({})));
        ASSERT_TRUE(run(c.put_secret(name, "k", Bytes::copy_from("v"))));
        ASSERT_TRUE(run(c.put_secret(name, "empty", Bytes())));
        ASSERT_TRUE(run(c.list_secrets(name)));
        ASSERT_TRUE(run(c.delete_secret(name, "k")));
        ASSERT_TRUE(run(c.search(name, query("p/", "a"))));
        ASSERT_TRUE(run(c.search(name, query("", "a"))));
        ASSERT_TRUE(run(c.get_object_bio(name, "a b/c", {5, "", true})));
        ASSERT_TRUE(run(c.delete_ostrax(name, true)));
        const auto log = requests();
        // Twelve calls above, twelve entries: each call must send exactly one request, so a retry
        // or an extra lookup breaks this count.
        ASSERT_EQ(log.size(), 12u);
        for (const auto& e : log) {
            EXPECT_EQ(e["signature"], "ok") << e.dump();
            EXPECT_EQ(e["headers"].contains("x-amz-security-token"), token.has_value()) << e.dump();
            EXPECT_FALSE(e["headers"].contains("user-agent")) << e.dump();
            // Every header that was sent is signed: a server-side check of the signature alone
            // passes whatever the list leaves out.
            EXPECT_EQ(unsigned_headers(e), std::vector<std::string>{}) << e.dump();
        }
        // The headers that matter most, among them those of the requests with a body.
        for (const std::string name : {"host", "content-type", "content-length"})
            EXPECT_EQ(std::count_if(log.begin(), log.end(), [&](const json& e) { return e["headers"].contains(name); }) > 0,
                      true)
                << name;
    }
}

TEST_F(MemoryStore, TargetsAndBodiesAsSent) {
    auto c = client();
    const std::string b = unique("targets");
    ASSERT_TRUE(run(c.create_ostrax({b, std::nullopt, false, std::nullopt})));
    // The slash becomes %2F, so the name stays one path segment and the store looks for an ostrax
    // called a/b c instead of a deeper path.
    EXPECT_EQ(run(c.get_ostrax("a/b c")).error().kind(), K::OstraxNotFound);
    ASSERT_TRUE(run(c.list_ostraxes({"a b~", "t/+", 0})));
    ASSERT_TRUE(run(c.put_secret(b, "db/pass word+%", Bytes::copy_from("abc"))));
    ASSERT_TRUE(run(c.delete_ostrax(b, false)));
    // The ostrax is gone by now, so this call and the ones after it fail; they are made for their
    // targets, which the log records all the same.
    ASSERT_FALSE(run(c.delete_ostrax(b, true)));
    // The three options become limit, after and annotations. An empty after is still written as
    // after=, whereas the defaults in the next call add nothing to the query.
    ASSERT_FALSE(run(c.get_object_bio(b, "dir/a b.md", {5, "", true})));
    ASSERT_FALSE(run(c.get_object_bio(b, "k", {})));
    ASSERT_FALSE(run(c.search(b, query("p/", "x"))));
    const auto log = requests();
    ASSERT_EQ(log.size(), 9u);
    // Encoding depends on the place: a secret's name keeps its slashes as path separators, while a
    // slash in an ostrax name or a query value becomes %2F. A space is %20 and not +, a real + is
    // %2B, and ~ stays. A page size of 0 is sent because it was given.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"POST", "/_mem/v1/ostraxes"},
        {"GET", "/_mem/v1/ostraxes/a%2Fb%20c"},
        {"GET", "/_mem/v1/ostraxes?search=a%20b~&pageToken=t%2F%2B&pageSize=0"},
        {"PUT", "/_mem/v1/ostraxes/" + b + "/secrets/db/pass%20word%2B%25"},
        {"DELETE", "/_mem/v1/ostraxes/" + b},
        {"DELETE", "/_mem/v1/ostraxes/" + b + "?force=true"},
        {"GET", "/_mem/v1/ostraxes/" + b + "/bio?key=dir%2Fa%20b.md&limit=5&after=&annotations=true"},
        {"GET", "/_mem/v1/ostraxes/" + b + "/bio?key=k"},
        {"POST", "/_mem/v1/ostraxes/" + b + "/search?prefix=p%2F"},
    };
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(log[i]["method"], want[i].first) << i;
        EXPECT_EQ(log[i]["url"], want[i].second) << i;
    }
    // The log keeps the body as text, and json built from a string is a JSON string, so this
    // compares bytes and not parsed objects.
    EXPECT_EQ(log[0]["body"], json(R"({"name":")" + b + R"("})"));
    EXPECT_EQ(log[0]["headers"]["content-type"], "application/json");
    // The characters around the name, {"name":""}, number 11; a name of 20 characters gives a
    // length of 31.
    EXPECT_EQ(log[0]["headers"]["content-length"], std::to_string(b.size() + 11));
    EXPECT_EQ(log[3]["headers"]["content-type"], "application/octet-stream");
    EXPECT_EQ(log[3]["headers"]["content-length"], "3");
    EXPECT_EQ(log[8]["body"], R"({"prefix":"p/","patterns":["x"]})");
    // No body: no content headers of our own, and the digest of empty input.
    EXPECT_FALSE(log[1]["headers"].contains("content-type"));
    EXPECT_EQ(log[1]["headers"]["x-amz-content-sha256"], "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(MemoryStore, NamesThatWouldAddressAnotherResourceSendNothing) {
    auto c = client();
    // Dot segments, empty names and empty segments are refused both in an ostrax name and in a
    // single segment of a secret's name, such as the middle of a/./b.
    EXPECT_EQ(run(c.get_ostrax("..")).error().kind(), K::InvalidName);
    EXPECT_EQ(run(c.delete_ostrax("", true)).error().kind(), K::InvalidName);
    EXPECT_EQ(run(c.put_secret("b", "../x", Bytes::copy_from("v"))).error().kind(), K::InvalidName);
    EXPECT_EQ(run(c.get_secret(".", "x")).error().kind(), K::InvalidName);
    EXPECT_EQ(run(c.delete_secret("b", "a/./b")).error().kind(), K::InvalidName);
    // Merged by a server or proxy, "secrets//" and "secrets/x/" name the list or "x".
    for (const std::string name : {"/", "x/", "/x"}) {
        EXPECT_EQ(run(c.get_secret("b", name)).error().kind(), K::InvalidName) << name;
        EXPECT_EQ(run(c.put_secret("b", name, Bytes::copy_from("v"))).error().kind(), K::InvalidName) << name;
    }
    EXPECT_EQ(run(c.list_secrets("..")).error().kind(), K::InvalidName);
    EXPECT_EQ(run(c.search(".", {})).error().kind(), K::InvalidName);
    EXPECT_EQ(run(c.get_object_bio("..", "k", {})).error().kind(), K::InvalidName);
    // The error kind alone could also come from an answer; the empty log shows that the names were
    // refused before a request went out.
    EXPECT_TRUE(requests().empty());
}

TEST_F(MemoryStore, OriginHostAndTheEndpointsOwnPath) {
    const std::string port = std::to_string(store().port());
    // The endpoint gives just scheme, host and port: its path and query are left out of the
    // target, and the signature has to match the shorter one.
    auto c = client_for(store().endpoint() + "/some/base/?x=1");
    EXPECT_EQ(run(c.get_ostrax("none")).error().kind(), K::OstraxNotFound);
    auto log = requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["url"], "/_mem/v1/ostraxes/none");
    EXPECT_EQ(log[0]["headers"]["host"], "127.0.0.1:" + port);
    EXPECT_EQ(log[0]["signature"], "ok");

    // The scheme's default port is not written: a listener on port 80 when it is free.
    auto opened = store().admin("POST", "/__admin/listeners", R"({"port":80})");
    if (opened.status != 200) GTEST_SKIP() << "port 80 is taken: " << opened.body;
    for (const std::string url : {"http://127.0.0.1", "http://127.0.0.1:80/"}) {
        store().reset();
        EXPECT_EQ(run(client_for(url).get_ostrax("none")).error().kind(), K::OstraxNotFound);
        log = requests();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0]["headers"]["host"], "127.0.0.1");
        EXPECT_EQ(log[0]["signature"], "ok");
    }
    store().close_listener(80);
}

// ---- Time-outs and bounds ---------------------------------------------------------------------------

TEST_F(MemoryStore, HangingAnswerEndsInTransport) {
    mc::ScopedLimits quick({mc::DEFAULT_ANSWER_LIMIT, 500ms});
    auto c = client();
    // The inner braces become one object inside a one-element array. The fault applies to requests
    // whose path matches, here the one for slow.
    store().add_faults(json::array({{{"kind", "hang"}, {"path", "/_mem/v1/ostraxes/slow"}}}));
    auto r = run(c.get_ostrax("slow"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), K::Transport);
    ASSERT_TRUE(r.error().http_error());
    EXPECT_EQ(r.error().http_error()->kind, zelto::http::HttpError::Kind::Timeout);
    EXPECT_TRUE(r.error().to_string().starts_with("transport error: "));
}

TEST_F(MemoryStore, OversizeAnswers) {
    mc::ScopedLimits small({1 << 20, 60s});
    auto c = client();
    const std::string b = unique("big");
    ASSERT_TRUE(run(c.create_ostrax({b, std::nullopt, false, std::nullopt})));
    // 1000 spaces sent 1100 times make 1100000 bytes, just over the 1048576 allowed. The second
    // answer has 200000 bytes, under that limit but over the 64 KiB kept of an error body.
    script({{{"path", "/ostraxes/" + b + "/bio"}, {"body", std::string(1000, ' ')}, {"repeat", 1100}},
            {{"path", "/ostraxes/" + b + "/secrets/s"}, {"status", 500}, {"body", "e"}, {"repeat", 200000}}});
    EXPECT_EQ(error_text(run(c.get_object_bio(b, "k", {}))), "invalid response: answer exceeds 1 MiB");
    auto err = run(c.get_secret(b, "s"));
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().kind(), K::Api);
    // An oversized error body is cut and not refused: the first 65536 bytes become the message and
    // the kind stays Api, so a size error does not hide the HTTP failure.
    EXPECT_EQ(err.error().message(), std::string(64 * 1024, 'e'));
    // The client is still usable.
    EXPECT_TRUE(run(c.get_ostrax(b)));
}

// ---- TLS ----------------------------------------------------------------------------------------------

TEST_F(MemoryStore, PinnedServerNameOverTls) {
    // The certificate is made out to store.test while the URL holds an IP address, so a connection
    // succeeds only if the pinned name replaces the address in the check.
    orvek_testing::TestPki pki("store.test");
    orvek_testing::TestPki other("other.test");
    const std::uint16_t port = store().open_listener(0, pki.cert(), pki.key());
    const std::string url = "https://127.0.0.1:" + std::to_string(port);
    // A CA file with two certificates trusts both.
    const auto both = pki.dir / "both.pem";
    {
        // The inner block closes the file and so writes it out before the client reads it. The CA
        // in use comes second, so a reader that stopped after the first certificate would not
        // trust the store.
        std::ofstream out(both);
        out << std::ifstream(other.ca()).rdbuf() << std::ifstream(pki.ca()).rdbuf();
    }

    auto c = client_for(url, kLongTerm, mc::TlsOptions{both, "store.test", false});
    EXPECT_EQ(c.host_header(), "store.test:" + std::to_string(port));
    const std::string b = unique("tls");
    ASSERT_TRUE(run(c.create_ostrax({b, std::nullopt, false, std::nullopt})));
    ASSERT_TRUE(run(c.get_ostrax(b)));
    // The token service over the same listener, pinned alike.
    auto scoped = run(mc::assume_scoped_credentials(config(url), kLongTerm, b, std::nullopt,
                                                    mc::TlsOptions{both, "store.test", false}));
    ASSERT_TRUE(scoped) << scoped.error().to_string();
    EXPECT_TRUE(scoped->access_key.starts_with("ASIA"));
    const auto log = requests();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[2]["url"], "/");
    EXPECT_EQ(log[2]["body"], mc::assume_role_body(b, std::nullopt));
    for (const auto& e : log) {
        EXPECT_EQ(e["port"], port);
        EXPECT_EQ(e["headers"]["host"], "store.test:" + std::to_string(port));
        // The pinned name has to show up both in the TLS handshake and in Host, while the
        // connection itself goes to the address in the URL.
        EXPECT_EQ(e["sni"], "store.test");
        EXPECT_EQ(e["signature"], "ok");
    }
    EXPECT_EQ(unsigned_headers(log[0]), std::vector<std::string>{}) << log[0].dump();
    EXPECT_EQ(unsigned_headers(log[1]), std::vector<std::string>{}) << log[1].dump();
    expect_token_exchange_signed(log[2]);
    // Without the name the certificate does not match; without the CA it is not trusted.
    EXPECT_EQ(run(client_for(url, kLongTerm, mc::TlsOptions{pki.ca(), std::nullopt, false}).get_ostrax(b)).error().kind(),
              K::Transport);
    EXPECT_EQ(run(client_for(url, kLongTerm, mc::TlsOptions{other.ca(), "store.test", false}).get_ostrax(b)).error().kind(),
              K::Transport);
    store().close_listener(port);
}

// ---- Operations end to end ------------------------------------------------------------------------------

TEST_F(MemoryStore, MemoryBuckets) {
    auto c = client();
    const std::string b = unique("mb");
    auto made = run(c.create_ostrax({b, std::nullopt, false, mc::StringMap{{"team", "a"}}}));
    ASSERT_TRUE(made) << made.error().to_string();
    EXPECT_EQ(made->name, b);
    EXPECT_EQ(made->bucket, b);
    EXPECT_FALSE(made->upgraded);
    EXPECT_EQ(made->kms_key_id, "");
    EXPECT_EQ(made->metadata, (mc::StringMap{{"team", "a"}}));
    EXPECT_EQ(run(c.create_ostrax({b, std::nullopt, false, std::nullopt})).error().kind(), K::OstraxExists);
    // A failed lookup turns into a default Ostrax, which differs from the one made, so the check
    // fails without reading a missing value.
    EXPECT_EQ(run(c.get_ostrax(b)).value_or(mc::Ostrax{}), *made);

    // Converting the existing storage bucket.
    auto converted = run(c.create_ostrax({"bucket", "kms-1", true, mc::StringMap{{"upgrade-note", "x"}}}));
    ASSERT_TRUE(converted) << converted.error().to_string();
    EXPECT_TRUE(converted->upgraded);
    EXPECT_EQ(converted->kms_key_id, "kms-1");
    EXPECT_EQ(memory_state()["ostraxes"].size(), 2u);

    // With key management switched off in the store, naming a key is an error in itself; the later
    // creations pass none and still work.
    ASSERT_EQ(store().admin("POST", "/__admin/memory", R"({"kms":false})").status, 200);
    EXPECT_EQ(run(c.create_ostrax({unique("kms"), "k", false, std::nullopt})).error().kind(), K::KmsNotConfigured);

    // Paging is the caller's: one page per call.
    const std::string stem = unique("page");
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(c.create_ostrax({stem + "-" + std::to_string(i), {}, false, {}})));
    // Three names share the stem and a page holds two: the first page has -0 and -1 with a token,
    // the second has -2 and no token, which is how the caller knows to stop.
    auto first = run(c.list_ostraxes({stem, std::nullopt, 2}));
    ASSERT_TRUE(first);
    ASSERT_EQ(first->ostraxes.size(), 2u);
    ASSERT_TRUE(first->next_page_token);
    auto second = run(c.list_ostraxes({stem, first->next_page_token, 2}));
    ASSERT_TRUE(second);
    ASSERT_EQ(second->ostraxes.size(), 1u);
    EXPECT_EQ(second->ostraxes[0].name, stem + "-2");
    EXPECT_FALSE(second->next_page_token);

    ASSERT_TRUE(run(c.delete_ostrax(b, false)));
    EXPECT_EQ(run(c.get_ostrax(b)).error().kind(), K::OstraxNotFound);
    EXPECT_EQ(run(c.delete_ostrax(b, true)).error().kind(), K::OstraxNotFound);
}

TEST_F(MemoryStore, Secrets) {
    auto c = client();
    const std::string b = unique("sec");
    ASSERT_TRUE(run(c.create_ostrax({b, std::nullopt, false, std::nullopt})));
    // The length is given because the text holds a zero byte: built from the literal alone, the
    // string would end after 4 of its 6 bytes. The last byte, 0xff, is not valid UTF-8, so the
    // value must travel as raw bytes.
    const std::string raw("x y\n\0\xff", 6);
    auto v1 = run(c.put_secret(b, "db/password", Bytes::copy_from(raw)));
    ASSERT_TRUE(v1) << v1.error().to_string();
    EXPECT_EQ(v1->version, 1);
    // The same bytes are stored again: a write counts as a new version even without a change, and
    // the creation time stays that of the first.
    auto v2 = run(c.put_secret(b, "db/password", Bytes::copy_from(raw)));
    ASSERT_TRUE(v2);
    EXPECT_EQ(v2->version, 2);
    EXPECT_EQ(v2->created_time, v1->created_time);
    EXPECT_EQ(run(c.get_secret(b, "db/password")).value_or(Bytes()).to_string(), raw);
    ASSERT_TRUE(run(c.put_secret(b, "empty", Bytes())));
    // An empty secret is a value and not a missing one, so the read must succeed and return no
    // bytes.
    auto empty = run(c.get_secret(b, "empty"));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(run(c.list_secrets(b)).value_or(std::vector<std::string>{}), (std::vector<std::string>{"db/password", "empty"}));
    EXPECT_EQ(run(c.get_secret(b, "missing")).error().kind(), K::SecretNotFound);
    EXPECT_EQ(run(c.get_secret(unique("nob"), "x")).error().kind(), K::OstraxNotFound);
    ASSERT_TRUE(run(c.delete_secret(b, "db/password")));
    EXPECT_EQ(run(c.get_secret(b, "db/password")).error().kind(), K::SecretNotFound);
    EXPECT_EQ(run(c.delete_secret(b, "db/password")).error().kind(), K::SecretNotFound);
}

TEST_F(MemoryStore, SearchAndHistoryStreams) {
    auto c = client();
    const std::string b = unique("streams");
    ASSERT_TRUE(run(c.create_ostrax({b, std::nullopt, false, std::nullopt})));
    auto plain = run(c.search(b, query("", "x")));
    ASSERT_TRUE(plain) << plain.error().to_string();
    EXPECT_TRUE(plain->matches.empty());

    // Each path gets two answers, used in the order of the calls below: search first streams a
    // result and then returns 403, and bio first streams a version and then one with no begin
    // frame. Swapping calls on the same path would hand them the wrong answer.
    script({{{"path", "/ostraxes/" + b + "/search"},
             {"lines", {{{"type", "begin"}, {"name", "a.md"}},
                        {{"type", "match"}, {"line", 2}, {"column", 1}, {"text", "x"}},
                        {{"type", "end"}},
                        {{"type", "summary"}, {"stats", {{"filesScanned", 4}}}, {"truncated", true}}}}},
            {{"path", "/ostraxes/" + b + "/search"}, {"status", 403}, {"body", R"({"Code":"AccessDenied","Message":"prefix"})"}},
            {{"path", "/ostraxes/" + b + "/bio"},
             {"lines", {{{"type", "begin"}, {"key", "a.md"}},
                        {{"type", "version"}, {"version", {{"version", "v1"}, {"current", true}}}},
                        {{"type", "end"}, {"returned", 1}, {"totalVersions", 1}}}}},
            {{"path", "/ostraxes/" + b + "/bio"}, {"lines", {{{"type", "version"}}}}}});
    auto found = run(c.search(b, query("", "x")));
    ASSERT_TRUE(found) << found.error().to_string();
    // The outer list has one entry for the file between the begin and end frames, and its inner
    // list has the matching lines.
    ASSERT_EQ(found->matches.size(), 1u);
    EXPECT_EQ(found->matches[0].matches[0].line, 2);
    EXPECT_EQ(found->stats.files_scanned, 4);
    EXPECT_TRUE(found->truncated);
    EXPECT_EQ(run(c.search(b, query("outside/", "x"))).error().kind(), K::AccessDenied);

    auto bio = run(c.get_object_bio(b, "a.md", {}));
    ASSERT_TRUE(bio) << bio.error().to_string();
    EXPECT_EQ(bio->key, "a.md");
    ASSERT_EQ(bio->versions.size(), 1u);
    EXPECT_TRUE(bio->versions[0].current);
    // A version frame needs the begin frame that names its key; a stream out of order is an
    // invalid response and not an empty history.
    EXPECT_EQ(error_text(run(c.get_object_bio(b, "a.md", {}))), "invalid response: bio frame \"version\" before begin");
    auto plain_bio = run(c.get_object_bio(b, "k", {}));
    ASSERT_TRUE(plain_bio);
    EXPECT_EQ(plain_bio->key, "k");
}

// ---- Scoped credentials -----------------------------------------------------------------------------------

TEST_F(MemoryStore, MintedCredentialsReachTheirBucketOnly) {
    auto admin = client();
    const std::string mine = unique("mine");
    const std::string other = unique("other");
    ASSERT_TRUE(run(admin.create_ostrax({mine, std::nullopt, false, std::nullopt})));
    ASSERT_TRUE(run(admin.create_ostrax({other, std::nullopt, false, std::nullopt})));
    // The reset empties the log, so the token exchange is entry 0 below, but it also drops the two
    // ostraxes. Their buckets remain, and the next call puts the records back directly.
    store().reset();
    ASSERT_EQ(store().admin("POST", "/__admin/memory",
                            json{{"ostraxes", {{{"name", mine}, {"bucket", mine}, {"uuid", "u"}, {"createdAt", "t"},
                                                {"encryption", true}, {"compression", true}},
                                               {{"name", other}, {"bucket", other}, {"uuid", "u"}, {"createdAt", "t"},
                                                {"encryption", true}, {"compression", true}}}}}
                                .dump())
                  .status,
              200);

    auto scoped = run(mc::assume_scoped_credentials(config(store().endpoint() + "/", ""), kLongTerm, mine, 900, {}));
    ASSERT_TRUE(scoped) << scoped.error().to_string();
    EXPECT_TRUE(scoped->access_key.starts_with("ASIA"));
    auto log = requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["method"], "POST");
    EXPECT_EQ(log[0]["url"], "/");
    EXPECT_EQ(log[0]["signature"], "ok");
    EXPECT_EQ(log[0]["body"], mc::assume_role_body(mine, 900));
    EXPECT_EQ(log[0]["headers"]["content-type"], "application/x-www-form-urlencoded");
    EXPECT_FALSE(log[0]["headers"].contains("x-amz-security-token"));
    expect_token_exchange_signed(log[0]);
    // An empty region signs for us-east-1.
    EXPECT_NE(log[0]["headers"]["authorization"].get<std::string>().find("/us-east-1/sts/aws4_request"), std::string::npos);
    // The store works out the bucket and the 900 seconds from the request it received, so this
    // checks their meaning beside the exact body text above.
    EXPECT_EQ(memory_state()["assumeRole"], (json{{"bucket", mine}, {"durationSeconds", 900}}));

    auto c = client({scoped->access_key, scoped->secret_key, scoped->session_token});
    auto got = run(c.get_ostrax(mine));
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_TRUE(run(c.put_secret(mine, "k", Bytes::copy_from("v"))));
    // The other ostrax exists, so a missing one cannot explain the refusal; the scope does.
    // Listing is refused too, since it reaches past one bucket.
    EXPECT_EQ(run(c.get_ostrax(other)).error().kind(), K::AccessDenied);
    EXPECT_EQ(run(c.put_secret(other, "k", Bytes::copy_from("v"))).error().kind(), K::AccessDenied);
    EXPECT_EQ(run(c.list_ostraxes({})).error().kind(), K::AccessDenied);
    // Without its session token the minted key is refused.
    EXPECT_FALSE(run(client({scoped->access_key, scoped->secret_key, std::nullopt}).get_ostrax(mine)));
    // Minted credentials cannot mint more (the client refuses them with their token; without it
    // the service refuses the key).
    auto again = run(mc::assume_scoped_credentials(config(store().endpoint()),
                                                   {scoped->access_key, scoped->secret_key, std::nullopt}, mine,
                                                   std::nullopt, {}));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code(), "InvalidToken");
}

TEST_F(MemoryStore, ParentWithSessionTokenSendsNothing) {
    // The token alone marks the parent as temporary; the access and secret keys are the long-term
    // ones. The refusal happens in the client, as the empty log shows.
    auto r = run(mc::assume_scoped_credentials(config(store().endpoint()),
                                               {TestStore::ACCESS_KEY, TestStore::SECRET_KEY, "token"}, "bucket",
                                               std::nullopt, {}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), K::TemporaryParentCredentials);
    EXPECT_TRUE(requests().empty());
}

TEST_F(MemoryStore, TokenServiceAnswers) {
    const auto sts_doc = [](const std::string& code, const std::string& message) {
        return R"(<ErrorResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/"><Error><Type>Sender</Type><Code>)" + code +
               "</Code><Message>" + message + "</Message></Error><RequestId>r</RequestId></ErrorResponse>";
    };
    // Each call of mint below takes the next of these five answers, so the checks must keep the
    // same order as this list.
    script({{{"api", "sts"}, {"status", 403}, {"body", sts_doc("AccessDenied", "not allowed")}},
            {{"api", "sts"}, {"status", 400}, {"body", sts_doc("ValidationError", "too long")}},
            {{"api", "sts"}, {"status", 200}, {"body", "<AssumeRoleResponse><oops"}},
            {{"api", "sts"}, {"status", 200},
             {"body", "<R><AssumeRoleResult><Credentials><AccessKeyId>A</AccessKeyId><SecretAccessKey>S</SecretAccessKey>"
                      "<SessionToken>  </SessionToken></Credentials></AssumeRoleResult></R>"}},
            {{"api", "sts"}, {"status", 503}, {"body", "x"}, {"repeat", 100000}}});
    const auto mint = [] { return run(mc::assume_scoped_credentials(config(store().endpoint()), kLongTerm, "bucket", 60, {})); };
    EXPECT_EQ(mint().error().kind(), K::AccessDenied);
    EXPECT_EQ(error_text(mint()), "memory API error ValidationError: too long (http 400)");
    EXPECT_TRUE(error_text(mint()).starts_with("invalid response: assume-role response: Malformed XML. "));
    // A session token of blanks counts as missing: the answer has status 200, but credentials
    // without a token are refused.
    EXPECT_EQ(error_text(mint()), "invalid response: assume-role response: no SessionToken");
    auto big = mint();
    ASSERT_FALSE(big);
    // This body is no XML error document, so the code falls back to the standard phrase for 503,
    // and the message keeps 65536 of its 100000 bytes.
    EXPECT_EQ(big.error().code(), "Service Unavailable");
    EXPECT_EQ(big.error().message().size(), 64u * 1024);
    // Unscripted, the service checks the form and the policy and mints.
    EXPECT_TRUE(mint());
}

// ---- Nothing secret in the output ---------------------------------------------------------------------------

TEST_F(MemoryStore, NoSecretInStandardErrorOrLogRecords) {
    // Trace is the most detailed level, so records that a quieter setting would drop are captured
    // and searched too.
    auto capture = std::make_shared<orvek_base::log::CaptureSubscriber>(orvek_base::log::Level::Trace);
    orvek_base::log::ScopedSubscriber installed(capture);
    const std::string token = "SESSION-TOKEN-7f3a9";
    std::vector<std::string> shown;
    // Generic because the calls return results of different types. A success adds nothing; a
    // failure adds its display and its diagnostic form, since either could carry a secret.
    const auto note = [&](const auto& r) {
        if (!r) shown.push_back(r.error().to_string() + "\n" + r.error().debug_string());
    };
    testing::internal::CaptureStderr();
    {
        mc::ScopedLimits quick({mc::DEFAULT_ANSWER_LIMIT, 300ms});
        auto c = client({TestStore::ACCESS_KEY, TestStore::SECRET_KEY, token});
        shown.push_back(c.debug_string());
        const std::string b = unique("quiet");
        note(run(c.create_ostrax({b, std::nullopt, false, std::nullopt})));
        note(run(c.get_ostrax(unique("missing"))));
        // The path matches a part of the request's target, so the list call below hangs until the
        // 300 ms limit and yields a transport error to search.
        store().add_faults(json::array({{{"kind", "hang"}, {"path", "/_mem/v1/"}}}));
        note(run(c.list_secrets(b)));
        // Removes the hang; otherwise the calls below would time out and their own error texts
        // would go unsearched.
        store().reset();
        auto bad = client({TestStore::ACCESS_KEY, "wrong-secret", token});
        note(run(bad.get_ostrax(b)));
        auto scoped = run(mc::assume_scoped_credentials(config(store().endpoint()), kLongTerm, b, std::nullopt, {}));
        ASSERT_TRUE(scoped);
        shown.push_back(scoped->debug_string());
        note(run(mc::assume_scoped_credentials(config(store().endpoint()),
                                               {TestStore::ACCESS_KEY, TestStore::SECRET_KEY, token}, b, std::nullopt, {})));
        auto minted = client({scoped->access_key, scoped->secret_key, scoped->session_token});
        // Minted credentials used outside their bucket are denied, which adds an error raised
        // while the session token was in use.
        note(run(minted.get_ostrax(unique("elsewhere"))));
        shown.push_back(minted.debug_string());
        for (const std::string& secret : {scoped->secret_key, scoped->session_token}) {
            for (const auto& s : shown) EXPECT_EQ(s.find(secret), std::string::npos) << s;
        }
        const std::string err = testing::internal::GetCapturedStderr();
        for (const std::string& secret : {std::string(TestStore::SECRET_KEY), token, scoped->secret_key, scoped->session_token}) {
            EXPECT_EQ(err.find(secret), std::string::npos);
            for (const auto& s : shown) EXPECT_EQ(s.find(secret), std::string::npos) << s;
            // Records are searched in the message and in the value of each field, because the two
            // are kept apart and a secret could sit in either.
            for (const auto& rec : capture->records()) {
                EXPECT_EQ(rec.message.find(secret), std::string::npos) << rec.message;
                for (const auto& [k, v] : rec.fields) EXPECT_EQ(v.find(secret), std::string::npos) << k;
            }
        }
    }
    // The searches above would pass on an empty list. Three debug strings are added without
    // condition, so at least three of the noted calls must also have failed.
    EXPECT_GE(shown.size(), 6u);
}

}  // namespace
