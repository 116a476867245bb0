/*
 * Renames an object or a directory-like prefix within one bucket, by a PUT on the destination key
 * that names the source in a header. validate_rename runs before anything is moved, so a refused
 * pair of names costs no request.
 */
#include "zelto/s3/builders/rename_object.hpp"

namespace zelto::s3::builders {

using K = ValidationErr::Kind;

std::expected<void, ValidationErr> validate_rename(const ObjectKey& src, const ObjectKey& dst) {
    const std::string& s = src.as_str();
    const std::string& d = dst.as_str();
    const bool s_dir = s.ends_with('/');
    const bool d_dir = d.ends_with('/');
    if (s_dir != d_dir)
        return std::unexpected(ValidationErr::with_text(
            K::InvalidObjectName, fmt::format("rename directory-suffix mismatch: source '{}' and destination '{}' must "
                                              "both be directories or both be objects",
                                              s, d)));
    // The added slash makes the test work on whole path segments: 'a' to 'a/b' is refused because
    // 'a/b' starts with 'a/', while 'a' to 'ab' passes. Both directions are tested.
    const std::string s_prefix = s_dir ? s : s + "/";
    const std::string d_prefix = d_dir ? d : d + "/";
    if (d.starts_with(s_prefix) || s.starts_with(d_prefix))
        return std::unexpected(ValidationErr::with_text(
            K::InvalidObjectName,
            fmt::format("rename prefix nesting: source '{}' and destination '{}' may not be nested under one another", s, d)));
    return {};
}

// The bucket is not named, since source and destination share the request's bucket.
std::string rename_source_value(const ObjectKey& src) { return "/" + utils::urlencode_object_key(src.as_str()); }

std::string conditional_etag_value(const std::string& etag) { return utils::quote_etag(etag); }

std::expected<S3Request, ValidationErr> RenameObject::to_s3request() && {
    if (auto r = validate_rename(src_object, dst_object); !r) return std::unexpected(r.error());
    Multimap h = or_empty(std::move(extra_headers));
    h.add("x-amz-rename-source", rename_source_value(src_object));
    // Conditions on the source have their own x-amz-rename-source- headers. The standard If-
    // headers further down apply to the destination, which is the object the request addresses.
    // Etags are quoted, while dates pass through as given.
    if (src_match_etag) h.add("x-amz-rename-source-if-match", conditional_etag_value(*src_match_etag));
    if (src_not_match_etag) h.add("x-amz-rename-source-if-none-match", conditional_etag_value(*src_not_match_etag));
    if (src_modified_since) h.add("x-amz-rename-source-if-modified-since", *src_modified_since);
    if (src_unmodified_since) h.add("x-amz-rename-source-if-unmodified-since", *src_unmodified_since);
    if (dst_match_etag) h.add("If-Match", conditional_etag_value(*dst_match_etag));
    if (dst_not_match_etag) h.add("If-None-Match", conditional_etag_value(*dst_not_match_etag));
    if (dst_modified_since) h.add("If-Modified-Since", *dst_modified_since);
    if (dst_unmodified_since) h.add("If-Unmodified-Since", *dst_unmodified_since);
    if (recursive) h.add("x-amz-rename-recursive", "true");
    return S3RequestBuilder(std::move(client), types::Method::PUT)
        .region(std::move(region))
        .bucket(std::move(bucket))
        .object(std::move(dst_object))
        .query_params(or_empty(std::move(extra_query_params)))
        .headers(std::move(h))
        .build();
}

}  // namespace zelto::s3::builders
