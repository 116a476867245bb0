#include "orvek_client/server_name.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "orvek_base/text.hpp"

namespace orvek_client::server_name {

namespace {

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One part of an IPv4 address in the URL standard's forms (decimal, 0-octal, 0x-hex).
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    unsigned radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    std::uint64_t v = 0;
    for (char c : s) {
        unsigned d;
        if (is_digit(c)) d = static_cast<unsigned>(c - '0');
        else if (radix == 16 && is_hex(c)) d = static_cast<unsigned>(std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
        else return std::nullopt;
        if (d >= radix) return std::nullopt;
        v = v * radix + d;
        if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    return v;
}

// The URL standard's host rule: a name whose last label is a number must be an IPv4 address.
bool host_acceptable(std::string_view name) {
    std::vector<std::string_view> labels;
    for (std::size_t start = 0;;) {
        auto dot = name.find('.', start);
        labels.push_back(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (labels.size() > 1 && labels.back().empty()) labels.pop_back();
    auto last = labels.back();
    bool numeric = !last.empty() && (std::all_of(last.begin(), last.end(), is_digit) ||
                                     (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
                                      std::all_of(last.begin() + 2, last.end(), is_hex)));
    if (!numeric) return true;
    if (labels.size() > 4) return false;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        auto v = ipv4_number(labels[i]);
        if (!v) return false;
        if (i + 1 < labels.size() && *v > 255) return false;
        if (i + 1 == labels.size() && *v >= (1ull << (8 * (5 - labels.size())))) return false;
    }
    return true;
}

}  // namespace

std::string PinError::debug_string() const {
    return fmt::format("{}({})", kind_ == Kind::Invalid ? "Invalid" : "Unresolved", orvek_base::text::quote(text_));
}

std::expected<void, std::string> validate(std::string_view name) {
    auto bad = [&] {
        return std::unexpected(fmt::format(
            "TLS server name must be a bare DNS name, such as s3.storage.svc.cluster.local, got {}",
            orvek_base::text::quote(name)));
    };
    if (name.empty() || name.front() == '-') return bad();
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.')) return bad();
    if (!host_acceptable(name)) return bad();
    return {};
}

std::expected<std::optional<PinnedEndpoint>, PinError> pin(std::string_view endpoint_url, std::string_view name) {
    using K = PinError::Kind;
    if (auto v = validate(name); !v) return std::unexpected(PinError(K::Invalid, v.error()));
    auto parsed = boost::urls::parse_uri(endpoint_url);
    if (!parsed) return std::unexpected(PinError(K::Invalid, fmt::format("endpoint {}: {}", endpoint_url, parsed.error().message())));
    boost::urls::url u(*parsed);
    u.normalize();
    const std::string shown(u.buffer());
    std::uint16_t port = 0;
    if (u.has_port()) port = u.port_number();
    else if (u.scheme_id() == boost::urls::scheme::http) port = 80;
    else if (u.scheme_id() == boost::urls::scheme::https) port = 443;
    if (port == 0) return std::unexpected(PinError(K::Invalid, fmt::format("endpoint {} has no port", shown)));
    if (!u.has_authority() || u.host().empty())
        return std::unexpected(PinError(K::Invalid, fmt::format("endpoint {} has no host", shown)));

    std::vector<boost::asio::ip::tcp::endpoint> addrs;
    using boost::urls::host_type;
    if (u.host_type() == host_type::ipv4) {
        addrs.emplace_back(boost::asio::ip::address_v4(u.host_ipv4_address().to_bytes()), port);
    } else if (u.host_type() == host_type::ipv6) {
        addrs.emplace_back(boost::asio::ip::address_v6(u.host_ipv6_address().to_bytes()), port);
    } else {
        std::string host = u.host();
        if (orvek_base::text::iequals_ascii(host, name)) return std::optional<PinnedEndpoint>{};
        boost::asio::io_context io;
        boost::asio::ip::tcp::resolver resolver(io);
        boost::system::error_code ec;
        auto results = resolver.resolve(host, std::to_string(port), ec);
        if (ec)
            return std::unexpected(PinError(K::Unresolved, fmt::format("resolving endpoint host {}: {}", host, ec.message())));
        for (const auto& r : results) addrs.push_back(r.endpoint());
        if (addrs.empty()) return std::unexpected(PinError(K::Unresolved, fmt::format("endpoint {} has no address", shown)));
    }
    boost::urls::url rewritten = u;
    try {
        rewritten.set_host(name);
    } catch (const std::exception& e) {
        return std::unexpected(
            PinError(K::Invalid, fmt::format("TLS server name {}: {}", orvek_base::text::quote(name), e.what())));
    }
    return std::optional<PinnedEndpoint>(PinnedEndpoint{std::string(rewritten.buffer()), std::string(name), std::move(addrs)});
}

}  // namespace orvek_client::server_name
