/*
 * Turns endpoint URLs with brace patterns into a flat list of distinct URLs. process_endpoint_urls
 * expands one value at a time through the recursive expand, which replaces the leftmost group and
 * calls itself on the result until no group is left. A pattern that cannot be read is not an error
 * during expansion: its braces stay in the text, and process_endpoint_urls refuses them
 * afterwards. A list longer than the limit is the sign that expansion was cut short.
 */
#include "orvek_client/endpoint_utils.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "orvek_base/parse.hpp"
#include "orvek_base/text.hpp"

namespace orvek_client::endpoint_utils {

std::string InvalidPatternError::to_string() const {
    if (kind_ == Kind::TooManyUrls)
        return fmt::format("endpoint URL '{}' expands to more than {} URLs", url_, MAX_EXPANDED_URLS);
    return fmt::format(
        "invalid pattern in endpoint URL '{}': unrecognized brace expression (use '{{N...M}}' for ranges, "
        "'{{a,b,c}}' for lists)",
        url_);
}

std::string InvalidPatternError::debug_string() const {
    return fmt::format("InvalidPatternError {{ kind: {}, url: {} }}",
                       kind_ == Kind::TooManyUrls ? "TooManyUrls" : "Unrecognized", orvek_base::text::quote(url_));
}

namespace {

std::optional<std::uint64_t> bound(std::string_view s, unsigned radix) {
    auto v = orvek_base::parse::parse_u64(s, radix);
    if (!v) return std::nullopt;
    return *v;
}

struct Range {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::size_t width = 0;
    bool hexadecimal = false;
};

// Decimal is tried first, and both bounds are reread as hexadecimal if either fails. So `8...1f`
// runs from 8 to 31, while `10...20` stays decimal. A reversed range gives nothing, as does text
// without dots.
std::optional<Range> range_of(std::string_view body) {
    auto dots = body.find("...");
    if (dots == std::string_view::npos) return std::nullopt;
    auto lo_text = body.substr(0, dots);
    auto hi_text = body.substr(dots + 3);
    Range r;
    auto lo = bound(lo_text, 10);
    auto hi = bound(hi_text, 10);
    if (!lo || !hi) {
        lo = bound(lo_text, 16);
        hi = bound(hi_text, 16);
        r.hexadecimal = true;
    }
    if (!lo || !hi || *lo > *hi) return std::nullopt;
    r.start = *lo;
    r.end = *hi;
    // A leading zero asks for padding to the length of the upper bound: `01...10` gives 01, 02, up
    // to 10, while `0...10` gives 0, 1, up to 10.
    const bool pad = (lo_text.size() >= 2 && lo_text.front() == '0') || hi_text.starts_with('0');
    r.width = pad ? hi_text.size() : 0;
    return r;
}

// Appends what `text` stands for; false once `out` would grow beyond `limit`.
bool expand(const std::string& text, std::vector<std::string>& out, std::size_t limit) {
    auto push = [&](std::string t) {
        out.push_back(std::move(t));
        return out.size() <= limit;
    };
    auto open = text.find('{');
    auto close = text.find('}');
    if (open == std::string::npos || close == std::string::npos || close < open) return push(text);
    const std::string prefix = text.substr(0, open);
    const std::string_view body = std::string_view(text).substr(open + 1, close - open - 1);
    const std::string suffix = text.substr(close + 1);

    // The difference is one less than the number of values, so `>=` refuses exactly the ranges
    // that do not fit: with room for 4, `1...5` has difference 4 and is refused. Adding one
    // instead would overflow for the full 64-bit range.
    if (auto r = range_of(body)) {
        // Refused before any text is built: the range alone is too long.
        if (r->end - r->start >= limit - std::min(limit, out.size())) {
            // Filler entries, there only so that the size tells the caller the limit was passed.
            out.resize(limit + 1);
            return false;
        }
        for (std::uint64_t v = r->start;; ++v) {
            std::string digits = r->hexadecimal ? fmt::format("{:x}", v) : fmt::format("{}", v);
            if (digits.size() < r->width) digits.insert(0, r->width - digits.size(), '0');
            if (!expand(prefix + digits + suffix, out, limit)) return false;
            // Tested before the increment, since an upper bound of the largest 64-bit value would
            // make `v` wrap round to 0.
            if (v == r->end) break;
        }
        return true;
    }
    std::vector<std::string_view> items;
    for (std::size_t start = 0;;) {
        auto comma = body.find(',', start);
        items.push_back(body.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    // A list needs two or more items, none empty. `{a}` and `{a,}` fall through and are pushed
    // with their braces.
    if (items.size() >= 2 && std::none_of(items.begin(), items.end(), [](auto i) { return i.empty(); })) {
        for (auto item : items)
            if (!expand(prefix + std::string(item) + suffix, out, limit)) return false;
        return true;
    }
    return push(text);
}

}  // namespace

// Gives at most `limit + 1` entries; that size means the value expands to too much, and the
// entries are then not to be used.
std::vector<std::string> expand_endpoint_urls(std::string_view value, std::size_t limit) {
    std::vector<std::string> out;
    expand(std::string(value), out, limit);
    return out;
}

std::expected<std::vector<std::string>, InvalidPatternError> process_endpoint_urls(const std::vector<std::string>& values) {
    std::vector<std::string> result;
    std::unordered_set<std::string> seen;
    for (const auto& value : values) {
        auto expanded = expand_endpoint_urls(value, MAX_EXPANDED_URLS);
        if (expanded.size() > MAX_EXPANDED_URLS) return std::unexpected(InvalidPatternError::too_many_urls(value));
        for (auto& e : expanded) {
            if (e.find_first_of("{}") != std::string::npos)
                return std::unexpected(InvalidPatternError::unrecognized(value));
            // Duplicates across all values are dropped, keeping the first place, and do not count
            // towards the total. The set takes a copy, so `e` can still be moved into the result.
            if (seen.insert(e).second) {
                if (result.size() >= MAX_EXPANDED_URLS) return std::unexpected(InvalidPatternError::too_many_urls(value));
                result.push_back(std::move(e));
            }
        }
    }
    return result;
}

}  // namespace orvek_client::endpoint_utils
