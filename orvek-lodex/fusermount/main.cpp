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
// It acts only on what it checked: on a mount through a descriptor pinned on it, or on its
// place through a descriptor on the very directory entry it lies on, never on whatever a name
// leads to by then.

#include <dirent.h>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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
struct Named {
    std::string dir;
    std::string name;
};
Named split_mountpoint(const std::string& mountpoint) {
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

std::string fd_link(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// "DIR/NAME", for messages.
std::string joined(const std::string& dir, const std::string& name) {
    return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

// Looked up as the user, and before any lock is taken: a name that never resolves (inside a
// FUSE mount whose server does not answer, or in a directory another user holds) holds up no
// one but its caller.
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

// Where a mount point lies: a descriptor on its own entry in the mount beneath, not on what is
// mounted there. It is found through a copy of that mount, which has nothing mounted on it, and
// opened on the mount itself by its file handle, as a lookup there would cross into what is
// mounted on it. No rename moves it (it is that entry, whatever names it gets in any namespace)
// and it keeps nothing mounted there busy; an unmount through it reaches whatever is mounted on
// top there. Looked up as the user, before any lock.
struct PlaceError {
    std::string text;
    bool unsupported;  // the filesystem or the mount does not allow it
};
std::expected<int, PlaceError> open_place(int dirfd, const std::string& name) {
    as_root();
    int copy = ::open_tree(dirfd, "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH);
    if (copy < 0) return std::unexpected(PlaceError{"the mount it lies on cannot be copied: " + errtext(errno), true});
    as_user();
    int below = ::openat(copy, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    int e = errno;
    ::close(copy);
    if (below < 0) return std::unexpected(PlaceError{errtext(e), false});
    alignas(file_handle) unsigned char buf[sizeof(file_handle) + MAX_HANDLE_SZ];
    auto* handle = reinterpret_cast<file_handle*>(buf);
    handle->handle_bytes = MAX_HANDLE_SZ;
    int ignored = 0;
    struct stat st{};
    if (::fstat(below, &st) != 0) {
        e = errno;
        ::close(below);
        return std::unexpected(PlaceError{errtext(e), false});
    }
    int r = ::name_to_handle_at(below, "", handle, &ignored, AT_EMPTY_PATH);
    e = errno;
    ::close(below);
    if (r != 0) return std::unexpected(PlaceError{"its filesystem gives no file handles: " + errtext(e), true});
    // The handle is opened on the mount of an open file (a path-only descriptor will not do).
    as_root();
    int on_mount = ::open(fd_link(dirfd).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (on_mount < 0) return std::unexpected(PlaceError{"its directory cannot be opened: " + errtext(errno), true});
    // Outside the initial user namespace the kernel opens a handle only when asked for a
    // directory, and never one of another kind.
    int place = ::open_by_handle_at(on_mount, handle, O_PATH | O_CLOEXEC | (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0));
    e = errno;
    ::close(on_mount);
    if (place < 0) return std::unexpected(PlaceError{"it cannot be opened by its file handle: " + errtext(e), true});
    // A handle names a file, not an entry: only a directory, or a file of one link, has no other
    // entry the handle could be opened on.
    if (::fstat(place, &st) != 0) return std::unexpected(PlaceError{errtext(errno), false});
    if (!S_ISDIR(st.st_mode) && st.st_nlink != 1) {
        ::close(place);
        return std::unexpected(PlaceError{"it has other hard links", true});
    }
    return place;
}

// Watches the entries of a directory: whatever adds, removes or renames one is reported. The
// kernel charges an instance, and every watch on it, to the effective user that makes it: made
// as the user, a run the user keeps waiting takes none of root's. Root adds the watch only where
// the user may not read the directory.
int watch_entries(int dirfd) {
    as_user();
    int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) fail("cannot watch a directory: " + errtext(errno));
    constexpr std::uint32_t kChanges = IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE;
    int added = ::inotify_add_watch(fd, fd_link(dirfd).c_str(), kChanges);
    if (added < 0 && errno == EACCES) {
        as_root();
        added = ::inotify_add_watch(fd, fd_link(dirfd).c_str(), kChanges);
    }
    if (added < 0) fail("cannot watch a directory: " + errtext(errno));
    return fd;
}

// Whether `name` was added, removed or renamed since watch_entries(). A change under way is
// reported once it is done, and it is done once the directory's lock can be had: a readdir
// waits for it.
bool entry_changed(int watch, int dirfd, const std::string& name) {
    as_root();
    int dir = ::open(fd_link(dirfd).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) fail("cannot read a directory: " + errtext(errno));
    alignas(8) char entries[512];
    ::syscall(SYS_getdents64, dir, entries, sizeof entries);
    ::close(dir);
    alignas(inotify_event) char events[4096];
    for (;;) {
        ssize_t n = ::read(watch, events, sizeof events);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return false;
        if (n <= 0) return true;
        for (ssize_t at = 0; at < n;) {
            auto* event = reinterpret_cast<inotify_event*>(events + at);
            if ((event->mask & IN_Q_OVERFLOW) != 0 || (event->len > 0 && name == event->name)) return true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

// Whether the directory looks names up without regard to case: its entries' events then carry
// other spellings than the name given, which entry_changed() cannot match.
bool names_fold_case(int dirfd) {
    constexpr unsigned long kGetFlags = _IOR('f', 1, long);  // the inode flags
    constexpr long kCasefold = 0x40000000;
    as_root();
    int dir = ::open(fd_link(dirfd).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) fail("cannot read a directory: " + errtext(errno));
    long flags = 0;
    const bool folds = ::ioctl(dir, kGetFlags, &flags) == 0 && (flags & kCasefold) != 0;
    ::close(dir);
    return folds;
}

// The checks of an unmount against `table`; the user whose lock keeps them true.
uid_t check_unmount(int fd, const std::string& shown, bool lazy, const std::vector<MountEntry>& table) {
    auto entry = mount_rooted_at(fd, table);
    if (!entry) fail(shown + ": not mounted");
    if (!is_fuse(*entry)) fail(shown + ": not a FUSE mount");
    uid_t owner = fuse_owner(*entry).value_or(0);
    if (g_ruid != 0 && owner != g_ruid) fail(shown + ": permission denied: mounted by another user");
    if (covered(*entry, table)) fail(shown + ": another mount lies on it");
    // A plain unmount reaches whatever is on top at its place, and that is what lies beneath
    // once the mounts above are gone, whoever takes them away (umount(8) included, which takes
    // none of these locks): so each of them must be one the owner may unmount as well.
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

// Detaches the checked mount through the descriptor that pins it: a mount taken away meanwhile
// is no longer in this namespace, and the detach fails rather than reach what lay beneath it.
int unmount_lazily(int dirfd, const std::string& name, const std::string& shown) {
    int fd = open_as_user(dirfd, name);
    if (fd < 0) fail(shown + ": " + errtext(errno));
    uid_t owner = check_unmount(fd, shown, true, mount_table());
    lock_users({owner});
    check_unmount(fd, shown, true, mount_table());
    int r = detach_pinned(fd);
    int e = errno;
    unlock_all();
    if (r != 0) fail("failed to unmount " + shown + ": " + errtext(e));
    return 0;
}

// A plain unmount cannot go through a descriptor on the mount (that would keep it busy), nor by
// name (whoever may rename in the directory, in a namespace of their own where it is no mount
// point, can swap the name for another mount's while the helper waits or is stopped). It goes
// through the mount point's place: the entry that the name led to when the mount was pinned,
// which no rename has moved between the two lookups (nothing was reported), and on which the
// checked mount lies, on top, as long as the owner's lock keeps the owner's runs away.
int unmount_plainly(int dirfd, const std::string& name, const std::string& shown) {
    const std::string lazily = "; detach it lazily (-u -z)";
    if (!names_change_only_here(dirfd)) {
        fail(shown + ": a plain unmount needs a mount point whose directory lies on a local filesystem" + lazily);
    }
    if (names_fold_case(dirfd)) {
        fail(shown + ": a plain unmount needs a mount point whose directory tells names apart by case" + lazily);
    }
    int watch = watch_entries(dirfd);
    int fd = open_as_user(dirfd, name);
    if (fd < 0) fail(shown + ": " + errtext(errno));
    auto place = open_place(dirfd, name);
    if (!place && place.error().unsupported) {
        fail(shown + ": a plain unmount goes through the mount point's own place, and " + place.error().text + lazily);
    }
    if (!place) fail(shown + ": " + place.error().text);
    if (entry_changed(watch, dirfd, name)) fail(shown + ": it was renamed, removed or made while being unmounted; try again");
    ::close(watch);
    uid_t owner = check_unmount(fd, shown, false, mount_table());
    lock_users({owner});
    check_unmount(fd, shown, false, mount_table());
    // It would keep the mount busy.
    ::close(fd);
    as_root();
    int r = ::umount2(fd_link(*place).c_str(), 0);
    int e = errno;
    unlock_all();
    if (r != 0) fail("failed to unmount " + shown + ": " + errtext(e));
    return 0;
}

int do_unmount(const std::string& mountpoint, bool lazy) {
    auto named = split_mountpoint(mountpoint);
    int dirfd = open_dir_as_user(named.dir);
    std::string shown = joined(fd_path(dirfd), named.name);
    return lazy ? unmount_lazily(dirfd, named.name, shown) : unmount_plainly(dirfd, named.name, shown);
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

// Whether the mount with this unique id is still in this namespace; nullopt when the kernel
// cannot tell.
std::optional<bool> mount_exists(std::uint64_t id) {
    constexpr long kStatmount = 457;
    constexpr std::uint64_t kMntBasic = 0x2;
    struct {
        std::uint32_t size = 24;
        std::uint32_t spare = 0;
        std::uint64_t mnt_id;
        std::uint64_t param;
    } request{24, 0, id, kMntBasic};
    alignas(8) unsigned char answer[4096];
    if (::syscall(kStatmount, &request, answer, sizeof answer, 0) == 0) return true;
    if (errno == ENOENT) return false;
    return std::nullopt;
}

void wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
}

// One try of the watcher's: true once its mount is gone, detached now or by anyone before. The
// mount is looked for where its place is now (whatever it has been renamed to) and detached only
// once found there, on top, by its unique id. A path it cannot read (longer than PATH_MAX while
// a directory above lies deep) is one more thing that keeps it from the mount for now.
bool detach_watched(int place, std::uint64_t mount_id, std::string& why) {
    if (mount_exists(mount_id) == false) return true;
    const std::string unreadable = "its mount point's path cannot be read: ";
    auto path = path_of(place);
    if (!path) {
        why = unreadable + errtext(path.error());
        return false;
    }
    as_user();
    int top = ::open(path->c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (top < 0) {
        why = "its mount point cannot be reached: " + errtext(errno);
        return false;
    }
    auto id = unique_mount_id(top);
    if (!id || !*id || **id != mount_id) {
        why = id ? "another mount lies on it, or it has been moved" : "a mount's id cannot be read: " + errtext(id.error());
        ::close(top);
        return false;
    }
    lock_users({g_ruid});
    auto table = mount_table();
    auto entry = find_mount_rooted_at(top, table);
    bool done = false;
    if (!entry) {
        why = unreadable + errtext(entry.error());
    } else if (!*entry) {
        why = "it has been moved";
    } else if (covered(**entry, table)) {
        why = "another mount lies on it";
    } else if (detach_pinned(top) == 0) {
        done = true;
    } else {
        why = "detaching it failed: " + errtext(errno);
    }
    unlock_all();
    ::close(top);
    return done;
}

// The watcher: once the helper has ended (the read end of a pipe whose other end only the helper
// holds, `helper`) and the mount is there, it waits for the caller (`caller`) to exit and then
// detaches that very mount (its unique id), found through the place it was mounted on (`place`),
// which no rename moves and which keeps nothing busy. It tries again for as long as something
// keeps it from that and says why in the system log, which is all it can report to.
// It never holds more descriptors at once than this run does when it starts it (it lets go of
// the device, the directory, the reservation and the new mount's own), so the caller's limit on
// them cannot fail it later, when nobody would hear of it.
[[noreturn]] void watch(int place, std::uint64_t mount_id, int caller, int helper) {
    g_watcher = true;
    // It lives on alone: it holds nothing of the caller's (neither the device, which would keep
    // the connection up, nor the caller's pipes, which the caller reads to their end, nor its
    // working directory) and no signal of the user's stops it.
    sigset_t all;
    ::sigfillset(&all);
    ::sigprocmask(SIG_BLOCK, &all, nullptr);
    ::setsid();
    if (::chdir("/") != 0) std::_Exit(1);
    close_all_but({place, caller, helper});
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        if (null > STDERR_FILENO) ::close(null);
    }
    ::openlog(kProg, LOG_PID, LOG_USER);
    // Until the helper has ended it may still attach the mount, or end with it attached.
    char byte;
    wait_readable(helper);
    while (::read(helper, &byte, 1) > 0) {
    }
    ::close(helper);
    if (mount_exists(mount_id) == false) std::_Exit(0);
    wait_readable(caller);
    ::close(caller);
    std::string said;
    for (auto pause = std::chrono::milliseconds(100);; pause = std::min(pause * 2, std::chrono::milliseconds(30000))) {
        std::string why;
        if (detach_watched(place, mount_id, why)) std::_Exit(0);
        if (why != said) {
            auto where = path_of(place);
            ::syslog(LOG_WARNING, "auto_unmount of %s: %s; trying again", where ? where->c_str() : "a mount point", why.c_str());
            said = why;
        }
        std::this_thread::sleep_for(pause);
    }
}

// Forked as the caller, whose process limit counts it, and before the mount is attached: a run
// that fails or is killed after that leaves the mount to its watcher.
void start_watcher(int place, std::uint64_t mount_id, int caller) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) fail("cannot start the auto_unmount watcher: " + errtext(errno));
    as_user();
    pid_t watcher = ::fork();
    if (watcher == 0) {
        ::close(ends[1]);
        watch(place, mount_id, caller, ends[0]);
    }
    int e = errno;
    ::close(ends[0]);
    ::close(caller);
    if (watcher < 0) fail("cannot start the auto_unmount watcher: " + errtext(e));
    // The write end stays open until this run ends.
}

// Whether process `pid` has the very open file `fd` of this process among its descriptors; false
// too once it has ended.
bool holds_file(pid_t pid, int fd) {
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr && errno == ENOENT) return false;
    if (d == nullptr) fail("cannot look at the caller's descriptors: " + errtext(errno));
    struct stat mine{};
    ::fstat(fd, &mine);
    bool found = false;
    while (!found) {
        errno = 0;
        dirent* entry = ::readdir(d);
        if (entry == nullptr) break;
        char* end = nullptr;
        long theirs = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || entry->d_name[0] == '.') continue;
        long same = ::syscall(SYS_kcmp, ::getpid(), pid, KCMP_FILE, fd, theirs);
        if (same < 0 && errno == ENOSYS) {
            // A kernel without kcmp: the same device at least.
            struct stat st{};
            same = ::stat((dir + "/" + entry->d_name).c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == mine.st_rdev ? 0 : 1;
        }
        found = same == 0;
    }
    ::closedir(d);
    return found;
}

// The process that asked for auto_unmount, for the watcher to wait on: the helper's parent,
// which holds the FUSE device it handed over. A parent that has already ended has been replaced
// by whatever adopted the helper (init, or a subreaper), which holds no such device and may
// never end.
int open_caller(int devfd) {
    pid_t parent = ::getppid();
    as_root();
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, parent, 0));
    if (pidfd < 0) fail("cannot watch the caller for auto_unmount: " + errtext(errno));
    bool asked = ::getppid() == parent && holds_file(parent, devfd);
    // Alive after the look at its descriptors: they were that process's.
    pollfd p{pidfd, POLLIN, 0};
    if (asked && ::poll(&p, 1, 0) != 0) asked = false;
    if (!asked) {
        fail("auto_unmount: the helper's parent (process " + std::to_string(parent) +
             ") is not the process that asked for the mount, as it does not hold the FUSE device; "
             "has that process ended?");
    }
    as_user();
    return pidfd;
}

// Control characters: C0, DEL and C1, as UTF-8 encodes them or as a raw byte outside a valid
// sequence (a terminal may take either for one), and overlong forms, which a lenient decoder
// takes for the character they spell (0xc0 0x8d for a carriage return). The mount table shows a
// mount's source, type and place raw, and a terminal that prints it would act on them. Other
// bytes that are no UTF-8 (a name in Latin-1, say) are left alone.
bool has_control(std::string_view text) {
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    for (std::size_t i = 0; i < text.size();) {
        unsigned char c = at(i);
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7f) return true;
            ++i;
            continue;
        }
        // The length of the sequence a lead byte starts, and the least code point it may spell.
        std::size_t length = c >= 0xc0 && c < 0xe0 ? 2 : c >= 0xe0 && c < 0xf0 ? 3 : c >= 0xf0 && c < 0xf8 ? 4 : 0;
        char32_t least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        std::size_t n = 1;
        char32_t code = length == 0 ? c : c & (0x7f >> length);
        while (length != 0 && n < length && i + n < text.size() && (at(i + n) & 0xc0) == 0x80) {
            code = (code << 6) | (at(i + n) & 0x3f);
            ++n;
        }
        if (length == 0 || n < length) {
            // A byte outside a valid sequence, taken alone.
            if (c <= 0x9f) return true;
            ++i;
            continue;
        }
        if (code < least || code <= 0x9f) return true;
        i += length;
    }
    return false;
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
            if (has_control(o.text())) {
                fail("option '" + std::string(text.substr(0, text.find('=') + 1)) + "...' holds a control character");
            }
            break;
        default: break;
        }
        options.push_back(std::move(o));
    }

    as_user();
    std::string path = canonical(mountpoint);
    // The mount table shows it raw as well.
    if (has_control(path)) fail("the mount point's path holds a control character");
    auto named = split_mountpoint(path);
    int dirfd = open_dir_as_user(named.dir);
    // Opened as the user, without following a final symbolic link; the mount goes on exactly
    // this file, whatever happens to the path meanwhile.
    int mfd = open_as_user(dirfd, named.name);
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
    // would reach the new one instead: it is attached under the owner's lock, and a user attaches
    // it only on a mount of the user's own (another user's lock is not the user's to hold).
    // Attaching waits for the mount point's inode lock, which anyone who may read the directory
    // can hold as long as they like; so it is done under a lock only where no other user may
    // enter (a FUSE mount without allow_other).
    std::optional<uid_t> beneath;
    if (auto covers = mount_rooted_at(mfd, mount_table()); covers && is_fuse(*covers)) {
        uid_t owner = fuse_owner(*covers).value_or(0);
        if (user && owner != g_ruid) {
            fail(path + ": permission denied: the mount point is the root of another user's FUSE mount");
        }
        if (has_option(covers->super_options, "allow_other")) {
            fail(path + ": the mount point is the root of a FUSE mount that other users may enter (allow_other); "
                        "mount on a directory inside it");
        }
        beneath = owner;
    }
    int caller = auto_unmount ? open_caller(devfd) : -1;
    // Counted until it is attached, which may wait on others: no lock is held meanwhile.
    if (user) reserve_mount(g_ruid, config.mount_max);

    // Everything that can fail comes before the mount is attached.
    auto mnt = make_fuse(m);
    if (!mnt) fail(mnt.error());
    std::optional<std::uint64_t> id;
    if (auto_unmount) {
        // Read from the new mount itself before anything can reach it.
        auto read = unique_mount_id(*mnt);
        if (!read) fail("cannot read the new mount's id: " + errtext(read.error()));
        id = *read;
        if (id) {
            start_watcher(mfd, *id, caller);
        } else {
            ::close(caller);
        }
    }
    if (beneath) lock_users({*beneath});
    as_root();
    if (::move_mount(*mnt, "", mfd, "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0) {
        fail("mount failed: " + errtext(errno));
    }
    unlock_all();
    release_reservation();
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
