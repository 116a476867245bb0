/*
 * Creates staged upload requests with the shared client, cache and I/O executor, and carries a
 * finished request into the store. Completion picks the cheapest way that fits: nothing for an
 * untouched file, a metadata copy when only attributes changed, the end of a running stream, or a
 * PUT of the whole file with retries. A stream that fails or no longer matches falls back to the
 * whole file, so the staging file has to stay until one of these has succeeded. If the file may
 * change during the upload, a private snapshot is sent in its place.
 */
#include "orvek_fs/upload/uploader.hpp"

#include <algorithm>

#include <fcntl.h>

#include <fmt/format.h>

#include "blocking.hpp"
#include "orvek_base/clock.hpp"
#include "orvek_base/log.hpp"
#include "orvek_client/object_client/etag_match.hpp"
#include "upload/log_target.hpp"

namespace orvek_fs::upload {

namespace asio = boost::asio;
using orvek_base::log::Display;

namespace {

constexpr auto kFirstBackoff = std::chrono::milliseconds(100);
constexpr auto kMaxBackoff = std::chrono::seconds(5);

// Doubles from 100 ms and stops at 5 s: attempts 1, 2 and 3 give 100, 200 and 400 ms, attempt 6
// gives 3.2 s, and attempt 7 would give 6.4 s and is cut to 5 s. Attempts count from 1.
std::chrono::nanoseconds backoff_for(std::uint32_t attempt) {
    // Bounds the shift, so that a high attempt number cannot overflow the multiplication before
    // the maximum is applied.
    auto doublings = std::min<std::uint32_t>(attempt - 1, 16);
    return std::min<std::chrono::nanoseconds>(kFirstBackoff * (std::int64_t{1} << doublings), kMaxBackoff);
}

// Service errors of the store are answers, not accidents; client errors are retried unless
// the store answered with a status below 500 other than 429.
bool is_retryable(const oc::ObjectClientError<oc::PutObjectError>& e) {
    if (e.is_service_error()) return false;
    auto code = e.meta().http_code;
    // No status means that no answer of the store was recorded, which is worth another try. 503
    // and 429 are retried, 403 is not.
    return !code || *code >= 500 || *code == 429;
}

std::string millis(std::chrono::nanoseconds d) {
    // The cast drops fractions: 1.9 ms is printed as 1ms.
    return fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

// ---- Uploader ---------------------------------------------------------------------------------

Uploader::Uploader(oc::SharedObjectClient client, UploaderConfig config)
    : client_(std::move(client)), config_(std::move(config)) {
    if (config_.io) {
        io_ = *config_.io;
    } else {
        // The pool object ends with this block; io_ goes on with its executor and the keepalive
        // taken from it.
        BlockingPool pool(kOwnIoThreads);
        io_ = StagingIo{pool.executor(), pool.keepalive()};
    }
}

// Affects requests started from now on. Those already running keep the cache that context() handed
// them.
void Uploader::set_object_cache(SharedObjectCache cache) {
    std::lock_guard lk(mu_);
    object_cache_ = std::move(cache);
}

SharedObjectCache Uploader::object_cache() const {
    // The pointer is copied under the lock, so the caller holds its own reference while another
    // thread replaces the cache.
    std::lock_guard lk(mu_);
    return object_cache_;
}

Metadata Uploader::extra_metadata() const {
    if (!config_.metadata_source) return {};
    return config_.metadata_source->metadata();
}

StagingContext Uploader::context() const {
    return StagingContext{client_, config_.storage_class, config_.default_checksum_algorithm, object_cache(), io_,
                          config_.sleeper};
}

asio::awaitable<void> Uploader::finish(StagedUploadRequest* request) const {
    // The source may read a file (the session file), so it runs with the staging I/O.
    Metadata extra;
    if (auto source = config_.metadata_source) {
        // The job holds its own reference to the source, independent of the uploader's
        // configuration.
        auto job = [source] { return source->metadata(); };
        extra = co_await run_blocking(io_.executor, std::move(job));
    }
    request->with_retry_budget(config_.retry_budget).with_extra_metadata(std::move(extra));
}

UploadTask<std::unique_ptr<StagedUploadRequest>> Uploader::start_staged_upload_empty(
    std::string bucket, std::string key, std::filesystem::path staging_dir) const {
    auto ctx = context();
    auto r = co_await StagedUploadRequest::new_empty(std::move(ctx), std::move(bucket), std::move(key), std::move(staging_dir));
    // Done before the request is handed out: a stream started by an early write takes its metadata
    // from the request at that moment, so the extra metadata has to be there already. A failed
    // start has nothing to finish.
    if (r) co_await finish(r->get());
    co_return r;
}

UploadTask<std::unique_ptr<StagedUploadRequest>> Uploader::start_staged_upload_deferred_from_existing(
    std::string bucket, std::string key, std::filesystem::path staging_dir, std::uint64_t existing_size,
    std::optional<oc::ETag> etag) const {
    auto ctx = context();
    auto r = co_await StagedUploadRequest::new_deferred_from_existing(std::move(ctx), std::move(bucket), std::move(key),
                                                                      std::move(staging_dir), existing_size,
                                                                      std::move(etag));
    if (r) co_await finish(r->get());
    co_return r;
}

UploadTask<std::unique_ptr<StagedUploadRequest>> Uploader::start_staged_upload_over_local_copy(
    std::string bucket, std::string key, std::filesystem::path staging_path, std::shared_ptr<orvek_base::File> file,
    std::uint64_t size, bool truncate) const {
    auto ctx = context();
    // Creates no staging file: the request writes to the file passed in, and an empty staging_path
    // means that it has no name to remove.
    auto r = co_await StagedUploadRequest::over_local_copy(std::move(ctx), std::move(bucket), std::move(key),
                                                           std::move(staging_path), std::move(file), size, truncate);
    if (r) co_await finish(r->get());
    co_return r;
}

// ---- Completion -------------------------------------------------------------------------------

// A private copy of the file that an upload is made from: named, so that the cache can adopt it
// once uploaded, and counted as staged under the size cap until it goes.
struct StagedUploadRequest::Snapshot {
    // Takes over a reservation that has already been made; r is 0 when there is no cache to count
    // it.
    Snapshot(SharedObjectCache c, std::filesystem::path p, std::uint64_t r)
        : cache(std::move(c)), path(std::move(p)), reserved(r) {}
    // Covers every early return of take_snapshot() and complete(): whatever name and reservation
    // are still recorded here are given up.
    ~Snapshot() {
        if (!path.empty()) ::unlink(path.c_str());
        if (cache && reserved > 0) cache->release_staging(reserved);
    }
    // A copy would remove the name and release the reservation a second time.
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;
    SharedObjectCache cache;
    std::filesystem::path path;
    std::uint64_t reserved = 0;
    std::shared_ptr<orvek_base::File> file;
    UploadedSnapshot taken;
};

UploadTask<std::unique_ptr<StagedUploadRequest::Snapshot>> StagedUploadRequest::take_snapshot() {
    // As much local space again as the file: reserved like any staging file's.
    if (ctx_.object_cache && !co_await ctx_.object_cache->reserve_staging(size_))
        co_return std::unexpected(UploadError::no_space());
    // Built right after the reservation, so that each failure from here on gives the room back.
    auto snapshot = std::make_unique<Snapshot>(ctx_.object_cache,
                                               snapshot_dir_ / fmt::format("snapshot-{:016x}", next_staging_token()),
                                               ctx_.object_cache ? size_ : 0);
    auto job = [from = staging_file_, path = snapshot->path, digest = snapshot_digest_(),
                size = size_]() mutable -> std::expected<std::pair<orvek_base::File, UploadedSnapshot>, std::error_code> {
        auto file = orvek_base::File::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        if (!file) return std::unexpected(file.error());
        // Copies in pieces of at most 1 MiB: a file of 2.5 MiB takes two full pieces and one of
        // half a MiB. An empty file gets an empty buffer, and the loop does not run.
        std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<std::uint64_t>(size, 1 << 20)));
        for (std::uint64_t offset = 0; offset < size;) {
            std::span<std::uint8_t> piece(buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - offset)));
            if (auto r = from->read_exact_at(piece, offset); !r) return std::unexpected(r.error());
            if (auto r = file->write_all_at(piece, offset); !r) return std::unexpected(r.error());
            // Fed from the buffer just written, not from a second read of the source, so the
            // digest describes the copy even if the source changes meanwhile.
            digest.update(piece);
            offset += piece.size();
        }
        return std::pair(std::move(*file), UploadedSnapshot{size, digest.finalize()});
    };
    auto taken = co_await run_blocking_apart(ctx_.io.executor, std::move(job));
    if (!taken) {
        // The name belongs to another file then; with the path cleared, the destructor does not
        // delete it.
        if (taken.error() == std::errc::file_exists) snapshot->path.clear();
        co_return std::unexpected(UploadError::staging_io(taken.error()));
    }
    snapshot->file = std::make_shared<orvek_base::File>(std::move(taken->first));
    snapshot->taken = std::move(taken->second);
    co_return snapshot;
}

