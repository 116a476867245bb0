#include "store_url.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

#include <fmt/format.h>

#include "orvek_base/text.hpp"

namespace orvek_secret::store_url {

namespace {

using Failure = std::unexpected<std::string>;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

std::string lower(std::string_view s) { return orvek_base::text::to_lower_ascii(s); }

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool is_special(std::string_view scheme) { return default_port(scheme) || scheme == "file"; }

// ---- Percent-encoding sets ------------------------------------------------------------------------

bool in_c0_control_set(unsigned char b) { return b < 0x20 || b > 0x7e; }
bool in_fragment_set(unsigned char b) {
    return in_c0_control_set(b) || b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
}
bool in_query_set(unsigned char b) {
    return in_c0_control_set(b) || b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
}
bool in_special_query_set(unsigned char b) { return in_query_set(b) || b == '\''; }
bool in_path_set(unsigned char b) { return in_query_set(b) || b == '?' || b == '`' || b == '{' || b == '}'; }
bool in_userinfo_set(unsigned char b) {
    return in_path_set(b) || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' || (b >= '[' && b <= '^') ||
           b == '|';
}
bool in_segment_set(unsigned char b) { return in_path_set(b) || b == '%' || b == '/'; }

template <typename Set>
void encode_into(std::string& out, std::string_view s, Set in_set) {
    for (unsigned char b : s) {
        if (in_set(b))
            out += fmt::format("%{:02X}", b);
        else
            out += static_cast<char>(b);
    }
}

template <typename Set>
std::string encoded(std::string_view s, Set in_set) {
    std::string out;
    encode_into(out, s, in_set);
    return out;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// ---- Hosts --------------------------------------------------------------------------------------

bool is_forbidden_host_byte(unsigned char b) {
    switch (b) {
        case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
        case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default: return false;
    }
}

bool is_forbidden_domain_byte(unsigned char b) { return is_forbidden_host_byte(b) || b < 0x20 || b == '%' || b == 0x7f; }

std::expected<std::string, std::string> parse_ipv6(std::string_view in) {
    const std::string fail = "invalid IPv6 address";
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return Failure(fail);
        p += 2;
        compress = ++piece;
    }
    while (at(p) != -1) {
        if (piece == 8) return Failure(fail);
        if (at(p) == ':') {
            if (compress) return Failure(fail);
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && at(p) != -1 && is_hex(static_cast<char>(at(p)))) {
            value = value * 16 + hex_value(static_cast<char>(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return Failure(fail);
            p -= length;
            if (piece > 6) return Failure(fail);
            int numbers_seen = 0;
            while (at(p) != -1) {
                std::optional<unsigned> v4;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4)
                        ++p;
                    else
                        return Failure(fail);
                }
                if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return Failure(fail);
                while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
                    const unsigned n = static_cast<unsigned>(at(p) - '0');
                    if (!v4)
                        v4 = n;
                    else if (*v4 == 0)
                        return Failure(fail);
                    else
                        v4 = *v4 * 10 + n;
                    if (*v4 > 255) return Failure(fail);
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return Failure(fail);
            break;
        }
        if (at(p) == ':') {
            ++p;
            if (at(p) == -1) return Failure(fail);
        } else if (at(p) != -1) {
            return Failure(fail);
        }
        address[piece++] = static_cast<std::uint16_t>(value);
    }
    if (compress) {
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return Failure(fail);
    }
    // The longest run of two or more zero pieces (the first of equals) becomes "::".
    std::size_t best = 8, best_len = 1;
    for (std::size_t i = 0; i < 8;) {
        std::size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j == i ? i + 1 : j;
    }
    std::string out = "[";
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == best) {
            out += i == 0 ? "::" : ":";
            i += best_len - 1;
            continue;
        }
        out += fmt::format("{:x}", address[i]);
        if (i != 7) out += ':';
    }
    return out + "]";
}

// One part of an IPv4 address: decimal, octal with a leading 0, or hexadecimal after 0x.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t v = 0;
    for (char c : s) {
        int d;
        if (radix == 16 && is_hex(c))
            d = hex_value(c);
        else if (is_digit(c) && c - '0' < radix)
            d = c - '0';
        else
            return std::nullopt;
        // Anything above 2^32 fails whatever follows; keep the value from overflowing.
        v = std::min<std::uint64_t>(v * radix + d, std::uint64_t{1} << 40);
    }
    return v;
}

std::expected<std::string, std::string> parse_ipv4(std::string_view in) {
    const std::string fail = "invalid IPv4 address";
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const auto dot = in.find('.', start);
        parts.push_back(in.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    if (parts.size() > 4) return Failure(fail);
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = ipv4_number(part);
        if (!n) return Failure(fail);
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return Failure(fail);
    std::uint64_t ipv4 = numbers.back();
    if (ipv4 >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return Failure(fail);
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
    return fmt::format("{}.{}.{}.{}", (ipv4 >> 24) & 0xff, (ipv4 >> 16) & 0xff, (ipv4 >> 8) & 0xff, ipv4 & 0xff);
}

// Whether the domain's last label (a trailing empty one aside) is a number, which makes the
// whole host an IPv4 address.
bool ends_in_number(std::string_view domain) {
    if (domain.ends_with('.') && domain.size() > 1) domain.remove_suffix(1);
    const auto dot = domain.rfind('.');
    const auto last = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
    if (last.empty()) return false;
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
        for (char c : last.substr(2))
            if (!is_hex(c)) return false;
        return true;
    }
    return false;
}

// ---- Domain to ASCII (lower case; labels with other than ASCII in Punycode) -------------------

std::vector<char32_t> code_points(std::string_view s) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        const int len = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
        char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
        for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
        out.push_back(cp);
        i += len;
    }
    return out;
}

