#pragma once
// Signing identities of the Memory API client: `MemoryCredentials` (chosen from keys given
// directly or a JSON credentials file by `resolve`) and `ScopedCredentials` (minted by the
// security-token service for one bucket). Their debug forms never show a secret key or a
// session token.
//
// Plain values; `resolve` reads the credentials file anew on every call.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "orvek_base/error.hpp"
#include "orvek_client/credentials_file.hpp"

namespace orvek_client::memory_client {

class ResolveCredentialsError final : public orvek_base::DynError {
public:
    enum class Kind : std::uint8_t { MissingSecretKey, MissingAccessKey, NoCredentials, CredentialsFile };

    static ResolveCredentialsError of(Kind k) { return ResolveCredentialsError(k, std::nullopt); }
    static ResolveCredentialsError file(credentials_file::CredentialsFileError e) {
        return ResolveCredentialsError(Kind::CredentialsFile, std::move(e));
    }

    Kind kind() const noexcept { return kind_; }
    // CredentialsFile only.
    const std::optional<credentials_file::CredentialsFileError>& file_error() const noexcept { return file_; }

    // CredentialsFile is transparent: the wrapped error's text and source.
    std::string to_string() const override;
    std::string debug_string() const override;
    const orvek_base::DynError* source() const noexcept override { return file_ ? file_->source() : nullptr; }

private:
    ResolveCredentialsError(Kind k, std::optional<credentials_file::CredentialsFileError> f)
        : kind_(k), file_(std::move(f)) {}
    Kind kind_;
    std::optional<credentials_file::CredentialsFileError> file_;
};

struct MemoryCredentials {
    std::string access_key;                    // never empty after resolve
    std::string secret_key;                    // never empty after resolve
    std::optional<std::string> session_token;  // absent rather than empty

    // Keys given directly (from flags or their environment variables, read by the caller)
    // win; with neither key the credentials file is read (its expiration must lie ahead).
    // Empty texts count as absent.
    static std::expected<MemoryCredentials, ResolveCredentialsError> resolve(
        std::optional<std::string> access_key, std::optional<std::string> secret_key,
        std::optional<std::string> session_token, std::optional<std::filesystem::path> credentials_file);

    std::string debug_string() const;
    friend bool operator==(const MemoryCredentials&, const MemoryCredentials&) = default;
};

// Credentials minted for one bucket; all three texts are present and non-empty.
struct ScopedCredentials {
    std::string access_key;
    std::string secret_key;
    std::string session_token;

    std::string debug_string() const;
    friend bool operator==(const ScopedCredentials&, const ScopedCredentials&) = default;
};

}  // namespace orvek_client::memory_client
