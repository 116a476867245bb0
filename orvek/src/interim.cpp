#include "interim.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <unordered_set>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "orvek_base/log.hpp"
#include "orvek_base/parse.hpp"
#include "orvek_base/text.hpp"

namespace orvek::interim {

using orvek_base::text::quote;

// ---- Sizes -----------------------------------------------------------------------------------

namespace {

using u128 = unsigned __int128;

bool only_digits(std::string_view s) noexcept {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<u128> decimal(std::string_view digits) noexcept {
    u128 v = 0;
    for (char c : digits) {
        const unsigned d = static_cast<unsigned>(c - '0');
        if (v > (~u128(0) - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::optional<u128> checked_mul(u128 a, u128 b) noexcept {
    if (a != 0 && b > ~u128(0) / a) return std::nullopt;
    return a * b;
}

std::optional<u128> multiplier(std::string_view suffix) noexcept {
    static constexpr u128 k = 1000;
    struct Entry {
        std::string_view suffix;
        u128 mult;
    };
    static constexpr Entry table[] = {
        {"", 1},           {"k", k},           {"M", k * k},       {"G", k * k * k},
        {"T", k * k * k * k}, {"P", k * k * k * k * k}, {"E", k * k * k * k * k * k},
        {"Ki", u128(1) << 10}, {"Mi", u128(1) << 20}, {"Gi", u128(1) << 30}, {"Ti", u128(1) << 40},
        {"Pi", u128(1) << 50}, {"Ei", u128(1) << 60},
    };
    for (const auto& e : table)
        if (e.suffix == suffix) return e.mult;
    return std::nullopt;
}

}  // namespace

std::expected<std::uint64_t, std::string> parse_size(std::string_view text) {
    const std::string_view t = trim_unicode_whitespace(text);
    auto not_a_size = [&] {
        return std::unexpected(quote(t) + " is not a size: expected bytes, or a number with a suffix such as 10Gi");
    };
    auto too_large = [&] { return std::unexpected(quote(t) + " is too large"); };

    const std::size_t num_len = t.find_first_not_of("0123456789.");
    const std::string_view number = t.substr(0, num_len);
    const std::string_view suffix = num_len == std::string_view::npos ? std::string_view{} : t.substr(num_len);
    const std::size_t dot = number.find('.');
    const std::string_view whole = number.substr(0, dot);
    const std::string_view fraction = dot == std::string_view::npos ? std::string_view{} : number.substr(dot + 1);
    if ((whole.empty() && fraction.empty()) || !only_digits(whole) || !only_digits(fraction) || fraction.size() > 18)
        return not_a_size();

    u128 scale = 1;
    for (std::size_t i = 0; i < fraction.size(); ++i) scale *= 10;
    const auto w = decimal(whole);
    const auto f = decimal(fraction);
    if (!w || !f) return too_large();
    const auto scaled = checked_mul(*w, scale);
    if (!scaled || *scaled > ~u128(0) - *f) return too_large();
    const auto mult = multiplier(suffix);
    if (!mult)
        return std::unexpected(quote(t) + " has an unknown size suffix " + quote(suffix) +
                               ": use k, M, G, T, P, E or Ki, Mi, Gi, Ti, Pi, Ei");
    const auto product = checked_mul(*scaled + *f, *mult);
    if (!product) return too_large();
    u128 bytes = *product / scale + (*product % scale != 0 ? 1 : 0);
    if (bytes > UINT64_MAX) return too_large();
    return static_cast<std::uint64_t>(bytes);
}

// ---- Prefetch window -------------------------------------------------------------------------

std::size_t determine_max_read_size() {
    constexpr std::size_t kDefault = 2ULL * 1024 * 1024 * 1024;
    constexpr std::string_view kVar = "UNSTABLE_QUORVANITE_MAX_PREFETCH_WINDOW_SIZE";
    const char* raw = std::getenv(kVar.data());
    if (!raw) return kDefault;
    auto value = orvek_base::parse::parse_u64(orvek_base::text::utf8_lossy(raw));
    if (!value) {
        ORVEK_WARN("orvek_fs::prefetch",
                   fmt::format("{} did not contain a valid positive integer for prefetch bytes, using {} bytes instead",
                               kVar, kDefault));
        return kDefault;
    }
    ORVEK_WARN("orvek_fs::prefetch",
               fmt::format("successfully overridden prefetch read window size with new value {} bytes from unstable "
                           "environment config",
                           *value));
    return static_cast<std::size_t>(*value);
}

// ---- TLS server name -------------------------------------------------------------------------

std::expected<void, std::string> validate_server_name(std::string_view name) {
    bool ok = !name.empty() && name.front() != '-' && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    });
    if (ok) ok = boost::urls::parse_uri(fmt::format("https://{}/", name)).has_value();
    if (ok) return {};
    return std::unexpected("TLS server name must be a bare DNS name, such as s3.storage.svc.cluster.local, got " +
                           quote(name));
}

// ---- Endpoint URL patterns -------------------------------------------------------------------

namespace {

constexpr std::size_t kMaxExpandedUrls = 1024;

// Unsigned 64-bit in the radix, with one optional "+".
std::optional<std::uint64_t> bound(std::string_view s, unsigned radix) {
    auto v = orvek_base::parse::parse_u64(s, radix);
    if (!v) return std::nullopt;
    return *v;
}

// Appends the expansions of `text`; false when more than the cap would be produced.
bool expand(const std::string& text, std::vector<std::string>& out) {
    auto open = text.find('{');
    auto close = text.find('}');
    if (open == std::string::npos || close == std::string::npos || close < open) {
        if (out.size() >= kMaxExpandedUrls) return false;
        out.push_back(text);
        return true;
    }
    const std::string prefix = text.substr(0, open);
    const std::string body = text.substr(open + 1, close - open - 1);
    const std::string suffix = text.substr(close + 1);

    if (auto dots = body.find("..."); dots != std::string::npos) {
        const std::string lo_text = body.substr(0, dots);
        const std::string hi_text = body.substr(dots + 3);
        unsigned radix = 10;
        auto lo = bound(lo_text, 10);
        auto hi = bound(hi_text, 10);
        if (!lo || !hi) {
            radix = 16;
            lo = bound(lo_text, 16);
            hi = bound(hi_text, 16);
        }
        if (lo && hi && *lo <= *hi) {
            const bool pad = (lo_text.size() >= 2 && lo_text.front() == '0') || hi_text.starts_with('0');
            const std::size_t width = pad ? hi_text.size() : 0;
            if (*hi - *lo >= kMaxExpandedUrls) return false;
            for (std::uint64_t v = *lo;; ++v) {
                std::string digits = radix == 10 ? fmt::format("{}", v) : fmt::format("{:x}", v);
                if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
                if (!expand(prefix + digits + suffix, out)) return false;
                if (v == *hi) break;
            }
            return true;
        }
    }
    std::vector<std::string> items;
    std::size_t start = 0;
    while (true) {
        auto comma = body.find(',', start);
        items.push_back(body.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (items.size() >= 2 && std::none_of(items.begin(), items.end(), [](const auto& i) { return i.empty(); })) {
        for (const auto& item : items)
            if (!expand(prefix + item + suffix, out)) return false;
        return true;
    }
    if (out.size() >= kMaxExpandedUrls) return false;
    out.push_back(text);
    return true;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> process_endpoint_urls(const std::vector<std::string>& urls) {
    std::vector<std::string> result;
    std::unordered_set<std::string> seen;
    for (const auto& url : urls) {
        std::vector<std::string> expanded;
        if (!expand(url, expanded))
            return std::unexpected(fmt::format("endpoint URL '{}' expands to more than {} URLs", url, kMaxExpandedUrls));
        for (auto& e : expanded) {
            if (e.find_first_of("{}") != std::string::npos)
                return std::unexpected(fmt::format(
                    "invalid pattern in endpoint URL '{}': unrecognized brace expression (use '{{N...M}}' for ranges, "
                    "'{{a,b,c}}' for lists)",
                    url));
            if (seen.insert(e).second) result.push_back(std::move(e));
        }
    }
    return result;
}

// ---- Text ------------------------------------------------------------------------------------

namespace {

// Decodes the code point at `i` (valid UTF-8 assumed; a stray byte counts as itself).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) noexcept {
    const auto b = static_cast<unsigned char>(s[i]);
    auto cont = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
    if (b < 0x80) { len = 1; return b; }
    if ((b >> 5) == 0x6 && i + 1 < s.size()) { len = 2; return (char32_t(b & 0x1F) << 6) | cont(1); }
    if ((b >> 4) == 0xE && i + 2 < s.size()) { len = 3; return (char32_t(b & 0x0F) << 12) | (cont(1) << 6) | cont(2); }
    if ((b >> 3) == 0x1E && i + 3 < s.size()) {
        len = 4;
        return (char32_t(b & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
    }
    len = 1;
    return b;
}

bool is_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view s) noexcept {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t len = 1;
        if (!is_white_space(decode_at(s, begin, len))) break;
        begin += len;
    }
    std::size_t end = begin;
    for (std::size_t i = begin; i < s.size();) {
        std::size_t len = 1;
        if (!is_white_space(decode_at(s, i, len))) end = i + len;
        i += len;
    }
    return s.substr(begin, end - begin);
}

}  // namespace orvek::interim