std::optional<std::string> punycode(const std::vector<char32_t>& input) {
    constexpr std::uint64_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
    auto digit = [](std::uint64_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + d - 26); };
    auto adapt = [&](std::uint64_t delta, std::uint64_t points, bool first) {
        delta = first ? delta / damp : delta / 2;
        delta += delta / points;
        std::uint64_t k = 0;
        while (delta > ((base - tmin) * tmax) / 2) {
            delta /= base - tmin;
            k += base;
        }
        return k + (base - tmin + 1) * delta / (delta + skew);
    };
    std::string out;
    for (char32_t c : input)
        if (c < 0x80) out += static_cast<char>(c);
    const std::size_t b = out.size();
    std::size_t h = b;
    if (b > 0) out += '-';
    std::uint64_t n = 0x80, delta = 0, bias = 72;
    while (h < input.size()) {
        std::uint64_t m = UINT32_MAX;
        for (char32_t c : input)
            if (c >= n && c < m) m = c;
        delta += (m - n) * (h + 1);
        if (delta > UINT32_MAX) return std::nullopt;
        n = m;
        for (char32_t c : input) {
            if (c < n) ++delta;
            if (c != n) continue;
            std::uint64_t q = delta;
            for (std::uint64_t k = base;; k += base) {
                const std::uint64_t t = k <= bias ? tmin : k >= bias + tmax ? tmax : k - bias;
                if (q < t) break;
                out += digit(t + (q - t) % (base - t));
                q = (q - t) / (base - t);
            }
            out += digit(q);
            bias = adapt(delta, h + 1, h == b);
            delta = 0;
            ++h;
        }
        ++delta;
        ++n;
    }
    return out;
}

std::expected<std::string, std::string> domain_to_ascii(const std::string& domain) {
    const std::string fail = "invalid international domain name";
    if (!orvek_base::text::is_valid_utf8(domain)) return Failure(fail);
    bool ascii = true;
    for (unsigned char b : domain) ascii = ascii && b < 0x80;
    if (ascii) return lower(domain);
    std::string out;
    std::vector<char32_t> label;
    auto flush = [&]() -> bool {
        bool plain = true;
        for (char32_t c : label) plain = plain && c < 0x80;
        if (plain) {
            for (char32_t c : label) out += static_cast<char>(c);
        } else {
            auto coded = punycode(label);
            if (!coded) return false;
            out += "xn--" + *coded;
        }
        label.clear();
        return true;
    };
    for (char32_t c : code_points(domain)) {
        // The ideographic and full-width full stops separate labels as "." does.
        if (c == U'.' || c == 0x3002 || c == 0xff0e || c == 0xff61) {
            if (!flush()) return Failure(fail);
            out += '.';
            continue;
        }
        if (c >= U'A' && c <= U'Z') c += 0x20;
        label.push_back(c);
    }
    if (!flush()) return Failure(fail);
    return out;
}

