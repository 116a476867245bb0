// Flush: buffered handles commit, and the close of an ordinary file by its opening process
// uploads what was written (or arranges the upload); a joined handle commits through its
// writer, and what a mapping beside passthrough readers wrote is taken from the backing file.
//
// Who else stores at a close: the kernel sends FLUSH at the close of every descriptor of an
// open (each duplicate, each copy a forked child inherited: a shell's redirection alone is an
// open, a dup2 and a close) and says nothing of which remain. A close by another process stores
// only what its own process wrote since the last upload, and only where it may be the last
// close able to report that upload: neither the opening process, its own parent, another
// process that wrote since, nor it itself holds a descriptor of the file (/proc tells, see
// holders.hpp). Otherwise the upload is left to those closes, or to the release.

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "blocking.hpp"
#include "fs/fs_util.hpp"
#include "fs/handles.hpp"
#include "fs/holders.hpp"
#include "fs/records.hpp"
#include "orvek_base/metrics.hpp"
#include "orvek_fs/fs/filesystem.hpp"
#include "orvek_fs/logging.hpp"

namespace orvek_fs::fs {

namespace asio = boost::asio;
using detail::kTarget;
using handles::FileHandleState;
using handles::Joined;
using handles::UploadState;

FsTask<void> S3Filesystem::flush(std::uint64_t ino, std::uint64_t fh, std::uint64_t /*lock_owner*/,
                                 std::uint32_t pid, std::stop_token dying, std::stop_token interrupt) {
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
    co_return co_await flush_file(ino, fh, pid, std::move(dying), std::move(interrupt));
}

// ---- Flush ---------------------------------------------------------------------------------

namespace {
Error interrupted_flush() {
    return Error(EINTR, "interrupted while a close's upload holds the file", orvek_base::log::Level::Debug);
}
}  // namespace

FsTask<void> S3Filesystem::flush_file(std::uint64_t ino, std::uint64_t fh, std::uint32_t pid, std::stop_token dying,
                                      std::stop_token interrupt) {
    auto found = file_handles.get(fh);
    if (!found) co_return std::unexpected(Error(EBADF, "invalid file handle"));
    auto handle = std::move(*found);
    logging::record_name(handle->file_name());
    // A process killed while it waits here cannot end before the answer (the kernel waits for
    // a request it has sent), so the waits give way to its death; else the opening process's
    // flush answers with the upload. Another process (a forked child) gives way to its
    // interrupt too: its waits come before it changes anything. The opening process is any
    // thread of it, also once the opening one ended. /proc is read off the run time's threads.
    const bool opener = co_await handles::opened_by(local_io.executor(), *handle, pid);
    const std::stop_token gives_way = opener ? dying : interrupt;
    // Another process's close stores as the opening one's would where it is the last that can
    // report the upload (see the top), so its writes are stored, or their failure told, when
    // close returns.
    const bool stores = opener || co_await others_close_stores(handle, pid);
    // Another process takes nothing mappings wrote, which would make the open a writer behind
    // the back of the process that opened it: that one's close or the release takes them.
    if (opener) {
        // Marked first: of two closes of the process at once, neither leaves them to the other.
        handle->closed_by_opener = true;
        if (auto taken = co_await take_mapped_writes(ino, fh, dying); !taken) co_return taken;
    }
    std::optional<orvek_base::async::KeyedMutex::Guard> op_lock;
    std::optional<orvek_base::async::AsyncMutexed<FileHandleState>::Guard> state;
    for (;;) {
        // Another handle's close holds the inode for the whole of its upload.
        auto locked = co_await detail::unless_interrupted(inode_op_locks.lock(ino), gives_way);
        if (!locked) co_return std::unexpected(interrupted_flush());
        if (auto free = handle->state.try_lock()) {
            op_lock.emplace(std::move(locked->guard));
            state.emplace(std::move(*free));
            break;
        }
        // The handle's own upload (an earlier close's, or one an interrupted open left) holds
        // its state, not the inode, for as long as the store takes: waited for without the
        // inode, whose other calls go on; then both are taken again, inode first as everywhere.
        locked.reset();
        auto upload_done = co_await detail::unless_interrupted(handle->state.lock(), gives_way);
        if (!upload_done) co_return std::unexpected(interrupted_flush());
    }
    if (auto* reader = std::get_if<FileHandleState::Read>(&(*state)->v)) {
        auto flushed = co_await metablock->flush_reader(ino, fh);
        if (!flushed) co_return std::unexpected(Error::from(flushed.error()));
        reader->flushed = true;
        co_return FsResult<void>{};
    }
    auto* writer = std::get_if<FileHandleState::Write>(&(*state)->v);
    if (!writer) co_return FsResult<void>{};
    // What was written so far is this close's to store.
    if (stores) handle->writers.clear();
    if (auto* pending = std::get_if<UploadState::PendingWrite>(&writer->state.v); pending && pending->joined) {
        if (stores) {
            auto committed = co_await commit_through_writer(ino, *pending->joined, gives_way);
            // Interrupted, it stays joined: its release commits what it wrote.
            if (!committed && gives_way.stop_requested()) co_return committed;
            pending->joined.reset();
            if (!committed) co_return committed;
        }
    }
    auto completed = co_await writer->state.complete(metablock, handle, stores, fh);
    if (!completed) co_return completed;
    writer->flushed = true;
    co_return FsResult<void>{};
}

void S3Filesystem::wrote_through(std::uint64_t fh, std::uint32_t pid) {
    if (auto found = file_handles.get(fh)) (*found)->writers.note(pid);
}

asio::awaitable<bool> S3Filesystem::others_close_stores(SharedFileHandle handle, std::uint32_t pid) {
    auto writers = handle->writers.pids();
    if (writers && writers->empty()) co_return false;
    const auto connection = connection_.load(std::memory_order_relaxed);
    auto decide = [handle = std::move(handle), pid, writers = std::move(writers), connection] {
        const auto closer = holders::process_of(pid);
        // Neither who closes nor who opened known: the release stores.
        if (!closer || !handle->open_tgid) return false;
        bool wrote = !writers;
        std::vector<std::uint32_t> may_report{*handle->open_tgid, closer->ppid, closer->tgid};
        for (const auto writer : writers.value_or(std::vector<std::uint32_t>{})) {
            const auto process = writer == pid ? closer : holders::process_of(writer);
            // A thread that ended may have been of this process.
            if (!process || process->tgid == closer->tgid) wrote = true;
            else may_report.push_back(process->tgid);
        }
        if (!wrote) return false;
        // The opening process first: it most often still holds the file.
        const auto on = connection == 0 ? std::nullopt : std::optional<std::uint32_t>(connection);
        for (auto it = may_report.begin(); it != may_report.end(); ++it) {
            if (*it == 0 || std::find(may_report.begin(), it, *it) != it) continue;
            if (holders::holds(*it, handle->ino, on) != holders::Holding::no) return false;
        }
        return true;
    };
    co_return co_await orvek_fs::run_blocking(local_io.executor(), std::move(decide));
}

FsTask<void> S3Filesystem::commit_through_writer(std::uint64_t ino, Joined joined, std::stop_token interrupt) {
    auto locked = co_await detail::unless_interrupted(joined.handle->state.lock(), std::move(interrupt));
    if (!locked) co_return std::unexpected(interrupted_flush());
    auto& state = *locked;
    auto* writer = std::get_if<FileHandleState::Write>(&state->v);
    if (!writer) co_return FsResult<void>{};
    if (const auto* failed = std::get_if<UploadState::Failed>(&writer->state.v))
        co_return std::unexpected(Error(failed->errno_value,
                                        fmt::format("the upload this handle wrote into failed for key {}",
                                                    joined.handle->location.to_string())));
    auto* staged = std::get_if<UploadState::Staged>(&writer->state.v);
    if (!staged || !staged->request->is_dirty() || metablock->active_writer(ino) != joined.fh) co_return FsResult<void>{};
    co_return co_await writer->state.complete(metablock, joined.handle, true, joined.fh);
}

// ---- Release -------------------------------------------------------------------------------

}  // namespace orvek_fs::fs
