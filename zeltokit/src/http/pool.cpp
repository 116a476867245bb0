// The connection pool: opening connections (resolving, TCP, TLS), keeping idle ones per host
// and event loop, and the limits armed on each socket operation.

#include <sys/socket.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "http/internal.hpp"
#include "orvek_base/text.hpp"

namespace zelto::http {

namespace {
// Socket reads go into the connection's buffer in pieces this large.
constexpr std::size_t READ_BUFFER = 512 * 1024;
}  // namespace

namespace detail {

// Maps an error code to a kind by the first test that matches, so the order matters: the two HTTP
// codes named in the third test also belong to Beast's parser category and would otherwise get its
// plainer message. A code that matches no test becomes Io.
HttpError io_error(std::string_view what, const error_code& ec) {
    using K = HttpError::Kind;
    if (ec == beast::error::timeout) return {K::Timeout, fmt::format("{}: operation timed out", what)};
    if (ec == asio::error::operation_aborted) return {K::Cancelled, fmt::format("{}: cancelled", what)};
    if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream || ec == asio::error::eof)
        return {K::Protocol, fmt::format("{}: connection closed before the message was complete", what)};
    if (ec.category() == error_code(bhttp::error::need_buffer).category())  // Beast parser errors
        return {K::Protocol, fmt::format("{}: {}", what, ec.message())};
    // A peer that drops the TCP connection without a TLS close gives stream_truncated, which lies
    // outside the SSL category and so needs its own test.
    if (ec.category() == asio::error::get_ssl_category() || ec == ssl::error::stream_truncated)
        return {K::Tls, fmt::format("{}: TLS error: {}", what, ec.message())};
    if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe || ec == asio::error::connection_aborted)
        return {K::Reset, fmt::format("{}: connection reset by the peer ({})", what, ec.message())};
    if (ec == asio::error::connection_refused) return {K::Refused, fmt::format("{}: connection refused", what)};
    return {K::Io, fmt::format("{}: {}", what, ec.message())};
}

// The execution context's address is part of the key because a socket is bound to the event loop
// it was opened on; one host reached from two loops gets two separate idle queues.
std::string key_of(const Target& t, const asio::any_io_executor& ex) {
    const void* ctx = &asio::query(ex, asio::execution::context);
    return fmt::format("{}://{}:{}@{}", t.https ? "https" : "http", t.host, t.port, ctx);
}

}  // namespace detail

// ---- connections ----------------------------------------------------------------------

void Connection::arm(std::optional<Clock::time_point> deadline, std::optional<std::chrono::milliseconds> idle) {
    // Picks the earlier of the two limits and records in idle_bound whether the idle one won,
    // which error() needs later to word the timeout. With a deadline 5000 ms away and an idle
    // limit of 2000 ms the timer is set 2000 ms ahead; with a deadline 1000 ms away the deadline
    // stays and idle_bound is empty. The expiry is a fixed point in time, so an idle limit starts
    // afresh only when this is called again.
    std::optional<Clock::time_point> when = deadline;
    idle_bound.reset();
    if (idle) {
        auto t = Clock::now() + *idle;
        if (!when || t < *when) {
            when = t;
            idle_bound = idle;
        }
    }
    if (when) lowest().expires_at(*when);
    else lowest().expires_never();
}

HttpError Connection::error(std::string_view what, const error_code& ec) const {
    if (ec == beast::error::timeout) {
        if (idle_bound)
            return {HttpError::Kind::Timeout,
                    fmt::format("{}: timed out: no byte received or sent for {} ms", what, idle_bound->count())};
        return {HttpError::Kind::Timeout, fmt::format("{}: timed out: the request's time limit passed", what)};
    }
    return detail::io_error(what, ec);
}

