// Handle states at open and when a handle turns into a writer; copies that keep the readers of
// an unlinked or replaced object reading.

#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "fs/base.hpp"
#include "fs/fs_util.hpp"
#include "object_cache/version_entry.hpp"
#include "orvek_base/log.hpp"

namespace orvek_fs::fs {

namespace asio = boost::asio;
using handles::count_handle;
using handles::DetachedObject;
using handles::LocalCopy;
using handles::StagingHold;
using metablock::InodeError;
using orvek_base::File;
using orvek_base::log::Display;
using orvek_base::log::Level;

namespace {

using detail::kTarget;
// Upper bound of one read in stage_object_copy, and so of the bytes one round of its loop asks for
// and then writes to disk.
constexpr std::uint64_t kCopyReadSize = 8 * 1024 * 1024;

// Reports a failed local file operation as EIO whatever the system code was; the code itself
// survives only as the attached cause.
Error io_error(std::string message, std::error_code code) {
    return Error(EIO, std::move(message), Level::Warn, orvek_base::share_error(object_cache::IoError(code)));
}

// Answer for an inode without a location: it has no bucket or key, so there is nothing to read or
// upload.
Error synthetic_error(std::uint64_t ino) {
    return Error::from(InodeError::operation_not_supported_on_synthetic_inode(ino));
}

}  // namespace

// ---- Initial states --------------------------------------------------------------------------

asio::awaitable<std::expected<FileHandleState, Error>> FileHandleState::create(metablock::NewHandle handle,
                                                                              S3FilesystemBase* fs, bool rdwr) {
    // These references point into the handle parameter, which is taken by value and lives in the
    // coroutine frame, so they stay valid across the suspensions below.
    const auto& lookup = handle.lookup;
    const auto ino = lookup.ino();
    if (!lookup.location) co_return std::unexpected(synthetic_error(ino));
    const auto full_key = lookup.location->full_key().as_str();
    const auto& bucket = lookup.location->bucket_name();
    const auto& stat = lookup.stat();

    // Shared by the plain read and by the fallback of a staged read. The caller passes the stat to
    // use because the fallback has a newer one; E-Tag and size are taken from the same stat so
    // that they describe one version.
    const auto read_of = [&](const auto& at) -> std::expected<FileHandleState, Error> {
        // The read is tied to a version by its E-Tag, so an object without one cannot be opened
        // for reading.
        if (!at.etag) return std::unexpected(Error(EBADF, fmt::format("no E-Tag for inode {}", ino), Level::Warn));
        ObjectId id(full_key, orvek_client::object_client::ETag::from_str(*at.etag));
        auto reader = std::make_shared<orvek_base::async::AsyncMutexed<prefetch::PrefetchGetObject>>(
            fs->prefetcher.prefetch(bucket, std::move(id), at.size));
        count_handle("read", 1);
        return FileHandleState{Read{std::move(reader), std::make_shared<PopulateSlot>(), false, rdwr, std::nullopt, nullptr}};
    };
    if (std::holds_alternative<ReadWriteMode::Read>(handle.mode.v)) co_return read_of(stat);
    if (auto* staged = std::get_if<ReadWriteMode::StagedRead>(&handle.mode.v)) {
        // The blocking job captures its own copy of the path because it runs on another executor.
        auto path = staged->staging_path;
        auto job = [path] { return File::open(path, O_RDONLY); };
        auto file = co_await run_blocking(fs->local_io.executor(), std::move(job));
        if (!file && file.error() == std::errc::no_such_file_or_directory) {
            // The writer finished meanwhile and its staging file is gone: the name holds what
            // it stored (or, had it failed, what was there before).
            auto now = co_await fs->metablock->getattr(ino, true);
            if (!now) co_return std::unexpected(Error::from(now.error()));
            // The new size and E-Tag fit full_key only while the inode still lives at that key. If
            // it has moved, control falls through to the next check, where the missing staging
            // file becomes EIO.
            if (now->location && now->location->full_key().as_str() == full_key) co_return read_of(now->stat());
        }
        if (!file) co_return std::unexpected(io_error("failed to open staging file for concurrent read", file.error()));
        count_handle("staged_read", 1);
        co_return FileHandleState{StagedRead{std::make_shared<File>(std::move(*file)), rdwr}};
    }
    // Needs neither a request to the store nor a local file; only the gauge is counted.
    if (std::holds_alternative<ReadWriteMode::EmptyRead>(handle.mode.v)) {
        count_handle("empty_read", 1);
        co_return FileHandleState{EmptyRead{rdwr}};
    }
    // Write is the one mode left here. std::get throws for a mode that has no branch above, so a
    // new mode needs its own branch before this line.
    const bool is_truncate = std::get<ReadWriteMode::Write>(handle.mode.v).is_truncate;
    // A pending writer starts no upload now. It has no holder yet and only remembers whether it
    // was opened to truncate.
    if (handle.pending_write) {
        count_handle("write", 1);
        co_return FileHandleState{Write{UploadState{UploadState::PendingWrite{std::nullopt, is_truncate}}, false}};
    }
    std::unique_ptr<upload::StagedUploadRequest> request;
    // Old content matters only if it exists and is kept: a 4096-byte object opened without
    // truncation takes this branch with size 4096, while a truncating open, or an object of size
    // 0, starts from an empty staging file.
    if (!is_truncate && stat.size != 0) {
        // An overwrite in place: nothing of the old object is downloaded now.
        std::optional<orvek_client::object_client::ETag> etag;
        if (stat.etag) etag = orvek_client::object_client::ETag::from_str(*stat.etag);
        auto started = co_await fs->uploader.start_staged_upload_deferred_from_existing(
            bucket, full_key, fs->config.staging_dir, stat.size, std::move(etag));
        if (!started)
            co_return std::unexpected(Error(EIO, "deferred staged upload failed to start", Level::Warn,
                                            orvek_base::share_error(std::move(started.error()))));
        request = std::move(*started);
    } else {
        auto started = co_await fs->uploader.start_staged_upload_empty(bucket, full_key, fs->config.staging_dir);
        if (!started)
            co_return std::unexpected(Error(EIO, "staged upload failed to start", Level::Warn,
                                            orvek_base::share_error(std::move(started.error()))));
        request = std::move(*started);
    }
    // An overwrite keeps the file's mode, owner and extended attributes, and what the object
    // holds beside them.
    request->take_attributes(stat);
    // Counted only after the upload has started, so the failure returns above have no count to
    // take back.
    count_handle("write", 1);
    co_return FileHandleState{Write{UploadState{UploadState::Staged{std::move(request)}}, false}};
}

// Picks the state in three steps: a passthrough copy if there is one, otherwise
// FileHandleState::create, and then, for a staged writer, registration of its key and staging path
// in the metablock. A failure here takes back only the gauge; giving up the writer slot is left to
// the caller, as upgrade_read_handle_to_write does with abort_writer.
FsTask<FileHandleState> S3FilesystemBase::build_open_handle_state(std::uint64_t ino, std::uint64_t fh,
                                                                  NewHandle new_handle, bool rdwr,
                                                                  std::stop_token interrupt,
                                                                  std::shared_ptr<const File> fetched) {
    if (!new_handle.lookup.location) co_return std::unexpected(synthetic_error(ino));
    // Beside passthrough readers the file is their copy (see passthrough.hpp): a writer writes
    // it in place, and a reader of the writer's bytes reads it.
    std::optional<FileHandleState> state;
    // A pending writer is excluded because it has no staged request yet; it goes on to create
    // below.
    if (auto* w = std::get_if<ReadWriteMode::Write>(&new_handle.mode.v); w && !new_handle.pending_write) {
        auto request = co_await writer_of_backing(ino, fh, new_handle.lookup, w->is_truncate, std::move(interrupt),
                                                  std::move(fetched));
        if (!request) co_return std::unexpected(std::move(request.error()));
        // A null request is no error: state stays empty and the ordinary path below opens the
        // writer.
        if (*request) {
            (*request)->take_attributes(new_handle.lookup.stat());
            // This branch bypasses create, which otherwise does the counting, so it must count for
            // itself.
            count_handle("write", 1);
            state = FileHandleState{FileHandleState::Write{UploadState{UploadState::Staged{std::move(*request)}}, false}};
        }
    } else if (std::holds_alternative<ReadWriteMode::StagedRead>(new_handle.mode.v)) {
        // The reader gets a duplicate, so it owns its file apart from the shared copy. Without
        // such a copy the writers' staging files must be filled in first: a deferred overwrite has
        // not downloaded the old bytes, and a reader opening the file in create would miss them.
        if (auto copy = backing_of(ino, true)) {
            auto dup = copy->duplicate();
            if (!dup) co_return std::unexpected(io_error("failed to open staging file for concurrent read", dup.error()));
            count_handle("staged_read", 1);
            state = FileHandleState{FileHandleState::StagedRead{std::make_shared<File>(std::move(*dup)), rdwr}};
        } else if (auto r = co_await materialize_writer_for_concurrent_read(ino); !r) {
            co_return std::unexpected(std::move(r.error()));
        }
    }
    if (!state) {
        auto created = co_await FileHandleState::create(std::move(new_handle), this, rdwr);
        if (!created) co_return std::unexpected(std::move(created.error()));
        state = std::move(*created);
    }
    auto* write = std::get_if<FileHandleState::Write>(&state->v);
    auto* request = write ? write->state.staged_request() : nullptr;
    // Readers and pending writers have no staged request and skip this. The path is attached only
    // if the key was, so the single check below covers both calls.
    if (request) {
        auto key_cell = request->shared_key();
        auto attached = co_await metablock->attach_writer_staged_key(ino, fh, std::move(key_cell));
        if (attached) attached = co_await metablock->attach_writer_staging_path(ino, fh, request->staging_path());
        if (!attached) {
            count_handle("write", -1);  // the state built is dropped
            co_return std::unexpected(Error::from(attached.error()));
        }
    }
    co_return std::move(*state);
}

// ---- Turning handles into writers ------------------------------------------------------------

asio::awaitable<std::optional<DetachedObject>> S3FilesystemBase::join_writer(std::uint64_t ino, std::uint64_t fh,
                                                                           FileHandleState* state, Joined holder) {
    // Turns a handle into a pending writer behind the given holder. An object kept for an unlinked
    // or replaced name is handed back to the caller, since the state that held it is overwritten
    // at the end.
    std::optional<DetachedObject> detached;
    // Staged and empty reads count as readers too, so only a state that is already Write clears
    // this.
    bool was_reader = true;
    if (auto* read = std::get_if<FileHandleState::Read>(&state->v)) {
        detached = std::move(read->unlinked);
        // Moving from an optional leaves it engaged, so the reset is what marks the reader as
        // holding nothing.
        read->unlinked.reset();
    } else if (std::holds_alternative<FileHandleState::Write>(state->v)) {
        was_reader = false;
    }
    if (was_reader) {
        // The old gauge name comes from the state itself and must be read before the state is
        // replaced below.
        count_handle(state->gauge_type(), -1);
        count_handle("write", 1);
        // A failure is only logged; the handle becomes a writer all the same.
        if (auto r = co_await metablock->finish_reading(ino, fh); !r)
            ORVEK_WARN(kTarget, "could not remove a joining writer from the reader set",
                       {{"e", Display{r.error().to_string()}}, {"ino", ino}, {"fh", fh}});
    }
    *state = FileHandleState{FileHandleState::Write{UploadState{UploadState::PendingWrite{std::move(holder), false}}, false}};
    co_return detached;
}

// Claims the writer slot in the metablock first and builds the state second, so a failed build has
// to give the slot back. An empty lookup means the wait for it was interrupted.
FsTask<FileHandleState> S3FilesystemBase::upgrade_read_handle_to_write(std::uint64_t ino, std::uint64_t fh,
                                                                       std::stop_token interrupt,
                                                                       std::optional<FetchedVersion> fetched) {
    auto lookup = co_await metablock->upgrade_reader_to_writer(ino, fh, interrupt);
    if (!lookup) co_return std::unexpected(Error::from(lookup.error()));
    if (!*lookup) co_return std::unexpected(detail::upload_interrupted());
    // Must come before the next line, which moves the lookup away.
    auto bytes = fetched_for(fetched, **lookup);
    // An upgrade never truncates: the write starts over the existing content.
    NewHandle handle{std::move(**lookup), ReadWriteMode::write(false), false};
    auto state = co_await build_open_handle_state(ino, fh, std::move(handle), true, std::move(interrupt), std::move(bytes));
    if (!state) {
        // A failed rollback is logged, and the caller still receives the error of the build.
        if (auto r = co_await metablock->abort_writer(ino, fh, true); !r)
            ORVEK_WARN(kTarget, "failed to roll back writer after failed O_RDWR upgrade",
                       {{"abort_err", Display{r.error().to_string()}}, {"ino", ino}, {"fh", fh}});
    }
    co_return state;
}

// Waits the current delay, then doubles it up to 50 ms: after a wait of 20 ms the next ones are
// 40, 50 and 50.
asio::awaitable<void> WriterSlotBackoff::pause() {
    asio::steady_timer timer(co_await asio::this_coro::executor, next_);
    co_await timer.async_wait(asio::use_awaitable);
    next_ = std::min<std::chrono::milliseconds>(next_ * 2, std::chrono::milliseconds(50));
}

// One round of waiting. Success does not mean the slot is free, only that it is time to try again,
// so callers have to loop with the same backoff.
FsTask<void> S3FilesystemBase::wait_for_writer_open_or_close(std::uint64_t ino, WriterSlotBackoff& backoff,
                                                             std::stop_token interrupt) {
    const auto interrupted = [] { return Error(EINTR, "interrupted while waiting for the writer slot", Level::Debug); };
    auto passed = co_await detail::unless_interrupted(inode_op_locks.lock(ino), interrupt);
    if (!passed) co_return std::unexpected(interrupted());
    // An open, close or size change held the inode: the slot may have changed hands. Without
    // one, nothing here will free it; that time is bounded.
    const bool idle = !passed->waited;
    // The inode lock is dropped before the pause; held through it, it would block the very open or
    // close that could free the slot.
    passed.reset();
    if (backoff.note_idle(idle) > writer_slot_idle_limit)
        co_return std::unexpected(Error(EBUSY, fmt::format("inode {} kept another writer for too long", ino)));
    if (!co_await detail::unless_interrupted(backoff.pause(), std::move(interrupt))) co_return std::unexpected(interrupted());
    co_return FsResult<void>{};
}

// Walks the whole handle table and returns a snapshot. The shared pointers keep the handles alive
// while callers suspend, but a handle may change its state meanwhile, so callers look at the state
// again under its lock.
std::vector<std::pair<std::uint64_t, SharedFileHandle>> S3FilesystemBase::open_handles_of(std::uint64_t ino) const {
    std::vector<std::pair<std::uint64_t, SharedFileHandle>> out;
    file_handles.for_each([&](std::uint64_t fh, const SharedFileHandle& h) {
        if (h->ino == ino) out.emplace_back(fh, h);
    });
    return out;
}

// Completes the staging file of each staged writer of the inode. The state lock is held
// throughout, so code that takes it cannot swap the request during the download.
FsTask<void> S3FilesystemBase::materialize_writer_for_concurrent_read(std::uint64_t ino) {
    for (auto& [fh, handle] : open_handles_of(ino)) {
        auto state = co_await handle->state.lock();
        auto* write = std::get_if<FileHandleState::Write>(&state->v);
        auto* request = write ? write->state.staged_request() : nullptr;
        if (!request) continue;
        if (auto r = co_await request->ensure_materialized(); !r) {
            // Keeps the errno of the request instead of a general EIO. The first failure ends the
            // walk, because the reader must not be given an incomplete file.
            Error error(r.error().to_errno(), "deferred staging backfill for concurrent reader failed", Level::Warn,
                        orvek_base::share_error(r.error()));
            ORVEK_WARN(kTarget, "deferred staging backfill for concurrent reader failed",
                       {{"message", Display{error.to_string()}}});
            co_return std::unexpected(std::move(error));
        }
    }
    co_return FsResult<void>{};
}

// ---- Local copies ----------------------------------------------------------------------------

asio::awaitable<std::optional<File>> S3FilesystemBase::open_validated_local(ObjectId id, std::uint64_t size) {
    // Before the double colon the name means the namespace; as the argument it is the member of
    // the same name.
    co_return co_await object_cache::open_version_entry(object_cache, std::move(id), size, local_io.executor());
}

asio::awaitable<std::optional<File>> S3FilesystemBase::open_validated_local(metablock::Lookup lookup, ObjectId id) {
    co_return co_await open_validated_local(std::move(id), lookup.stat().size);
}

// Returns null when the version has no usable id or no local file. The result carries no
// StagingHold, as nothing new is written to the staging directory.
asio::awaitable<std::shared_ptr<LocalCopy>> S3FilesystemBase::local_copy_of(metablock::Lookup lookup) {
    auto id = object_id_of(lookup);
    if (!id) co_return nullptr;
    auto file = co_await open_validated_local(lookup, std::move(*id));
    if (!file) co_return nullptr;
    co_return std::make_shared<LocalCopy>(LocalCopy{std::nullopt, std::move(*file)});
}

FsTask<std::shared_ptr<LocalCopy>> S3FilesystemBase::stage_object_copy(metablock::Lookup lookup,
                                                                      std::stop_token interrupt) {
    const auto ino = lookup.ino();
    if (!lookup.location) co_return std::unexpected(synthetic_error(ino));
    auto id = object_id_of(lookup);
    if (!id) co_return std::unexpected(Error(EIO, "an open object has no usable E-Tag", Level::Warn));
    const auto size = lookup.stat().size;
    // Room for the full size is taken before the file is created, so a lack of space shows before
    // anything is downloaded. Each early return below drops the hold again.
    auto hold = co_await StagingHold::take(object_cache, size);
    if (!hold)
        co_return std::unexpected(
            Error(ENOSPC, "no room under the local directory's size cap to keep an unlinked file for its readers", Level::Warn));

    // Inode 7 at 1500 ns gives "unlinked-7-1500"; a clock before the epoch counts as 0. Should two
    // names collide, O_EXCL fails the second open instead of sharing the file.
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(orvek_base::wall_now().time_since_epoch()).count();
    auto path = config.staging_dir / fmt::format("unlinked-{}-{}", ino, nanos < 0 ? 0 : nanos);
    // A private copy: never through a link, never an existing file, and gone from the
    // directory at once (the descriptor keeps it until the last reader drops it).
    auto job = [path]() -> std::expected<File, std::pair<bool, std::error_code>> {
        auto f = File::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        // The flag tells which step failed, false for the open and true for the unlink, and only
        // selects the message below.
        if (!f) return std::unexpected(std::pair{false, f.error()});
        if (::unlink(path.c_str()) != 0) return std::unexpected(std::pair{true, std::error_code(errno, std::system_category())});
        return std::move(*f);
    };
    auto created = co_await run_blocking(local_io.executor(), std::move(job));
    if (!created) {
        auto [created_file, code] = created.error();
        co_return std::unexpected(io_error(created_file ? "cannot unlink the staged copy" : "cannot stage an unlinked file", code));
    }
    // Shared so that each write job keeps the file open while it runs on the other executor.
    auto file = std::make_shared<File>(std::move(*created));

    auto reader = prefetcher.prefetch(lookup.location->bucket_name(), *id, size);
    // With full reads, 20 MiB are copied from offsets 0, 8 and 16 MiB with 8, 8 and 4 MiB wanted.
    // A size of 0 skips the loop and yields an empty copy.
    for (std::uint64_t offset = 0; offset < size;) {
        auto want = static_cast<std::size_t>(std::min(size - offset, kCopyReadSize));
        // The interrupt is honoured while reading; a write already handed to the executor is
        // awaited to its end.
        auto read = co_await detail::unless_interrupted(reader.read(offset, want), interrupt);
        if (!read) co_return std::unexpected(Error(EINTR, "interrupted while copying an object", Level::Debug));
        auto part = std::move(*read);
        if (!part) {
            // A version the store no longer holds at its key (moved by a rename, or replaced)
            // says so (ESTALE): its caller may find where it is now, or the newer one.
            if (detail::version_gone(part.error()))
                co_return std::unexpected(Error(ESTALE, "the version is no longer where it was opened", Level::Warn,
                                                orvek_base::share_error(std::move(part.error()))));
            co_return std::unexpected(Error(EIO, "reading an unlinked object failed", Level::Warn,
                                            orvek_base::share_error(std::move(part.error()))));
        }
        auto bytes = part->into_bytes();
        if (!bytes) co_return std::unexpected(Error(EIO, "integrity error", Level::Warn, orvek_base::share_error(bytes.error())));
        // An empty part would leave the offset where it is and the loop would never finish.
        if (bytes->empty()) co_return std::unexpected(Error(EIO, "short read staging an unlinked object", Level::Warn));
        auto data = std::move(*bytes);
        // The job copies data instead of moving it, because its size is still needed for the
        // offset.
        auto job = [file, data, offset] { return file->write_all_at(data.span(), offset); };
        auto written = co_await run_blocking(local_io.executor(), std::move(job));
        if (!written) co_return std::unexpected(io_error("staging an unlinked object failed", written.error()));
        // Advances by what arrived, not by what was wanted: 5 MiB out of 8 puts the next read at 5
        // MiB.
        offset += data.size();
    }
    // All writes have been awaited, so the descriptor can leave the shared wrapper for the
    // returned copy, which owns it together with the hold on its space.
    co_return std::make_shared<LocalCopy>(LocalCopy{std::move(*hold), File(file->release())});
}

}  // namespace orvek_fs::fs