// Tries the ways to finish from the cheapest to the dearest. The staging name is removed only
// after a success or when there was nothing to upload; on an error the file stays with the
// request.
UploadTask<std::optional<StagedUploadOutcome>> StagedUploadRequest::complete() {
    if (!dirty_ && !must_persist_ && !attributes_changed_) {
        ORVEK_DEBUG(kTarget, "staged file not dirty, skipping upload", {{"key", key_snapshot()}});
        // The callback hears of this case too, with a null tag because no object was written.
        if (uploaded_) uploaded_(key_snapshot(), nullptr, nullptr);
        co_await cleanup();
        co_return std::optional<StagedUploadOutcome>{};
    }
    if (!dirty_ && !must_persist_ && kept_.etag && !ctx_.storage_class) {
        // Only attributes changed: the object's metadata is replaced where it is. Without a
        // version to change, or with a storage class a copy would not keep, the file goes up
        // whole instead.
        auto updated = co_await update_metadata_in_place(key_snapshot());
        if (!updated) co_return std::unexpected(std::move(updated.error()));
        co_return std::optional<StagedUploadOutcome>(std::move(*updated));
    }
    // From here on the file is sent as a whole, so bytes still missing from a deferred original
    // have to be local first.
    if (auto r = co_await materialize(); !r) co_return std::unexpected(std::move(r.error()));
    auto key = key_snapshot();
    ORVEK_DEBUG(kTarget, "uploading staged file to S3", {{"key", key}, {"size", size_}});
    // Has to precede the parameters of the whole PUT and the metadata comparison after a stream,
    // as both read what it fills in.
    co_await settle_kept(key);

    // Held to the end: until then the file's owner lets no mapping start on a file read as it is.
    ReadPermit permit;
    // Without a test installed the permit keeps its default value.
    if (snapshot_test_) permit = snapshot_test_();
    std::unique_ptr<Snapshot> snapshot;
    if (permit.snapshot) {
        // Bytes changed in place are covered by no stream nor running checksum.
        crc_.reset();
        if (stream_) {
            auto stream = std::move(*stream_);
            stream_.reset();
            co_await stream.request->abort();
        }
        auto taken = co_await take_snapshot();
        if (!taken) co_return std::unexpected(std::move(taken.error()));
        snapshot = std::move(*taken);
    }
    if (stream_) {
        auto stream = std::move(*stream_);
        stream_.reset();
        // The stream may be finished only if it covers the file from 0 to its present end and went
        // out under the key and permissions that still apply. A file renamed since the stream
        // began, for example, is sent whole under its new key.
        bool intact = stream.request->is_active() && seq_end_ == size_ && stream.key == key &&
                      stream.permissions == permissions_;
        if (intact) {
            auto done = co_await stream.request->complete(size_);
            if (done) {
                ORVEK_DEBUG(kTarget, "streamed upload complete", {{"key", key}, {"etag", done->etag.as_str()}});
                // What changed since the stream began (times, attributes) is written now.
                auto settled = co_await update_streamed_metadata(key, std::move(*done), std::move(stream.metadata),
                                                                 std::move(stream.content_type));
                // An empty result means that the object is there but its metadata could not be
                // settled, and control falls through to the whole PUT under the same key.
                if (settled) {
                    // The callback can decline the adoption by returning false; without a callback
                    // the cache takes the file.
                    if (!uploaded_ || uploaded_(key, &settled->etag, nullptr)) co_await populate_cache(key, settled->etag);
                    co_await cleanup();
                    co_return StagedUploadOutcome{std::move(*settled), size_};
                }
            } else {
                ORVEK_WARN(kTarget, "streamed upload failed; re-PUTting whole staging file",
                           {{"key", key}, {"e", Display{orvek_base::chain_string(done.error())}}});
            }
        } else {
            co_await stream.request->abort();
        }
    }
    // With a snapshot, both the bytes and the length come from the copy, as the staging file may
    // have moved on.
    auto from = snapshot ? snapshot->file : staging_file_;
    const auto size = snapshot ? snapshot->taken.size : size_;
    auto whole = co_await put_whole_file(key, std::move(from), size);
    if (!whole) co_return std::unexpected(std::move(whole.error()));
    const auto* sent = snapshot ? &snapshot->taken : nullptr;
    // The callback is told in either case, and with a snapshot it also receives the size and
    // digest of what was sent. Its answer counts only when there is no snapshot.
    const bool adopt = !uploaded_ || uploaded_(key, &whole->result.etag, sent);
    // The snapshot holds exactly what was uploaded, whatever becomes of the file meanwhile.
    if (snapshot) co_await adopt_file(key, whole->result.etag, snapshot->path, snapshot->reserved);
    else if (adopt) co_await populate_cache(key, whole->result.etag);
    co_await cleanup();
    co_return std::optional<StagedUploadOutcome>(std::move(*whole));
}

