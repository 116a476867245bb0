// Writes of ordinary files: into the staging file of the inode's single writer. A handle that
// may write takes the writer slot at its first write (a read-write reader is upgraded, a
// pending writer promoted) or, while another handle holds the slot, writes through that
// handle's staging file and joins it. What a mapping changed in the local copy that a writer
// writes in place takes the same road, as word that the copy changed.

#include <fcntl.h>

#include <fmt/format.h>

#include "fs/fs_util.hpp"
#include "fs/handles.hpp"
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
using orvek_base::Bytes;

namespace {

void count_handle_down(const char* type) { handles::count_handle(type, -1.0); }

// Counts a first write of the inode as fetching until it is dropped.
class FetchingFirstWrite {
public:
    // The constructor announces the fetch and the destructor ends it, so each way out of
    // write_file, an error's co_return included, takes the count back. Copying is off because a
    // copy would end the same fetch twice.
    FetchingFirstWrite(S3FilesystemBase& fs, std::uint64_t ino) : fs_(fs), ino_(ino) { fs_.first_write_fetches(ino_); }
    FetchingFirstWrite(const FetchingFirstWrite&) = delete;
    FetchingFirstWrite& operator=(const FetchingFirstWrite&) = delete;
    ~FetchingFirstWrite() { fs_.first_write_fetched(ino_); }

private:
    S3FilesystemBase& fs_;
    std::uint64_t ino_;
};

}  // namespace

// Answers whether a first write has to fetch a newer version first. Without a cached version, or
// without a readers' copy of the inode, there is nothing to compare and the answer is false.
bool S3Filesystem::copy_lags_behind(std::uint64_t ino) {
    // The inode's version as the writer slot gives it, against the readers' copy; read only,
    // as the copy's owner decides again when the slot is taken.
    const auto etag = metablock->cached_etag(ino);
    if (!etag) return false;
    auto copy = copies.get(ino);
    return copy && copy->lags_behind(*etag);
}

// True for the states that may write but hold no slot: readers opened read-write, a pending
// writer, and a writer whose upload completed. A staged writer gives false and write_file goes
// straight to the write; a read-only reader gives false too and then fails there with EBADF, as it
// is no Write state.
bool S3Filesystem::wants_writer_slot(const FileHandleState& state) {
    if (const auto* r = std::get_if<FileHandleState::Read>(&state.v)) return r->rdwr;
    if (const auto* e = std::get_if<FileHandleState::EmptyRead>(&state.v)) return e->rdwr;
    if (const auto* s = std::get_if<FileHandleState::StagedRead>(&state.v)) return s->rdwr;
    if (const auto* w = std::get_if<FileHandleState::Write>(&state.v))
        return std::holds_alternative<UploadState::PendingWrite>(w->state.v) ||
               std::holds_alternative<UploadState::Completed>(w->state.v);
    return false;
}

// Gives the slot's holder only while its handle is still in file_handles. A holder without a
// handle counts as none here, though writer_slot_taken still sees it, so write_file then tries a
// claim and waits if that fails.
std::optional<std::pair<std::uint64_t, SharedFileHandle>> S3Filesystem::other_active_writer(std::uint64_t ino,
                                                                                              std::uint64_t fh) {
    const auto writer = metablock->active_writer(ino);
    if (!writer || *writer == fh) return std::nullopt;
    auto handle = file_handles.get(*writer);
    if (!handle) return std::nullopt;
    return std::pair(*writer, std::move(*handle));
}

// Looks at the slot alone. write_file asks this after a failed claim or reactivation: held by
// another handle means wait and retry, otherwise the failure goes to the caller.
bool S3Filesystem::writer_slot_taken(std::uint64_t ino, std::uint64_t fh) {
    const auto writer = metablock->active_writer(ino);
    return writer && *writer != fh;
}

