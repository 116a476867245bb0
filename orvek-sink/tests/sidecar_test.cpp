// Start, join and stop of the telemetry sidecar across processes, with the stand-in orvek-bio
// program and peer processes that each hold a guard until told to leave.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>

#include "orvek_base/log.hpp"
#include "orvek_sink/files.hpp"
#include "orvek_sink/sidecar.hpp"
#include "sink_support.hpp"

extern char** environ;

namespace orvek_sink {
namespace {

using namespace std::chrono_literals;
using testing::dead_pid;
using testing::eventually;
using testing::exists;
using testing::fake_bio;
using testing::names_in;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Files are given to this uid to make them look like another user's. Changing a file's owner this
// way needs privilege, so the tests that do it cannot pass for an ordinary user.
constexpr uid_t kStranger = 65534;
// Names under .invalid are reserved and never resolve, so no real store can be reached by
// accident.
const std::string kStore = "http://store.invalid:9000";

// What one run of the stand-in program saw at its start.
struct FakeRun {
    pid_t pid = 0;
    // Without the program name: the first entry is "serve".
    std::vector<std::string> args;
    std::map<int, std::string> fds;  // descriptor -> what it points at
};

// A loopback listener owned by the test: a collector that was not started by the manager.
class Listener {
public:
    Listener() {
        // Close-on-exec keeps the socket out of spawned programs. A copy held there would keep the
        // port listening after close().
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // getsockname reads this as the size of the buffer, so it must be set before the call.
        socklen_t len = sizeof a;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        // The port was left at 0 in bind, so the kernel picked a free one and getsockname reported
        // it, in network byte order. No accept is needed for a probe to succeed, because the
        // kernel completes connections into the listen queue by itself.
        url_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    }
    ~Listener() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        // Makes a second close harmless, such as the one from the destructor. The URL outlives the
        // socket, which gives tests an address where nothing listens any more.
        fd_ = -1;
    }
    const std::string& url() const { return url_; }

private:
    int fd_ = -1;
    std::string url_;
};

// A peer process holding a guard of its own.
struct Peer {
    // -1 before the spawn and again after the peer has been waited for; leave() uses it to tell
    // that nothing is left to do.
    pid_t pid = -1;
    int in = -1;   // closing it makes the peer leave
    int out = -1;
    std::string line;
};

// Returns the text up to the newline. At the time limit or at end of file it returns what has
// arrived so far, perhaps nothing, so callers check the content. Reading byte by byte leaves
// anything after the newline in the pipe.
std::string read_line(int fd, std::chrono::milliseconds limit) {
    std::string line;
    // One fixed deadline for the whole line; each poll gets just the time that is left, so slow
    // single bytes cannot extend the limit.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return line;
        pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
        // A time-out or an interrupted poll goes back to the top, where the remaining time decides
        // whether to go on.
        if (::poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
        char c;
        // A peer that dies closes its end, so read returns 0 and the wait ends at once instead of
        // running to the limit.
        if (::read(fd, &c, 1) != 1 || c == '\n') return line;
        line += c;
    }
}

class Sidecar : public ::testing::Test {
protected:
    // The run directory is not made here. Some tests rely on the start creating it, and one checks
    // that a refused start does not.
    void SetUp() override { std::filesystem::create_directories(records_); }
    void TearDown() override {
        // Peers go first, because a sidecar is stopped when the last guard leaves. Checking for
        // survivors before that would report sidecars that are still in use.
        for (auto& p : peers_) leave(p);
        // Nothing the stand-in started may outlive the test.
        for (const auto& run : fake_runs())
            if (exists(run.pid)) ADD_FAILURE() << "sidecar " << run.pid << " still runs";
    }

    BioIngestConfig config(const std::string& ostrax = "notes") const {
        auto c = BioIngestConfig::make({fake_bio(), "serve"}, ostrax, "agent-7", kStore, "us-east-1");
        // Long enough that a slow machine does not turn an ordinary start into a time-out; tests
        // about time-outs set a shorter one.
        c.timeout = 30s;
        return c;
    }

    std::vector<FakeRun> fake_runs() const {
        std::vector<FakeRun> runs;
        for (const auto& name : names_in(records_)) {
            // stoi reads leading digits and ignores the rest, so a name such as 77.tmp would
            // otherwise be counted as a run with pid 77.
            if (name.ends_with(".tmp")) continue;
            FakeRun run;
            run.pid = std::stoi(name);
            std::istringstream lines(read_file(records_ / name).value_or(""));
            for (std::string l; std::getline(lines, l);) {
                if (l.starts_with("arg ")) run.args.push_back(l.substr(4));
                if (l.starts_with("fd ")) {
                    // For "fd 2 /dev/null" the search starts at the digit and finds the blank at
                    // 4, so the key is "2" and the target is everything from 5 on, including any
                    // further blanks.
                    const auto space = l.find(' ', 3);
                    run.fds[std::stoi(l.substr(3, space - 3))] = l.substr(space + 1);
                }
            }
            runs.push_back(std::move(run));
        }
        return runs;
    }

