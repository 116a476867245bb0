#include "orvek_client/object_client/etag.hpp"
#include "orvek_client/object_client/etag_match.hpp"

#include <algorithm>

#include "orvek_base/text.hpp"

namespace orvek_client::object_client::etag {

ETag ETag::from(std::string_view text) {
    static constexpr std::string_view kEntity = "&#34;";
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (;;) {
        auto hit = text.find(kEntity, pos);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(pos, hit - pos));
        out.push_back('"');
        pos = hit + kEntity.size();
    }
    out.append(text.substr(pos));
    return ETag(std::move(out));
}

std::string_view opaque_tag(std::string_view tag) noexcept {
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    return unquoted(tag);
}

namespace {

bool is_hex_tag(std::string_view tag) noexcept {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    const auto hex = [&](char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    const auto all = [](std::string_view s, auto pred) { return !s.empty() && std::all_of(s.begin(), s.end(), pred); };
    const auto dash = tag.find('-');
    if (!all(tag.substr(0, dash), hex)) return false;
    return dash == std::string_view::npos || all(tag.substr(dash + 1), digit);
}

}  // namespace

bool same_tag(std::string_view a, std::string_view b) noexcept {
    const auto x = opaque_tag(a), y = opaque_tag(b);
    if (x == y) return true;
    return is_hex_tag(x) && is_hex_tag(y) && orvek_base::text::iequals_ascii(x, y);
}

std::string canonical_tag(std::string_view tag) {
    const auto form = opaque_tag(tag);
    return is_hex_tag(form) ? orvek_base::text::to_lower_ascii(form) : std::string(form);
}

}  // namespace orvek_client::object_client::etag

fmt::format_context::iterator fmt::formatter<orvek_client::object_client::etag::ETag>::format(
    const orvek_client::object_client::etag::ETag& e, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "ETag({})", orvek_base::text::quote(e.as_str()));
}
