// What mappings of opens beside passthrough readers write lands in the inode's one local copy
// (see passthrough.hpp). The flush and release of an open that can write record it in the
// writer of the copy, which then uploads it, each byte at its offset (also for an appending
// open: appending is write()'s). A mapping outlives its open, so after the last of them the
// inode's later opens and releases, its forget and the unmount store what it wrote as a new
// version of the object, or keep it under the lost-and-found prefix when the object came to hold
// bytes of another origin, until a look finds no writable mapping left and ends the watch.
//
// Who takes them: which open a mapping came from cannot be told, and it outlives its open's close.
// A close (a flush by the opening process, from any of its threads) takes them when its open
// wrote itself, or when no other open of that process sharing the watch is left that it has not
// closed: the process's last close stores them and reports a failure, an earlier close that wrote
// nothing leaves them. A flush by another process (a forked child) takes nothing. A release takes
// them by the same rule and logs a failure.

#include <algorithm>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>

#include <fmt/format.h>

#include "fs/fs_util.hpp"
#include "fs/handles.hpp"
#include "fs/records.hpp"
#include "orvek_client/object_client/etag_match.hpp"
#include "orvek_fs/fs/filesystem.hpp"
#include "orvek_fs/logging.hpp"
#include "orvek_fs/superblock/lost_and_found.hpp"
#include "orvek_base/strand.hpp"

