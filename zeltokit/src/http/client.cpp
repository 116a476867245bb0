/*
 * Sends HTTP/1.1 requests over pooled plain or TLS connections as Asio coroutines and hands back
 * answers whose bodies are read piece by piece. The builder checks the settings and loads the
 * trust store, then sending writes the head once, takes an idle connection or opens one, and
 * passes it to a single attempt. That attempt writes the body, reads the response header and moves
 * connection and parser into the response's state. Reading the body to its end gives a reusable
 * connection back to the pool, while a response dropped earlier closes it. The idle queues are
 * shared between callers under one mutex, and one deadline follows a request from connecting to
 * its last body byte.
 */
#include "zelto/http/client.hpp"

#include <sys/socket.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <atomic>
#include <charconv>
#include <cerrno>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "orvek_base/log.hpp"
#include "orvek_base/text.hpp"

namespace zelto::http {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

// Upper bound of one piece from Response::next_chunk, and so of the buffer allocated for it.
constexpr std::size_t MAX_CHUNK = 1024 * 1024;
// Socket reads go into the connection's buffer in pieces this large.
constexpr std::size_t READ_BUFFER = 512 * 1024;
constexpr std::string_view CRLF = "\r\n";
// A chunk of size zero followed by an empty trailer section, which ends a chunked body.
constexpr std::string_view LAST_CHUNK = "0\r\n\r\n";

bool is_token_char(unsigned char c) {
    if (c >= 'a' && c <= 'z') return true;
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= '0' && c <= '9') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}
// Checks methods and header names. An empty text is refused, and so are spaces, colons and line
// breaks, which would change the structure of the request head.
bool valid_token(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!is_token_char(c)) return false;
    return true;
}
// Tab, bytes from 0x80 up and the empty value pass. CR and LF must not, because either could end
// the header line and start another one inside the value.
bool valid_header_value(std::string_view s) {
    for (unsigned char c : s)
        if (c == '\r' || c == '\n' || c == 0 || (c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

struct Target {
    bool https = false;
    std::string host;         // for resolving, SNI and certificate checks (no brackets)
    std::string host_header;  // host[:port] as written in the URL
    std::uint16_t port = 0;
    std::string target;  // path and query as written
    bool host_is_ip = false;
};

// Path and query are taken in their encoded form, so percent-escapes reach the server exactly as
// the caller wrote them. Errors quote the whole URL.
std::expected<Target, HttpError> parse_target(std::string_view url) {
    auto bad = [&](std::string why) {
        return std::unexpected(HttpError{HttpError::Kind::InvalidUrl, fmt::format("invalid URL {}: {}",
                                                                                  orvek_base::text::quote(url), why)});
    };
    auto r = boost::urls::parse_absolute_uri(url);
    if (!r) return bad(r.error().message());
    Target t;
    std::string scheme = orvek_base::text::to_lower_ascii(std::string(r->scheme()));
    if (scheme == "https") t.https = true;
    else if (scheme != "http") return bad("scheme must be http or https");
    // Literal addresses are marked so that connect skips the resolver and the SNI extension. Every
    // other host form, including a missing host, ends in the default branch.
    switch (r->host_type()) {
        case boost::urls::host_type::name: t.host = r->host(); break;
        case boost::urls::host_type::ipv4:
            t.host = r->host_ipv4_address().to_string();
            t.host_is_ip = true;
            break;
        case boost::urls::host_type::ipv6:
            t.host = r->host_ipv6_address().to_string();
            t.host_is_ip = true;
            break;
        default: return bad("no host");
    }
    if (t.host.empty()) return bad("no host");
    if (r->has_port()) {
        if (r->port().empty()) return bad("empty port");
        t.port = r->port_number();
        // port_number() is also 0 when the digits do not fit 16 bits, so a port such as 70000 is
        // refused here too.
        if (t.port == 0) return bad("invalid port");
    } else {
        t.port = t.https ? 443 : 80;
    }
    t.host_header = std::string(r->encoded_host_and_port());
    t.target = std::string(r->encoded_path());
    if (t.target.empty()) t.target = "/";
    // has_query() is true for a bare "?" as well, so that question mark is kept.
    if (r->has_query()) {
        t.target.push_back('?');
        t.target += std::string(r->encoded_query());
    }
    if (!valid_header_value(t.target) || t.target.find(' ') != std::string::npos) return bad("invalid request target");
    return t;
}

// Turns Asio, Beast and OpenSSL errors into the kinds callers act on. Whatever matches no test
// becomes Io, which connect then narrows to Connect or Tls.
HttpError io_error(std::string_view what, const error_code& ec) {
    if (ec == beast::error::timeout) return {HttpError::Kind::Timeout, fmt::format("{}: operation timed out", what)};
    if (ec == asio::error::operation_aborted) return {HttpError::Kind::Cancelled, fmt::format("{}: cancelled", what)};
    // These two codes belong to the parser category tested next, so they must come first to get
    // their own message.
    if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream)
        return {HttpError::Kind::Protocol, fmt::format("{}: connection closed before the message was complete", what)};
    if (ec.category() == error_code(bhttp::error::need_buffer).category())  // Beast parser errors
        return {HttpError::Kind::Protocol, fmt::format("{}: {}", what, ec.message())};
    if (ec.category() == asio::error::get_ssl_category() || ec == ssl::error::stream_truncated)
        return {HttpError::Kind::Tls, fmt::format("{}: TLS error: {}", what, ec.message())};
    return {HttpError::Kind::Io, fmt::format("{}: {}", what, ec.message())};
}

// Connections are bound to the event loop that opened them, so the loop is part of the key.
std::string key_of(const Target& t, const asio::any_io_executor& ex) {
    const void* ctx = &asio::query(ex, asio::execution::context);
    return fmt::format("{}://{}:{}@{}", t.https ? "https" : "http", t.host, t.port, ctx);
}

}  // namespace

// The first match wins when a name is repeated. The pointer refers into the given list and is
// valid only until that list changes.
const std::string* find_header(const Headers& headers, std::string_view name) {
    for (const auto& [k, v] : headers)
        if (orvek_base::text::iequals_ascii(k, name)) return &v;
    return nullptr;
}

// Each buffer becomes one item of the stream, in order. Empty buffers do no harm when sent, since
// attempt skips empty pieces.
BodyStream body_from_buffers(std::vector<Bytes> buffers) {
    std::vector<BodyItem> items;
    items.reserve(buffers.size());
    for (auto& b : buffers) items.emplace_back(std::move(b));
    return make_vector_stream(std::move(items));
}

// ---- connections ----------------------------------------------------------------------

class Connection {
public:
    // Set by connect and used by checkin to find the queue to return to, so it must not change
    // during the connection's life.
    std::string key;
    bool tls = false;
    // After connect exactly one of plain and secure holds a stream, the one that tls tells. The
    // helpers below dereference it without a check.
    std::optional<beast::tcp_stream> plain;
    std::optional<beast::ssl_stream<beast::tcp_stream>> secure;
    // Bytes read from the socket but not yet parsed. Reading a header may take in the start of the
    // body, so the buffer must stay with the connection between reads.
    beast::flat_buffer buf;
    Clock::time_point idle_since{};
    bool reused = false;

    // Time-outs and socket options belong to the TCP stream, which lies beneath the TLS stream
    // when there is one.
    beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*secure) : *plain; }

    // Sets the limit of the next operations: the request's deadline, or the per-operation
    // read time-out when that comes first.
    void arm(std::optional<Clock::time_point> deadline, std::optional<std::chrono::milliseconds> op_timeout) {
        // With a deadline 10 s away and a time-out of 30 s the limit is 10 s; with a deadline 60 s
        // away it is 30 s. The limit is a fixed instant, so this has to be called again before
        // each operation.
        std::optional<Clock::time_point> when = deadline;
        if (op_timeout) {
            auto t = Clock::now() + *op_timeout;
            if (!when || t < *when) when = t;
        }
        // Without any limit the old one must be cleared, or an instant left by connecting or by an
        // earlier request would still apply.
        if (when) lowest().expires_at(*when);
        else lowest().expires_never();
    }

    // An idle connection that the peer closed (or that holds unexpected bytes) is not reused.
    bool looks_alive() {
        // Left-over bytes would be parsed as the beginning of the next answer.
        if (buf.size() != 0) return false;
        int fd = lowest().socket().native_handle();
        char b;
        // MSG_DONTWAIT keeps the event loop from blocking, and MSG_PEEK leaves a waiting byte in
        // the socket.
        ssize_t n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
        // A result of 0 means the peer closed and 1 means unasked data; only "nothing to read yet"
        // marks a quiet, open connection.
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
};