    // The returned reference points into peers_, and a later call may move the elements. A test
    // that starts several peers therefore goes through peers_ by index.
    Peer& start_peer(const std::string& ostrax, std::chrono::milliseconds timeout = 30s) {
        int in[2];
        int out[2];
        // Without close-on-exec the peer would inherit the write end of its own input pipe and
        // never see end of file, so it would not leave. The dup2 actions below clear the flag on
        // the two descriptors it is meant to have.
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> args{testing::built("orvek-sink/orvek_sink_peer"), e_.string(), ostrax,
                                      std::to_string(timeout.count()), fake_bio(), "serve"};
        std::vector<char*> argv;
        // argv holds pointers into the strings of args, so args must stay unchanged until the
        // spawn has returned.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        Peer p;
        EXPECT_EQ(posix_spawn(&p.pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        // The peer's ends are already closed on this side, so closing p.in gives the peer end of
        // file and reading p.out ends once the peer is gone.
        p.in = in[1];
        p.out = out[0];
        peers_.push_back(p);
        return peers_.back();
    }
    static void await_line(Peer& p) { p.line = read_line(p.out, 60s); }
    // Closes the pipes, waits for the peer and returns its exit code, or 128 plus the signal
    // number if a signal killed it. The input must be closed before the wait, since that is what
    // tells the peer to leave. A repeated call returns -1, which lets TearDown go over peers that
    // have already left.
    static int leave(Peer& p) {
        if (p.pid < 0) return -1;
        if (p.in >= 0) ::close(p.in);
        ::close(p.out);
        p.in = p.out = -1;
        const int status = testing::wait_exit_within(p.pid, 60s);
        p.pid = -1;
        return status;
    }

    std::vector<std::string> run_dir() const { return names_in(run_); }

    // Declared first because the paths below are built from it, and members are initialised in
    // order of declaration.
    TempDir dir_;
    Path records_ = dir_ / "records";
    ScopedEnv record_env_{"FAKE_BIO_RECORD_DIR", records_.string()};
    Path run_ = dir_ / "run";
    Path e_ = run_ / "otlp.url";
    Path o_ = run_ / "otlp.url.owner";
    Path leases_ = run_ / "otlp.url.clients";
    std::vector<Peer> peers_;
};

TEST_F(Sidecar, LaunchesPublishesAndStopsAtTheLastLeave) {
    // A descriptor this process leaves open across exec: the sidecar must not get it.
    const int stray = ::open("/dev/null", O_RDONLY);
    // A number below 3 would be one of the standard streams, which the sidecar gets anyway, and
    // the check on its descriptors would prove nothing.
    ASSERT_GE(stray, 3);
    // readlink adds no terminator. The zeroed buffer and the byte held back from its size supply
    // one.
    char own_stderr[4096] = {};
    ASSERT_GT(::readlink("/proc/self/fd/2", own_stderr, sizeof own_stderr - 1), 0);

    for (bool inherit_stderr : {true, false}) {
        SCOPED_TRACE(inherit_stderr);
        auto c = config();
        c.inherit_stderr = inherit_stderr;
        // The optional allows the guard to be destroyed at a chosen moment with reset(), which is
        // how these tests make a mount leave.
        auto guard = std::make_optional(c.start_sidecar(e_));
        ASSERT_TRUE(*guard) << guard->error().to_string();
        auto& g = **guard;
        ASSERT_TRUE(g.child());
        const pid_t pid = g.child()->pid();
        EXPECT_TRUE(g.endpoint().starts_with("http://127.0.0.1:")) << g.endpoint();
        EXPECT_TRUE(endpoint_is_reachable(g.endpoint()));
        EXPECT_EQ(read_file(e_), g.endpoint() + "\n");
        const OwnerRecord expected{.pid = static_cast<std::uint32_t>(pid), .endpoint = g.endpoint(), .ostrax = "notes",
                                   .agent = "agent-7", .remote = kStore, .region = "us-east-1", .session_key = {}, .tls_ca_file = {}, .tls_server_name = {}};
        EXPECT_EQ(g.owner(), expected);
        EXPECT_EQ(read_file(o_), OwnerFileRecord::ready(expected).encode());
        EXPECT_EQ(names_in(leases_), std::vector<std::string>{g.lease_file().filename().string()});
        // Exactly these three names: the temporary files used to put them in place must be gone
        // when the start returns.
        EXPECT_EQ(run_dir(), (std::vector<std::string>{"otlp.url", "otlp.url.clients", "otlp.url.owner"}));

        auto runs = fake_runs();
        // Looked up by pid because the second round also finds the record left by the first.
        auto run = std::find_if(runs.begin(), runs.end(), [&](const FakeRun& r) { return r.pid == pid; });
        ASSERT_NE(run, runs.end());
        EXPECT_EQ(run->args, (std::vector<std::string>{"serve", "notes", "--agent", "agent-7", "--endpoint-file",
                                                       e_.string(), "--endpoint-url", kStore, "--region", "us-east-1"}));
        std::vector<int> fds;
        for (const auto& [fd, target] : run->fds) fds.push_back(fd);
        // The stray descriptor opened above must not show up here.
        EXPECT_EQ(fds, (std::vector<int>{0, 1, 2}));
        EXPECT_EQ(run->fds[0], "/dev/null");
        EXPECT_EQ(run->fds[1], "/dev/null");
        // Input and output are always discarded. Standard error is the one stream that follows the
        // setting, either shared with this process or sent to /dev/null.
        EXPECT_EQ(run->fds[2], inherit_stderr ? std::string(own_stderr) : "/dev/null");

        guard.reset();
        EXPECT_FALSE(exists(pid));  // stopped and collected
        EXPECT_EQ(run_dir(), std::vector<std::string>{});
    }
    ::close(stray);
}

TEST_F(Sidecar, AnotherProcessJoinsAndTheLastLeaverStopsIt) {
    auto guard = std::make_optional(config().start_sidecar(e_));
    ASSERT_TRUE(*guard) << guard->error().to_string();
    // Copied out now, since the guard is gone when these values are checked.
    const pid_t pid = (*guard)->child()->pid();
    const std::string endpoint = (*guard)->endpoint();

    Peer& peer = start_peer("notes");
    await_line(peer);
    EXPECT_EQ(peer.line, "joined " + endpoint);
    // One lease per guard. These files are how separate processes know whether somebody else still
    // uses the sidecar.
    EXPECT_EQ(names_in(leases_).size(), 2u);

    // The launcher leaves first: the sidecar keeps serving the other mount, and a reaper
    // thread waits to collect it.
    guard.reset();
    EXPECT_TRUE(exists(pid));
    EXPECT_TRUE(endpoint_is_reachable(endpoint));
    EXPECT_EQ(read_file(e_), endpoint + "\n");
    EXPECT_TRUE(std::filesystem::exists(o_));
    // The thread may take a moment to show its name under /proc, so this polls instead of looking
    // once.
    EXPECT_TRUE(eventually([] {
        for (const auto& task : names_in("/proc/self/task"))
            if (read_file("/proc/self/task/" + task + "/comm") == "orvek-bio-reape\n") return true;  // 15 bytes kept
        return false;
    }));

    EXPECT_EQ(leave(peer), 0);
    // The peer can stop the sidecar but cannot collect it, because it is a child of this process.
    // The pid goes away only once the reaper thread has waited for it, hence the polling.
    EXPECT_TRUE(eventually([&] { return !exists(pid); }));
    EXPECT_EQ(run_dir(), std::vector<std::string>{});
}

TEST_F(Sidecar, ConcurrentStartsLaunchOneSidecarAndLeaveNoTemporaries) {
    constexpr int kPeers = 4;
    // All peers are spawned before any output is read, so that their starts overlap and compete
    // for the claim.
    for (int i = 0; i < kPeers; ++i) start_peer("notes");
    int launched = -1;
    std::string endpoint;
    for (int i = 0; i < kPeers; ++i) {
        await_line(peers_[i]);
        const auto& line = peers_[i].line;
        ASSERT_TRUE(line.starts_with("launched ") || line.starts_with("joined ")) << line;
        const std::string url = line.substr(line.find(' ') + 1);
        // The first peer's URL becomes the reference; launcher and joiners must all report the
        // same one.
        if (endpoint.empty()) endpoint = url;
        EXPECT_EQ(url, endpoint);
        if (line.starts_with("launched ")) {
            EXPECT_EQ(launched, -1) << "two launches";
            launched = i;
        }
    }
    ASSERT_GE(launched, 0);
    // Counts programs that ran, not just peers that claim a launch: a loser that started a second
    // sidecar and stopped it again would leave a second record.
    EXPECT_EQ(fake_runs().size(), 1u);
    EXPECT_EQ(run_dir(), (std::vector<std::string>{"otlp.url", "otlp.url.clients", "otlp.url.owner"}));
    const auto leases = names_in(leases_);
    EXPECT_EQ(leases.size(), static_cast<std::size_t>(kPeers));
    // A leading dot would mark a temporary name that was not moved to its final one.
    for (const auto& l : leases) EXPECT_FALSE(l.starts_with(".")) << l;

    // The launcher is kept for last. Being the parent, it collects the sidecar itself before it
    // exits, so the check after its leave needs no polling, unlike in the test where it leaves
    // first.
    for (int i = 0; i < kPeers; ++i)
        if (i != launched) {
            EXPECT_EQ(leave(peers_[i]), 0);
        }
    EXPECT_TRUE(exists(fake_runs().front().pid));
    EXPECT_EQ(leave(peers_[launched]), 0);
    EXPECT_FALSE(exists(fake_runs().front().pid));
    EXPECT_EQ(run_dir(), std::vector<std::string>{});
}

TEST_F(Sidecar, AnotherDestinationOnTheSameEndpointFileIsRefused) {
    auto guard = config("notes").start_sidecar(e_);
    ASSERT_TRUE(guard) << guard.error().to_string();
    auto other = config("other").start_sidecar(e_);
    ASSERT_FALSE(other);
    EXPECT_TRUE(other.error().is_deterministic());
    EXPECT_EQ(other.error().to_string(),
              "OTLP sidecar at " + guard->endpoint() + " is serving Memory Bucket \"notes\" on " + kStore +
                  " (us-east-1), not Memory Bucket \"other\" on " + kStore +
                  " (us-east-1); use a separate endpoint file for each destination");
    // The refused start must not leave a lease behind, or the sidecar would seem to have a second
    // user after the first guard is gone.
    EXPECT_EQ(names_in(leases_).size(), 1u);
}

TEST_F(Sidecar, StaleFilesOfDeadProcessesAreClearedAndReplaced) {
    std::filesystem::create_directories(run_);
    std::string stale_url;
    {
        // Opened and closed again just to obtain an address on which nothing listens now.
        Listener gone;
        stale_url = gone.url();
    }
    write_file(e_, stale_url + "\n");
    const auto dead = std::to_string(dead_pid());
    // A claim whose process died before it could publish. A start must not wait for it, as no
    // ready record will follow.
    write_file(o_, "starting_pid=" + dead + "\n");
    // A leftover temporary is removed when the pid in its name is dead and the file belongs to
    // this user. The three names cover both conditions: swept meets them, foreign belongs to
    // another user, and living carries the pid of this running process.
    const std::string swept = ".otlp-owner.tmp-" + dead + "-3";
    const std::string foreign = ".otlp-endpoint.tmp-" + dead + "-4";
    const std::string living = ".otlp-owner.tmp-" + std::to_string(::getpid()) + "-5";
    for (const auto& name : {swept, foreign, living}) write_file(run_ / name, "x");
    ASSERT_EQ(::chown((run_ / foreign).c_str(), kStranger, kStranger), 0);

    auto guard = config().start_sidecar(e_);
    ASSERT_TRUE(guard) << guard.error().to_string();
    EXPECT_TRUE(guard->child());
    EXPECT_NE(guard->endpoint(), stale_url);
    EXPECT_EQ(read_file(e_), guard->endpoint() + "\n");
    const auto names = run_dir();
    EXPECT_EQ(std::count(names.begin(), names.end(), swept), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), foreign), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), living), 1);
}

