// Set-up of the HTTP client: request URLs and header texts, the TLS context, the builder.

#include <cerrno>
#include <fstream>
#include <sstream>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "http/internal.hpp"
#include "orvek_base/log.hpp"
#include "orvek_base/text.hpp"

namespace zelto::http {

// ---- errors ------------------------------------------------------------------------------------

std::string_view HttpError::kind_name() const noexcept {
    switch (kind) {
        case Kind::Builder: return "Builder";
        case Kind::InvalidUrl: return "InvalidUrl";
        case Kind::InvalidHeader: return "InvalidHeader";
        case Kind::Connect: return "Connect";
        case Kind::Tls: return "Tls";
        case Kind::Timeout: return "Timeout";
        case Kind::Io: return "Io";
        case Kind::Body: return "Body";
        case Kind::Protocol: return "Protocol";
        case Kind::Cancelled: return "Cancelled";
        case Kind::Refused: return "Refused";
        case Kind::Reset: return "Reset";
        case Kind::TooLarge: return "TooLarge";
    }
    // Reached only when kind holds a value outside the enumerators listed above.
    return "Unknown";
}

// False for errors in what the caller supplied and for Body and TooLarge. The default is true, so
// a kind added later counts as transport unless it is listed here.
bool HttpError::is_transport() const noexcept {
    switch (kind) {
        case Kind::Builder:
        case Kind::InvalidUrl:
        case Kind::InvalidHeader:
        case Kind::Body:
        case Kind::TooLarge: return false;
        default: return true;
    }
}

// Narrower than is_transport(): Tls and Cancelled are transport errors but not transient ones. The
// default is false, so a new kind has to be listed to count as transient.
bool HttpError::is_transient() const noexcept {
    switch (kind) {
        case Kind::Connect:
        case Kind::Timeout:
        case Kind::Io:
        case Kind::Protocol:
        case Kind::Refused:
        case Kind::Reset: return true;
        default: return false;
    }
}

// ---- URLs and header texts ------------------------------------------------------------------

namespace detail {

namespace {
bool is_token_char(unsigned char c) {
    if (c >= 'a' && c <= 'z') return true;
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= '0' && c <= '9') return true;
    // These are the punctuation characters that HTTP allows in a token besides letters and digits.
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}
}  // namespace

bool valid_token(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!is_token_char(c)) return false;
    return true;
}

// Tab is the one control character let through. Line breaks must fail, since they would end the
// header and start another. An empty value passes, and so do bytes from 0x80 up.
bool valid_header_value(std::string_view s) {
    for (unsigned char c : s)
        if (c == '\r' || c == '\n' || c == 0 || (c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

// Splits a URL into what connecting needs (host, port, https) and what the request line and Host
// header need. The results are copied into strings, so the Target does not depend on the caller's
// url buffer.
std::expected<Target, HttpError> parse_target(std::string_view url) {
    auto bad = [&](std::string why) {
        return std::unexpected(HttpError{HttpError::Kind::InvalidUrl, fmt::format("invalid URL {}: {}",
                                                                                  orvek_base::text::quote(url), why)});
    };
    // The absolute-URI grammar has no fragment, so a URL with a '#' part is rejected here.
    auto r = boost::urls::parse_absolute_uri(url);
    if (!r) return bad(r.error().message());
    Target t;
    std::string scheme = orvek_base::text::to_lower_ascii(std::string(r->scheme()));
    if (scheme == "https") t.https = true;
    else if (scheme != "http") return bad("scheme must be http or https");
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
        // port_number() also gives 0 for a number too large for a port, so 70000 ends here as well
        // as a literal 0.
        if (t.port == 0) return bad("invalid port");
    } else {
        t.port = t.https ? 443 : 80;
    }
    // Taken as written in the URL: user info is left out, and a port appears only if the URL names
    // one.
    t.host_header = std::string(r->encoded_host_and_port());
    t.target = std::string(r->encoded_path());
    if (t.target.empty()) t.target = "/";
    if (r->has_query()) {
        t.target.push_back('?');
        t.target += std::string(r->encoded_query());
    }
    // The target goes into the request line, where a space or a line break would end it early.
    if (!valid_header_value(t.target) || t.target.find(' ') != std::string::npos) return bad("invalid request target");
    return t;
}

}  // namespace detail

bool is_valid_header_name(std::string_view name) { return detail::valid_token(name); }
bool is_valid_header_value(std::string_view value) { return detail::valid_header_value(value); }

// Returns the first match, ignoring ASCII case. The pointer refers into headers and holds only as
// long as that list is neither changed nor destroyed; null means the name is absent.
const std::string* find_header(const Headers& headers, std::string_view name) {
    for (const auto& [k, v] : headers)
        if (orvek_base::text::iequals_ascii(k, name)) return &v;
    return nullptr;
}

BodyStream body_from_buffers(std::vector<Bytes> buffers) {
    std::vector<BodyItem> items;
    items.reserve(buffers.size());
    for (auto& b : buffers) items.emplace_back(std::move(b));
    return make_vector_stream(std::move(items));
}

// ---- TLS ----------------------------------------------------------------------------------------

ClientInner::ClientInner(const HttpClientBuilder& b)
    : user_agent_(b.user_agent_),
      default_headers_(b.default_headers_),
      timeout_(b.timeout_),
      pool_(b.pool_),
      insecure_(b.insecure_),
      resolve_(b.resolve_),
      home_(b.home_),
      ssl_ctx_(ssl::context::tls_client) {}

// Fills the shared TLS context: first the system trust store, then the caller's own certificates
// on top of it, then the verify mode. It must finish before the first TLS stream is created,
// because a stream takes over the context's settings at that moment.
std::expected<void, HttpError> ClientInner::init_tls(const HttpClientBuilder& b) {
    error_code ec;
    ssl_ctx_.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3, ec);
    ssl_ctx_.set_default_verify_paths(ec);
    if (ec)
        return std::unexpected(HttpError{HttpError::Kind::Builder, "loading the system trust store: " + ec.message()});
    // A copy, because the builder is const here and the CA file's text is appended to the list.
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
    X509_STORE* store = SSL_CTX_get_cert_store(ssl_ctx_.native_handle());
    for (const auto& pem : pems) {
        // The BIO reads straight from pem's memory without copying, so pem must stay unchanged
        // until BIO_free().
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        // OpenSSL's error queue belongs to the thread and may hold entries from earlier calls;
        // without clearing it, the check after the loop could blame this text for them.
        ERR_clear_error();
        while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
            X509_STORE_add_cert(store, cert);
            // The store holds its own reference to the certificate, so the one obtained from
            // reading it is released here.
            X509_free(cert);
        }
        // Reads the last entry rather than the first, since it is the one that tells why the loop
        // stopped.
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
        // Removes the expected end-of-text error, which later OpenSSL calls on this thread could
        // otherwise pick up as their own.
        ERR_clear_error();
    }
    if (insecure_) {
        // The counterpart is in connect(), which sets no host name check when insecure_ is on; the
        // two places have to agree.
        ssl_ctx_.set_verify_mode(ssl::verify_none);
        ORVEK_WARN("zelto::http", "TLS certificate verification is disabled for this HTTP client; this is insecure");
    } else {
        ssl_ctx_.set_verify_mode(ssl::verify_peer);
    }
    return {};
}

