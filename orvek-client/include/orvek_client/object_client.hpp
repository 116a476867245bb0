#pragma once
// The object-store contract the whole filesystem is written against. Every operation names
// its bucket and key; the interface keeps no per-mount state. Implementations: the client of
// one S3 endpoint and the endpoint pool over several of them (and, for tests, an in-memory
// store). A client is shared by every task of a mount and may be called concurrently.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "orvek_base/bytes.hpp"
#include "orvek_base/clock.hpp"
#include "orvek_base/file.hpp"
#include "orvek_base/time_fmt.hpp"
#include "orvek_client/checksums.hpp"
#include "orvek_client/object_client/errors.hpp"
#include "orvek_client/object_client/etag.hpp"
#include "orvek_client/store_extensions.hpp"

namespace orvek_client::object_client {

using orvek_base::Bytes;
// A date-time as the store reports it (UTC, nanoseconds).
using DateTime = orvek_base::time_fmt::SysNanos;
// A point on the wall clock (expiries, annotation times).
using SystemTime = orvek_base::WallTime;
using Duration = std::chrono::nanoseconds;
// User metadata, tags: text to text.
using Metadata = std::map<std::string, std::string>;
// Extra request headers as (name, value) pairs, in order.
using Headers = std::vector<std::pair<std::string, std::string>>;

// ---- Records -----------------------------------------------------------------------------

enum class ChecksumMode : std::uint8_t { Enabled };

// Half-open byte range [start, end).
struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t length() const noexcept { return end > start ? end - start : 0; }
    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

struct GetObjectParams {
    std::optional<ByteRange> range;
    std::optional<ETag> if_match;
    std::optional<ChecksumMode> checksum_mode;

    GetObjectParams& with_range(std::uint64_t start, std::uint64_t end) {
        range = ByteRange{start, end};
        return *this;
    }
    GetObjectParams& with_if_match(std::optional<ETag> etag) {
        if_match = std::move(etag);
        return *this;
    }
};

struct HeadObjectParams {
    std::optional<ChecksumMode> checksum_mode;
};

struct DeleteObjectParams {
    // Deletes only the version with this entity tag; another current version refuses the
    // delete with PreconditionFailed and stays.
    std::optional<ETag> if_match;
};

// Restore state of an archived object.
struct RestoreStatus {
    enum class Kind : std::uint8_t { InProgress, Restored };
    Kind kind = Kind::InProgress;
    SystemTime expiry{};  // Restored only

    static RestoreStatus in_progress() { return {}; }
    static RestoreStatus restored(SystemTime expiry) { return {Kind::Restored, expiry}; }
    friend bool operator==(const RestoreStatus&, const RestoreStatus&) = default;
};

// Base64 checksum values the store reports.
struct Checksum {
    std::optional<std::string> checksum_crc64nvme;
    std::optional<std::string> checksum_crc32;
    std::optional<std::string> checksum_crc32c;
    std::optional<std::string> checksum_sha1;
    std::optional<std::string> checksum_sha256;
    friend bool operator==(const Checksum&, const Checksum&) = default;
};

struct HeadObjectResult {
    std::uint64_t size = 0;
    DateTime last_modified{};
    ETag etag;
    std::optional<std::string> storage_class;
    std::optional<RestoreStatus> restore_status;
    Checksum checksum;
    std::optional<std::string> sse_type;
    std::optional<std::string> sse_kms_key_id;
    Metadata object_metadata;
    // What the store answers as the object's Content-Type, so a rewrite can keep it.
    std::optional<std::string> content_type;
};

struct ChecksumAlgorithm {
    enum class Kind : std::uint8_t { Crc64nvme, Crc32c, Crc32, Sha1, Sha256, Unknown };
    Kind kind = Kind::Crc32c;
    std::string unknown;  // the store's name of an Unknown algorithm

