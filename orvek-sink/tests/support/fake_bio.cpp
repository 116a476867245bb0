// A stand-in for the orvek-bio program, for the sidecar tests: `serve` opens a loopback
// listener and publishes "http://127.0.0.1:<port>\n" in the file after --endpoint-file, through
// a temporary in the same directory and a rename, then accepts and closes connections until
// SIGTERM. Knobs (environment):
//   FAKE_BIO_RECORD_DIR   write <dir>/<pid>: one "arg <text>" line per argument and one
//                         "fd <n> <target>" line per open descriptor, as found at start
//   FAKE_BIO_DELAY_MS     wait this long before publishing
//   FAKE_BIO_EXIT_BEFORE  exit with this status instead of publishing
//   FAKE_BIO_NEVER_PUBLISH  listen, but never publish
//   FAKE_BIO_EXIT_AFTER   exit with this status FAKE_BIO_LINGER_MS (default 0) after publishing
//   FAKE_BIO_IGNORE_TERM  ignore SIGTERM

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

volatile sig_atomic_t g_terminate = 0;

void on_term(int) { g_terminate = 1; }

const char* knob(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

bool write_file(const std::string& path, const std::string& content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ::close(fd);
    return ok;
}

// Through a temporary beside the target, so that the file is complete when it appears.
bool publish(const std::string& target, const std::string& content) {
    const auto slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string tmp = dir + ".otlp-endpoint.tmp-" + std::to_string(::getpid()) + "-0";
    return write_file(tmp, content) && ::rename(tmp.c_str(), target.c_str()) == 0;
}

void record(const char* dir, int argc, char** argv) {
    std::string text;
    for (int i = 1; i < argc; ++i) text += std::string("arg ") + argv[i] + "\n";
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds) {
        const int own = ::dirfd(fds);
        while (const dirent* e = ::readdir(fds)) {
            if (e->d_name[0] == '.') continue;
            const int n = std::atoi(e->d_name);
            if (n == own) continue;
            char target[4096] = {};
            const std::string link = std::string("/proc/self/fd/") + e->d_name;
            const ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
            text += "fd " + std::to_string(n) + " " + std::string(target, len > 0 ? static_cast<std::size_t>(len) : 0) + "\n";
        }
        ::closedir(fds);
    }
    const std::string path = std::string(dir) + "/" + std::to_string(::getpid());
    write_file(path + ".tmp", text);
    ::rename((path + ".tmp").c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* dir = knob("FAKE_BIO_RECORD_DIR")) record(dir, argc, argv);
    if (argc < 2 || std::strcmp(argv[1], "serve") != 0) return 2;
    std::string endpoint_file;
    for (int i = 2; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--endpoint-file") == 0) endpoint_file = argv[i + 1];
    if (endpoint_file.empty()) return 2;

    struct sigaction sa {};
    sa.sa_handler = knob("FAKE_BIO_IGNORE_TERM") ? SIG_IGN : on_term;
    ::sigaction(SIGTERM, &sa, nullptr);

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 64) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return 3;

    if (const char* delay = knob("FAKE_BIO_DELAY_MS")) std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(delay)));
    if (const char* status = knob("FAKE_BIO_EXIT_BEFORE")) return std::atoi(status);
    if (!knob("FAKE_BIO_NEVER_PUBLISH") &&
        !publish(endpoint_file, "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "\n"))
        return 4;

    const auto started = std::chrono::steady_clock::now();
    const char* exit_after = knob("FAKE_BIO_EXIT_AFTER");
    const char* linger = knob("FAKE_BIO_LINGER_MS");
    const auto linger_for = std::chrono::milliseconds(linger ? std::atoi(linger) : 0);
    while (!g_terminate) {
        if (exit_after && std::chrono::steady_clock::now() - started >= linger_for) return std::atoi(exit_after);
        pollfd p{.fd = listener, .events = POLLIN, .revents = 0};
        if (::poll(&p, 1, 20) == 1) {
            const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) ::close(c);
        }
    }
    return 0;
}
