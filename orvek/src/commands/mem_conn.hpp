#pragma once
// The connection options every management command that talks to the Memory API adds to its
// own command line (endpoint URL, region, credentials, TLS), and their conversions into a
// ready `MemoryApiClient` or into credentials scoped to one bucket. Nothing is cached: each
// `client` or `assume_scoped` resolves the credentials again (a rotated credentials file is
// picked up) and builds a new HTTP client.
//
// `ConnArgs` is read-only after parsing and may be shared.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/argparse.hpp"
#include "orvek_base/error.hpp"
#include "orvek_client/memory_client.hpp"

namespace orvek::mem_conn {

using orvek_client::memory_client::MemoryApiClient;
using orvek_client::memory_client::MemoryCredentials;
using orvek_client::memory_client::ScopedCredentials;
using orvek_client::memory_client::TlsOptions;

inline constexpr const char* DEFAULT_REGION = "us-east-1";

struct ConnArgs {
    std::string endpoint_url;
    std::string region;
    std::optional<std::string> access_key;
    std::optional<std::string> secret_key;
    std::optional<std::string> session_token;
    std::optional<std::filesystem::path> credentials_file;
    std::optional<std::filesystem::path> tls_ca_file;
    std::optional<std::string> tls_server_name;

    // The eight options, in order, each with its environment fallback; appended to a
    // command's own arguments so that they show among its options.
    static std::vector<argparse::Arg> args();
    static void augment_args(argparse::Command& command);

    // The values of a parse of a command that has the options. A required value the parser
    // let through absent is its missing-argument text. A secret key or session token taken
    // from the command line (where every local user can read it) draws a warning on
    // standard error naming the environment variable to use instead.
    static std::expected<ConnArgs, std::string> from_matches(const argparse::Matches& matches);

    // `MemoryCredentials::resolve` on the options.
    std::expected<MemoryCredentials, orvek_base::ErrorPtr> credentials() const;
    // The CA file and server name; certificate checks always on.
    TlsOptions tls() const;
    // Credentials first (their error before anything else), then TLS, then the client.
    std::expected<MemoryApiClient, orvek_base::ErrorPtr> client() const;
    // The endpoint first (an empty URL fails before the credentials are resolved), then the
    // credentials, then the AssumeRole exchange for `bucket` (the storage bucket).
    boost::asio::awaitable<std::expected<ScopedCredentials, orvek_base::ErrorPtr>> assume_scoped(
        std::string bucket, std::optional<std::uint32_t> duration_secs) const;

    // Never shows the secret key or the session token.
    std::string debug_string() const;
};

// A secret given as the option `id` (shown as `option`) sits in the process list for every
// local user to read: unless it came from the environment, warns on standard error, saying
// what to do `instead`. The value is never shown.
void warn_if_on_command_line(const argparse::Matches& m, std::string_view id, std::string_view option,
                             std::string_view instead);

// A client from loose values (the secret provisioning gathers them itself). An empty
// endpoint URL fails before the client is built.
std::expected<MemoryApiClient, orvek_base::ErrorPtr> build_client(std::string endpoint_url, std::string region,
                                                                  MemoryCredentials credentials, TlsOptions tls);

}  // namespace orvek::mem_conn
