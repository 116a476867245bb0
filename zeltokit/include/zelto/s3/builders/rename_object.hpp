#pragma once
// The store's server-side rename: one PUT on the destination naming the source in
// "x-amz-rename-source", with optional conditions on both sides and a recursive form for
// directory keys (ending in "/").

#include <optional>
#include <string>

#include "zelto/s3/builders/send.hpp"

namespace zelto::s3::builders {

// Both keys directories or both objects, and neither nested under the other.
std::expected<void, ValidationErr> validate_rename(const ObjectKey& src, const ObjectKey& dst);
// "/" followed by the key percent-encoded with "/" kept.
std::string rename_source_value(const ObjectKey& src);
// "*" as is; any other value in one more pair of double quotes.
std::string conditional_etag_value(const std::string& etag);

struct RenameObject {
    using Response = response::RenameObjectResponse;
    RenameObject(client::S3Client c, BucketName b, ObjectKey src, ObjectKey dst)
        : client(std::move(c)), bucket(std::move(b)), src_object(std::move(src)), dst_object(std::move(dst)) {}

    client::S3Client client;
    std::optional<Multimap> extra_headers;
    std::optional<Multimap> extra_query_params;
    std::optional<Region> region;
    BucketName bucket;
    ObjectKey src_object;
    ObjectKey dst_object;
    std::optional<std::string> src_match_etag;
    std::optional<std::string> src_not_match_etag;
    std::optional<std::string> src_modified_since;
    std::optional<std::string> src_unmodified_since;
    std::optional<std::string> dst_match_etag;
    std::optional<std::string> dst_not_match_etag;
    std::optional<std::string> dst_modified_since;
    std::optional<std::string> dst_unmodified_since;
    bool recursive = false;

    std::expected<S3Request, ValidationErr> to_s3request() &&;
    asio::awaitable<std::expected<Response, Error>> send() && { return send_op(std::move(*this)); }
};

}  // namespace zelto::s3::builders