std::expected<std::string, std::string> parse_host(std::string_view in, bool special) {
    if (in.starts_with('[')) {
        if (!in.ends_with(']')) return Failure(std::string("invalid IPv6 address"));
        return parse_ipv6(in.substr(1, in.size() - 2));
    }
    if (!special) {
        for (unsigned char b : in)
            if (is_forbidden_host_byte(b)) return Failure(std::string("invalid domain character"));
        return encoded(in, in_c0_control_set);
    }
    auto ascii = domain_to_ascii(percent_decode(in));
    if (!ascii) return ascii;
    if (ascii->empty()) return Failure(std::string("invalid international domain name"));
    for (unsigned char b : *ascii)
        if (is_forbidden_domain_byte(b)) return Failure(std::string("invalid domain character"));
    if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

// ---- Paths --------------------------------------------------------------------------------------

bool is_single_dot(std::string_view s) { return s == "." || lower(s) == "%2e"; }
bool is_double_dot(std::string_view s) {
    const auto l = lower(s);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// The path after the authority (or after the scheme when there is none), up to "?" or "#".
void parse_path(Url& url, std::string_view in) {
    std::vector<std::string> segments;
    auto is_sep = [&](char c) { return c == '/' || (url.special && c == '\\'); };
    std::size_t p = 0;
    // A leading separator only starts the path.
    if (!in.empty() && is_sep(in[0])) p = 1;
    else if (in.empty() && !url.special) {
        url.path.clear();
        return;
    }
    while (true) {
        std::size_t end = p;
        while (end < in.size() && !is_sep(in[end])) ++end;
        const auto buffer = in.substr(p, end - p);
        const bool at_end = end >= in.size();
        if (is_double_dot(buffer)) {
            if (!segments.empty()) segments.pop_back();
            if (at_end) segments.emplace_back();
        } else if (is_single_dot(buffer)) {
            if (at_end) segments.emplace_back();
        } else {
            segments.push_back(encoded(buffer, in_path_set));
        }
        if (at_end) break;
        p = end + 1;
    }
    url.path.clear();
    for (const auto& s : segments) url.path += "/" + s;
}

}  // namespace

std::expected<Url, std::string> parse(std::string_view raw) {
    // Leading and trailing C0 controls and spaces go, and tabs and line breaks anywhere.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::string input;
    for (char c : raw)
        if (c != '\t' && c != '\n' && c != '\r') input += c;
    std::string_view in = input;

    const std::string relative = "relative URL without a base";
    if (in.empty() || !is_alpha(in[0])) return Failure(relative);
    std::size_t colon = 1;
    while (colon < in.size() && (is_alpha(in[colon]) || is_digit(in[colon]) || in[colon] == '+' || in[colon] == '-' ||
                                 in[colon] == '.'))
        ++colon;
    if (colon >= in.size() || in[colon] != ':') return Failure(relative);

    Url url;
    url.scheme = lower(in.substr(0, colon));
    url.special = is_special(url.scheme);
    std::string_view rest = in.substr(colon + 1);

    // The fragment and the query come off the end first: neither can hold the other's mark
    // before it.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        url.fragment = encoded(rest.substr(hash + 1), in_fragment_set);
        rest = rest.substr(0, hash);
    }
    auto take_query = [&](std::string_view& part) {
        if (auto q = part.find('?'); q != std::string_view::npos) {
            url.query = url.special ? encoded(part.substr(q + 1), in_special_query_set)
                                    : encoded(part.substr(q + 1), in_query_set);
            part = part.substr(0, q);
        }
    };

    auto is_sep = [&](char c) { return c == '/' || (url.special && c == '\\'); };
    bool authority = false;
    if (url.scheme == "file") {
        // A file URL always has a host, empty when none is written.
        url.has_host = true;
        if (rest.size() >= 2 && is_sep(rest[0]) && is_sep(rest[1])) {
            rest.remove_prefix(2);
            authority = true;
        }
    } else if (url.special) {
        while (!rest.empty() && is_sep(rest.front())) rest.remove_prefix(1);
        authority = true;
    } else if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        authority = true;
    } else if (!rest.starts_with('/')) {
        take_query(rest);
        url.opaque_path = true;
        url.path = encoded(rest, in_c0_control_set);
        return url;
    }

    if (authority) {
        std::size_t end = 0;
        while (end < rest.size() && !is_sep(rest[end]) && rest[end] != '?') ++end;
        std::string_view auth = rest.substr(0, end);
        rest.remove_prefix(end);
        std::string_view host_port = auth;
        const bool has_credentials = auth.rfind('@') != std::string_view::npos;
        if (has_credentials) {
            const auto at = auth.rfind('@');
            // The user name ends at the first ":", the password takes the rest.
            const auto creds = auth.substr(0, at);
            const auto sep = creds.find(':');
            url.userinfo = encoded(creds.substr(0, sep), in_userinfo_set);
            if (sep != std::string_view::npos) url.userinfo += ":" + encoded(creds.substr(sep + 1), in_userinfo_set);
            host_port = auth.substr(at + 1);
        }
        // The port's colon is the first one outside brackets.
        std::size_t colon_at = std::string_view::npos;
        bool in_brackets = false;
        for (std::size_t i = 0; i < host_port.size(); ++i) {
            if (host_port[i] == '[') in_brackets = true;
            if (host_port[i] == ']') in_brackets = false;
            if (host_port[i] == ':' && !in_brackets) {
                colon_at = i;
                break;
            }
        }
        const auto host_text = host_port.substr(0, colon_at);
        std::optional<std::string_view> port_text;
        if (colon_at != std::string_view::npos) port_text = host_port.substr(colon_at + 1);
        if (host_text.empty()) {
            if (url.special && url.scheme != "file") return Failure(std::string("empty host"));
            if (has_credentials || (port_text && !port_text->empty())) return Failure(std::string("empty host"));
        } else {
            auto host = parse_host(host_text, url.special);
            if (!host) return std::unexpected(std::move(host.error()));
            url.host = std::move(*host);
            if (url.scheme == "file" && url.host == "localhost") url.host.clear();
        }
        if (port_text && !port_text->empty()) {
            std::uint32_t port = 0;
            for (char c : *port_text) {
                if (!is_digit(c)) return Failure(std::string("invalid port number"));
                port = port * 10 + static_cast<std::uint32_t>(c - '0');
                if (port > 65535) return Failure(std::string("invalid port number"));
            }
            if (default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
        }
        url.has_host = true;
    }
    take_query(rest);
    parse_path(url, rest);
    return url;
}