namespace orvek_fs::fs {

namespace asio = boost::asio;
using detail::kTarget;
using handles::FileHandleState;
using handles::UploadState;

namespace {

// The pieces a copy's bytes are taken in.
constexpr std::uint64_t kMappedChunk = 1 << 20;
// The opening process of the handles that store a mapping's bytes after its open.
constexpr std::uint32_t kOwnPid = 0;

// `len` bytes of the watched copy at `offset`, fed to `digest`.
asio::awaitable<std::expected<orvek_base::Bytes, Error>> read_backing(const BlockingPool& io,
                                                                     std::shared_ptr<MappedBacking> mapped,
                                                                     std::uint64_t offset, std::uint64_t len,
                                                                     orvek_base::checksums::StreamingDigest* digest) {
    auto job = [mapped, offset, len, digest]() -> std::expected<orvek_base::Bytes, std::error_code> {
        std::vector<std::uint8_t> buf(len);
        if (auto r = mapped->file.read_exact_at(buf, offset); !r) return std::unexpected(r.error());
        digest->update(buf);
        return orvek_base::Bytes::from_vector(std::move(buf));
    };
    auto read = co_await run_blocking(io.executor(), std::move(job));
    if (!read)
        co_return std::unexpected(
            detail::with_source(EIO, "cannot read what a mapping wrote", orvek_base::MessageError(read.error().message())));
    co_return std::move(*read);
}

// Whether one of `opens` but `fh` shares the watch of `handle`, opened by the same process,
// which has not closed it yet.
bool another_open_of_process(const std::vector<std::pair<std::uint64_t, SharedFileHandle>>& opens, std::uint64_t fh,
                             const FileHandle& handle) {
    return std::ranges::any_of(opens, [&](const auto& open) {
        const auto& [other_fh, other] = open;
        return other_fh != fh && other->mapped_backing == handle.mapped_backing && !other->closed_by_opener.load() &&
               handles::same_opener(*other, handle);
    });
}

// The inode layer no longer knows the object under the inode's name.
bool object_gone(const metablock::InodeError& e) {
    using Kind = metablock::InodeError::Kind;
    return e.kind() == Kind::FileDoesNotExist || e.kind() == Kind::InodeDoesNotExist || e.kind() == Kind::StaleInode;
}

}  // namespace

FsTask<std::optional<BackingBytes>> S3Filesystem::look_at_mapped(std::shared_ptr<MappedBacking> mapped) {
    auto look = [mapped] { return look_at_backing(*mapped); };
    auto change = co_await run_blocking_apart(runtime_.blocking_executor(), std::move(look));
    if (!change)
        co_return std::unexpected(detail::with_source(EIO, "cannot tell whether a mapping wrote",
                                                      orvek_base::MessageError(change.error().message())));
    co_return std::move(*change);
}

FsTask<BackingBytes> S3Filesystem::write_backing_through(std::uint64_t ino, std::uint64_t fh,
                                                         std::shared_ptr<MappedBacking> mapped, std::uint64_t size,
                                                         std::stop_token interrupt) {
    auto digest = backing_digest();
    for (std::uint64_t offset = 0; offset < size;) {
        auto bytes = co_await read_backing(local_io, mapped, offset, std::min(kMappedChunk, size - offset), &digest);
        if (!bytes) co_return std::unexpected(std::move(bytes.error()));
        auto written =
            co_await write_file(ino, fh, static_cast<std::int64_t>(offset), std::move(*bytes), false, interrupt);
        if (!written) co_return std::unexpected(std::move(written.error()));
        if (*written == 0) co_return std::unexpected(Error(EIO, "a write of what a mapping wrote made no progress"));
        offset += *written;
    }
    co_return BackingBytes{size, digest.finalize()};
}

FsTask<std::optional<BackingBytes>> S3Filesystem::store_through(std::uint64_t ino, std::uint64_t fh,
                                                                std::shared_ptr<MappedBacking> mapped,
                                                                std::uint64_t size, std::stop_token interrupt) {
    orvek_base::Bytes none;
    auto noted = co_await write_file(ino, fh, 0, std::move(none), false, interrupt, &mapped->file);
    if (!noted) co_return std::unexpected(std::move(noted.error()));
    if (*noted > 0) co_return std::optional<BackingBytes>{};
    // The writer writes a staging file of its own: the copy's bytes are written into it, and
    // it takes the copy's length (a newer version may have been longer).
    auto written = co_await write_backing_through(ino, fh, mapped, size, std::move(interrupt));
    if (!written) co_return std::unexpected(std::move(written.error()));
    if (auto found = file_handles.get(fh)) {
        auto state = co_await (*found)->state.lock();
        auto* writer = std::get_if<FileHandleState::Write>(&state->v);
        auto* staged = writer ? std::get_if<UploadState::Staged>(&writer->state.v) : nullptr;
        if (staged && staged->request->size() > size) {
            auto resized = co_await resize_staged(ino, staged->request.get(), size);
            if (!resized) co_return std::unexpected(std::move(resized.error()));
        }
    }
    co_return std::optional<BackingBytes>(std::move(*written));
}

// ---- While opens that can write share the copy ----------------------------------------------------

FsTask<void> S3Filesystem::take_mapped_writes(std::uint64_t ino, std::uint64_t fh, std::stop_token interrupt) {
    auto found = file_handles.get(fh);
    if (!found || !(*found)->mapped_backing) co_return FsResult<void>{};
    auto mapped = (*found)->mapped_backing;
    // No gate here: the inode's looks leave a watch alone while handles share it, and two of
    // those taking the same bytes store them twice at worst; holding it across a write could
    // wait for the writer slot of a handle whose close waits for the gate.
    auto change = co_await look_at_mapped(mapped);
    if (!change) co_return std::unexpected(std::move(change.error()));
    if (!*change) co_return FsResult<void>{};
    // While another open of its process is left, an open that wrote nothing itself leaves them
    // (see the top), as does an interrupted wait for the open's state.
    if (another_open_of_process(open_handles_of(ino), fh, **found)) {
        auto state = co_await detail::unless_interrupted((*found)->state.lock(), interrupt);
        if (!state || !std::holds_alternative<FileHandleState::Write>((*state)->v)) co_return FsResult<void>{};
    }
    // Only what was stored counts as taken: after a failure the release tries again.
    auto stored = co_await store_through(ino, fh, mapped, (*change)->size, std::move(interrupt));
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    if (*stored) mapped->mark_taken(std::move(**stored));
    co_return FsResult<void>{};
}

FsTask<BackingBytes> S3Filesystem::keep_mapped_bytes_aside(std::uint64_t ino, S3Location where,
                                                           std::shared_ptr<MappedBacking> mapped, std::uint64_t size) {
    auto key = superblock::lost_and_found::new_key(mount_prefix_, superblock::lost_and_found::Part::Kept, mount_id_, ino);
    ORVEK_ERROR(kTarget, "what a mapping wrote would overwrite bytes of another origin; it is kept aside",
                {{"ino", ino}, {"name", where.name()}, {"key", key}});
    auto started = co_await uploader.start_staged_upload_empty(where.bucket_name(), key, config.staging_dir);
    if (!started)
        co_return std::unexpected(Error(EIO, "cannot keep what a mapping wrote", orvek_base::log::Level::Error,
                                        orvek_base::share_error(std::move(started.error()))));
    auto request = std::move(*started);
    auto digest = backing_digest();
    for (std::uint64_t offset = 0; offset < size;) {
        auto bytes = co_await read_backing(local_io, mapped, offset, std::min(kMappedChunk, size - offset), &digest);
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
    co_return BackingBytes{size, digest.finalize()};
}

void S3Filesystem::leave_mapped_backing(const SharedFileHandle& handle) {
    if (handle->mapped_backing) (void)handle->mapped_backing->leave();
}

// ---- After the last of them ---------------------------------------------------------------------

FsTask<void> S3Filesystem::store_mapped_backing(std::uint64_t ino, std::shared_ptr<MappedBacking> mapped, bool last) {
    auto gate = co_await mapped->gate.lock();
    // The open handles take what it wrote; an ended watch has nothing left to take.
    if (!mapped->unshared()) co_return FsResult<void>{};
    // Asked before the look: a mapping gone by then wrote nothing after it, so once what the
    // look finds is stored the watch ends.
    const bool mapping_left = co_await mapping_may_remain(mapped);
    auto seen = mapped->unshared();
    if (!seen) co_return FsResult<void>{};
    // What the store holds of the file, as the mount's own changes of the copy (a size change
    // by path) have recorded it up to the look.
    const auto stored = mapped->stored();
    // Whether the look still speaks for the file: an open that shared the watch since, or a
    // writer's upload of the copy, made it stale (that writer stored the bytes, or a later look
    // takes them).
    const auto current = [&] { return mapped->unchanged_since(*seen); };
    const auto done = [&]() -> FsResult<void> {
        if (!mapping_left && current()) end_watch(ino, mapped);
        return {};
    };
    // Records what this look stored, which keeps it current unless something else moved.
    const auto take = [&](BackingBytes bytes, std::optional<std::optional<ObjectId>> now_stored) {
        return mapped->look_stored(*seen, std::move(bytes), std::move(now_stored));
    };
    auto change = co_await look_at_mapped(mapped);
    if (!change) co_return std::unexpected(std::move(change.error()));
    if (!*change) co_return done();
    const auto size = (*change)->size;
    if (!current()) co_return FsResult<void>{};
    // Another handle writing the file: its release looks again, unless none is to come.
    const bool writing = metablock->active_writer(ino).has_value();
    if (writing && !last) co_return FsResult<void>{};
    bool ours = false;
    if (stored && !writing) {
        auto now = co_await metablock->getattr(ino, true);
        if (!now && !object_gone(now.error())) co_return std::unexpected(Error::from(now.error()));
        ours = now && object_id_of(*now) == stored;
    }
    if (!current()) co_return FsResult<void>{};
    if (!ours) {
        auto kept = co_await keep_mapped_bytes_aside(ino, mapped->location, mapped, size);
        if (!kept) co_return std::unexpected(std::move(kept.error()));
        take(std::move(*kept), std::nullopt);
        co_return done();
    }

    // A new version through the ordinary write path, as a writer's close would store it. A
    // handle that took the writer slot since the look stores the copy itself, or looks again.
    auto opened = co_await open_to_store(ino, kOwnPid, true);
    if (!opened && opened.error().to_errno() == EBUSY) co_return FsResult<void>{};
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    // The writer slot is this store's now: nothing else changes the file until it is done.
    if (!current()) co_return co_await finish_store(ino, *opened, kOwnPid, FsResult<void>{});
    auto written = co_await store_through(ino, *opened, mapped, size);
    FsResult<void> through;
    if (!written) through = std::unexpected(std::move(written.error()));
    if (auto finished = co_await finish_store(ino, *opened, kOwnPid, std::move(through)); !finished) co_return finished;
    if (*written) {
        // Written through a staging file of the handle's own, whose upload knew nothing of the copy.
        // Its tag is the inode's until the next await; a getattr may ask the store, which another
        // client may have changed since.
        const auto uploaded = metablock->cached_etag(ino);
        auto now = co_await metablock->getattr(ino, false);
        auto id = now ? object_id_of(*now) : std::nullopt;
        const bool ours_now = id && uploaded && orvek_client::object_client::same_optional_tag(now->stat().etag, uploaded);
        // The copy is that version (what a mapping writes later, the next look takes): a writer
        // of it then starts from it as it is, never rewriting it.
        if (take(std::move(**written), id) && ours_now) copy_holds(ino, *mapped, std::move(*id));
    }
    ORVEK_DEBUG(kTarget, "stored what a mapping wrote after its open's close", {{"ino", ino}, {"size", size}});
    co_return done();
}

asio::awaitable<bool> S3Filesystem::mapping_may_remain(std::shared_ptr<MappedBacking> mapped) {
    const bool just_left = mapped->take_just_left();
    // The kernel lets go of a closed open's file a moment after it sends the release: just after
    // the last release, a file that still seems open for writing is asked about a few times more.
    WriterSlotBackoff backoff;
    const int tries = just_left ? 7 : 1;
    for (int i = 0; i < tries; ++i) {
        if (i > 0) co_await backoff.pause();
        auto probe = [mapped] { return may_be_mapped_writable(*mapped); };
        if (!co_await run_blocking(std::move(probe))) co_return false;
    }
    co_return true;
}

asio::awaitable<bool> S3Filesystem::look_at_mapped_backings(std::uint64_t ino, bool last) {
    bool all = true;
    for (auto& mapped : mapped_backings_of(ino)) {
        auto stored = co_await store_mapped_backing(ino, mapped, last);
        if (stored) continue;
        all = false;
        ORVEK_ERROR(kTarget, "what a mapping wrote could not be stored; the next open, close or the unmount tries again",
                    {{"ino", ino}, {"name", mapped->location.name()}, {"e", orvek_base::log::Display{stored.error().to_string()}}});
    }
    co_return all;
}

asio::awaitable<bool> S3Filesystem::look_at_mapped_backings_apart(std::uint64_t ino, std::stop_token interrupt) {
    if (mapped_backings_of(ino).empty()) co_return true;
    struct Counted {
        S3Filesystem* fs;
        ~Counted() {
            if (--fs->looks_apart_ == 0) fs->looks_apart_ended_.notify_waiters();
        }
    };
    auto look = [](S3Filesystem* fs, std::uint64_t ino, orvek_base::async::Sender<bool> tx) -> asio::awaitable<void> {
        Counted counted{fs};
        tx.send(co_await fs->look_at_mapped_backings(ino, false));
    };
    auto [tx, rx] = orvek_base::async::oneshot<bool>();
    ++looks_apart_;
    if (!runtime_.spawn(look(this, ino, std::move(tx)), "storing what a mapping wrote")) {
        Counted uncounted{this};
        (void)co_await look_at_mapped_backings(ino, false);
        co_return true;
    }
    auto looked = co_await detail::unless_interrupted(rx.receive(), std::move(interrupt));
    co_return looked.has_value();
}

asio::awaitable<void> S3Filesystem::forget_mapped_backings(std::uint64_t ino, std::uint64_t n) {
    // The kernel forgets an inode once nothing maps it any more: the last look at what its
    // mappings wrote, while the inode layer still knows it.
    const bool stored = co_await asio::co_spawn(orvek_base::task_strand(runtime_.executor()), look_at_mapped_backings(ino, true),
                                                asio::use_awaitable);
    co_await metablock->forget(ino, n);
    auto known = co_await metablock->getattr(ino, false);
    // What could not be stored has its last try at the unmount, kept aside then.
    if (stored && !known && known.error().kind() == metablock::InodeError::Kind::InodeDoesNotExist)
        mapped_backings.erase(ino);
}

asio::awaitable<void> S3Filesystem::finish_mapped_writes() {
    // Looks that interrupted opens left running end first.
    for (auto seen = looks_apart_ended_.epoch(); looks_apart_.load() > 0; seen = looks_apart_ended_.epoch())
        co_await looks_apart_ended_.async_wait_changed(seen, asio::use_awaitable);
    std::vector<std::uint64_t> inos;
    mapped_backings.for_each([&](std::uint64_t ino, const MappedBackings&) { inos.push_back(ino); });
    for (auto ino : inos) (void)co_await look_at_mapped_backings(ino, true);
    mapped_backings.clear();
}

}  // namespace orvek_fs::fs