    static ChecksumAlgorithm crc64nvme() { return {Kind::Crc64nvme, {}}; }
    static ChecksumAlgorithm crc32c() { return {Kind::Crc32c, {}}; }
    static ChecksumAlgorithm crc32() { return {Kind::Crc32, {}}; }
    static ChecksumAlgorithm sha1() { return {Kind::Sha1, {}}; }
    static ChecksumAlgorithm sha256() { return {Kind::Sha256, {}}; }
    static ChecksumAlgorithm unknown_named(std::string name) { return {Kind::Unknown, std::move(name)}; }
    friend bool operator==(const ChecksumAlgorithm&, const ChecksumAlgorithm&) = default;
};

struct ObjectInfo {
    std::string key;
    std::uint64_t size = 0;
    DateTime last_modified{};
    std::optional<std::string> storage_class;
    std::optional<RestoreStatus> restore_status;
    std::string etag;
    std::vector<ChecksumAlgorithm> checksum_algorithms;
    std::optional<DateTime> access_time;
    // Present only in answers of list_objects_with_metadata, and there only from a store that
    // lists metadata (empty for an object without any); absent, the metadata is unknown.
    std::optional<Metadata> user_metadata;
    std::optional<Metadata> user_tags;
};

struct ListObjectsResult {
    std::vector<ObjectInfo> objects;
    std::vector<std::string> common_prefixes;
    // Present when more pages follow; passed back unchanged.
    std::optional<std::string> next_continuation_token;
};

// Enabled: every part of a buffered upload goes up with its CRC32C for the store to verify.
enum class PutObjectTrailingChecksums : std::uint8_t { Enabled, ReviewOnly, Disabled };

struct PutObjectParams {
    PutObjectTrailingChecksums trailing_checksums = PutObjectTrailingChecksums::Disabled;
    std::optional<std::string> storage_class;
    Headers custom_headers;
    Metadata object_metadata;
    // Overwrite and append: the current object's bytes are kept only while it is this version
    // (a differing one refuses the request, PutObjectError::PreconditionFailed, and needs no
    // request to learn its tag).
    std::optional<ETag> if_match;
};

// Precomputed checksum of a whole body, for the store to verify.
using UploadChecksum =
    std::variant<checksums::Crc64nvme, checksums::Crc32c, checksums::Crc32, checksums::Sha1, checksums::Sha256>;
ChecksumAlgorithm checksum_algorithm_of(const UploadChecksum& c);
// The base64 text of the checksum header.
std::string upload_checksum_base64(const UploadChecksum& c);

struct PutObjectSingleParams {
    std::optional<UploadChecksum> checksum;
    std::optional<std::string> storage_class;
    std::optional<ETag> if_match;
    Headers custom_headers;
    Metadata object_metadata;

    PutObjectSingleParams& with_object_metadata(Metadata m) {
        object_metadata = std::move(m);
        return *this;
    }
};

struct PutObjectResult {
    ETag etag;  // empty when the store's answer carried none
    std::optional<std::string> sse_type;
    std::optional<std::string> sse_kms_key_id;
};

// Copy keeps the source's user metadata; Replace gives the destination `object_metadata`.
enum class MetadataDirective : std::uint8_t { Copy, Replace };

struct CopyObjectParams {
    std::optional<MetadataDirective> metadata_directive;
    Metadata object_metadata;
    // The source's current tag must match, so a copy never takes a version the caller did
    // not read (the refusal is CopyObjectError::PreconditionFailed).
    std::optional<ETag> if_source_match;
    // With Replace: the destination's content type (else the store's default).
    std::optional<std::string> content_type;
};

struct RenameObjectParams {
    // A condition on the destination, with the meaning of HTTP If-None-Match.
    std::optional<std::string> if_none_match;
    // The destination's current tag must match.
    std::optional<ETag> if_match;
    // The source's current tag must match.
    std::optional<ETag> if_source_match;
    // Idempotency token of the request.
    std::optional<std::string> client_token;
    // Rename every key under the source prefix.
    bool recursive = false;
    Headers custom_headers;