// What a Response owns: either memory_body, or a connection with the parser that is part way
// through its message. Filled by attempt or from_memory, then advanced by next_chunk.
struct Response::State {
    std::uint16_t status = 0;
    std::string reason;
    Headers headers;
    // Absent for a chunked body or one that ends with the connection. For HEAD it is the announced
    // length, although no body follows.
    std::optional<std::uint64_t> content_length;

    std::optional<Bytes> memory_body;  // a response held in memory

    // Keeps the pool alive while a response is still being read, even when the HttpClient itself
    // is gone.
    std::shared_ptr<ClientInner> client;
    std::unique_ptr<Connection> conn;
    std::unique_ptr<bhttp::response_parser<bhttp::buffer_body>> parser;
    // The instant fixed in send, so time spent connecting and sending is no longer available for
    // reading the body.
    std::optional<Clock::time_point> deadline;
    std::optional<std::chrono::milliseconds> op_timeout;
    // Set when the message has been read to its end, when reading failed, or when memory_body has
    // been handed out.
    bool done = false;
    // True when the whole request was written and the answer permits keep-alive. It says nothing
    // about the body, so finish needs done as well.
    bool reusable = false;

    ~State();
    void finish();
};

// Must be owned by a shared_ptr, because attempt calls shared_from_this() to tie each response to
// its pool.
class ClientInner : public std::enable_shared_from_this<ClientInner> {
public:
    // Only copies the settings. init_tls must succeed before the first request, since the trust
    // store and the verify mode are set there.
    explicit ClientInner(const HttpClientBuilder& b)
        : user_agent_(b.user_agent_),
          default_headers_(b.default_headers_),
          timeout_(b.timeout_),
          pool_(b.pool_),
          insecure_(b.insecure_),
          resolve_(b.resolve_),
          ssl_ctx_(ssl::context::tls_client) {}