// Fetches the metadata and content type of the version being rewritten, which a new PUT would
// otherwise lose. It asks nothing for a new object or when the type is already known, and a failed
// request does not stop the upload.
asio::awaitable<void> StagedUploadRequest::settle_kept(std::string key) {
    if (!kept_.etag || kept_.content_type_known) co_return;
    auto head = co_await ctx_.client->head_object(bucket_, key, oc::HeadObjectParams{});
    if (!head) {
        ORVEK_WARN(kTarget, "could not read the content type of the version rewritten; the store's default applies",
                   {{"key", key}, {"e", Display{orvek_base::chain_string(head.error())}}});
        co_return;
    }
    // Another version's metadata is not this rewrite's: what the attributes showed of the
    // version rewritten is all it keeps then.
    if (!oc::same_tag(head->etag.as_str(), kept_.etag->as_str())) {
        ORVEK_DEBUG(kTarget, "the object changed in the store while it was rewritten; keeping what was known of it",
                    {{"key", key}});
        co_return;
    }
    // The store's answer replaces what was known. Attribute keys are skipped because their present
    // values are added when the metadata is built.
    kept_.other.clear();
    for (auto& [k, v] : oc::normalize_user_metadata(head->object_metadata))
        if (!metablock::stat::is_attribute_key(k)) kept_.other.insert_or_assign(k, std::move(v));
    kept_.content_type = std::move(head->content_type);
    // Marks the answer as final, so a later call sends no further request.
    kept_.content_type_known = true;
}

