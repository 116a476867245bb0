// Memory Bucket and secret operations: one request each through `send`, the answer through
// the status check and the record decoders.

#include <fmt/format.h>

#include "memory_client/internal.hpp"
#include "orvek_client/memory_client/client.hpp"

namespace orvek_client::memory_client {

namespace {

using Response = zelto::http::Response;

// Headers of a request with a body: its content type and length (both signed).
Multimap body_headers(std::string content_type, std::size_t length) {
    // The length is passed in as a number because each caller measures its body first and moves it
    // into `send` afterwards.
    Multimap h;
    h.add("content-type", std::move(content_type));
    h.add("content-length", std::to_string(length));
    return h;
}

// Builds the path under which both a bucket and its secrets live. The name has to pass
// `enc_checked` first; a refusal comes back as the error, so callers return it before any request
// is sent.
std::expected<std::string, MemoryApiError> ostrax_path(std::string_view name) {
    auto seg = enc_checked(name);
    if (!seg) return std::unexpected(std::move(seg.error()));
    return "/ostraxes/" + *seg;
}

// Extends `ostrax_path`, so the bucket is checked before the secret name and a fault in the bucket
// is the one reported when both are bad. The secret name goes through `enc_path_checked`, not the
// `enc_checked` used for buckets. With names that encoding leaves unchanged, bucket "abc" and
// secret "key" give "/ostraxes/abc/secrets/key".
std::expected<std::string, MemoryApiError> secret_path(std::string_view bucket, std::string_view name) {
    auto b = ostrax_path(bucket);
    if (!b) return b;
    auto n = enc_path_checked(name);
    if (!n) return std::unexpected(std::move(n.error()));
    return *b + "/secrets/" + *n;
}

}  // namespace

// ---- Memory Buckets ------------------------------------------------------------------------------

asio::awaitable<std::expected<Ostrax, MemoryApiError>> MemoryApiClient::create_ostrax(
    CreateOstraxRequest request) const {
    // Encoding comes first because the content length is that of the finished JSON text; a request
    // that cannot be encoded is reported as a decode error and nothing is sent.
    auto body = json::encode(request);
    if (!body) co_return std::unexpected(MemoryApiError::decode("encode request: " + body.error()));
    // Kept as a statement of its own: `body->size()` must be read before the next line moves the
    // text out. Inside one call the order of evaluating the arguments would be unspecified, and
    // the length could be taken from a moved-from string.
    auto headers = body_headers("application/json", body->size());
    auto sending = send("POST", "/ostraxes", {}, std::move(headers), Bytes::from_string(std::move(*body)));
    auto response = co_await std::move(sending);
    if (!response) co_return std::unexpected(std::move(response.error()));
    // `success_body` takes over the response, so `response` must not be used after this line.
    auto reading = success_body(std::move(*response));
    auto answer = co_await std::move(reading);
    // `answer` is passed on without a test here: `decode_record` receives the whole expected,
    // error or bytes, together with the decoder to apply.
    co_return detail::decode_record<Ostrax>(std::move(answer), json::decode_ostrax);
}

asio::awaitable<std::expected<Ostrax, MemoryApiError>> MemoryApiClient::get_ostrax(std::string name) const {
    // The path is settled before the request, so a name that cannot be encoded costs no network
    // traffic.
    auto path = ostrax_path(name);
    if (!path) co_return std::unexpected(std::move(path.error()));
    auto sending = send("GET", std::move(*path), {}, {}, {});
    auto response = co_await std::move(sending);
    if (!response) co_return std::unexpected(std::move(response.error()));
    auto reading = success_body(std::move(*response));
    auto answer = co_await std::move(reading);
    co_return detail::decode_record<Ostrax>(std::move(answer), json::decode_ostrax);
}

asio::awaitable<std::expected<ListOstraxesResponse, MemoryApiError>> MemoryApiClient::list_ostraxes(
    ListOstraxesOptions options) const {
    Query query;
    // Each option is tested for presence, not content: a search text that is set but empty still
    // adds a "search" parameter, while an unset option adds nothing.
    if (options.search) query.emplace_back("search", *options.search);
    if (options.page_token) query.emplace_back("pageToken", *options.page_token);
    // The number is sent as given; no range is checked on this side.
    if (options.page_size) query.emplace_back("pageSize", std::to_string(*options.page_size));
    auto sending = send("GET", "/ostraxes", std::move(query), {}, {});
    auto response = co_await std::move(sending);
    if (!response) co_return std::unexpected(std::move(response.error()));
    auto reading = success_body(std::move(*response));
    auto answer = co_await std::move(reading);
    co_return detail::decode_record<ListOstraxesResponse>(std::move(answer), json::decode_list_ostraxes);
}

asio::awaitable<std::expected<void, MemoryApiError>> MemoryApiClient::delete_ostrax(std::string name,
                                                                                    bool force) const {
    auto path = ostrax_path(name);
    if (!path) co_return std::unexpected(std::move(path.error()));
    Query query;
    // The parameter appears only for a forced deletion. Without it the query stays empty;
    // "force=false" is never sent.
    if (force) query.emplace_back("force", "true");
    auto sending = send("DELETE", std::move(*path), std::move(query), {}, {});
    auto response = co_await std::move(sending);
    if (!response) co_return std::unexpected(std::move(response.error()));
    // A deletion has no record to decode, so the response goes to `expect_success`, whose result
    // carries either nothing or the error.
    auto checking = expect_success(std::move(*response));
    co_return co_await std::move(checking);
}

// ---- Secrets ---------------------------------------------------------------------------------------

asio::awaitable<std::expected<SecretMetadata, MemoryApiError>> MemoryApiClient::put_secret(std::string bucket,
                                                                                           std::string name,
                                                                                           Bytes value) const {
    // Both names are checked before `value` is touched, so a refused name returns without the
    // bytes having been moved anywhere.
    auto path = secret_path(bucket, name);
    if (!path) co_return std::unexpected(std::move(path.error()));
    // The size is taken while `value` still owns its bytes; the next statement moves them into the
    // request. The bytes are sent as they are, without any JSON wrapping.
    auto headers = body_headers("application/octet-stream", value.size());
    auto sending = send("PUT", std::move(*path), {}, std::move(headers), std::move(value));
    auto response = co_await std::move(sending);
    if (!response) co_return std::unexpected(std::move(response.error()));
    auto reading = success_body(std::move(*response));
    auto answer = co_await std::move(reading);
    // What comes back from storing a secret is its metadata record, decoded in the same way as the
    // bucket answers.
    co_return detail::decode_record<SecretMetadata>(std::move(answer), json::decode_secret_metadata);
}

asio::awaitable<std::expected<Bytes, MemoryApiError>> MemoryApiClient::get_secret(std::string bucket,
                                                                                  std::string name) const {
    auto path = secret_path(bucket, name);
    if (!path) co_return std::unexpected(std::move(path.error()));
    auto sending = send("GET", std::move(*path), {}, {}, {});
    auto response = co_await std::move(sending);
    if (!response) co_return std::unexpected(std::move(response.error()));
    auto reading = success_body(std::move(*response));
    // The body is the secret itself, so it is returned as raw bytes; running it through a record
    // decoder would refuse values that are not JSON.
    co_return co_await std::move(reading);
}

asio::awaitable<std::expected<std::vector<std::string>, MemoryApiError>> MemoryApiClient::list_secrets(
    std::string bucket) const {
    auto path = ostrax_path(bucket);
    if (!path) co_return std::unexpected(std::move(path.error()));
    // The collection path is the bucket path plus "/secrets", the same stem that `secret_path`
    // extends with a name.
    auto sending = send("GET", *path + "/secrets", {}, {}, {});
    auto response = co_await std::move(sending);
    if (!response) co_return std::unexpected(std::move(response.error()));
    auto reading = success_body(std::move(*response));
    auto answer = co_await std::move(reading);
    // The decoder yields the plain list of strings, so callers get the names without a surrounding
    // record.
    co_return detail::decode_record<std::vector<std::string>>(std::move(answer), json::decode_list_secrets);
}

asio::awaitable<std::expected<void, MemoryApiError>> MemoryApiClient::delete_secret(std::string bucket,
                                                                                    std::string name) const {
    // Uses the same path builder as `put_secret` and `get_secret`, so the same pair of names
    // addresses the same secret in all three.
    auto path = secret_path(bucket, name);
    if (!path) co_return std::unexpected(std::move(path.error()));
    auto sending = send("DELETE", std::move(*path), {}, {}, {});
    auto response = co_await std::move(sending);
    if (!response) co_return std::unexpected(std::move(response.error()));
    auto checking = expect_success(std::move(*response));
    co_return co_await std::move(checking);
}

}  // namespace orvek_client::memory_client
