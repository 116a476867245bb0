#pragma once
// An in-memory object store behind the ObjectClient contract, for the filesystem layers' unit
// tests. It answers the way the real clients do (which failures are service errors and which
// client errors, quoted-MD5 entity tags, multipart tags, read-window back-pressure) and lets a
// test steer it:
//   - a request log of every operation with its bucket, key and parameters;
//   - the page size of listings, and empty pages that still carry a continuation token;
//   - fault injection per operation: the next N calls fail with a given service or client error;
//   - a switch per store extension (annotations, rename, locks, capacity);
//   - settable last-modified times, storage classes, tags and capacity;
//   - gates that hold the calls of an operation, or the GET body parts at an offset, until the
//     test opens them;
//   - latency per operation, with the part requests of a back-pressured GET fetched
//     concurrently within its read window, and misbehaving GET bodies (ended early, parts at
//     the wrong offset or longer than asked).

#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvek_client/object_client.hpp"

namespace orvek_testing {

namespace oc = orvek_client::object_client;
using orvek_base::Bytes;
using orvek_client::S3RequestError;

enum class FakeOperation : std::uint8_t {
    DeleteObject,
    ListObjectAnnotations,
    GetObjectAnnotation,
    PutObjectAnnotation,
    DeleteObjectAnnotation,
    DeleteObjectWithHeaders,
    GetBucketCapacity,
    CopyObject,
    GetObject,
    ListObjects,
    ListObjectsWithMetadata,
    HeadObject,
    PutObject,
    PutObjectOverwrite,
    PutObjectAppend,
    PutObjectSingle,
    PutObjectFromFile,
    PutObjectFromFileStreaming,
    GetObjectAttributes,
    RenameObject,
    AcquireLock,
    RefreshLock,
    ReleaseLock,
    // Steps inside a GET response, a buffered upload and a file-stream upload.
    GetObjectBody,
    PutObjectWrite,
    PutObjectComplete,
    StreamExtend,
    StreamComplete,
    StreamAbort,
};

// The contract's name of the operation ("get_object", ...) or of the step ("get_object_body").
std::string_view operation_name(FakeOperation op) noexcept;

struct FakeRequest {
    FakeOperation op;
    std::string bucket;
    std::string key;  // the source key of copies and renames, the prefix of listings
    std::vector<std::pair<std::string, std::string>> params;

    // A parameter's value, or null. Names: "range" ("start-end", end exclusive), "if_match",
    // "checksum_mode", "continuation_token", "delimiter", "max_keys", "name", "destination_bucket",
    // "destination_key", "dest_key", "metadata_directive", "metadata.<key>", "header.<name>",
    // "storage_class", "existing_size", "size", "checksum", "checksum_algorithm",
    // "if_none_match", "if_source_match", "client_token", "recursive", "mode", "uid", "owner",
    // "offset", "length", "durable_size", "total_size".
    const std::string* param(std::string_view name) const;
};

// MetadataListing: without it a listing with metadata gives none (unknown), as a store that
// cannot list metadata does.
enum class FakeExtension : std::uint8_t { Annotations, Rename, Locks, Capacity, MetadataListing };

struct FakeObjectClientConfig {
    // Created empty at start; more with create_bucket.
    std::string bucket = "test-bucket";
    std::size_t read_part_size = 8 * 1024 * 1024;
    std::size_t write_part_size = 8 * 1024 * 1024;
    // Absent: GET streams are not back-pressured.
    std::optional<std::size_t> initial_read_window_size;
    // How far ahead a read window is of use; absent: no bound.
    std::optional<std::size_t> read_window_reach;
    // Bytes per GET body part; 0 means read_part_size.
    std::size_t get_chunk_size = 0;
    // The most entries a listing page holds, whatever max_keys asks (a store's own cap).
    std::size_t max_list_page_size = 1000;
    // True: delete_object_with_headers sends its headers (as one endpoint's client does).
    // False: the contract's default drops them (as the endpoint pool does).
    bool forward_delete_headers = true;
    // Lease granted by acquire_lock and refresh_lock, on the injectable monotonic clock.
    std::chrono::nanoseconds lock_lease = std::chrono::seconds(30);

