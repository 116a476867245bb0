// Whose ids the helper acts with.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "helper.hpp"

namespace orvek_fusermount {

uid_t g_ruid;
gid_t g_rgid;
bool g_watcher = false;

[[noreturn]] void fail(const std::string& message) {
    // The caller's standard error may never drain: nobody waits on a lock for it.
    unlock_all();
    if (g_watcher) {
        ::syslog(LOG_ERR, "%s", message.c_str());
        std::_Exit(1);
    }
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

namespace {

// Kernels before file handles carried it: the id through statx, in a child whose every id is
// the caller's, as the filesystem of a mount without allow_other answers only a process that
// is wholly its owner. Forked as the caller, so that the caller's process limit counts it.
std::expected<std::optional<std::uint64_t>, int> unique_mount_id_by_statx(int fd) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(errno);
    as_user();
    pid_t child = ::fork();
    if (child < 0) {
        int e = errno;
        ::close(p[0]);
        ::close(p[1]);
        return std::unexpected(e);
    }
    if (child == 0) {
        ::close(p[0]);
        // {id, errno}: an id of 0 is a kernel without unique ids (they start at 2^31).
        std::uint64_t answer[2] = {0, 0};
        constexpr unsigned kStatxMntIdUnique = 0x4000;
        struct statx stx{};
        // Saved ids included: nothing of root is left to this process.
        if (::seteuid(0) != 0 || ::setresgid(g_rgid, g_rgid, g_rgid) != 0 || ::setresuid(g_ruid, g_ruid, g_ruid) != 0 ||
            ::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC | AT_NO_AUTOMOUNT, kStatxMntIdUnique, &stx) != 0) {
            answer[1] = static_cast<std::uint64_t>(errno);
        } else if (stx.stx_mask & kStatxMntIdUnique) {
            answer[0] = stx.stx_mnt_id;
        }
        ::_exit(::write(p[1], answer, sizeof answer) == static_cast<ssize_t>(sizeof answer) ? 0 : 1);
    }
    ::close(p[1]);
    std::uint64_t answer[2] = {0, 0};
    ssize_t n;
    do {
        n = ::read(p[0], answer, sizeof answer);
    } while (n < 0 && errno == EINTR);
    int e = errno;
    ::close(p[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (n < 0) return std::unexpected(e);
    // The child ended without an answer (the caller may kill it).
    if (n != static_cast<ssize_t>(sizeof answer)) return std::unexpected(EIO);
    if (answer[1] != 0) return std::unexpected(static_cast<int>(answer[1]));
    if (answer[0] == 0) return std::nullopt;
    return answer[0];
}

}  // namespace

std::expected<std::optional<std::uint64_t>, int> unique_mount_id(int fd) {
    // A file handle's mount id: read in this process, without a request to the filesystem and
    // without access to it. A handle that only identifies (AT_HANDLE_FID) is enough.
    constexpr int kHandleMntIdUnique = 0x001;
    constexpr int kHandleFid = 0x200;
    alignas(file_handle) unsigned char buf[sizeof(file_handle) + MAX_HANDLE_SZ];
    auto* handle = reinterpret_cast<file_handle*>(buf);
    handle->handle_bytes = MAX_HANDLE_SZ;
    std::uint64_t id = 0;
    int flags = AT_EMPTY_PATH | kHandleFid | kHandleMntIdUnique;
    if (::name_to_handle_at(fd, "", handle, reinterpret_cast<int*>(&id), flags) == 0) return id;
    // EINVAL: a kernel whose file handles carry no unique mount id.
    if (errno != EINVAL) return std::unexpected(errno);
    return unique_mount_id_by_statx(fd);
}

}  // namespace orvek_fusermount
