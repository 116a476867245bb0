// orvek-fusermount: the set-user-id helper that mounts a FUSE filesystem for an unprivileged
// user on a /dev/fuse descriptor the caller already holds, and detaches such mounts again.
//
//   orvek-fusermount [-o OPTIONS] -- MOUNTPOINT     (the descriptor is named by _FUSE_DEVFD)
//   orvek-fusermount -u [-z] -- MOUNTPOINT
//
// It runs with root's effective id on behalf of any user, so it trusts nothing it is given:
// the descriptor must be a FUSE device, the mount point must belong to the user, options
// are limited to a known list, and the mount is always nosuid and nodev for users. Work done
// for the user (resolving and opening paths) runs with the user's effective id.

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lodex/mnt/mount_id.hpp"
#include "lodex/mnt/mount_options.hpp"

namespace {

namespace mo = lodex::mnt::mount_options;
using Kind = mo::MountOption::Kind;

constexpr const char* kProg = "orvek-fusermount";
constexpr const char* kConfig = "/etc/fuse.conf";
constexpr unsigned kFuseMajor = 10;
constexpr unsigned kFuseMinor = 229;

uid_t g_ruid;
gid_t g_rgid;

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", kProg, message.c_str());
    std::exit(1);
}

std::string errtext(int e) { return std::strerror(e); }

// Act as the calling user, or as root for the privileged step itself.
void as_user() {
    if (::seteuid(g_ruid) != 0) fail("cannot drop privileges: " + errtext(errno));
}
void as_root() {
    if (::seteuid(0) != 0) fail("cannot regain privileges: " + errtext(errno));
}

bool user_allow_other() {
    std::ifstream in(kConfig);
    std::string line;
    while (std::getline(in, line)) {
        auto b = line.find_first_not_of(" \t");
        auto e = line.find_last_not_of(" \t\r");
        if (b == std::string::npos) continue;
        if (line.compare(b, e - b + 1, "user_allow_other") == 0) return true;
    }
    return false;
}

std::string canonical(const std::string& path) {
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf) == nullptr) fail(path + ": " + errtext(errno));
    return buf;
}

struct MountEntry {
    int id = -1;
    int parent = -1;
    std::string mountpoint;
    std::string fstype;
    std::string super_options;
};

std::string unescape(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size()) {
            auto d = s.substr(i + 1, 3);
            if (d.size() == 3 && d.find_first_not_of("01234567") == std::string_view::npos) {
                out.push_back(static_cast<char>(std::stoi(std::string(d), nullptr, 8)));
                i += 3;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

// This process's mount table.
std::vector<MountEntry> mount_table() {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    std::vector<MountEntry> table;
    while (std::getline(in, line)) {
        std::vector<std::string_view> fields;
        std::string_view rest(line);
        while (!rest.empty()) {
            auto sp = rest.find(' ');
            fields.push_back(rest.substr(0, sp));
            if (sp == std::string_view::npos) break;
            rest.remove_prefix(sp + 1);
        }
        std::size_t sep = 0;
        for (std::size_t i = 6; i < fields.size(); ++i) {
            if (fields[i] == "-") {
                sep = i;
                break;
            }
        }
        if (sep == 0 || sep + 3 >= fields.size()) continue;
        MountEntry e;
        e.id = std::atoi(std::string(fields[0]).c_str());
        e.parent = std::atoi(std::string(fields[1]).c_str());
        e.mountpoint = unescape(fields[4]);
        e.fstype = std::string(fields[sep + 1]);
        e.super_options = std::string(fields[sep + 3]);
        table.push_back(std::move(e));
    }
    return table;
}

// The mount id of the mount an open file is on.
int fd_mount_id(int fd) {
    std::ifstream in("/proc/self/fdinfo/" + std::to_string(fd));
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("mnt_id:")) return std::atoi(line.c_str() + 7);
    }
    return -1;
}

// Where an open directory is.
std::string fd_path(int fd) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
    if (n < 0) fail("cannot resolve the mount point's directory: " + errtext(errno));
    return std::string(buf, static_cast<std::size_t>(n));
}

