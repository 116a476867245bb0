// What a change of a file takes away from it, as a local disk does. The kernel leaves this to
// the mount once it has negotiated HANDLE_KILLPRIV_V2 (init.cpp), which is what spares a write
// through the kernel's pages its question for `security.capability`: the kernel then marks a
// file it found without privileges and asks no more until its attributes are refreshed.
//
// A change of content (a write, a truncation, an open that truncates, a space allocation, a
// copy into the file) takes the capability attribute always. By a caller without CAP_FSETID it
// also takes the set-user-id bit, and the set-group-id bit when group-execute is set or the
// caller is neither of the file's group nor has CAP_FSETID over the file. Every chown of a file
// (one that names neither owner nor group included) takes the bits as such a change by a caller
// without CAP_FSETID does. Taking them is a change of mode, which is the file's owner's or a
// caller's with CAP_FOWNER over it: the kernel lets a chown by anyone else through with its kill
// flag (it checked CAP_CHOWN only), and it is refused with EPERM and changes nothing, as on a
// local disk; one that names neither owner nor group takes nothing from such a caller (the
// kernel sends the same ahead of anyone's space allocation or copy into the file). Writes of a
// mapping's pages take nothing.
//
// The kernel says whether the caller may keep the bits (its kill flags on WRITE, on SETATTR
// and on an OPEN that truncates); where it says nothing, /proc does. A capability counts as the
// kernel counts it for the mount: in the mount's user namespace (this process's), and over a
// file also in a namespace beneath it that maps the file's owner and group; a root of its own
// namespace, which anyone may make, has no other. A caller whose credentials cannot be read (one
// outside the mount's pid namespace comes with pid 0) counts as holding none: what a capability
// would keep goes, and its chown of another's file takes the bits rather than being refused.
// Most files carry neither bits nor capability: their check is a look at memory.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "fs/fs_util.hpp"
#include "orvek_fs/fs/filesystem.hpp"
#include "orvek_fs/synthetic.hpp"

namespace orvek_fs::fs {

using detail::kTarget;

namespace {

const std::string& capability_xattr() {
    static const std::string name = "security.capability";
    return name;
}
constexpr int kCapFowner = 3;
constexpr int kCapFsetid = 4;

std::optional<std::string> link_of(const std::string& path) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(path, ec);
    if (ec) return std::nullopt;
    return target.string();
}

// The ids a user namespace maps, as its uid_map or gid_map tells this process: ranges of ids
// here (the map's second column, with its length).
struct IdRanges {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;

    static IdRanges read(const std::string& path) {
        IdRanges r;
        std::ifstream map(path);
        for (std::uint64_t inside = 0, outside = 0, count = 0; map >> inside >> outside >> count;)
            r.ranges.emplace_back(outside, count);
        return r;
    }
    bool maps(std::uint32_t id) const {
        return std::any_of(ranges.begin(), ranges.end(),
                           [id](const auto& r) { return id >= r.first && id - r.first < r.second; });
    }
};

// What /proc tells of a caller.
struct Credentials {
    std::vector<std::uint32_t> groups;  // supplementary
    std::uint64_t effective = 0;        // capabilities, in the caller's own user namespace
    // Whether that namespace is the mount's, else the ids it maps: read only for a caller with
    // one of the capabilities asked about here.
    bool mount_namespace = false;
    IdRanges uids, gids;

    bool has(int cap) const { return (effective >> cap) & 1; }
    // The kernel's `capable` for the mount.
    bool capable(int cap) const { return has(cap) && mount_namespace; }
    // Its `capable_wrt_inode_uidgid`, over a file of owner `uid` and group `gid`.
    bool capable_over(int cap, std::uint32_t uid, std::uint32_t gid) const {
        return has(cap) && (mount_namespace || (uids.maps(uid) && gids.maps(gid)));
    }
};

std::optional<Credentials> credentials_of(std::uint32_t pid) {
    if (pid == 0) return std::nullopt;
    const std::string proc = fmt::format("/proc/{}/", pid);
    std::ifstream status(proc + "status");
    if (!status) return std::nullopt;
    Credentials c;
    bool caps = false;
    for (std::string line; std::getline(status, line);) {
        std::istringstream fields(line);
        std::string key;
        fields >> key;
        if (key == "Groups:") {
            for (std::uint32_t g = 0; fields >> g;) c.groups.push_back(g);
        } else if (key == "CapEff:") {
            std::string hex;
            fields >> hex;
            c.effective = std::strtoull(hex.c_str(), nullptr, 16);
            caps = true;
        }
    }
    if (!caps) return std::nullopt;
    if (c.has(kCapFowner) || c.has(kCapFsetid)) {
        static const auto own = link_of("/proc/self/ns/user");
        // One whose namespace cannot be read counts as one in another.
        const auto theirs = link_of(proc + "ns/user");
        c.mount_namespace = own && theirs == own;
        if (!c.mount_namespace) {
            c.uids = IdRanges::read(proc + "uid_map");
            c.gids = IdRanges::read(proc + "gid_map");
        }
    }
    return c;
}

}  // namespace

