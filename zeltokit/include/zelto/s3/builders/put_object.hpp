/*
 * Holds the builders for writing objects at two levels. The lower ones each describe one request
 * and go through send_op; PutObjectContent drives them from a content stream. A multipart upload
 * runs in a fixed order: creation yields the upload id, each part is sent under that id with its
 * number, and completion names the parts, or an abort drops them. The header helpers serve the
 * requests that create an object, so a single PUT and a multipart creation describe it alike.
 */
#pragma once
// The requests that write objects (single PUT, the multipart requests), their shared header
// builders, and the whole-object upload that picks one PUT or a multipart upload by itself.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelto/s3/builders/send.hpp"
#include "zelto/s3/object_content.hpp"

namespace zelto::s3::builders {

using types::PartInfo;
using types::Retention;
using types::UploadId;
using utils::ChecksumAlgorithm;

// 5 * 1024 * 1024 bytes, or 5 MiB. S3 applies this minimum to every part but the last, which may
// be shorter.
inline constexpr std::uint64_t MIN_PART_SIZE = 5'242'880;
// 5 GiB, more than 32 bits can hold, so part sizes need std::uint64_t.
inline constexpr std::uint64_t MAX_PART_SIZE = 5'368'709'120;
inline constexpr std::uint16_t MAX_MULTIPART_COUNT = 10'000;
// The product of the two limits above: 10,000 parts of 5,368,709,120 bytes. Change it together
// with them.
inline constexpr std::uint64_t MAX_OBJECT_SIZE = 53'687'091'200'000;
// 64 MiB. A 200 MiB object cut this way takes four parts, three full and one of 8 MiB. With 10,000
// parts this size reaches 625 GiB; a larger object needs bigger parts.
inline constexpr std::uint64_t DEFAULT_PART_SIZE = 67'108'864;

// The header set of an object-creating request.
std::expected<Multimap, ValidationErr> into_headers_put_object(std::optional<Multimap> extra_headers,
                                                               std::optional<Multimap> user_metadata, SsePtr sse,
                                                               std::optional<Tags> tags,
                                                               std::optional<Retention> retention, bool legal_hold,
                                                               std::optional<std::string> content_type);
// Checks every key ("x-amz-meta-" prefix, byte for byte) before adding any.
std::expected<void, ValidationErr> add_user_metadata_headers(Multimap& map, const Multimap& user_metadata);
// If-Match / If-None-Match: "*" as is, any other text in double quotes.
void add_conditional_etag_headers(Multimap& headers, const std::optional<std::string>& match_etag,
                                  const std::optional<std::string>& not_match_etag);
// Retention and legal-hold headers.
void add_object_lock_headers(Multimap& headers, const std::optional<Retention>& retention, bool legal_hold);
// "X-Amz-Tagging" when the encoded tags are not empty.
void add_tagging_header(Multimap& headers, const std::optional<Tags>& tags);

// Metadata, tags, retention and content type are given here because S3 fixes them when the upload
// is created, not when parts arrive.
struct CreateMultipartUpload : ObjectOp {
    using Response = response::S3MultipartResponse;
    using ObjectOp::ObjectOp;
    std::optional<Multimap> user_metadata;
    // Null means no encryption setting. sse_needs_tls tests the pointer first, then refuses a
    // setting that needs TLS on a plain connection.
    SsePtr sse;
    std::optional<Tags> tags;
    std::optional<Retention> retention;
    bool legal_hold = false;
    std::optional<std::string> content_type;
    // S3 wants the algorithm declared at creation, so the parts and the completion have to use the
    // same one.
    std::optional<ChecksumAlgorithm> checksum_algorithm;
    std::optional<std::string> storage_class;

    std::expected<S3Request, ValidationErr> to_s3request() &&;
    asio::awaitable<std::expected<Response, Error>> send() && { return send_op(std::move(*this)); }
};

// Serves two requests: with upload_id and part_number it is one part, without them a whole-object
// PUT. Set both or neither.
struct UploadPart : ObjectOp {
    using Response = response::S3Response1;
    using ObjectOp::ObjectOp;
    SsePtr sse;
    std::optional<Tags> tags;
    std::optional<Retention> retention;
    bool legal_hold = false;
    // Shared and read-only, so copying the builder or sending the request again does not copy the
    // bytes.
    client::Body data;
    std::optional<std::string> content_type;
    std::optional<Multimap> user_metadata;
    std::optional<std::string> upload_id;
    // S3 numbers parts from 1, up to MAX_MULTIPART_COUNT.
    std::optional<std::uint16_t> part_number;
    std::optional<ChecksumAlgorithm> checksum_algorithm;
    // Sends the checksum after the body instead of in a header, so it can be computed while the
    // body goes out. It needs checksum_algorithm to say which one.
    bool use_trailing_checksum = false;
    bool use_signed_streaming = false;
    std::optional<std::string> storage_class;