UploadTask<StagedUploadOutcome> StagedUploadRequest::update_metadata_in_place(std::string key) {
    // Comes first, since the metadata and content type below are read from what it fills in.
    co_await settle_kept(key);
    // The object keeps what it has beside the attributes, its session stamp among them: its
    // content is what it was.
    Metadata metadata = kept_.other;
    // The later groups win, so attributes that changed replace the kept values of the same name.
    for (const auto& [k, v] : xattr_metadata_) metadata.insert_or_assign(k, v);
    for (const auto& [k, v] : permissions_) metadata.insert_or_assign(k, v);
    insert_times(metadata);
    ORVEK_DEBUG(kTarget, "replacing a staged file's metadata in place", {{"key", key}});
    oc::CopyObjectParams params;
    params.metadata_directive = oc::MetadataDirective::Replace;
    params.object_metadata = std::move(metadata);
    // With Replace nothing is taken over from the source object, so a known type has to be given
    // again or it is lost.
    if (kept_.content_type_known) params.content_type = kept_.content_type;
    // Only onto the version the file was opened on: another writer's object keeps its own.
    params.if_source_match = kept_.etag;
    // Source and destination are the same object, so no content is transferred from here.
    auto copied = co_await ctx_.client->copy_object(bucket_, key, bucket_, key, std::move(params));
    if (!copied) {
        ORVEK_WARN(kTarget, "replacing a staged file's metadata in place failed",
                   {{"key", key}, {"e", Display{orvek_base::chain_string(copied.error())}}});
        co_return std::unexpected(UploadError::metadata_update_failed(std::move(copied.error()), key));
    }
    oc::PutObjectResult result;
    result.etag = std::move(copied->etag);
    // A store may return no tag for the copy; the callback then receives null, not an empty tag.
    if (uploaded_) uploaded_(key, result.etag.empty() ? nullptr : &result.etag, nullptr);
    co_await cleanup();
    co_return StagedUploadOutcome{std::move(result), size_};
}

