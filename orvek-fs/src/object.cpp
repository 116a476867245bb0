#include "orvek_fs/object.hpp"

#include "orvek_base/text.hpp"

fmt::format_context::iterator fmt::formatter<orvek_fs::object::ObjectId>::format(const orvek_fs::object::ObjectId& id,
                                                                                 fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "ObjectId {{ key: {}, etag: {} }}", orvek_base::text::quote(id.key()), id.etag());
}