    std::expected<void, HttpError> init_tls(const HttpClientBuilder& b);
    asio::awaitable<std::expected<Response, HttpError>> send(Request req);

    // Expired connections are swept first so that they do not count against max_idle_per_host. New
    // ones go to the back, which keeps each queue ordered from oldest to newest.
    void checkin(std::unique_ptr<Connection> c) {
        std::lock_guard lk(mu_);
        auto& q = idle_[c->key];
        sweep_locked(q);
        if (q.size() >= pool_.max_idle_per_host) return;  // closed on destruction
        c->idle_since = Clock::now();
        q.push_back(std::move(c));
    }

    // Expired connections still count until the next checkin or checkout under their key sweeps
    // them.
    std::size_t idle_count() const {
        std::lock_guard lk(mu_);
        std::size_t n = 0;
        for (const auto& [k, q] : idle_) n += q.size();
        return n;
    }
    // Counts completed TCP connects, including those whose TLS handshake failed afterwards.
    std::uint64_t opened() const { return opened_.load(); }

private:
    // Takes the most recently used connection first and destroys those that no longer look alive.
    // Null means the caller has to open a new one.
    std::unique_ptr<Connection> checkout(const std::string& key) {
        std::lock_guard lk(mu_);
        auto it = idle_.find(key);
        if (it == idle_.end()) return nullptr;
        auto& q = it->second;
        sweep_locked(q);
        while (!q.empty()) {
            auto c = std::move(q.back());
            q.pop_back();
            if (c->looks_alive()) {
                c->reused = true;
                return c;
            }
        }
        return nullptr;
    }
    void sweep_locked(std::deque<std::unique_ptr<Connection>>& q) {
        // The caller holds mu_. The front is the oldest, so the loop can stop at the first fresh
        // one: with a 60 s limit and idle times of 80, 65 and 10 s, two are dropped.
        auto limit = Clock::now() - pool_.idle_timeout;
        while (!q.empty() && q.front()->idle_since < limit) q.pop_front();
    }

    asio::awaitable<std::expected<std::unique_ptr<Connection>, HttpError>> connect(Target t,
                                                                                  std::optional<Clock::time_point> deadline);
    // head, req and nothing_received are references that stay in use across suspensions, so the
    // caller must keep them alive until the coroutine ends. send does so by awaiting it directly.
    asio::awaitable<std::expected<Response, HttpError>> attempt(std::unique_ptr<Connection> conn, const Target& t,
                                                                const std::string& head, Request& req,
                                                                std::optional<std::uint64_t> body_len,
                                                                std::optional<Clock::time_point> deadline,
                                                                bool& nothing_received);

    std::string user_agent_;
    Headers default_headers_;
    std::optional<std::chrono::milliseconds> timeout_;
    PoolConfig pool_;
    bool insecure_;
    // Address overrides by lower-case host name; an endpoint with port 0 takes the port of the
    // URL.
    std::map<std::string, std::vector<tcp::endpoint>> resolve_;
    ssl::context ssl_ctx_;

    // Guards idle_ alone. It is held only in plain functions, never across a co_await.
    mutable std::mutex mu_;
    std::map<std::string, std::deque<std::unique_ptr<Connection>>> idle_;
    std::atomic<std::uint64_t> opened_{0};
};

Response::State::~State() { finish(); }

// Pools the connection only when the message was read to its end and the connection may be reused;
// otherwise reset() closes it. Either way conn is null afterwards, so a second call, such as the
// destructor's, does nothing.
void Response::State::finish() {
    if (conn && done && reusable && client) client->checkin(std::move(conn));
    conn.reset();
}

