#pragma once
// HttpSecretStore: a generic HTTP secret store (a vault, a cloud secret manager) read with a
// bearer token: one GET of {endpoint}/v1/secret/{name} per secret, 404 for a missing one, the
// value as the body of a 2xx answer. Redirects are not followed.
//
// Neither `create` nor anything else contacts the store before the first `get`; the endpoint
// is parsed afresh by every `get`. The token is never shown by any error or diagnostic form.
// A store may serve overlapping `get`s on one event loop and must not outlive that loop.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "orvek_base/bytes.hpp"
#include "orvek_secret/error.hpp"
#include "zelto/http/client.hpp"

namespace orvek_secret {

// The total time one request may take, its answer's body included.
inline constexpr std::chrono::milliseconds HTTP_STORE_TIMEOUT{30'000};
// How much of an unsuccessful answer's body its error shows.
inline constexpr std::size_t HTTP_STORE_ERROR_BODY_LIMIT = 4096;

class HttpSecretStore {
public:
    // `endpoint` loses its trailing "/"s; `token` is used unchanged (it may be empty). Fails
    // (Connection) only when the HTTP client cannot be built. `timeout` is for tests.
    static std::expected<HttpSecretStore, SecretError> create(std::string endpoint, std::string token,
                                                              std::chrono::milliseconds timeout = HTTP_STORE_TIMEOUT);

    // The value of the secret `name`: SecretNotFound on 404, Http on another unsuccessful
    // status (with at most 4 KiB of the body, controls escaped), Connection when no answer
    // comes or its body breaks off, Other for an unusable endpoint, the names "." and ".."
    // (which would address another resource) and a value over MAX_SECRET_VALUE.
    boost::asio::awaitable<std::expected<orvek_base::Bytes, SecretError>> get(std::string name) const;

    const std::string& endpoint() const noexcept { return endpoint_; }
    // A warning when the token would cross the network in clear: a plain-http endpoint whose
    // host is not this machine. None otherwise (or when the endpoint does not parse).
    std::optional<std::string> cleartext_warning() const;
    // Shows the endpoint; never the token.
    std::string debug_string() const;

private:
    HttpSecretStore(std::string endpoint, std::string token, zelto::http::HttpClient client)
        : endpoint_(std::move(endpoint)), token_(std::move(token)), client_(std::move(client)) {}

    std::string endpoint_;
    std::string token_;
    zelto::http::HttpClient client_;
};

// The URL `get` requests for `name` from `endpoint` (whose trailing "/"s go first), as the URL
// Standard serializes it; Other with the endpoint's parse failure.
std::expected<std::string, SecretError> secret_url(std::string_view endpoint, std::string_view name);

}  // namespace orvek_secret