    // GET streams back-pressured with a first window of one part, as the prefetching reader of
    // a mount needs: without a window every read fails.
    static FakeObjectClientConfig back_pressured() {
        FakeObjectClientConfig config;
        config.initial_read_window_size = config.read_part_size;
        return config;
    }
};

// A GET body part answered other than it should be.
struct FakeBodyPartFault {
    // Added to the part's offset (the data stays the same).
    std::int64_t shift_offset = 0;
    // Bytes added after the part's data, beyond the range asked for.
    std::size_t extra_bytes = 0;
};

// GET body parts fetched so far, and the most part requests that were in flight at once.
struct FakeGetStats {
    std::size_t parts_fetched = 0;
    std::size_t peak_parts_in_flight = 0;
};

// Holds the calls of one operation until opened. Opening lets every held and later call on.
class FakeGate {
public:
    FakeGate();
    ~FakeGate();
    void open();
    bool is_open() const;
    // Calls held now.
    std::size_t waiting() const;
    boost::asio::awaitable<void> pass();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// A stored object as a test sees it.
struct FakeObject {
    Bytes data;
    oc::ETag etag;
    oc::DateTime last_modified{};
    oc::Metadata user_metadata;
    oc::Metadata tags;
    std::optional<std::string> storage_class;
    std::optional<oc::RestoreStatus> restore_status;
    // Base64 CRC32C when the upload carried a checksum.
    std::optional<std::string> checksum_crc32c;
    // Number of parts when it was uploaded in parts.
    std::optional<std::uint32_t> parts_count;
};

class FakeObjectClient final : public oc::ObjectClient {
public:
    explicit FakeObjectClient(FakeObjectClientConfig config = {});
    ~FakeObjectClient() override;
    static std::shared_ptr<FakeObjectClient> make(FakeObjectClientConfig config = {}) {
        return std::make_shared<FakeObjectClient>(std::move(config));
    }

    const std::string& default_bucket() const;

    // ---- Store content ------------------------------------------------------------------
    void create_bucket(std::string bucket);
    // Stores an object as a single PUT would; returns its entity tag.
    oc::ETag add_object(std::string key, std::string_view data, oc::Metadata user_metadata = {});
    oc::ETag add_object_in(std::string bucket, std::string key, std::string_view data, oc::Metadata user_metadata = {});
    void remove_object(const std::string& key);
    std::optional<FakeObject> object(const std::string& key) const;
    std::optional<FakeObject> object_in(const std::string& bucket, const std::string& key) const;
    bool contains(const std::string& key) const { return object(key).has_value(); }
    // Keys of a bucket in store order.
    std::vector<std::string> keys(const std::string& bucket = {}) const;
    void set_last_modified(const std::string& key, oc::DateTime time);
    void set_storage_class(const std::string& key, std::optional<std::string> storage_class,
                           std::optional<oc::RestoreStatus> restore_status = std::nullopt);
    void set_tags(const std::string& key, oc::Metadata tags);
    // What get_bucket_capacity answers for the default bucket (absent: no capacity object).
    void set_capacity(std::optional<oc::BucketCapacity> capacity);
    void set_extension_supported(FakeExtension extension, bool supported);
    // Multipart uploads begun by file streams and not yet completed or aborted.
    std::size_t active_multipart_uploads() const;

    // ---- Request log ---------------------------------------------------------------------
    std::vector<FakeRequest> requests() const;
    std::vector<FakeRequest> requests_of(FakeOperation op) const;
    std::size_t count(FakeOperation op) const;
    void clear_requests();

    // ---- Steering ------------------------------------------------------------------------
    // The next `times` calls of `op` fail with the client error.
    void fail_next(FakeOperation op, std::size_t times, S3RequestError error);
    // The next `times` calls of `op` fail with the service error, which must be the error
    // type of that operation (GetObjectError for GetObject and GetObjectBody, PutObjectError
    // for every put step, ...).
    template <typename E>
    void fail_next_service(FakeOperation op, std::size_t times, E error) {
        add_fault(op, times, std::nullopt, std::any(std::move(error)));
    }
    // The next `n` listing calls answer an empty page whose token resumes where they began.
    void insert_empty_pages(std::size_t n);
    // Holds every later call of `op` (after it is logged) until the gate opens.
    std::shared_ptr<FakeGate> pause(FakeOperation op);
    // Holds every later GET body part that starts at `offset` of its object until the gate opens.
    std::shared_ptr<FakeGate> pause_get_body_at(std::uint64_t offset);
    // Every later call of `op` takes `latency` (real time) after its gate. For GetObjectBody
    // it is the time of one part request: the parts of a back-pressured GET are requested as
    // soon as they are inside its read window, so the parts of a window are in flight
    // together (as a client doing parallel ranged reads fetches them).
    void set_latency(FakeOperation op, std::chrono::nanoseconds latency);
    FakeGetStats get_stats() const;
    // The bodies of the next `times` GET responses end, without an error, once `after_bytes`
    // bytes of their range have been sent.
    void truncate_next_get_bodies(std::size_t times, std::uint64_t after_bytes);
    // The next `times` copies store what they write under `etag` (a store whose tags are not a
    // digest of the bytes gives a copy a tag of its own); with `answered` false, their answers
    // name no tag.
    void retag_next_copies(std::size_t times, oc::ETag etag, bool answered = true);
    // The next `times` GET body parts are answered with `fault`.
    void corrupt_next_get_body_parts(std::size_t times, FakeBodyPartFault fault);

    // ---- The contract --------------------------------------------------------------------
    std::size_t read_part_size() const override;
    std::size_t write_part_size() const override;
    std::optional<std::size_t> initial_read_window_size() const override;
    std::optional<std::size_t> read_window_reach() const override;