TEST_F(Sidecar, ACrashedMountsDeadSidecarIsClearedAndReplaced) {
    // The crashed mount's sidecar is handed to this process, which collects it when it dies.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    std::string old_endpoint;
    {
        // The peer passes these settings on to its sidecar. They end with the block, so the
        // replacement started later runs as usual.
        ScopedEnv exit_after("FAKE_BIO_EXIT_AFTER", "0");
        ScopedEnv linger("FAKE_BIO_LINGER_MS", "300");
        Peer& crashed = start_peer("notes");
        await_line(crashed);
        ASSERT_TRUE(crashed.line.starts_with("launched ")) << crashed.line;
        // "launched " is nine bytes long; the rest is the URL.
        old_endpoint = crashed.line.substr(9);
        ::kill(crashed.pid, SIGKILL);
        // SIGKILL runs no destructor, so the peer cannot give up its lease or remove any file.
        // This is what makes it a crash and not a leave.
        EXPECT_EQ(leave(crashed), 128 + SIGKILL);
        ASSERT_EQ(fake_runs().size(), 1u);
        // Collecting the sidecar matters: until its parent waits for it, a dead process keeps its
        // pid and could still be taken for a live owner.
        EXPECT_EQ(testing::wait_exit_within(fake_runs().front().pid, 30s), 0);
    }
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
    // Its ready record, endpoint file and lease are all still there.
    EXPECT_EQ(run_dir(), (std::vector<std::string>{"otlp.url", "otlp.url.clients", "otlp.url.owner"}));

    auto guard = std::make_optional(config().start_sidecar(e_));
    ASSERT_TRUE(*guard) << guard->error().to_string();
    ASSERT_TRUE((*guard)->child());
    EXPECT_NE((*guard)->endpoint(), old_endpoint);
    // The record must name the new child and not keep the dead pid.
    EXPECT_EQ((*guard)->owner().pid, static_cast<std::uint32_t>((*guard)->child()->pid()));
    guard.reset();
    // An empty directory also means that the crashed peer's lease was dropped. Had it still
    // counted, this guard would not have been the last to leave.
    EXPECT_EQ(run_dir(), std::vector<std::string>{});
}

