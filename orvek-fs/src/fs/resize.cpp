// Size changes of files that are open: a staged writer's staging file, its reservation, its
// running checksum and streamed upload change together with the inode's size; a read-write
// handle with nothing staged becomes the writer so that the size lives in a staging file.

#include <fmt/format.h>

#include "fs/fs_util.hpp"
#include "fs/handles.hpp"
#include "orvek_base/metrics.hpp"
#include "orvek_fs/fs/filesystem.hpp"

namespace orvek_fs::fs {

namespace asio = boost::asio;
using detail::kTarget;
using handles::DetachedObject;
using handles::FileHandleState;
using handles::Joined;
using handles::UploadState;
using metablock::Lookup;
using orvek_base::log::Display;
using orvek_base::log::Level;

// A staged writer is tried first, because the size has to change in its staging file. Only without
// one is an empty read-write handle made the writer. An empty result means that no open handle
// took the new size.
FsTask<std::optional<Lookup>> S3Filesystem::resize_open_handles(std::uint64_t ino, std::optional<std::uint64_t> fh,
                                                               std::uint64_t new_size) {
    auto handles = open_handles_of(ino);
    auto staged = co_await truncate_staged_writer(ino, handles, new_size);
    if (!staged) co_return std::unexpected(std::move(staged.error()));
    if (*staged) {
        auto [joined, lookup] = std::move(**staged);
        // The truncate may come through another handle than the writer's: if handle 5 holds the
        // staging file and the call names 7, then 7 is offered a place on 5's writer. The writer's
        // own handle needs no joining.
        if (fh && *fh != joined.fh) co_await join_after_truncate(ino, *fh, std::move(joined));
        co_return std::optional<Lookup>(std::move(lookup));
    }
    co_return co_await truncate_empty_handle(ino, std::move(handles), new_size);
}

// Does nothing if the handle has gone from the table or its state does not want the writer slot.
asio::awaitable<void> S3Filesystem::join_after_truncate(std::uint64_t ino, std::uint64_t fh, Joined writer) {
    auto found = file_handles.get(fh);
    if (!found) co_return;
    std::optional<DetachedObject> detached;
    {
        auto state = co_await (*found)->state.lock();
        if (wants_writer_slot(*state)) detached = co_await join_writer(ino, fh, &*state, std::move(writer));
    }
    // Reclaimed only after the block above has released the handle's state lock.
    if (detached) co_await reclaim_detached(std::move(detached));
}

FsTask<std::optional<Lookup>> S3Filesystem::truncate_empty_handle(
    std::uint64_t ino, std::vector<std::pair<std::uint64_t, SharedFileHandle>> handles, std::uint64_t new_size) {
    for (auto& [fh, handle] : handles) {
        auto state = co_await handle->state.lock();
        const auto* empty = std::get_if<FileHandleState::EmptyRead>(&state->v);
        if (!empty || !empty->rdwr) continue;
        auto upgraded = co_await upgrade_read_handle_to_write(ino, fh);
        if (!upgraded) co_return std::unexpected(std::move(upgraded.error()));
        // This replaces the state that empty points into, so empty must not be used from here on.
        state->replace_with(std::move(*upgraded));
        auto* writer = std::get_if<FileHandleState::Write>(&state->v);
        auto* staged = writer ? std::get_if<UploadState::Staged>(&writer->state.v) : nullptr;
        if (!staged) co_return std::optional<Lookup>{};
        auto resized = co_await resize_staged(ino, staged->request.get(), new_size);
        if (!resized) co_return std::unexpected(std::move(resized.error()));
        co_return std::optional<Lookup>(std::move(*resized));
    }
    co_return std::optional<Lookup>{};
}

// ---- Resizing a staged writer ----------------------------------------------------------------

FsTask<metablock::Lookup> S3FilesystemBase::resize_staged(std::uint64_t ino, upload::StagedUploadRequest* request,
                                                          std::uint64_t new_size) {
    auto before = co_await metablock->getattr(ino, false);
    if (!before) co_return std::unexpected(Error::from(before.error()));
    const auto previous_size = before->stat().size;
    auto lookup = co_await metablock->set_file_size(ino, new_size);
    if (!lookup) co_return std::unexpected(Error::from(lookup.error()));
    auto cut = co_await request->truncate(new_size);
    if (cut) co_return std::move(*lookup);
    // A failed restore is only logged, since the caller should learn of the failed truncate, whose
    // errno is returned below.
    if (auto restored = co_await metablock->set_file_size(ino, previous_size); !restored)
        ORVEK_WARN(kTarget, "failed to restore inode size after failed ftruncate",
                   {{"e", Display{restored.error().to_string()}}, {"ino", ino}});
    co_return std::unexpected(Error(cut.error().to_errno(), "ftruncate on staged file failed", Level::Warn,
                                    orvek_base::share_error(cut.error())));
}

// Resizes through the first handle found with a staged request, locking one handle's state at a
// time. The lock is released on return, before join_after_truncate locks the state of another
// handle.
FsTask<std::optional<std::pair<Joined, metablock::Lookup>>> S3FilesystemBase::truncate_staged_writer(
    std::uint64_t ino, std::vector<std::pair<std::uint64_t, SharedFileHandle>> handles, std::uint64_t new_size) {
    for (auto& [fh, handle] : handles) {
        auto state = co_await handle->state.lock();
        auto* write = std::get_if<FileHandleState::Write>(&state->v);
        auto* request = write ? write->state.staged_request() : nullptr;
        if (!request) continue;
        auto lookup = co_await resize_staged(ino, request, new_size);
        if (!lookup) co_return std::unexpected(std::move(lookup.error()));
        // The writer's handle and its number go back together, so that the caller can compare the
        // number and join another handle to this writer.
        co_return std::optional(std::pair{Joined{handle, fh}, std::move(*lookup)});
    }
    co_return std::optional<std::pair<Joined, metablock::Lookup>>{};
}

}  // namespace orvek_fs::fs
