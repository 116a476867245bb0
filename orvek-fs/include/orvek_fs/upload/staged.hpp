#pragma once
// One writer's staging file and its upload. A file open for writing keeps its bytes in a local
// staging file of the mount's local directory until it is uploaded as one object: the request
// owns that file, the bucket and the current key (shared with the inode layer, which replaces
// it when a rename moves the file), the logical size, whether anything changed, the object
// metadata to store, the running CRC32C of a sequentially written file, a streamed multipart
// upload fed while the writer writes sequentially, the file's reservation under the local
// directory's size cap and, for a file opened over an existing object without truncation, the
// record of the object it overwrites (whose bytes are fetched only when something needs them).
//
// Every writer gets a staging file of its own, created new (never reused, never followed
// through a symbolic link) with mode 0600: its name is the key's staging name with a unique
// token added. The one exception is a file's local copy beside passthrough readers, which a
// writer of that file writes in place (`over_local_copy`).
//
// Thread safety: a request is used by one task at a time (the owning handle's state mutex).
// Local file work and digests run on the request's executor for blocking work; the caller must
// keep a span passed to `write`/`read` valid until the returned awaitable completes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "orvek_base/bytes.hpp"
#include "orvek_base/checksums.hpp"
#include "orvek_base/file.hpp"
#include "orvek_client/object_client.hpp"
#include "orvek_fs/metablock.hpp"
#include "orvek_fs/object_cache/object_cache.hpp"
#include "orvek_fs/prefetch/part_stream.hpp"
#include "orvek_fs/upload/error.hpp"

namespace orvek_fs::upload {

namespace oc = orvek_client::object_client;
using Metadata = std::map<std::string, std::string>;
using metablock::SharedKeyCell;
using metablock::UtcDateTime;
using object_cache::SharedObjectCache;

template <typename T>
using UploadResult = std::expected<T, UploadError>;
template <typename T>
using UploadTask = boost::asio::awaitable<UploadResult<T>>;

// Where a request does its local file work and digests: an executor for blocking work, kept
// alive by `keepalive` for as long as a request may use it.
struct StagingIo {
    boost::asio::any_io_executor executor;
    std::shared_ptr<void> keepalive;
};

// What every request of a mount shares.
struct StagingContext {
    oc::SharedObjectClient client;
    std::optional<std::string> storage_class;
    // CRC32C when the mount uses upload checksums, else absent.
    std::optional<oc::ChecksumAlgorithm> default_checksum_algorithm;
    // Absent: no size cap to honour and no write-through cache fill.
    SharedObjectCache object_cache;
    StagingIo io;
    // Waits between backfill attempts (tests replace it).
    std::shared_ptr<prefetch::part_stream::Sleeper> sleeper = prefetch::part_stream::timer_sleeper();
};

// The object a deferred request overwrites, while part of it is not local yet. Bytes from
// `owned_hwm` to `existing_size` are still the old object's and not in the staging file.
struct DeferredOriginal {
    std::uint64_t existing_size = 0;
    std::uint64_t owned_hwm = 0;
    friend bool operator==(const DeferredOriginal&, const DeferredOriginal&) = default;
};

// A streamed multipart upload in progress.
struct StreamState {
    std::unique_ptr<oc::PutObjectFileStream> request;
    // The key the stream was started with.
    std::string key;
    // The permission entries at the start, and every metadata entry the stream carries.
    Metadata permissions;
    Metadata metadata;
    std::optional<std::string> content_type;
};

// What the owner of a file that others may change in place answers an upload about to read it:
// copy it first (a mapping may change it meanwhile), or read it as it is while `hold` lives
// (the owner lets nothing start changing it until then).
struct ReadPermit {
    bool snapshot = false;
    std::shared_ptr<void> hold;
};

// The private copy an upload was made from, when it was made from one: its length and digest.
struct UploadedSnapshot {
    std::uint64_t size = 0;
    std::vector<std::uint8_t> digest;
};

// What a rewrite keeps of the version it rewrites, beside the file's own attributes: the
// object's other user metadata and its content type.
struct KeptMetadata {
    // The version rewritten; absent for a file the store does not hold yet.
    std::optional<oc::ETag> etag;
    // Its user metadata that no attribute writes: other clients' keys and the session stamp.
    Metadata other;
    // Its content type, when known (absent: the store's default).
    std::optional<std::string> content_type;
    bool content_type_known = false;

