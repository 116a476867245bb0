// The HTTP secret store against the test store's secret-store stub: the token header, the
// answers the protocol names (404, 403, 500, 204), a redirect not followed, a store that never
// answers, oversize values and error bodies, names refused before any request, and
// provisioning end to end.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvek_secret/http_store.hpp"
#include "orvek_secret/provision.hpp"
#include "orvek_testing/run.hpp"
#include "orvek_testing/test_store.hpp"

namespace orvek_secret {
namespace {

using nlohmann::json;
using orvek_testing::TestStore;
using K = SecretError::Kind;
using namespace std::chrono_literals;

constexpr const char* kToken = "vault-test-token";

TestStore& store() { return TestStore::shared(); }

std::string vault_endpoint() { return store().endpoint() + "/_vault"; }

void set_secrets(const json& secrets) {
    auto a = store().admin("POST", "/__admin/vault", json{{"secrets", secrets}}.dump());
    ASSERT_EQ(a.status, 200) << a.body;
}

void script(const json& answers) {
    auto a = store().admin("POST", "/__admin/vault/answers", answers.dump());
    ASSERT_EQ(a.status, 200) << a.body;
}

json vault_log() { return json::parse(store().admin("GET", "/__admin/vault").body)["log"]; }

class HttpStore : public ::testing::Test {
protected:
    void SetUp() override { store().reset(); }
    void TearDown() override { store().reset(); }

    HttpSecretStore make(std::string endpoint, std::string token = kToken,
                         std::chrono::milliseconds timeout = HTTP_STORE_TIMEOUT) {
        auto s = HttpSecretStore::create(std::move(endpoint), std::move(token), timeout);
        if (!s) throw std::runtime_error(s.error().to_string());
        return std::move(*s);
    }

    std::expected<std::string, SecretError> get(const HttpSecretStore& s, std::string name) {
        auto r = orvek_testing::run(io_, s.get(std::move(name)));
        if (!r) return std::unexpected(std::move(r.error()));
        return r->to_string();
    }

    std::expected<ProvisionedEnv, SecretError> provision(const HttpSecretStore& s, std::vector<Grant> grants) {
        return orvek_testing::run(io_, provision_env(s, std::move(grants)));
    }

    boost::asio::io_context io_;
};

TEST_F(HttpStore, SendsTheTokenAsABearerAndReturnsTheBodyUnchanged) {
    set_secrets({{"alpha", "  value with spaces\n"}, {"team/alpha", "t"}, {"bin", {{"base64", "AAH/"}}}});
    auto s = make(vault_endpoint() + "///");
    EXPECT_EQ(get(s, "alpha"), "  value with spaces\n");
    EXPECT_EQ(get(s, "team/alpha"), "t");
    EXPECT_EQ(get(s, "bin"), std::string("\0\1\xff", 3));
    auto log = vault_log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0]["url"], "/_vault/v1/secret/alpha");
    EXPECT_EQ(log[0]["authorization"], std::string("Bearer ") + kToken);
    EXPECT_EQ(log[1]["url"], "/_vault/v1/secret/team%2Falpha");

    // Another token is refused by the store; no error form shows what was sent.
    auto wrong = make(vault_endpoint(), "not-the-token s3cr3t");
    auto refused = get(wrong, "alpha");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "secret store returned HTTP 403: permission denied");
    EXPECT_EQ(refused.error().debug_string().find("s3cr3t"), std::string::npos);
    EXPECT_EQ(wrong.debug_string().find("s3cr3t"), std::string::npos);
    EXPECT_EQ(vault_log().back()["authorization"], "Bearer not-the-token s3cr3t");

    // An empty token still sends the header (the store sees the word alone: it trims).
    auto empty = make(vault_endpoint(), "");
    EXPECT_FALSE(get(empty, "alpha"));
    EXPECT_EQ(vault_log().back()["authorization"], "Bearer");
}

TEST_F(HttpStore, AnswersOfTheProtocol) {
    struct Case {
        json answer;
        std::optional<K> kind;  // none: a value
        std::string text;       // the value, or the error's text
    };
    const Case cases[] = {
        {{{"status", 404}, {"body", "no such secret, and a body"}}, K::SecretNotFound, "secret not found: k"},
        {{{"status", 403}, {"body", "denied"}}, K::Http, "secret store returned HTTP 403: denied"},
        {{{"status", 500}}, K::Http, "secret store returned HTTP 500: "},
        // "bad \xff byte": the byte that is not UTF-8 becomes U+FFFD.
        {{{"status", 503}, {"base64", "YmFkIP8gYnl0ZQ=="}}, K::Http, "secret store returned HTTP 503: bad \xef\xbf\xbd byte"},
        {{{"status", 204}}, std::nullopt, ""},
        {{{"status", 200}, {"body", ""}}, std::nullopt, ""},
        // A redirect is an answer like any other: not followed.
        {{{"status", 307}, {"headers", {{"Location", "/_vault/v1/secret/other"}}}, {"body", "moved"}},
         K::Http, "secret store returned HTTP 307: moved"},
    };
    set_secrets({{"other", "not to be reached"}});
    auto s = make(vault_endpoint());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.dump());
        store().admin("POST", "/__admin/reset");
        set_secrets({{"other", "not to be reached"}});
        script(json::array({c.answer}));
        auto r = get(s, "k");
        if (!c.kind) {
            ASSERT_TRUE(r) << r.error().to_string();
            EXPECT_EQ(*r, c.text);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), c.kind);
            EXPECT_EQ(r.error().to_string(), c.text);
        }
        EXPECT_EQ(vault_log().size(), 1u);
    }
}