// Each round locks the handle's state and decides from it afresh, because the waits and the
// download let go of the state and other calls may change it meanwhile. A round ends with bytes
// written, into the own staging file or the holder's, with an error, or with the state released
// and another try.
FsTask<std::uint32_t> S3Filesystem::write_file(std::uint64_t ino, std::uint64_t fh, std::int64_t offset, Bytes data,
                                               bool may_append, std::stop_token interrupt,
                                               const orvek_base::File* in_place) {
    auto found = file_handles.get(fh);
    if (!found) co_return std::unexpected(Error(EBADF, "invalid file handle"));
    auto handle = std::move(*found);
    // Both must agree: with may_append false the write is no append, even on a handle opened for
    // appending.
    const bool append = may_append && handle->is_append;
    logging::record_name(handle->file_name());
    std::optional<DetachedObject> detached;
    std::uint32_t written = 0;
    WriterSlotBackoff backoff;
    // The version a first write brings the readers' copy to, fetched before the handle's state
    // is held (see fetch_for_writable_open).
    std::optional<std::optional<FetchedVersion>> fetched;
    // Outlives a single round: set before the download, it still counts while the next round
    // claims the slot, and is dropped once the claim has been answered or another holder is found.
    std::optional<FetchingFirstWrite> fetching_first;
    for (;;) {
        auto state = co_await handle->state.lock();
        if (wants_writer_slot(*state)) {
            if (auto holder = other_active_writer(ino, fh)) {
                fetching_first.reset();
                auto through = co_await write_through_writer(ino, fh, *state, detached, holder->first, holder->second,
                                                             offset, data, append, interrupt, in_place);
                if (!through) co_return std::unexpected(std::move(through.error()));
                // An empty answer means the holder had lost the slot or its staging file by the
                // time its state was locked. Nothing was written, so this handle waits and looks
                // again.
                if (*through) {
                    written = **through;
                    break;
                }
                // Let go before the wait, which would otherwise block the handle's other calls
                // until a writer opens or closes.
                state.release();
                auto waited = co_await wait_for_writer_open_or_close(ino, backoff, interrupt);
                if (!waited) co_return std::unexpected(std::move(waited.error()));
                continue;
            }
            if (!fetched && copy_lags_behind(ino)) {
                // Set with nothing inside, this marks the question as settled for the whole call.
                // Later rounds skip the check, so an orphaned file, or a copy that still lags
                // after the download, cannot send the loop round again.
                fetched.emplace();
                // An unlinked or replaced file's writer writes a nameless file: nothing to fetch.
                const bool orphaned = co_await metablock->is_orphaned(ino);
                if (!orphaned) {
                    // Downloaded under the handle's state, the version would hold the handle's
                    // other calls: it comes first, and the interrupt ends it, as an open's.
                    const auto* writer = std::get_if<FileHandleState::Write>(&state->v);
                    const auto* pending = writer ? std::get_if<UploadState::PendingWrite>(&writer->state.v) : nullptr;
                    // Worked out before the release below, since pending points into the state. A
                    // pending writer that truncates gives O_RDWR | O_TRUNC, any other state plain
                    // O_RDWR.
                    const OpenFlags flags{O_RDWR | (pending && pending->is_truncate ? O_TRUNC : 0)};
                    state.release();
                    fetching_first.emplace(*this, ino);
                    auto fetching = co_await fetch_for_writable_open(ino, flags, interrupt, false);
                    if (!fetching) co_return std::unexpected(std::move(fetching.error()));
                    *fetched = std::move(*fetching);
                    // The state was free during the download, so the slot may have a holder by
                    // now; the next round checks again before it claims.
                    continue;
                }
            }
            // The version is copied out, not moved, so a claim retried after a wait can hand it
            // over again. Not fetched and nothing to fetch look the same to the claim.
            auto claimed = co_await claim_writer_slot(ino, fh, handle, *state, detached, interrupt,
                                                      fetched.value_or(std::nullopt));
            fetching_first.reset();
            if (!claimed) {
                // EBUSY, or another error while a different handle holds the slot, means the race
                // for the slot was lost and is worth a retry. Anything else is final.
                if (claimed.error().to_errno() != EBUSY && !writer_slot_taken(ino, fh))
                    co_return std::unexpected(std::move(claimed.error()));
                state.release();
                auto waited = co_await wait_for_writer_open_or_close(ino, backoff, interrupt);
                if (!waited) co_return std::unexpected(std::move(waited.error()));
                continue;
            }
        }
        auto* writer = std::get_if<FileHandleState::Write>(&state->v);
        if (!writer) co_return std::unexpected(Error(EBADF, "file handle is not open for writes"));
        // A flush leaves the writer marked as flushed, and the metablock must take it back as
        // active before more bytes go in. If it refuses, a slot held by another handle is waited
        // for; with no such holder this handle can no longer write.
        if (writer->flushed) {
            auto reactivated = co_await metablock->try_reactivate_handle(ino, fh, metablock::ReadWriteMode::write(false));
            if (!reactivated) co_return std::unexpected(Error::from(reactivated.error()));
            if (!*reactivated) {
                if (writer_slot_taken(ino, fh)) {
                    state.release();
                    auto waited = co_await wait_for_writer_open_or_close(ino, backoff, interrupt);
                    if (!waited) co_return std::unexpected(std::move(waited.error()));
                    continue;
                }
                co_return std::unexpected(Error(EBADF, "file handle has been invalidated by a newer handle opened"));
            }
            writer->flushed = false;
        }
        // The state stays locked across this call, so writes through one handle follow one
        // another.
        auto n = co_await writer->state.write_or_note(metablock, handle, append, offset, data, fh, in_place);
        if (!n) co_return std::unexpected(std::move(n.error()));
        written = *n;
        break;
    }
    // The guard of the state ended with the loop's body, so this clean-up does not hold up other
    // calls on the handle.
    if (detached) co_await reclaim_detached(std::move(detached));
    co_return written;
}

