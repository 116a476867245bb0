// The old bytes of an overwritten object, fetched into the staging file only when something
// needs them (from the local cache once the store no longer has that version); reads through
// the staging file; the reservation under the local size cap; the write-through cache fill
// after an upload.

#include <algorithm>
#include <climits>

#include <fmt/format.h>

#include "blocking.hpp"
#include "file_copy.hpp"
#include "object_cache/version_entry.hpp"
#include "orvek_base/log.hpp"
#include "orvek_base/numeric.hpp"
#include "orvek_fs/upload/staged.hpp"
#include "upload/log_target.hpp"

namespace orvek_fs::upload {

namespace asio = boost::asio;
using orvek_base::log::Display;

namespace {

constexpr int kMaxAttempts = 3;

using orvek_base::sat_add;

// A body that does not continue the range it was asked for: another object, or one cut short.
UploadError body_mismatch(std::string key, std::string what) {
    auto e = oc::ObjectClientError<oc::GetObjectError>(
        orvek_client::S3RequestError::internal_text("the object's body does not match the range asked for: " + what));
    return staging_download_error(std::move(e), std::move(key));
}

// The store's own answer to a failed download, when it gave one.
std::optional<oc::GetObjectError::Kind> service_kind(const UploadError& e) {
    const auto* get = e.get_error();
    const auto* service = get ? get->service_error() : nullptr;
    if (!service) return std::nullopt;
    return service->kind();
}

bool is_no_such_key(const UploadError& e) { return service_kind(e) == oc::GetObjectError::NoSuchKey; }

// The key holds another version, or none: the store no longer has the version asked for.
bool version_gone(const UploadError& e) {
    const auto kind = service_kind(e);
    return kind == oc::GetObjectError::NoSuchKey || kind == oc::GetObjectError::PreconditionFailed;
}

// Bytes the staging file `file` lacks of version (`key`, `etag`), as `deferred` says, from this
// mount's cache entry of that version; false without a whole entry (logged, naming the key,
// when the store no longer has the version: `gone`).
asio::awaitable<bool> backfill_from_cache(StagingContext ctx, std::string key, std::optional<oc::ETag> etag,
                                          DeferredOriginal deferred, std::shared_ptr<orvek_base::File> file,
                                          bool gone) {
    std::optional<orvek_base::File> entry;
    if (etag) {
        ObjectId id(key, *etag);
        entry = co_await object_cache::open_version_entry(ctx.object_cache, std::move(id), deferred.existing_size,
                                                          ctx.io.executor);
    }
    if (!entry) {
        if (gone)
            ORVEK_ERROR(kTarget,
                        "the version opened is gone from the store and not in the local cache: the file cannot be made whole",
                        {{"key", key}, {"etag", etag ? etag->as_str() : std::string()}});
        co_return false;
    }
    auto from = std::make_shared<orvek_base::File>(std::move(*entry));
    auto job = [from, file, deferred] { return copy_range(*from, *file, deferred.owned_hwm, deferred.existing_size); };
    auto copied = co_await run_blocking_apart(ctx.io.executor, std::move(job));
    if (!copied) {
        ORVEK_ERROR(kTarget, "copying the version opened from the local cache failed",
                    {{"key", key}, {"e", Display{copied.error().message()}}});
        co_return false;
    }
    if (gone)
        ORVEK_WARN(kTarget, "the store no longer has the version opened; its bytes came from the local cache",
                   {{"key", key}, {"start", deferred.owned_hwm}, {"end", deferred.existing_size}});
    else
        ORVEK_DEBUG(kTarget, "deferred staging backfill from the local cache",
                    {{"key", key}, {"start", deferred.owned_hwm}, {"end", deferred.existing_size}});
    co_return true;
}

}  // namespace

UploadTask<void> download_range_to_staging(oc::SharedObjectClient client, std::string bucket, std::string key,
                                           std::uint64_t start, std::uint64_t end,
                                           std::shared_ptr<orvek_base::File> file, std::optional<oc::ETag> if_match,
                                           StagingIo io) {
    if (end <= start) co_return UploadResult<void>{};
    ORVEK_DEBUG(kTarget, "deferred staging backfill: ranged download", {{"key", key}, {"start", start}, {"end", end}});
    oc::GetObjectParams params;
    params.with_range(start, end).with_if_match(std::move(if_match));
    auto response = co_await client->get_object(bucket, key, std::move(params));
    if (!response) {
        ORVEK_ERROR(kTarget, "failed to download object range for staging backfill",
                    {{"e", Display{orvek_base::chain_string(response.error())}}, {"key", key}});
        co_return std::unexpected(staging_download_error(std::move(response.error()), key));
    }
    auto body = std::move(*response);
    if (auto bp = body->backpressure_handle()) bp->ensure_read_window(end);
    // Bytes land at their object offset, and only a gapless body of exactly the range counts:
    // a part of two versions is never made.
    std::uint64_t next = start;
    while (auto item = co_await body->next()) {
        if (!*item) {
            ORVEK_ERROR(kTarget, "error reading object body during staging backfill",
                        {{"e", Display{orvek_base::chain_string(item->error())}}, {"key", key}});
            co_return std::unexpected(staging_download_error(std::move(item->error()), key));
        }
        auto part = std::move(**item);
        if (part.offset != next || sat_add(part.offset, part.data.size()) > end) {
            co_return std::unexpected(
                body_mismatch(key, fmt::format("{} bytes at {}, expected {} up to {}", part.data.size(), part.offset, next, end)));
        }
        auto job = [file, part] { return file->write_all_at(part.data.span(), part.offset); };
        auto written = co_await run_blocking(io.executor, std::move(job));
        if (!written) co_return std::unexpected(UploadError::staging_io(written.error()));
        next += part.data.size();
    }
    if (next != end) co_return std::unexpected(body_mismatch(key, fmt::format("the body ended at {} before {}", next, end)));
    co_return UploadResult<void>{};
}

UploadTask<void> StagedUploadRequest::materialize() {
    if (!deferred_) co_return UploadResult<void>{};
    auto deferred = *deferred_;
    deferred_.reset();
    if (deferred.owned_hwm >= deferred.existing_size) co_return UploadResult<void>{};
    if (auto r = co_await grow_reservation(deferred.existing_size); !r) {
        deferred_ = deferred;
        co_return std::unexpected(std::move(r.error()));
    }
    // From here the file is written out of order: only a whole-file upload can send it.
    if (stream_) {
        auto stream = std::move(*stream_);
        stream_.reset();
        co_await stream.request->abort();
    }
    stream_disabled_ = true;
    crc_.reset();
    seq_end_.reset();
    if (auto r = co_await download_missing(deferred); !r) {
        deferred_ = deferred;
        co_return std::unexpected(std::move(r.error()));
    }
    size_ = std::max(size_, deferred.existing_size);
    co_return UploadResult<void>{};
}

UploadTask<void> StagedUploadRequest::download_missing(DeferredOriginal deferred) {
    // A version this mount stored or read whole is in its cache: its bytes are taken from there.
    if (co_await backfill_from_cache(ctx_, key_snapshot(), original_etag_, deferred, staging_file_, false))
        co_return UploadResult<void>{};
    for (int attempt = 1;; ++attempt) {
        auto key = key_snapshot();
        // Every attempt asks for the version the handle opened, so retries never mix versions.
        auto r = co_await download_range_to_staging(ctx_.client, bucket_, key, deferred.owned_hwm,
                                                    deferred.existing_size, staging_file_, original_etag_, ctx_.io);
        if (r) co_return r;
        auto& e = r.error();
        if (e.kind() != UploadError::Kind::StagingDownloadFailed) co_return r;
        if (e.retryable() && attempt < kMaxAttempts) {
            ORVEK_WARN(kTarget, "deferred staging backfill failed; retrying",
                       {{"key", key}, {"attempt", attempt}, {"source", Display{orvek_base::chain_string(*e.source())}}});
            co_await ctx_.sleeper->sleep(std::chrono::milliseconds(100) * attempt);
            continue;
        }
        if (is_no_such_key(e) && attempt <= 2) {
            // A rename may have moved the object while the download ran.
            if (key_snapshot() != key) continue;
            co_await ctx_.sleeper->sleep(std::chrono::milliseconds(100) * attempt);
            continue;
        }
        if (version_gone(e)) {
            // The key holds another version or none: this mount may still hold the one opened.
            const bool local = co_await backfill_from_cache(ctx_, key, original_etag_, deferred, staging_file_, true);
            if (local) co_return UploadResult<void>{};
        }
        co_return r;
    }
}

UploadTask<std::size_t> StagedUploadRequest::read(std::uint64_t offset, std::span<std::uint8_t> buf) {
    if (deferred_ && offset < deferred_->existing_size && sat_add(offset, buf.size()) > deferred_->owned_hwm) {
        if (auto r = co_await materialize(); !r) co_return std::unexpected(std::move(r.error()));
    }
    auto want = buf.first(std::min<std::size_t>(buf.size(), static_cast<std::size_t>(LLONG_MAX)));
    auto file = staging_file_;
    auto job = [file, want, offset] { return file->read_at(want, offset); };
    auto n = co_await run_blocking(ctx_.io.executor, std::move(job));
    if (!n) co_return std::unexpected(UploadError::staging_io(n.error()));
    ORVEK_TRACE(kTarget, "staged read", {{"offset", offset}, {"len", *n}});
    co_return *n;
}

UploadTask<void> StagedUploadRequest::grow_reservation(std::uint64_t new_size) {
    if (new_size <= reserved_) co_return UploadResult<void>{};
    if (!ctx_.object_cache) {
        reserved_ = new_size;
        co_return UploadResult<void>{};
    }
    const bool granted = co_await ctx_.object_cache->reserve_staging(new_size - reserved_);
    if (!granted) co_return std::unexpected(UploadError::no_space());
    reserved_ = new_size;
    co_return UploadResult<void>{};
}

asio::awaitable<void> StagedUploadRequest::populate_cache(std::string key, oc::ETag etag) {
    if (!named_) co_return;
    co_await adopt_file(std::move(key), std::move(etag), staging_path_, reserved_);
}

asio::awaitable<void> StagedUploadRequest::adopt_file(std::string key, oc::ETag etag, std::filesystem::path path,
                                                      std::uint64_t& reserved) {
    // A version the store did not name is no cache entry: no open could ask for it by its tag.
    if (!ctx_.object_cache || etag.empty()) co_return;
    ObjectId id(key, std::move(etag));
    // The entry is made after the close returns: the cache flushes it on its own time, so a
    // close waits for the upload alone. The file's bytes no longer change from here.
    auto taken = co_await ctx_.object_cache->adopt_local_later(std::move(id), std::move(path), reserved);
    if (!taken) {
        ORVEK_WARN(kTarget, "write-through adoption failed (ignored)",
                   {{"e", Display{orvek_base::chain_string(taken.error())}}, {"key", key}});
        co_return;
    }
    ORVEK_TRACE(kTarget, "write-through cache populated", {{"key", key}, {"taken", *taken}});
    reserved -= std::min(*taken, reserved);
}

}  // namespace orvek_fs::upload