    RenameObjectParams& with_if_none_match(std::optional<std::string> v) {
        if_none_match = std::move(v);
        return *this;
    }
    RenameObjectParams& with_recursive(bool v) {
        recursive = v;
        return *this;
    }
};

// The precondition kind a refused rename reports, from what the request carried.
RenamePreconditionTypes precondition_type_of(const RenameObjectParams& params);

struct AnnotationEntry {
    std::string name;
    std::uint64_t size = 0;
    std::string etag;
    std::optional<SystemTime> last_modified;
    friend bool operator==(const AnnotationEntry&, const AnnotationEntry&) = default;
};

struct BucketCapacity {
    std::uint64_t capacity = 0;
    std::uint64_t used = 0;
    std::uint64_t available = 0;
    friend bool operator==(const BucketCapacity&, const BucketCapacity&) = default;
};

enum class LockMode : std::uint8_t { Shared, Exclusive };
// "shared" or "exclusive".
std::string_view as_wire_str(LockMode mode) noexcept;

struct LockLease {
    Duration lease{};  // held this long unless refreshed
};

struct GetBodyPart {
    std::uint64_t offset = 0;  // object offset of the first byte
    Bytes data;
};

enum class ObjectAttribute : std::uint8_t { ETag, Checksum, ObjectParts, StorageClass, ObjectSize };

struct DeleteObjectResult {};
struct CopyObjectResult {
    // The entity tag of the object the copy wrote, from the copy's own answer (empty when the
    // answer carried none).
    ETag etag;
};
struct RenameObjectResult {};

struct ObjectPart {
    std::uint32_t part_number = 0;
    std::uint64_t size = 0;
    Checksum checksum;
};

struct GetObjectAttributesParts {
    std::optional<std::uint32_t> total_parts_count;
    std::optional<std::uint32_t> part_number_marker;
    std::optional<std::uint32_t> next_part_number_marker;
    std::optional<std::uint32_t> max_parts;
    bool is_truncated = false;
    std::vector<ObjectPart> parts;
};

// The attributes asked for; the others stay absent.
struct GetObjectAttributesResult {
    std::optional<ETag> etag;
    std::optional<Checksum> checksum;
    std::optional<GetObjectAttributesParts> object_parts;
    std::optional<std::string> storage_class;
    std::optional<std::uint64_t> object_size;
};

// Rebuilds user metadata with normalised keys: a leading "x-amz-meta-" (any case) goes, a
// remainder starting with "xattr-" (any case) keeps the rest of its case (base64url), any
// other remainder is lower-cased. Values are unchanged.
Metadata normalize_user_metadata(const Metadata& metadata);

// ---- Companion interfaces ----------------------------------------------------------------

template <typename T, typename E>
using Result = std::expected<T, ObjectClientError<E>>;
template <typename T, typename E>
using Task = boost::asio::awaitable<Result<T, E>>;

// Read-window control of a GET stream. Copies (shared_ptr copies) act on one window.
class ClientBackpressureHandle {
public:
    virtual ~ClientBackpressureHandle() = default;
    // Raises the window end to at least `desired_end_offset` and wakes the stream; a smaller
    // value changes nothing.
    virtual void ensure_read_window(std::uint64_t desired_end_offset) = 0;
};

// The answer of get_object: body parts in increasing offset order, without gaps from the
// range start. Belongs to one task at a time.
class GetObjectResponse {
public:
    using Item = Result<GetBodyPart, GetObjectError>;