// The top-most mount on `name` in the directory open as `dirfd`: a mount on that very
// directory's mount, then whatever is stacked on it.
std::optional<MountEntry> top_mount_in(int dirfd, const std::string& name) {
    int parent = fd_mount_id(dirfd);
    std::string dir = fd_path(dirfd);
    std::string path = dir == "/" ? "/" + name : dir + "/" + name;
    auto table = mount_table();
    std::optional<MountEntry> top;
    for (bool found = true; found;) {
        found = false;
        for (const auto& e : table) {
            if (e.mountpoint == path && e.parent == (top ? top->id : parent) && (!top || e.id != top->id)) {
                top = e;
                found = true;
                break;
            }
        }
    }
    return top;
}

bool has_option(std::string_view list, std::string_view opt) {
    while (!list.empty()) {
        auto c = list.find(',');
        if (list.substr(0, c) == opt) return true;
        if (c == std::string_view::npos) break;
        list.remove_prefix(c + 1);
    }
    return false;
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

int do_unmount(const std::string& mountpoint, bool lazy) {
    auto place = split_mountpoint(mountpoint);
    int dirfd = open_dir_as_user(place.dir);
    std::string shown = fd_path(dirfd) + "/" + place.name;
    auto entry = top_mount_in(dirfd, place.name);
    if (!entry) fail(shown + ": not mounted");
    if (entry->fstype != "fuse" && !entry->fstype.starts_with("fuse.")) fail(shown + ": not a FUSE mount");
    if (g_ruid != 0 && !has_option(entry->super_options, "user_id=" + std::to_string(g_ruid))) {
        fail(shown + ": permission denied: mounted by another user");
    }
    as_root();
    if (::umount2(through(dirfd, place.name).c_str(), (lazy ? MNT_DETACH : 0) | UMOUNT_NOFOLLOW) != 0) {
        fail("failed to unmount " + shown + ": " + errtext(errno));
    }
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

// Waits for the caller to exit, then detaches the mount if it is still the same one, found
// through the directory the mount point was opened in.
void start_auto_unmount(int dirfd, const std::string& name, std::uint64_t mount_id, int devfd) {
    pid_t daemon = ::getppid();
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, daemon, 0));
    pid_t child = ::fork();
    if (child < 0) fail("cannot start the auto_unmount watcher: " + errtext(errno));
    if (child > 0) {
        if (pidfd >= 0) ::close(pidfd);
        return;
    }
    // The watcher must hold neither the device (it would keep the connection up) nor the
    // caller's output pipes (the caller reads them to their end).
    ::setsid();
    ::close(devfd);
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
    }
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
    }
    std::string target = through(dirfd, name);
    if (lodex::mnt::mount_id_at(target) == mount_id) {
        as_root();
        ::umount2(target.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
    }
    std::_Exit(0);
}

int do_mount(const std::string& mountpoint, const std::string& option_text) {
    int devfd = devfd_from_env();
    bool user = g_ruid != 0;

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
            if (user && !user_allow_other()) {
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
    if (user && st.st_uid != g_ruid) fail(path + ": permission denied: the mount point does not belong to the user");

    std::string data = mo::mount_data(devfd, st.st_mode, g_ruid, g_rgid, options);
    unsigned long flags = mo::mount_flags(options);
    if (user) flags |= MS_NOSUID | MS_NODEV;
    std::string source = mo::mount_source(options);
    std::string target = "/proc/self/fd/" + std::to_string(mfd);

    as_root();
    int r = ::mount(source.c_str(), target.c_str(), "fuse", flags, data.c_str());
    int e = errno;
    as_user();
    ::close(mfd);
    if (r != 0) fail("mount failed: " + errtext(e));

    if (auto_unmount) {
        if (auto id = lodex::mnt::mount_id_at(through(dirfd, place.name))) {
            start_auto_unmount(dirfd, place.name, *id, devfd);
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
