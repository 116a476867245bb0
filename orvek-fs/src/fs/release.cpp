// Release: a buffered handle leaves its table and commits, and an ordinary file's handle
// finishes whatever it still owes; objects moved aside for open readers go with their last one.

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "fs/fs_util.hpp"
#include "fs/handles.hpp"
#include "fs/records.hpp"
#include "orvek_base/metrics.hpp"
#include "orvek_fs/fs/filesystem.hpp"
#include "orvek_fs/logging.hpp"

namespace orvek_fs::fs {

namespace asio = boost::asio;
using detail::kTarget;
using handles::DetachedObject;
using handles::FileHandleState;
using handles::Joined;
using handles::UploadState;

namespace {

void count_handle_down(const char* type) { handles::count_handle(type, -1.0); }

}  // namespace

// Buffered handles end in success here: one already gone from its table has nothing left to
// commit, and a failed commit is only logged. Synthetic and ordinary handles report an unknown
// number as EBADF.
FsTask<void> S3Filesystem::release(std::uint64_t ino, std::uint64_t fh, std::int32_t /*flags*/,
                                   std::optional<std::uint64_t> /*lock_owner*/, bool /*flush*/) {
    ORVEK_TRACE(kTarget, fmt::format("fs:release with ino {} fh {}", ino, fh));
    // A buffered handle leaves its table before its commit, so that a slow store holds up no
    // other open or release of such handles.
    if (is_annotation_write_fh(fh)) {
        auto handle = co_await annotation_write_handles.remove(fh);
        if (!handle) co_return FsResult<void>{};
        if (auto committed = co_await commit_annotation_write(std::move(handle)); !committed)
            ORVEK_ERROR(kTarget, "annotation commit failed during release (not surfaced to caller)",
                        {{"fh", fh}, {"ino", ino}, {"error", orvek_base::log::Display{committed.error().to_string()}}});
        co_return FsResult<void>{};
    }
    if (is_preamble_write_fh(fh)) {
        auto handle = co_await agent_preamble_write_handles.remove(fh);
        if (!handle) co_return FsResult<void>{};
        if (auto committed = co_await commit_preamble_write(ino, std::move(handle), 0); !committed)
            ORVEK_ERROR(kTarget, "preamble write commit failed during release (not surfaced to caller)",
                        {{"fh", fh}, {"ino", ino}, {"error", orvek_base::log::Display{committed.error().to_string()}}});
        co_return FsResult<void>{};
    }
    if (is_synthetic_fh(fh)) {
        auto removed = co_await synthetic_handles.remove(fh);
        if (!removed)
            co_return std::unexpected(Error(EBADF, "invalid synthetic file handle"));
        co_return FsResult<void>{};
    }
    // Fetched before release_file takes it out of the table, since the mapping step below still
    // needs it. That step runs whether or not the release succeeds.
    auto found = file_handles.get(fh);
    auto released = co_await release_file(ino, fh);
    // A mapping of the handle outlives it: from now on the inode's opens and closes look.
    if (found) leave_mapped_backing(*found);
    (void)co_await look_at_mapped_backings(ino, false);
    co_return released;
}

// Ends a handle according to its state: Read and StagedRead finish a reader, a writer is flushed
// and released, and an EmptyRead goes one way or the other as materialize_empty_on_release
// decides.
FsTask<void> S3Filesystem::release_file(std::uint64_t ino, std::uint64_t fh) {
    // The last look at a mapping's writes; what fails here is logged, the release goes on.
    if (auto taken = co_await take_mapped_writes(ino, fh); !taken)
        ORVEK_ERROR(kTarget, "what a mapping wrote could not be stored",
                    {{"ino", ino}, {"fh", fh}, {"e", orvek_base::log::Display{taken.error().to_string()}}});
    // Held to the end, so the removal from the table and the inode layer's calls are one step to
    // whoever else takes this inode's lock.
    auto op_lock = co_await inode_op_locks.lock(ino);
    co_await count_down_io_mode(ino, fh);
    // Taking the handle out settles who releases it: a second release of the same number finds
    // nothing and gets EBADF, so no reader or writer is finished twice.
    auto removed = file_handles.take(fh);
    if (!removed) co_return std::unexpected(Error(EBADF, "invalid file handle"));
    auto handle = std::move(*removed);
    logging::record_name(handle->file_name());
    auto state = co_await handle->state.lock();

    // `reader` points into the locked state, so what is needed later is copied or moved out before
    // the lock goes.
    if (auto* reader = std::get_if<FileHandleState::Read>(&state->v)) {
        auto populate_cell = reader->populate;
        auto unlinked = std::move(reader->unlinked);
        // A moved-from optional still counts as holding a value; the reset makes it truly empty.
        reader->unlinked.reset();
        state.release();
        std::optional<PopulateState> populate;
        {
            // The inner scope drops the cell's lock before finish_populate runs, and the emptied
            // cell leaves nobody else a populate to finish.
            auto cell = co_await populate_cell->lock();
            populate = std::move(*cell);
            cell->reset();
        }
        count_handle_down("read");
        co_await finish_populate(std::move(populate), fh);
        auto finished = co_await metablock->finish_reading(ino, fh);
        // The handle is gone whatever the inode layer says: its hold on a moved-aside object too.
        co_await reclaim_detached(std::move(unlinked));
        if (!finished) co_return std::unexpected(Error::from(finished.error()));
        co_return FsResult<void>{};
    }
    if (std::holds_alternative<FileHandleState::StagedRead>(state->v)) {
        state.release();
        count_handle_down("staged_read");
        auto finished = co_await metablock->finish_reading(ino, fh);
        if (!finished) co_return std::unexpected(Error::from(finished.error()));
        co_return FsResult<void>{};
    }
    if (std::holds_alternative<FileHandleState::EmptyRead>(state->v)) {
        // There are three outcomes: an error, an empty optional, or a write state. The first two
        // end the handle as a reader; the third replaces the handle's state and goes on through
        // the writer's steps below.
        auto materialized = co_await materialize_empty_on_release(ino, fh, handle);
        count_handle_down("empty_read");
        if (!materialized || !*materialized) {
            state.release();
            auto finished = co_await metablock->finish_reading(ino, fh);
            if (!materialized) {
                // Only one error can be returned, and the materialization's takes precedence; the
                // reader's is logged.
                if (!finished)
                    ORVEK_WARN(kTarget, "failed to release the reader after a failed empty-create materialization",
                               {{"cleanup", orvek_base::log::Display{finished.error().to_string()}},
                                {"ino", ino},
                                {"fh", fh}});
                co_return std::unexpected(std::move(materialized.error()));
            }
            if (!finished) co_return std::unexpected(Error::from(finished.error()));
            co_return FsResult<void>{};
        }
        *state = std::move(**materialized);
    }

    // Kept rather than returned at once: after a failed commit the writer must still be flushed
    // and released. An error from those steps is returned in its place.
    FsResult<void> pending_result;
    if (auto* writer = std::get_if<FileHandleState::Write>(&state->v)) {
        if (auto* pending = std::get_if<UploadState::PendingWrite>(&writer->state.v); pending && pending->joined) {
            // Moved out and reset before the commit, so that the flush below does not find the
            // same content still pending.
            auto joined = std::move(*pending->joined);
            pending->joined.reset();
            pending_result = co_await commit_through_writer(ino, std::move(joined));
        }
    }
    // The flush gets the handle through the hook, and an upload may have to be waited for; the
    // state lock is not held over either.
    state.release();
    metablock::PendingUploadHook hook(metablock, handle, fh);
    auto waiting = co_await metablock->flush_writer(ino, fh, std::move(hook));
    if (!waiting) co_return std::unexpected(Error::from(waiting.error()));
    std::optional<metablock::UploadOutcome> uploaded;
    if (*waiting) uploaded = co_await (*waiting)->wait_for_completion();
    // The writer is released before the upload's outcome is looked at, so a failed upload does not
    // by itself keep the writer on the inode.
    auto released = co_await metablock->release_writer(ino, fh);
    if (!released) co_return std::unexpected(Error::from(released.error()));
    count_handle_down("write");
    if (uploaded) {
        if (!*uploaded) co_return std::unexpected(Error::from(uploaded->error()));
        ORVEK_DEBUG(kTarget, "upload completed during release", {{"ino", ino}, {"fh", fh}});
    }
    co_return pending_result;
}

// An empty result leaves the handle a reader. A new state is returned rather than stored:
// release_file holds the state's lock and puts it in place.
FsTask<std::optional<FileHandleState>> S3Filesystem::materialize_empty_on_release(std::uint64_t ino, std::uint64_t fh,
                                                                                 SharedFileHandle /*handle*/) {
    auto unopened = co_await metablock->is_unopened_and_linked(ino);
    if (!unopened) co_return std::unexpected(Error::from(unopened.error()));
    if (!*unopened) co_return std::optional<FileHandleState>{};
    auto upgraded = co_await upgrade_read_handle_to_write(ino, fh);
    if (!upgraded) co_return std::unexpected(std::move(upgraded.error()));
    co_return std::optional<FileHandleState>(std::move(*upgraded));
}

namespace {

// Takes the metablock and the key by value, so it can run in the background after its caller has
// gone, as share_orphan starts it.
asio::awaitable<void> delete_orphan(metablock::SharedMetablock metablock, std::string key) {
    auto deleted = co_await metablock->delete_orphan(key);
    if (!deleted)
        ORVEK_WARN(kTarget, "could not delete an orphaned object",
                   {{"e", orvek_base::log::Display{deleted.error().to_string()}}, {"key", key}});
}

}  // namespace

asio::awaitable<void> S3Filesystem::reclaim_detached(std::optional<DetachedObject> detached) {
    if (!detached) co_return;
    auto* orphan = std::get_if<0>(&detached->v);
    if (!orphan) co_return;  // a copy closes (and gives its space back) with its last reference
    // give_up hands back the object only where it is to be deleted here, by the last holder.
    // `orphan` points into `detached` and must not be used after the reset.
    auto last = std::move(*orphan).give_up();
    detached.reset();
    if (last) co_await delete_orphan(metablock, std::move(last->key));
}

// The callback holds its own copies of the metablock and the runtime instead of `this`, so it does
// not need the filesystem object to be there still.
handles::OrphanRef S3Filesystem::share_orphan(metablock::OrphanObject orphan) {
    // A reference that goes without reclaim_detached (a handle dropped unreleased at unmount)
    // still deletes the object, in the background; the next mount's sweep is the last resort.
    auto abandoned = [metablock = metablock, runtime = runtime_](metablock::OrphanObject object) noexcept {
        // The callback is noexcept, so an exception leaving it would end the process; one thrown
        // while starting the task is logged instead.
        try {
            (void)runtime.spawn(delete_orphan(metablock, std::move(object.key)), "deleting an orphaned object");
        } catch (...) {
            orvek_base::log_task_exception("deleting an orphaned object", std::current_exception());
        }
    };
    return handles::OrphanRef(std::move(orphan), std::move(abandoned));
}

}  // namespace orvek_fs::fs
