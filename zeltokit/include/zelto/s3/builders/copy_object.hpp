#pragma once
// Server-side copy and compose: a single copy request for a whole source of at most 5 GiB,
// otherwise a multipart upload whose parts the store copies from the sources.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelto/s3/builders/get_object.hpp"
#include "zelto/s3/builders/put_object.hpp"

namespace zelto::s3::builders {

// The "X-Amz-Copy-Source" value: "/", the bucket, "/", the percent-encoded key ("/" kept),
// and "?versionId=" with the encoded version when one is given. The key is encoded so that a
// "?", "%", "+" or non-ASCII byte in it names the object it belongs to.
std::string copy_source_value(const BucketName& bucket, const ObjectKey& key,
                              const std::optional<types::VersionId>& version);

struct CopySource {
    CopySource(BucketName b, ObjectKey o) : bucket(std::move(b)), object(std::move(o)) {}

    std::optional<Multimap> extra_headers;       // the HEAD of the source only
    std::optional<Multimap> extra_query_params;  // the HEAD of the source only
    std::optional<Region> region;                // the HEAD of the source only
    BucketName bucket;
    ObjectKey object;
    std::optional<types::VersionId> version_id;
    std::optional<types::SseCustomerKey> ssec;
    std::optional<std::uint64_t> offset;
    std::optional<std::uint64_t> length;
    std::optional<std::string> match_etag;
    std::optional<std::string> not_match_etag;
    std::optional<UtcTime> modified_since;
    std::optional<UtcTime> unmodified_since;

    // The HEAD that measures the source (without its customer key).
    StatObject stat_request(const client::S3Client& c) const;
    // "X-Amz-Copy-Source-If-*" of the source's conditions.
    void add_conditions(Multimap& h) const;
};

// What a copy writes into its destination besides the bytes.
struct DestinationOptions {
    std::optional<Multimap> headers;
    std::optional<Multimap> user_metadata;  // whole header names ("x-amz-meta-...")
    SsePtr sse;
    std::optional<Tags> tags;
    std::optional<Retention> retention;
    bool legal_hold = false;

    // User metadata, the encryption headers, tags and the object-lock headers.
    void add_destination_headers(Multimap& h) const;
};

// One source of a compose; build_headers fills the size and the copy-source headers.
struct ComposeSource : CopySource {
    ComposeSource(BucketName b, ObjectKey o) : CopySource(std::move(b), std::move(o)) {}
    explicit ComposeSource(CopySource s) : CopySource(std::move(s)) {}

    std::optional<std::uint64_t> object_size;
    std::optional<Multimap> headers;

    std::expected<void, ValidationErr> build_headers(std::uint64_t size, const std::string& etag);
    // The bytes this source contributes (after build_headers).
    std::uint64_t copy_size() const;
};

struct CopyObjectInternal : ObjectOp, DestinationOptions {
    using Response = response::S3Response2;
    CopyObjectInternal(client::S3Client c, BucketName b, ObjectKey o, CopySource s)
        : ObjectOp(std::move(c), std::move(b), std::move(o)), source(std::move(s)) {}

    CopySource source;
    std::optional<utils::Directive> metadata_directive;
    std::optional<utils::Directive> tagging_directive;
    std::optional<ChecksumAlgorithm> checksum_algorithm;

    std::expected<S3Request, ValidationErr> to_s3request() &&;
    asio::awaitable<std::expected<Response, Error>> send() && { return send_op(std::move(*this)); }
};

struct UploadPartCopy : ObjectOp {
    using Response = response::S3Response2;
    UploadPartCopy(client::S3Client c, BucketName b, ObjectKey o, UploadId id)
        : ObjectOp(std::move(c), std::move(b), std::move(o)), upload_id(std::move(id)) {}

    UploadId upload_id;
    std::uint16_t part_number = 0;
    Multimap headers;  // "X-Amz-Copy-Source", its range and conditions
    std::optional<ChecksumAlgorithm> checksum_algorithm;

    std::expected<S3Request, ValidationErr> to_s3request() &&;
    asio::awaitable<std::expected<Response, Error>> send() && { return send_op(std::move(*this)); }
};

struct ComposeObject : ObjectOp, DestinationOptions {
    ComposeObject(client::S3Client c, BucketName b, ObjectKey o, std::vector<ComposeSource> s)
        : ObjectOp(std::move(c), std::move(b), std::move(o)), sources(std::move(s)) {}

    std::vector<ComposeSource> sources;
    std::optional<ChecksumAlgorithm> checksum_algorithm;
    std::optional<std::uint64_t> part_size;

    // Aborts the multipart upload when the compose fails after creating it.
    asio::awaitable<std::expected<response::S3Response2, Error>> send() && { return run(std::move(*this)); }

    // The compose itself: its outcome and the id of the multipart upload it began, if any.
    static asio::awaitable<std::pair<std::expected<response::S3Response2, Error>, std::optional<UploadId>>> run_internal(
        ComposeObject op);

private:
    static asio::awaitable<std::expected<response::S3Response2, Error>> run(ComposeObject op);
};
using ComposeObjectInternal = ComposeObject;

// Measures every source with a HEAD, checks it and builds its headers; the number of parts.
asio::awaitable<std::expected<std::uint16_t, Error>> calculate_part_count(client::S3Client client,
                                                                         std::vector<ComposeSource>* sources,
                                                                         std::optional<std::uint64_t> part_size);

struct CopyObject : ObjectOp, DestinationOptions {
    CopyObject(client::S3Client c, BucketName b, ObjectKey o, CopySource s)
        : ObjectOp(std::move(c), std::move(b), std::move(o)), source(std::move(s)) {}

    CopySource source;
    std::optional<utils::Directive> metadata_directive;
    std::optional<utils::Directive> tagging_directive;
    std::optional<ChecksumAlgorithm> checksum_algorithm;
    std::optional<std::string> storage_class;

    asio::awaitable<std::expected<response::S3Response2, Error>> send() && { return run(std::move(*this)); }

private:
    static asio::awaitable<std::expected<response::S3Response2, Error>> run(CopyObject op);
};

}  // namespace zelto::s3::builders
