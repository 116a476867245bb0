/*
 * Settles which credentials the client uses: a key pair given directly wins, and a credentials
 * file is read only when neither key is given. What can't be settled comes back as an error whose
 * text tells the user which setting is needed. The debug texts show the access key, but put a
 * fixed marker in place of the secret key and the session token.
 */
#include "orvek_client/memory_client/credentials.hpp"

#include <fmt/format.h>

#include "orvek_base/text.hpp"

namespace orvek_client::memory_client {

namespace {

// The inner quotes belong to the marker, so it prints like a quoted string value.
constexpr std::string_view kRedacted = "\"<redacted>\"";

// Maps an empty string to "not given", so a variable set to nothing acts like one that is unset.
std::optional<std::string> non_empty(std::optional<std::string> v) {
    if (v && v->empty()) return std::nullopt;
    return v;
}

}  // namespace

// A credentials-file failure speaks with the text of the error held in `file_`, or with an empty
// text if none is held.
std::string ResolveCredentialsError::to_string() const {
    switch (kind_) {
        case Kind::MissingSecretKey: return "--access-key (ORVEK_ACCESS_KEY) needs --secret-key (ORVEK_SECRET_KEY)";
        case Kind::MissingAccessKey: return "--secret-key (ORVEK_SECRET_KEY) needs --access-key (ORVEK_ACCESS_KEY)";
        case Kind::NoCredentials:
            return "no credentials: set ORVEK_ACCESS_KEY and ORVEK_SECRET_KEY, or ORVEK_CREDENTIALS_FILE";
        case Kind::CredentialsFile: return file_ ? file_->to_string() : std::string();
    }
    return {};
}

std::string ResolveCredentialsError::debug_string() const {
    switch (kind_) {
        case Kind::MissingSecretKey: return "MissingSecretKey";
        case Kind::MissingAccessKey: return "MissingAccessKey";
        case Kind::NoCredentials: return "NoCredentials";
        case Kind::CredentialsFile: return "CredentialsFile(" + (file_ ? file_->debug_string() : std::string()) + ")";
    }
    return {};
}

// The session token goes only with a directly given pair; on the file path the argument is ignored
// and the file's own token is used.
std::expected<MemoryCredentials, ResolveCredentialsError> MemoryCredentials::resolve(
    std::optional<std::string> access_key, std::optional<std::string> secret_key,
    std::optional<std::string> session_token, std::optional<std::filesystem::path> credentials_file) {
    access_key = non_empty(std::move(access_key));
    secret_key = non_empty(std::move(secret_key));
    if (access_key && secret_key)
        return MemoryCredentials{std::move(*access_key), std::move(*secret_key), non_empty(std::move(session_token))};
    // At most one key is left here. Half a pair is an error even if a file is configured: access
    // key "A" with secret "" gives MissingSecretKey, and the file isn't tried.
    if (access_key) return std::unexpected(ResolveCredentialsError::of(ResolveCredentialsError::Kind::MissingSecretKey));
    if (secret_key) return std::unexpected(ResolveCredentialsError::of(ResolveCredentialsError::Kind::MissingAccessKey));
    if (!credentials_file || credentials_file->empty())
        return std::unexpected(ResolveCredentialsError::of(ResolveCredentialsError::Kind::NoCredentials));
    // Read anew every time: a file rotated since the last call is picked up.
    auto creds = credentials_file::read_credentials_file(*credentials_file);
    if (!creds) return std::unexpected(ResolveCredentialsError::file(std::move(creds.error())));
    return MemoryCredentials{std::move(creds->access_key), std::move(creds->secret_key), std::move(creds->session_token)};
}

// Tells an absent session token from a hidden one. The doubled braces are fmt's escape for single
// ones.
std::string MemoryCredentials::debug_string() const {
    return fmt::format("MemoryCredentials {{ access_key: {}, secret_key: {}, session_token: {} }}",
                       orvek_base::text::quote(access_key), kRedacted, session_token ? kRedacted : orvek_base::text::kAbsent);
}

std::string ScopedCredentials::debug_string() const {
    return fmt::format("ScopedCredentials {{ access_key: {}, secret_key: {}, session_token: {} }}",
                       orvek_base::text::quote(access_key), kRedacted, kRedacted);
}

}  // namespace orvek_client::memory_client
