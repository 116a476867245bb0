// The per-user locks. Every step that checks a user's FUSE mounts and then mounts or unmounts
// holds that user's lock, so that no other run of the helper (nor a watcher) changes them
// between the check and the act. A user's run takes the user's own lock and no other: the
// caller can stop any process that runs on its behalf (a signal, or freezing the cgroup it was
// started in), so a lock held there is the caller's to keep. Only root's runs take another
// user's lock, where they unmount that user's mount or mount on its root. fail() lets every
// lock go before it writes to the caller's standard error, which may never drain.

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
    if (uids.empty()) return;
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
        // Its mode whatever the caller's umask was when it was made.
        if (::fchmod(fd, 0600) != 0) {
            ::close(dir);
            fail("cannot set the mode of " + shown + ": " + errtext(errno));
        }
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
