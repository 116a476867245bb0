/*
 * Mounts the in-memory filesystem on a fresh temporary directory and surrounds it with test
 * helpers for shell commands, thread counts and mount checks. The fixture's constructor creates
 * the session, moves it into a joiner thread that blocks in join(), then starts a watchdog that
 * cuts the FUSE connection if the test overruns. The destructor stops the watchdog first, then
 * waits for the joiner with growing force: detach the mount, abort the connection, let the thread
 * go. The joined_ future carries the session's end to those waits, and done_, guarded by
 * watchdog_mu_, ends the watchdog.
 */
#include "mount_fixture.hpp"

#include "orvek_base/log.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace lodex_test {

TempDir::TempDir() {
    std::string tmpl = "/tmp/lodex-test-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // Never descend into something still mounted.
    for (int i = 0; i < 3 && is_mountpoint(path_ + "/mnt"); ++i) ::umount2((path_ + "/mnt").c_str(), MNT_DETACH);
    std::error_code ec;
    // With ec, a filesystem error is reported there instead of being thrown out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

// Counts the entries of /proc/self/task, one per thread including the caller; returns 0 if the
// directory cannot be opened.
int thread_count() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

bool is_mountpoint(const std::string& path) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    // The spaces make a whole field match: "/tmp/a" is not found in a line that mounts "/tmp/ab".
    std::string needle = " " + path + " ";
    while (std::getline(in, line))
        if (line.find(needle) != std::string::npos) return true;
    return false;
}

