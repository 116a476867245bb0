/*
 * Carries out reads, writes, flushes, fsyncs and releases on an open handle by locking its state
 * and acting on the alternative it holds. A handle that starts as a reader with `rdwr` set is
 * turned into a writer in place by its first write, under the same lock. The read path lets the
 * lock go before it waits for the object request, while write, flush and fsync hold it until they
 * finish. Release takes the handle out of the table first, then settles its io mode, gauge and
 * metablock entry under the inode's operation lock.
 */
#include "handles_fixture.hpp"

#include <cerrno>

namespace orvek_fs_test {

using orvek_base::log::Level;

// Bytes come from the streaming request, from a staged file or from the writer's own staged bytes,
// depending on the state. A handle in none of these states reads as an empty string, not as an
// error.
asio::awaitable<FsResult<std::string>> OpenTest::do_read(S3FilesystemBase*, SharedFileHandle h,
                                                         std::uint64_t offset, std::size_t len) {
    auto state = co_await h->state.lock();
    if (auto* read = std::get_if<FileHandleState::Read>(&state->v)) {
        // `read` points into the locked variant, which a write may replace once the lock is gone,
        // so what is needed later is copied out first.
        auto reader = read->request;
        auto populate = read->populate;
        state.release();
        auto r = co_await reader->lock();
        auto data = co_await r->read(offset, len);
        r.release();
        if (!data) co_return std::unexpected(Error::from(data.error()));
        auto bytes = data->into_bytes().value();
        co_await orvek_fs::fs::tee_populate(populate, offset, bytes);
        co_return bytes.to_string();
    }
    // The buffer starts at the full `len` and is cut to the count read: asking for 64 bytes of an
    // 11-byte file returns 11.
    std::string buf(len, '\0');
    auto* span_data = reinterpret_cast<std::uint8_t*>(buf.data());
    if (auto* staged = std::get_if<FileHandleState::StagedRead>(&state->v)) {
        auto n = staged->file->read_at({span_data, len}, offset);
        if (!n) co_return std::unexpected(Error(EIO, "staged read failed"));
        buf.resize(*n);
        co_return buf;
    }
    if (auto* write = std::get_if<FileHandleState::Write>(&state->v)) {
        auto* request = write->state.staged_request();
        if (!request) request = write->state.retained_request();
        if (!request) co_return std::unexpected(Error(EBADF, "no staged file"));
        auto n = co_await request->read(offset, {span_data, len});
        if (!n) co_return std::unexpected(Error::from(n.error()));
        buf.resize(*n);
        co_return buf;
    }
    co_return std::string();
}

asio::awaitable<FsResult<std::uint32_t>> OpenTest::do_write(S3FilesystemBase* fs, SharedFileHandle h, std::uint64_t fh,
                                                            std::uint64_t offset, std::string data) {
    auto state = co_await h->state.lock();
    bool rdwr_reader = false;
    if (auto* read = std::get_if<FileHandleState::Read>(&state->v)) rdwr_reader = read->rdwr;
    if (auto* empty = std::get_if<FileHandleState::EmptyRead>(&state->v)) rdwr_reader = empty->rdwr;
    if (rdwr_reader) {
        auto upgraded = co_await fs->upgrade_read_handle_to_write(h->ino, fh);
        if (!upgraded) co_return std::unexpected(std::move(upgraded.error()));
        // `gauge_type()` names the current alternative, so the old kind has to be counted down
        // before the state is replaced.
        orvek_fs::fs::handles::count_handle(state->gauge_type(), -1);
        *state = std::move(*upgraded);
    }
    auto* write = std::get_if<FileHandleState::Write>(&state->v);
    if (!write) co_return std::unexpected(Error(EBADF, "not open for writing"));
    // The append offset is worked out under the lock that also covers the write, so two appends
    // cannot pick the same place.
    if (h->is_append) offset = write->state.next_write_offset(offset);
    co_return co_await write->state.write(fs->metablock, h, static_cast<std::int64_t>(offset),
                                          orvek_base::Bytes::copy_from(data), fh);
}

asio::awaitable<FsResult<void>> OpenTest::do_flush(S3FilesystemBase* fs, SharedFileHandle h, std::uint64_t fh,
                                                   std::uint32_t pid) {
    auto state = co_await h->state.lock();
    auto* write = std::get_if<FileHandleState::Write>(&state->v);
    if (!write) co_return FsResult<void>{};
    co_return co_await write->state.complete(fs->metablock, h, pid, h->open_pid, fh);
}

asio::awaitable<FsResult<void>> OpenTest::do_fsync(SharedFileHandle h) {
    auto state = co_await h->state.lock();
    auto* write = std::get_if<FileHandleState::Write>(&state->v);
    if (!write) co_return FsResult<void>{};
    co_return co_await write->state.commit(h);
}

asio::awaitable<FsResult<void>> release_handle(S3FilesystemBase* fs, std::uint64_t fh) {
    // Taking the handle out of the table makes a second release of the same number end in EBADF.
    auto taken = fs->file_handles.take(fh);
    if (!taken) co_return std::unexpected(Error(EBADF, "invalid file handle"));
    auto h = std::move(*taken);
    const auto ino = h->ino;
    auto op_lock = co_await fs->inode_op_locks.lock(ino);
    co_await fs->count_down_io_mode(ino, fh);
    auto state = co_await h->state.lock();
    orvek_fs::fs::handles::count_handle(state->gauge_type(), -1);
    if (auto* read = std::get_if<FileHandleState::Read>(&state->v)) {
        auto slot = read->populate;
        state.release();
        std::optional<orvek_fs::fs::PopulateState> populate;
        {
            auto s = co_await slot->lock();
            populate = std::move(*s);
            // A moved-from optional still holds a value, so the slot is emptied explicitly;
            // another holder of it would otherwise find a hollow state.
            s->reset();
        }
        co_await orvek_fs::fs::finish_populate(std::move(populate), fh);
        auto r = co_await fs->metablock->finish_reading(ino, fh);
        if (!r) co_return std::unexpected(Error::from(r.error()));
        co_return FsResult<void>{};
    }
    if (std::holds_alternative<FileHandleState::EmptyRead>(state->v)) {
        auto unopened = co_await fs->metablock->is_unopened_and_linked(ino);
        if (!unopened || !*unopened) {
            state.release();
            auto r = co_await fs->metablock->finish_reading(ino, fh);
            if (!r) co_return std::unexpected(Error::from(r.error()));
            co_return FsResult<void>{};
        }
        auto upgraded = co_await fs->upgrade_read_handle_to_write(ino, fh);
        if (!upgraded) co_return std::unexpected(std::move(upgraded.error()));
        *state = std::move(*upgraded);
        // The count-down above named the earlier kind. The state is a writer by now, so one is
        // taken from that gauge too.
        orvek_fs::fs::handles::count_handle("write", -1);
    }
    if (!std::holds_alternative<FileHandleState::Write>(state->v)) {
        state.release();
        auto r = co_await fs->metablock->finish_reading(ino, fh);
        if (!r) co_return std::unexpected(Error::from(r.error()));
        co_return FsResult<void>{};
    }
    state.release();
    PendingUploadHook hook(fs->metablock, h, fh);
    auto attached = co_await fs->metablock->flush_writer(ino, fh, hook);
    if (!attached) co_return std::unexpected(Error::from(attached.error()));
    std::optional<orvek_fs::metablock::UploadOutcome> outcome;
    // The outcome is only kept here, and its error is returned after `release_writer`, so a failed
    // upload still gives up the writer. If both fail, the error of `release_writer` is the one
    // returned.
    if (*attached) outcome = co_await (*attached)->wait_for_completion();
    if (auto r = co_await fs->metablock->release_writer(ino, fh); !r) co_return std::unexpected(Error::from(r.error()));
    if (outcome && !*outcome) co_return std::unexpected(Error::from(outcome->error()));
    co_return FsResult<void>{};
}

}  // namespace orvek_fs_test
