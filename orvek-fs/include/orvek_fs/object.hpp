#pragma once
// The identity of one object version: full key and entity tag. Copies share one immutable
// record; equality and hashing use its value, so it can key the object cache's maps. The tag is
// kept as the store spelled it (conditions send it so); as a key it counts in its one form
// (canonical_tag), so that one version spelled weak, or its hex in upper case, is one identity.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "orvek_client/object_client/etag.hpp"

namespace orvek_fs::object {

using orvek_client::object_client::ETag;

class ObjectId {
public:
    ObjectId(std::string key, ETag etag);

    const std::string& key() const noexcept { return inner_->key; }
    const ETag& etag() const noexcept { return inner_->etag; }
    // The tag in the one form that names the version.
    const std::string& version_tag() const noexcept { return inner_->version_tag; }

    friend bool operator==(const ObjectId& a, const ObjectId& b) {
        return a.inner_ == b.inner_ || (a.inner_->key == b.inner_->key && a.inner_->version_tag == b.inner_->version_tag);
    }

private:
    struct Inner {
        std::string key;
        ETag etag;
        std::string version_tag;
    };
    std::shared_ptr<const Inner> inner_;
};

}  // namespace orvek_fs::object

namespace orvek_fs {
using object::ObjectId;
}

template <>
struct std::hash<orvek_fs::object::ObjectId> {
    std::size_t operator()(const orvek_fs::object::ObjectId& id) const noexcept {
        std::size_t h = std::hash<std::string>()(id.key());
        return h ^ (std::hash<std::string>()(id.version_tag()) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    }
};

// Diagnostic form: ObjectId { key: "k", etag: ETag("\"e\"") }
template <>
struct fmt::formatter<orvek_fs::object::ObjectId> : fmt::formatter<std::string_view> {
    fmt::format_context::iterator format(const orvek_fs::object::ObjectId& id, fmt::format_context& ctx) const;
};
