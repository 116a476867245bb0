/*
 * Runs a Node.js script as a child process for the lifetime of a TestStore object and talks to it
 * over plain HTTP on the loopback address. The constructor makes a temporary directory, starts the
 * script and waits on a pipe for its READY line, which carries the port that later requests go to.
 * The destructor stops the process first and then deletes the directory. The administration
 * methods send one request each through http_call, so they need a finished constructor.
 */
#include "orvek_testing/test_store.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string_view>

namespace orvek_testing {

namespace {

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "test store: %s\n", why.c_str());
    std::abort();
}

std::string source_dir() {
    const char* s = std::getenv("ORVEK_SOURCE_DIR");
    return s ? s : ".";
}

}  // namespace

// Opens a fresh connection for each call and reads until the peer closes it. That is why the
// request asks for Connection: close: the length of the answer is not looked at. A refused
// connection gives a default-constructed answer, not an exception.
AdminAnswer http_call(std::uint16_t port, const std::string& method, const std::string& target, const std::string& body,
                      const std::vector<std::pair<std::string, std::string>>& headers) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return {};
    }
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const auto& [name, value] : headers) req += name + ": " + value + "\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    // write may accept just part of the request, so the loop goes on after the bytes already sent.
    // An error ends the sending, and the read below still collects whatever the server answered.
    for (std::size_t off = 0; off < req.size();) {
        ssize_t n = ::write(fd, req.data() + off, req.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
    std::string resp;
    char buf[8192];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) resp.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    AdminAnswer out;
    // "HTTP/1.1 " is 9 characters long, so for "HTTP/1.1 200 OK" atoi starts at the 2 and stops at
    // the space, giving 200.
    if (resp.size() > 12) out.status = std::atoi(resp.c_str() + 9);
    auto sep = resp.find("\r\n\r\n");
    if (sep == std::string::npos) return out;
    out.body = resp.substr(sep + 4);
    // Header lines after the status line, up to the blank line.
    for (std::size_t at = resp.find("\r\n") + 2; at < sep;) {
        const std::size_t end = resp.find("\r\n", at);
        const std::string line = resp.substr(at, end - at);
        at = end + 2;
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(value.begin());
        out.headers[name] = value;
    }
    return out;
}

TestStore::TestStore() : TestStore(TestStoreOptions{}) {}

TestStore::TestStore(TestStoreOptions options) : TestStore(options, std::string(ACCESS_KEY) + ":" + SECRET_KEY) {}

TestStore::TestStore(TestStoreOptions options, std::string keys) {
    // The process id keeps test programs that run side by side apart, and the object's address
    // keeps apart the stores alive in one program.
    dir_ = (std::filesystem::temp_directory_path() / ("orvek-store-" + std::to_string(::getpid()) + "-" +
                                                      std::to_string(reinterpret_cast<std::uintptr_t>(this))))
               .string();
    std::filesystem::create_directories(dir_);
    // Close-on-exec matters once a second store starts: its process would otherwise inherit this
    // store's pipe ends and hold them open. The copies that dup2 makes in the child do not have
    // the flag.
    int in_pipe[2], out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) die("pipe failed");
    std::string script = source_dir() + "/testing/store/server.js";
    // Made before the fork: the child only calls what is safe there.
    const std::string first_byte = std::to_string(options.first_byte_ms);
    const std::string mbps = std::to_string(options.connection_mbps);
    std::vector<const char*> argv = {"node", script.c_str(), "--port", "0", "--dir", dir_.c_str(), "--watch-stdin",
                                     "--first-byte-ms", first_byte.c_str(), "--connection-mbps", mbps.c_str(),
                                     "--keys", keys.c_str()};
    for (const auto& f : options.flags) argv.push_back(f.c_str());
    argv.push_back(nullptr);
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) die("fork failed");
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The death signal is not sent for a parent that ended before prctl ran. In that case
        // getppid no longer gives the id taken before the fork, and the child leaves by itself.
        if (::getppid() != parent) ::_exit(1);
        ::dup2(in_pipe[0], 0);
        ::dup2(out_pipe[1], 1);
        ::execvp("node", const_cast<char* const*>(argv.data()));
        ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    // Nothing is written here. Keeping the descriptor open keeps the child's standard input from
    // reaching its end while this object lives.
    stdin_fd_ = in_pipe[1];
    std::string line;
    char c;
    // Lines before the READY line are dropped. If the child exits early, for instance because node
    // is not found, the pipe closes, the loop ends and the check below aborts.
    while (::read(out_pipe[0], &c, 1) == 1) {
        if (c == '\n') {
            if (line.rfind("READY ", 0) == 0) break;
            line.clear();
        } else {
            line.push_back(c);
        }
    }
    ::close(out_pipe[0]);
    if (line.rfind("READY ", 0) != 0) die("node did not start (is setup.sh run?)");
    port_ = static_cast<std::uint16_t>(std::atoi(line.c_str() + 6));
}

TestStore::~TestStore() {
    // The process is waited for before its directory is removed, so it cannot write into a tree
    // that is being deleted.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int st;
        ::waitpid(pid_, &st, 0);
    }
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

TestStore& TestStore::shared() {
    static TestStore store;
    return store;
}

std::string TestStore::endpoint() const { return endpoint_of(port_); }

AdminAnswer TestStore::admin(const std::string& method, const std::string& path, const std::string& body) const {
    return http_call(port_, method, path, body);
}

void TestStore::add_faults(const nlohmann::json& faults) const { admin("POST", "/__admin/faults", faults.dump()); }

nlohmann::json TestStore::request_log() const { return nlohmann::json::parse(admin("GET", "/__admin/log").body); }

void TestStore::reset() const { admin("POST", "/__admin/reset"); }

void TestStore::wipe() const { admin("POST", "/__admin/reset", R"({"objects": true})"); }

// The answer is dropped, so a test that expects a setting to be refused calls admin itself and
// looks at the status.
void TestStore::configure(const nlohmann::json& settings) const { admin("POST", "/__admin/config", settings.dump()); }

nlohmann::json TestStore::state() const { return nlohmann::json::parse(admin("GET", "/__admin/state").body); }

// Returns the port that the store answers with, not the argument. The key is sent only together
// with a certificate; without one the listener is asked for without TLS.
std::uint16_t TestStore::open_listener(std::uint16_t port, const std::string& tls_cert, const std::string& tls_key) const {
    nlohmann::json body{{"port", port}};
    if (!tls_cert.empty()) body["tls"] = {{"cert", tls_cert}, {"key", tls_key}};
    auto answer = admin("POST", "/__admin/listeners", body.dump());
    if (answer.status != 200) die("cannot open a listener: " + answer.body);
    return nlohmann::json::parse(answer.body).at("port").get<std::uint16_t>();
}

void TestStore::close_listener(std::uint16_t port) const {
    admin("POST", "/__admin/listeners/close", nlohmann::json{{"port", port}}.dump());
}

std::string TestStore::endpoint_of(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

}  // namespace orvek_testing