    virtual ~GetObjectResponse() = default;
    // The next part, an error, or nullopt at the end of the stream. Polling with an exhausted
    // read window yields the client error EmptyReadWindow; the stream stays usable.
    virtual boost::asio::awaitable<std::optional<Item>> next() = 0;
    // Null when the client applies no back-pressure.
    virtual std::shared_ptr<ClientBackpressureHandle> backpressure_handle() = 0;
};

// A buffered upload: bytes are appended in call order, `complete` finishes it. Call
// `complete` at most once; the request is spent afterwards.
class PutObjectRequest {
public:
    virtual ~PutObjectRequest() = default;
    // `data` must stay valid until the returned awaitable completes.
    virtual Task<void, PutObjectError> write(std::span<const std::uint8_t> data) = 0;
    virtual Task<PutObjectResult, PutObjectError> complete() = 0;
};

// The upload of a file that is still growing. Dropping an unfinished one abandons it.
class PutObjectFileStream {
public:
    virtual ~PutObjectFileStream() = default;
    // True once the upload has begun on the store (its multipart upload exists).
    virtual bool is_active() const = 0;
    // The first `durable_size` bytes of the file are final: whole parts below may go up.
    virtual Task<void, PutObjectError> extend(std::uint64_t durable_size) = 0;
    // `data` was just written at `offset` and stays as it is: a part made of offered bytes
    // may be sent from them instead of being read back from the file.
    virtual void offer(std::uint64_t /*offset*/, Bytes /*data*/) {}
    // Sends the rest up to `total_size` and finishes. Spends the stream.
    virtual Task<PutObjectResult, PutObjectError> complete(std::uint64_t total_size) = 0;
    // Abandons the upload; never fails. Spends the stream.
    virtual boost::asio::awaitable<void> abort() = 0;
};

// ---- The contract ------------------------------------------------------------------------

class ObjectClient {
public:
    virtual ~ObjectClient() = default;

    // Bytes per ranged GET; fixed for the life of the client, greater than 0.
    virtual std::size_t read_part_size() const = 0;
    // Bytes per multipart part.
    virtual std::size_t write_part_size() const = 0;
    // Absent: GET streams deliver the whole range without waiting for the reader.
    virtual std::optional<std::size_t> initial_read_window_size() const = 0;
    // How far ahead of its reader a GET stream puts a read window to use. A window reaching
    // further only lets bytes that came early pile up in memory. Absent: no bound.
    virtual std::optional<std::size_t> read_window_reach() const = 0;

    // Deleting an absent key succeeds.
    virtual Task<DeleteObjectResult, DeleteObjectError> delete_object(std::string bucket, std::string key,
                                                                      DeleteObjectParams params) = 0;

    virtual Task<std::vector<AnnotationEntry>, AnnotationError> list_object_annotations(std::string bucket,
                                                                                        std::string key) = 0;
    virtual Task<Bytes, AnnotationError> get_object_annotation(std::string bucket, std::string key,
                                                               std::string name) = 0;
    virtual Task<void, AnnotationError> put_object_annotation(std::string bucket, std::string key,
                                                                        std::string name, Bytes payload) = 0;
    virtual Task<void, AnnotationError> delete_object_annotation(std::string bucket, std::string key,
                                                                           std::string name) = 0;

    // Sends the extra headers with the delete. This default drops them and deletes.
    virtual Task<DeleteObjectResult, DeleteObjectError> delete_object_with_headers(std::string bucket,
                                                                                   std::string key,
                                                                                   Headers extra_headers);

    // Absent when the store publishes no capacity for the bucket.
    virtual Task<std::optional<BucketCapacity>, GetBucketCapacityError> get_bucket_capacity(std::string bucket) = 0;

    virtual Task<CopyObjectResult, CopyObjectError> copy_object(std::string source_bucket, std::string source_key,
                                                                std::string destination_bucket,
                                                                std::string destination_key,
                                                                CopyObjectParams params) = 0;

    virtual Task<std::unique_ptr<GetObjectResponse>, GetObjectError> get_object(std::string bucket, std::string key,
                                                                                 GetObjectParams params) = 0;