std::expected<void, HttpError> ClientInner::init_tls(const HttpClientBuilder& b) {
    error_code ec;
    ssl_ctx_.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3, ec);
    // CA certificates given to the builder are added to the system's store and do not replace it.
    ssl_ctx_.set_default_verify_paths(ec);
    if (ec)
        return std::unexpected(HttpError{HttpError::Kind::Builder, "loading the system trust store: " + ec.message()});
    std::vector<std::string> pems = b.ca_pems_;
    if (b.ca_file_) {
        std::ifstream in(*b.ca_file_, std::ios::binary);
        if (!in) {
            return std::unexpected(HttpError{HttpError::Kind::Builder,
                                             fmt::format("reading TLS CA file {}: {}", b.ca_file_->string(),
                                                         std::error_code(errno, std::generic_category()).message())});
        }
        std::stringstream ss;
        ss << in.rdbuf();
        pems.push_back(ss.str());
    }
    // A borrowed pointer: the context owns the store, so it is not freed here.
    X509_STORE* store = SSL_CTX_get_cert_store(ssl_ctx_.native_handle());
    for (const auto& pem : pems) {
        // The BIO reads straight from the string without copying it, so pem must outlive it.
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        // Old entries in the thread's error queue would otherwise be mistaken below for errors of
        // this text.
        ERR_clear_error();
        // One text may hold several certificates, read in turn. An empty text adds none and is
        // accepted.
        while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
            // The store takes its own reference, so ours is released right after.
            X509_STORE_add_cert(store, cert);
            X509_free(cert);
        }
        unsigned long err = ERR_peek_last_error();
        BIO_free(bio);
        // The loop ends with "no start line" at the end of the text; anything else is a
        // damaged certificate block.
        if (err != 0 && !(ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE)) {
            char text[256];
            ERR_error_string_n(err, text, sizeof text);
            ERR_clear_error();
            return std::unexpected(HttpError{HttpError::Kind::Builder, fmt::format("invalid CA certificate: {}", text)});
        }
        // Removes the expected end-of-text error, which a later TLS operation on this thread could
        // otherwise report as its own.
        ERR_clear_error();
    }
    if (insecure_) {
        ssl_ctx_.set_verify_mode(ssl::verify_none);
        ORVEK_WARN("zelto::http", "TLS certificate verification is disabled for this HTTP client; this is insecure");
    } else {
        // This checks the certificate chain. The host name is checked by the callback that connect
        // installs on each connection.
        ssl_ctx_.set_verify_mode(ssl::verify_peer);
    }
    return {};
}