TEST_F(Sidecar, ALiveListenerThatNoOwnerStartedIsRefused) {
    std::filesystem::create_directories(run_);
    Listener collector;
    write_file(e_, collector.url() + "\n");
    auto guard = config().start_sidecar(e_);
    ASSERT_FALSE(guard);
    // Refusals that depend on the configuration or on what lies in the directory are marked
    // deterministic in these tests, while time-outs and failed launches are not.
    EXPECT_TRUE(guard.error().is_deterministic());
    EXPECT_EQ(guard.error().to_string(),
              "a collector already serves " + e_.string() +
                  " and was not started through this API, so its lifetime is not ours to manage; point this caller "
                  "at a different endpoint file");
    EXPECT_EQ(read_file(e_), collector.url() + "\n");
    // Neither an owner record nor a lease directory may appear, so the refusal has to leave no
    // claim behind.
    EXPECT_EQ(run_dir(), std::vector<std::string>{"otlp.url"});
    EXPECT_TRUE(fake_runs().empty());
}

TEST_F(Sidecar, AFileThatIsNoEndpointIsKeptByteForByte) {
    std::filesystem::create_directories(run_);
    // Text, bytes that are not UTF-8, a URL that is not loopback, and a file holding just blanks.
    // The last shows that only a truly empty file counts as free to replace.
    for (const std::string& content : {std::string("my own notes\nkeep them\n"), std::string("\xff\xfe"),
                                      std::string("http://10.0.0.1:4318\n"), std::string(" \n")}) {
        SCOPED_TRACE(content);
        write_file(e_, content);
        auto guard = config().start_sidecar(e_);
        ASSERT_FALSE(guard);
        EXPECT_TRUE(guard.error().is_deterministic());
        EXPECT_EQ(guard.error().to_string(),
                  e_.string() + " holds something other than an OTLP endpoint; refusing to replace it");
        EXPECT_EQ(read_file(e_), content);
        EXPECT_EQ(run_dir(), std::vector<std::string>{"otlp.url"});
    }
    EXPECT_TRUE(fake_runs().empty());

    // An empty file is replaced.
    write_file(e_, "");
    auto guard = config().start_sidecar(e_);
    ASSERT_TRUE(guard) << guard.error().to_string();
    EXPECT_EQ(read_file(e_), guard->endpoint() + "\n");
}

