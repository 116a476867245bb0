// Directory handles and listing: ordinary directories through the inode layer (followed, at
// the mount root, by the synthetic root entries), synthetic directories from memory, and
// annotation directories through the annotation tree.

#include <fmt/format.h>

#include "orvek_fs/annotation_ns.hpp"
#include "fs/fs_util.hpp"
#include "fs/records.hpp"
#include "orvek_fs/fs/filesystem.hpp"
#include "orvek_fs/synthetic.hpp"

namespace orvek_fs::fs {

namespace asio = boost::asio;
using annotation_ns::is_annotation_ino;
using detail::kTarget;
using metablock::AddDirEntryResult;
using synthetic::is_synthetic_ino;

namespace {
constexpr auto kConfigDirTtl = std::chrono::seconds(60);

Error no_synthetic_namespace() { return Error(ENOENT, "no synthetic namespace attached"); }
}  // namespace

// The inode number picks the tree here; the later readdir and releasedir calls go by the tag in
// the handle number instead.
FsTask<Opened> S3Filesystem::opendir(std::uint64_t parent, std::int32_t flags) {
    ORVEK_TRACE(kTarget, fmt::format("fs:opendir with parent {} flags {:#b}", parent, static_cast<std::uint32_t>(flags)));
    if (is_annotation_ino(parent)) co_return co_await annotation_opendir(parent);
    if (is_synthetic_ino(parent)) {
        if (!synthetic) co_return std::unexpected(no_synthetic_namespace());
        const auto* dir = synthetic->get(parent);
        if (!dir) co_return std::unexpected(Error(ENOENT, fmt::format("synthetic inode {} not found", parent)));
        if (dir->kind != metablock::InodeKind::Directory)
            co_return std::unexpected(Error(ENOTDIR, fmt::format("synthetic inode {} is not a dir", parent)));
        // The record keeps the children's inode numbers as they stand at the open, so the offsets
        // counted from this list stay the same for the life of the handle.
        auto record = std::make_shared<SyntheticDirHandle>();
        record->parent = dir->parent;
        if (auto children = synthetic->readdir(parent))
            for (const auto* child : *children) record->children.push_back(child->ino);
        // The tag sends later calls with this number to the synthetic branches. The record is in
        // its table before the number is returned, so no call can come ahead of it.
        const auto fh = next_handle() | kSyntheticFhTag;
        co_await synthetic_dir_handles.insert(fh, std::move(record));
        ORVEK_TRACE(kTarget, "opened synthetic directory handle", {{"fh", fh}, {"parent", parent}});
        co_return Opened{fh, 0, std::nullopt};
    }
    auto fh = co_await metablock->new_readdir_handle(parent);
    if (!fh) co_return std::unexpected(Error::from(fh.error()));
    ORVEK_TRACE(kTarget, "Opened new directory handle", {{"fh", *fh}});
    co_return Opened{*fh, 0, std::nullopt};
}

FsTask<void> S3Filesystem::readdir(std::uint64_t parent, std::uint64_t fh, std::int64_t offset,
                                   std::shared_ptr<DirectoryReplier> reply) {
    ORVEK_TRACE(kTarget, fmt::format("fs:readdir with ino {} fh {} offset {}", parent, fh, offset));
    co_return co_await readdir_impl(parent, fh, offset, std::move(reply), false);
}

// Differs from readdir by the flag alone, and the flag reaches only the inode layer's listing:
// synthetic and annotation directories answer both calls alike.
FsTask<void> S3Filesystem::readdirplus(std::uint64_t parent, std::uint64_t fh, std::int64_t offset,
                                       std::shared_ptr<DirectoryReplier> reply) {
    ORVEK_TRACE(kTarget, fmt::format("fs:readdirplus with ino {} fh {} offset {}", parent, fh, offset));
    co_return co_await readdir_impl(parent, fh, offset, std::move(reply), true);
}

// Entry i of the tail sits at kSyntheticRootOffset + i, and `offset` is that of the last entry the
// reader has. An offset below the base offers the whole tail; base + 1 skips entries 0 and 1 and
// goes on with entry 2. Needs `synthetic` to be set, and returns false once the reply is full.
bool S3Filesystem::add_synthetic_root_entries(std::int64_t offset, DirectoryReplier& reply) {
    const auto entries = synthetic->root_entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::int64_t entry_offset = kSyntheticRootOffset + static_cast<std::int64_t>(i);
        if (offset >= entry_offset) continue;
        auto lookup = entries[i]->to_lookup();
        DirectoryEntry entry{lookup.ino(), entry_offset, entries[i]->name, make_attr(lookup.information),
                             kEntryGeneration, lookup.validity()};
        if (reply.add(entry)) return false;
    }
    return true;
}

