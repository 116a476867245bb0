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

// The top-most mount at `path`, from this process's mount table.
std::optional<MountEntry> top_mount_at(const std::string& path) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    std::optional<MountEntry> found;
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
        if (unescape(fields[4]) != path) continue;
        found = MountEntry{std::string(path), std::string(fields[sep + 1]), std::string(fields[sep + 3])};
    }
    return found;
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

// The parent resolved, the last component kept: a dead mount cannot be looked at itself.
std::string canonical_mountpoint(const std::string& mountpoint) {
    auto slash = mountpoint.find_last_of('/');
    std::string parent = slash == std::string::npos ? "." : mountpoint.substr(0, slash);
    std::string base = slash == std::string::npos ? mountpoint : mountpoint.substr(slash + 1);
    if (parent.empty()) parent = "/";
    if (base.empty() || base == "." || base == "..") return canonical(mountpoint);
    std::string dir = canonical(parent);
    return dir == "/" ? "/" + base : dir + "/" + base;
}

int do_unmount(const std::string& mountpoint, bool lazy) {
    as_user();
    std::string path = canonical_mountpoint(mountpoint);
    auto entry = top_mount_at(path);
    if (!entry) fail(path + ": not mounted");
    if (entry->fstype != "fuse" && !entry->fstype.starts_with("fuse.")) fail(path + ": not a FUSE mount");
    if (g_ruid != 0 && !has_option(entry->super_options, "user_id=" + std::to_string(g_ruid))) {
        fail(path + ": permission denied: mounted by another user");
    }
    as_root();
    if (::umount2(path.c_str(), (lazy ? MNT_DETACH : 0) | UMOUNT_NOFOLLOW) != 0) {
        fail("failed to unmount " + path + ": " + errtext(errno));
    }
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

// Waits for the caller to exit, then detaches the mount if it is still the same one.
void start_auto_unmount(const std::string& path, std::uint64_t mount_id, int devfd) {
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
    if (lodex::mnt::mount_id_at(path) == mount_id) {
        as_root();
        ::umount2(path.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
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
    // Opened as the user, without following a final symbolic link; the mount goes on exactly
    // this file, whatever happens to the path meanwhile.
    int mfd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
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
        if (auto id = lodex::mnt::mount_id_at(path)) {
            start_auto_unmount(path, *id, devfd);
        } else {
            std::fprintf(stderr, "%s: auto_unmount is not supported on this kernel\n", kProg);
        }
    }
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
