#include "orvek_client/object_client/etag.hpp"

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

}  // namespace orvek_client::object_client::etag

fmt::format_context::iterator fmt::formatter<orvek_client::object_client::etag::ETag>::format(
    const orvek_client::object_client::etag::ETag& e, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "ETag({})", orvek_base::text::quote(e.as_str()));
}
