// Open readers across rename and unlink: readers of an object that a rename replaces or an
// unlink removes are pointed at a source that outlives the name (a local copy, or the object
// moved aside under a lost-and-found key) before the name goes. Also the settling of created,
// never written files before they are renamed, and the names of open handles after a rename.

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
using metablock::Lookup;
using metablock::Removal;

asio::awaitable<std::optional<Lookup>> S3Filesystem::lookup_for_open_readers(std::uint64_t parent, std::string name) {
    bool carried = false;
    file_handles.for_each([&](std::uint64_t, const SharedFileHandle& h) { carried = carried || h->is_named(name); });
    if (!carried) co_return std::nullopt;
    auto found = co_await metablock->lookup(parent, std::move(name));
    if (!found) co_return std::nullopt;
    co_return std::move(*found);
}

asio::awaitable<std::vector<SharedFileHandle>> S3Filesystem::open_readers_of(std::uint64_t ino) {
    if (auto mode = io_modes.get(ino); mode && mode->passthrough > 0) co_return std::vector<SharedFileHandle>{};
    std::vector<SharedFileHandle> readers;
    for (auto& [fh, handle] : open_handles_of(ino)) {
        auto state = co_await handle->state.lock();
        const auto* reader = std::get_if<FileHandleState::Read>(&state->v);
        if (reader && !reader->unlinked) readers.push_back(handle);
    }
    co_return readers;
}

asio::awaitable<void> S3Filesystem::rewire_readers(std::vector<SharedFileHandle> readers, DetachedObject detached) {
    for (auto& handle : readers) {
        auto state = co_await handle->state.lock();
        auto* reader = std::get_if<FileHandleState::Read>(&state->v);
        if (!reader) continue;
        {
            auto fill = co_await reader->populate->lock();
            fill->reset();
        }
        if (const auto* o = detached.as_orphan())
            reader->request = std::make_shared<orvek_base::async::AsyncMutexed<prefetch::PrefetchGetObject>>(
                prefetcher.prefetch(o->bucket, ObjectId(o->key, o->etag), o->size));
        reader->unlinked = detached;
    }
    // The readers hold it now; with none left (a writer took its handle over meanwhile) this
    // was the last reference.
    co_await reclaim_detached(std::move(detached));
}

FsTask<Removal> S3Filesystem::metablock_rename(std::uint64_t old_parent, std::string old_name,
                                               std::uint64_t new_parent, std::string new_name,
                                               bool overwrites_allowed, bool preserve_dest) {
    auto renamed = co_await metablock->rename(old_parent, std::move(old_name), new_parent, std::move(new_name),
                                              overwrites_allowed, preserve_dest);
    if (!renamed) co_return std::unexpected(Error::from(renamed.error()));
    co_return std::move(*renamed);
}

FsTask<void> S3Filesystem::rename_keeping_dest_readers(std::uint64_t old_parent, std::string old_name,
                                                       std::uint64_t new_parent, std::string new_name,
                                                       bool overwrites_allowed, std::optional<Lookup> dest) {
    std::vector<SharedFileHandle> readers;
    if (dest) readers = co_await open_readers_of(dest->ino());
    if (!readers.empty() && !config.allow_rename) {
        auto copy = co_await local_copy_of(*dest);
        if (!copy) {
            auto staged = co_await stage_object_copy(*dest);
            if (!staged) co_return std::unexpected(std::move(staged.error()));
            copy = std::move(*staged);
        }
        auto detached = DetachedObject::copy(std::move(copy));
        co_await rewire_readers(std::move(readers), std::move(detached));
        readers.clear();
    } else if (!readers.empty()) {
        if (auto copy = co_await local_copy_of(*dest)) {
            auto detached = DetachedObject::copy(std::move(copy));
            co_await rewire_readers(std::move(readers), std::move(detached));
            readers.clear();
        }
    }
    if (readers.empty()) {
        auto renamed = co_await metablock_rename(old_parent, old_name, new_parent, new_name, overwrites_allowed, false);
        if (!renamed) co_return std::unexpected(std::move(renamed.error()));
        co_return FsResult<void>{};
    }
    auto renamed = co_await metablock_rename(old_parent, old_name, new_parent, new_name, overwrites_allowed, true);
    if (!renamed) co_return std::unexpected(std::move(renamed.error()));
    if (auto* moved = std::get_if<Removal::MovedAside>(&renamed->v)) {
        auto detached = DetachedObject::orphan(share_orphan(std::move(moved->orphan)));
        co_await rewire_readers(std::move(readers), std::move(detached));
        co_return FsResult<void>{};
    }
    if (std::holds_alternative<Removal::Deleted>(renamed->v)) co_return FsResult<void>{};
    auto staged = co_await stage_object_copy(*dest);
    if (!staged) co_return std::unexpected(std::move(staged.error()));
    auto detached = DetachedObject::copy(std::move(*staged));
    co_await rewire_readers(std::move(readers), std::move(detached));
    auto again = co_await metablock_rename(old_parent, old_name, new_parent, new_name, overwrites_allowed, false);
    if (!again) co_return std::unexpected(std::move(again.error()));
    co_return FsResult<void>{};
}

