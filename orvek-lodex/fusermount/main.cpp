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
#include <sys/file.h>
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
// Held while an unmount checks and acts, so that two of them never act on one check.
constexpr const char* kUnmountLock = "/run/orvek-fusermount.lock";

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

// The root of the top mount on `name` in the directory open as `dirfd`, pinned by a
// descriptor opened as the user, or -1 when that name is no mount point.
int pin_mount(int dirfd, const std::string& name, const std::string& shown, std::optional<MountEntry>& entry) {
    as_user();
    int fd = ::openat(dirfd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) fail(shown + ": " + errtext(errno));
    int id = fd_mount_id(fd);
    std::string dir = fd_path(dirfd);
    std::string path = dir == "/" ? "/" + name : dir + "/" + name;
    for (auto& e : mount_table()) {
        if (e.id == id && e.mountpoint == path) entry = std::move(e);
    }
    return fd;
}

int do_unmount(const std::string& mountpoint, bool lazy) {
    auto place = split_mountpoint(mountpoint);
    int dirfd = open_dir_as_user(place.dir);
    std::string shown = fd_path(dirfd) + "/" + place.name;

    as_root();
    int lock = ::open(kUnmountLock, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) fail(std::string("cannot lock ") + kUnmountLock + ": " + errtext(errno));

    std::optional<MountEntry> entry;
    int fd = pin_mount(dirfd, place.name, shown, entry);
    if (!entry) fail(shown + ": not mounted");
    if (!is_fuse(*entry)) fail(shown + ": not a FUSE mount");
    if (g_ruid != 0 && !has_option(entry->super_options, "user_id=" + std::to_string(g_ruid))) {
        fail(shown + ": permission denied: mounted by another user");
    }
    as_root();
    int r;
    if (lazy) {
        // Through the descriptor: the very mount that was checked, or nothing if it is gone.
        r = ::umount2(fd_link(fd).c_str(), MNT_DETACH);
    } else {
        // The descriptor would keep the mount busy; the lock keeps other unmounts from
        // changing what the name leads to meanwhile.
        ::close(fd);
        fd = -1;
        r = ::umount2(through(dirfd, place.name).c_str(), UMOUNT_NOFOLLOW);
    }
    if (r != 0) fail("failed to unmount " + shown + ": " + errtext(errno));
    if (fd >= 0) ::close(fd);
    ::close(lock);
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

// Waits for the caller to exit, then detaches the mount if it is still the same one, found
// through the directory the mount point was opened in.
void start_auto_unmount(int dirfd, const std::string& name, std::uint64_t mount_id) {
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, ::getppid(), 0));
    if (pidfd < 0) fail("cannot watch the caller for auto_unmount: " + errtext(errno));
    pid_t child = ::fork();
    if (child < 0) fail("cannot start the auto_unmount watcher: " + errtext(errno));
    if (child > 0) {
        ::close(pidfd);
        return;
    }
    // The watcher lives on alone: it holds nothing of the caller's (neither the device, which
    // would keep the connection up, nor the caller's pipes, which the caller reads to their end,
    // nor its working directory) and no signal of the user's stops it.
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
    as_user();
    int fd = ::openat(dirfd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && mount_id_as_caller(fd) == mount_id) {
        as_root();
        ::umount2(fd_link(fd).c_str(), MNT_DETACH);
    }
    std::_Exit(0);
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
    int mfd = ::openat(dirfd, place.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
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
        if (count_fuse_mounts_of(g_ruid) >= config.mount_max) {
            fail("too many FUSE mounts of the user: the limit is " + std::to_string(config.mount_max) +
                 " (mount_max in /etc/fuse.conf)");
        }
    }

    std::string data = mo::mount_data(devfd, st.st_mode, g_ruid, g_rgid, options);
    unsigned long flags = mo::mount_flags(options);
    if (user) flags |= MS_NOSUID | MS_NODEV;
    std::string source = mo::mount_source(options);
    std::string target = fd_link(mfd);

    as_root();
    int r = ::mount(source.c_str(), target.c_str(), "fuse", flags, data.c_str());
    int e = errno;
    as_user();
    ::close(mfd);
    if (r != 0) fail("mount failed: " + errtext(e));

    if (auto_unmount) {
        int fd = ::openat(dirfd, place.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        auto id = fd >= 0 ? mount_id_as_caller(fd) : std::nullopt;
        if (fd >= 0) ::close(fd);
        if (id) {
            start_auto_unmount(dirfd, place.name, *id);
        } else {
            std::fprintf(stderr, "%s: auto_unmount is not supported on this kernel\n", kProg);
        }
    }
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
