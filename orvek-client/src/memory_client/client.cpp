// The request pipeline of the Memory API: the client's construction, TLS set-up, the one signed
// send, the answer side, and the helpers shared with the security-token exchange.

#include "orvek_client/memory_client/client.hpp"

#include <atomic>
#include <limits>

#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "memory_client/internal.hpp"
#include "memory_client/json.hpp"
#include "orvek_base/text.hpp"
#include "zelto/s3/signer.hpp"
#include "zelto/s3/utils.hpp"

namespace orvek_client::memory_client {

namespace {

constexpr std::string_view kApiBase = "/_mem/v1";
constexpr std::size_t MiB = 1024 * 1024;

// Process-wide settings, read at different moments: the timeout when a builder is made, so a
// client keeps the one it was built with, and the answer limit at each read_answer, so a change
// also reaches existing clients.
std::atomic<std::size_t> g_answer_limit{DEFAULT_ANSWER_LIMIT};
std::atomic<std::int64_t> g_timeout_ms{DEFAULT_REQUEST_TIMEOUT.count()};

// Whole multiples are shown in MiB: 8388608 gives "8 MiB", 1500000 gives "1500000 bytes".
std::string limit_text(std::size_t limit) {
    return limit % MiB == 0 ? fmt::format("{} MiB", limit / MiB) : fmt::format("{} bytes", limit);
}

// Bytes written as %XX in a path segment: besides controls, space, DEL and non-ASCII bytes,
// the characters that end or change a path ("/", "?", "#", "%"), those an HTTP target may not
// hold ("[", "]", "\", "^", "|", ...), and "+".
bool segment_keeps(unsigned char c) {
    if (c <= 0x20 || c >= 0x7f) return false;
    return std::string_view("\"#%+/<>?`{}[]\\^|").find(static_cast<char>(c)) == std::string_view::npos;
}

// 0 means that no default is known for the scheme, so origin_and_host then keeps a non-zero port
// that the URL spells out.
std::uint16_t default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return 0;
}

MemoryApiError from_tls_error(const tls_options::TlsSetupError& e) {
    using K = tls_options::TlsSetupError::Kind;
    switch (e.kind()) {
        case K::UnresolvedEndpoint: return MemoryApiError::unresolved_endpoint(e.to_string());
        case K::Transport:
            return MemoryApiError::transport(zelto::http::HttpError{zelto::http::HttpError::Kind::Builder, e.to_string()});
        case K::InvalidEndpoint:
        case K::CaFile: break;
    }
    return MemoryApiError::invalid_endpoint(e.to_string());
}

// The error of an unsuccessful answer from its status and (bounded) body.
MemoryApiError error_from_body(std::uint16_t status, std::string_view body) {
    // The service's own code and message are used only if the body decodes and its code is not
    // empty. Otherwise, as with an HTML page from a proxy, the reason phrase becomes the code and
    // the body text the message: a 503 gives "Service Unavailable". A JSON body cut off at the
    // size limit takes this second way too.
    if (auto v = json::parse(body)) {
        if (auto b = json::decode_api_error(*v); b && !b->code.empty())
            return MemoryApiError::from_code(status, std::move(b->code), std::move(b->message));
    }
    return MemoryApiError::from_code(status, detail::reason_phrase(status), orvek_base::text::utf8_lossy(body));
}

}  // namespace

// ---- Limits and reads ----------------------------------------------------------------------------

Limits limits() {
    return Limits{g_answer_limit.load(), std::chrono::milliseconds(g_timeout_ms.load())};
}

// The old limits are saved before the new ones are stored. The change is seen by the whole
// process, not just this thread, and nested scopes must end in reverse order for the first values
// to come back.
ScopedLimits::ScopedLimits(Limits l) : previous_(limits()) {
    g_answer_limit.store(l.answer);
    g_timeout_ms.store(l.timeout.count());
}

ScopedLimits::~ScopedLimits() {
    g_answer_limit.store(previous_.answer);
    g_timeout_ms.store(previous_.timeout.count());
}

