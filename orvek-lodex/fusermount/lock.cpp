// The per-user locks. Every step that checks a user's FUSE mounts and then acts on them holds
// that user's lock, so that no other run of the helper (nor a watcher) changes them between the
// check and the act. A user's run takes the user's own lock and no other: the caller can stop
// any process that runs on its behalf (a signal, or freezing the cgroup it was started in), so a
// lock held there is the caller's to keep, and a user's run waits for it a bounded time. Only
// root's runs take another user's lock (to unmount that user's mount or mount on its root), and
// they wait for it as long as it takes rather than fail because of the user; a watcher waits
// for its own as long as it takes too, as it has no one to report to.
//
// Nothing held under a lock waits on what another user controls: no run attaches a mount under
// one (except on the root of a FUSE mount that no other user may enter) and no run walks a path
// under one but through /proc. A mount being attached is counted against mount_max through a
// reservation instead: a lock on one byte of the user's lock file, taken through an open file of
// its own, which the kernel drops when the run ends however it ends. The directory of the locks
// is root's alone: a readdir of it that another user stalled would hold up every run.
//
// fail() lets every lock go before it writes to the caller's standard error, which may never
// drain.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "helper.hpp"

namespace orvek_fusermount {

namespace {

constexpr const char* kLockDir = "/run/orvek-fusermount";
constexpr auto kLockWait = std::chrono::seconds(10);

std::vector<int> g_held;
int g_reservation = -1;

// The directory of the locks: root's, made on first use and kept 0700.
int open_lock_dir() {
    bool made = ::mkdir(kLockDir, 0700) == 0;
    if (!made && errno != EEXIST) fail(std::string("cannot make ") + kLockDir + ": " + errtext(errno));
    int fd = ::open(kLockDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) fail(std::string("cannot open ") + kLockDir + ": " + errtext(errno));
    struct stat st{};
    if (::fstat(fd, &st) != 0 || st.st_uid != 0 || (st.st_mode & 022) != 0) {
        ::close(fd);
        fail(std::string(kLockDir) + " is not root's alone; remove it");
    }
    // Whatever the umask was when it was made, or an older helper's mode.
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
        ::close(fd);
        fail(std::string("cannot set the mode of ") + kLockDir + ": " + errtext(errno));
    }
    return fd;
}

std::string lock_name(uid_t uid) { return std::to_string(uid) + ".lock"; }

// The reservations others hold on the lock file behind `fd` between `from` and `to` (0: the end).
unsigned count_reservations(int fd, off_t from, off_t to) {
    struct flock probe{};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = from;
    probe.l_len = to == 0 ? 0 : to - from;
    if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) fail("cannot read the mounts being made: " + errtext(errno));
    if (probe.l_type == F_UNLCK) return 0;
    off_t end = probe.l_len == 0 ? 0 : probe.l_start + probe.l_len;
    unsigned below = probe.l_start > from ? count_reservations(fd, from, probe.l_start) : 0;
    return 1 + below + (end == 0 ? 0 : count_reservations(fd, end, to));
}

}  // namespace

void lock_users(std::vector<uid_t> uids) {
    if (uids.empty()) return;
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    as_root();
    // Made with root's group too: the caller's group has no business with them.
    if (::setegid(0) != 0) fail("cannot regain privileges: " + errtext(errno));
    int dir = open_lock_dir();
    for (uid_t uid : uids) {
        std::string shown = std::string(kLockDir) + "/" + lock_name(uid);
        int fd = ::openat(dir, lock_name(uid).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            ::close(dir);
            fail("cannot open " + shown + ": " + errtext(errno));
        }
        g_held.push_back(fd);
        // Its mode whatever the caller's umask was when it was made.
        if (::fchmod(fd, 0600) != 0) {
            ::close(dir);
            fail("cannot set the mode of " + shown + ": " + errtext(errno));
        }
        bool bounded = !g_watcher && uid == g_ruid;
        auto deadline = std::chrono::steady_clock::now() + kLockWait;
        bool said = false;
        while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) {
                ::close(dir);
                fail("cannot lock " + shown + ": " + errtext(errno));
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                if (bounded) {
                    ::close(dir);
                    fail("another mount or unmount of user " + std::to_string(uid) + " has held " + shown + " for " +
                         std::to_string(kLockWait.count()) + " s; try again later");
                }
                // Said only while this run holds no lock: its standard error may not drain.
                if (!said && g_held.size() == 1) {
                    std::fprintf(stderr, "orvek-fusermount: waiting for %s, which another mount or unmount of user %u holds\n",
                                 shown.c_str(), static_cast<unsigned>(uid));
                }
                said = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ::close(dir);
    if (::setegid(g_rgid) != 0) fail("cannot drop privileges: " + errtext(errno));
}

void unlock_all() {
    for (int fd : g_held) ::close(fd);
    g_held.clear();
}

void reserve_mount(uid_t uid, unsigned mount_max) {
    lock_users({uid});
    int held = g_held.back();
    unsigned being_made = count_reservations(held, 1, 0);
    if (count_fuse_mounts_of(uid) + being_made >= mount_max) {
        fail("too many FUSE mounts of the user: the limit is " + std::to_string(mount_max) + " (mount_max in /etc/fuse.conf)");
    }
    // An open file of its own: the reservation outlives the user's lock.
    as_root();
    int fd = ::open(("/proc/self/fd/" + std::to_string(held)).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) fail("cannot reserve a mount: " + errtext(errno));
    g_reservation = fd;
    // A free byte: under the lock none is taken meanwhile.
    for (off_t at = 1;; ++at) {
        struct flock take{};
        take.l_type = F_WRLCK;
        take.l_whence = SEEK_SET;
        take.l_start = at;
        take.l_len = 1;
        if (::fcntl(fd, F_OFD_SETLK, &take) == 0) break;
        if (errno != EAGAIN && errno != EACCES) fail("cannot reserve a mount: " + errtext(errno));
    }
    unlock_all();
}

void release_reservation() {
    if (g_reservation >= 0) ::close(g_reservation);
    g_reservation = -1;
}

}  // namespace orvek_fusermount
