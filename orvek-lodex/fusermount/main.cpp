// orvek-fusermount: the set-user-id helper that mounts a FUSE filesystem for an unprivileged
// user on a /dev/fuse descriptor the caller already holds, and detaches such mounts again.
//
//   orvek-fusermount [-o OPTIONS] -- MOUNTPOINT     (the descriptor is named by _FUSE_DEVFD)
//   orvek-fusermount -u [-z] -- MOUNTPOINT
//
// It runs with root's effective id on behalf of any user, so it trusts nothing it is given:
// the descriptor must be a FUSE device, the mount point must belong to the user, be writable
// by them and lie on a filesystem that holds users' files, a user has at most mount_max FUSE
// mounts, options are limited to a known list, and the mount is always nosuid and nodev for
// users. Work done for the user (resolving and opening paths) runs with the user's effective id.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper.hpp"
#include "lodex/mnt/mount_options.hpp"

using namespace orvek_fusermount;

namespace {

namespace mo = lodex::mnt::mount_options;
using Kind = mo::MountOption::Kind;

constexpr const char* kProg = "orvek-fusermount";
constexpr unsigned kFuseMajor = 10;
constexpr unsigned kFuseMinor = 229;

std::string canonical(const std::string& path) {
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf) == nullptr) fail(path + ": " + errtext(errno));
    return buf;
}

// A mount point as (its directory, its last component). A dead mount cannot be looked at
// itself, so only the directory is resolved; "." and ".." are resolved first.
struct Place {
    std::string dir;
    std::string name;
};
Place split_mountpoint(const std::string& mountpoint) {
    std::string path = mountpoint;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    auto slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == ".." || path == "/") {
        path = canonical(path);
        if (path == "/") fail("/: cannot unmount the root");
        slash = path.find_last_of('/');
        name = path.substr(slash + 1);
    }
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    if (dir.empty()) dir = "/";
    return {dir, name};
}

// The directory is opened as the user, so that the user's own access rules resolve it, and
// everything after that goes through the descriptor: swapping a directory of the path for a
// symbolic link once it has been checked changes nothing.
int open_dir_as_user(const std::string& dir) {
    as_user();
    int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail(dir + ": " + errtext(errno));
    return fd;
}

std::string through(int dirfd, const std::string& name) { return "/proc/self/fd/" + std::to_string(dirfd) + "/" + name; }