std::string Url::serialize() const {
    std::string out = scheme + ":";
    if (has_host) {
        out += "//";
        if (!userinfo.empty()) out += userinfo + "@";
        out += host;
        if (port) out += fmt::format(":{}", *port);
    } else if (!opaque_path && path.starts_with("//")) {
        // Without a host, a path that starts with an empty segment would read as one.
        out += "/.";
    }
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

void push_segment(Url& url, std::string_view segment) {
    if (segment == "." || segment == "..") return;
    if (url.path != "/") url.path += '/';
    encode_into(url.path, segment, [&](unsigned char b) { return in_segment_set(b) || (url.special && b == '\\'); });
}

namespace {

bool is_unreserved_or_sub_delim(unsigned char b) {
    if (is_alpha(static_cast<char>(b)) || is_digit(static_cast<char>(b))) return true;
    return std::string_view("-._~!$&'()*+,;=").find(static_cast<char>(b)) != std::string_view::npos;
}

// Path and query bytes as a strict URI parser takes them: a "%" that starts no escape, and any
// byte outside the URI grammar, percent-encoded.
std::string strict(std::string_view s, std::string_view also_allowed) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        const bool escape = b == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2]);
        if (escape || is_unreserved_or_sub_delim(b) || also_allowed.find(static_cast<char>(b)) != std::string_view::npos)
            out += static_cast<char>(b);
        else
            out += fmt::format("%{:02X}", b);
    }
    return out;
}

}  // namespace

std::string request_form(const Url& url) {
    std::string out = url.scheme + "://" + url.host;
    if (url.port) out += fmt::format(":{}", *url.port);
    out += strict(url.path, ":@/");
    if (url.query) out += "?" + strict(*url.query, ":@/?");
    return out;
}

bool is_loopback(const Url& url) {
    const std::string_view h = url.host;
    if (h == "localhost" || h.ends_with(".localhost") || h == "[::1]") return true;
    // The parser has already written any IPv4 host in dotted decimal.
    const bool dotted = std::all_of(h.begin(), h.end(), [](char c) { return is_digit(c) || c == '.'; });
    return dotted && h.starts_with("127.");
}

}  // namespace orvek_secret::store_url
