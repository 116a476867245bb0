/*
 * Turns list, get, put and delete calls on an object's annotations into S3 requests. The four
 * conversions share one query helper, which marks the request as an annotation call, and then hand
 * method, query, headers and, for put, a body to the builder's own request(). They are
 * rvalue-qualified and move the extra headers and query out, so a builder is spent after one
 * conversion.
 */
#include "zelto/s3/builders/object_annotations.hpp"

namespace zelto::s3::builders {

using K = ValidationErr::Kind;

namespace {

// A null name means the list is wanted: annotationName is then left out, and the marker goes in
// with versionId if one is given.
Multimap annotation_query(std::optional<Multimap> extra, const AnnotationName* name,
                          const std::optional<types::VersionId>& version) {
    Multimap q = utils::insert(std::move(extra), "annotation");
    if (name) q.add("annotationName", name->as_str());
    if (version) q.add("versionId", version->as_str());
    return q;
}

}  // namespace

std::expected<S3Request, ValidationErr> ListObjectAnnotations::to_s3request() && {
    auto q = annotation_query(std::move(extra_query_params), nullptr, version_id);
    return std::move(*this).request(types::Method::GET, std::move(q), or_empty(std::move(extra_headers)));
}

std::expected<S3Request, ValidationErr> GetObjectAnnotation::to_s3request() && {
    auto q = annotation_query(std::move(extra_query_params), &annotation_name, version_id);
    return std::move(*this).request(types::Method::GET, std::move(q), or_empty(std::move(extra_headers)));
}

std::expected<S3Request, ValidationErr> PutObjectAnnotation::to_s3request() && {
    // Both limits are tested before payload or headers are moved. 0 bytes fails here, 1 byte
    // passes, and exactly MAX_ANNOTATION_PAYLOAD bytes still passes the next test.
    if (payload.empty())
        return std::unexpected(ValidationErr::with_text(K::InvalidAnnotationPayload, "must be at least 1 byte"));
    if (payload.size() > MAX_ANNOTATION_PAYLOAD)
        return std::unexpected(ValidationErr::with_text(K::InvalidAnnotationPayload, "exceeds the 1 MiB maximum"));
    auto q = annotation_query(std::move(extra_query_params), &annotation_name, version_id);
    Multimap h = or_empty(std::move(extra_headers));
    if (if_match) h.add("x-amz-object-if-match", utils::quote_etag(*if_match));
    auto body = std::make_shared<const SegmentedBytes>(SegmentedBytes::from(std::move(payload)));
    return std::move(*this).request(types::Method::PUT, std::move(q), std::move(h), std::move(body));
}

std::expected<S3Request, ValidationErr> DeleteObjectAnnotation::to_s3request() && {
    auto q = annotation_query(std::move(extra_query_params), &annotation_name, version_id);
    Multimap h = or_empty(std::move(extra_headers));
    if (if_match) h.add("x-amz-object-if-match", utils::quote_etag(*if_match));
    return std::move(*this).request(types::Method::DELETE, std::move(q), std::move(h));
}

}  // namespace zelto::s3::builders