std::string fd_link(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Looked up as the user, and before any lock is taken: a name that never resolves (inside a
// FUSE mount whose server does not answer) holds up no one but its caller.
int open_as_user(int dirfd, const std::string& name) {
    as_user();
    return ::openat(dirfd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
}

// Detaches the mount whose root `fd` holds. A detach through any path to a mount reaches the
// mount on top of its root, if there is one; so the caller holds the lock of the user whose
// mounts could be put there and has seen that none is.
int detach_pinned(int fd) {
    as_root();
    return ::umount2(fd_link(fd).c_str(), MNT_DETACH);
}

// The checks of an unmount against `table`; the user whose lock keeps them true.
uid_t check_unmount(int fd, const std::string& shown, bool lazy, const std::vector<MountEntry>& table) {
    auto entry = mount_rooted_at(fd, table);
    if (!entry) fail(shown + ": not mounted");
    if (!is_fuse(*entry)) fail(shown + ": not a FUSE mount");
    uid_t owner = fuse_owner(*entry).value_or(0);
    if (g_ruid != 0 && owner != g_ruid) fail(shown + ": permission denied: mounted by another user");
    if (covered(*entry, table)) fail(shown + ": another mount lies on it");
    // A plain unmount goes by name (a descriptor on the mount would keep it busy), and the
    // name reaches the mounts beneath once the ones above are gone, whoever takes them away
    // (umount(8) included, which takes none of these locks): so each of them must be one the
    // owner may unmount as well.
    if (!lazy) {
        for (const auto& below : stacked_beneath(*entry, table)) {
            if (!is_fuse(below) || fuse_owner(below) != owner) {
                fail(shown + ": permission denied: it lies on a mount that is not a FUSE mount of " +
                     (owner == g_ruid ? std::string("the user") : "user " + std::to_string(owner)) +
                     "; detach it lazily (-u -z)");
            }
        }
    }
    return owner;
}

int do_unmount(const std::string& mountpoint, bool lazy) {
    auto place = split_mountpoint(mountpoint);
    int dirfd = open_dir_as_user(place.dir);
    std::string shown = fd_path(dirfd) + "/" + place.name;
    int fd = open_as_user(dirfd, place.name);
    if (fd < 0) fail(shown + ": " + errtext(errno));

    // The descriptor pins the mount, and with it its owner; what lies on it and beneath it is
    // checked again under the owner's lock, which no run of this helper changes meanwhile.
    uid_t owner = check_unmount(fd, shown, lazy, mount_table());
    lock_users({owner});
    check_unmount(fd, shown, lazy, mount_table());

    int r;
    if (lazy) {
        // Through the descriptor: a mount taken away meanwhile is no longer in this namespace,
        // and the detach fails rather than reach what lay beneath it.
        r = detach_pinned(fd);
    } else {
        ::close(fd);
        fd = -1;
        as_root();
        r = ::umount2(through(dirfd, place.name).c_str(), UMOUNT_NOFOLLOW);
    }
    int e = errno;
    unlock_all();
    if (r != 0) fail("failed to unmount " + shown + ": " + errtext(e));
    if (fd >= 0) ::close(fd);
    ::close(dirfd);
    return 0;
}

int devfd_from_env() {
    const char* v = std::getenv("_FUSE_DEVFD");
    if (v == nullptr || *v == '\0') fail("_FUSE_DEVFD is not set");
    char* end = nullptr;
    errno = 0;
    long fd = std::strtol(v, &end, 10);
    if (errno != 0 || *end != '\0' || fd < 0 || fd > INT_MAX) fail("invalid _FUSE_DEVFD");
    struct stat st{};
    if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISCHR(st.st_mode) || major(st.st_rdev) != kFuseMajor ||
        minor(st.st_rdev) != kFuseMinor) {
        fail("_FUSE_DEVFD does not name an open /dev/fuse descriptor");
    }
    return static_cast<int>(fd);
}

// Every descriptor above standard error except `keep`.
void close_all_but(std::vector<int> keep) {
    std::sort(keep.begin(), keep.end());
    unsigned from = 3;
    for (int k : keep) {
        if (k < 3) continue;
        if (static_cast<unsigned>(k) > from) ::syscall(SYS_close_range, from, static_cast<unsigned>(k) - 1, 0);
        from = static_cast<unsigned>(k) + 1;
    }
    ::syscall(SYS_close_range, from, ~0u, 0);
}

// The watcher: waits for the caller (`pidfd`) to exit, then detaches the mount if the name
// still leads to it: the very mount that was made (its unique id), with nothing on top of it.
// It never holds more descriptors at once than this run does when it starts it (it lets go
// of the device, the mount point, the lock and the new mount's own), so the caller's limit on
// them cannot fail it later, when nobody would hear of it.
[[noreturn]] void watch(int dirfd, const std::string& name, std::uint64_t mount_id, int pidfd) {
    // It lives on alone: it holds nothing of the caller's (neither the device, which would keep
    // the connection up, nor the caller's pipes, which the caller reads to their end, nor its
    // working directory) and no signal of the user's stops it.
    sigset_t all;
    ::sigfillset(&all);
    ::sigprocmask(SIG_BLOCK, &all, nullptr);
    ::setsid();
    if (::chdir("/") != 0) std::_Exit(1);
    close_all_but({dirfd, pidfd});
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        if (null > STDERR_FILENO) ::close(null);
    }
    pollfd p{pidfd, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    int fd = open_as_user(dirfd, name);
    if (fd < 0) std::_Exit(0);
    auto id = unique_mount_id(fd);
    if (!id || *id != mount_id) std::_Exit(0);
    lock_users({g_ruid});
    auto table = mount_table();
    auto entry = mount_rooted_at(fd, table);
    if (entry && !covered(*entry, table)) detach_pinned(fd);
    unlock_all();
    std::_Exit(0);
}

// The kernel's mount data and flags as the new mount API takes them.
struct NewMount {
    std::string source;
    std::optional<std::string> subtype;  // the type becomes fuse.SUBTYPE
    std::string data;  // "key=value" and "flag" items, comma-separated
    unsigned long flags;
};

// Makes the FUSE mount, not yet attached anywhere; its descriptor, or what failed.
std::expected<int, std::string> make_fuse(const NewMount& m) {
    as_root();
    int fs = ::fsopen("fuse", FSOPEN_CLOEXEC);
    if (fs < 0) return std::unexpected("mount failed: " + errtext(errno));
    auto config = [&](unsigned cmd, const char* key, const char* value) { return ::fsconfig(fs, cmd, key, value, 0) == 0; };
    bool ok = config(FSCONFIG_SET_STRING, "source", m.source.c_str());
    if (ok && m.subtype) ok = config(FSCONFIG_SET_STRING, "subtype", m.subtype->c_str());
    std::string_view rest(m.data);
    while (ok && !rest.empty()) {
        auto c = rest.find(',');
        std::string item(rest.substr(0, c));
        rest = c == std::string_view::npos ? std::string_view() : rest.substr(c + 1);
        if (item.empty()) continue;
        auto eq = item.find('=');
        ok = eq == std::string::npos ? config(FSCONFIG_SET_FLAG, item.c_str(), nullptr)
                                     : config(FSCONFIG_SET_STRING, item.substr(0, eq).c_str(), item.c_str() + eq + 1);
    }
    // The superblock's own flags; the rest belong to the mount.
    if (ok && (m.flags & MS_RDONLY)) ok = config(FSCONFIG_SET_FLAG, "ro", nullptr);
    if (ok && (m.flags & MS_SYNCHRONOUS)) ok = config(FSCONFIG_SET_FLAG, "sync", nullptr);
    if (ok && (m.flags & MS_DIRSYNC)) ok = config(FSCONFIG_SET_FLAG, "dirsync", nullptr);
    if (ok) ok = config(FSCONFIG_CMD_CREATE, nullptr, nullptr);
    unsigned attrs = 0;
    if (m.flags & MS_RDONLY) attrs |= MOUNT_ATTR_RDONLY;
    if (m.flags & MS_NOSUID) attrs |= MOUNT_ATTR_NOSUID;
    if (m.flags & MS_NODEV) attrs |= MOUNT_ATTR_NODEV;
    if (m.flags & MS_NOEXEC) attrs |= MOUNT_ATTR_NOEXEC;
    if (m.flags & MS_NOATIME) attrs |= MOUNT_ATTR_NOATIME;
    int mnt = ok ? ::fsmount(fs, FSMOUNT_CLOEXEC, attrs) : -1;
    int e = errno;
    ::close(fs);
    if (mnt < 0) return std::unexpected("mount failed: " + errtext(e));
    return mnt;
}

int do_mount(const std::string& mountpoint, const std::string& option_text) {
    int devfd = devfd_from_env();
    bool user = g_ruid != 0;

    Config config = read_config();
    std::vector<mo::MountOption> options;
    bool auto_unmount = false;
    std::string_view rest(option_text);
    while (!rest.empty()) {
        auto c = rest.find(',');
        auto text = rest.substr(0, c);
        rest = c == std::string_view::npos ? std::string_view() : rest.substr(c + 1);
        if (text.empty()) continue;
        auto o = mo::option_from_string(text);
        switch (o.kind()) {
        case Kind::AutoUnmount: auto_unmount = true; continue;
        case Kind::AllowOther:
            if (user && !config.user_allow_other) {
                fail("option allow_other only allowed if 'user_allow_other' is set in /etc/fuse.conf");
            }
            break;
        case Kind::Dev:
        case Kind::Suid:
        case Kind::CUSTOM:
            if (user) fail("option '" + std::string(text) + "' is not allowed for unprivileged users");
            break;
        case Kind::FSName:
        case Kind::Subtype:
            if (o.text().size() > 255) fail("option '" + std::string(text.substr(0, 16)) + "...' is too long");
            break;
        default: break;
        }
        options.push_back(std::move(o));
    }

    as_user();
    std::string path = canonical(mountpoint);
    auto place = split_mountpoint(path);
    int dirfd = open_dir_as_user(place.dir);
    // Opened as the user, without following a final symbolic link; the mount goes on exactly
    // this file, whatever happens to the path meanwhile.
    int mfd = open_as_user(dirfd, place.name);
    if (mfd < 0) fail(path + ": " + errtext(errno));
    struct stat st{};
    if (::fstat(mfd, &st) != 0) fail(path + ": " + errtext(errno));
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) fail(path + ": not a directory or regular file");
    if (user) {
        if (st.st_uid != g_ruid) fail(path + ": permission denied: the mount point does not belong to the user");
        // Asked of the pinned file with the user's effective ids.
        if (::syscall(SYS_faccessat2, mfd, "", W_OK, AT_EACCESS | AT_EMPTY_PATH) != 0) {
            fail(path + ": permission denied: the user may not write to the mount point");
        }
        if (!user_may_mount_over(mfd)) fail(path + ": permission denied: the mount point lies on a system filesystem");
    }

    NewMount m{"/dev/fuse", std::nullopt, mo::mount_data(devfd, st.st_mode, g_ruid, g_rgid, options),
               mo::mount_flags(options)};
    for (const auto& o : options) {
        if (o.kind() == Kind::FSName && m.source == "/dev/fuse") m.source = o.text();
        if (o.kind() == Kind::Subtype && !m.subtype) m.subtype = o.text();
    }
    if (user) m.flags |= MS_NOSUID | MS_NODEV;

    // On the root of a FUSE mount the new mount hides that one from its owner's unmount, which
    // would reach the new one instead: it is made under the owner's lock, and a user makes it
    // only on a mount of the user's own (another user's lock is not the user's to hold). The
    // user's own lock keeps the count and the mount one step.
    std::vector<uid_t> owners;
    if (user) owners.push_back(g_ruid);
    if (auto covers = mount_rooted_at(mfd, mount_table()); covers && is_fuse(*covers)) {
        uid_t owner = fuse_owner(*covers).value_or(0);
        if (user && owner != g_ruid) {
            fail(path + ": permission denied: the mount point is the root of another user's FUSE mount");
        }
        owners.push_back(owner);
    }
    lock_users(owners);
    if (user && count_fuse_mounts_of(g_ruid) >= config.mount_max) {
        fail("too many FUSE mounts of the user: the limit is " + std::to_string(config.mount_max) +
             " (mount_max in /etc/fuse.conf)");
    }

    // Everything that can fail comes before the mount is attached, or undoes it.
    auto mnt = make_fuse(m);
    if (!mnt) fail(mnt.error());
    std::optional<std::uint64_t> id;
    int pidfd = -1;
    if (auto_unmount) {
        // Read from the new mount itself before anything can reach it by name.
        auto read = unique_mount_id(*mnt);
        if (!read) fail("cannot read the new mount's id: " + errtext(read.error()));
        id = *read;
        if (id && (pidfd = static_cast<int>(::syscall(SYS_pidfd_open, ::getppid(), 0))) < 0) {
            fail("cannot watch the caller for auto_unmount: " + errtext(errno));
        }
    }
    as_root();
    if (::move_mount(*mnt, "", mfd, "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0) {
        fail("mount failed: " + errtext(errno));
    }
    if (id) {
        // Forked as the caller, whose process limit counts it.
        as_user();
        pid_t watcher = ::fork();
        if (watcher == 0) watch(dirfd, place.name, *id, pidfd);
        if (watcher < 0) {
            int e = errno;
            // Through the new mount's own descriptor: under the caller's lock no run of the
            // caller's can have put anything on it since.
            as_root();
            int r = ::umount2(fd_link(*mnt).c_str(), MNT_DETACH);
            fail("cannot start the auto_unmount watcher: " + errtext(e) +
                 (r == 0 ? "; the mount was undone" : "; undoing the mount failed: " + errtext(errno)));
        }
        ::close(pidfd);
    }
    unlock_all();
    as_user();
    if (auto_unmount && !id) std::fprintf(stderr, "%s: auto_unmount is not supported on this kernel\n", kProg);
    ::close(*mnt);
    ::close(mfd);
    ::close(dirfd);
    return 0;
}

[[noreturn]] void usage() {
    fail("usage: orvek-fusermount [-o OPTIONS] -- MOUNTPOINT | orvek-fusermount -u [-z] -- MOUNTPOINT");
}

}  // namespace

int main(int argc, char** argv) {
    g_ruid = ::getuid();
    g_rgid = ::getgid();
    if (::geteuid() != 0) fail("must be installed set-user-id root");
    // Nothing here runs as root until a step needs it.
    as_user();

    bool unmount = false;
    bool lazy = false;
    std::string options;
    std::optional<std::string> mountpoint;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--") {
            if (i + 2 != argc) usage();
            mountpoint = argv[i + 1];
            break;
        }
        if (a == "-u") {
            unmount = true;
        } else if (a == "-z") {
            lazy = true;
        } else if (a == "-o" && i + 1 < argc) {
            if (!options.empty()) options += ',';
            options += argv[++i];
        } else {
            usage();
        }
    }
    if (!mountpoint || mountpoint->empty()) usage();
    if (unmount) return do_unmount(*mountpoint, lazy);
    return do_mount(*mountpoint, options);
}
