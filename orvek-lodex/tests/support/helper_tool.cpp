// What the set-user-id helper's tests do to a run of it, beyond what a shell can:
//
//   lodex_helper_tool exchanger DIR NAME
//       says "ready", then for each line OTHER on standard input (up to an empty one) swaps
//       DIR/NAME with DIR/OTHER and answers "ok" (or what failed) on a line of its own.
//   lodex_helper_tool hold DIR [NAME]
//       holds DIR's inode lock, as anyone who may read DIR can: a readdir whose copy-out waits
//       (here on a page only this tool fills). With NAME, an entry of DIR, an exclusive open of
//       it waits behind that as well, which holds up lookups in DIR too. Prints "held" once both
//       wait and lets go when standard input ends.
//   lodex_helper_tool stop-at UID N COMMAND PROGRAM [ARGS...]
//       runs PROGRAM with all its real ids UID (set-user-id bits honoured: the tracer is root),
//       stopped just before its N-th system call after the exec (or, with N "@NAME", its first
//       call of umount2, move_mount or flock) while `sh -c COMMAND` runs, and exits with PROGRAM's
//       status. With N 0 it stops nowhere and prints "calls C", the number of system calls
//       PROGRAM made.
//   lodex_helper_tool subreaper PROGRAM [ARGS...]
//       runs PROGRAM as a child subreaper would, and waits for every process it leaves behind.
//   lodex_helper_tool userns PROGRAM [ARGS...]
//       runs PROGRAM as root of a user namespace of its own, where the ids 0 to 65535 stand for
//       themselves (a rootless container's, with ids mapped), in a mount namespace of that one.
//   lodex_helper_tool inotify-room
//       prints how many more inotify instances its effective user may make (at most 1000).

#include <fcntl.h>
#include <grp.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "lodex_helper_tool: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(2);
}

int exchanger(const std::string& dir, const std::string& name) {
    std::cout << "ready" << std::endl;
    std::string other;
    while (std::getline(std::cin, other) && !other.empty()) {
        if (::renameat2(AT_FDCWD, (dir + "/" + name).c_str(), AT_FDCWD, (dir + "/" + other).c_str(), RENAME_EXCHANGE) == 0) {
            std::cout << "ok" << std::endl;
        } else {
            std::cout << "exchange " << name << " " << other << ": " << std::strerror(errno) << std::endl;
        }
    }
    return 0;
}

