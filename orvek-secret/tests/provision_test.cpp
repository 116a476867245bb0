// Provisioning over a scripted store: order and count of requests, the last grant winning,
// values refused on the way into the map, and the error texts, chains and debug forms.

#include <map>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "orvek_base/error.hpp"
#include "orvek_secret/provision.hpp"
#include "orvek_testing/run.hpp"

namespace orvek_secret {
namespace {

// Answers from a table of values; a name that maps to an error fails with it. Records every
// name it is asked for.
class ScriptedStore {
public:
    std::map<std::string, std::string> values;
    std::map<std::string, SecretError> errors;
    mutable std::vector<std::string> asked;

    boost::asio::awaitable<std::expected<Bytes, SecretError>> get(std::string name) const {
        asked.push_back(name);
        if (auto e = errors.find(name); e != errors.end()) co_return std::unexpected(e->second);
        if (auto v = values.find(name); v != values.end()) co_return Bytes::copy_from(std::string_view(v->second));
        co_return std::unexpected(SecretError::secret_not_found(name));
    }
};
static_assert(SecretStore<ScriptedStore>);

std::expected<ProvisionedEnv, SecretError> provision(const ScriptedStore& store, std::vector<Grant> grants) {
    boost::asio::io_context io;
    return orvek_testing::run(io, provision_env(store, std::move(grants)));
}

TEST(ProvisionEnv, FetchesEveryGrantInOrderAndTheLastGrantWins) {
    ScriptedStore store;
    store.values = {{"x", "ex"}, {"y", "why"}, {"z", ""}};
    auto env = provision(store, {{"B", "y"}, {"A", "x"}, {"a", "x"}, {"B", "z"}});
    ASSERT_TRUE(env) << env.error().to_string();
    // Byte order of the names, and one request per grant.
    EXPECT_EQ(*env, (ProvisionedEnv{{"A", "ex"}, {"B", ""}, {"a", "ex"}}));
    EXPECT_EQ(store.asked, (std::vector<std::string>{"y", "x", "x", "z"}));

    ScriptedStore untouched;
    auto none = provision(untouched, {});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(untouched.asked.empty());
}

TEST(ProvisionEnv, TheFirstFailureEndsTheRun) {
    ScriptedStore store;
    store.values = {{"one", "1"}, {"three", "3"}};
    store.errors.emplace("two", SecretError::http(403, "denied"));
    auto env = provision(store, {{"A", "one"}, {"B", "two"}, {"C", "three"}});
    ASSERT_FALSE(env);
    EXPECT_EQ(env.error().to_string(), "secret store returned HTTP 403: denied");
    EXPECT_EQ(store.asked, (std::vector<std::string>{"one", "two"}));
}

TEST(ProvisionEnv, ValuesAnEnvironmentCannotHoldAreRefusedWithoutShowingThem) {
    struct Case {
        std::string value;
        const char* error;  // nullptr: taken
    };
    const Case cases[] = {
        {"plain", nullptr},
        {"with\nline break and \xc3\xa9", nullptr},
        {std::string(MAX_SECRET_VALUE, 'v'), nullptr},
        {std::string("\xff\xfe"), "secret 'k' is not valid UTF-8"},
        {std::string("ab\0cd", 5), "secret 'k' holds a NUL byte, which an environment variable cannot carry"},
        {std::string(MAX_SECRET_VALUE + 1, 'v'), "secret 'k' is larger than 1 MiB"},
    };
    for (const auto& c : cases) {
        ScriptedStore store;
        store.values = {{"k", c.value}};
        auto env = provision(store, {{"V", "k"}});
        if (!c.error) {
            ASSERT_TRUE(env) << env.error().to_string();
            EXPECT_EQ(env->at("V"), c.value);
            continue;
        }
        ASSERT_FALSE(env) << c.error;
        EXPECT_EQ(env.error().kind(), SecretError::Kind::Other);
        EXPECT_EQ(env.error().to_string(), c.error);
    }
}

TEST(SecretError, TextsChainsAndDebugForms) {
    using orvek_base::chain_texts;
    const auto connection = SecretError::connection({zelto::http::HttpError::Kind::Refused, "connection refused"});
    EXPECT_EQ(connection.to_string(), "secret store connection error: connection refused");
    ASSERT_NE(connection.source(), nullptr);
    EXPECT_EQ(connection.source()->to_string(), "connection refused");
    EXPECT_EQ(connection.debug_string(), R"(Connection(HttpError { kind: Refused, message: "connection refused" }))");

    const auto http = SecretError::http(500, "");
    EXPECT_EQ(http.to_string(), "secret store returned HTTP 500: ");
    EXPECT_EQ(http.source(), nullptr);
    EXPECT_EQ(SecretError::http(403, "denied").debug_string(), R"(Http { status: 403, message: "denied" })");

    const auto missing = SecretError::secret_not_found("db/password");
    EXPECT_EQ(missing.to_string(), "secret not found: db/password");
    EXPECT_EQ(missing.debug_string(), R"(SecretNotFound("db/password"))");

    EXPECT_EQ(SecretError::io(std::make_error_code(std::errc::broken_pipe)).to_string(),
              "I/O error: Broken pipe (os error 32)");

    // Other shows the wrapped error's message, and the wrapped error is its first cause.
    const auto inner = orvek_base::share_error(orvek_base::ContextError(
        "Memory Bucket missing", orvek_base::share_error(orvek_base::MessageError("404"))));
    const auto other = SecretError::other(inner);
    EXPECT_EQ(other.to_string(), "Memory Bucket missing");
    EXPECT_EQ(other.source(), inner.get());
    EXPECT_EQ(chain_texts(other), (std::vector<std::string>{"Memory Bucket missing", "404"}));
}

}  // namespace
}  // namespace orvek_secret
