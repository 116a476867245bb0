#pragma once
// MemoryApiClient: the client of the store's Memory API, the HTTP management interface under
// "/_mem/v1" on the endpoint's origin (Memory Buckets, their secrets, server-side search and
// object history). Every operation makes exactly one request, signed with AWS Signature
// Version 4 for the service "s3": no retry, no paging, no cache; the caller decides what an
// error means. The security-token exchange (`assume_scoped_credentials`) mints credentials
// scoped to one bucket on the same endpoint.
//
// A client is immutable after `with_tls` and may be shared by concurrent operations on one
// event loop; it must not outlive the loop it is used on. Answers are read whole, within the
// client's bounds: error bodies to 64 KiB, any other answer to 64 MiB.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvek_base/bytes.hpp"
#include "orvek_client/endpoint_config.hpp"
#include "orvek_client/memory_client/credentials.hpp"
#include "orvek_client/memory_client/error.hpp"
#include "orvek_client/memory_client/records.hpp"
#include "orvek_client/tls_options.hpp"
#include "zelto/http/client.hpp"
#include "zelto/s3/multimap_ext.hpp"
#include "zelto/s3/types/typed_parameters.hpp"

namespace zelto::s3::signer {
class RequestSigner;
}

namespace orvek_client::memory_client {

namespace asio = boost::asio;
using orvek_base::Bytes;
using orvek_client::endpoint_config::EndpointConfig;
using orvek_client::tls_options::TlsOptions;
using zelto::s3::Multimap;

// Query pairs in the order they are sent; a repeated key keeps all its values.
using Query = std::vector<std::pair<std::string, std::string>>;

// ---- TLS set-up and the request origin --------------------------------------------------------

// `TlsOptions::endpoint_client` with its errors as Memory API errors: applies the CA file and
// the certificate-check switch to `builder` and, with a server name, pins it; returns the URL
// to address. Blocking (reads the CA file, resolves the endpoint's host when pinning).
std::expected<std::string, MemoryApiError> endpoint_client(const TlsOptions& tls, std::string_view endpoint,
                                                           zelto::http::HttpClientBuilder& builder);
// The CA-file and certificate-check part alone.
std::expected<void, MemoryApiError> apply(const TlsOptions& tls, zelto::http::HttpClientBuilder& builder);

struct OriginAndHost {
    std::string origin;  // "{scheme}://{host}" or "{scheme}://{host}:{port}"
    std::string host;    // the "Host" value: the port only when not the scheme's default
};
std::expected<OriginAndHost, MemoryApiError> origin_and_host(std::string_view url);

// ---- Path and header helpers -------------------------------------------------------------------

// Percent-encodes one path segment: controls, space, DEL, non-ASCII bytes and
// " # % + / < > ? ` { } [ ] \ ^ | become %XX; "/" too, so the text stays one segment.
std::string enc(std::string_view name);
// Encodes each "/"-separated segment with `enc`; the separators and empty segments stay.
std::string enc_path(std::string_view name);
// `enc`, refusing the names "", "." and ".." (InvalidName), which address another resource.
std::expected<std::string, MemoryApiError> enc_checked(std::string_view name);
// `enc_path`, refusing the empty name, a name that begins or ends with "/" and any "." or ".."
// segment (InvalidName): each would address another resource.
std::expected<std::string, MemoryApiError> enc_path_checked(std::string_view name);
// The query as sent: "key=value" pairs in order, both sides percent-encoded (all but A-Z a-z
// 0-9 - . _ ~), joined with "&"; empty for no pairs.
std::string query_string(const Query& query);
// Every key with every value as a header line; a name that is not an HTTP token or a value
// with a control character (tab aside) or DEL is `Decode`. Error texts carry no value.
std::expected<zelto::http::Headers, MemoryApiError> multimap_to_headers(const Multimap& map);

// ---- The client --------------------------------------------------------------------------------

class MemoryApiClient {
public:
    // Fails with InvalidEndpoint when the configuration has no endpoint URL, with the errors
    // of `endpoint_client` and `origin_and_host`, and with Transport when the HTTP client
    // cannot be built. The region is the configuration's, or "us-east-1" when empty.
    static std::expected<MemoryApiClient, MemoryApiError> with_tls(const EndpointConfig& endpoint,
                                                                   MemoryCredentials creds, const TlsOptions& tls);

