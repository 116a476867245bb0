#pragma once
// Credentials and their sources.

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "zelto/s3/error.hpp"
#include "zelto/s3/utils.hpp"

namespace zelto::s3::creds {

namespace asio = boost::asio;
using error::ValidationErr;
using utils::UtcTime;

struct Credentials {
    std::string access_key;
    std::string secret_key;
    std::optional<std::string> session_token;

    static Credentials empty() { return {}; }
    // True when either key is empty.
    bool is_empty() const noexcept { return access_key.empty() || secret_key.empty(); }
    // Never shows the secret key or the session token.
    std::string debug_string() const;
    friend bool operator==(const Credentials&, const Credentials&) = default;
};

struct CachedCredentials {
    Credentials creds;
    UtcTime refresh_after;
    std::string debug_string() const;
};

// When temporary credentials are fetched again: after four fifths of their remaining life.
UtcTime refresh_deadline(UtcTime now, UtcTime expiration);

// A source of credentials; shared by all requests of a client, safe to call concurrently.
class Provider {
public:
    virtual ~Provider() = default;
    virtual std::string debug_string() const = 0;
    // What the provider can give now, without waiting; possibly empty.
    virtual Credentials fetch() const = 0;
    // Called before every signed request; may do I/O. Empty credentials are no error.
    virtual asio::awaitable<std::expected<Credentials, ValidationErr>> ensure_credentials() const;
    // What the provider reads, for messages ("environment", "shared credentials file", ...).
    virtual std::string source_name() const { return "credentials provider"; }
    // Why the provider last gave empty credentials, for messages.
    virtual std::string empty_reason() const { return "no access key and secret key"; }
};

class StaticProvider final : public Provider {
public:
    StaticProvider(std::string access_key, std::string secret_key, std::optional<std::string> session_token)
        : creds_{std::move(access_key), std::move(secret_key), std::move(session_token)} {}
    std::string debug_string() const override;
    Credentials fetch() const override { return creds_; }
    std::string source_name() const override { return "static credentials"; }
    std::string empty_reason() const override { return "the access key or the secret key is empty"; }

private:
    Credentials creds_;
};

namespace detail {
// An environment variable when it is set, valid UTF-8 and not empty.
std::optional<std::string> non_empty_env(const char* name);
}  // namespace detail

}  // namespace zelto::s3::creds