    // One page of at most `max_keys` entries under `prefix`, in key order.
    virtual Task<ListObjectsResult, ListObjectsError> list_objects(std::string bucket,
                                                                   std::optional<std::string> continuation_token,
                                                                   std::string delimiter, std::size_t max_keys,
                                                                   std::string prefix) = 0;
    // As list_objects, with each entry's user metadata and tags.
    virtual Task<ListObjectsResult, ListObjectsError> list_objects_with_metadata(
        std::string bucket, std::optional<std::string> continuation_token, std::string delimiter,
        std::size_t max_keys, std::string prefix) = 0;

    virtual Task<HeadObjectResult, HeadObjectError> head_object(std::string bucket, std::string key,
                                                                HeadObjectParams params) = 0;

    // A buffered upload of a new version.
    virtual Task<std::unique_ptr<PutObjectRequest>, PutObjectError> put_object(std::string bucket, std::string key,
                                                                               PutObjectParams params) = 0;
    // The written bytes replace the object from offset 0; at completion the current object's
    // bytes from the written length up to `existing_size` follow them.
    virtual Task<std::unique_ptr<PutObjectRequest>, PutObjectError> put_object_overwrite(std::string bucket,
                                                                                         std::string key,
                                                                                         std::uint64_t existing_size,
                                                                                         PutObjectParams params) = 0;
    // The current object's first `existing_size` bytes, then the written bytes.
    virtual Task<std::unique_ptr<PutObjectRequest>, PutObjectError> put_object_append(std::string bucket,
                                                                                      std::string key,
                                                                                      std::uint64_t existing_size,
                                                                                      PutObjectParams params) = 0;
    // The whole body in one request. With `if_match`, a differing current tag refuses it.
    virtual Task<PutObjectResult, PutObjectError> put_object_single(std::string bucket, std::string key,
                                                                    PutObjectSingleParams params, Bytes contents) = 0;
    // The first `size` bytes of `file`.
    virtual Task<PutObjectResult, PutObjectError> put_object_from_file(std::string bucket, std::string key,
                                                                       PutObjectSingleParams params,
                                                                       orvek_base::SharedFile file,
                                                                       std::uint64_t size) = 0;
    virtual Task<std::unique_ptr<PutObjectFileStream>, PutObjectError> put_object_from_file_streaming(
        std::string bucket, std::string key, PutObjectSingleParams params,
        std::optional<ChecksumAlgorithm> checksum_algorithm, orvek_base::SharedFile file) = 0;

    virtual Task<GetObjectAttributesResult, GetObjectAttributesError> get_object_attributes(
        std::string bucket, std::string key, std::optional<std::size_t> max_parts,
        std::optional<std::size_t> part_number_marker, std::vector<ObjectAttribute> object_attributes) = 0;

    // Server-side move of `src_key` to `dest_key` (of every key under it with `recursive`).
    virtual Task<RenameObjectResult, RenameObjectError> rename_object(std::string bucket, std::string src_key,
                                                                      std::string dest_key,
                                                                      RenameObjectParams params) = 0;

    // Returns once what the store offers of `extension` is settled for now: a probe of it that
    // is due has ended. It changes nothing, so a caller may stop waiting at any time (an
    // interrupted request) and the probe goes on. This default has nothing to wait for.
    virtual boost::asio::awaitable<void> settle_extension(store_extensions::Extension extension);

    // A lease when the store reports the advisory lock held for the caller, absent when refused.
    virtual Task<std::optional<LockLease>, LockError> acquire_lock(std::string bucket, std::string key, LockMode mode,
                                                                   std::string uid, std::string owner) = 0;
    // Whether the caller still holds the lock.
    virtual Task<bool, LockError> refresh_lock(std::string bucket, std::string key, LockMode mode, std::string uid,
                                               std::string owner) = 0;
    virtual Task<void, LockError> release_lock(std::string bucket, std::string key, LockMode mode,
                                                         std::string uid, std::string owner) = 0;
};

using SharedObjectClient = std::shared_ptr<ObjectClient>;

}  // namespace orvek_client::object_client
