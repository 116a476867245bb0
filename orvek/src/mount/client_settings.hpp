#pragma once
// The S3 client settings of a mount, derived from the command line and the credential
// variables of the environment. The record holds exactly what the endpoint pool's settings
// need; turning it into them is one function where the pool is created. Endpoint URL patterns
// stay unexpanded, and the credentials file is only named here (its provider reads it).
//
// A value; copies are independent. The secret key never appears in its diagnostic form.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orvek_base/error.hpp"
#include "orvek_fs/autoconfigure/region.hpp"
#include "orvek_fs/s3/config.hpp"

namespace orvek::cli {

enum class AddressingStyle : std::uint8_t { Automatic, Path };

// How requests are signed: the default credential chain, static keys, or a credentials file.
struct AuthDefault {
    friend bool operator==(const AuthDefault&, const AuthDefault&) = default;
};
struct AuthStaticKeys {
    std::string access_key_id;
    std::string secret_access_key;
    std::optional<std::string> session_token;
    friend bool operator==(const AuthStaticKeys&, const AuthStaticKeys&) = default;
};
struct AuthCredentialsFile {
    std::filesystem::path path;
    friend bool operator==(const AuthCredentialsFile&, const AuthCredentialsFile&) = default;
};
using AuthSettings = std::variant<AuthDefault, AuthStaticKeys, AuthCredentialsFile>;

struct PartSettings {
    std::uint64_t read_size_bytes = 0;
    std::uint64_t write_size_bytes = 0;
    friend bool operator==(const PartSettings&, const PartSettings&) = default;
};

// The user agent: the base text (the prefix of the platform tokens) and the tokens the mount
// adds after them, in order; a token with a value is a key and value pair.
struct UserAgentSettings {
    struct Token {
        std::string key;
        std::optional<std::string> value;
        friend bool operator==(const Token&, const Token&) = default;
    };
    std::string base;
    std::vector<Token> tokens;
    friend bool operator==(const UserAgentSettings&, const UserAgentSettings&) = default;
};

struct HealthCheckSettings {
    std::string path;
    std::chrono::seconds interval{5};
    std::chrono::seconds timeout{10};
    bool optimistic = false;
    friend bool operator==(const HealthCheckSettings&, const HealthCheckSettings&) = default;
};

struct ClientSettings {
    orvek_fs::autoconfigure::Region region;
    std::vector<std::string> endpoint_urls;
    AddressingStyle addressing_style = AddressingStyle::Path;
    AuthSettings auth;
    PartSettings part_config;
    UserAgentSettings user_agent;
    std::optional<HealthCheckSettings> health_check;
    std::optional<std::chrono::seconds> request_timeout;
    std::optional<std::filesystem::path> tls_ca_file;
    bool insecure_skip_tls_verify = false;
    std::optional<std::string> tls_server_name;

    std::string debug_string() const;
};

// The endpoint pool's settings: the user agent with the platform tokens, and the credentials
// file's provider (which reads the file now: a file that cannot be used is an error naming it).
std::expected<orvek_fs::s3::config::ClientConfig, orvek_base::ErrorPtr> pool_config(const ClientSettings& settings);

// The signing mode the credential variables ask for (ORVEK_CREDENTIALS_FILE, then
// ORVEK_ACCESS_KEY with ORVEK_SECRET_KEY and ORVEK_SESSION_TOKEN), else the default chain.
AuthSettings auth_settings_from_env();

}  // namespace orvek::cli