TEST_F(Sidecar, LaunchFailuresLeaveNoReservation) {
    struct Case {
        const char* name;
        // Written as NAME=value, or empty when the case needs no variable.
        const char* knob;
        std::vector<std::string> command;
        std::chrono::milliseconds timeout;
        std::string error;
    };
    const Case cases[] = {
        {"exits 1 before publishing", "FAKE_BIO_EXIT_BEFORE=1", {fake_bio(), "serve"}, 30s,
         "orvek-bio sidecar exited before publishing its endpoint: exit status: 1"},
        {"never publishes", "FAKE_BIO_NEVER_PUBLISH=1", {fake_bio(), "serve"}, 500ms,
         "orvek-bio sidecar did not start within 0.5s"},
        {"missing program", "", {"/nonexistent/orvek-bio", "serve"}, 30s,
         "launch orvek-bio sidecar: No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives to the end of the iteration, so the variable is set during the start and gone
        // before the next case.
        std::optional<ScopedEnv> knob;
        if (*c.knob) {
            const std::string k = c.knob;
            knob.emplace(k.substr(0, k.find('=')), k.substr(k.find('=') + 1));
        }
        auto cfg = config();
        cfg.command = c.command;
        cfg.timeout = c.timeout;
        auto guard = cfg.start_sidecar(e_);
        ASSERT_FALSE(guard);
        EXPECT_FALSE(guard.error().is_deterministic());
        EXPECT_EQ(guard.error().to_string(), c.error);
        // A failed start has to undo its claim, its lease and the lease directory, so that the
        // next attempt finds nothing in its way.
        EXPECT_EQ(run_dir(), std::vector<std::string>{});
    }
    for (const auto& run : fake_runs()) EXPECT_FALSE(exists(run.pid));
}

TEST_F(Sidecar, ASidecarIgnoringSigtermIsKilledAfterTheGrace) {
    ScopedEnv ignore("FAKE_BIO_IGNORE_TERM", "1");
    ScopedEnv flush("ORVEK_OTLP_FLUSH_INTERVAL_MS", "1");
    ScopedEnv shutdown("ORVEK_OTLP_SHUTDOWN_TIMEOUT_SECS", "1");
    auto guard = std::make_optional(config().start_sidecar(e_));
    ASSERT_TRUE(*guard) << guard->error().to_string();
    const pid_t pid = (*guard)->child()->pid();
    // 1 ms flush interval, 1 s shutdown time-out and the fixed extra second.
    EXPECT_EQ((*guard)->shutdown_timeout(), 2001ms);
    const auto start = std::chrono::steady_clock::now();
    guard.reset();
    // Just a lower bound: the guard must give the sidecar the whole grace before it kills it, and
    // a busy machine may take longer.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2001ms);
    EXPECT_FALSE(exists(pid));
    EXPECT_EQ(run_dir(), std::vector<std::string>{});
}

TEST_F(Sidecar, PlantedLinksFifosAndForeignFilesAreRefusedAndKept) {
    // Listens during all cases, so the planted record that names it describes an endpoint that
    // really answers.
    Listener collector;
    const auto target = dir_ / "precious";
    const auto elsewhere = dir_ / "elsewhere";
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::string error;
    };
    const std::string uid = std::to_string(::geteuid());
    const Case cases[] = {
        {"owner link", [&] { std::filesystem::create_symlink(target, o_); },
         "refuse OTLP sidecar owner " + o_.string() + ": it is a symbolic link"},
        {"owner fifo", [&] { ::mkfifo(o_.c_str(), 0600); },
         "refuse OTLP sidecar owner " + o_.string() + ": it is not a regular file"},
        {"foreign owner naming a live sidecar",
         [&] {
             // This record would be fit to join: its pid is alive, its endpoint answers and its
             // destination matches. The owner of the file is all that speaks against it.
             write_file(o_, OwnerFileRecord::ready({.pid = static_cast<std::uint32_t>(::getpid()),
                                                    .endpoint = collector.url(), .ostrax = "notes", .agent = "agent-7",
                                                    .remote = kStore, .region = "us-east-1", .session_key = {}, .tls_ca_file = {}, .tls_server_name = {}})
                                .encode());
             write_file(e_, collector.url() + "\n");
             ::chown(o_.c_str(), kStranger, kStranger);
             ::chown(e_.c_str(), kStranger, kStranger);
         },
         "refuse OTLP sidecar owner " + o_.string() + ": it is owned by uid 65534, not by this user (uid " + uid + ")"},
        {"endpoint link", [&] { std::filesystem::create_symlink(target, e_); },
         "refuse to replace OTLP endpoint " + e_.string() + ": it is a symbolic link"},
        {"endpoint fifo", [&] { ::mkfifo(e_.c_str(), 0600); },
         "refuse to replace OTLP endpoint " + e_.string() + ": it is not a regular file"},
        {"foreign endpoint",
         [&] {
             write_file(e_, "http://127.0.0.1:1\n");
             ::chown(e_.c_str(), kStranger, kStranger);
         },
         "refuse to replace OTLP endpoint " + e_.string() + ": it is owned by uid 65534, not by this user (uid " + uid +
             ")"},
        {"lease directory link", [&] { std::filesystem::create_symlink(elsewhere, leases_); },
         "secure OTLP sidecar lease directory " + leases_.string() + ": it is a symbolic link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all deletes a link itself and not what it points to, so the two link targets
        // outside the directory survive from case to case.
        std::filesystem::remove_all(run_);
        std::filesystem::create_directories(run_);
        // The target holds a loopback URL on purpose. A start that followed the endpoint link
        // would find content it may replace, so the refusal must come from the link itself.
        write_file(target, "http://127.0.0.1:1\n");
        std::filesystem::create_directories(elsewhere);
        // Set explicitly so that the umask plays no part. Securing the lease directory through the
        // link would change this mode, which is compared at the end.
        std::filesystem::permissions(elsewhere, std::filesystem::perms(0755));
        c.plant();
        const auto before = run_dir();
        std::map<std::string, std::optional<std::string>> contents;
        for (const auto& n : before) {
            struct stat st{};
            // lstat looks at the entry itself, and only regular files are read: opening a planted
            // fifo for reading would block until somebody writes to it.
            if (::lstat((run_ / n).c_str(), &st) == 0 && S_ISREG(st.st_mode)) contents[n] = read_file(run_ / n);
        }

        auto guard = config().start_sidecar(e_);
        ASSERT_FALSE(guard);
        EXPECT_TRUE(guard.error().is_deterministic());
        EXPECT_EQ(guard.error().to_string(), c.error);
        EXPECT_EQ(run_dir(), before);
        for (const auto& [n, content] : contents) EXPECT_EQ(read_file(run_ / n), content) << n;
        EXPECT_EQ(read_file(target), "http://127.0.0.1:1\n");
        struct stat st{};
        ::stat(elsewhere.c_str(), &st);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        EXPECT_EQ(names_in(elsewhere), std::vector<std::string>{});
    }
    for (const auto& run : fake_runs()) EXPECT_FALSE(exists(run.pid));
}

TEST_F(Sidecar, UnsafeEndpointDirectoryIsRefused) {
    std::filesystem::create_directories(run_);
    // In a directory like this any user could rename or delete the files that the start relies on.
    // chmod is used because it is not subject to the umask.
    ASSERT_EQ(::chmod(run_.c_str(), 0777), 0);
    auto guard = config().start_sidecar(e_);
    ASSERT_FALSE(guard);
    EXPECT_TRUE(guard.error().is_deterministic());
    EXPECT_EQ(guard.error().to_string(),
              "refuse OTLP endpoint directory " + run_.string() + ": it is writable by group or others and not sticky");
    EXPECT_EQ(run_dir(), std::vector<std::string>{});

    // With the sticky bit, other users may still create files but cannot remove or rename those of
    // this user, and that is enough for the start to go ahead.
    ASSERT_EQ(::chmod(run_.c_str(), 01777), 0);
    auto sticky = config().start_sidecar(e_);
    EXPECT_TRUE(sticky) << sticky.error().to_string();
}

TEST_F(Sidecar, LineBreaksInSettingsAreRefusedBeforeAnyFile) {
    struct Case {
        const char* field;
        std::function<void(BioIngestConfig&)> change;
    };
    // The owner record is made of lines, so a break inside a value would read back as a further
    // line. The endpoint case uses a NUL byte instead; its length of 11 is given because the
    // string would otherwise end at the NUL, after nine bytes.
    const Case cases[] = {
        {"ostrax", [](auto& c) { c.ostrax = "notes\n"; }},
        {"agent", [](auto& c) { c.agent = "a\rb"; }},
        {"endpoint", [](auto& c) { c.endpoint = std::string("http://s3\0x", 11); }},
        {"region", [](auto& c) { c.region = "eu\nwest"; }},
        {"session_key", [](auto& c) { c.session_key = "k\r"; }},
        {"tls_ca_file", [](auto& c) { c.tls_ca_file = Path("/etc/ca\n.pem"); }},
        {"tls_server_name", [](auto& c) { c.tls_server_name = "s3\n.internal"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        auto cfg = config();
        c.change(cfg);
        auto guard = cfg.start_sidecar(e_);
        ASSERT_FALSE(guard);
        EXPECT_TRUE(guard.error().is_deterministic());
        EXPECT_TRUE(guard.error().to_string().starts_with(std::string("the bio sidecar setting ") + c.field + " "))
            << guard.error().to_string();
        // The settings are checked before the run directory is created, so a refusal leaves no
        // trace on disk.
        EXPECT_FALSE(std::filesystem::exists(run_));
    }
}

TEST_F(Sidecar, AJoinedGuardSignalsOnlyTheProcessProcShowsForTheEndpointFile) {
    std::filesystem::create_directories(run_);
    Listener collector;
    std::string silent;  // an endpoint nothing answers on
    {
        Listener gone;
        silent = gone.url();
    }
    struct Case {
        const char* name;
        std::vector<std::string> args;
        // Chooses the URL in the record: the collector that listens, or the address where nothing
        // does.
        bool answers;
        bool signalled;
    };
    // Two things must hold before a joined guard sends a signal: the command line of the pid names
    // this endpoint file, and the endpoint answers. The first two cases each lack one of them, and
    // the last has both.
    const Case cases[] = {
        // The owner's pid now belongs to an unrelated process of this user.
        {"reused pid", {}, true, false},
        // The sidecar as /proc shows it, but its endpoint does not answer (a probe timed out).
        {"unanswered probe", {"--endpoint-file", e_.string()}, false, false},
        {"the sidecar", {"--endpoint-file", e_.string()}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Installed before the guard exists, because the warning is logged while the guard is
        // being destroyed.
        auto capture = std::make_shared<orvek_base::log::CaptureSubscriber>();
        orvek_base::log::ScopedSubscriber installed(capture);
        testing::Waiter process(c.args);
        const pid_t pid = process.pid();
        const std::string url = c.answers ? collector.url() : silent;
        // The record presents the waiting process as the sidecar. The guard below is built
        // directly with no child, which is the state of a mount that joined, so it knows the
        // process by this record alone.
        const OwnerRecord owner{.pid = static_cast<std::uint32_t>(pid), .endpoint = url, .ostrax = "notes",
                                .agent = "agent-7", .remote = kStore, .region = "us-east-1", .session_key = {}, .tls_ca_file = {}, .tls_server_name = {}};
        write_file(o_, OwnerFileRecord::ready(owner).encode());
        write_file(e_, url + "\n");
        {
            BioSidecar joined(std::nullopt, url, e_, o_, owner, leases_ / "1-1", 300ms);
        }
        if (c.signalled) {
            // The waiting process does not handle SIGTERM, so the signal ends it: 128 + 15 gives
            // 143.
            EXPECT_EQ(testing::wait_exit_within(pid, 30s), 128 + SIGTERM);
            EXPECT_EQ(run_dir(), std::vector<std::string>{});
            EXPECT_TRUE(capture->find("left the bio telemetry sidecar").empty());
        } else {
            // Not signalled, and while the process lives its files stay for the next mount to
            // join, with a warning that says why.
            EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0);
            EXPECT_EQ(run_dir(), (std::vector<std::string>{"otlp.url", "otlp.url.owner"}));
            const auto warned = capture->find("left the bio telemetry sidecar", "orvek_sink");
            ASSERT_EQ(warned.size(), 1u);
            EXPECT_EQ(warned[0].level, orvek_base::log::Level::Warn);
            EXPECT_NE(warned[0].message.find(std::to_string(pid)), std::string::npos) << warned[0].message;
            // Removed by hand, because the guard kept them and the next case uses the same
            // directory.
            std::filesystem::remove(o_);
            std::filesystem::remove(e_);
        }
    }
}

// Another local user who holds the temporary names this process would claim through (a
// world-writable sticky directory passes the directory check) delays the start only until the
// time-out.
TEST_F(Sidecar, TakenClaimNamesEndTheStartAtTheTimeout) {
    std::filesystem::create_directories(run_);
    std::filesystem::permissions(run_, std::filesystem::perms(01777));
    // The names carry this process's pid and a running number, so the ones it will try next can be
    // worked out and taken in advance.
    const std::uint64_t next = next_temp_file() + 1;
    // The range has to be longer than the number of tries that fit into one second. A free number
    // within reach would let the claim succeed.
    for (std::uint64_t n = next; n < next + 2000; ++n) {
        const Path taken = run_ / (".otlp-owner.tmp-" + std::to_string(::getpid()) + "-" + std::to_string(n));
        write_file(taken, "");
        ASSERT_EQ(::chown(taken.c_str(), kStranger, kStranger), 0);
    }
    auto cfg = config();
    cfg.timeout = 1s;
    auto guard = cfg.start_sidecar(e_);
    ASSERT_FALSE(guard);
    EXPECT_FALSE(guard.error().is_deterministic());
    EXPECT_TRUE(guard.error().to_string().starts_with("could not claim OTLP sidecar ownership at " + o_.string() +
                                                      " within 1s: "))
        << guard.error().to_string();
    EXPECT_FALSE(std::filesystem::exists(o_));
    EXPECT_TRUE(fake_runs().empty());
}

// Run in a child process whose SIGCHLD is ignored, as a caller may leave it: children are
// collected by the system and waitpid finds none. Gives what the child wrote.
std::string with_sigchld_ignored(const std::function<std::string()>& body) {
    int out[2];
    if (::pipe(out) != 0) return "pipe failed";
    // The signal setting applies to a whole process. A fork keeps it away from the test process,
    // which needs ordinary waiting for its own children.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        ::signal(SIGCHLD, SIG_IGN);
        // A failed check in the child would not reach the test's result, so the outcome travels
        // back as text. The _exit that follows skips the clean-up of the fixture copied by the
        // fork, which still belongs to the parent.
        const std::string text = body();
        (void)!::write(out[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string text;
    char buf[512];
    // The pipe is read to its end before the wait, since a child blocked on a full pipe would
    // never exit.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    EXPECT_EQ(testing::wait_exit_within(pid, 120s), 0);
    return text;
}

TEST_F(Sidecar, AnIgnoredSigchldMakesAGoneChildExited) {
    // A sidecar that exits before publishing: reported as exited, its status unknown.
    {
        ScopedEnv exit_before("FAKE_BIO_EXIT_BEFORE", "1");
        const auto text = with_sigchld_ignored([&] {
            auto guard = config().start_sidecar(e_);
            return guard ? std::string("started") : guard.error().to_string();
        });
        EXPECT_EQ(text,
                  "orvek-bio sidecar exited before publishing its endpoint: exit status unknown (the system collected "
                  "it: SIGCHLD is ignored)");
        EXPECT_EQ(run_dir(), std::vector<std::string>{});
    }

    // A sidecar stopped at the last leave: gone after SIGTERM, never waited for in vain.
    const auto text = with_sigchld_ignored([&] {
        auto guard = std::make_optional(config().start_sidecar(e_));
        if (!*guard) return (*guard).error().to_string();
        // A copy of the handle, so the child can still be asked about after the guard is gone.
        ChildProcess child = *(*guard)->child();
        const auto start = std::chrono::steady_clock::now();
        guard.reset();
        const auto took = std::chrono::steady_clock::now() - start;
        // Tells three answers apart: an error, an empty value while the child runs, and a filled
        // one once it has gone. In the last case wait_status must be empty, because the system
        // already discarded the status.
        auto after = child.try_wait();
        if (!after || !*after) return std::string("the sidecar still counts as running");
        if ((*after)->wait_status) return std::string("a status was collected");
        // Well within the 16 s grace: the exit was seen, not waited out.
        return took < 10s ? std::string("stopped") : std::string("waited out the grace");
    });
    EXPECT_EQ(text, "stopped");
    EXPECT_EQ(run_dir(), std::vector<std::string>{});
}

TEST_F(Sidecar, EndpointFilePathForms) {
    // Neither path has a directory in which the files could be placed, as opposed to the bare name
    // below, whose parent is empty but present.
    for (const Path& e : {Path("/"), Path("")}) {
        auto guard = config().start_sidecar(e);
        ASSERT_FALSE(guard);
        EXPECT_FALSE(guard.error().is_deterministic());
        EXPECT_EQ(guard.error().to_string(), "OTLP endpoint publication path has no parent");
    }

    // A bare file name lives in the working directory.
    std::filesystem::create_directories(run_);
    {
        struct Chdir {
            Path old = std::filesystem::current_path();
            // Declared before the guard, so it is destroyed after it. The guard holds relative
            // paths and must do its clean-up while the working directory is still the run
            // directory. As a destructor it also runs when an assertion leaves the test early.
            ~Chdir() { std::filesystem::current_path(old); }
        } back;
        std::filesystem::current_path(run_);
        auto guard = config().start_sidecar("otlp.url");
        ASSERT_TRUE(guard) << guard.error().to_string();
        // Read through the absolute path, which proves that the relative name ended up in the run
        // directory.
        EXPECT_EQ(read_file(e_), guard->endpoint() + "\n");
        EXPECT_EQ(run_dir(), (std::vector<std::string>{"otlp.url", "otlp.url.clients", "otlp.url.owner"}));
    }
    EXPECT_EQ(run_dir(), std::vector<std::string>{});
}

}  // namespace
}  // namespace orvek_sink