    // What the attributes of a file tell of the version they describe.
    static KeptMetadata of(const metablock::InodeStat& stat);
};

// An upload's result and the number of bytes uploaded.
struct StagedUploadOutcome {
    oc::PutObjectResult result;
    std::uint64_t size = 0;
};

// "<stem>_<hash>.staging" in `staging_dir`: the key with "/" turned into "_", cut to its first
// 64 characters, and the 16-hex-digit SipHash-1-3 (keys 0) of the key's bytes and one 0xFF.
std::filesystem::path staging_path_for_key(const std::filesystem::path& staging_dir, std::string_view key);
// A token for a new local file's name that no other writer of this or another process is likely
// to pick; creation with O_EXCL settles the rest.
std::uint64_t next_staging_token();
// The staging name of `key` with `token` (16 hex digits) before ".staging": a writer's own file.
std::filesystem::path unique_staging_path(const std::filesystem::path& staging_dir, std::string_view key,
                                          std::uint64_t token);

class StagedUploadRequest {
public:
    // An empty staging file for a new or truncated file: uploaded at completion even if clean.
    static UploadTask<std::unique_ptr<StagedUploadRequest>> new_empty(StagingContext ctx, std::string bucket,
                                                                      std::string key,
                                                                      std::filesystem::path staging_dir);
    // An empty staging file for an overwrite of an existing object of `existing_size` bytes;
    // nothing is downloaded now. `etag` is the version the old bytes are fetched from.
    static UploadTask<std::unique_ptr<StagedUploadRequest>> new_deferred_from_existing(
        StagingContext ctx, std::string bucket, std::string key, std::filesystem::path staging_dir,
        std::uint64_t existing_size, std::optional<oc::ETag> etag);

    // A writer of the local copy `file` that holds the object's `size` bytes (none downloaded,
    // none of it changed yet): its writes land in that file. `staging_path` is a name of the
    // file that the cache may adopt after the upload, empty when it has none. With `truncate`
    // the file is cut to 0 first and uploaded at completion even if clean.
    static UploadTask<std::unique_ptr<StagedUploadRequest>> over_local_copy(StagingContext ctx, std::string bucket,
                                                                           std::string key,
                                                                           std::filesystem::path staging_path,
                                                                           std::shared_ptr<orvek_base::File> file,
                                                                           std::uint64_t size, bool truncate);

    // Removes the staging file (if still named) and gives back what remains reserved.
    ~StagedUploadRequest();
    StagedUploadRequest(const StagedUploadRequest&) = delete;
    StagedUploadRequest& operator=(const StagedUploadRequest&) = delete;

    StagedUploadRequest& with_retry_budget(std::chrono::nanoseconds budget) {
        retry_budget_ = budget;
        return *this;
    }
    StagedUploadRequest& with_extra_metadata(Metadata m) {
        extra_metadata_ = std::move(m);
        return *this;
    }
    void set_permissions(Metadata m) { permissions_ = std::move(m); }
    void set_timestamps(std::optional<UtcDateTime> mtime, std::optional<UtcDateTime> atime) {
        mtime_ = mtime;
        atime_ = atime;
    }
    void set_xattrs(Metadata m) { xattr_metadata_ = std::move(m); }
    // The attributes of the file as it is opened: its mode, owner and extended attributes go
    // up with it, and what the version it rewrites keeps (`KeptMetadata`). What they are now
    // is compared with them at completion.
    void take_attributes(const metablock::InodeStat& stat);
    // The attributes of the file as it is uploaded: mode, owner, times, extended attributes.
    void update_attributes(const metablock::InodeStat& stat);
    // Attributes were changed since the file was opened (only known after both calls above):
    // a clean request then updates the object's metadata in place.
    bool attributes_changed() const noexcept { return attributes_changed_; }

    const SharedKeyCell& shared_key() const noexcept { return key_; }
    std::string key_snapshot() const { return key_->get(); }

