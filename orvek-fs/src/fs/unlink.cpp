// Unlink: notes under the annotation tree, a refusal in the synthetic tree, and otherwise the
// inode layer's removal, after open readers of the file got a source that outlives its name.

#include <fmt/format.h>

#include "orvek_fs/annotation_ns.hpp"
#include "fs/fs_util.hpp"
#include "fs/handles.hpp"
#include "orvek_base/text.hpp"
#include "orvek_fs/fs/filesystem.hpp"

namespace orvek_fs::fs {

namespace asio = boost::asio;
using detail::kTarget;
using handles::DetachedObject;
using metablock::Lookup;
using metablock::Removal;
using orvek_client::store_extensions::Extension;

FsTask<void> S3Filesystem::unlink(std::uint64_t parent, std::string name, std::stop_token interrupt) {
    ORVEK_TRACE(kTarget, fmt::format("fs:unlink with parent {} name {}", parent, orvek_base::text::quote(name)));
    if (annotation_ns::is_annotation_ino(parent)) co_return co_await annotation_unlink(parent, std::move(name));
    if (auto r = reject_if_synthetic({parent}); !r) co_return std::unexpected(std::move(r.error()));
    auto victim = co_await lookup_for_open_readers(parent, name);
    if (!victim) {
        auto removed = co_await metablock->unlink(parent, std::move(name), false);
        if (!removed) co_return std::unexpected(Error::from(removed.error()));
        co_return FsResult<void>{};
    }
    const auto ino = victim->ino();
    auto result = co_await unlink_keeping_readers(parent, std::move(name), std::move(*victim), std::move(interrupt));
    co_await metablock->forget(ino, 1);
    co_return result;
}

FsTask<void> S3Filesystem::unlink_keeping_readers(std::uint64_t parent, std::string name, Lookup lookup,
                                                  std::stop_token interrupt) {
    const auto ino = lookup.ino();
    // A close uploading under the lock may hold it long; nothing is changed before it is taken.
    auto op_lock = co_await detail::unless_interrupted(inode_op_locks.lock(ino), interrupt);
    if (!op_lock) co_return std::unexpected(Error(EINTR, "interrupted while the inode was busy", orvek_base::log::Level::Debug));
    auto readers = co_await open_readers_of(ino);
    if (readers.empty()) {
        // Passthrough opens keep reading the inode's local copy; like every open of it, they
        // now have a nameless file, which nothing stores under the name.
        auto removed = co_await unlink_name(parent, std::move(name));
        if (removed && !open_handles_of(ino).empty()) co_await metablock->mark_orphaned(ino);
        co_return removed;
    }
    auto settled = co_await lookup_after_upload(std::move(lookup), interrupt);
    if (!settled) co_return std::unexpected(std::move(settled.error()));
    lookup = std::move(*settled);

    std::shared_ptr<handles::LocalCopy> copy = co_await local_copy_of(lookup);
    if (!copy && config.allow_rename) {
        // Moving the object aside takes the store's rename: a probe of it is waited for here,
        // where an interrupt may end the wait, before anything changes.
        if (auto known = co_await detail::extension_settled(metablock, Extension::Rename, std::move(interrupt)); !known)
            co_return std::unexpected(std::move(known.error()));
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