namespace detail {

zelto::http::HttpClientBuilder new_builder() {
    zelto::http::HttpClientBuilder b;
    b.timeout(limits().timeout);
    return b;
}

// Reads no more than ERROR_BODY_LIMIT bytes and leaves the rest of the body unread. A failed read
// gives an empty string, dropping what had arrived, because the caller still has the status to
// report.
asio::awaitable<std::string> read_error_body(zelto::http::Response response) {
    std::string out;
    while (out.size() < ERROR_BODY_LIMIT) {
        auto piece = co_await response.next_chunk();
        if (!piece) co_return std::string();
        // An empty piece inside a successful result marks the end of the body.
        if (!*piece) break;
        // The last piece is trimmed to the room left, so `out` never exceeds the limit and the
        // subtraction cannot wrap.
        out.append((*piece)->view().substr(0, ERROR_BODY_LIMIT - out.size()));
    }
    co_return out;
}

// Unlike an error body, an answer that is too long is refused rather than cut, since half a
// document could not be decoded. That case becomes a decode error naming the limit; other failures
// are transport errors.
asio::awaitable<std::expected<orvek_base::Bytes, MemoryApiError>> read_answer(zelto::http::Response response) {
    const std::size_t limit = limits().answer;
    auto body = co_await response.read_all(limit);
    if (body) co_return std::move(*body);
    if (body.error().kind == zelto::http::HttpError::Kind::TooLarge)
        co_return std::unexpected(MemoryApiError::decode("answer exceeds " + limit_text(limit)));
    co_return std::unexpected(MemoryApiError::transport(std::move(body.error())));
}

std::string reason_phrase(std::uint16_t status) {
    // Beast also names three statuses no standard registers (nginx's 444 and 499, 599).
    if (status == 444 || status == 499 || status == 599) return "Unknown";
    if (status == 418) return "I'm a teapot";
    auto r = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
    std::string_view text(r.data(), r.size());
    // Beast returns a placeholder for a status it does not know. It is replaced because this text
    // serves as the error code in error_from_body.
    if (text.empty() || text == "<unknown-status>") return "Unknown";
    return std::string(text);
}

std::string payload_sha256(std::string_view body) {
    // The signature needs a payload hash even for a request without a body; the constant is the
    // SHA-256 of no bytes.
    if (body.empty()) return std::string(zelto::s3::utils::EMPTY_SHA256);
    return zelto::s3::utils::sha256_hash(body);
}

}  // namespace detail

// ---- TLS and the origin ----------------------------------------------------------------------------

std::expected<std::string, MemoryApiError> endpoint_client(const TlsOptions& tls, std::string_view endpoint,
                                                           zelto::http::HttpClientBuilder& builder) {
    auto url = tls.endpoint_client(endpoint, builder);
    if (!url) return std::unexpected(from_tls_error(url.error()));
    return std::move(*url);
}

std::expected<void, MemoryApiError> apply(const TlsOptions& tls, zelto::http::HttpClientBuilder& builder) {
    auto r = tls.apply(builder);
    if (!r) return std::unexpected(from_tls_error(r.error()));
    return {};
}

std::expected<OriginAndHost, MemoryApiError> origin_and_host(std::string_view url) {
    auto u = boost::urls::parse_uri(url);
    if (!u) return std::unexpected(MemoryApiError::invalid_endpoint(u.error().message()));
    if (u->host_type() == boost::urls::host_type::none || u->encoded_host().empty())
        return std::unexpected(MemoryApiError::invalid_endpoint("endpoint has no host"));
    const std::string scheme = orvek_base::text::to_lower_ascii(u->scheme());
    std::string host(u->encoded_host());
    // Only names are lowercased; IP addresses are kept as written.
    if (u->host_type() == boost::urls::host_type::name) host = orvek_base::text::to_lower_ascii(host);
    if (u->has_port() && !u->port().empty() && u->port_number() != default_port(scheme))
        host += fmt::format(":{}", u->port_number());
    return OriginAndHost{fmt::format("{}://{}", scheme, host), host};
}

// ---- Helpers -------------------------------------------------------------------------------------