    oc::Task<oc::DeleteObjectResult, oc::DeleteObjectError> delete_object(std::string bucket, std::string key,
                                                                          oc::DeleteObjectParams params) override;
    oc::Task<std::vector<oc::AnnotationEntry>, oc::AnnotationError> list_object_annotations(std::string bucket,
                                                                                            std::string key) override;
    oc::Task<Bytes, oc::AnnotationError> get_object_annotation(std::string bucket, std::string key,
                                                               std::string name) override;
    oc::Task<void, oc::AnnotationError> put_object_annotation(std::string bucket, std::string key, std::string name,
                                                              Bytes payload) override;
    oc::Task<void, oc::AnnotationError> delete_object_annotation(std::string bucket, std::string key,
                                                                 std::string name) override;
    oc::Task<oc::DeleteObjectResult, oc::DeleteObjectError> delete_object_with_headers(std::string bucket,
                                                                                       std::string key,
                                                                                       oc::Headers extra_headers) override;
    oc::Task<std::optional<oc::BucketCapacity>, oc::GetBucketCapacityError> get_bucket_capacity(
        std::string bucket) override;
    oc::Task<oc::CopyObjectResult, oc::CopyObjectError> copy_object(std::string source_bucket, std::string source_key,
                                                                    std::string destination_bucket,
                                                                    std::string destination_key,
                                                                    oc::CopyObjectParams params) override;
    oc::Task<std::unique_ptr<oc::GetObjectResponse>, oc::GetObjectError> get_object(std::string bucket, std::string key,
                                                                                     oc::GetObjectParams params) override;
    oc::Task<oc::ListObjectsResult, oc::ListObjectsError> list_objects(std::string bucket,
                                                                       std::optional<std::string> continuation_token,
                                                                       std::string delimiter, std::size_t max_keys,
                                                                       std::string prefix) override;
    oc::Task<oc::ListObjectsResult, oc::ListObjectsError> list_objects_with_metadata(
        std::string bucket, std::optional<std::string> continuation_token, std::string delimiter, std::size_t max_keys,
        std::string prefix) override;
    oc::Task<oc::HeadObjectResult, oc::HeadObjectError> head_object(std::string bucket, std::string key,
                                                                    oc::HeadObjectParams params) override;
    oc::Task<std::unique_ptr<oc::PutObjectRequest>, oc::PutObjectError> put_object(std::string bucket, std::string key,
                                                                                   oc::PutObjectParams params) override;
    oc::Task<std::unique_ptr<oc::PutObjectRequest>, oc::PutObjectError> put_object_overwrite(
        std::string bucket, std::string key, std::uint64_t existing_size, oc::PutObjectParams params) override;
    oc::Task<std::unique_ptr<oc::PutObjectRequest>, oc::PutObjectError> put_object_append(
        std::string bucket, std::string key, std::uint64_t existing_size, oc::PutObjectParams params) override;
    oc::Task<oc::PutObjectResult, oc::PutObjectError> put_object_single(std::string bucket, std::string key,
                                                                        oc::PutObjectSingleParams params,
                                                                        Bytes contents) override;
    oc::Task<oc::PutObjectResult, oc::PutObjectError> put_object_from_file(std::string bucket, std::string key,
                                                                           oc::PutObjectSingleParams params,
                                                                           orvek_base::SharedFile file,
                                                                           std::uint64_t size) override;
    oc::Task<std::unique_ptr<oc::PutObjectFileStream>, oc::PutObjectError> put_object_from_file_streaming(
        std::string bucket, std::string key, oc::PutObjectSingleParams params,
        std::optional<oc::ChecksumAlgorithm> checksum_algorithm, orvek_base::SharedFile file) override;
    oc::Task<oc::GetObjectAttributesResult, oc::GetObjectAttributesError> get_object_attributes(
        std::string bucket, std::string key, std::optional<std::size_t> max_parts,
        std::optional<std::size_t> part_number_marker, std::vector<oc::ObjectAttribute> object_attributes) override;
    oc::Task<oc::RenameObjectResult, oc::RenameObjectError> rename_object(std::string bucket, std::string src_key,
                                                                          std::string dest_key,
                                                                          oc::RenameObjectParams params) override;
    oc::Task<std::optional<oc::LockLease>, oc::LockError> acquire_lock(std::string bucket, std::string key,
                                                                       oc::LockMode mode, std::string uid,
                                                                       std::string owner) override;
    oc::Task<bool, oc::LockError> refresh_lock(std::string bucket, std::string key, oc::LockMode mode, std::string uid,
                                               std::string owner) override;
    oc::Task<void, oc::LockError> release_lock(std::string bucket, std::string key, oc::LockMode mode, std::string uid,
                                               std::string owner) override;

    struct State;

private:
    void add_fault(FakeOperation op, std::size_t times, std::optional<S3RequestError> client, std::any service);

    std::shared_ptr<State> s_;
};

}  // namespace orvek_testing