    // Writes `data` at `offset` (backfilling first when it starts beyond the local prefix of a
    // deferred overwrite); the number of bytes written.
    UploadTask<std::size_t> write(std::uint64_t offset, std::span<const std::uint8_t> data);
    // The same for bytes nobody changes afterwards: the streamed upload may send them as they are.
    UploadTask<std::size_t> write(std::uint64_t offset, orvek_base::Bytes data);
    // Something other than this request changed the file's bytes in place (a shared mapping):
    // the file is uploaded whole, as it is, at completion.
    boost::asio::awaitable<void> note_changed_in_place();
    // Runs after a successful upload with the key, the new entity tag and the copy it was made
    // from (null without one), before the cache adopts the file; false keeps the file out of
    // the cache. Runs with a null entity tag when completion found nothing to upload.
    using Uploaded = std::function<bool(const std::string& key, const oc::ETag* etag, const UploadedSnapshot* snapshot)>;
    void on_uploaded(Uploaded hook) { uploaded_ = std::move(hook); }
    // Asked as each upload starts, and held to its end: whether the file may change in place
    // meanwhile (a mapping of it). Its bytes are then copied into a private file of `dir` first
    // (reserved as staging space), fed to a digest from `digest` on the way, and that copy is
    // uploaded, so that what was stored is known exactly; the cache adopts that copy.
    void snapshot_when(std::function<ReadPermit()> ask, std::function<orvek_base::checksums::StreamingDigest()> digest,
                       std::filesystem::path dir) {
        snapshot_test_ = std::move(ask);
        snapshot_digest_ = std::move(digest);
        snapshot_dir_ = std::move(dir);
    }
    // Feeds the streamed upload while writes are sequential; never fails.
    boost::asio::awaitable<void> advance_stream();
    // Cuts or extends the file to `new_size`.
    UploadTask<void> truncate(std::uint64_t new_size);
    // fdatasync of the staging file; `synced` is set even when it fails.
    UploadTask<void> sync_staging();
    void shrink_reservation(std::uint64_t new_size);
    oc::PutObjectSingleParams build_stream_params() const;
    // Whole-file upload parameters; takes the running checksum out.
    oc::PutObjectSingleParams build_put_params();
    // The version's other metadata (without its session stamp, which the upload's own extra
    // metadata gives), then the file's attributes.
    void insert_posix_metadata(Metadata& metadata) const;
    // Removes the staging file's name; a failure is only logged.
    boost::asio::awaitable<void> cleanup();

    // ---- Backfill and reads through the staging file ----------------------------------
    // Downloads the part of the overwritten object that is not local yet (pinned to the
    // version the request was opened on); once the store no longer has that version, takes it
    // from the local cache's entry of it.
    UploadTask<void> materialize();
    UploadTask<void> ensure_materialized() { return materialize(); }
    // One positioned read of the staging file at `offset`, backfilling first when the range
    // touches old bytes that are not local.
    UploadTask<std::size_t> read(std::uint64_t offset, std::span<std::uint8_t> buf);
    UploadTask<void> grow_reservation(std::uint64_t new_size);
    // Offers the uploaded staging file to the object cache as the entry of (key, etag).
    boost::asio::awaitable<void> populate_cache(std::string key, oc::ETag etag);

    // ---- Completion ---------------------------------------------------------------------
    // Uploads the file (completing the streamed upload when it is intact, else the whole file
    // with retries within the retry budget): the result, absent when nothing needed
    // uploading, or the failure. After a success the staging file's name is gone; after a
    // failure the file and its reservation stay until the request is destroyed. Call once.
    UploadTask<std::optional<StagedUploadOutcome>> complete();

    // ---- State --------------------------------------------------------------------------
    // Empty for a local copy that has no name.
    const std::filesystem::path& staging_path() const noexcept { return staging_path_; }
    const orvek_base::File& staging_file() const noexcept { return *staging_file_; }
    const std::string& bucket() const noexcept { return bucket_; }
    const std::optional<oc::ETag>& original_etag() const noexcept { return original_etag_; }
    std::uint64_t size() const noexcept { return size_; }
    bool is_dirty() const noexcept { return dirty_; }
    bool must_persist() const noexcept { return must_persist_; }
    bool is_synced() const noexcept { return synced_; }
    std::uint64_t reserved() const noexcept { return reserved_; }
    const std::optional<DeferredOriginal>& deferred() const noexcept { return deferred_; }
    std::optional<std::uint64_t> seq_end() const noexcept { return seq_end_; }
    bool has_crc() const noexcept { return crc_.has_value(); }
    std::uint64_t crc_offset() const noexcept { return crc_offset_; }
    bool has_stream() const noexcept { return stream_.has_value(); }
    bool stream_disabled() const noexcept { return stream_disabled_; }
    std::chrono::nanoseconds retry_budget() const noexcept { return retry_budget_; }
    const Metadata& permissions() const noexcept { return permissions_; }
    const Metadata& extra_metadata() const noexcept { return extra_metadata_; }
    const oc::SharedObjectClient& client() const noexcept { return ctx_.client; }
    const SharedObjectCache& object_cache() const noexcept { return ctx_.object_cache; }
    const StagingIo& io() const noexcept { return ctx_.io; }

