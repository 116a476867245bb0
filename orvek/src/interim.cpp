/*
 * Checks TLS server names and expands brace patterns in endpoint URLs. expand replaces the first
 * brace group by its values one at a time and calls itself on each result, so several groups give
 * all combinations. Groups it does not recognise stay in the text, and process_endpoint_urls
 * rejects a result that still holds a brace.
 */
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

// ---- TLS server name -------------------------------------------------------------------------

std::expected<void, std::string> validate_server_name(std::string_view name) {
    // Refusing ':', '/' and '@' here keeps the name from adding a port, path or user part to the
    // URL built below.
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

// Applies to one given value at a time, since process_endpoint_urls starts each with an empty
// list.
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
    // The first '}' standing before the first '{' also counts as no group, so "a}{1...2}" is kept
    // whole.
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
        // Both ends are read again as hexadecimal when either is not decimal: {8...b} gives 8, 9,
        // a, b, while {10...12} stays decimal.
        if (!lo || !hi) {
            radix = 16;
            lo = bound(lo_text, 16);
            hi = bound(hi_text, 16);
        }
        // A falling range such as {4...1} is skipped, finds no comma below and stays as text.
        if (lo && hi && *lo <= *hi) {
            // A leading zero asks for padding to the upper end's width: {08...11} gives 08, 09,
            // 10, 11. A lone 0 as the lower end does not.
            const bool pad = (lo_text.size() >= 2 && lo_text.front() == '0') || hi_text.starts_with('0');
            const std::size_t width = pad ? hi_text.size() : 0;
            // Compares the difference, because adding one for the count could overflow: 1...1024
            // passes with 1023, 0...1024 is refused.
            if (*hi - *lo >= kMaxExpandedUrls) return false;
            for (std::uint64_t v = *lo;; ++v) {
                std::string digits = radix == 10 ? fmt::format("{}", v) : fmt::format("{:x}", v);
                if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
                if (!expand(prefix + digits + suffix, out)) return false;
                // Tested after the work, since v <= *hi would hold forever when *hi is the largest
                // 64-bit value.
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
    // {a} and {a,} are not lists and stay as text.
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
            // insert copies the string, so it is still whole when moved into the result, which
            // keeps first-seen order.
            if (seen.insert(e).second) result.push_back(std::move(e));
        }
    }
    return result;
}

}  // namespace orvek::interim
