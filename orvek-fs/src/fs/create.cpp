// Node creation, symbolic links and directory removal: guards of the synthetic tree and of
// reserved names in front of the inode layer, which writes or deletes what the store needs.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include "orvek_fs/annotation_ns.hpp"
#include "fs/fs_util.hpp"
#include "orvek_base/text.hpp"
#include "orvek_fs/fs/filesystem.hpp"

namespace orvek_fs::fs {

namespace asio = boost::asio;
using detail::kTarget;
using metablock::InodeKind;

// An empty result stands for the mount's own uid and gid, so an owner is recorded only when it
// differs. Both ids must match: with a mount of 1000:1000, a creator 1000:50 still yields an
// explicit owner.
std::optional<metablock::Owner> S3Filesystem::creator(std::uint32_t uid, std::uint32_t gid) const {
    if (uid == config.uid && gid == config.gid) return std::nullopt;
    return metablock::Owner{uid, gid};
}

// As a local disk does; the kernel leaves it to the mount: it sends the creator's ids, and a
// mkdir's mode without the bit. A new file's own set-group-id bit it has already taken where
// the creator is neither of the directory's group nor may keep the bit.
void S3Filesystem::inherit_from_parent(std::uint64_t parent, std::optional<metablock::Owner>& owner,
                                       std::uint32_t& mode, bool directory) const {
    // Stays empty unless the cached parent is a directory whose shown mode has the set-group-id
    // bit; owner and mode are then left exactly as the caller passed them. A parent with no gid of
    // its own hands down the mount's gid.
    std::optional<std::uint32_t> group;
    metablock->with_cached_stat(parent, [&](const metablock::InodeStat& stat, InodeKind kind) {
        if (kind == InodeKind::Directory && (shown_perm_and_gid(stat, kind).first & S_ISGID))
            group = stat.gid.value_or(config.gid);
    });
    if (!group) return;
    // Only the group is replaced; a missing owner means the mount's uid. Going through creator
    // again lets the result fall back to empty: on a 1000:1000 mount, owner 1000:50 under a parent
    // of group 1000 ends up with no explicit owner.
    owner = creator(owner ? owner->uid : config.uid, *group);
    // Only a new directory takes the bit, so that directories made inside it later inherit the
    // group in turn.
    if (directory) mode |= S_ISGID;
}

// Makes the node through create_node_as, then for a regular file runs one open and release with
// nothing written in between. An error from either of those two steps is returned although the
// node already exists.
FsTask<Entry> S3Filesystem::mknod_as(std::uint64_t parent, std::string name, std::uint32_t mode, std::uint32_t umask,
                                     std::uint32_t rdev, std::optional<metablock::Owner> owner,
                                     std::stop_token interrupt) {
    // Fifos, sockets and nodes under an annotation parent skip the open and release below and are
    // returned as soon as they are made.
    const bool regular = (mode & S_IFMT) == S_IFREG && !annotation_ns::is_annotation_ino(parent);
    auto made = co_await create_node_as(parent, std::move(name), mode, umask, rdev, owner, std::move(interrupt));
    if (!made || !regular) co_return made;
    // Nothing may open it later to store it: the empty file goes to the store now, as a
    // created file does at its close. The node stays made when that fails, as a create's does.
    auto opened = co_await open(made->attr.ino, OpenFlags{O_WRONLY}, 0);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    // Gives back the handle that the open just above produced, with the same access flag; when
    // that open failed there is no handle, and the function has already returned.
    auto released = co_await release(made->attr.ino, opened->fh, O_WRONLY, std::nullopt, true);
    if (!released) co_return std::unexpected(std::move(released.error()));
    co_return made;
}

// Checks run before anything is created: annotation parents are routed away first, then synthetic
// parents and reserved root names are refused. Only after that are permissions and owner worked
// out and the inode layer called. The device number is only traced, since no supported type needs
// one.
FsTask<Entry> S3Filesystem::create_node_as(std::uint64_t parent, std::string name, std::uint32_t mode,
                                           std::uint32_t umask, std::uint32_t rdev,
                                           std::optional<metablock::Owner> owner, std::stop_token interrupt) {
    ORVEK_TRACE(kTarget, fmt::format("fs:mknod with parent {} name {} mode {:o} umask {:o} rdev {}", parent,
                                     orvek_base::text::quote(name), mode, umask, rdev));
    if (annotation_ns::is_annotation_ino(parent)) co_return co_await annotation_mknod(parent, std::move(name), std::move(interrupt));
    if (auto r = reject_if_synthetic({parent}); !r) co_return std::unexpected(std::move(r.error()));
    if (auto r = reject_reserved_root_name(parent, name); !r) co_return std::unexpected(std::move(r.error()));
    // Only the umask bits are cleared, so the file type bits stay in this value: mode 0100666 with
    // umask 022 gives 0100644. The type for the switch is taken from mode separately.
    std::uint32_t permission = mode & ~umask;
    // May replace owner as well as permission, so it has to come before the calls below that pass
    // both on.
    inherit_from_parent(parent, owner, permission, false);
    const std::uint32_t type = mode & S_IFMT;
    metablock::Result<metablock::Lookup> created;
    switch (type) {
    case S_IFREG:
        created = co_await metablock->create_owned(parent, std::move(name), InodeKind::File, permission, owner);
        break;
    case S_IFIFO:
        created = co_await metablock->mknod_special(parent, std::move(name), InodeKind::Fifo, permission, owner);
        break;
    case S_IFSOCK:
        created = co_await metablock->mknod_special(parent, std::move(name), InodeKind::Socket, permission, owner);
        break;
    default:
        // Character and block devices end here, before any call to the inode layer. EPERM is the
        // error mknod uses for a node type the filesystem does not support.
        co_return std::unexpected(Error(
            EPERM, fmt::format("mknod type {:o} not supported (only regular files, fifos, and sockets)", type)));
    }
    if (!created) co_return std::unexpected(Error::from(created.error()));
    ORVEK_DEBUG(kTarget, "new inode created", {{"ino", created->ino()}});
    co_return entry_from(*created);
}

FsTask<Entry> S3Filesystem::mkdir_as(std::uint64_t parent, std::string name, std::uint32_t mode, std::uint32_t umask,
                                     std::optional<metablock::Owner> owner) {
    ORVEK_TRACE(kTarget, fmt::format("fs:mkdir with parent {} name {} mode {:o} umask {:o}", parent,
                                     orvek_base::text::quote(name), mode, umask));
    if (auto r = reject_if_synthetic({parent}); !r) co_return std::unexpected(std::move(r.error()));
    if (auto r = reject_reserved_root_name(parent, name); !r) co_return std::unexpected(std::move(r.error()));
    std::uint32_t permission = mode & ~umask;
    // Applied after the umask, so the inherited bit cannot be masked away: mode 0777 with umask
    // 022 gives 0755, and under a set-group-id parent 02755.
    inherit_from_parent(parent, owner, permission, true);
    auto created = co_await metablock->create_owned(parent, std::move(name), InodeKind::Directory, permission, owner);
    if (!created) co_return std::unexpected(Error::from(created.error()));
    co_return entry_from(*created);
}

// Takes neither mode nor owner, so nothing is inherited from the parent here, unlike in the other
// creation calls.
FsTask<Entry> S3Filesystem::symlink(std::uint64_t parent, std::string name, std::string link) {
    ORVEK_TRACE(kTarget, fmt::format("fs:symlink with parent {} name {} link {}", parent,
                                     orvek_base::text::quote(name), orvek_base::text::quote(link)));
    if (auto r = reject_if_synthetic({parent}); !r) co_return std::unexpected(std::move(r.error()));
    if (auto r = reject_reserved_root_name(parent, name); !r) co_return std::unexpected(std::move(r.error()));
    // Checked before the inode layer is called, so a refused target leaves no node behind.
    if (!orvek_base::text::is_valid_utf8(link))
        co_return std::unexpected(Error(EINVAL, "symlink target is not valid UTF-8"));
    auto created = co_await metablock->symlink(parent, std::move(name), std::move(link));
    if (!created) co_return std::unexpected(Error::from(created.error()));
    co_return entry_from(*created);
}

FsTask<std::string> S3Filesystem::readlink(std::uint64_t ino) {
    ORVEK_TRACE(kTarget, fmt::format("fs:readlink with ino {}", ino));
    auto target = co_await metablock->readlink(ino);
    if (!target) co_return std::unexpected(Error::from(target.error()));
    // The string sits inside the result object, so it needs an explicit move to avoid a copy.
    co_return std::move(*target);
}

// Guards only the parent; whether the named directory can be removed is decided by the inode
// layer, whose error is passed on converted. The name is traced first because the call below moves
// it away.
FsTask<void> S3Filesystem::rmdir(std::uint64_t parent, std::string name) {
    ORVEK_TRACE(kTarget, fmt::format("fs:rmdir with parent {} name {}", parent, orvek_base::text::quote(name)));
    if (auto r = reject_if_synthetic({parent}); !r) co_return std::unexpected(std::move(r.error()));
    auto removed = co_await metablock->rmdir(parent, std::move(name));
    if (!removed) co_return std::unexpected(Error::from(removed.error()));
    co_return FsResult<void>{};
}

}  // namespace orvek_fs::fs
