// The per-user locks. Every step that checks a user's FUSE mounts and then mounts or unmounts
// holds the lock of each user whose mounts it may change, so that no other run of the helper
// (nor a watcher) changes them between the check and the act. A user's stalled run holds that
// user's lock only; nothing that can stall (a lookup by name, a write to the caller's standard
// error) happens while one is held: fail() lets every lock go before it writes.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "helper.hpp"

namespace orvek_fusermount {

namespace {

constexpr const char* kLockDir = "/run/orvek-fusermount";
constexpr auto kLockWait = std::chrono::seconds(10);

std::vector<int> g_held;

// The directory of the locks: root's and writable by nobody else, made on first use.
int open_lock_dir() {
    bool made = ::mkdir(kLockDir, 0755) == 0;
    if (!made && errno != EEXIST) fail(std::string("cannot make ") + kLockDir + ": " + errtext(errno));
    int fd = ::open(kLockDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) fail(std::string("cannot open ") + kLockDir + ": " + errtext(errno));
    if (made) ::fchmod(fd, 0755);
    struct stat st{};
    if (::fstat(fd, &st) != 0 || st.st_uid != 0 || (st.st_mode & 022) != 0) {
        ::close(fd);
        fail(std::string(kLockDir) + " is not root's alone; remove it");
    }
    return fd;
}

}  // namespace

void lock_users(std::vector<uid_t> uids) {
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    as_root();
    // Made with root's group too: the caller's group has no business with them.
    if (::setegid(0) != 0) fail("cannot regain privileges: " + errtext(errno));
    int dir = open_lock_dir();
    auto deadline = std::chrono::steady_clock::now() + kLockWait;
    for (uid_t uid : uids) {
        std::string name = std::to_string(uid) + ".lock";
        std::string shown = std::string(kLockDir) + "/" + name;
        int fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            ::close(dir);
            fail("cannot open " + shown + ": " + errtext(errno));
        }
        g_held.push_back(fd);
        while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) {
                ::close(dir);
                fail("cannot lock " + shown + ": " + errtext(errno));
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                ::close(dir);
                fail("another mount or unmount of user " + std::to_string(uid) + " has held " + shown + " for " +
                     std::to_string(kLockWait.count()) + " s; try again later");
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

}  // namespace orvek_fusermount
