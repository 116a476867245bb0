// The connection options of the management commands: defaults, environment fallbacks and help,
// refused values, the order of the conversions' errors, the warning for secrets given on the
// command line, and the redacted debug form.

#include <algorithm>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "commands/mem_conn.hpp"
#include "orvek_testing/run.hpp"
#include "support.hpp"

namespace orvek::mem_conn {
namespace {

using orvek::testing::argv_of;
using orvek::testing::CleanEnv;
using orvek::testing::ScopedEnv;
using orvek::testing::TempDir;

// Built once and shared by the tests. The options come from ConnArgs::augment_args itself, so the
// tests run against the real definitions and not a copy of them.
const argparse::Command& command() {
    static const argparse::Command c = [] {
        argparse::Command c;
        c.name = "orvek test";
        c.about = "A command with the connection options";
        ConnArgs::augment_args(c);
        return c;
    }();
    return c;
}

// The parsed options, or the first line of the parser's report.
std::expected<ConnArgs, std::string> parse(const std::vector<std::string>& args) {
    // Two stages that fail separately: the parser applies the command line, the variables and the
    // defaults, then from_matches turns the matches into typed fields.
    auto m = argparse::parse(command(), argv_of(args));
    // Reports can run over several lines. If there is no newline, find returns npos and substr
    // keeps the whole text.
    if (!m) return std::unexpected(m.error().text.substr(0, m.error().text.find('\n')));
    return ConnArgs::from_matches(*m);
}

// For command lines that are expected to be good. The exception makes GoogleTest fail the test
// with the parser's message, which saves a check at each call.
ConnArgs parsed(const std::vector<std::string>& args) {
    auto c = parse(args);
    if (!c) throw std::runtime_error(c.error());
    return std::move(*c);
}

template <typename T>
T run(boost::asio::awaitable<T> task) {
    // A static inside a template exists once per T, so tasks with the same result type share a
    // context and it outlives each of them.
    static boost::asio::io_context io;
    return orvek_testing::run(io, std::move(task));
}

TEST(ConnArgs, DefaultsAndEnvironment) {
    // The defaults below hold only while none of the connection variables is set in the
    // environment.
    CleanEnv clean;
    auto plain = parsed({"--endpoint-url", "https://e.example:9000"});
    EXPECT_EQ(plain.endpoint_url, "https://e.example:9000");
    // The region has a default, while the endpoint has none and had to be given.
    EXPECT_EQ(plain.region, "us-east-1");
    EXPECT_FALSE(plain.access_key || plain.secret_key || plain.session_token || plain.credentials_file ||
                 plain.tls_ca_file || plain.tls_server_name);

    // These stay set until the test ends, so they are still in force when the flags are tried
    // against them further down.
    ScopedEnv e{"ORVEK_ENDPOINT_URL", "http://from-env"};
    ScopedEnv r{"ORVEK_REGION", "eu-west-1"};
    ScopedEnv a{"ORVEK_ACCESS_KEY", "AK"};
    ScopedEnv s{"ORVEK_SECRET_KEY", "SK"};
    ScopedEnv t{"ORVEK_SESSION_TOKEN", "T"};
    ScopedEnv f{"ORVEK_CREDENTIALS_FILE", "/c.json"};
    ScopedEnv ca{"ORVEK_TLS_CA_FILE", "/ca.pem"};
    ScopedEnv n{"ORVEK_TLS_SERVER_NAME", "store.test"};
    // No arguments at all: a variable is enough to satisfy even the required endpoint.
    auto env = parsed({});
    EXPECT_EQ(env.endpoint_url, "http://from-env");
    EXPECT_EQ(env.region, "eu-west-1");
    EXPECT_EQ(env.access_key, "AK");
    EXPECT_EQ(env.secret_key, "SK");
    EXPECT_EQ(env.session_token, "T");
    EXPECT_EQ(env.credentials_file, std::filesystem::path("/c.json"));
    EXPECT_EQ(env.tls_ca_file, std::filesystem::path("/ca.pem"));
    EXPECT_EQ(env.tls_server_name, "store.test");

    // The command line wins over the variable.
    auto both = parsed({"--endpoint-url", "http://flag", "--region", "ap-1", "--tls-server-name", "other.test"});
    EXPECT_EQ(both.endpoint_url, "http://flag");
    EXPECT_EQ(both.region, "ap-1");
    EXPECT_EQ(both.tls_server_name, "other.test");
    // An empty value on the command line is kept (and refused later, when a client is built).
    EXPECT_EQ(parsed({"--endpoint-url", ""}).endpoint_url, "");
}

TEST(ConnArgs, RefusedCommandLines) {
    CleanEnv clean;
    // The endpoint is what is missing here, since the region falls back to its default.
    EXPECT_EQ(parse({}).error(), "error: the following required arguments were not provided:");
    // Three ways to miss a bare DNS name: a label starting with a hyphen, an underscore, and a URL
    // in place of a name.
    for (const std::string bad : {"-lead.example", "under_score.example", "https://x"}) {
        // The value is joined with "=" so that the one starting with a hyphen is read as a value
        // and not as another option.
        auto r = parse({"--endpoint-url", "http://e", "--tls-server-name=" + bad});
        ASSERT_FALSE(r) << bad;
        EXPECT_TRUE(r.error().starts_with("error: invalid value '" + bad + "' for '--tls-server-name <TLS_SERVER_NAME>': "))
            << r.error();
        EXPECT_NE(r.error().find("bare DNS name"), std::string::npos) << r.error();
    }
    // A value from the environment goes through the same check as one from the command line.
    ScopedEnv n{"ORVEK_TLS_SERVER_NAME", "bad_name"};
    EXPECT_FALSE(parse({"--endpoint-url", "http://e"}));

    // A parse that lets a required value through absent is reported by its field name.
    argparse::Command only_endpoint;
    // A hand-made command that declares the endpoint as optional and leaves the region out.
    // Parsing then succeeds with values missing, which is the only way to reach from_matches' own
    // checks.
    only_endpoint.name = "x";
    only_endpoint.args.push_back(argparse::Arg::option("endpoint_url", "endpoint-url", "E"));
    auto m = argparse::parse(only_endpoint, argv_of({}));
    ASSERT_TRUE(m);
    EXPECT_EQ(ConnArgs::from_matches(*m).error(), "the following required argument was not provided: endpoint_url");
    m = argparse::parse(only_endpoint, argv_of({"--endpoint-url", "http://e"}));
    ASSERT_TRUE(m);
    // With the endpoint present the next required field is reported, so the endpoint is checked
    // before the region. No default helps here, because this command never declared the region.
    EXPECT_EQ(ConnArgs::from_matches(*m).error(), "the following required argument was not provided: region");
}

TEST(ConnArgs, HelpListsOptionsVariablesAndDefault) {
    const std::string help = argparse::render_help(command(), false);
    const std::vector<std::string> lines = {
        "--endpoint-url <ENDPOINT_URL>",
        "S3/Memory API endpoint URL (e.g. https://talvik.example.com:9000) [env: ORVEK_ENDPOINT_URL]",
        "--region <REGION>",
        "Region for SigV4 signing [env: ORVEK_REGION] [default: us-east-1]",
        "--access-key <ACCESS_KEY>",
        "Access key. Defaults to ORVEK_ACCESS_KEY [env: ORVEK_ACCESS_KEY]",
        "--secret-key <SECRET_KEY>",
        "Secret key. Defaults to ORVEK_SECRET_KEY [env: ORVEK_SECRET_KEY]",
        "--session-token <SESSION_TOKEN>",
        "Optional session token. Defaults to ORVEK_SESSION_TOKEN [env: ORVEK_SESSION_TOKEN]",
        "--credentials-file <CREDENTIALS_FILE>",
        "JSON credentials file, used when no access key and secret key are given. Read again on every connection, so "
        "a rotated file is picked up. Defaults to ORVEK_CREDENTIALS_FILE [env: ORVEK_CREDENTIALS_FILE]",
        "--tls-ca-file <TLS_CA_FILE>",
        "PEM file of CA certificates to trust for the endpoint, in addition to the system roots. Defaults to "
        "ORVEK_TLS_CA_FILE [env: ORVEK_TLS_CA_FILE]",
        "--tls-server-name <TLS_SERVER_NAME>",
        "Host name the endpoint's TLS certificate names, when it differs from the host in --endpoint-url. The endpoint "
        "is addressed by this name and dialed at the address in --endpoint-url. Defaults to ORVEK_TLS_SERVER_NAME "
        "[env: ORVEK_TLS_SERVER_NAME]",
    };
    // Each search starts where the previous match ended, so the loop checks the order of the
    // entries as well as their presence, and ties each description to the option above it.
    std::size_t at = 0;
    for (const auto& l : lines) {
        const auto found = help.find(l, at);
        ASSERT_NE(found, std::string::npos) << l << "\n" << help;
        at = found + l.size();
    }
}

TEST(ConnArgs, Conversions) {
    CleanEnv clean;
    TempDir dir;
    // Starts out valid and is overwritten further down to imitate a rotation.
    const auto file = dir.write("c.json", R"({"access_key_id":"AK1","secret_access_key":"SK1"})");

    // The credentials file does not exist, so success proves that a complete key pair is used
    // without opening the file.
    auto keys = parsed({"--endpoint-url", "http://127.0.0.1:9", "--access-key", "AK", "--secret-key", "SK",
                        "--credentials-file", "/missing.json"});
    auto creds = keys.credentials();
    ASSERT_TRUE(creds);
    EXPECT_EQ(*creds, (MemoryCredentials{"AK", "SK", std::nullopt}));

    auto with_file = parsed({"--endpoint-url", "http://127.0.0.1:9", "--credentials-file", file.string(),
                             "--tls-ca-file", "/ca.pem", "--tls-server-name", "store.test"});
    // Certificate checking stays on unless it is turned off explicitly. Neither a CA file nor a
    // server name affects it.
    const TlsOptions tls = with_file.tls();
    EXPECT_EQ(tls.ca_file, std::filesystem::path("/ca.pem"));
    EXPECT_EQ(tls.server_name, "store.test");
    EXPECT_FALSE(tls.insecure_skip_verify);

    // The file is read on every call: a rotation between two clients is picked up.
    with_file.tls_ca_file.reset();
    with_file.tls_server_name.reset();
    auto first = with_file.client();
    ASSERT_TRUE(first) << orvek_base::chain_string(*first.error());
    (void)dir.write("c.json", "{ not json");
    auto second = with_file.client();
    ASSERT_FALSE(second);
    // Only the beginning is compared, since the temporary path follows it.
    EXPECT_TRUE(second.error()->to_string().starts_with("parsing credentials file ")) << second.error()->to_string();

    // `client` reports the credentials first, `assume_scoped` the endpoint first.
    auto nothing = parsed({"--endpoint-url", ""});
    EXPECT_EQ(nothing.client().error()->to_string(),
              "no credentials: set ORVEK_ACCESS_KEY and ORVEK_SECRET_KEY, or ORVEK_CREDENTIALS_FILE");
    EXPECT_EQ(run(nothing.assume_scoped("bucket", std::nullopt)).error()->to_string(), "URI could not be parsed: ");
    // With keys supplied the credentials step passes, and the same empty endpoint is now what
    // client() reports.
    auto empty_url = parsed({"--endpoint-url", "", "--access-key", "AK", "--secret-key", "SK"});
    EXPECT_EQ(empty_url.client().error()->to_string(), "URI could not be parsed: ");
    EXPECT_EQ(build_client("", "us-east-1", {"AK", "SK", {}}, {}).error()->to_string(), "URI could not be parsed: ");
    // This parses as a URI but has an empty host, so it fails at a later check than the empty
    // string does.
    EXPECT_EQ(build_client("file:///x", "us-east-1", {"AK", "SK", {}}, {}).error()->to_string(),
              "invalid endpoint: endpoint has no host");
    // The origin keeps the scheme and host, and drops the path and the port, 443 being the default
    // for https. An empty region is no obstacle to building a client.
    auto built = build_client("https://h.example:443/p", "", {"AK", "SK", {}}, {});
    ASSERT_TRUE(built);
    EXPECT_EQ(built->origin(), "https://h.example");

    auto temporary = parsed({"--endpoint-url", "http://127.0.0.1:9", "--access-key", "AK", "--secret-key", "SK",
                             "--session-token", "T"});
    // The session token marks the parent credentials as temporary. Getting this message and not a
    // connection error shows that they are refused before any request is made.
    EXPECT_EQ(run(temporary.assume_scoped("bucket", 60)).error()->to_string(),
              "minting scoped credentials from temporary (session-token) parent credentials is not supported; use "
              "long-term credentials");
}

TEST(ConnArgs, SecretsOnTheCommandLineDrawOneWarning) {
    CleanEnv clean;
    ::testing::internal::CaptureStderr();
    // The access key is on the command line too, but it is an identifier and not a secret, so it
    // must not add a warning.
    auto c = parsed({"--endpoint-url", "http://e", "--access-key", "AK", "--secret-key", "s3cr3t-value",
                     "--session-token", "t0ken-value"});
    const std::string warned = ::testing::internal::GetCapturedStderr();
    // The warning does not change the result: the value is still used.
    EXPECT_EQ(c.secret_key, "s3cr3t-value");
    EXPECT_NE(warned.find("--secret-key"), std::string::npos) << warned;
    EXPECT_NE(warned.find("ORVEK_SECRET_KEY"), std::string::npos) << warned;
    EXPECT_NE(warned.find("--session-token"), std::string::npos) << warned;
    EXPECT_NE(warned.find("ORVEK_SESSION_TOKEN"), std::string::npos) << warned;
    // One line for each secret given, so two here.
    EXPECT_EQ(std::count(warned.begin(), warned.end(), '\n'), 2);
    // The warning may name the option and the variable to use instead, but must never repeat the
    // value, or it would spread the secret to logs.
    EXPECT_EQ(warned.find("s3cr3t-value"), std::string::npos);
    EXPECT_EQ(warned.find("t0ken-value"), std::string::npos);

    // From the environment, or the access key alone, nothing is said.
    ScopedEnv s{"ORVEK_SECRET_KEY", "s3cr3t-value"};
    ScopedEnv t{"ORVEK_SESSION_TOKEN", "t0ken-value"};
    ::testing::internal::CaptureStderr();
    (void)parsed({"--endpoint-url", "http://e", "--access-key", "AK"});
    // The capture has to be wholly empty, so any other output on stderr during parsing would fail
    // this as well.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(ConnArgs, DebugFormHidesSecrets) {
    CleanEnv clean;
    // Set through the environment so that parsing prints no warning during this test.
    ScopedEnv s{"ORVEK_SECRET_KEY", "s3cr3t-value"};
    ScopedEnv t{"ORVEK_SESSION_TOKEN", "t0ken-value"};
    const std::string form = parsed({"--endpoint-url", "http://e", "--access-key", "AK"}).debug_string();
    EXPECT_EQ(form.find("s3cr3t-value"), std::string::npos) << form;
    EXPECT_EQ(form.find("t0ken-value"), std::string::npos) << form;
    // Looking for the placeholder matters as well: a form that simply left the fields out would
    // pass the two checks above.
    EXPECT_NE(form.find(R"(secret_key: "<redacted>")"), std::string::npos) << form;
    EXPECT_NE(form.find(R"(session_token: "<redacted>")"), std::string::npos) << form;
    EXPECT_NE(form.find(R"(access_key: "AK")"), std::string::npos) << form;
}

}  // namespace
}  // namespace orvek::mem_conn