// The state letter of a thread of this process.
char thread_state(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(in, line);
    auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

int hold(const char* dir, const char* name) {
    int dfd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) die(dir);
    int uffd = static_cast<int>(::syscall(SYS_userfaultfd, O_CLOEXEC));
    if (uffd < 0) die("userfaultfd");
    uffdio_api api{UFFD_API, 0, 0};
    if (::ioctl(uffd, UFFDIO_API, &api) != 0) die("UFFDIO_API");
    const long page = ::sysconf(_SC_PAGESIZE);
    void* buf = ::mmap(nullptr, static_cast<std::size_t>(page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (buf == MAP_FAILED) die("mmap");
    uffdio_register reg{{reinterpret_cast<unsigned long>(buf), static_cast<unsigned long>(page)}, UFFDIO_REGISTER_MODE_MISSING, 0};
    if (::ioctl(uffd, UFFDIO_REGISTER, &reg) != 0) die("UFFDIO_REGISTER");

    std::thread reader([&] { ::syscall(SYS_getdents64, dfd, buf, page); });
    pollfd p{uffd, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    uffd_msg msg{};
    if (::read(uffd, &msg, sizeof msg) != static_cast<ssize_t>(sizeof msg) || msg.event != UFFD_EVENT_PAGEFAULT) die("no fault");

    std::thread writer;
    if (name != nullptr) {
        std::atomic<pid_t> tid{0};
        writer = std::thread([&] {
            tid = static_cast<pid_t>(::syscall(SYS_gettid));
            int fd = ::openat(dfd, name, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
            if (fd >= 0) ::close(fd);
        });
        while (tid == 0 || thread_state(tid) != 'D') std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::cout << "held" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    static char zeros[65536];
    uffdio_copy copy{reinterpret_cast<unsigned long>(buf), reinterpret_cast<unsigned long>(zeros),
                     static_cast<unsigned long>(page), 0, 0};
    if (::ioctl(uffd, UFFDIO_COPY, &copy) != 0) die("UFFDIO_COPY");
    reader.join();
    if (writer.joinable()) writer.join();
    return 0;
}

// The number of a system call named in a stop-at argument, -1 for none.
long syscall_named(const std::string& name) {
    if (name == "umount2") return SYS_umount2;
    if (name == "move_mount") return SYS_move_mount;
    if (name == "flock") return SYS_flock;
    return -1;
}

int stop_at(uid_t uid, const std::string& where, const char* command, char** argv) {
    long n = where.starts_with("@") ? 0 : std::strtol(where.c_str(), nullptr, 10);
    long call = where.starts_with("@") ? syscall_named(where.substr(1)) : -1;
    if (where.starts_with("@") && call < 0) {
        std::fprintf(stderr, "lodex_helper_tool: unknown system call %s\n", where.c_str());
        return 2;
    }
    pid_t child = ::fork();
    if (child < 0) die("fork");
    if (child == 0) {
        // Traced while still root: the tracer's credentials are taken from this moment, and
        // only a capable tracer lets the exec honour set-user-id bits.
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) die("ids");
        ::raise(SIGSTOP);
        ::execvp(argv[0], argv);
        die(argv[0]);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child) die("waitpid");
    ::ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL);
    ::ptrace(PTRACE_SYSCALL, child, nullptr, nullptr);
    bool execd = false;
    bool traced = true;
    long calls = 0;
    for (;;) {
        if (::waitpid(child, &status, 0) != child) die("waitpid");
        if (WIFEXITED(status) || WIFSIGNALED(status)) break;
        if (!traced) continue;
        int sig = WSTOPSIG(status);
        int deliver = 0;
        if (sig == (SIGTRAP | 0x80)) {
            __ptrace_syscall_info info{};
            ::ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof info, &info);
            bool here = info.op == PTRACE_SYSCALL_INFO_ENTRY && execd &&
                        (call >= 0 ? static_cast<long>(info.entry.nr) == call : ++calls == n);
            if (here) {
                if (std::system(command) != 0) std::fprintf(stderr, "lodex_helper_tool: the command failed\n");
                ::ptrace(PTRACE_DETACH, child, nullptr, nullptr);
                traced = false;
                continue;
            }
        } else if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXEC << 8))) {
            execd = true;
        } else if (sig != SIGTRAP) {
            deliver = sig;
        }
        ::ptrace(PTRACE_SYSCALL, child, nullptr, deliver);
    }
    if (n == 0 && call < 0) std::cout << "calls " << calls << std::endl;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int subreaper(char** argv) {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) die("PR_SET_CHILD_SUBREAPER");
    pid_t child = ::fork();
    if (child < 0) die("fork");
    if (child == 0) {
        ::execvp(argv[0], argv);
        die(argv[0]);
    }
    int result = 0;
    for (;;) {
        int status = 0;
        pid_t p = ::wait(&status);
        if (p < 0 && errno == EINTR) continue;
        if (p < 0) break;
        if (p == child) result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return result;
}

int userns(char** argv) {
    int ready[2];
    int go[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) die("pipe");
    pid_t child = ::fork();
    if (child < 0) die("fork");
    char byte = 0;
    if (child == 0) {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) die("unshare");
        // The maps are written from outside: only a process of the parent namespace may map root.
        if (::write(ready[1], &byte, 1) != 1 || ::read(go[0], &byte, 1) != 1) die("no maps");
        ::execvp(argv[0], argv);
        die(argv[0]);
    }
    if (::read(ready[0], &byte, 1) != 1) die("no namespace");
    for (const char* map : {"uid_map", "gid_map"}) {
        std::ofstream out("/proc/" + std::to_string(child) + "/" + map);
        out << "0 0 65536\n" << std::flush;
        if (!out) die(map);
    }
    if (::write(go[1], &byte, 1) != 1) die("go");
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) die("waitpid");
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int inotify_room() {
    std::vector<int> made;
    while (made.size() < 1000) {
        int fd = ::inotify_init1(IN_CLOEXEC);
        if (fd < 0) break;
        made.push_back(fd);
    }
    std::cout << made.size() << std::endl;
    for (int fd : made) ::close(fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "exchanger" && argc == 4) return exchanger(argv[2], argv[3]);
    if (mode == "hold" && (argc == 3 || argc == 4)) return hold(argv[2], argc == 4 ? argv[3] : nullptr);
    if (mode == "stop-at" && argc >= 6) {
        return stop_at(static_cast<uid_t>(std::strtoul(argv[2], nullptr, 10)), argv[3], argv[4], argv + 5);
    }
    if (mode == "subreaper" && argc >= 3) return subreaper(argv + 2);
    if (mode == "userns" && argc >= 3) return userns(argv + 2);
    if (mode == "inotify-room" && argc == 2) return inotify_room();
    std::fprintf(stderr, "usage: lodex_helper_tool exchanger DIR NAME | hold DIR [NAME] | stop-at UID N COMMAND PROGRAM [ARGS...] | "
                         "subreaper PROGRAM [ARGS...] | userns PROGRAM [ARGS...] | inotify-room\n");
    return 2;
}
