// One request and its answer: the request head and body written as the socket takes them, the
// answer's head, and its body read on demand. Every socket operation is limited by the
// request's deadline and by the idle time-out, armed again before each operation, so that a
// slow but moving peer is never cut off while a silent one is.

#include <charconv>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "http/internal.hpp"
#include "orvek_base/text.hpp"

namespace zelto::http {

namespace {

// Largest piece of a body handed out at once.
constexpr std::size_t MAX_CHUNK = 1024 * 1024;
// A read buffer with less room than this left is replaced rather than filled in small pieces.
constexpr std::size_t MIN_ROOM = 64 * 1024;
// A piece smaller than this share of its read buffer is copied out, so that holding it does
// not keep the whole buffer alive.
constexpr std::size_t COPY_SHARE = 16;
// The first piece of a body of known length is handed out once this much has arrived: less
// than what a server's first write after the headers usually brings (often 64 KiB with the
// headers), so that a reader of the first bytes does not wait for the server's next write.
constexpr std::size_t MIN_FIRST_PIECE = 16 * 1024;
constexpr std::string_view CRLF = "\r\n";
constexpr std::string_view LAST_CHUNK = "0\r\n\r\n";

using Deadline = std::optional<Clock::time_point>;
using Idle = std::optional<std::chrono::milliseconds>;

// Writes every byte, one socket write at a time, each limited anew.
template <typename S>
asio::awaitable<error_code> write_all(Connection& c, S& s, std::vector<asio::const_buffer> bufs, Deadline deadline,
                                      Idle idle) {
    beast::buffers_suffix<std::vector<asio::const_buffer>> rest(bufs);
    while (beast::buffer_bytes(rest) != 0) {
        c.arm(deadline, idle);
        auto [ec, n] = co_await s.async_write_some(rest, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return ec;
        rest.consume(n);
    }
    co_return error_code{};
}

template <typename S>
asio::awaitable<error_code> read_some(S& s, beast::flat_buffer& buf, Parser& p) {
    auto [ec, n] = co_await bhttp::async_read_some(s, buf, p, asio::as_tuple(asio::use_awaitable));
    (void)n;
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

asio::awaitable<error_code> conn_write(Connection& c, std::vector<asio::const_buffer> bufs, Deadline deadline,
                                       Idle idle) {
    if (c.tls) co_return co_await write_all(c, *c.secure, std::move(bufs), deadline, idle);
    co_return co_await write_all(c, *c.plain, std::move(bufs), deadline, idle);
}

// One read from the socket (or the bytes already buffered) into the parser.
asio::awaitable<error_code> conn_read_some(Connection& c, Parser& p, Deadline deadline, Idle idle) {
    c.arm(deadline, idle);
    if (c.tls) co_return co_await read_some(*c.secure, c.buf, p);
    co_return co_await read_some(*c.plain, c.buf, p);
}

// One read from the socket (or the bytes already buffered) straight into [dst, dst + n).
asio::awaitable<std::pair<error_code, std::size_t>> conn_read_raw(Connection& c, std::uint8_t* dst, std::size_t n,
                                                                  Deadline deadline, Idle idle) {
    if (c.buf.size() > 0) {
        const std::size_t got = asio::buffer_copy(asio::buffer(dst, n), c.buf.data());
        c.buf.consume(got);
        co_return std::pair(error_code{}, got);
    }
    c.arm(deadline, idle);
    const auto into = asio::buffer(dst, n);
    if (c.tls) {
        auto [ec, got] = co_await c.secure->async_read_some(into, asio::as_tuple(asio::use_awaitable));
        co_return std::pair(ec, got);
    }
    auto [ec, got] = co_await c.plain->async_read_some(into, asio::as_tuple(asio::use_awaitable));
    co_return std::pair(ec, got);
}

asio::awaitable<error_code> conn_read_header(Connection& c, Parser& p, Deadline deadline, Idle idle) {
    while (!p.is_header_done()) {
        if (auto ec = co_await conn_read_some(c, p, deadline, idle)) co_return ec;
    }
    co_return error_code{};
}

std::unique_ptr<Parser> new_parser(bool head) {
    auto p = std::make_unique<Parser>();
    p->body_limit(boost::none);
    p->header_limit(64 * 1024);
    if (head) p->skip(true);
    return p;
}

HttpError too_large(std::string_view what, std::size_t limit) {
    return HttpError{HttpError::Kind::TooLarge,
                     fmt::format("the answer's body {} the limit of {} bytes for this request", what, limit)};
}

}  // namespace

// ---- the request ---------------------------------------------------------------------------

asio::awaitable<std::expected<Response, HttpError>> ClientInner::attempt(std::unique_ptr<Connection> conn,
                                                                         const detail::Target& t,
                                                                         const std::string& head, Request& req,
                                                                         std::optional<std::uint64_t> body_len,
                                                                         std::optional<Clock::time_point> deadline,
                                                                         bool& nothing_received) {
    nothing_received = true;
    const bool chunked = req.body && !body_len;
    const bool is_head = orvek_base::text::iequals_ascii(req.method, "HEAD");
    const Idle idle = pool_.read_timeout;
    std::optional<HttpError> write_failure;
    if (auto ec = co_await conn_write(*conn, buffers(asio::buffer(head)), deadline, idle)) {
        write_failure = conn->error(fmt::format("sending request to {}", t.host_header), ec);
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
        if (body_len && sent > *body_len)
            co_return std::unexpected(HttpError{HttpError::Kind::Body,
                                                fmt::format("request body is longer than its length {}", *body_len)});
        error_code ec;
        if (chunked) {
            std::string size_line = fmt::format("{:x}\r\n", piece.size());
            ec = co_await conn_write(*conn,
                                     buffers(asio::buffer(size_line), asio::buffer(piece.data(), piece.size()),
                                             asio::buffer(CRLF.data(), CRLF.size())),
                                     deadline, idle);
        } else {
            ec = co_await conn_write(*conn, buffers(asio::buffer(piece.data(), piece.size())), deadline, idle);
        }
        if (ec) write_failure = conn->error(fmt::format("sending request body to {}", t.host_header), ec);
    }
    if (!write_failure) {
        if (body_len && sent != *body_len)
            co_return std::unexpected(HttpError{
                HttpError::Kind::Body, fmt::format("request body ended after {} of {} bytes", sent, *body_len)});
        if (chunked) {
            if (auto ec = co_await conn_write(*conn, buffers(asio::buffer(LAST_CHUNK.data(), LAST_CHUNK.size())),
                                              deadline, idle))
                write_failure = conn->error(fmt::format("sending request body to {}", t.host_header), ec);
        }
    }
    if (write_failure && (write_failure->kind == HttpError::Kind::Timeout || write_failure->kind == HttpError::Kind::Cancelled))
        co_return std::unexpected(std::move(*write_failure));

    // Read the answer; a server may answer (and close) before taking the whole body.
    auto parser = new_parser(is_head);
    for (;;) {
        auto ec = co_await conn_read_header(*conn, *parser, deadline, idle);
        if (ec) {
            if (write_failure) co_return std::unexpected(std::move(*write_failure));
            nothing_received = conn->buf.size() == 0 && (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
                                                         ec == asio::error::connection_reset);
            co_return std::unexpected(conn->error(fmt::format("reading response from {}", t.host_header), ec));
        }
        nothing_received = false;
        auto st = parser->get().result_int();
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
    for (const auto& f : msg) s->headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    if (auto cl = parser->content_length(); cl && !is_head) s->content_length = *cl;
    if (is_head) {
        if (auto cl = find_header(s->headers, "content-length")) {
            std::uint64_t v = 0;
            auto [p, e] = std::from_chars(cl->data(), cl->data() + cl->size(), v);
            if (e == std::errc() && p == cl->data() + cl->size()) s->content_length = v;
        }
    }
    s->client = shared_from_this();
    s->deadline = deadline;
    s->op_timeout = idle;
    s->done = parser->is_done();
    s->reusable = !write_failure && parser->keep_alive();
    s->conn = std::move(conn);
    s->parser = std::move(parser);
    if (s->done) s->finish();
    co_return Response(std::move(s));
}

asio::awaitable<std::expected<Response, HttpError>> ClientInner::send(Request req) {
    auto t = detail::parse_target(req.url);
    if (!t) co_return std::unexpected(t.error());
    if (!detail::valid_token(req.method))
        co_return std::unexpected(HttpError{HttpError::Kind::InvalidHeader, "invalid HTTP method " + orvek_base::text::quote(req.method)});

    std::optional<Clock::time_point> deadline;
    if (auto to = req.timeout ? req.timeout : timeout_) deadline = Clock::now() + *to;

    // The head, written exactly as given.
    Headers hs = std::move(req.headers);
    std::optional<std::uint64_t> body_len;
    for (const auto& [k, v] : hs) {
        if (!detail::valid_token(k))
            co_return std::unexpected(HttpError{HttpError::Kind::InvalidHeader, "invalid HTTP header name " + orvek_base::text::quote(k)});
        if (!detail::valid_header_value(v))
            co_return std::unexpected(HttpError{HttpError::Kind::InvalidHeader,
                                                fmt::format("invalid value of HTTP header {}", orvek_base::text::quote(k))});
        if (orvek_base::text::iequals_ascii(k, "content-length")) {
            std::uint64_t n = 0;
            auto [p, e] = std::from_chars(v.data(), v.data() + v.size(), n);
            if (e != std::errc() || p != v.data() + v.size() || v.empty() || (body_len && *body_len != n))
                co_return std::unexpected(HttpError{HttpError::Kind::InvalidHeader, "invalid Content-Length " + orvek_base::text::quote(v)});
            body_len = n;
        }
    }
    if (!find_header(hs, "host")) hs.emplace_back("Host", t->host_header);
    if (!user_agent_.empty() && !find_header(hs, "user-agent")) hs.emplace_back("User-Agent", user_agent_);
    for (const auto& [k, v] : default_headers_)
        if (!find_header(hs, k)) hs.emplace_back(k, v);
    if (!body_len && req.body && req.content_length) {
        body_len = req.content_length;
        hs.emplace_back("Content-Length", std::to_string(*body_len));
    }
    if (req.body && !body_len) hs.emplace_back("Transfer-Encoding", "chunked");
    if (!req.body) {
        if (body_len && *body_len != 0)
            co_return std::unexpected(HttpError{HttpError::Kind::Body, "request has a Content-Length but no body"});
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
    // Not a conditional expression: g++ 12 destroys the result of one that holds a co_await twice.
    asio::any_io_executor ex;
    if (home_) ex = *home_;
    else ex = co_await asio::this_coro::executor;
    const std::string key = detail::key_of(*t, ex);
    for (int round = 0;; ++round) {
        std::unique_ptr<Connection> conn;
        if (round == 0) conn = checkout(key);
        bool reused = conn != nullptr;
        if (!conn) {
            auto connecting = connect(*t, deadline, ex);
            auto c = co_await std::move(connecting);
            if (!c) co_return std::unexpected(c.error());
            conn = std::move(*c);
        }
        bool nothing_received = false;
        auto attempting = attempt(std::move(conn), *t, head, req, body_len, deadline, nothing_received);
        auto r = co_await std::move(attempting);
        if (!r && reused && nothing_received && !req.body && round == 0) continue;
        co_return r;
    }
}

asio::awaitable<std::expected<Response, HttpError>> HttpClient::send(Request req) const {
    auto inner = inner_;
    co_return co_await inner->send(std::move(req));
}

// ---- the answer ------------------------------------------------------------------------------

Response::State::~State() { finish(); }

void Response::State::finish() {
    if (conn && done && reusable && client) client->checkin(std::move(conn));
    conn.reset();
}

void Response::State::fail() {
    conn.reset();
    done = true;
}

std::optional<std::uint64_t> Response::State::body_left() const {
    if (direct_left) return direct_left;
    if (!parser) return std::nullopt;
    auto rem = parser->content_length_remaining();
    if (!rem) return std::nullopt;
    return *rem;
}

asio::awaitable<std::expected<std::size_t, HttpError>> Response::State::read_into(std::uint8_t* dst, std::size_t cap) {
    // A body of known length goes from the socket straight into the caller's buffer, past the
    // parser, which would read it into the connection's buffer first and copy it from there.
    if (!direct_left && content_length && parser->is_header_done() && !parser->chunked() && !parser->is_done())
        direct_left = parser->content_length_remaining().value_or(0);
    if (direct_left) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(cap, *direct_left));
        std::size_t n = 0;
        while (n < want) {
            // A reader of the first bytes does not wait for a whole buffer to cross a slow
            // link; later pieces fill their buffers, which keeps them few.
            if (!body_started && n >= MIN_FIRST_PIECE) break;
            auto [ec, got] = co_await conn_read_raw(*conn, dst + n, want - n, deadline, op_timeout);
            if (!ec && got == 0) ec = asio::error::eof;
            if (ec) {
                auto e = conn->error("reading response body", ec);
                fail();
                co_return std::unexpected(std::move(e));
            }
            n += got;
        }
        *direct_left -= n;
        body_started = true;
        if (*direct_left == 0) {
            done = true;
            finish();
        }
        co_return n;
    }
    auto& body = parser->get().body();
    body.data = dst;
    body.size = cap;
    body.more = true;
    // A body of known length fills the buffer; one without a length is handed out as it
    // arrives, so that a stream of small records is not held back.
    const bool fill = content_length.has_value();
    while (!parser->is_done() && body.size > 0) {
        if (!fill && body.size < cap) break;
        auto ec = co_await conn_read_some(*conn, *parser, deadline, op_timeout);
        if (ec) {
            auto e = conn->error("reading response body", ec);
            fail();
            co_return std::unexpected(std::move(e));
        }
    }
    std::size_t n = cap - parser->get().body().size;
    body.data = nullptr;
    body.size = 0;
    if (parser->is_done()) {
        done = true;
        finish();
    }
    co_return n;
}

Response::Response(std::unique_ptr<State> s) : s_(std::move(s)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

Response Response::from_memory(std::uint16_t status, Headers headers, Bytes body, std::string reason) {
    auto s = std::make_unique<State>();
    s->status = status;
    s->reason = std::move(reason);
    s->headers = std::move(headers);
    s->content_length = body.size();
    s->memory_body = std::move(body);
    s->done = false;
    return Response(std::move(s));
}

std::uint16_t Response::status() const noexcept { return s_->status; }
const std::string& Response::reason() const noexcept { return s_->reason; }
const Headers& Response::headers() const noexcept { return s_->headers; }
std::optional<std::uint64_t> Response::content_length() const noexcept { return s_->content_length; }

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
        std::size_t want = MAX_CHUNK;
        if (s.content_length) {
            auto rem = s.body_left();
            if (rem && *rem > 0 && *rem < want) want = static_cast<std::size_t>(*rem);
        }
        // Nothing handed out of the buffer is held any more: it is all free again.
        if (s.arena && s.arena.use_count() == 1) s.arena_used = 0;
        if (!s.arena || s.arena_cap - s.arena_used < std::min(want, MIN_ROOM)) {
            // Sized to the rest of the body when that is smaller than a chunk.
            s.arena.reset(new std::uint8_t[want]);
            s.arena_cap = want;
            s.arena_used = 0;
        }
        std::uint8_t* dst = s.arena.get() + s.arena_used;
        auto n = co_await s.read_into(dst, std::min(want, s.arena_cap - s.arena_used));
        if (!n) co_return std::unexpected(std::move(n.error()));
        if (*n == 0) continue;
        if (*n * COPY_SHARE < s.arena_cap) co_return std::optional<Bytes>(Bytes::copy_from({dst, *n}));
        Bytes piece = Bytes::from_owner(std::shared_ptr<const void>(s.arena, dst), dst, *n);
        s.arena_used += *n;
        co_return std::optional<Bytes>(std::move(piece));
    }
}

asio::awaitable<std::expected<Bytes, HttpError>> Response::read_all() {
    return read_all(std::numeric_limits<std::size_t>::max());
}

asio::awaitable<std::expected<Bytes, HttpError>> Response::read_all(std::size_t max_bytes) {
    auto& s = *s_;
    if (s.memory_body) {
        if (s.done) co_return Bytes();
        if (s.memory_body->size() > max_bytes) {
            s.done = true;
            co_return std::unexpected(too_large(fmt::format("of {} bytes exceeds", s.memory_body->size()), max_bytes));
        }
        s.done = true;
        co_return *s.memory_body;
    }
    if (s.done || !s.conn) {
        s.finish();
        co_return Bytes();
    }
    if (s.content_length) {
        // A known length is checked before anything is read, and read into one buffer.
        const std::uint64_t rem = s.body_left().value_or(0);
        if (rem > max_bytes) {
            s.fail();
            co_return std::unexpected(too_large(fmt::format("of {} bytes exceeds", rem), max_bytes));
        }
        std::shared_ptr<std::uint8_t[]> whole(new std::uint8_t[rem == 0 ? 1 : rem]);
        std::size_t got = 0;
        while (got < rem && !s.done) {
            auto n = co_await s.read_into(whole.get() + got, static_cast<std::size_t>(rem) - got);
            if (!n) co_return std::unexpected(std::move(n.error()));
            got += *n;
        }
        co_return Bytes::from_owner(std::shared_ptr<const void>(whole, whole.get()), whole.get(), got);
    }
    std::vector<Bytes> parts;
    std::size_t total = 0;
    for (;;) {
        auto c = co_await next_chunk();
        if (!c) co_return std::unexpected(c.error());
        if (!*c) break;
        total += (*c)->size();
        if (total > max_bytes) {
            s.fail();
            co_return std::unexpected(too_large("exceeds", max_bytes));
        }
        parts.push_back(std::move(**c));
    }
    if (parts.size() == 1) co_return std::move(parts.front());
    orvek_base::BytesMut all(total);
    for (const auto& p : parts) all.append(p.span());
    co_return std::move(all).freeze();
}

}  // namespace zelto::http