// ---- builder --------------------------------------------------------------------------------------

HttpClientBuilder& HttpClientBuilder::user_agent(std::string ua) {
    user_agent_ = std::move(ua);
    return *this;
}
HttpClientBuilder& HttpClientBuilder::default_header(std::string name, std::string value) {
    // Appends, so a name given twice is kept twice. Names and values are checked in build(), which
    // can report an error where this chained setter cannot.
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
HttpClientBuilder& HttpClientBuilder::ca_file(std::filesystem::path p) {
    ca_file_ = std::move(p);
    return *this;
}
HttpClientBuilder& HttpClientBuilder::ca_pem(std::string pem) {
    // Texts add up over several calls, whereas ca_file() keeps only the last path. Both sources
    // are loaded.
    ca_pems_.push_back(std::move(pem));
    return *this;
}
HttpClientBuilder& HttpClientBuilder::insecure_skip_verify(bool on) {
    insecure_ = on;
    return *this;
}
HttpClientBuilder& HttpClientBuilder::resolve(std::string host, std::vector<tcp::endpoint> addrs) {
    // Stored in lower case because connect() looks the host up that way. A second call for the
    // same host replaces its addresses.
    resolve_[orvek_base::text::to_lower_ascii(host)] = std::move(addrs);
    return *this;
}

HttpClientBuilder& HttpClientBuilder::home(asio::any_io_executor loop) {
    home_ = std::move(loop);
    return *this;
}

// Checks the texts first, then sets up TLS, and hands out a client only if both succeed. The
// builder is left unchanged, so it can build again; each result has its own pool and TLS context.
std::expected<HttpClient, HttpError> HttpClientBuilder::build() const {
    for (const auto& [k, v] : default_headers_) {
        // The message quotes only the name, so a value that may be confidential stays out of the
        // error text.
        if (!detail::valid_token(k) || !detail::valid_header_value(v))
            return std::unexpected(HttpError{HttpError::Kind::InvalidHeader, "invalid default header " + orvek_base::text::quote(k)});
    }
    if (!detail::valid_header_value(user_agent_))
        return std::unexpected(HttpError{HttpError::Kind::InvalidHeader, "invalid user agent"});
    auto inner = std::make_shared<ClientInner>(*this);
    if (auto r = inner->init_tls(*this); !r) return std::unexpected(r.error());
    return HttpClient(std::move(inner));
}

std::size_t HttpClient::idle_connections() const { return inner_->idle_count(); }
std::uint64_t HttpClient::connections_opened() const { return inner_->opened(); }

}  // namespace zelto::http
