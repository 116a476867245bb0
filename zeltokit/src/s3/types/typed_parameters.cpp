/*
 * Wraps raw strings and numbers in value types that can be built only when the input passes its
 * check. A make or try_from call either returns the finished value, taking over the caller's
 * string where there is one, or returns a ValidationErr whose kind names the type that refused it.
 * Bucket names go through the shared rules in utils, while the other types check emptiness, byte
 * length or range on the spot. MaxKeysValue puts its check off until validate is called.
 */
#include "zelto/s3/types/typed_parameters.hpp"

#include "orvek_base/text.hpp"
#include "zelto/s3/utils.hpp"

namespace zelto::s3::types {

using K = ValidationErr::Kind;
using orvek_base::text::quote;

// The switch has no default, so a compiler can warn when a new Method lacks a case. The return
// after it serves values outside the listed enumerators.
std::string_view method_name(Method m) noexcept {
    switch (m) {
        case Method::GET: return "GET";
        case Method::HEAD: return "HEAD";
        case Method::PUT: return "PUT";
        case Method::POST: return "POST";
        case Method::DELETE: return "DELETE";
    }
    return "GET";
}

std::expected<BucketName, ValidationErr> BucketName::make(std::string name) {
    // Passing false picks the lenient pattern, so the reserved prefixes and the reserved suffix
    // are not refused here.
    if (auto r = utils::check_bucket_name(name, false); !r) return std::unexpected(r.error());
    return BucketName(std::move(name));
}
std::string BucketName::debug_string() const { return fmt::format("BucketName({})", quote(name_)); }

std::expected<ObjectKey, ValidationErr> ObjectKey::make(std::string key) {
    if (key.empty()) return std::unexpected(ValidationErr::with_text(K::InvalidObjectName, "object name cannot be empty"));
    // The limit counts bytes, not characters, and a key of exactly MAX_LEN bytes is accepted.
    if (key.size() > MAX_LEN)
        return std::unexpected(ValidationErr::with_text(
            K::InvalidObjectName, fmt::format("Object name ('{}') cannot be greater than {} bytes", key, MAX_LEN)));
    return ObjectKey(std::move(key));
}
std::string ObjectKey::debug_string() const { return fmt::format("ObjectKey({})", quote(key_)); }

Region::Region() : name_(DEFAULT_REGION_NAME) {}

std::expected<Region, ValidationErr> Region::make(std::string name) {
    if (name.empty()) return std::unexpected(ValidationErr::with_text(K::InvalidRegion, "region cannot be empty"));
    return Region(Unchecked{}, std::move(name));
}
std::string Region::debug_string() const { return fmt::format("Region({})", quote(name_)); }

// The object is built on the first call, with initialisation that is thread-safe by the language
// rules, and callers share a reference to it.
const Region& default_region() {
    static const Region r;
    return r;
}

std::expected<VersionId, ValidationErr> VersionId::make(std::string id) {
    if (id.empty()) return std::unexpected(ValidationErr::with_text(K::InvalidVersionId, "version ID cannot be empty"));
    return VersionId(std::move(id));
}

std::expected<ETag, ValidationErr> ETag::make(std::string tag) {
    if (tag.empty()) return std::unexpected(ValidationErr::with_text(K::InvalidETag, "ETag cannot be empty"));
    return ETag(std::move(tag));
}

}  // namespace zelto::s3::types

#include "zelto/s3/types/basic_types.hpp"

namespace zelto::s3::types {

std::expected<MaxKeys, ValidationErr> MaxKeys::make(std::uint16_t v) {
    // Both ends are included: 1 and 1000 pass, 0 and 1001 fail.
    if (v < 1 || v > 1000)
        return std::unexpected(
            ValidationErr::with_text(K::InvalidMaxKeys, fmt::format("must be between 1 and 1000, got {}", v)));
    return MaxKeys(v);
}

// A pending number is one that has not been range-checked yet. Without one the stored valid_ is
// returned, which may itself be an empty optional. Nothing is cached, so a bad number gives the
// same error on each call.
std::expected<std::optional<MaxKeys>, ValidationErr> MaxKeysValue::validate() const {
    if (!pending_) return valid_;
    auto m = MaxKeys::make(*pending_);
    if (!m) return std::unexpected(m.error());
    return std::optional<MaxKeys>(*m);
}

std::expected<AnnotationName, ValidationErr> AnnotationName::try_from(std::string text) {
    if (text.empty()) return std::unexpected(ValidationErr::with_text(K::InvalidAnnotationName, "must not be empty"));
    if (text.size() > MAX_LEN)
        return std::unexpected(
            ValidationErr::with_text(K::InvalidAnnotationName, fmt::format("exceeds {} bytes", MAX_LEN)));
    return AnnotationName(std::move(text));
}

}  // namespace zelto::s3::types
