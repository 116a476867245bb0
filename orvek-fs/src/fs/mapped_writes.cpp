// Writes through the mappings of read-write opens beside passthrough readers, which land in the
// readers' backing file. The flush and release of such an open take them as its writes. A
// mapping outlives its open, so after the last of them the inode's later opens and releases,
// its forget and the unmount store what it wrote as a new version of the object, or keep it
// under the lost-and-found prefix when the object came to hold bytes of another origin.

#include <algorithm>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>

#include <fmt/format.h>

#include "fs/fs_util.hpp"
#include "fs/handles.hpp"
#include "fs/records.hpp"
#include "orvek_fs/fs/filesystem.hpp"
#include "orvek_fs/logging.hpp"
#include "orvek_fs/superblock/readdir.hpp"

namespace orvek_fs::fs {

namespace asio = boost::asio;
using detail::kTarget;
using handles::FileHandleState;
using handles::UploadState;
using orvek_base::checksums::StreamingDigest;

namespace {

// The pieces a backing file's bytes are taken in.
constexpr std::uint64_t kMappedChunk = 1 << 20;
// The opening process of the handles that store a mapping's bytes after its open.
constexpr std::uint32_t kOwnPid = 0;

// `len` bytes at `offset`, fed to `digest` when there is one.
asio::awaitable<std::expected<orvek_base::Bytes, Error>> read_backing(const BlockingPool& io,
                                                                     std::shared_ptr<MappedBacking> mapped,
                                                                     std::uint64_t offset, std::uint64_t len,
                                                                     StreamingDigest* digest) {
    auto job = [mapped, offset, len, digest]() -> std::expected<orvek_base::Bytes, std::error_code> {
        std::vector<std::uint8_t> buf(len);
        if (auto r = mapped->file.read_exact_at(buf, offset); !r) return std::unexpected(r.error());
        if (digest) digest->update(buf);
        return orvek_base::Bytes::from_vector(std::move(buf));
    };
    auto read = co_await run_blocking(io.executor(), std::move(job));
    if (!read)
        co_return std::unexpected(
            detail::with_source(EIO, "cannot read what a mapping wrote", orvek_base::MessageError(read.error().message())));
    co_return std::move(*read);
}

// The digest a change feeds with the bytes stored, if it is compared by content.
StreamingDigest* to_feed(BackingChange& change) { return change.digest ? &*change.digest : nullptr; }

// The inode layer no longer knows the object under the inode's name.
bool object_gone(const metablock::InodeError& e) {
    using Kind = metablock::InodeError::Kind;
    return e.kind() == Kind::FileDoesNotExist || e.kind() == Kind::InodeDoesNotExist || e.kind() == Kind::StaleInode;
}

}  // namespace

FsTask<std::optional<BackingChange>> S3Filesystem::look_at_mapped(std::shared_ptr<MappedBacking> mapped) {
    auto look = [mapped] { return look_at_backing(*mapped); };
    auto change = co_await run_blocking(std::move(look));
    if (!change)
        co_return std::unexpected(detail::with_source(EIO, "cannot tell whether a mapping wrote",
                                                      orvek_base::MessageError(change.error().message())));
    co_return std::move(*change);
}

FsTask<void> S3Filesystem::write_backing_through(std::uint64_t ino, std::uint64_t fh,
                                                 std::shared_ptr<MappedBacking> mapped, std::uint64_t size,
                                                 StreamingDigest* digest) {
    for (std::uint64_t offset = 0; offset < size;) {
        auto bytes = co_await read_backing(local_io, mapped, offset, std::min(kMappedChunk, size - offset), digest);
        if (!bytes) co_return std::unexpected(std::move(bytes.error()));
        auto written = co_await write_file(ino, fh, static_cast<std::int64_t>(offset), std::move(*bytes), {});
        if (!written) co_return std::unexpected(std::move(written.error()));
        if (*written == 0) co_return std::unexpected(Error(EIO, "a write of what a mapping wrote made no progress"));
        offset += *written;
    }
    co_return FsResult<void>{};
}

// ---- While read-write opens share the backing file --------------------------------------------

FsTask<void> S3Filesystem::take_mapped_writes(std::uint64_t ino, std::uint64_t fh) {
    auto found = file_handles.get(fh);
    if (!found || !(*found)->mapped_backing) co_return FsResult<void>{};
    auto handle = std::move(*found);
    auto mapped = handle->mapped_backing;
    // No gate here: the inode's looks leave a watch alone while handles share it, and two of
    // those taking the same bytes store them twice at worst; holding it across a write could
    // wait for the writer slot of a handle whose close waits for the gate.
    auto change = co_await look_at_mapped(mapped);
    if (!change) co_return std::unexpected(std::move(change.error()));
    if (!*change) co_return FsResult<void>{};
    auto taken = std::move(**change);
    const auto size = taken.stamp.size;
    bool own_writes = false;
    {
        auto state = co_await handle->state.lock();
        own_writes = std::holds_alternative<FileHandleState::Write>(state->v) &&
                     (!handle->adopted_mapping.load() || handle->wrote_after_adoption.load());
    }
    // Only what was stored counts as seen: after a failure the release tries again. Bytes
    // written here are not where a mapping of the backing file would put them.
    if (own_writes || handle->is_append) {
        auto kept = co_await keep_mapped_bytes_aside(ino, handle->location, mapped, size, to_feed(taken));
        if (kept) mark_taken(*mapped, std::move(taken));
        co_return kept;
    }
    if (auto written = co_await write_backing_through(ino, fh, mapped, size, to_feed(taken)); !written)
        co_return written;
    handle->adopted_mapping.store(true);
    // A newer version may have been longer than the backing file.
    auto state = co_await handle->state.lock();
    auto* writer = std::get_if<FileHandleState::Write>(&state->v);
    auto* staged = writer ? std::get_if<UploadState::Staged>(&writer->state.v) : nullptr;
    if (staged && staged->request->size() > size) {
        auto resized = co_await resize_staged(ino, staged->request.get(), size);
        if (!resized) co_return std::unexpected(std::move(resized.error()));
    }
    mark_taken(*mapped, std::move(taken));
    co_return FsResult<void>{};
}

FsTask<void> S3Filesystem::keep_mapped_bytes_aside(std::uint64_t ino, S3Location where,
                                                   std::shared_ptr<MappedBacking> mapped, std::uint64_t size,
                                                   StreamingDigest* digest) {
    const auto nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto key = fmt::format("{}{}/mapped/{}-{}", mount_prefix_, superblock::readdir::kLostAndFoundName, ino, nanos);
    ORVEK_ERROR(kTarget, "what a mapping wrote would overwrite bytes of another origin; it is kept aside",
                {{"ino", ino}, {"name", where.name()}, {"key", key}});
    auto started = co_await uploader.start_staged_upload_empty(where.bucket_name(), key, config.staging_dir);
    if (!started)
        co_return std::unexpected(Error(EIO, "cannot keep what a mapping wrote", orvek_base::log::Level::Error,
                                        orvek_base::share_error(std::move(started.error()))));
    auto request = std::move(*started);
    for (std::uint64_t offset = 0; offset < size;) {
        auto bytes = co_await read_backing(local_io, mapped, offset, std::min(kMappedChunk, size - offset), digest);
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

asio::awaitable<void> S3Filesystem::leave_mapped_backing(std::uint64_t ino, SharedFileHandle handle) {
    auto mapped = handle->mapped_backing;
    if (!mapped) co_return;
    const bool adopted = handle->adopted_mapping.load() && !handle->wrote_after_adoption.load();
    bool own_writes = false;
    {
        auto state = co_await handle->state.lock();
        own_writes = std::holds_alternative<FileHandleState::Write>(state->v) && !adopted;
    }
    // The version the handle stored from the backing file, after which its mapping's bytes may
    // be stored again; none when the handle stored bytes of its own.
    std::optional<ObjectId> stored;
    if (adopted) {
        if (auto now = co_await metablock->getattr(ino, false)) stored = object_id_of(*now);
    }
    std::lock_guard lock(mapped->mu);
    if (adopted || own_writes) mapped->stored = std::move(stored);
    if (mapped->handles > 0) --mapped->handles;
    mapped->outlived = true;
}

// ---- After the last of them ---------------------------------------------------------------------

FsTask<void> S3Filesystem::store_mapped_backing(std::uint64_t ino, std::shared_ptr<MappedBacking> mapped, bool last) {
    auto gate = co_await mapped->gate.lock();
    std::optional<ObjectId> stored;
    {
        std::lock_guard lock(mapped->mu);
        // The open handles take what it wrote.
        if (mapped->handles > 0) co_return FsResult<void>{};
        stored = mapped->stored;
    }
    auto change = co_await look_at_mapped(mapped);
    if (!change) co_return std::unexpected(std::move(change.error()));
    if (!*change) co_return FsResult<void>{};
    auto taken = std::move(**change);
    const auto size = taken.stamp.size;
    // Another handle writing the file: its release looks again, unless none is to come.
    const bool writing = metablock->active_writer(ino).has_value();
    if (writing && !last) co_return FsResult<void>{};
    bool ours = false;
    if (stored && !writing) {
        auto now = co_await metablock->getattr(ino, true);
        if (!now && !object_gone(now.error())) co_return std::unexpected(Error::from(now.error()));
        ours = now && object_id_of(*now) == stored;
    }
    if (!ours) {
        auto kept = co_await keep_mapped_bytes_aside(ino, mapped->location, mapped, size, to_feed(taken));
        if (kept) mark_taken(*mapped, std::move(taken));
        co_return kept;
    }

    // A new version through the ordinary write path, as a writer's close would store it.
    auto opened = co_await open_to_store(ino, kOwnPid);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    auto written = co_await write_backing_through(ino, *opened, mapped, size, to_feed(taken));
    if (auto done = co_await finish_store(ino, *opened, kOwnPid, std::move(written)); !done) co_return done;
    auto now = co_await metablock->getattr(ino, false);
    {
        std::lock_guard lock(mapped->mu);
        mapped->stored = now ? object_id_of(*now) : std::nullopt;
    }
    mark_taken(*mapped, std::move(taken));
    ORVEK_DEBUG(kTarget, "stored what a mapping wrote after its open's close", {{"ino", ino}, {"size", size}});
    co_return FsResult<void>{};
}

asio::awaitable<bool> S3Filesystem::look_at_mapped_backings(std::uint64_t ino, bool last) {
    bool all = true;
    for (auto& mapped : mapped_backings_of(ino)) {
        auto stored = co_await store_mapped_backing(ino, mapped, last);
        if (stored) continue;
        all = false;
        ORVEK_ERROR(kTarget, "what a mapping wrote could not be stored; the next open, close or the unmount tries again",
                    {{"ino", ino}, {"e", orvek_base::log::Display{stored.error().to_string()}}});
    }
    co_return all;
}

asio::awaitable<void> S3Filesystem::forget_mapped_backings(std::uint64_t ino, std::uint64_t n) {
    // The kernel forgets an inode once nothing maps it any more: the last look at what its
    // mappings wrote, while the inode layer still knows it.
    const bool stored = co_await asio::co_spawn(runtime_.executor(), look_at_mapped_backings(ino, true),
                                                asio::use_awaitable);
    co_await metablock->forget(ino, n);
    auto known = co_await metablock->getattr(ino, false);
    // What could not be stored has its last try at the unmount, kept aside then.
    if (stored && !known && known.error().kind() == metablock::InodeError::Kind::InodeDoesNotExist)
        mapped_backings.erase(ino);
}

asio::awaitable<void> S3Filesystem::finish_mapped_writes() {
    std::vector<std::uint64_t> inos;
    mapped_backings.for_each([&](std::uint64_t ino, const MappedBackings&) { inos.push_back(ino); });
    for (auto ino : inos) (void)co_await look_at_mapped_backings(ino, true);
    mapped_backings.clear();
}

}  // namespace orvek_fs::fs