std::string enc(std::string_view name) {
    // Works byte by byte, so a UTF-8 "é" becomes `%C3%A9`. A percent sign is encoded as well, so
    // the name must come in raw: `%20` would turn into `%2520`.
    std::string out;
    out.reserve(name.size());
    for (unsigned char c : name) {
        if (segment_keeps(c)) out.push_back(static_cast<char>(c));
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

// Encodes each segment separately and keeps the slashes between them: `a b/c` becomes `a%20b/c`.
// Nothing is refused here; enc_path_checked does that before it calls this.
std::string enc_path(std::string_view name) {
    std::string out;
    for (;;) {
        const auto slash = name.find('/');
        out += enc(name.substr(0, slash));
        if (slash == std::string_view::npos) break;
        out.push_back('/');
        name.remove_prefix(slash + 1);
    }
    return out;
}

std::expected<std::string, MemoryApiError> enc_checked(std::string_view name) {
    // Dots pass through enc unchanged, and URL handling would resolve such a segment away, so the
    // request would reach another path. An empty name would likewise address the parent. A slash
    // needs no check, as enc makes it `%2F` and the name stays one segment.
    if (name.empty() || name == "." || name == "..")
        return std::unexpected(MemoryApiError::invalid_name(std::string(name)));
    return enc(name);
}

std::expected<std::string, MemoryApiError> enc_path_checked(std::string_view name) {
    // An empty first or last segment ("/x", "x/", "/") makes a path that a server or proxy
    // merging slashes reads as another document: the list, or the parent's.
    if (name.empty() || name.starts_with('/') || name.ends_with('/'))
        return std::unexpected(MemoryApiError::invalid_name(std::string(name)));
    // Whole segments are compared, so `a/../b` is refused while `a..b/c` passes.
    for (std::string_view rest = name;;) {
        const auto slash = rest.find('/');
        const auto segment = rest.substr(0, slash);
        if (segment == "." || segment == "..") return std::unexpected(MemoryApiError::invalid_name(std::string(name)));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return enc_path(name);
}

// Keeps the order of the pairs and gives an empty string for none, which send relies on to leave
// out the "?". Keys and values must come in unencoded.
std::string query_string(const Query& query) {
    std::string out;
    for (const auto& [k, v] : query) {
        if (!out.empty()) out.push_back('&');
        out += zelto::s3::utils::url_encode(k) + "=" + zelto::s3::utils::url_encode(v);
    }
    return out;
}

// Each value becomes a header of its own, so a key with two values is sent twice. The first
// invalid name or value stops the conversion, before anything is sent.
std::expected<zelto::http::Headers, MemoryApiError> multimap_to_headers(const Multimap& map) {
    zelto::http::Headers out;
    for (const auto& [key, values] : map) {
        if (!zelto::http::is_valid_header_name(key))
            return std::unexpected(MemoryApiError::decode(
                fmt::format("invalid header name {}: not an HTTP token", orvek_base::text::escape_debug(key))));
        for (const auto& v : values) {
            // The value may be a credential: the text names the fault, never the value.
            if (!zelto::http::is_valid_header_value(v))
                return std::unexpected(
                    MemoryApiError::decode("invalid header value: holds a control character other than tab, or DEL"));
            out.emplace_back(key, v);
        }
    }
    return out;
}

// ---- The client ------------------------------------------------------------------------------------

MemoryApiClient::MemoryApiClient(zelto::http::HttpClient http, std::string origin, std::string host_header,
                                 zelto::s3::types::Region region,
                                 std::shared_ptr<const zelto::s3::signer::RequestSigner> signer)
    : http_(std::move(http)),
      origin_(std::move(origin)),
      host_header_(std::move(host_header)),
      region_(std::move(region)),
      signer_(std::move(signer)) {}

// The order matters: the TLS options get the builder first and return the URL to use, the origin
// is taken from that URL rather than from the configured text, and only then is the HTTP client
// built. An error at any of these steps ends the construction.
std::expected<MemoryApiClient, MemoryApiError> MemoryApiClient::with_tls(const EndpointConfig& endpoint,
                                                                         MemoryCredentials creds,
                                                                         const TlsOptions& tls) {
    auto uri = endpoint.get_endpoint();
    if (!uri) return std::unexpected(MemoryApiError::invalid_endpoint("no endpoint URL configured"));
    // Text that is not valid UTF-8 is passed on as empty, leaving the endpoint check to deal with
    // it.
    const std::string text = orvek_base::text::is_valid_utf8(uri->as_str()) ? uri->as_str() : std::string();
    auto builder = detail::new_builder();
    auto url = endpoint_client(tls, text, builder);
    if (!url) return std::unexpected(std::move(url.error()));
    auto oh = origin_and_host(*url);
    if (!oh) return std::unexpected(std::move(oh.error()));
    auto http = builder.build();
    if (!http) return std::unexpected(MemoryApiError::transport(std::move(http.error())));
    auto region = zelto::s3::types::Region::make(endpoint.region.empty() ? std::string(zelto::s3::types::DEFAULT_REGION_NAME)
                                                                         : endpoint.region);
    auto signer = std::make_shared<const zelto::s3::signer::RequestSigner>(
        std::move(creds.access_key), std::move(creds.secret_key), std::move(creds.session_token));
    // A region name that Region::make refuses does not fail the construction; a
    // default-constructed region takes its place.
    return MemoryApiClient(std::move(*http), std::move(oh->origin), std::move(oh->host),
                           region ? std::move(*region) : zelto::s3::types::Region(), std::move(signer));
}

// Signs and sends one request. `path` must start with "/" and be percent-encoded already, as it is
// appended to the API base as it stands, while `query` holds raw pairs. A response of any status
// counts as success here; check_status is what judges it.
asio::awaitable<std::expected<zelto::http::Response, MemoryApiError>> MemoryApiClient::send(
    std::string method, std::string path, Query query, Multimap extra_headers, Bytes body) const {
    const std::string full_path = std::string(kApiBase) + path;
    Multimap query_params;
    for (const auto& [k, v] : query) query_params.add(k, v);
    // The signature covers the host, full path, query and body hash, so what is sent below must
    // agree with these arguments. The hash is taken while `body` still holds its bytes, before it
    // is moved into the request.
    auto signed_headers = signer_->sign(zelto::s3::signer::SignRequestOptions{
        "s3", method, host_header_, full_path, region_, std::move(query_params), std::move(extra_headers),
        detail::payload_sha256(body.view()), zelto::s3::utils::utc_now()});

    std::string url = origin_ + full_path;
    // Catches a path with characters a URL may not hold, such as a bare space, before anything is
    // sent. The query is added afterwards, already encoded.
    if (auto parsed = boost::urls::parse_absolute_uri(url); !parsed)
        co_return std::unexpected(MemoryApiError::invalid_endpoint(parsed.error().message()));
    if (!query.empty()) url += "?" + query_string(query);
    // The request carries just the headers the signer returned, so an extra header has to go in
    // through `extra_headers`.
    auto headers = multimap_to_headers(signed_headers);
    if (!headers) co_return std::unexpected(std::move(headers.error()));

    zelto::http::Request req;
    req.method = std::move(method);
    req.url = std::move(url);
    req.headers = std::move(*headers);
    if (!body.empty()) {
        // The size has to be read before the next line moves the body away. An empty body sets
        // neither a length nor a body.
        req.content_length = body.size();
        req.body = zelto::http::body_from_buffers({std::move(body)});
    }
    auto sending = http_.send(std::move(req));
    auto response = co_await std::move(sending);
    if (!response) co_return std::unexpected(MemoryApiError::transport(std::move(response.error())));
    co_return std::move(*response);
}

asio::awaitable<std::expected<zelto::http::Response, MemoryApiError>> MemoryApiClient::check_status(
    zelto::http::Response response) const {
    const std::uint16_t status = response.status();
    // Hands a 2xx response back with its body unread, for the caller to consume. Everything else
    // is an error, including a redirect that gets this far, and its body is used up for the
    // message.
    if (status >= 200 && status <= 299) co_return std::move(response);
    auto reading = detail::read_error_body(std::move(response));
    const std::string body = co_await std::move(reading);
    co_return std::unexpected(error_from_body(status, body));
}

// For calls whose answer carries nothing of use: a successful response is dropped without its body
// being read.
asio::awaitable<std::expected<void, MemoryApiError>> MemoryApiClient::expect_success(
    zelto::http::Response response) const {
    auto checking = check_status(std::move(response));
    auto checked = co_await std::move(checking);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    co_return std::expected<void, MemoryApiError>();
}

// Two limits apply in turn: an error body is cut at ERROR_BODY_LIMIT inside check_status, while a
// successful one goes through read_answer and is refused if it is over the answer limit.
asio::awaitable<std::expected<Bytes, MemoryApiError>> MemoryApiClient::success_body(
    zelto::http::Response response) const {
    auto checking = check_status(std::move(response));
    auto checked = co_await std::move(checking);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    auto reading = detail::read_answer(std::move(*checked));
    co_return co_await std::move(reading);
}

std::string MemoryApiClient::debug_string() const {
    // The signer prints itself, so what appears of the credentials is decided by its debug_string.
    return fmt::format("MemoryApiClient {{ origin: {}, host_header: {}, region: {}, signer: {} }}",
                       orvek_base::text::quote(origin_), orvek_base::text::quote(host_header_),
                       orvek_base::text::quote(region_.as_str()), signer_->debug_string());
}

}  // namespace orvek_client::memory_client