std::string sh_quote(std::string_view s) {
    std::string q = "'";
    // A quote closes the string, adds an escaped quote and reopens it: a'b becomes 'a'\''b'.
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

CommandResult run_command(const std::string& command, std::chrono::seconds timeout) {
    CommandResult r;
    int out[2], err[2];
    // The dup2 copies on 1 and 2 lose close-on-exec, so the shell keeps only those and end of file
    // arrives once its side closes them.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return r;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::setpgid(0, 0);
        const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
        ::execve("/bin/sh", const_cast<char**>(argv), environ);
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_count = 2;
    bool killed = false;
    char buf[4096];
    // Ends at end of file on both pipes, not at the shell's exit: a background child holding an
    // output open keeps this waiting until the deadline.
    while (open_count > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The child made itself a group leader, so the negative pid also kills what the shell
        // started.
        if (left.count() <= 0) {
            ::kill(-pid, SIGKILL);
            killed = true;
            break;
        }
        if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
        for (auto& f : fds) {
            if (f.fd < 0 || f.revents == 0) continue;
            ssize_t n = ::read(f.fd, buf, sizeof buf);
            if (n > 0) {
                (f.fd == out[0] ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
            } else {
                // poll skips negative descriptors, so a finished pipe no longer wakes the loop.
                f.fd = -1;
                --open_count;
            }
        }
    }
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A timeout or death by signal gives -1; a failed exec shows up as 127.
    r.status = (!killed && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    return r;
}

void abort_fuse_connection(unsigned id) {
    const char* ctl = "/sys/fs/fuse/connections";
    bool mounted = false;
    // Remembers whether the control filesystem was mounted here, so that an existing mount is left
    // in place.
    if (!is_mountpoint(ctl)) mounted = ::mount("fusectl", ctl, "fusectl", 0, nullptr) == 0;
    std::ofstream(std::string(ctl) + "/" + std::to_string(id) + "/abort") << "1";
    if (mounted) ::umount(ctl);
}

namespace {
lodex::runner::MountPoint mount_point(const std::string& mnt, bool hand_over) {
    if (!hand_over) return lodex::runner::MountPoint::directory(mnt);
    int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open /dev/fuse");
    // rootmode is octal: 40000 marks the root as a directory.
    std::string data = "fd=" + std::to_string(fd) + ",rootmode=40000,user_id=0,group_id=0";
    if (::mount("lodex-handover", mnt.c_str(), "fuse", MS_NOSUID | MS_NODEV, data.c_str()) != 0) {
        ::close(fd);
        throw std::runtime_error("mount(2) failed");
    }
    return lodex::runner::MountPoint::file_descriptor(lodex::OwnedFd(fd));
}
}  // namespace

MountedMemFs::MountedMemFs(MountSpec spec) : mnt_(dir_.path() + "/mnt") {
    std::filesystem::create_directory(mnt_);
    auto fs = std::make_unique<MemFs>(spec.fs);
    // Taken before fs is moved into the session, so tests can still read the counters.
    state_ = fs->state();
    lodex::runner::FuseSessionConfig config{mount_point(mnt_, spec.hand_over_descriptor), spec.options,
                                            spec.max_threads, spec.clone_fuse_fd};
    auto session = lodex::runner::FuseSession::create(std::move(fs), std::move(config));
    if (!session) throw std::runtime_error(session.error().to_string());
    for (auto& handler : spec.on_close) session->on_close(std::move(handler));
    shutdown_ = session->shutdown_fn();
    // std::thread has no timed join; the future supplies the timeout for wait_joined().
    std::promise<void> done;
    joined_ = done.get_future();
    joiner_ = std::thread([s = std::move(*session), done = std::move(done)]() mutable {
        std::move(s).join();
        done.set_value();
    });
    struct stat st{};
    // The minor device number of a FUSE mount names its directory under the fusectl connections;
    // abort_connection() takes 0 as none known.
    if (::stat(mnt_.c_str(), &st) == 0) connection_ = minor(st.st_dev);
    watchdog_ = std::thread([this, limit = spec.watchdog] {
        std::unique_lock lk(watchdog_mu_);
        // False only when the limit passes with done_ still unset, so an early or spurious wakeup
        // does not abort the mount.
        if (!watchdog_cv_.wait_for(lk, limit, [&] { return done_; })) {
            std::fprintf(stderr, "lodex test: mount still busy after %llds; aborting the connection\n",
                         static_cast<long long>(limit.count()));
            abort_connection();
        }
    });
}

void MountedMemFs::abort_connection() {
    if (connection_ != 0) abort_fuse_connection(connection_);
}

// May be called again after a timeout or after success; once the joiner has been joined it returns
// true at once.
bool MountedMemFs::wait_joined(std::chrono::milliseconds timeout) {
    if (!joiner_.joinable()) return true;
    if (joined_.wait_for(timeout) != std::future_status::ready) return false;
    joiner_.join();
    return true;
}

MountedMemFs::~MountedMemFs() {
    {
        // Setting done_ under the mutex keeps the watchdog from missing the notification between
        // its check and its wait.
        std::lock_guard lk(watchdog_mu_);
        done_ = true;
    }
    watchdog_cv_.notify_all();
    watchdog_.join();
    if (wait_joined(std::chrono::milliseconds(0))) return;
    // The test left it mounted (or failed): detach and wait for the session to end; a
    // session that still does not end is cut off.
    ::umount2(mnt_.c_str(), MNT_DETACH);
    if (wait_joined(std::chrono::seconds(10))) return;
    abort_connection();
    // Destroying a joinable std::thread would terminate the process; the joiner's lambda owns its
    // session and promise and never uses this, so it can outlive the fixture.
    if (!wait_joined(std::chrono::seconds(10)) && joiner_.joinable()) joiner_.detach();
}

}  // namespace lodex_test

namespace lodex_test {
namespace {

// LODEX_TEST_LOG=1 prints every record to standard error (for debugging a test run).
class StderrLogs final : public orvek_base::log::Subscriber {
public:
    orvek_base::log::Level max_level() const noexcept override { return orvek_base::log::Level::Trace; }
    bool enabled(orvek_base::log::Level, std::string_view) const noexcept override { return true; }
    void on_event(const orvek_base::log::Event& e) override {
        std::fprintf(stderr, "[%s %s] %.*s\n", std::string(orvek_base::log::level_name(e.level)).c_str(),
                     std::string(e.target).c_str(), static_cast<int>(e.message.size()), e.message.data());
    }
};

// The initializer runs the lambda during static initialization, which installs the subscriber
// without any test calling it.
const bool g_stderr_logs = [] {
    if (const char* v = std::getenv("LODEX_TEST_LOG"); v && *v == '1') {
        orvek_base::log::set_subscriber(std::make_shared<StderrLogs>());
    }
    return true;
}();

}  // namespace
}  // namespace lodex_test
