/*
 * Builds the immutable state that an object id shares between its copies, and formats an id as
 * text with its key quoted.
 */
#include "orvek_fs/object.hpp"

#include "orvek_base/text.hpp"
#include "orvek_client/object_client/etag_match.hpp"

namespace orvek_fs::object {

ObjectId::ObjectId(std::string key, ETag etag) {
    // Computed first because the next line moves etag away.
    auto version_tag = orvek_client::object_client::canonical_tag(etag.as_str());
    inner_ = std::make_shared<const Inner>(Inner{std::move(key), std::move(etag), std::move(version_tag)});
}

}  // namespace orvek_fs::object

fmt::format_context::iterator fmt::formatter<orvek_fs::object::ObjectId>::format(const orvek_fs::object::ObjectId& id,
                                                                                 fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "ObjectId {{ key: {}, etag: {} }}", orvek_base::text::quote(id.key()), id.etag());
}
