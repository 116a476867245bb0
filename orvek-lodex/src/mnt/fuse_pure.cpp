/*
 * Mounts a FUSE filesystem and takes it down again, using system calls first and an external
 * helper program where the process lacks the privilege. Mount::create resolves the path, opens the
 * device and tries mount(2), then the helper on EPERM; the returned Mount holds the device
 * descriptor jointly with the caller. The destructor uses that descriptor, and a mount id when one
 * was obtained, to decide whether the mount at the path is still its own before unmounting. Helper
 * runs for both directions go through run_helper, which captures the output and turns exec
 * failures into errors.
 */
#include "lodex/mnt/fuse_pure.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "orvek_base/error.hpp"
#include "orvek_base/log.hpp"
#include "orvek_base/text.hpp"

extern char** environ;

namespace lodex::mnt::fuse_pure {

namespace {

constexpr const char* kTarget = "lodex::mnt::fuse_pure";

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

struct HelperOutput {
    // Raw waitpid status, not an exit code: exit(1) is stored as 256 on Linux, so read it through
    // helper_succeeded.
    int status = 0;
    std::string out;
    std::string err;
};

// Resolves the helper program like execvp would, before forking.
std::optional<std::string> resolve_program(const std::string& program) {
    if (program.empty()) return std::nullopt;
    // A name with a slash bypasses the search and is not checked here; a missing file shows up
    // later as the execve error.
    if (program.find('/') != std::string::npos) return program;
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        auto colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        // An empty PATH entry means the current directory: with "/a::/b" and program x, the
        // candidates are /a/x, ./x and /b/x, in that order.
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

// Used both when the PATH search finds nothing and when execve itself reports ENOENT, so either
// way the caller sees the same NotFound error.
IoError not_found(const std::string& program) {
    return IoError::custom(
        IoErrorKind::NotFound,
        fmt::format("mount helper '{}' could not be executed (not found); install it setuid-root on PATH "
                    "(scripts/install.sh does; see \"Installing\" in README.md) or set {} to an explicit path",
                    program, kFusermountEnv));
}

// Resets the caller's variable to -1, so a second call on the same descriptor does nothing and
// cannot close a number that has since been reused.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Runs the helper with captured standard output and error and waits for it. With `devfd`,
// that descriptor is inherited and named in _FUSE_DEVFD.
std::expected<HelperOutput, IoError> run_helper(const std::vector<std::string>& args, std::optional<int> devfd) {
    std::string program = fusermount_helper();
    auto path = resolve_program(program);
    if (!path) return std::unexpected(not_found(program));
    for (const auto& a : args)
        if (has_nul(a)) return std::unexpected(IoError::custom(IoErrorKind::Other, "mount helper argument contains a NUL byte"));

    // All strings and pointer arrays are built before fork, because the child may not allocate. An
    // inherited device variable is dropped first, so the helper sees either the one value for
    // devfd or none.
    std::vector<std::string> env_store;
    std::string devfd_var = std::string(kDevFdEnv) + "=";
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, devfd_var.c_str(), devfd_var.size()) != 0) env_store.emplace_back(*e);
    if (devfd) env_store.push_back(devfd_var + std::to_string(*devfd));
    // The pointers refer into env_store, which must not grow after this point: a reallocation
    // would leave them dangling. The same holds for argv_store below.
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_store;
    argv_store.push_back(program);
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Starting at -1 lets cleanup run after any partial failure, for example when the second pipe2
    // fails and status_pipe was never opened.
    int out[2] = {-1, -1}, err[2] = {-1, -1}, status_pipe[2] = {-1, -1};
    auto cleanup = [&] {
        for (int* p : {out, err, status_pipe}) {
            close_fd(p[0]);
            close_fd(p[1]);
        }
    };
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(status_pipe, O_CLOEXEC) != 0) {
        auto e = IoError::last_os_error();
        cleanup();
        return std::unexpected(e);
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        auto e = IoError::last_os_error();
        cleanup();
        return std::unexpected(e);
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        int e = 0;
        // dup2 leaves close-on-exec off on the new descriptor, so output survives the exec while
        // the original pipe ends close by themselves.
        if (::dup2(out[1], STDOUT_FILENO) < 0 || ::dup2(err[1], STDERR_FILENO) < 0) e = errno;
        // The flag is cleared in the child only; the parent's descriptor keeps its own setting and
        // does not leak into other programs it starts.
        if (e == 0 && devfd && ::fcntl(*devfd, F_SETFD, 0) < 0) e = errno;
        if (e == 0) {
            ::execve(path->c_str(), argv.data(), envp.data());
            e = errno;
        }
        // Reached only if setup or execve failed. On a successful exec the close-on-exec pipe
        // closes unwritten, so the parent reads end of file instead of an errno value.
        ssize_t w = ::write(status_pipe[1], &e, sizeof e);
        (void)w;
        ::_exit(127);
    }
    // The parent must drop its write ends before reading; otherwise the pipes would never report
    // end of file and the loop below would wait forever.
    close_fd(out[1]);
    close_fd(err[1]);
    close_fd(status_pipe[1]);