    // Signs and sends one request to origin + "/_mem/v1" + `path` (already percent-encoded,
    // starting with "/"); any status comes back as a response. A body is sent only when not
    // empty.
    asio::awaitable<std::expected<zelto::http::Response, MemoryApiError>> send(std::string method, std::string path,
                                                                               Query query, Multimap extra_headers,
                                                                               Bytes body) const;
    // A 2xx response passes unread; any other becomes its error (the body read to 64 KiB).
    asio::awaitable<std::expected<zelto::http::Response, MemoryApiError>> check_status(
        zelto::http::Response response) const;
    // `check_status`, then the response is dropped unread.
    asio::awaitable<std::expected<void, MemoryApiError>> expect_success(zelto::http::Response response) const;

    // ---- Memory Buckets ----
    asio::awaitable<std::expected<Ostrax, MemoryApiError>> create_ostrax(CreateOstraxRequest request) const;
    asio::awaitable<std::expected<Ostrax, MemoryApiError>> get_ostrax(std::string name) const;
    // One page; follow `next_page_token` by calling again.
    asio::awaitable<std::expected<ListOstraxesResponse, MemoryApiError>> list_ostraxes(
        ListOstraxesOptions options) const;
    asio::awaitable<std::expected<void, MemoryApiError>> delete_ostrax(std::string name, bool force) const;

    // ---- Secrets of a Memory Bucket (`bucket` is its name); values are raw bytes ----
    asio::awaitable<std::expected<SecretMetadata, MemoryApiError>> put_secret(std::string bucket, std::string name,
                                                                              Bytes value) const;
    asio::awaitable<std::expected<Bytes, MemoryApiError>> get_secret(std::string bucket, std::string name) const;
    asio::awaitable<std::expected<std::vector<std::string>, MemoryApiError>> list_secrets(std::string bucket) const;
    asio::awaitable<std::expected<void, MemoryApiError>> delete_secret(std::string bucket, std::string name) const;

    // ---- Search and history ----
    asio::awaitable<std::expected<SearchResult, MemoryApiError>> search(std::string ostrax,
                                                                        SearchRequest request) const;
    asio::awaitable<std::expected<ObjectBio, MemoryApiError>> get_object_bio(std::string ostrax, std::string key,
                                                                             ObjectBioOptions options) const;

    const std::string& origin() const noexcept { return origin_; }
    const std::string& host_header() const noexcept { return host_header_; }
    const zelto::s3::types::Region& region() const noexcept { return region_; }
    // Never shows the secret key or the session token.
    std::string debug_string() const;

private:
    MemoryApiClient(zelto::http::HttpClient http, std::string origin, std::string host_header,
                    zelto::s3::types::Region region, std::shared_ptr<const zelto::s3::signer::RequestSigner> signer);

    // `check_status`, then the whole body (within the answer bound).
    asio::awaitable<std::expected<Bytes, MemoryApiError>> success_body(zelto::http::Response response) const;

    zelto::http::HttpClient http_;
    std::string origin_;
    std::string host_header_;
    zelto::s3::types::Region region_;
    std::shared_ptr<const zelto::s3::signer::RequestSigner> signer_;
};

// ---- Scoped credentials through the security-token service -----------------------------------

// Mints credentials for `bucket` with an AssumeRole request signed by `parent` (which must be
// long-term: a session token is refused before anything is read or sent). The bucket must be
// 3 to 255 letters, digits, "-", "." or "_" (InvalidName otherwise, nothing sent).
asio::awaitable<std::expected<ScopedCredentials, MemoryApiError>> assume_scoped_credentials(
    EndpointConfig endpoint, MemoryCredentials parent, std::string bucket, std::optional<std::uint32_t> duration_secs,
    TlsOptions tls);

// The AssumeRole form body (application/x-www-form-urlencoded).
std::string assume_role_body(std::string_view bucket, std::optional<std::uint32_t> duration_secs);
// The inline session policy that narrows the role to `bucket` (compact JSON, keys sorted).
std::string scoped_policy(std::string_view bucket);
// The credentials of an AssumeRole answer.
std::expected<ScopedCredentials, MemoryApiError> parse_assume_role(std::string_view answer);
// The error of an unsuccessful AssumeRole answer.
MemoryApiError sts_error(std::uint16_t status, std::string_view answer);

}  // namespace orvek_client::memory_client
