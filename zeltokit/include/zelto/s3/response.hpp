#pragma once
// Answer types read from an executed request. Most answers keep the executed request, the
// answer's headers and its whole body, and parse what callers ask for on demand.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "orvek_base/bytes.hpp"
#include "zelto/s3/types/basic_types.hpp"
#include "zelto/s3/types/s3_request.hpp"

namespace zelto::s3::response {

namespace asio = boost::asio;
using error::Error;
using error::ValidationErr;
using types::S3Request;
using utils::ChecksumAlgorithm;

// The answer's headers as a multimap, names as received.
Multimap headers_to_multimap(const zelto::http::Headers& headers);

// What an answer read whole may hold: most answers are short documents; one page of a
// listing may be long.
inline constexpr std::size_t MAX_ANSWER_BODY = 1 << 20;
inline constexpr std::size_t MAX_LISTING_PAGE = 64 << 20;

// Reads the whole body of an executed request's answer (a read failure, or a body longer than
// `max_bytes`, is HttpError).
asio::awaitable<std::expected<std::pair<Multimap, orvek_base::Bytes>, error::Error>> read_whole(
    client::Response resp, std::size_t max_bytes = MAX_ANSWER_BODY);

// A header value (name without regard to case) when every byte is a tab or printable ASCII.
std::optional<std::string> text_header(const Multimap& headers, std::string_view name);

// The three parts every whole-body answer keeps.
struct BasicResponse {
    S3Request request;
    Multimap headers;
    orvek_base::Bytes body;
};

// Builds an answer from an execution outcome: an error passes through unchanged, otherwise
// the headers are taken and the whole body is read.
template <typename T>
asio::awaitable<std::expected<T, Error>> from_s3response(S3Request request,
                                                         std::expected<client::Response, Error> outcome) {
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    std::size_t limit = MAX_ANSWER_BODY;
    if constexpr (requires { T::MAX_BODY; }) limit = T::MAX_BODY;
    auto whole = co_await read_whole(std::move(*outcome), limit);
    if (!whole) co_return std::unexpected(std::move(whole.error()));
    T t{BasicResponse{std::move(request), std::move(whole->first), std::move(whole->second)}};
    co_return t;
}

// The "X-Amz-Checksum-<ALG>" header of an answer, when readable.
std::optional<std::string> get_checksum(const Multimap& headers, ChecksumAlgorithm a);

// The ETag header with its surrounding double quotes removed, a weak one (W/"…") whole;
// missing or empty is InvalidETag.
std::expected<types::ETag, ValidationErr> etag_from_headers(const Multimap& headers);

// PutObject, UploadPart and CompleteMultipartUpload.
struct S3Response1 : BasicResponse {
    // The ETag header; when a completion answer carries none, the ETag element of its body.
    std::expected<types::ETag, ValidationErr> etag() const;
    std::optional<std::string> get_checksum(ChecksumAlgorithm a) const { return response::get_checksum(headers, a); }
};

struct S3Response1WithSize : S3Response1 {
    std::uint64_t object_size = 0;
    S3Response1WithSize(S3Response1 r, std::uint64_t size) : S3Response1(std::move(r)), object_size(size) {}
};

// CreateMultipartUpload and AbortMultipartUpload.
struct S3MultipartResponse : BasicResponse {
    std::expected<types::UploadId, ValidationErr> upload_id() const;
};

// The copy family: CopyObject, ComposeObject, UploadPartCopy.
struct S3Response2 : BasicResponse {
    // The ETag element of the XML body (any root element), quotes removed.
    std::expected<types::ETag, ValidationErr> etag() const;
    std::optional<std::string> get_checksum(ChecksumAlgorithm a) const { return response::get_checksum(headers, a); }
};

struct StatObjectResponse : BasicResponse {
    // Content-Length of the HEAD answer; 0 when absent.
    std::expected<std::uint64_t, ValidationErr> size() const;
};

struct GetRegionResponse : BasicResponse {
    // The root element's text of the location document; "us-east-1" when empty.
    std::expected<std::string, ValidationErr> region_response() const;
};

struct DeleteObjectResponse : BasicResponse {};
struct RenameObjectResponse : BasicResponse {};
struct PutObjectAnnotationResponse : BasicResponse {};
struct DeleteObjectAnnotationResponse : BasicResponse {};

struct GetObjectAnnotationResponse : BasicResponse {
    orvek_base::Bytes into_payload() && { return std::move(body); }
};

struct ObjectAnnotation {
    std::string name;
    std::int64_t size = 0;
    std::string etag;
    std::optional<utils::UtcTime> last_modified;
};

struct ListObjectAnnotationsResponse : BasicResponse {
    static constexpr std::size_t MAX_BODY = MAX_LISTING_PAGE;
    // The annotation list document; an empty body is an empty list.
    std::expected<std::vector<ObjectAnnotation>, ValidationErr> annotations() const;
};

// The signed 64-bit number of a text: an optional sign, then digits.
std::optional<std::int64_t> parse_i64(std::string_view s);
// An unsigned 64-bit decimal with one optional leading "+"; IntError otherwise.
std::expected<std::uint64_t, ValidationErr> parse_u64(std::string_view s);

}  // namespace zelto::s3::response
