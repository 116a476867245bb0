/*
 * Defines one-shot builders for fetching, probing and deleting an object. A caller constructs one
 * with a client, a bucket and a target, sets the optional fields it needs, then calls send on the
 * expiring builder, which hands it to send_op. Each builder also offers to_s3request, which yields
 * either a request or a validation error, and names its Response type for the result of send. Both
 * calls are rvalue-qualified, so a named builder has to be passed through std::move and should be
 * treated as spent afterwards.
 */
#pragma once
// GET of an object's bytes (whole or a range), HEAD of an object, and DELETE of an object.

#include <cstdint>
#include <optional>
#include <string>

#include "zelto/s3/builders/send.hpp"

namespace zelto::s3::builders {

using utils::UtcTime;

// The conditional headers of a read: If-Match and If-None-Match as given, the dates as HTTP
// dates.
void add_read_conditions(Multimap& headers, const std::optional<std::string>& match_etag,
                         const std::optional<std::string>& not_match_etag, const std::optional<UtcTime>& modified_since,
                         const std::optional<UtcTime>& unmodified_since);

struct GetObject {
    using Response = response::GetObjectResponse;
    GetObject(client::ZeltoClient c, BucketName b, ObjectKey o)
        : client(std::move(c)), bucket(std::move(b)), object(std::move(o)) {}

    client::ZeltoClient client;
    std::optional<Multimap> extra_headers;
    std::optional<Multimap> extra_query_params;
    std::optional<Region> region;
    BucketName bucket;
    ObjectKey object;
    // Kept as plain text and validated only when the request is made, so a malformed version shows
    // up as an error from to_s3request, not at assignment.
    std::optional<std::string> version_id;
    // Offset and length work together: length without offset counts from byte 0, offset without
    // length reads to the end, and a length of 0 is rejected because no range can express it.
    std::optional<std::uint64_t> offset;
    std::optional<std::uint64_t> length;
    // Setting this makes TLS a precondition: to_s3request fails if the client is not secure.
    std::optional<types::SseCustomerKey> ssec;
    std::optional<std::string> match_etag;
    std::optional<std::string> not_match_etag;
    std::optional<UtcTime> modified_since;
    std::optional<UtcTime> unmodified_since;
    bool enable_checksum = false;

    std::expected<S3Request, ValidationErr> to_s3request() &&;
    asio::awaitable<std::expected<Response, Error>> send() && { return send_op(std::move(*this)); }
};

// Asks for an object's metadata through HEAD. It takes the same conditions and customer key as a
// GET but has no offset or length, and its version is already a VersionId, so building the request
// does not validate it again.
struct StatObject {
    using Response = response::StatObjectResponse;
    StatObject(client::ZeltoClient c, BucketName b, ObjectKey o)
        : client(std::move(c)), bucket(std::move(b)), object(std::move(o)) {}

    client::ZeltoClient client;
    std::optional<Multimap> extra_headers;
    std::optional<Multimap> extra_query_params;
    BucketName bucket;
    ObjectKey object;
    std::optional<types::VersionId> version_id;
    std::optional<Region> region;
    std::optional<types::SseCustomerKey> ssec;
    std::optional<std::string> match_etag;
    std::optional<std::string> not_match_etag;
    std::optional<UtcTime> modified_since;
    std::optional<UtcTime> unmodified_since;
    bool enable_checksum = false;

    std::expected<S3Request, ValidationErr> to_s3request() &&;
    asio::awaitable<std::expected<Response, Error>> send() && { return send_op(std::move(*this)); }
};

// Names the key to delete and, optionally, one version of it; without a version the request
// carries no versionId.
struct ObjectToDelete {
    // Not explicit, so a bare ObjectKey converts to this type and can be passed straight to the
    // DeleteObject constructor.
    ObjectToDelete(ObjectKey k, std::optional<types::VersionId> v = std::nullopt)
        : key(std::move(k)), version_id(std::move(v)) {}
    ObjectKey key;
    std::optional<types::VersionId> version_id;
};

struct DeleteObject {
    using Response = response::DeleteObjectResponse;
    DeleteObject(client::ZeltoClient c, BucketName b, ObjectToDelete o)
        : client(std::move(c)), bucket(std::move(b)), object(std::move(o)) {}

    client::ZeltoClient client;
    std::optional<Multimap> extra_headers;
    std::optional<Multimap> extra_query_params;
    std::optional<Region> region;
    BucketName bucket;
    ObjectToDelete object;
    // Off by default; when true, the delete asks S3 to override governance-mode retention on the
    // object.
    bool bypass_governance_mode = false;

    std::expected<S3Request, ValidationErr> to_s3request() &&;
    asio::awaitable<std::expected<Response, Error>> send() && { return send_op(std::move(*this)); }
};

}  // namespace zelto::s3::builders