TEST_F(HttpStore, ErrorBodiesAreBoundedAndEscaped) {
    const std::string forged = "denied\nError: forged line\x1b[2J\t";
    script(json::array({{{"status", 500}, {"body", forged + std::string(10000, 'x')}}}));
    auto s = make(vault_endpoint());
    auto r = get(s, "k");
    ASSERT_FALSE(r);
    const std::string text = r.error().to_string();
    EXPECT_TRUE(text.starts_with("secret store returned HTTP 500: denied\\x0aError: forged line\\x1b[2J\\x09xxx")) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos);
    const std::string prefix = "secret store returned HTTP 500: ";
    // 4 KiB of the body, each of the three controls grown by three bytes.
    EXPECT_EQ(text.size(), prefix.size() + HTTP_STORE_ERROR_BODY_LIMIT + 3 * 3);
}

TEST_F(HttpStore, OversizeValuesFailWhileTheyAreRead) {
    auto s = make(vault_endpoint());
    const std::string kib(1024, 'v');
    script(json::array({{{"body", kib}, {"repeat", 1024}}}));
    EXPECT_EQ(get(s, "k"), std::string(1 << 20, 'v'));
    // With a length, and without one (read until it passes the limit).
    for (bool chunked : {false, true}) {
        SCOPED_TRACE(chunked);
        script(json::array({{{"body", kib}, {"repeat", 64 * 1024}, {"chunked", chunked}}}));
        auto r = get(s, "k");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), K::Other);
        EXPECT_EQ(r.error().to_string(), "secret 'k' is larger than 1 MiB");
    }
}

TEST_F(HttpStore, AStoreThatNeverAnswersIsAConnectionError) {
    script(json::array({{{"hang", true}}}));
    auto s = make(vault_endpoint(), kToken, 1500ms);
    const auto start = std::chrono::steady_clock::now();
    auto r = get(s, "k");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), K::Connection);
    EXPECT_EQ(r.error().http_error().kind, zelto::http::HttpError::Kind::Timeout);
    EXPECT_TRUE(r.error().to_string().starts_with("secret store connection error: ")) << r.error().to_string();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1400ms);

    // Nothing listening: refused.
    const auto port = store().open_listener();
    store().close_listener(port);
    auto gone = make(TestStore::endpoint_of(port) + "/_vault");
    auto refused = get(gone, "k");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), K::Connection);
}

TEST_F(HttpStore, NamesThatAddressAnotherResourceAreRefusedWithoutARequest) {
    set_secrets({{"k", "v"}});
    auto s = make(vault_endpoint());
    for (const std::string name : {".", "..", ""}) {
        auto r = get(s, name);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().kind(), K::Other);
        EXPECT_EQ(r.error().to_string(), "invalid secret name '" + name + "'");
    }
    EXPECT_TRUE(vault_log().empty());
}

TEST_F(HttpStore, ProvisionsEndToEnd) {
    set_secrets({{"x", "ex"}, {"y", "why"}, {"nul", {{"base64", "YQBi"}}}, {"latin", {{"base64", "//4="}}}});
    auto s = make(vault_endpoint());
    auto env = provision(s, {{"A", "x"}, {"B", "x"}, {"A", "y"}});
    ASSERT_TRUE(env) << env.error().to_string();
    EXPECT_EQ(*env, (ProvisionedEnv{{"A", "why"}, {"B", "ex"}}));
    EXPECT_EQ(vault_log().size(), 3u);

    auto nul = provision(s, {{"A", "nul"}});
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().to_string(), "secret 'nul' holds a NUL byte, which an environment variable cannot carry");
    auto latin = provision(s, {{"A", "latin"}});
    ASSERT_FALSE(latin);
    EXPECT_EQ(latin.error().to_string(), "secret 'latin' is not valid UTF-8");

    // The second of three missing: the third is never asked for.
    store().admin("POST", "/__admin/reset");
    set_secrets({{"x", "ex"}, {"z", "zed"}});
    auto stopped = provision(s, {{"A", "x"}, {"B", "missing"}, {"C", "z"}});
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().to_string(), "secret not found: missing");
    auto log = vault_log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1]["name"], "missing");
}

TEST_F(HttpStore, AnUnusableEndpointFailsAtTheFirstRequestOnly) {
    auto s = make("127.0.0.1:8080");
    auto none = provision(s, {});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    auto r = get(s, "k");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "invalid store endpoint: relative URL without a base");
    EXPECT_EQ(get(make("localhost:8080"), "k").error().to_string(), "store endpoint cannot be a base");
}

TEST_F(HttpStore, WarnsWhenTheTokenWouldCrossTheNetworkInClear) {
    EXPECT_FALSE(make(vault_endpoint()).cleartext_warning());
    EXPECT_FALSE(make("http://localhost:8200").cleartext_warning());
    EXPECT_FALSE(make("https://vault.example").cleartext_warning());
    EXPECT_FALSE(make("not a url").cleartext_warning());
    auto warning = make("http://vault.example:8200/", "tok3n").cleartext_warning();
    ASSERT_TRUE(warning);
    EXPECT_NE(warning->find("http://vault.example:8200"), std::string::npos) << *warning;
    EXPECT_EQ(warning->find("tok3n"), std::string::npos);

    // A password in the endpoint's user part is shown nowhere.
    const auto with_password = make("http://admin:hunter2@vault.example:8200/v1", "tok3n");
    warning = with_password.cleartext_warning();
    ASSERT_TRUE(warning);
    EXPECT_NE(warning->find("vault.example:8200"), std::string::npos) << *warning;
    EXPECT_EQ(warning->find("hunter2"), std::string::npos) << *warning;
    EXPECT_EQ(with_password.debug_string().find("hunter2"), std::string::npos) << with_password.debug_string();
}

}  // namespace
}  // namespace orvek_secret
