/*
 * Builds the four annotation requests on top of ObjectOp, which supplies the client, names, region
 * and extra headers. Listing needs just the object; the other three also take an annotation name
 * in the constructor, so it cannot be left out. Each send moves its builder into send_op, where a
 * refusal by to_s3request comes back as an Error before any traffic.
 */
#pragma once
// The store's object annotations: small named payloads kept beside an object, listed, read,
// written and removed through the "annotation" sub-resource of the object's URL.

#include <optional>
#include <string>

#include "zelto/s3/builders/send.hpp"

namespace zelto::s3::builders {

using types::AnnotationName;

// 1024 * 1024 bytes, that is 1 MiB.
inline constexpr std::size_t MAX_ANNOTATION_PAYLOAD = 1'048'576;

struct ListObjectAnnotations : ObjectOp {
    using Response = response::ListObjectAnnotationsResponse;
    ListObjectAnnotations(client::S3Client c, BucketName b, ObjectKey o)
        : ObjectOp(std::move(c), std::move(b), std::move(o)) {}

    std::optional<types::VersionId> version_id;

    std::expected<S3Request, ValidationErr> to_s3request() &&;
    asio::awaitable<std::expected<Response, Error>> send() && { return send_op(std::move(*this)); }
};

struct GetObjectAnnotation : ObjectOp {
    using Response = response::GetObjectAnnotationResponse;
    GetObjectAnnotation(client::S3Client c, BucketName b, ObjectKey o, AnnotationName n)
        : ObjectOp(std::move(c), std::move(b), std::move(o)), annotation_name(std::move(n)) {}

    // Already of the checked type: S3Client::get_object_annotation takes a plain string and
    // reports a bad name as ValidationErr.
    AnnotationName annotation_name;
    std::optional<types::VersionId> version_id;

    std::expected<S3Request, ValidationErr> to_s3request() &&;
    asio::awaitable<std::expected<Response, Error>> send() && { return send_op(std::move(*this)); }
};

struct PutObjectAnnotation : ObjectOp {
    using Response = response::PutObjectAnnotationResponse;
    PutObjectAnnotation(client::S3Client c, BucketName b, ObjectKey o, AnnotationName n, orvek_base::Bytes p)
        : ObjectOp(std::move(c), std::move(b), std::move(o)), annotation_name(std::move(n)), payload(std::move(p)) {}

    AnnotationName annotation_name;
    // Held as plain bytes, while ObjectOp::request takes a shared SegmentedBytes body, so the
    // request step has to wrap it.
    orvek_base::Bytes payload;
    std::optional<types::VersionId> version_id;
    // An HTTP If-Match condition; unset, the write is unconditional.
    std::optional<std::string> if_match;

    std::expected<S3Request, ValidationErr> to_s3request() &&;
    asio::awaitable<std::expected<Response, Error>> send() && { return send_op(std::move(*this)); }
};

struct DeleteObjectAnnotation : ObjectOp {
    using Response = response::DeleteObjectAnnotationResponse;
    DeleteObjectAnnotation(client::S3Client c, BucketName b, ObjectKey o, AnnotationName n)
        : ObjectOp(std::move(c), std::move(b), std::move(o)), annotation_name(std::move(n)) {}

    AnnotationName annotation_name;
    std::optional<types::VersionId> version_id;
    // Belongs to the removal only; reading and listing have no such condition.
    std::optional<std::string> if_match;

    std::expected<S3Request, ValidationErr> to_s3request() &&;
    asio::awaitable<std::expected<Response, Error>> send() && { return send_op(std::move(*this)); }
};

}  // namespace zelto::s3::builders
