/*
 * Fetches named secrets over HTTP and turns the outcomes into values or SecretErrors. A lookup
 * checks the name, builds the URL from the stored endpoint, sends one GET with the bearer token
 * and then branches on the status. Success bodies are read up to the value limit, while other
 * answers contribute a short, escaped prefix of their body to the error. The warning and debug
 * texts pass the endpoint through a redacting step first.
 */
#include "orvek_secret/http_store.hpp"

#include <fmt/format.h>

#include "orvek_base/text.hpp"
#include "orvek_secret/provision.hpp"
#include "store_url.hpp"

namespace orvek_secret {

namespace {

using zelto::http::HttpError;

std::expected<store_url::Url, SecretError> parse_endpoint(std::string_view endpoint) {
    auto url = store_url::parse(endpoint);
    if (!url) return std::unexpected(SecretError::other("invalid store endpoint: " + url.error()));
    // A URL with an opaque path, such as a mailto one, has no path segments to append to.
    if (url->opaque_path) return std::unexpected(SecretError::other("store endpoint cannot be a base"));
    return std::move(*url);
}

// Appends three segments to the endpoint's own path: a path of /team and the name db give
// /team/v1/secret/db. Both get() and secret_url() build on this, so they agree on the resource.
std::expected<store_url::Url, SecretError> url_for(std::string_view endpoint, std::string_view name) {
    auto url = parse_endpoint(endpoint);
    if (!url) return url;
    for (std::string_view segment : {std::string_view("v1"), std::string_view("secret"), name})
        store_url::push_segment(*url, segment);
    return url;
}

// At most `limit` bytes of the body; what was read before a failure, or nothing.
boost::asio::awaitable<std::string> body_prefix(zelto::http::Response response, std::size_t limit) {
    std::string text;
    while (text.size() < limit) {
        auto piece = co_await response.next_chunk();
        // A failed read discards the text gathered so far; the caller still reports the status,
        // with an empty body.
        if (!piece) co_return std::string();
        if (!*piece) break;
        // Trims the last piece to the room left: with 4000 of 4096 bytes held, a 500-byte piece
        // adds 96. The loop then ends without reading further.
        text += (*piece)->view().substr(0, limit - text.size());
    }
    co_return text;
}


// The endpoint as shown in warnings and debug forms: a password in its user part is a secret too.
std::string shown_endpoint(std::string_view endpoint) {
    const auto scheme_end = endpoint.find("://");
    if (scheme_end != std::string_view::npos) {
        const auto host_start = scheme_end + 3;
        const auto host_end = endpoint.find_first_of("/?#", host_start);
        const auto authority = endpoint.substr(host_start, host_end == std::string_view::npos ? std::string_view::npos
                                                                                                : host_end - host_start);
        // Searches for the last '@' so that a password containing one is hidden whole: u:p@q@host
        // becomes <redacted>@host. The search stops at the authority's end, so an '@' in the path
        // or query is not mistaken for a user part.
        if (const auto at = authority.rfind('@'); at != std::string_view::npos)
            return std::string(endpoint.substr(0, host_start)) + "<redacted>@" +
                   std::string(endpoint.substr(host_start + at + 1));
    }
    return std::string(endpoint);
}

}  // namespace

std::expected<HttpSecretStore, SecretError> HttpSecretStore::create(std::string endpoint, std::string token,
                                                                    std::chrono::milliseconds timeout) {
    zelto::http::HttpClientBuilder builder;
    builder.timeout(timeout);
    auto client = builder.build();
    if (!client) return std::unexpected(SecretError::connection(std::move(client.error())));
    while (endpoint.ends_with('/')) endpoint.pop_back();
    return HttpSecretStore(std::move(endpoint), std::move(token), std::move(*client));
}

// The coroutine uses the endpoint, token and client through this, so the store must outlive the
// returned awaitable. The name is taken by value and lives in the coroutine itself.
boost::asio::awaitable<std::expected<orvek_base::Bytes, SecretError>> HttpSecretStore::get(std::string name) const {
    // Such a name would make the request address the collection or a level above it, and its
    // answer would pass for the secret.
    if (name.empty() || name == "." || name == "..")
        co_return std::unexpected(SecretError::other(fmt::format("invalid secret name '{}'", name)));
    auto url = url_for(endpoint_, name);
    if (!url) co_return std::unexpected(std::move(url.error()));

    zelto::http::Request request;
    request.method = "GET";
    request.url = store_url::request_form(*url);
    request.headers.emplace_back("authorization", "Bearer " + token_);
    auto sending = client_.send(std::move(request));
    auto response = co_await std::move(sending);
    if (!response) co_return std::unexpected(SecretError::connection(std::move(response.error())));

    const auto status = response->status();
    // Tested ahead of the general failure branch, so a missing secret is reported by name and the
    // 404 body is not read.
    if (status == 404) co_return std::unexpected(SecretError::secret_not_found(std::move(name)));
    if (status >= 200 && status <= 299) {
        auto reading = response->read_all(MAX_SECRET_VALUE);
        auto body = co_await std::move(reading);
        if (!body) {
            // Exceeding the size limit is a property of the secret, not a broken connection, so it
            // gets the same error that provisioning gives.
            if (body.error().kind == HttpError::Kind::TooLarge) co_return std::unexpected(value_too_large(name));
            co_return std::unexpected(SecretError::connection(std::move(body.error())));
        }
        co_return std::move(*body);
    }
    // Any remaining status ends here, an unfollowed redirect such as 302 included.
    auto reading = body_prefix(std::move(*response), HTTP_STORE_ERROR_BODY_LIMIT);
    const std::string body = co_await std::move(reading);
    // The byte limit may cut a multi-byte character in half, so invalid UTF-8 is replaced before
    // controls are escaped. Escaping comes after the limit and can make the shown text longer than
    // 4096 bytes.
    co_return std::unexpected(
        SecretError::http(status, orvek_base::text::escape_controls(orvek_base::text::utf8_lossy(body))));
}

std::optional<std::string> HttpSecretStore::cleartext_warning() const {
    auto url = parse_endpoint(endpoint_);
    // An endpoint that does not parse gives no warning here; get() reports that failure.
    if (!url || url->scheme != "http" || store_url::is_loopback(*url)) return std::nullopt;
    return fmt::format("the secret store {} is reached over plain http: the token and the secrets cross the network "
                       "unencrypted; use https",
                       orvek_base::text::escape_controls(shown_endpoint(endpoint_)));
}

std::string HttpSecretStore::debug_string() const {
    return fmt::format("HttpSecretStore {{ endpoint: {}, token: \"<redacted>\" }}",
                       orvek_base::text::quote(shown_endpoint(endpoint_)));
}

// Trims the slashes as create() does, so the result matches a store made from the same endpoint.
// It returns the full serialization, whereas get() sends the request form.
std::expected<std::string, SecretError> secret_url(std::string_view endpoint, std::string_view name) {
    while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
    auto url = url_for(endpoint, name);
    if (!url) return std::unexpected(std::move(url.error()));
    return url->serialize();
}

}  // namespace orvek_secret
