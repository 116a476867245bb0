#pragma once
// The project's one HTTP/1.1 client (Beast over Asio, TLS through OpenSSL).
// A client must not outlive the event loops it is used on: pooled connections belong to them.
//
// - A connection pool per client: idle connections per host are bounded and closed after the
//   idle time-out (90 s by default).
// - Request and response bodies are streamed and pulled: nothing is read from the socket
//   before the caller asks for the next piece, and a request body is pulled only as fast as
//   the socket takes it.
// - A total time-out per request (client default, per-request override), an idle time-out (a
//   peer that sends or takes no byte for that long fails the request; 60 s by default), and
//   Asio cancellation of the calling coroutine end a request at any point.
// - TLS trusts the system store plus an optional extra CA file; server-name pinning: a host
//   name can be resolved to fixed addresses, while SNI and the certificate check use the
//   name; an insecure switch turns certificate checks off (with a warning).
// - The request target is sent exactly as the URL text gives it: no normalisation.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "orvek_base/bytes.hpp"
#include "zelto/http/error.hpp"
#include "zelto/http/stream.hpp"

namespace zelto::http {

using orvek_base::Bytes;

using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;

// First value of a header, name compared without regard to ASCII case.
const std::string* find_header(const Headers& headers, std::string_view name);

// Whether a text may be sent as a header name (an HTTP token), and as a header value (no
// control character but tab, no DEL). The client refuses a request that breaks either rule.
bool is_valid_header_name(std::string_view name);
bool is_valid_header_value(std::string_view value);

using BodyItem = std::expected<Bytes, HttpError>;
using BodyStream = StreamPtr<BodyItem>;
// A body made of buffers already in memory.
BodyStream body_from_buffers(std::vector<Bytes> buffers);

struct Request {
    std::string method;  // "GET", "PUT", ...
    std::string url;     // absolute http or https URL; its path and query are sent as written
    Headers headers;
    BodyStream body;  // none: no body
    // Length of `body`, used when the headers carry no Content-Length; unknown lengths go
    // out with chunked transfer coding. A body that yields a different length fails.
    std::optional<std::uint64_t> content_length;
    // Overrides the client's total time-out for this request (and its answer's body).
    std::optional<std::chrono::milliseconds> timeout;
};

class Connection;
class ClientInner;

// An answer: status and headers, and a body read on demand.
class Response {
public:
    Response(Response&&) noexcept;
    Response& operator=(Response&&) noexcept;
    ~Response();

    // A response held in memory (status, headers and the whole body).
    static Response from_memory(std::uint16_t status, Headers headers, Bytes body, std::string reason = {});

    std::uint16_t status() const noexcept;
    const std::string& reason() const noexcept;
    const Headers& headers() const noexcept;
    const std::string* header(std::string_view name) const { return find_header(headers(), name); }
    // The announced body length, when the answer has one.
    std::optional<std::uint64_t> content_length() const noexcept;

    // The next piece of the body, none at its end. A body of known length comes in pieces of
    // up to 1 MiB, one without a length as its bytes arrive. Pieces are views of a read buffer
    // that is used again once none of its pieces is held; a short piece is a copy of its own.
    asio::awaitable<std::expected<std::optional<Bytes>, HttpError>> next_chunk();
    // The whole (rest of the) body.
    asio::awaitable<std::expected<Bytes, HttpError>> read_all();
    // The whole (rest of the) body when it holds at most `max_bytes`; a longer body fails with
    // TooLarge as soon as its length or its bytes pass the limit.
    asio::awaitable<std::expected<Bytes, HttpError>> read_all(std::size_t max_bytes);

    struct State;
    explicit Response(std::unique_ptr<State> s);

private:
    std::unique_ptr<State> s_;
};

inline constexpr std::chrono::milliseconds DEFAULT_IDLE_TIMEOUT{60'000};

struct PoolConfig {
    std::size_t max_idle_per_host = 64;
    std::chrono::milliseconds idle_timeout{90'000};
    std::optional<std::chrono::milliseconds> tcp_keepalive{60'000};
    bool tcp_nodelay = true;
    std::optional<std::chrono::milliseconds> connect_timeout{10'000};
    // Idle time-out: a request fails (Timeout) when the peer sends no byte, or takes none of
    // the request, for this long. None waits for ever.
    std::optional<std::chrono::milliseconds> read_timeout{DEFAULT_IDLE_TIMEOUT};
};

class HttpClient;

class HttpClientBuilder {
public:
    HttpClientBuilder() = default;
    HttpClientBuilder& user_agent(std::string ua);
    // Sent with every request unless the request has a header of that name.
    HttpClientBuilder& default_header(std::string name, std::string value);
    // Total time-out of each request, its answer's body included.
    HttpClientBuilder& timeout(std::chrono::milliseconds t);
    HttpClientBuilder& pool(PoolConfig p);
    // Trusts the certificates of a PEM file besides the system store.
    HttpClientBuilder& ca_file(std::filesystem::path p);
    // PEM text of extra trusted certificates.
    HttpClientBuilder& ca_pem(std::string pem);
    // Turns certificate checks off; a warning is logged when the client is built.
    HttpClientBuilder& insecure_skip_verify(bool on);
    // Connects to these addresses for `host` instead of asking DNS; TLS still uses `host`.
    HttpClientBuilder& resolve(std::string host, std::vector<boost::asio::ip::tcp::endpoint> addrs);
    // Opens every connection on this event loop, whichever loop sends the request, so that
    // pooled connections never belong to a caller's loop that ends before the pool does.
    // The loop must outlive the client. Without it a connection belongs to the sender's loop.
    HttpClientBuilder& home(asio::any_io_executor loop);

    std::expected<HttpClient, HttpError> build() const;

private:
    friend class ClientInner;
    std::string user_agent_;
    Headers default_headers_;
    std::optional<std::chrono::milliseconds> timeout_;
    PoolConfig pool_;
    std::optional<std::filesystem::path> ca_file_;
    std::vector<std::string> ca_pems_;
    bool insecure_ = false;
    std::map<std::string, std::vector<boost::asio::ip::tcp::endpoint>> resolve_;
    std::optional<asio::any_io_executor> home_;
};

// A cheap shared handle; copies share the pool and the settings.
class HttpClient {
public:
    asio::awaitable<std::expected<Response, HttpError>> send(Request req) const;

    // Idle connections held right now (all hosts).
    std::size_t idle_connections() const;
    // Connections opened so far.
    std::uint64_t connections_opened() const;

private:
    friend class HttpClientBuilder;
    explicit HttpClient(std::shared_ptr<ClientInner> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<ClientInner> inner_;
};

}  // namespace zelto::http