// At the mount root two listings share one range of offsets: the ordinary entries first, then the
// synthetic tail. A full reply counts as success, since the reader comes back with the offset it
// reached.
FsTask<void> S3Filesystem::readdir_impl(std::uint64_t parent, std::uint64_t fh, std::int64_t offset,
                                        std::shared_ptr<DirectoryReplier> reply, bool is_readdirplus) {
    if (is_annotation_dir_fh(fh)) co_return co_await annotation_readdir_impl(fh, offset, std::move(reply));
    if (is_synthetic_fh(fh)) co_return co_await synthetic_readdir_impl(parent, fh, offset, std::move(reply));
    const bool root_tail = parent == 1 && synthetic != nullptr;
    // An offset in the tail means that the ordinary entries are done, so the inode layer is not
    // asked: the number is none of its own.
    if (root_tail && offset >= kSyntheticRootOffset) {
        add_synthetic_root_entries(offset, *reply);
        co_return FsResult<void>{};
    }
    // Shared because the callback is moved into the inode layer's readdir, while the flag is read
    // here after that call.
    auto full = std::make_shared<bool>(false);
    metablock::DirReplyCallback add = [this, reply, full](const metablock::InodeInformation& info,
                                                          std::string_view name, std::int64_t e_offset,
                                                          std::uint64_t generation) {
        DirectoryEntry entry{info.ino, e_offset, std::string(name), make_attr(info), generation, info.validity()};
        if (reply->add(entry)) {
            *full = true;
            return AddDirEntryResult::ReplyBufferFull;
        }
        return AddDirEntryResult::EntryAdded;
    };
    auto listed = co_await metablock->readdir(parent, fh, offset, is_readdirplus, std::move(add));
    if (!listed) co_return std::unexpected(Error::from(listed.error()));
    // The tail waits until the ordinary entries have all fitted. Added after a full reply, a tail
    // entry could hand the reader an offset past kSyntheticRootOffset, and the next call would
    // skip the ordinary entries left over.
    if (!*full && root_tail) add_synthetic_root_entries(offset, *reply);
    co_return FsResult<void>{};
}

// Offsets are fixed: 1 for ".", 2 for "..", 3 + i for child i, and only what lies past `offset` is
// added. With two children, a call at offset 3 gives just the second, at 4.
FsTask<void> S3Filesystem::synthetic_readdir_impl(std::uint64_t parent, std::uint64_t fh, std::int64_t offset,
                                                  std::shared_ptr<DirectoryReplier> reply) {
    auto handle = co_await synthetic_dir_handles.get(fh);
    if (!handle) co_return std::unexpected(Error(EBADF, "invalid synthetic dir handle"));
    if (!synthetic) co_return std::unexpected(no_synthetic_namespace());
    const auto* dir = synthetic->get(parent);
    if (!dir) co_return std::unexpected(Error(ENOENT, fmt::format("synthetic dir {} disappeared", parent)));

    if (offset <= 0) {
        auto lookup = dir->to_lookup();
        if (reply->add(
                DirectoryEntry{parent, 1, ".", make_attr(lookup.information), kEntryGeneration, lookup.validity()}))
            co_return FsResult<void>{};
    }
    if (offset < 2) {
        DirectoryEntry dotdot;
        // The recorded parent may lie outside the synthetic tree or no longer be found in it; ".."
        // then keeps the recorded number, with attributes from config_dir_attr and a fixed
        // validity.
        const auto* up = is_synthetic_ino(handle->parent) ? synthetic->get(handle->parent) : nullptr;
        if (up) {
            auto lookup = up->to_lookup();
            dotdot =
                DirectoryEntry{up->ino, 2, "..", make_attr(lookup.information), kEntryGeneration, lookup.validity()};
        } else {
            dotdot = DirectoryEntry{handle->parent, 2, "..", config_dir_attr(handle->parent), kEntryGeneration,
                                    kConfigDirTtl};
        }
        if (reply->add(dotdot)) co_return FsResult<void>{};
    }
    for (std::size_t i = 0; i < handle->children.size(); ++i) {
        const std::int64_t entry_offset = 3 + static_cast<std::int64_t>(i);
        if (offset >= entry_offset) continue;
        const auto* child = synthetic->get(handle->children[i]);
        // A child no longer found is passed over but its number is not reused: with the second of
        // three missing, the others still come at 3 and 5, so a reader resuming at 3 neither
        // repeats nor loses one.
        if (!child) continue;
        auto lookup = child->to_lookup();
        if (reply->add(DirectoryEntry{child->ino, entry_offset, child->name, make_attr(lookup.information),
                                      kEntryGeneration, lookup.validity()}))
            break;
    }
    co_return FsResult<void>{};
}

// Follows the handle's tag, as readdir_impl does. A tagged number that is not in its table, such
// as one released twice, gives EBADF.
FsTask<void> S3Filesystem::releasedir(std::uint64_t ino, std::uint64_t fh, std::int32_t flags) {
    ORVEK_TRACE(kTarget, fmt::format("fs:releasedir with ino {} fh {} flags {}", ino, fh, flags));
    if (is_annotation_dir_fh(fh)) {
        auto removed = co_await annotation_dir_handles.remove(fh);
        if (!removed)
            co_return std::unexpected(Error(EBADF, "invalid annotation dir handle"));
        co_return FsResult<void>{};
    }
    if (is_synthetic_fh(fh)) {
        auto removed = co_await synthetic_dir_handles.remove(fh);
        if (!removed)
            co_return std::unexpected(Error(EBADF, "invalid synthetic dir handle"));
        co_return FsResult<void>{};
    }
    auto released = co_await metablock->releasedir(fh);
    if (!released) co_return std::unexpected(Error::from(released.error()));
    co_return FsResult<void>{};
}

}  // namespace orvek_fs::fs