    HelperOutput result;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_count = 2;
    char buf[4096];
    // Both streams are drained together: reading one to its end first could deadlock once the
    // helper fills the other pipe and blocks.
    while (open_count > 0) {
        int r = ::poll(fds, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // poll skips negative descriptors, so a finished stream stays in the array without
                // waking the loop again.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    int exec_errno = 0;
    ssize_t n;
    do {
        n = ::read(status_pipe[0], &exec_errno, sizeof exec_errno);
    } while (n < 0 && errno == EINTR);
    int wstatus = 0;
    // Reaps the child even when the exec failed, so no zombie remains.
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    cleanup();
    // A full int means the child never became the helper; zero bytes means the exec worked and
    // wstatus is the helper's own result.
    if (n == static_cast<ssize_t>(sizeof exec_errno) && exec_errno != 0) {
        if (exec_errno == ENOENT) return std::unexpected(not_found(program));
        return std::unexpected(IoError::os(exec_errno));
    }
    result.status = wstatus;
    return result;
}

bool helper_succeeded(const HelperOutput& h) { return WIFEXITED(h.status) && WEXITSTATUS(h.status) == 0; }

}  // namespace

// The environment variable wins even when set to an empty string, which resolve_program then
// reports as not found.
std::string fusermount_helper() {
    if (const char* v = std::getenv(kFusermountEnv)) return v;
    return kFusermountProgram;
}

// Options are joined into one -o argument: ro and fsname=x on /mnt/a give "-o", "ro,fsname=x",
// "--", "/mnt/a". The "--" keeps a mountpoint that starts with a dash from being parsed as an
// option.
std::vector<std::string> helper_mount_args(std::span<const MountOption> options, const std::string& mountpoint) {
    std::vector<std::string> args;
    if (!options.empty()) {
        std::string joined;
        for (const auto& o : options) {
            if (!joined.empty()) joined += ',';
            joined += mount_options::option_to_string(o);
        }
        args.push_back("-o");
        args.push_back(std::move(joined));
    }
    args.push_back("--");
    args.push_back(mountpoint);
    return args;
}

// The helper's exit code says little, so the error kind is picked from its message text; the match
// is case-sensitive. Output that is only whitespace gets a generic message.
IoError helper_failure(std::string_view stderr_bytes) {
    auto text = orvek_base::text::utf8_lossy(stderr_bytes);
    auto first = text.find_first_not_of(" \t\r\n\v\f");
    auto last = text.find_last_not_of(" \t\r\n\v\f");
    text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    if (text.empty()) text = "orvek-fusermount failed";
    bool denied = text.find("permission denied") != std::string::npos ||
                  text.find("user_allow_other") != std::string::npos;
    return IoError::custom(denied ? IoErrorKind::PermissionDenied : IoErrorKind::Other, std::move(text));
}

std::expected<OwnedFd, IoError> open_fuse_device() {
    int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        // errno is copied before logging, which may overwrite it.
        int e = errno;
        if (e == ENOENT) ORVEK_ERROR(kTarget, "/dev/fuse not found. Try 'modprobe fuse'");
        return std::unexpected(IoError::os(e));
    }
    return OwnedFd(fd);
}

std::expected<void, IoError> fuse_mount_sys(int fd, const std::string& mountpoint,
                                            std::span<const MountOption> options) {
    // Opened only to learn the mode of the mountpoint, which mount_data passes on as rootmode. The
    // descriptor is closed before mounting, and errno is saved ahead of that close.
    int mfd = ::open(mountpoint.c_str(), O_RDONLY | O_CLOEXEC);
    if (mfd < 0) return std::unexpected(IoError::last_os_error());
    struct stat st{};
    int r = ::fstat(mfd, &st);
    int e = errno;
    ::close(mfd);
    if (r != 0) return std::unexpected(IoError::os(e));

    auto data = mount_options::mount_data(fd, st.st_mode, ::getuid(), ::getgid(), options);
    auto source = mount_options::mount_source(options);
    // Such texts cannot be passed to mount(2).
    if (has_nul(data) || has_nul(source)) {
        return std::unexpected(IoError::custom(IoErrorKind::Other, "mount option contains a NUL byte"));
    }
    if (::mount(source.c_str(), mountpoint.c_str(), "fuse", mount_options::mount_flags(options), data.c_str()) != 0) {
        return std::unexpected(IoError::last_os_error());
    }
    return {};
}