// Tells whether an idle connection may carry another request. Leftover buffered bytes rule it out,
// since they would be read as the start of the next answer. The peek must then find an open socket
// with nothing to read: 0 means the peer has closed, and a waiting byte belongs to no request.
bool Connection::looks_alive() {
    if (buf.size() != 0) return false;
    int fd = lowest().socket().native_handle();
    char b;
    ssize_t n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// ---- the pool -------------------------------------------------------------------------------

void ClientInner::checkin(std::unique_ptr<Connection> c) {
    std::lock_guard lk(mu_);
    auto& q = idle_[c->key];
    // Sweeping before the size test lets expired entries make room for the new one.
    sweep_locked(q);
    if (q.size() >= pool_.max_idle_per_host) return;  // closed on destruction
    // Stamped under the lock and appended at the back, which keeps the queue ordered from oldest
    // to newest as sweep_locked() expects.
    c->idle_since = Clock::now();
    q.push_back(std::move(c));
}

std::unique_ptr<Connection> ClientInner::checkout(const std::string& key) {
    std::lock_guard lk(mu_);
    auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    auto& q = it->second;
    sweep_locked(q);
    // Takes the most recently used connection first, as the peer is least likely to have closed
    // it. Those that fail the check are destroyed on the way, and null means that no usable one
    // was left.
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

// The caller must hold mu_. The oldest entry is at the front, so the loop can stop at the first
// one still within the idle timeout.
void ClientInner::sweep_locked(std::deque<std::unique_ptr<Connection>>& q) {
    auto limit = Clock::now() - pool_.idle_timeout;
    while (!q.empty() && q.front()->idle_since < limit) q.pop_front();
}

std::size_t ClientInner::idle_count() const {
    std::lock_guard lk(mu_);
    std::size_t n = 0;
    for (const auto& [k, q] : idle_) n += q.size();
    return n;
}

asio::awaitable<std::expected<std::unique_ptr<Connection>, HttpError>> ClientInner::connect(
    detail::Target t, std::optional<Clock::time_point> deadline, asio::any_io_executor ex) {
    std::vector<tcp::endpoint> eps;
    if (auto it = resolve_.find(orvek_base::text::to_lower_ascii(t.host)); it != resolve_.end()) {
        for (auto ep : it->second) {
            // Port 0 in an override stands for the port of the URL, so one entry can serve several
            // ports of the host.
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
        auto [ec, results] = co_await resolver.async_resolve(t.host, std::to_string(t.port), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::unexpected(HttpError{HttpError::Kind::Connect, fmt::format("resolving {}: {}", t.host, ec.message())});
        for (const auto& r : results) eps.push_back(r.endpoint());
    }
    if (eps.empty()) co_return std::unexpected(HttpError{HttpError::Kind::Connect, "no address for " + t.host});

    auto c = std::make_unique<Connection>();
    c->key = detail::key_of(t, ex);
    c->buf.reserve(READ_BUFFER);
    c->tls = t.https;
    if (c->tls) c->secure.emplace(ex, ssl_ctx_);
    else c->plain.emplace(ex);
    auto& low = c->lowest();
    // One limit covers the attempts on all endpoints together, not each address in turn.
    c->arm(deadline, pool_.connect_timeout);
    auto [ec, ep] = co_await low.async_connect(eps, asio::as_tuple(asio::use_awaitable));
    if (ec) {
        auto e = detail::io_error(fmt::format("connecting to {}:{}", t.host, t.port), ec);
        // Timeout, Refused and Cancelled keep their own kinds; only the vaguer ones are narrowed
        // to Connect.
        if (e.kind == HttpError::Kind::Io || e.kind == HttpError::Kind::Reset) e.kind = HttpError::Kind::Connect;
        co_return std::unexpected(std::move(e));
    }
    // Counted once TCP is up, so a connection whose TLS handshake fails below is included.
    opened_.fetch_add(1);
    // Socket options are best effort: oec is never read, and a refused option does not fail the
    // connection.
    error_code oec;
    low.socket().set_option(tcp::no_delay(pool_.tcp_nodelay), oec);
    if (pool_.tcp_keepalive) {
        low.socket().set_option(asio::socket_base::keep_alive(true), oec);
        // The kernel takes whole seconds and rejects 0, hence the lower bound: 500 ms becomes 1,
        // 15000 ms becomes 15.
        int secs = static_cast<int>(std::max<long long>(1, pool_.tcp_keepalive->count() / 1000));
        ::setsockopt(low.socket().native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
        ::setsockopt(low.socket().native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    }
    if (c->tls) {
        auto* native = c->secure->native_handle();
        // The server name extension carries DNS names only, so it is left out for an IP address.
        if (!t.host_is_ip) SSL_set_tlsext_host_name(native, t.host.c_str());
        if (!insecure_) c->secure->set_verify_callback(ssl::host_name_verification(t.host));
        // The handshake gets a connect timeout of its own, still capped by the request's deadline.
        c->arm(deadline, pool_.connect_timeout);
        auto [hec] = co_await c->secure->async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
        if (hec) {
            auto e = c->error(fmt::format("TLS handshake with {}", t.host), hec);
            if (e.kind == HttpError::Kind::Io || e.kind == HttpError::Kind::Protocol) e.kind = HttpError::Kind::Tls;
            co_return std::unexpected(std::move(e));
        }
    }
    co_return std::move(c);
}

}  // namespace zelto::http