    // Construction only (through the factories above).
    StagedUploadRequest(StagingContext ctx, std::string bucket, std::string key,
                        std::filesystem::path staging_path, std::shared_ptr<orvek_base::File> file);

private:
    // `kept`, when not empty, holds the bytes of `data`.
    UploadTask<std::size_t> write_kept(std::uint64_t offset, std::span<const std::uint8_t> data, orvek_base::Bytes kept);
    UploadTask<void> download_missing(DeferredOriginal deferred);
    struct Snapshot;
    UploadTask<std::unique_ptr<Snapshot>> take_snapshot();
    // Offers the uploaded local file `path` to the cache as the entry of (key, etag); what the
    // cache takes over of the staging space `reserved` for it is deducted.
    boost::asio::awaitable<void> adopt_file(std::string key, oc::ETag etag, std::filesystem::path path,
                                            std::uint64_t& reserved);
    UploadTask<StagedUploadOutcome> put_whole_file(std::string key, std::shared_ptr<orvek_base::File> from,
                                                   std::uint64_t size);
    // Learns what the rewritten version keeps when its content type is not known yet: one
    // HEAD, taken only when it still names that version.
    boost::asio::awaitable<void> settle_kept(std::string key);
    // The object's metadata replaced in place (a copy onto itself, only from the version the
    // file was opened on): the attributes changed and nothing else did.
    UploadTask<StagedUploadOutcome> update_metadata_in_place(std::string key);
    void add_content_type(oc::Headers& headers) const;
    // "orvek-mtime" and "orvek-atime" of the times given, if any.
    void insert_times(Metadata& metadata) const;
    // The streamed object with the metadata the file has now (`streamed` is what the stream
    // carried): `put` itself when nothing changed, else after a metadata update in place;
    // absent when the update could not be made.
    boost::asio::awaitable<std::optional<oc::PutObjectResult>> update_streamed_metadata(
        std::string key, oc::PutObjectResult put, Metadata streamed, std::optional<std::string> streamed_type);
    void drop_stream(bool log_non_sequential);
    void release_reservation_on_drop() noexcept;

    StagingContext ctx_;
    std::filesystem::path staging_path_;
    std::shared_ptr<orvek_base::File> staging_file_;
    bool named_ = true;  // the staging file still has its name
    Uploaded uploaded_;
    std::function<ReadPermit()> snapshot_test_;
    std::function<orvek_base::checksums::StreamingDigest()> snapshot_digest_;
    std::filesystem::path snapshot_dir_;
    std::string bucket_;
    SharedKeyCell key_;
    std::optional<oc::ETag> original_etag_;
    bool dirty_ = false;
    bool must_persist_ = false;
    bool synced_ = false;
    std::uint64_t size_ = 0;
    std::optional<orvek_base::checksums::Crc32cHasher> crc_;
    std::uint64_t crc_offset_ = 0;
    std::optional<std::uint64_t> seq_end_ = 0;
    // Where the next early write-back of the staging file starts (sequential writes only).
    std::uint64_t writeback_from_ = 0;
    std::optional<StreamState> stream_;
    bool stream_disabled_ = false;
    Metadata permissions_;
    std::optional<UtcDateTime> mtime_;
    std::optional<UtcDateTime> atime_;
    Metadata xattr_metadata_;
    Metadata extra_metadata_;
    KeptMetadata kept_;
    // The attribute keys of the file as it was opened.
    std::optional<Metadata> opened_attributes_;
    bool attributes_changed_ = false;
    std::optional<DeferredOriginal> deferred_;
    std::chrono::nanoseconds retry_budget_ = std::chrono::seconds(60);
    std::uint64_t reserved_ = 0;
};

// One ranged GET of [start, end) of `key`, written at the same offsets into `file`. With
// `if_match` the download fails (PreconditionFailed) when the object is another version; a
// body that does not deliver exactly the range fails too.
UploadTask<void> download_range_to_staging(oc::SharedObjectClient client, std::string bucket, std::string key,
                                           std::uint64_t start, std::uint64_t end,
                                           std::shared_ptr<orvek_base::File> file,
                                           std::optional<oc::ETag> if_match, StagingIo io);

}  // namespace orvek_fs::upload