S3Filesystem::Forfeit S3Filesystem::forfeit_of(std::uint64_t ino, const Changer& changer, ChangeOf change) const {
    struct {
        std::uint32_t perm = 0;
        std::uint32_t uid = 0;
        std::uint32_t gid = 0;
        std::uint32_t stored_mode = 0;
        bool capability = false;
    } seen;
    // Two pointers: the look needs no allocation, which every write would pay.
    const bool known = metablock->with_cached_stat(ino, [this, &seen](const metablock::InodeStat& stat,
                                                                      metablock::InodeKind kind) {
        if (kind != metablock::InodeKind::File) return;
        std::tie(seen.perm, seen.gid) = shown_perm_and_gid(stat, kind);
        seen.uid = stat.uid.value_or(config.uid);
        // Set-id bits come only from a mode of the file's own (the mount's defaults have none).
        seen.stored_mode = stat.mode.value_or(0);
        seen.capability = stat.xattrs.contains(capability_xattr());
    });
    Forfeit forfeit;
    if (!known) return forfeit;
    const auto [perm, uid, gid, stored_mode, capability] = seen;
    forfeit.capability = capability && change == ChangeOf::content;
    const std::uint32_t setid = stored_mode & (S_ISUID | S_ISGID);
    if (setid == 0) return forfeit;

    std::optional<std::optional<Credentials>> read;
    const auto credentials = [&]() -> const std::optional<Credentials>& {
        if (!read) read = credentials_of(changer.pid);
        return *read;
    };
    // A caller whose capabilities cannot be read counts as one without.
    const auto capable = [&](int cap) { return credentials() && credentials()->capable(cap); };
    const auto capable_over = [&](int cap) { return credentials() && credentials()->capable_over(cap, uid, gid); };
    const bool kill = changer.kill_setid ? *changer.kill_setid : !capable(kCapFsetid);
    if (!kill) return forfeit;
    std::uint32_t cleared = setid & S_ISUID;
    if (setid & S_ISGID) {
        const auto in_group_or_capable = [&] {
            if (changer.gid == gid) return true;
            const auto& c = credentials();
            if (c && std::find(c->groups.begin(), c->groups.end(), gid) != c->groups.end()) return true;
            return capable_over(kCapFsetid);
        };
        if ((perm & S_IXGRP) || !in_group_or_capable()) cleared |= S_ISGID;
    }
    if (cleared == 0) return forfeit;
    if (change != ChangeOf::content && changer.uid != uid && !capable_over(kCapFowner)) {
        // Not one who may change the mode.
        if (change == ChangeOf::nothing_named) return forfeit;
        if (credentials()) {
            forfeit.refused = true;
            return forfeit;
        }
    }
    forfeit.mode = stored_mode & ~cleared;
    return forfeit;
}

std::uint32_t S3Filesystem::creation_mode(std::uint64_t parent, std::uint32_t mode, const Changer& creator) const {
    if (S_ISDIR(mode) || (mode & (S_ISGID | S_IXGRP)) != (S_ISGID | S_IXGRP)) return mode;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> dir;  // its owner and group
    metablock->with_cached_stat(parent, [&](const metablock::InodeStat& stat, metablock::InodeKind kind) {
        if (kind == metablock::InodeKind::Directory && (shown_perm_and_gid(stat, kind).first & S_ISGID))
            dir.emplace(stat.uid.value_or(config.uid), stat.gid.value_or(config.gid));
    });
    if (!dir || creator.gid == dir->second) return mode;
    // The kernel takes the bit itself only where it sees the directory's, which a mount that
    // withholds set-id bits from it never shows.
    const auto credentials = credentials_of(creator.pid);
    if (credentials && (std::find(credentials->groups.begin(), credentials->groups.end(), dir->second) !=
                            credentials->groups.end() ||
                        credentials->capable_over(kCapFsetid, dir->first, dir->second)))
        return mode;
    return mode & ~static_cast<std::uint32_t>(S_ISGID);
}

FsTask<std::optional<metablock::Lookup>> S3Filesystem::apply_forfeit(std::uint64_t ino, Forfeit forfeit) {
    std::optional<metablock::Lookup> changed;
    if (forfeit.mode) {
        auto set = co_await metablock->setattr(ino, std::nullopt, std::nullopt, forfeit.mode, std::nullopt, std::nullopt);
        if (!set) co_return std::unexpected(Error::from(set.error()));
        changed = std::move(*set);
    }
    if (forfeit.capability) {
        // Gone already (another change took it meanwhile) is what was wanted.
        auto removed = co_await metablock->removexattr(ino, capability_xattr());
        if (!removed && removed.error().to_errno() != ENODATA) co_return std::unexpected(Error::from(removed.error()));
    }
    co_return changed;
}

bool S3Filesystem::has_privileges_to_drop(std::uint64_t ino, const Changer& changer) const {
    return !synthetic::is_synthetic_ino(ino) && forfeit_of(ino, changer, ChangeOf::content).any();
}

FsTask<void> S3Filesystem::drop_privileges(std::uint64_t ino, Changer changer) {
    if (!has_privileges_to_drop(ino, changer)) co_return FsResult<void>{};
    auto locked = co_await lock_inode(ino);
    // Decided again under the lock: a change of mode or attributes may have come between.
    const auto forfeit = forfeit_of(ino, changer, ChangeOf::content);
    if (!forfeit.any()) co_return FsResult<void>{};
    ORVEK_DEBUG(kTarget, "a change of content drops privileges",
                {{"ino", ino}, {"mode", fmt::format("{:#o}", forfeit.mode.value_or(0))}, {"capability", forfeit.capability}});
    auto applied = co_await apply_forfeit(ino, forfeit);
    if (!applied) co_return std::unexpected(std::move(applied.error()));
    co_return FsResult<void>{};
}

}  // namespace orvek_fs::fs
