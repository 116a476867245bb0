// Whose ids the helper acts with.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "helper.hpp"

namespace orvek_fusermount {

uid_t g_ruid;
gid_t g_rgid;

[[noreturn]] void fail(const std::string& message) {
    // The caller's standard error may never drain: nobody waits on a lock for it.
    unlock_all();
    std::fprintf(stderr, "orvek-fusermount: %s\n", message.c_str());
    std::exit(1);
}

std::string errtext(int e) { return std::strerror(e); }

void as_user() {
    if (::seteuid(g_ruid) != 0) fail("cannot drop privileges: " + errtext(errno));
}

void as_root() {
    if (::seteuid(0) != 0) fail("cannot regain privileges: " + errtext(errno));
}

std::optional<std::uint64_t> mount_id_as_caller(int fd) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return std::nullopt;
    pid_t child = ::fork();
    if (child < 0) {
        ::close(p[0]);
        ::close(p[1]);
        return std::nullopt;
    }
    if (child == 0) {
        ::close(p[0]);
        // Saved ids included: nothing of root is left to this process.
        if (::seteuid(0) != 0 || ::setresgid(g_rgid, g_rgid, g_rgid) != 0 || ::setresuid(g_ruid, g_ruid, g_ruid) != 0) {
            ::_exit(1);
        }
        constexpr unsigned kStatxMntIdUnique = 0x4000;
        struct statx stx{};
        if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC | AT_NO_AUTOMOUNT, kStatxMntIdUnique, &stx) != 0 ||
            (stx.stx_mask & kStatxMntIdUnique) == 0) {
            ::_exit(1);
        }
        std::uint64_t id = stx.stx_mnt_id;
        ::_exit(::write(p[1], &id, sizeof id) == static_cast<ssize_t>(sizeof id) ? 0 : 1);
    }
    ::close(p[1]);
    std::uint64_t id = 0;
    ssize_t n;
    do {
        n = ::read(p[0], &id, sizeof id);
    } while (n < 0 && errno == EINTR);
    ::close(p[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (n != static_cast<ssize_t>(sizeof id)) return std::nullopt;
    return id;
}

}  // namespace orvek_fusermount