// Returns the result to report, or nothing when the caller has to upload the whole file again. The
// object already exists at this point, so each failure here is answered by that fallback and not
// by an error.
asio::awaitable<std::optional<oc::PutObjectResult>> StagedUploadRequest::update_streamed_metadata(
    std::string key, oc::PutObjectResult put, Metadata streamed, std::optional<std::string> streamed_type) {
    Metadata wanted;
    insert_posix_metadata(wanted);
    std::optional<std::string> wanted_type;
    if (kept_.content_type_known) wanted_type = kept_.content_type;
    // The stream already carried everything that is wanted, which saves the copy.
    if (wanted == streamed && wanted_type == streamed_type) co_return put;
    if (ctx_.storage_class) {
        // A copy in place would not keep the storage class: the whole file goes up again.
        ORVEK_DEBUG(kTarget, "streamed object's metadata changed; uploading the whole file again", {{"key", key}});
        co_return std::nullopt;
    }
    oc::CopyObjectParams params;
    params.metadata_directive = oc::MetadataDirective::Replace;
    params.object_metadata = wanted;
    params.content_type = std::move(wanted_type);
    // Only onto what this upload wrote: another writer's object must not get this file's metadata.
    if (!put.etag.empty()) params.if_source_match = put.etag;
    auto copied = co_await ctx_.client->copy_object(bucket_, key, bucket_, key, std::move(params));
    if (!copied) {
        ORVEK_WARN(kTarget, "updating a streamed object's metadata failed; uploading the whole file again",
                   {{"key", key}, {"e", Display{orvek_base::chain_string(copied.error())}}});
        co_return std::nullopt;
    }
    // The tag is the copy's own: a later look at the key could see another writer's object.
    if (copied->etag.empty()) {
        ORVEK_WARN(kTarget, "the store did not say which object its metadata copy wrote; uploading the whole file again",
                   {{"key", key}});
        co_return std::nullopt;
    }
    // The content is still that of the stream, so only the tag is replaced and the other fields of
    // the result stay.
    oc::PutObjectResult out = put;
    out.etag = std::move(copied->etag);
    ORVEK_DEBUG(kTarget, "streamed object's metadata updated", {{"key", key}, {"etag", out.etag.as_str()}});
    co_return out;
}

UploadTask<StagedUploadOutcome> StagedUploadRequest::put_whole_file(std::string key,
                                                                     std::shared_ptr<orvek_base::File> from,
                                                                     std::uint64_t size) {
    // The attempts read through a descriptor of their own, and a failed duplication counts as a
    // staging error.
    auto dup = from->duplicate();
    if (!dup) co_return std::unexpected(UploadError::staging_io(dup.error()));
    auto file = std::make_shared<orvek_base::File>(std::move(*dup));
    // Built once, outside the loop: building uses up the running checksum, and every attempt has
    // to send the same parameters.
    auto params = build_put_params();
    const auto start = orvek_base::mono_now();
    for (std::uint32_t attempt = 1;; ++attempt) {
        auto put = co_await ctx_.client->put_object_from_file(bucket_, key, params, file, size);
        if (put) {
            ORVEK_DEBUG(kTarget, "staged upload complete", {{"key", key}, {"etag", put->etag.as_str()}});
            co_return StagedUploadOutcome{std::move(*put), size};
        }
        auto& e = put.error();
        const auto elapsed = orvek_base::mono_now() - start;
        bool retry = is_retryable(e) && elapsed <= retry_budget_;
        const auto backoff = backoff_for(attempt);
        // A wait that would use up the rest of the budget is not begun. With a budget of 1 s and
        // attempts that fail at once, the waits of 100, 200 and 400 ms fit; after the fourth
        // failure 800 ms would exceed the 300 ms left, so the loop gives up.
        if (retry && backoff >= retry_budget_ - elapsed) retry = false;
        if (!retry) {
            // The staged bytes stay until the handle lets go of the request, so the failure
            // reaches the writer at flush or release and nothing is removed behind its back.
            ORVEK_ERROR(kTarget, "staged upload PUT failed; giving up, keeping the staged file until the handle is released",
                        {{"key", key},
                         {"attempts", attempt},
                         {"elapsed", Display{millis(elapsed)}},
                         {"e", Display{orvek_base::chain_string(e)}},
                         {"staging_path", staging_path_.string()}});
            // Moved only now, because e refers into put and the log record above still reads it.
            co_return std::unexpected(UploadError::put_request_failed(std::move(e)));
        }
        ORVEK_DEBUG(kTarget, "staged upload PUT failed; retrying",
                    {{"key", key},
                     {"attempt", attempt},
                     {"elapsed", Display{millis(elapsed)}},
                     {"backoff", Display{millis(backoff)}},
                     {"e", Display{orvek_base::chain_string(e)}}});
        // Suspends the coroutine without occupying an I/O thread; file and params live in its
        // frame and are used again by the next attempt.
        co_await ctx_.sleeper->sleep(backoff);
    }
}

}  // namespace orvek_fs::upload