// Has three outcomes: an error, the count written, or an empty optional when the holder can no
// longer take the write. The caller keeps its own handle's state locked throughout, and the
// holder's is locked inside it.
FsTask<std::optional<std::uint32_t>> S3Filesystem::write_through_writer(std::uint64_t ino, std::uint64_t fh,
                                                                        FileHandleState& own,
                                                                        std::optional<DetachedObject>& detached,
                                                                        std::uint64_t holder_fh,
                                                                        SharedFileHandle holder, std::int64_t offset,
                                                                        Bytes data, bool append, std::stop_token interrupt,
                                                                        const orvek_base::File* in_place) {
    std::uint32_t written = 0;
    {
        // The holder's state is held for the whole of its upload at a close.
        auto locked = co_await detail::unless_interrupted(holder->state.lock(), std::move(interrupt));
        if (!locked)
            co_return std::unexpected(Error(EINTR, "interrupted while another handle uploads", orvek_base::log::Level::Debug));
        auto& holder_state = *locked;
        auto* holder_writer = std::get_if<FileHandleState::Write>(&holder_state->v);
        auto* staged = holder_writer ? std::get_if<UploadState::Staged>(&holder_writer->state.v) : nullptr;
        // Checked again under the holder's lock, as the slot may have moved on or the staging file
        // gone into an upload since the caller looked it up.
        if (metablock->active_writer(ino) != holder_fh || !staged) co_return std::optional<std::uint32_t>{};
        if (const auto* own_writer = std::get_if<FileHandleState::Write>(&own.v)) {
            const auto* pending = std::get_if<UploadState::PendingWrite>(&own_writer->state.v);
            // This handle's open asked for a truncation that has not been carried out yet, so the
            // shared staging file is cut first. With 100 bytes staged, a 10-byte write at offset 0
            // then leaves 10 bytes, not 100.
            if (pending && pending->is_truncate) {
                auto truncated = co_await resize_staged(ino, staged->request.get(), 0);
                if (!truncated) co_return std::unexpected(std::move(truncated.error()));
            }
        }
        // Goes in under the holder's handle and number, because the staging file and the slot are
        // the holder's.
        auto n = co_await holder_writer->state.write_or_note(metablock, holder, append, offset, data, holder_fh,
                                                             in_place);
        if (!n) co_return std::unexpected(std::move(n.error()));
        written = *n;
    }
    // Remembers whose upload the bytes went into, so that a later flush of this handle can commit
    // through that writer. The holder's state was released at the end of the block above.
    Joined joined{std::move(holder), holder_fh};
    // An object that the join detaches from this handle is passed up, for write_file to reclaim
    // once the state is free.
    if (auto previous = co_await join_writer(ino, fh, &own, std::move(joined))) detached = std::move(previous);
    co_return std::optional<std::uint32_t>(written);
}

