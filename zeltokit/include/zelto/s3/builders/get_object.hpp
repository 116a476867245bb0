#pragma once
// GET of an object's bytes (whole or a range), HEAD of an object, and DELETE of an object.

#include <cstdint>
#include <optional>
#include <string>

#include "zelto/s3/builders/send.hpp"

namespace zelto::s3::builders {

using utils::UtcTime;

// The options GET and HEAD share.
struct ReadOptions {
    std::optional<types::SseCustomerKey> ssec;
    std::optional<std::string> match_etag;
    std::optional<std::string> not_match_etag;
    std::optional<UtcTime> modified_since;
    std::optional<UtcTime> unmodified_since;
    bool enable_checksum = false;

    // The extra headers with the conditions (If-Match and If-None-Match as given, the dates
    // as HTTP dates), the customer key and the checksum mode; SseTlsRequired when a customer
    // key would go over a plain connection.
    std::expected<Multimap, ValidationErr> read_headers(const client::S3Client& c,
                                                        std::optional<Multimap> extra_headers) const;
};

struct GetObject : ObjectOp, ReadOptions {
    using Response = response::GetObjectResponse;
    using ObjectOp::ObjectOp;
    std::optional<std::string> version_id;
    std::optional<std::uint64_t> offset;
    std::optional<std::uint64_t> length;

    std::expected<S3Request, ValidationErr> to_s3request() &&;
    asio::awaitable<std::expected<Response, Error>> send() && { return send_op(std::move(*this)); }
};

struct StatObject : ObjectOp, ReadOptions {
    using Response = response::StatObjectResponse;
    StatObject(client::S3Client c, BucketName b, ObjectKey o)
        : ObjectOp(std::move(c), std::move(b), std::move(o)) {}

    std::optional<types::VersionId> version_id;

    std::expected<S3Request, ValidationErr> to_s3request() &&;
    asio::awaitable<std::expected<Response, Error>> send() && { return send_op(std::move(*this)); }
};

struct ObjectToDelete {
    ObjectToDelete(ObjectKey k, std::optional<types::VersionId> v = std::nullopt)
        : key(std::move(k)), version_id(std::move(v)) {}
    ObjectKey key;
    std::optional<types::VersionId> version_id;
};

struct DeleteObject {
    using Response = response::DeleteObjectResponse;
    DeleteObject(client::S3Client c, BucketName b, ObjectToDelete o)
        : client(std::move(c)), bucket(std::move(b)), object(std::move(o)) {}

    client::S3Client client;
    std::optional<Multimap> extra_headers;
    std::optional<Multimap> extra_query_params;
    std::optional<Region> region;
    BucketName bucket;
    ObjectToDelete object;
    // Deletes only while the object's entity tag is this one (If-Match).
    std::optional<std::string> match_etag;
    bool bypass_governance_mode = false;

    std::expected<S3Request, ValidationErr> to_s3request() &&;
    asio::awaitable<std::expected<Response, Error>> send() && { return send_op(std::move(*this)); }
};

}  // namespace zelto::s3::builders