void S3Filesystem::rename_open_handles(std::uint64_t ino, const std::string& new_name) {
    file_handles.for_each([&](std::uint64_t, const SharedFileHandle& h) {
        if (h->ino == ino) h->set_name(new_name);
    });
}

asio::awaitable<void> S3Filesystem::commit_unwritten(std::uint64_t parent, std::string name) {
    auto found = co_await metablock->lookup(parent, std::move(name));
    if (!found) co_return;
    const auto ino = found->ino();
    if (auto settled = co_await commit_unwritten_inode(ino); !settled)
        ORVEK_WARN(kTarget, "could not settle the close of an unwritten file",
                   {{"e", orvek_base::log::Display{settled.error().to_string()}}, {"ino", ino}});
    co_await metablock->forget(ino, 1);
}

FsTask<void> S3Filesystem::commit_unwritten_inode(std::uint64_t ino) {
    auto op_lock = co_await inode_op_locks.lock(ino);
    auto unopened = co_await metablock->is_unopened_and_linked(ino);
    if (!unopened) co_return std::unexpected(Error::from(unopened.error()));
    if (!*unopened) co_return FsResult<void>{};
    auto handles = open_handles_of(ino);
    if (handles.empty()) co_return FsResult<void>{};
    auto [fh, handle] = std::move(handles.front());
    {
        auto state = co_await handle->state.lock();
        if (!std::holds_alternative<FileHandleState::EmptyRead>(state->v)) co_return FsResult<void>{};
        auto materialized = co_await materialize_empty_on_release(ino, fh, handle);
        if (!materialized) co_return std::unexpected(std::move(materialized.error()));
        if (!*materialized) co_return FsResult<void>{};
        *state = std::move(**materialized);
    }
    handles::count_handle("empty_read", -1.0);
    metablock::PendingUploadHook hook(metablock, handle, fh);
    auto waiting = co_await metablock->flush_writer(ino, fh, std::move(hook));
    if (!waiting) co_return std::unexpected(Error::from(waiting.error()));
    if (!*waiting) co_return FsResult<void>{};
    auto uploaded = co_await (*waiting)->wait_for_completion();
    if (!uploaded) co_return std::unexpected(Error::from(uploaded.error()));
    co_return FsResult<void>{};
}

FsTask<void> S3Filesystem::unlink_keeping_readers(std::uint64_t parent, std::string name, Lookup lookup) {
    const auto ino = lookup.ino();
    auto op_lock = co_await inode_op_locks.lock(ino);
    auto readers = co_await open_readers_of(ino);
    if (readers.empty()) co_return co_await unlink_name(parent, std::move(name));

    std::shared_ptr<handles::LocalCopy> copy = co_await local_copy_of(lookup);
    if (!copy && config.allow_rename) {
        auto removed = co_await metablock->unlink(parent, name, true);
        if (!removed) co_return std::unexpected(Error::from(removed.error()));
        if (auto* moved = std::get_if<Removal::MovedAside>(&removed->v)) {
            auto detached = DetachedObject::orphan(share_orphan(std::move(moved->orphan)));
            co_await rewire_readers(std::move(readers), std::move(detached));
            co_await metablock->mark_orphaned(ino);
            co_return FsResult<void>{};
        }
        if (std::holds_alternative<Removal::Deleted>(removed->v)) co_return FsResult<void>{};
    }
    if (!copy) {
        auto staged = co_await stage_object_copy(lookup);
        if (!staged) co_return std::unexpected(std::move(staged.error()));
        copy = std::move(*staged);
    }
    auto detached = DetachedObject::copy(std::move(copy));
    co_await rewire_readers(std::move(readers), std::move(detached));
    auto removed = co_await unlink_name(parent, std::move(name));
    if (!removed) co_return removed;
    co_await metablock->mark_orphaned(ino);
    co_return FsResult<void>{};
}

FsTask<void> S3Filesystem::unlink_name(std::uint64_t parent, std::string name) {
    auto removed = co_await metablock->unlink(parent, std::move(name), false);
    if (!removed) co_return std::unexpected(Error::from(removed.error()));
    co_return FsResult<void>{};
}

}  // namespace orvek_fs::fs
