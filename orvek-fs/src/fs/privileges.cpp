// What a change of a file takes away from it, as a local disk does. The kernel leaves this to
// the mount once it has negotiated HANDLE_KILLPRIV_V2 (init.cpp), which is what spares a write
// through the kernel's pages its question for `security.capability`: the kernel then marks a
// file it found without privileges and asks no more until its attributes are refreshed.
//
// A change of content (a write, a truncation, an open that truncates, a space allocation, a
// copy into the file) takes the capability attribute always. By a caller without CAP_FSETID it
// also takes the set-user-id bit, and the set-group-id bit when group-execute is set or the
// caller is not of the file's group. A change of owner takes the set-user-id bit, and the
// set-group-id bit when group-execute is set. Writes of a mapping's pages take nothing.
//
// The kernel says whether the caller may keep the bits (its kill flags on WRITE, on SETATTR
// and on an OPEN that truncates); where it says nothing, /proc does. Most files carry neither
// bits nor capability: their check is a look at memory.

#include <sys/stat.h>

#include <algorithm>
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
constexpr int kCapFsetid = 4;

// What /proc tells of a caller.
struct Credentials {
    std::vector<std::uint32_t> groups;  // supplementary
    bool fsetid = false;
};

std::optional<Credentials> credentials_of(std::uint32_t pid) {
    if (pid == 0) return std::nullopt;
    std::ifstream status(fmt::format("/proc/{}/status", pid));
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
            const auto bits = std::strtoull(hex.c_str(), nullptr, 16);
            c.fsetid = (bits >> kCapFsetid) & 1;
            caps = true;
        }
    }
    if (!caps) return std::nullopt;
    return c;
}

}  // namespace

S3Filesystem::Forfeit S3Filesystem::forfeit_of(std::uint64_t ino, const Changer& changer, ChangeOf change) const {
    struct {
        std::uint32_t perm = 0;
        std::uint32_t gid = 0;
        std::uint32_t stored_mode = 0;
        bool capability = false;
    } seen;
    // Two pointers: the look needs no allocation, which every write would pay.
    const bool known = metablock->with_cached_stat(ino, [this, &seen](const metablock::InodeStat& stat,
                                                                      metablock::InodeKind kind) {
        if (kind != metablock::InodeKind::File) return;
        std::tie(seen.perm, seen.gid) = shown_perm_and_gid(stat, kind);
        // Set-id bits come only from a mode of the file's own (the mount's defaults have none).
        seen.stored_mode = stat.mode.value_or(0);
        seen.capability = stat.xattrs.contains(capability_xattr());
    });
    Forfeit forfeit;
    if (!known) return forfeit;
    const auto [perm, gid, stored_mode, capability] = seen;
    forfeit.capability = capability && change == ChangeOf::content;
    const std::uint32_t setid = stored_mode & (S_ISUID | S_ISGID);
    if (setid == 0) return forfeit;

    std::optional<std::optional<Credentials>> read;
    const auto credentials = [&]() -> const std::optional<Credentials>& {
        if (!read) read = credentials_of(changer.pid);
        return *read;
    };
    // A caller whose capabilities cannot be read counts as one without.
    const bool kill = changer.kill_setid ? *changer.kill_setid : !(credentials() && credentials()->fsetid);
    if (!kill) return forfeit;
    std::uint32_t cleared = setid & S_ISUID;
    if (setid & S_ISGID) {
        const auto of_group = [&] {
            if (changer.gid == gid) return true;
            const auto& c = credentials();
            return c && std::find(c->groups.begin(), c->groups.end(), gid) != c->groups.end();
        };
        if ((perm & S_IXGRP) || (change == ChangeOf::content && !of_group())) cleared |= S_ISGID;
    }
    if (cleared != 0) forfeit.mode = stored_mode & ~cleared;
    return forfeit;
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