// The helper mounts on the descriptor it inherits, so fd must stay open for the whole call.
// Failure to start it and a non-zero exit are reported separately, the latter from its stderr.
std::expected<void, IoError> fuse_mount_helper(int fd, const std::string& mountpoint,
                                               std::span<const MountOption> options) {
    auto out = run_helper(helper_mount_args(options, mountpoint), fd);
    if (!out) return std::unexpected(out.error());
    if (!helper_succeeded(*out)) return std::unexpected(helper_failure(out->err));
    return {};
}

std::expected<void, IoError> fuse_mount_pure(int fd, const std::string& mountpoint,
                                             std::span<const MountOption> options) {
    auto r = fuse_mount_sys(fd, mountpoint, options);
    // Only EPERM leads to the helper. Other failures, such as ENOENT for the mountpoint, are
    // returned as they are.
    if (r || r.error().raw_os_error() != EPERM) return r;
    return fuse_mount_helper(fd, mountpoint, options);
}

std::expected<std::pair<SharedFd, std::unique_ptr<Mount>>, IoError> Mount::create(
    const std::filesystem::path& mountpoint, std::span<const MountOption> options) {
    char resolved[PATH_MAX];
    // The absolute, symlink-free path is kept for the destructor, so a later chdir does not change
    // which mount it refers to.
    if (::realpath(mountpoint.c_str(), resolved) == nullptr) return std::unexpected(IoError::last_os_error());
    std::string canonical(resolved);

    auto dev = open_fuse_device();
    if (!dev) return std::unexpected(dev.error());
    if (dev->get() <= 2) {
        // Standard input, output or error was closed when the process started.
        return std::unexpected(
            IoError::custom(IoErrorKind::Other, fmt::format("Conflict with stdin/stdout/stderr. fd={}", dev->get())));
    }
    auto mounted = fuse_mount_pure(dev->get(), canonical, options);
    if (!mounted) return std::unexpected(mounted.error());

    auto file = std::make_shared<OwnedFd>(std::move(*dev));
    // Taken after the mount succeeded, so that the path resolves to the new mount rather than to
    // what lay beneath it.
    auto id = mount_id_at(canonical);
    return std::pair<SharedFd, std::unique_ptr<Mount>>(file, std::unique_ptr<Mount>(new Mount(canonical, file, id)));
}

Mount::~Mount() {
    bool connected = is_mounted(fuse_device_->get());
    // Act only on our own mount: when the kernel can tell mounts apart, the mount at the path
    // must be this one (a dead one after an abort included); otherwise the connection decides.
    bool ours = connected;
    // A different or absent id means something else is at the path now, and the destructor leaves
    // it alone.
    if (mount_id_) ours = mount_id_at(mountpoint_) == mount_id_;
    if (!ours) return;

    int err = libc_umount(mountpoint_);
    if (err == 0) return;
    // Lacking the privilege is expected after a helper mount, so unmounting takes the helper route
    // too.
    if (err == EPERM || err == EACCES) {
        fuse_unmount_pure(mountpoint_);
        return;
    }
    if (err == EBUSY) {
        // A process still sits in the mount: detach it now, as umount -l does; the
        // connection ends once the session lets go of it.
        if (::umount2(mountpoint_.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0) {
            ORVEK_INFO(kTarget, fmt::format("{} is busy; detached it lazily", mountpoint_));
            return;
        }
        // Replaces EBUSY, so the log line names the failure of the lazy detach.
        err = errno;
    }
    ORVEK_ERROR(kTarget, fmt::format("Unmount failed: {}", orvek_base::os_error_text(err)));
}

bool is_mounted(int fd) {
    // No events are requested because poll reports error conditions regardless; with a zero
    // timeout, a result of 0 means the connection is alive.
    pollfd p{fd, 0, 0};
    int r;
    do {
        r = ::poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        ORVEK_ERROR(kTarget, fmt::format("Poll failed with error {}", orvek_base::os_error_text(errno)));
        // Unknown: do not risk unmounting something else.
        return false;
    }
    if (r == 0) return true;
    // The device reports POLLERR once the connection is gone.
    return (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
}

// Returns the errno value, or 0 on success, so the caller can branch on it without reading errno.
int libc_umount(const std::string& mountpoint) { return ::umount(mountpoint.c_str()) == 0 ? 0 : errno; }

// Tries a direct lazy detach, then asks the helper for the same. It is best effort: the helper's
// outcome is discarded.
void fuse_unmount_pure(const std::string& mountpoint) {
    if (::umount2(mountpoint.c_str(), MNT_DETACH) == 0) return;
    (void)run_helper({"-u", "-z", "--", mountpoint}, std::nullopt);
}

}  // namespace lodex::mnt::fuse_pure