    std::expected<S3Request, ValidationErr> to_s3request() &&;
    asio::awaitable<std::expected<Response, Error>> send() && { return send_op(std::move(*this)); }
};

// A single PUT of an object: an UploadPart without upload id and part number.
struct PutObject {
    using Response = response::S3Response1;
    explicit PutObject(UploadPart p) : inner(std::move(p)) {}
    UploadPart inner;

    std::expected<S3Request, ValidationErr> to_s3request() && {
        // Both are cleared before the build, so an UploadPart that was filled in for a part still
        // becomes a plain PUT.
        inner.upload_id.reset();
        inner.part_number.reset();
        return std::move(inner).to_s3request();
    }
    // Passes this wrapper, not inner, to send_op; sending inner directly would skip the two
    // resets.
    asio::awaitable<std::expected<Response, Error>> send() && { return send_op(std::move(*this)); }
};

struct CompleteMultipartUpload : ObjectOp {
    using Response = response::S3Response1;
    CompleteMultipartUpload(client::S3Client c, BucketName b, ObjectKey o, UploadId id, std::vector<PartInfo> p)
        : ObjectOp(std::move(c), std::move(b), std::move(o)), upload_id(std::move(id)), parts(std::move(p)) {}

    UploadId upload_id;
    // S3 expects ascending part numbers, each with the entity tag its upload returned.
    std::vector<PartInfo> parts;
    std::optional<ChecksumAlgorithm> checksum_algorithm;
    // The conditions sit on the completion because the object appears under its key only then.
    std::optional<std::string> match_etag;
    std::optional<std::string> not_match_etag;
    std::optional<Multimap> user_metadata;
    std::optional<Tags> tags;

    std::expected<S3Request, ValidationErr> to_s3request() &&;
    asio::awaitable<std::expected<Response, Error>> send() && { return send_op(std::move(*this)); }
};

// The completion document of a part list.
std::string complete_multipart_document(const std::vector<PartInfo>& parts);

// S3 keeps the parts of an unfinished upload until it is completed or aborted, so a given-up
// upload needs this request to free them.
struct AbortMultipartUpload : ObjectOp {
    using Response = response::S3MultipartResponse;
    AbortMultipartUpload(client::S3Client c, BucketName b, ObjectKey o, UploadId id)
        : ObjectOp(std::move(c), std::move(b), std::move(o)), upload_id(std::move(id)) {}

    UploadId upload_id;

    std::expected<S3Request, ValidationErr> to_s3request() &&;
    asio::awaitable<std::expected<Response, Error>> send() && { return send_op(std::move(*this)); }
};

// (part size, expected part count) of an upload.
std::expected<std::pair<std::uint64_t, std::optional<std::uint16_t>>, ValidationErr> calc_part_info(Size object_size,
                                                                                                   Size part_size);

// Uploads a whole object from any content: one PUT, or a multipart upload that is aborted
// when it fails after creation.
struct PutObjectContent : ObjectOp {
    PutObjectContent(client::S3Client c, BucketName b, ObjectKey o, ObjectContent content)
        : ObjectOp(std::move(c), std::move(b), std::move(o)), input_content(std::move(content)) {}

    std::optional<Multimap> user_metadata;
    SsePtr sse;
    std::optional<Tags> tags;
    std::optional<Retention> retention;
    bool legal_hold = false;
    Size part_size;
    std::optional<std::string> content_type;
    std::optional<ChecksumAlgorithm> checksum_algorithm;
    bool use_trailing_checksum = false;
    bool use_signed_streaming = false;
    // UploadPart, which part_request returns, has no fields for these two conditions, so a single
    // PUT can carry them only as headers. CompleteMultipartUpload has its own.
    std::optional<std::string> match_etag;
    std::optional<std::string> not_match_etag;
    std::optional<std::string> storage_class;
    ObjectContent input_content;
    // Set by send.
    ContentStream content_stream;
    // Optional because content of unknown size gives no count beforehand; see the second value of
    // calc_part_info.
    std::optional<std::uint16_t> part_count;

    asio::awaitable<std::expected<response::S3Response1WithSize, Error>> send() && { return run(std::move(*this)); }

private:
    // Static and by value, so the coroutine frame owns the operation. An awaitable starts only
    // when awaited, and by then a temporary builder that send was called on may be gone.
    static asio::awaitable<std::expected<response::S3Response1WithSize, Error>> run(PutObjectContent op);
    // Runs on the operation held in run's frame, so run must await it to the end. first_part holds
    // bytes already taken from the content; they have to go out as a part, not be read again.
    asio::awaitable<std::expected<response::S3Response1WithSize, Error>> send_mpu(std::uint64_t part_size,
                                                                                 UploadId upload_id, Size object_size,
                                                                                 SegmentedBytes first_part);
    // Const, so the shared settings stay in place and can be copied into one request after
    // another; only data differs.
    UploadPart part_request(client::Body data) const;
};

}  // namespace zelto::s3::builders