asio::awaitable<std::expected<std::unique_ptr<Connection>, HttpError>> ClientInner::connect(
    Target t, std::optional<Clock::time_point> deadline) {
    auto ex = co_await asio::this_coro::executor;
    std::vector<tcp::endpoint> eps;
    // An override comes before both literal addresses and the resolver. Only the endpoints change:
    // SNI, the certificate check and the Host header keep the name from the URL.
    if (auto it = resolve_.find(orvek_base::text::to_lower_ascii(t.host)); it != resolve_.end()) {
        for (auto ep : it->second) {
            if (ep.port() == 0) ep.port(t.port);
            eps.push_back(ep);
        }
    } else if (t.host_is_ip) {
        error_code ec;
        auto addr = asio::ip::make_address(t.host, ec);
        if (ec) co_return std::unexpected(HttpError{HttpError::Kind::Connect, "invalid address " + t.host});
        eps.emplace_back(addr, t.port);
    } else {
        tcp::resolver resolver(ex);
        // as_tuple delivers the error as a value, so a failed lookup becomes an HttpError and not
        // an exception.
        auto [ec, results] = co_await resolver.async_resolve(t.host, std::to_string(t.port), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::unexpected(HttpError{HttpError::Kind::Connect, fmt::format("resolving {}: {}", t.host, ec.message())});
        for (const auto& r : results) eps.push_back(r.endpoint());
    }
    if (eps.empty()) co_return std::unexpected(HttpError{HttpError::Kind::Connect, "no address for " + t.host});

    auto c = std::make_unique<Connection>();
    c->key = key_of(t, ex);
    c->buf.reserve(READ_BUFFER);
    c->tls = t.https;
    if (c->tls) c->secure.emplace(ex, ssl_ctx_);
    else c->plain.emplace(ex);
    auto& low = c->lowest();
    // The earlier of deadline and connect_timeout applies, set once for the whole list: with 5 s
    // and three addresses, all three tries share those 5 s.
    std::optional<Clock::time_point> when = deadline;
    if (pool_.connect_timeout) {
        auto ct = Clock::now() + *pool_.connect_timeout;
        if (!when || ct < *when) when = ct;
    }
    if (when) low.expires_at(*when);
    else low.expires_never();
    auto [ec, ep] = co_await low.async_connect(eps, asio::as_tuple(asio::use_awaitable));
    if (ec) {
        auto e = io_error(fmt::format("connecting to {}:{}", t.host, t.port), ec);
        // Time-out and cancellation keep their kinds; only general I/O failures are renamed.
        if (e.kind == HttpError::Kind::Io) e.kind = HttpError::Kind::Connect;
        co_return std::unexpected(std::move(e));
    }
    opened_.fetch_add(1);
    error_code oec;
    // These options are only tuning. A failure stays in oec and the connection is used all the
    // same.
    low.socket().set_option(tcp::no_delay(pool_.tcp_nodelay), oec);
    if (pool_.tcp_keepalive) {
        low.socket().set_option(asio::socket_base::keep_alive(true), oec);
        // The kernel takes whole seconds and refuses 0, so 2500 ms becomes 2 and 400 ms becomes 1.
        int secs = static_cast<int>(std::max<long long>(1, pool_.tcp_keepalive->count() / 1000));
        ::setsockopt(low.socket().native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
        ::setsockopt(low.socket().native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    }
    if (c->tls) {
        auto* native = c->secure->native_handle();
        // SNI carries host names only, not literal addresses. It has to be set before the
        // handshake, which sends it.
        if (!t.host_is_ip) SSL_set_tlsext_host_name(native, t.host.c_str());
        if (!insecure_) c->secure->set_verify_callback(ssl::host_name_verification(t.host));
        // The handshake gets a fresh connect_timeout: with 5 s, connecting and handshaking
        // together may take 10 s unless the deadline comes first.
        c->arm(deadline, pool_.connect_timeout);
        auto [hec] = co_await c->secure->async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
        if (hec) {
            auto e = io_error(fmt::format("TLS handshake with {}", t.host), hec);
            // A peer that hangs up or resets during the handshake is reported as a TLS failure.
            if (e.kind == HttpError::Kind::Io || e.kind == HttpError::Kind::Protocol) e.kind = HttpError::Kind::Tls;
            co_return std::unexpected(std::move(e));
        }
    }
    co_return std::move(c);
}

namespace {

// Completes when everything is written or an error occurs. The buffers only point at memory, which
// the caller keeps alive until then.
template <typename S>
asio::awaitable<error_code> write_buffers(S& s, std::vector<asio::const_buffer> bufs) {
    auto [ec, n] = co_await asio::async_write(s, bufs, asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return ec;
}

template <typename S>
asio::awaitable<error_code> read_header(S& s, beast::flat_buffer& buf, bhttp::response_parser<bhttp::buffer_body>& p) {
    auto [ec, n] = co_await bhttp::async_read_header(s, buf, p, asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return ec;
}

template <typename S>
asio::awaitable<error_code> read_body(S& s, beast::flat_buffer& buf, bhttp::response_parser<bhttp::buffer_body>& p) {
    auto [ec, n] = co_await bhttp::async_read(s, buf, p, asio::as_tuple(asio::use_awaitable));
    (void)n;
    // need_buffer only says that the output buffer is full while more body follows, so it counts
    // as success. The caller works out the amount from the room left.
    if (ec == bhttp::error::need_buffer) ec = {};
    co_return ec;
}

// Built outside coroutines: g++ 12 mishandles initializer lists inside coroutine frames.
template <typename... B>
std::vector<asio::const_buffer> buffers(B... b) {
    std::vector<asio::const_buffer> v;
    v.reserve(sizeof...(B));
    (v.push_back(b), ...);
    return v;
}

// The two stream types share no base class, so this and the two readers below choose the template
// instance by c.tls.
asio::awaitable<error_code> conn_write(Connection& c, std::vector<asio::const_buffer> bufs) {
    if (c.tls) co_return co_await write_buffers(*c.secure, std::move(bufs));
    co_return co_await write_buffers(*c.plain, std::move(bufs));
}
asio::awaitable<error_code> conn_read_header(Connection& c, bhttp::response_parser<bhttp::buffer_body>& p) {
    if (c.tls) co_return co_await read_header(*c.secure, c.buf, p);
    co_return co_await read_header(*c.plain, c.buf, p);
}
asio::awaitable<error_code> conn_read_body(Connection& c, bhttp::response_parser<bhttp::buffer_body>& p) {
    if (c.tls) co_return co_await read_body(*c.secure, c.buf, p);
    co_return co_await read_body(*c.plain, c.buf, p);
}

std::unique_ptr<bhttp::response_parser<bhttp::buffer_body>> new_parser(bool head) {
    auto p = std::make_unique<bhttp::response_parser<bhttp::buffer_body>>();
    // Beast's default body limit would make large downloads fail.
    p->body_limit(boost::none);
    p->header_limit(64 * 1024);
    // An answer to HEAD may announce a length but carries no body; without skip the parser would
    // wait for bytes that never come.
    if (head) p->skip(true);
    return p;
}

}  // namespace

// One try on one connection. It owns conn, so each early return closes the connection and a
// half-written request is never followed by another on it. nothing_received tells send whether
// repeating is allowed.
asio::awaitable<std::expected<Response, HttpError>> ClientInner::attempt(std::unique_ptr<Connection> conn,
                                                                         const Target& t, const std::string& head,
                                                                         Request& req,
                                                                         std::optional<std::uint64_t> body_len,
                                                                         std::optional<Clock::time_point> deadline,
                                                                         bool& nothing_received) {
    // Stays true when writing fails and no answer can be read, so a request without a body can
    // still be repeated.
    nothing_received = true;
    // Has to agree with send, which adds Transfer-Encoding under the same condition.
    const bool chunked = req.body && !body_len;
    const bool is_head = orvek_base::text::iequals_ascii(req.method, "HEAD");
    conn->arm(deadline, pool_.read_timeout);
    // A failed write is remembered and not returned at once, because the server may have sent its
    // answer before closing.
    std::optional<HttpError> write_failure;
    if (auto ec = co_await conn_write(*conn, buffers(asio::buffer(head)))) {
        write_failure = io_error(fmt::format("sending request to {}", t.host_header), ec);
    }
    // The body, pulled one piece at a time as the socket takes it.
    std::uint64_t sent = 0;
    while (req.body && !write_failure) {
        auto item = co_await req.body->next();
        if (!item) break;
        if (!*item) co_return std::unexpected(HttpError{HttpError::Kind::Body, "request body failed: " + item->error().message});
        Bytes piece = std::move(**item);
        if (piece.empty()) continue;  // an empty piece is no end of the body
        sent += piece.size();
        // Checked before writing, since surplus bytes would be taken for the next request. With a
        // length of 10 and pieces of 6 and 5, the second piece is not sent.
        if (body_len && sent > *body_len)
            co_return std::unexpected(HttpError{HttpError::Kind::Body,
                                                fmt::format("request body is longer than its length {}", *body_len)});
        // Armed anew for each piece, so read_timeout limits a single stall and only the deadline
        // limits the whole upload.
        conn->arm(deadline, pool_.read_timeout);
        error_code ec;
        if (chunked) {
            // A piece of 4096 bytes is announced as "1000" in hex. The string must live until the
            // write ends, because the buffer list only points at it.
            std::string size_line = fmt::format("{:x}\r\n", piece.size());
            ec = co_await conn_write(*conn, buffers(asio::buffer(size_line), asio::buffer(piece.data(), piece.size()),
                                                     asio::buffer(CRLF.data(), CRLF.size())));
        } else {
            ec = co_await conn_write(*conn, buffers(asio::buffer(piece.data(), piece.size())));
        }
        if (ec) write_failure = io_error(fmt::format("sending request body to {}", t.host_header), ec);
    }
    if (!write_failure) {
        // With too few bytes the server would go on waiting for the rest, so the request is given
        // up.
        if (body_len && sent != *body_len)
            co_return std::unexpected(HttpError{
                HttpError::Kind::Body, fmt::format("request body ended after {} of {} bytes", sent, *body_len)});
        if (chunked) {
            conn->arm(deadline, pool_.read_timeout);
            if (auto ec = co_await conn_write(*conn, buffers(asio::buffer(LAST_CHUNK.data(), LAST_CHUNK.size()))))
                write_failure = io_error(fmt::format("sending request body to {}", t.host_header), ec);
        }
    }
    // Reading on makes sense only when the peer cut the write short, not after a time-out or a
    // cancellation.
    if (write_failure && (write_failure->kind == HttpError::Kind::Timeout || write_failure->kind == HttpError::Kind::Cancelled))
        co_return std::unexpected(std::move(*write_failure));

    // Read the answer; a server may answer (and close) before taking the whole body.
    auto parser = new_parser(is_head);
    for (;;) {
        conn->arm(deadline, pool_.read_timeout);
        auto ec = co_await conn_read_header(*conn, *parser);
        if (ec) {
            if (write_failure) co_return std::unexpected(std::move(*write_failure));
            // Only a close or reset without a single answer byte counts; a time-out or a damaged
            // answer does not.
            nothing_received = conn->buf.size() == 0 && (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
                                                         ec == asio::error::connection_reset);
            co_return std::unexpected(io_error(fmt::format("reading response from {}", t.host_header), ec));
        }
        nothing_received = false;
        auto st = parser->get().result_int();
        // Interim answers such as 100 are skipped. A parser handles one message, so the next needs
        // a new one, while bytes already read wait in conn->buf. 101 ends the exchange and is
        // returned.
        if (st >= 100 && st < 200 && st != 101) {
            parser = new_parser(is_head);
            continue;
        }
        break;
    }
    auto s = std::make_unique<Response::State>();
    auto& msg = parser->get();
    s->status = static_cast<std::uint16_t>(msg.result_int());
    s->reason = std::string(msg.reason());
    // Repeated fields stay separate entries, in the order received.
    for (const auto& f : msg) s->headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    if (auto cl = parser->content_length(); cl && !is_head) s->content_length = *cl;
    // The parser skips the body, so the length is read from the header text. It must be digits
    // throughout: "12, 12" leaves it unset.
    if (is_head) {
        if (auto cl = find_header(s->headers, "content-length")) {
            std::uint64_t v = 0;
            auto [p, e] = std::from_chars(cl->data(), cl->data() + cl->size(), v);
            if (e == std::errc() && p == cl->data() + cl->size()) s->content_length = v;
        }
    }
    s->client = shared_from_this();
    s->deadline = deadline;
    s->op_timeout = pool_.read_timeout;
    s->done = parser->is_done();
    // After a failed write part of the request is missing on the wire, so the connection cannot
    // carry another one.
    s->reusable = !write_failure && parser->keep_alive();
    s->conn = std::move(conn);
    s->parser = std::move(parser);
    // An answer without a body, such as 204 or one to HEAD, frees its connection before the caller
    // sees the response.
    if (s->done) s->finish();
    co_return Response(std::move(s));
}

// Checks everything and builds the head before a connection is touched, so a malformed request
// costs no network traffic.
asio::awaitable<std::expected<Response, HttpError>> ClientInner::send(Request req) {
    auto t = parse_target(req.url);
    if (!t) co_return std::unexpected(t.error());
    if (!valid_token(req.method))
        co_return std::unexpected(HttpError{HttpError::Kind::InvalidHeader, "invalid HTTP method " + orvek_base::text::quote(req.method)});

    std::optional<Clock::time_point> deadline;
    // The request's own time-out replaces the client's. It becomes one fixed instant, so a second
    // try does not extend it.
    if (auto to = req.timeout ? req.timeout : timeout_) deadline = Clock::now() + *to;

    // The head, written exactly as given.
    Headers hs = std::move(req.headers);
    std::optional<std::uint64_t> body_len;
    for (const auto& [k, v] : hs) {
        if (!valid_token(k))
            co_return std::unexpected(HttpError{HttpError::Kind::InvalidHeader, "invalid HTTP header name " + orvek_base::text::quote(k)});
        if (!valid_header_value(v))
            co_return std::unexpected(HttpError{HttpError::Kind::InvalidHeader,
                                                fmt::format("invalid value of HTTP header {}", orvek_base::text::quote(k))});
        if (orvek_base::text::iequals_ascii(k, "content-length")) {
            std::uint64_t n = 0;
            auto [p, e] = std::from_chars(v.data(), v.data() + v.size(), n);
            // The value must be digits throughout and fit 64 bits. Repeated headers must agree: 5
            // and 5 pass, 5 and 6 fail.
            if (e != std::errc() || p != v.data() + v.size() || v.empty() || (body_len && *body_len != n))
                co_return std::unexpected(HttpError{HttpError::Kind::InvalidHeader, "invalid Content-Length " + orvek_base::text::quote(v)});
            body_len = n;
        }
    }
    // Headers from the request win over all that is added below, compared without regard to case.
    if (!find_header(hs, "host")) hs.emplace_back("Host", t->host_header);
    if (!user_agent_.empty() && !find_header(hs, "user-agent")) hs.emplace_back("User-Agent", user_agent_);
    // Looks at what has been added so far, so of two defaults with the same name only the first is
    // sent, and a User-Agent set above is kept.
    for (const auto& [k, v] : default_headers_)
        if (!find_header(hs, k)) hs.emplace_back(k, v);
    // A Content-Length header from the caller takes precedence over req.content_length.
    if (!body_len && req.body && req.content_length) {
        body_len = req.content_length;
        hs.emplace_back("Content-Length", std::to_string(*body_len));
    }
    if (req.body && !body_len) hs.emplace_back("Transfer-Encoding", "chunked");
    if (!req.body) {
        if (body_len && *body_len != 0)
            co_return std::unexpected(HttpError{HttpError::Kind::Body, "request has a Content-Length but no body"});
        // States that the body is empty for methods that normally carry one. The method is
        // compared exactly, in upper case.
        if (!body_len && (req.method == "PUT" || req.method == "POST" || req.method == "PATCH")) hs.emplace_back("Content-Length", "0");
    }
    std::string head;
    head.reserve(256);
    head += req.method;
    head.push_back(' ');
    head += t->target;
    head += " HTTP/1.1\r\n";
    for (const auto& [k, v] : hs) {
        head += k;
        head += ": ";
        head += v;
        head += "\r\n";
    }
    head += "\r\n";

    // A reused connection that the peer has just closed fails before any answer; a request
    // without a body is then sent once more on a new connection.
    auto ex = co_await asio::this_coro::executor;
    const std::string key = key_of(*t, ex);
    // Only the first round may use the pool, so there are at most two tries and the second runs on
    // a new connection.
    for (int round = 0;; ++round) {
        std::unique_ptr<Connection> conn;
        if (round == 0) conn = checkout(key);
        bool reused = conn != nullptr;
        if (!conn) {
            auto connecting = connect(*t, deadline);
            auto c = co_await std::move(connecting);
            if (!c) co_return std::unexpected(c.error());
            conn = std::move(*c);
        }
        bool nothing_received = false;
        auto attempting = attempt(std::move(conn), *t, head, req, body_len, deadline, nothing_received);
        auto r = co_await std::move(attempting);
        // A request body is a stream already partly consumed, so it cannot be sent again. Failures
        // on a new connection are returned at once.
        if (!r && reused && nothing_received && !req.body && round == 0) continue;
        co_return r;
    }
}

// ---- Response ---------------------------------------------------------------------------

Response::Response(std::unique_ptr<State> s) : s_(std::move(s)) {}
// Defaulted here because State is complete only in this file, and unique_ptr needs the full type
// to destroy it.
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

Response Response::from_memory(std::uint16_t status, Headers headers, Bytes body, std::string reason) {
    auto s = std::make_unique<State>();
    s->status = status;
    s->reason = std::move(reason);
    s->headers = std::move(headers);
    // Must come before body is moved from in the next statement.
    s->content_length = body.size();
    s->memory_body = std::move(body);
    s->done = false;
    return Response(std::move(s));
}

// The accessors dereference s_, so they must not be called on a response that has been moved from.
std::uint16_t Response::status() const noexcept { return s_->status; }
const std::string& Response::reason() const noexcept { return s_->reason; }
const Headers& Response::headers() const noexcept { return s_->headers; }
std::optional<std::uint64_t> Response::content_length() const noexcept { return s_->content_length; }

// Returns a piece, or an empty optional at the end and on each call after it. After an error later
// calls also report the end, so the caller must act on the error itself.
asio::awaitable<std::expected<std::optional<Bytes>, HttpError>> Response::next_chunk() {
    auto& s = *s_;
    if (s.memory_body) {
        if (s.done) co_return std::optional<Bytes>{};
        s.done = true;
        if (s.memory_body->empty()) co_return std::optional<Bytes>{};
        co_return std::optional<Bytes>(*s.memory_body);
    }
    for (;;) {
        if (s.done || !s.conn) {
            s.finish();
            co_return std::optional<Bytes>{};
        }
        std::size_t cap = MAX_CHUNK;
        if (s.content_length) {
            auto rem = s.parser->content_length_remaining();
            // A body of 1500000 bytes is read into buffers of 1048576 and then 451424 bytes. A
            // remainder of 0 keeps the full size, since the parser needs a buffer with room.
            if (rem && *rem > 0 && *rem < cap) cap = static_cast<std::size_t>(*rem);
        }
        // A new buffer for each piece, because the Bytes returned below goes on using the previous
        // one.
        std::shared_ptr<std::uint8_t[]> owner(new std::uint8_t[cap]);
        auto& body = s.parser->get().body();
        body.data = owner.get();
        body.size = cap;
        body.more = true;
        s.conn->arm(s.deadline, s.op_timeout);
        auto ec = co_await conn_read_body(*s.conn, *s.parser);
        if (ec) {
            // The position within the message is unknown after an error, so the connection is
            // closed and not pooled.
            s.conn.reset();
            s.done = true;
            co_return std::unexpected(io_error("reading response body", ec));
        }
        // The parser lowers size by what it stored: 1048576 with 48576 left means 1000000 bytes.
        std::size_t n = cap - s.parser->get().body().size;
        // Frees the connection together with the last piece, without waiting for the caller to ask
        // for the end.
        if (s.parser->is_done()) {
            s.done = true;
            s.finish();
        }
        // Happens when only the end of a chunked body arrived. Looping avoids an empty piece,
        // which a caller might take for the end.
        if (n == 0) continue;
        co_return std::optional<Bytes>(Bytes::from_owner(std::shared_ptr<const void>(owner, owner.get()), owner.get(), n));
    }
}

// Reads what is left of the body, without an upper limit on its size. A single piece is returned
// without copying; several are joined in a buffer of their total size, and none gives empty Bytes.
asio::awaitable<std::expected<Bytes, HttpError>> Response::read_all() {
    std::vector<Bytes> parts;
    std::size_t total = 0;
    for (;;) {
        auto c = co_await next_chunk();
        if (!c) co_return std::unexpected(c.error());
        if (!*c) break;
        total += (*c)->size();
        parts.push_back(std::move(**c));
    }
    if (parts.size() == 1) co_return std::move(parts.front());
    orvek_base::BytesMut all(total);
    for (const auto& p : parts) all.append(p.span());
    co_return std::move(all).freeze();
}

// ---- builder and client ---------------------------------------------------------------------

HttpClientBuilder& HttpClientBuilder::user_agent(std::string ua) {
    user_agent_ = std::move(ua);
    return *this;
}
HttpClientBuilder& HttpClientBuilder::default_header(std::string name, std::string value) {
    default_headers_.emplace_back(std::move(name), std::move(value));
    return *this;
}
HttpClientBuilder& HttpClientBuilder::timeout(std::chrono::milliseconds t) {
    timeout_ = t;
    return *this;
}
HttpClientBuilder& HttpClientBuilder::pool(PoolConfig p) {
    pool_ = p;
    return *this;
}
// Only the path is stored. The file is read in build(), which reports a missing or damaged one.
HttpClientBuilder& HttpClientBuilder::ca_file(std::filesystem::path p) {
    ca_file_ = std::move(p);
    return *this;
}
HttpClientBuilder& HttpClientBuilder::ca_pem(std::string pem) {
    ca_pems_.push_back(std::move(pem));
    return *this;
}
HttpClientBuilder& HttpClientBuilder::insecure_skip_verify(bool on) {
    insecure_ = on;
    return *this;
}
// A second call for the same host replaces the first list. The name is lower-cased here because
// connect looks it up that way.
HttpClientBuilder& HttpClientBuilder::resolve(std::string host, std::vector<tcp::endpoint> addrs) {
    resolve_[orvek_base::text::to_lower_ascii(host)] = std::move(addrs);
    return *this;
}

// The builder stays unchanged and can be used again; each client built has its own pool and TLS
// context.
std::expected<HttpClient, HttpError> HttpClientBuilder::build() const {
    for (const auto& [k, v] : default_headers_) {
        if (!valid_token(k) || !valid_header_value(v))
            return std::unexpected(HttpError{HttpError::Kind::InvalidHeader, "invalid default header " + orvek_base::text::quote(k)});
    }
    if (!valid_header_value(user_agent_))
        return std::unexpected(HttpError{HttpError::Kind::InvalidHeader, "invalid user agent"});
    auto inner = std::make_shared<ClientInner>(*this);
    if (auto r = inner->init_tls(*this); !r) return std::unexpected(r.error());
    return HttpClient(std::move(inner));
}

asio::awaitable<std::expected<Response, HttpError>> HttpClient::send(Request req) const {
    // This copy keeps the pool alive while the coroutine runs, even if the HttpClient is destroyed
    // meanwhile.
    auto inner = inner_;
    co_return co_await inner->send(std::move(req));
}

std::size_t HttpClient::idle_connections() const { return inner_->idle_count(); }
std::uint64_t HttpClient::connections_opened() const { return inner_->opened(); }

}  // namespace zelto::http
