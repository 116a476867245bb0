/*
 * Carries connection settings from the command line to a usable Memory API client. args() declares
 * the options, from_matches() copies the parsed values into a ConnArgs, and client() or
 * assume_scoped() turns those into a client or into bucket credentials. Both of these go through
 * the same endpoint, credential and TLS helpers, so they read the settings alike. Errors of the
 * client library are converted to the shared ErrorPtr on the way out, while from_matches() reports
 * plain text for the argument parser to show.
 */
#include "commands/mem_conn.hpp"

#include <fmt/format.h>

#include "mount/cli.hpp"
#include "common/cmd_util.hpp"
#include "common/debug_form.hpp"
#include "orvek_client/endpoint_config.hpp"

namespace orvek::mem_conn {

namespace {

using argparse::Arg;
namespace mc = orvek_client::memory_client;
namespace ec = orvek_client::endpoint_config;

// Used by both build_client and assume_scoped, so a bad URL gives the same error on either path.
// The region is set first and the parsed endpoint is then attached to it.
std::expected<ec::EndpointConfig, orvek_base::ErrorPtr> endpoint_config(const std::string& endpoint_url,
                                                                        const std::string& region) {
    auto uri = ec::Uri::new_from_str(endpoint_url);
    if (!uri) return std::unexpected(orvek_base::share_error(std::move(uri.error())));
    return ec::EndpointConfig::make(region).with_endpoint(std::move(*uri));
}

template <typename T>
std::optional<T> value_of(const argparse::Matches& m, std::string_view id) {
    return m.get<T>(id);
}

// Shows whether a value was given but nothing about it: the fixed text does not even give away its
// length.
std::string redacted(const std::optional<std::string>& v) {
    return v ? std::string("\"<redacted>\"") : std::string(orvek_base::text::kAbsent);
}

}  // namespace

void warn_if_on_command_line(const argparse::Matches& m, std::string_view id, std::string_view option,
                             std::string_view instead) {
    const auto* v = m.values(id);
    // The parser records where a value came from, and only the first value is examined. With
    // ORVEK_SECRET_KEY set and no --secret-key given, from_env is true and nothing is printed; an
    // absent option is silent as well.
    if (!v || v->empty() || v->front().from_env || v->front().from_default) return;
    cmd_util::notice(
        fmt::format("warning: {} on the command line can be read by other local users; {}\n", option, instead));
}

// The ids given here are the keys that from_matches looks up, so renaming one means changing both
// places. An id must also differ from those of the commands that add these options, such as
// "object" and "limit" in the history command.
std::vector<Arg> ConnArgs::args() {
    std::vector<Arg> a;
    a.push_back(Arg::option("endpoint_url", "endpoint-url", "ENDPOINT_URL")
                    .with_env("ORVEK_ENDPOINT_URL")
                    .as_required()
                    .with_help("S3/Memory API endpoint URL (e.g. https://talvik.example.com:9000)"));
    // The default means an ordinary parse has a region even when neither the option nor the
    // variable is given.
    a.push_back(Arg::option("region", "region", "REGION")
                    .with_env("ORVEK_REGION")
                    .with_default(DEFAULT_REGION)
                    .with_help("Region for SigV4 signing"));
    a.push_back(Arg::option("access_key", "access-key", "ACCESS_KEY")
                    .with_env("ORVEK_ACCESS_KEY")
                    .with_help("Access key. Defaults to ORVEK_ACCESS_KEY"));
    a.push_back(Arg::option("secret_key", "secret-key", "SECRET_KEY")
                    .with_env("ORVEK_SECRET_KEY")
                    .with_help("Secret key. Defaults to ORVEK_SECRET_KEY"));
    a.push_back(Arg::option("session_token", "session-token", "SESSION_TOKEN")
                    .with_env("ORVEK_SESSION_TOKEN")
                    .with_help("Optional session token. Defaults to ORVEK_SESSION_TOKEN"));
    a.push_back(Arg::option("credentials_file", "credentials-file", "CREDENTIALS_FILE")
                    .as_path()
                    .with_parser(argparse::path_parser())
                    .with_env("ORVEK_CREDENTIALS_FILE")
                    .with_help("JSON credentials file, used when no access key and secret key are given. Read again "
                               "on every connection, so a rotated file is picked up. Defaults to "
                               "ORVEK_CREDENTIALS_FILE"));
    a.push_back(Arg::option("tls_ca_file", "tls-ca-file", "TLS_CA_FILE")
                    .as_path()
                    .with_parser(argparse::path_parser())
                    .with_env("ORVEK_TLS_CA_FILE")
                    .with_help("PEM file of CA certificates to trust for the endpoint, in addition to the system "
                               "roots. Defaults to ORVEK_TLS_CA_FILE"));
    a.push_back(Arg::option("tls_server_name", "tls-server-name", "TLS_SERVER_NAME")
                    .with_parser(argparse::value_parser(cli::parse_tls_server_name))
                    .with_env("ORVEK_TLS_SERVER_NAME")
                    .with_help("Host name the endpoint's TLS certificate names, when it differs from the host in "
                               "--endpoint-url. The endpoint is addressed by this name and dialed at the address in "
                               "--endpoint-url. Defaults to ORVEK_TLS_SERVER_NAME"));
    return a;
}

void ConnArgs::augment_args(argparse::Command& command) {
    // The loop keeps the temporary vector alive until it ends, so its elements can be moved out
    // instead of copied.
    for (auto& a : args()) command.args.push_back(std::move(a));
}

// Copies values out of the matches, so the result does not depend on them afterwards. Only the
// endpoint and region are required here; the others stay empty when absent, and whether the
// credentials suffice is settled later, in credentials().
std::expected<ConnArgs, std::string> ConnArgs::from_matches(const argparse::Matches& m) {
    ConnArgs c;
    auto endpoint = value_of<std::string>(m, "endpoint_url");
    if (!endpoint) return std::unexpected(std::string("the following required argument was not provided: endpoint_url"));
    auto region = value_of<std::string>(m, "region");
    if (!region) return std::unexpected(std::string("the following required argument was not provided: region"));
    c.endpoint_url = std::move(*endpoint);
    c.region = std::move(*region);
    c.access_key = value_of<std::string>(m, "access_key");
    c.secret_key = value_of<std::string>(m, "secret_key");
    c.session_token = value_of<std::string>(m, "session_token");
    // Asked for as a path, to go with the path_parser() set on this option in args(); the CA file
    // below is the same.
    c.credentials_file = value_of<std::filesystem::path>(m, "credentials_file");
    c.tls_ca_file = value_of<std::filesystem::path>(m, "tls_ca_file");
    c.tls_server_name = value_of<std::string>(m, "tls_server_name");
    // Comes after the required checks, so a command that fails for a missing endpoint or region
    // gives no warning. The access key draws none.
    warn_if_on_command_line(m, "secret_key", "--secret-key", "set ORVEK_SECRET_KEY in the environment instead");
    warn_if_on_command_line(m, "session_token", "--session-token", "set ORVEK_SESSION_TOKEN in the environment instead");
    return c;
}

std::expected<MemoryCredentials, orvek_base::ErrorPtr> ConnArgs::credentials() const {
    // All four sources are handed over as they are, absent ones included, so the choice between
    // the keys and the file is made in one place.
    auto creds = MemoryCredentials::resolve(access_key, secret_key, session_token, credentials_file);
    if (!creds) return std::unexpected(orvek_base::share_error(std::move(creds.error())));
    return std::move(*creds);
}

TlsOptions ConnArgs::tls() const {
    TlsOptions t;
    t.ca_file = tls_ca_file;
    t.server_name = tls_server_name;
    t.insecure_skip_verify = false;
    return t;
}

// Credentials are resolved before build_client parses the URL. If both are bad, this reports the
// credentials, while assume_scoped, which parses the URL first, reports the endpoint.
std::expected<MemoryApiClient, orvek_base::ErrorPtr> ConnArgs::client() const {
    auto creds = credentials();
    if (!creds) return std::unexpected(std::move(creds.error()));
    return build_client(endpoint_url, region, std::move(*creds), tls());
}

// An Asio awaitable does not start until it is awaited or spawned, and the body reads the members
// through `this`, so the ConnArgs must still exist then. The bucket and duration are by value and
// live in the coroutine's frame.
boost::asio::awaitable<std::expected<ScopedCredentials, orvek_base::ErrorPtr>> ConnArgs::assume_scoped(
    std::string bucket, std::optional<std::uint32_t> duration_secs) const {
    auto config = endpoint_config(endpoint_url, region);
    if (!config) co_return std::unexpected(std::move(config.error()));
    auto creds = credentials();
    if (!creds) co_return std::unexpected(std::move(creds.error()));
    auto minting = mc::assume_scoped_credentials(std::move(*config), std::move(*creds), std::move(bucket),
                                                 duration_secs, tls());
    // An awaitable is move-only and can be awaited once, hence the move.
    auto scoped = co_await std::move(minting);
    if (!scoped) co_return std::unexpected(orvek_base::share_error(std::move(scoped.error())));
    co_return std::move(*scoped);
}

// Secrets pass through redacted(), while the other fields, the access key among them, are shown as
// given. A new field that holds a secret must take the same route.
std::string ConnArgs::debug_string() const {
    return debug_form::Struct("ConnArgs")
        .field("endpoint_url", debug_form::text(endpoint_url))
        .field("region", debug_form::text(region))
        .field("access_key", debug_form::text(access_key))
        .field("secret_key", redacted(secret_key))
        .field("session_token", redacted(session_token))
        .field("credentials_file", debug_form::path(credentials_file))
        .field("tls_ca_file", debug_form::path(tls_ca_file))
        .field("tls_server_name", debug_form::text(tls_server_name))
        .finish();
}

// Makes no request for credentials itself: the caller passes them resolved, and they are moved
// into the client. The endpoint error and the client construction error both come back as
// ErrorPtr, so callers handle one type.
std::expected<MemoryApiClient, orvek_base::ErrorPtr> build_client(std::string endpoint_url, std::string region,
                                                                  MemoryCredentials credentials, TlsOptions tls) {
    auto config = endpoint_config(endpoint_url, region);
    if (!config) return std::unexpected(std::move(config.error()));
    auto client = MemoryApiClient::with_tls(*config, std::move(credentials), tls);
    if (!client) return std::unexpected(orvek_base::share_error(std::move(client.error())));
    return std::move(*client);
}

}  // namespace orvek::mem_conn
