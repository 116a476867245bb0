// Flush: buffered handles commit, and the close of an ordinary file by its opening process
// uploads what was written (or arranges the upload); a joined handle commits through its
// writer, and what a mapping beside passthrough readers wrote is taken from the backing file.

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "fs/fs_util.hpp"
#include "fs/handles.hpp"
#include "fs/records.hpp"
#include "orvek_base/metrics.hpp"
#include "orvek_fs/fs/filesystem.hpp"
#include "orvek_fs/logging.hpp"
#include "orvek_fs/superblock/readdir.hpp"

namespace orvek_fs::fs {

namespace asio = boost::asio;
using detail::kTarget;
using handles::DetachedObject;
using handles::FileHandleState;
using handles::Joined;
using handles::UploadState;

namespace {

// The pieces a backing file's bytes are taken in.
constexpr std::uint64_t kMappedChunk = 1 << 20;

asio::awaitable<std::expected<orvek_base::Bytes, Error>> read_backing(const BlockingPool& io,
                                                                     std::shared_ptr<MappedBacking> mapped,
                                                                     std::uint64_t offset, std::uint64_t len) {
    auto job = [mapped, offset, len]() -> std::expected<orvek_base::Bytes, std::error_code> {
        std::vector<std::uint8_t> buf(len);
        if (auto r = mapped->file.read_exact_at(buf, offset); !r) return std::unexpected(r.error());
        return orvek_base::Bytes::from_vector(std::move(buf));
    };
    auto read = co_await run_blocking(io.executor(), std::move(job));
    if (!read)
        co_return std::unexpected(
            detail::with_source(EIO, "cannot read what a mapping wrote", orvek_base::MessageError(read.error().message())));
    co_return std::move(*read);
}

}  // namespace

FsTask<void> S3Filesystem::flush(std::uint64_t ino, std::uint64_t fh, std::uint64_t /*lock_owner*/,
                                 std::uint32_t pid) {
    ORVEK_TRACE(kTarget, fmt::format("fs:flush with ino {} fh {} pid {}", ino, fh, pid));
    if (is_annotation_write_fh(fh)) {
        auto handle = co_await annotation_write_handles.get(fh);
        if (!handle) co_return std::unexpected(Error(EBADF, "invalid annotation write handle"));
        co_return co_await commit_annotation_write(std::move(handle));
    }
    if (is_preamble_write_fh(fh)) {
        auto handle = co_await agent_preamble_write_handles.get(fh);
        if (!handle) co_return std::unexpected(Error(EBADF, "invalid preamble write handle"));
        co_return co_await commit_preamble_write(ino, std::move(handle), pid);
    }
    if (is_synthetic_fh(fh)) co_return FsResult<void>{};
    co_return co_await flush_file(ino, fh, pid);
}

// ---- Mappings beside passthrough readers ------------------------------------------------------

FsTask<void> S3Filesystem::take_mapped_writes(std::uint64_t ino, std::uint64_t fh) {
    auto found = file_handles.get(fh);
    if (!found || !(*found)->mapped_backing) co_return FsResult<void>{};
    auto handle = std::move(*found);
    auto mapped = handle->mapped_backing;
    auto look = [mapped] { return BackingStamp::of(mapped->file); };
    auto now = co_await run_blocking(std::move(look));
    if (!now)
        co_return std::unexpected(detail::with_source(EIO, "cannot tell whether a mapping wrote",
                                                      orvek_base::MessageError(now.error().message())));
    bool adopted = false;
    {
        std::lock_guard lock(mapped->mu);
        if (mapped->seen == *now) co_return FsResult<void>{};
        adopted = mapped->adopted;
    }
    // Only what was stored counts as seen: after a failure the release tries again.
    const auto seen = [&] {
        std::lock_guard lock(mapped->mu);
        mapped->seen = *now;
    };
    bool own_writes = false;
    {
        auto state = co_await handle->state.lock();
        own_writes = std::holds_alternative<FileHandleState::Write>(state->v) && !adopted;
    }
    // Bytes written here are not where a mapping of the backing file would put them.
    if (own_writes || handle->is_append) {
        auto kept = co_await keep_mapped_bytes_aside(ino, handle, mapped, now->size);
        if (kept) seen();
        co_return kept;
    }

    for (std::uint64_t offset = 0; offset < now->size;) {
        auto bytes = co_await read_backing(local_io, mapped, offset, std::min(kMappedChunk, now->size - offset));
        if (!bytes) co_return std::unexpected(std::move(bytes.error()));
        auto written = co_await write_file(ino, fh, static_cast<std::int64_t>(offset), std::move(*bytes), {});
        if (!written) co_return std::unexpected(std::move(written.error()));
        if (*written == 0) co_return std::unexpected(Error(EIO, "a write of what a mapping wrote made no progress"));
        offset += *written;
    }
    {
        std::lock_guard lock(mapped->mu);
        mapped->adopted = true;
    }
    // A newer version may have been longer than the backing file.
    auto state = co_await handle->state.lock();
    auto* writer = std::get_if<FileHandleState::Write>(&state->v);
    auto* staged = writer ? std::get_if<UploadState::Staged>(&writer->state.v) : nullptr;
    if (staged && staged->request->size() > now->size) {
        auto resized = co_await resize_staged(ino, staged->request.get(), now->size);
        if (!resized) co_return std::unexpected(std::move(resized.error()));
    }
    seen();
    co_return FsResult<void>{};
}

FsTask<void> S3Filesystem::keep_mapped_bytes_aside(std::uint64_t ino, SharedFileHandle handle,
                                                   std::shared_ptr<MappedBacking> mapped, std::uint64_t size) {
    const auto nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto key = fmt::format("{}{}/mapped/{}-{}", mount_prefix_, superblock::readdir::kLostAndFoundName, ino, nanos);
    ORVEK_ERROR(kTarget, "a handle wrote both through a mapping and with write(); the mapping's bytes are kept aside",
                {{"ino", ino}, {"name", handle->file_name()}, {"key", key}});
    auto started = co_await uploader.start_staged_upload_empty(handle->location.bucket_name(), key, config.staging_dir);
    if (!started)
        co_return std::unexpected(Error(EIO, "cannot keep what a mapping wrote", orvek_base::log::Level::Error,
                                        orvek_base::share_error(std::move(started.error()))));
    auto request = std::move(*started);
    for (std::uint64_t offset = 0; offset < size;) {
        auto bytes = co_await read_backing(local_io, mapped, offset, std::min(kMappedChunk, size - offset));
        if (!bytes) co_return std::unexpected(std::move(bytes.error()));
        const auto len = bytes->size();
        auto written = co_await request->write(offset, std::move(*bytes));
        if (!written)
            co_return std::unexpected(Error(EIO, "cannot keep what a mapping wrote", orvek_base::log::Level::Error,
                                            orvek_base::share_error(std::move(written.error()))));
        offset += len;
    }
    auto done = co_await request->complete();
    if (!done)
        co_return std::unexpected(Error(EIO, "cannot keep what a mapping wrote", orvek_base::log::Level::Error,
                                        orvek_base::share_error(std::move(done.error()))));
    co_return FsResult<void>{};
}

// ---- Flush ---------------------------------------------------------------------------------

FsTask<void> S3Filesystem::flush_file(std::uint64_t ino, std::uint64_t fh, std::uint32_t pid) {
    if (auto taken = co_await take_mapped_writes(ino, fh); !taken) co_return taken;
    auto op_lock = co_await inode_op_locks.lock(ino);
    auto found = file_handles.get(fh);
    if (!found) co_return std::unexpected(Error(EBADF, "invalid file handle"));
    auto handle = std::move(*found);
    logging::record_name(handle->file_name());
    auto state = co_await handle->state.lock();
    if (auto* reader = std::get_if<FileHandleState::Read>(&state->v)) {
        auto flushed = co_await metablock->flush_reader(ino, fh);
        if (!flushed) co_return std::unexpected(Error::from(flushed.error()));
        reader->flushed = true;
        co_return FsResult<void>{};
    }
    auto* writer = std::get_if<FileHandleState::Write>(&state->v);
    if (!writer) co_return FsResult<void>{};
    if (auto* pending = std::get_if<UploadState::PendingWrite>(&writer->state.v); pending && pending->joined) {
        // /proc is read off the run time's threads.
        const bool same = co_await handles::same_process(local_io.executor(), handle->open_pid, pid);
        if (same) {
            auto joined = std::move(*pending->joined);
            pending->joined.reset();
            auto committed = co_await commit_through_writer(ino, std::move(joined));
            if (!committed) co_return committed;
        }
    }
    auto completed = co_await writer->state.complete(metablock, handle, pid, handle->open_pid, fh);
    if (!completed) co_return completed;
    writer->flushed = true;
    co_return FsResult<void>{};
}

FsTask<void> S3Filesystem::commit_through_writer(std::uint64_t ino, Joined joined) {
    auto state = co_await joined.handle->state.lock();
    auto* writer = std::get_if<FileHandleState::Write>(&state->v);
    if (!writer) co_return FsResult<void>{};
    if (const auto* failed = std::get_if<UploadState::Failed>(&writer->state.v))
        co_return std::unexpected(Error(failed->errno_value,
                                        fmt::format("the upload this handle wrote into failed for key {}",
                                                    joined.handle->location.to_string())));
    auto* staged = std::get_if<UploadState::Staged>(&writer->state.v);
    if (!staged || !staged->request->is_dirty() || metablock->active_writer(ino) != joined.fh) co_return FsResult<void>{};
    const auto writer_pid = joined.handle->open_pid;
    co_return co_await writer->state.complete(metablock, joined.handle, writer_pid, writer_pid, joined.fh);
}

// ---- Release -------------------------------------------------------------------------------

}  // namespace orvek_fs::fs