// Picks the way to the slot by the handle's present state. The state is replaced only after the
// upgrade or promotion succeeded, so a failed claim leaves the handle as it was and write_file can
// try again.
FsTask<void> S3Filesystem::claim_writer_slot(std::uint64_t ino, std::uint64_t fh, SharedFileHandle handle,
                                             FileHandleState& state, std::optional<DetachedObject>& detached,
                                             std::stop_token interrupt, std::optional<FetchedVersion> fetched) {
    if (auto* reader = std::get_if<FileHandleState::Read>(&state.v)) {
        auto upgraded = co_await upgrade_read_handle_to_write(ino, fh, interrupt, std::move(fetched));
        if (!upgraded) co_return std::unexpected(std::move(upgraded.error()));
        // Moved out before the replacement below, which ends the reader and whatever it still
        // holds.
        if (reader->unlinked) detached = std::move(reader->unlinked);
        state.replace_with(std::move(*upgraded));
        co_return FsResult<void>{};
    }
    if (std::holds_alternative<FileHandleState::EmptyRead>(state.v) ||
        std::holds_alternative<FileHandleState::StagedRead>(state.v)) {
        auto upgraded = co_await upgrade_read_handle_to_write(ino, fh, interrupt, std::move(fetched));
        if (!upgraded) co_return std::unexpected(std::move(upgraded.error()));
        state.replace_with(std::move(*upgraded));
        co_return FsResult<void>{};
    }
    // The caller must have checked wants_writer_slot: only a Write state is left here, pending or
    // completed, and std::get throws on any other.
    auto& writer = std::get<FileHandleState::Write>(state.v);
    if (const auto* pending = std::get_if<UploadState::PendingWrite>(&writer.state.v)) {
        auto promoted = co_await promote_pending_write_handle(ino, fh, pending->is_truncate, handle->location, interrupt,
                                                              std::move(fetched));
        if (!promoted) co_return std::unexpected(std::move(promoted.error()));
        state = std::move(*promoted);
        co_return FsResult<void>{};
    }
    // What remains is a writer whose upload completed. It no longer holds the slot and takes it
    // anew the way a reader does.
    auto upgraded = co_await upgrade_read_handle_to_write(ino, fh, std::move(interrupt), std::move(fetched));
    if (!upgraded) co_return std::unexpected(std::move(upgraded.error()));
    state.replace_with(std::move(*upgraded));
    co_return FsResult<void>{};
}

// Works in two steps: the metablock gives the handle the slot, then the open state is built for
// it. If the second step fails, the first is undone.
FsTask<FileHandleState> S3Filesystem::promote_pending_write_handle(std::uint64_t ino, std::uint64_t fh,
                                                                   bool is_truncate,
                                                                   metablock::S3Location handle_location,
                                                                   std::stop_token interrupt,
                                                                   std::optional<FetchedVersion> fetched) {
    auto promoted = co_await metablock->promote_pending_writer(ino, fh, is_truncate, interrupt);
    if (!promoted) co_return std::unexpected(Error::from(promoted.error()));
    // Success without a value means the interrupt ended the promotion, and is told as an
    // interrupted upload.
    if (!*promoted) co_return std::unexpected(detail::upload_interrupted());
    metablock::NewHandle opened{metablock::Lookup(std::move((*promoted)->information), std::move(handle_location)),
                                metablock::ReadWriteMode::write(is_truncate), false};
    // Must come before the next call, which moves opened away.
    auto bytes = fetched_for(fetched, opened.lookup);
    auto state = co_await build_open_handle_state(ino, fh, std::move(opened), false, std::move(interrupt),
                                                  std::move(bytes));
    if (state) {
        count_handle_down("write");
        co_return std::move(*state);
    }
    // Without this the inode would keep an active writer with no state behind it, and other
    // handles would wait on it. A failed rollback is only logged, so the caller still gets the
    // error that started it.
    if (auto aborted = co_await metablock->abort_writer(ino, fh, false); !aborted)
        ORVEK_WARN(kTarget, "failed to roll back writer after failed pending-write promotion",
                   {{"e", orvek_base::log::Display{aborted.error().to_string()}}, {"ino", ino}, {"fh", fh}});
    co_return std::unexpected(std::move(state.error()));
}

}  // namespace orvek_fs::fs
