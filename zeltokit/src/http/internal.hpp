#pragma once
// The HTTP client's parts shared by its three sources: set-up (URLs, TLS, the builder), the
// connection pool, and the exchange of one request with its answer.

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "zelto/http/client.hpp"

namespace zelto::http {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
using Parser = bhttp::response_parser<bhttp::buffer_body>;

namespace detail {

// Where a request goes, as its URL says.
struct Target {
    bool https = false;
    std::string host;         // for resolving, SNI and certificate checks (no brackets)
    std::string host_header;  // host[:port] as written in the URL
    std::uint16_t port = 0;
    std::string target;  // path and query as written
    bool host_is_ip = false;
};

bool valid_token(std::string_view s);
bool valid_header_value(std::string_view s);
std::expected<Target, HttpError> parse_target(std::string_view url);

// The error of a failed socket or parser operation, `what` naming the step.
HttpError io_error(std::string_view what, const error_code& ec);

// Pooled connections are bound to the event loop they were opened on, so the loop is part of
// the key.
std::string key_of(const Target& t, const asio::any_io_executor& ex);

}  // namespace detail

class Connection {
public:
    std::string key;
    bool tls = false;
    std::optional<beast::tcp_stream> plain;
    std::optional<beast::ssl_stream<beast::tcp_stream>> secure;
    beast::flat_buffer buf;
    Clock::time_point idle_since{};
    bool reused = false;
    // The idle time-out when it, not the request's deadline, limits the pending operation.
    std::optional<std::chrono::milliseconds> idle_bound;

    beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*secure) : *plain; }

    // Sets the limit of the next socket operation: the request's deadline, or the idle
    // time-out when that comes first.
    void arm(std::optional<Clock::time_point> deadline, std::optional<std::chrono::milliseconds> idle);
    // The error of a failed operation on this connection; a time-out says which limit passed.
    HttpError error(std::string_view what, const error_code& ec) const;

    // An idle connection that the peer closed (or that holds unexpected bytes) is not reused.
    bool looks_alive();
};

struct Response::State {
    std::uint16_t status = 0;
    std::string reason;
    Headers headers;
    std::optional<std::uint64_t> content_length;

    std::optional<Bytes> memory_body;  // a response held in memory

    std::shared_ptr<ClientInner> client;
    std::unique_ptr<Connection> conn;
    std::unique_ptr<Parser> parser;
    std::optional<Clock::time_point> deadline;
    std::optional<std::chrono::milliseconds> op_timeout;
    bool done = false;
    bool reusable = false;
    // Body bytes still to come once they are read past the parser (a body of known length).
    std::optional<std::uint64_t> direct_left;
    // Whether a piece of such a body has been handed out.
    bool body_started = false;

    // Body bytes are read into this buffer and handed out as slices of it; it is reused once
    // no slice is held elsewhere.
    std::shared_ptr<std::uint8_t[]> arena;
    std::size_t arena_cap = 0;
    std::size_t arena_used = 0;

    ~State();
    void finish();
    // Drops the connection after a failure: it is never reused.
    void fail();
    // Reads body bytes into [dst, dst + cap) until it is full or the body ends (the first piece
    // of a body of known length: or a good piece has come); the count read.
    asio::awaitable<std::expected<std::size_t, HttpError>> read_into(std::uint8_t* dst, std::size_t cap);
    // Body bytes still to come, when the body's length is known.
    std::optional<std::uint64_t> body_left() const;
};

class ClientInner : public std::enable_shared_from_this<ClientInner> {
public:
    explicit ClientInner(const HttpClientBuilder& b);

    std::expected<void, HttpError> init_tls(const HttpClientBuilder& b);
    asio::awaitable<std::expected<Response, HttpError>> send(Request req);

    // ---- the pool ----
    void checkin(std::unique_ptr<Connection> c);
    std::unique_ptr<Connection> checkout(const std::string& key);
    // Opens a connection on `loop`.
    asio::awaitable<std::expected<std::unique_ptr<Connection>, HttpError>> connect(detail::Target t,
                                                                                  std::optional<Clock::time_point> deadline,
                                                                                  asio::any_io_executor loop);
    std::size_t idle_count() const;
    std::uint64_t opened() const { return opened_.load(); }

    const PoolConfig& pool() const noexcept { return pool_; }

private:
    void sweep_locked(std::deque<std::unique_ptr<Connection>>& q);

    asio::awaitable<std::expected<Response, HttpError>> attempt(std::unique_ptr<Connection> conn, const detail::Target& t,
                                                                const std::string& head, Request& req,
                                                                std::optional<std::uint64_t> body_len,
                                                                std::optional<Clock::time_point> deadline,
                                                                bool& nothing_received);

    std::string user_agent_;
    Headers default_headers_;
    std::optional<std::chrono::milliseconds> timeout_;
    PoolConfig pool_;
    bool insecure_;
    std::map<std::string, std::vector<tcp::endpoint>> resolve_;
    std::optional<asio::any_io_executor> home_;
    ssl::context ssl_ctx_;

    mutable std::mutex mu_;
    std::map<std::string, std::deque<std::unique_ptr<Connection>>> idle_;
    std::atomic<std::uint64_t> opened_{0};
};

}  // namespace zelto::http
