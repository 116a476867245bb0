/*
 * Lets several processes share one local sidecar: the first launches it, later ones join it, and
 * the last to leave stops it. start_sidecar loops on the owner file until it joins a running
 * sidecar or holds the reservation; then it launches the program, waits for the endpoint file and
 * turns the reservation into a full record. The BioSidecar it returns holds a lease, and leave(),
 * run by the destructor, drops that lease and shuts the sidecar down once no live one remains.
 * Processes coordinate through the owner record, endpoint file and lease directory alone, so the
 * order in which these change matters.
 */
#include "orvek_sink/sidecar.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "orvek_base/clock.hpp"
#include "orvek_base/env.hpp"
#include "orvek_base/log.hpp"
#include "orvek_base/parse.hpp"
#include "orvek_base/spawn.hpp"
#include "orvek_base/text.hpp"
#include "orvek_sink/files.hpp"
#include "safe_io.hpp"

// Handed to posix_spawnp, so the sidecar inherits this process's environment.
extern char** environ;

namespace orvek_sink {

namespace {

using namespace std::chrono_literals;
using orvek_base::mono_now;
using std::chrono::nanoseconds;

constexpr auto kPollInterval = 10ms;
// Bounds one connection attempt, so an endpoint that does not answer holds up the loops that probe
// it only briefly.
constexpr auto kProbeTimeout = 100ms;

std::string display(const Path& p) { return display_path(p); }

// Seconds as a decimal number, without a fraction when whole.
std::string seconds_text(nanoseconds d) {
    // 30 s gives "30" and 1500 ms gives "1.5".
    if (d.count() % 1'000'000'000 == 0) return fmt::format("{}", d.count() / 1'000'000'000);
    return fmt::format("{}", std::chrono::duration<double>(d).count());
}

nanoseconds saturating_add(nanoseconds a, nanoseconds b) {
    // Subtracting from the maximum avoids the signed overflow that testing the sum would cause. It
    // needs b to be zero or more, which holds for the clamped intervals passed in.
    if (a.count() > std::numeric_limits<nanoseconds::rep>::max() - b.count()) return nanoseconds::max();
    return a + b;
}

std::string trimmed(std::string_view text) { return std::string(orvek_base::text::trim_unicode_space(text)); }

// Every value goes into one line of the owner record, which must stay within what a reader
// takes in: a line break would split it, and a NUL would not survive the command line.
std::expected<void, ExportError> check_record_values(const BioIngestConfig& c) {
    // The values are held as strings, not views, because several come from temporaries that end
    // with this statement.
    const std::pair<std::string_view, std::string> values[] = {
        {"ostrax", c.ostrax},
        {"agent", c.agent},
        {"endpoint", c.endpoint},
        {"region", c.region},
        {"session_key", c.session_key.value_or("")},
        {"tls_ca_file", c.tls_ca_file_field()},
        {"tls_server_name", c.tls_server_name.value_or("")},
    };
    for (const auto& [name, value] : values) {
        // The explicit length keeps the NUL in the search set; a plain literal would end in front
        // of it.
        if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            return std::unexpected(ExportError::deterministic(
                fmt::format("the bio sidecar setting {} {} holds a carriage return, line feed or NUL, which the owner "
                            "record cannot carry",
                            name, orvek_base::text::quote(value))));
    }
    // Process id and port are not known yet, so their widest forms stand in: ten digits for
    // 4294967295 and five for 65535. If this record fits, so does the one written after the
    // launch.
    OwnerRecord longest{.pid = std::numeric_limits<std::uint32_t>::max(),
                        .endpoint = std::string(kLoopbackPrefix) + "65535",
                        .ostrax = c.ostrax,
                        .agent = c.agent,
                        .remote = c.endpoint,
                        .region = c.region,
                        .session_key = c.session_key.value_or(""),
                        .tls_ca_file = c.tls_ca_file_field(),
                        .tls_server_name = c.tls_server_name.value_or("")};
    if (OwnerFileRecord::ready(std::move(longest)).encode().size() > kMaxSidecarFileSize)
        return std::unexpected(ExportError::deterministic(
            fmt::format("the bio sidecar settings do not fit the owner record ({} bytes at most)", kMaxSidecarFileSize)));
    return {};
}

// Deletes a stale endpoint file, but only one that holds nothing or a loopback endpoint: a
// mistyped endpoint file path must never cost a user's own file.
std::expected<void, ExportError> remove_stale_endpoint(const Path& endpoint_file) {
    // A missing file is success, since there is nothing to clear. A refused one is deterministic
    // because its owner or type will not change by trying again.
    auto content = read_sidecar_file(endpoint_file);
    if (!content) {
        if (content.error().kind() == IoError::Kind::NotFound) return {};
        const auto text = fmt::format("{}: {}", display(endpoint_file), content.error().to_string());
        if (content.error().kind() == IoError::Kind::Refused)
            return std::unexpected(ExportError::deterministic("refuse to replace OTLP endpoint " + text));
        return std::unexpected(ExportError::transient("remove stale OTLP endpoint " + text));
    }
    // An empty file may be replaced, but one holding only white space may not: it is not empty,
    // and its trimmed text lacks the loopback prefix.
    if (!content->empty() && (!orvek_base::text::is_valid_utf8(*content) ||
                              !orvek_base::text::trim_unicode_space(*content).starts_with(kLoopbackPrefix)))
        return std::unexpected(ExportError::deterministic(fmt::format(
            "{} holds something other than an OTLP endpoint; refusing to replace it", display(endpoint_file))));
    // ENOENT means the file went away after it was read, which is the state wanted here.
    if (::unlink(endpoint_file.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(ExportError::transient(
            fmt::format("remove stale OTLP endpoint {}: {}", display(endpoint_file), orvek_base::os_error_text(errno))));
    return {};
}

// The sidecar gets the null device on 0 and 1 (and 2 unless it shares ours), no other
// descriptor of this process (/dev/fuse, cache files and sockets stay here), default signal
// dispositions and an empty signal mask (the mount blocks its termination signals).
std::expected<ChildProcess, int> spawn_sidecar(const std::string& program, const std::vector<std::string>& args,
                                               bool inherit_stderr) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (int e = ::posix_spawn_file_actions_init(&actions); e != 0) return std::unexpected(e);
    if (int e = ::posix_spawnattr_init(&attr); e != 0) {
        ::posix_spawn_file_actions_destroy(&actions);
        return std::unexpected(e);
    }
    // Each step runs only if the ones before it succeeded, so err keeps the first failure and
    // control still reaches the two destroy calls below.
    int err = ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (err == 0) err = ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (err == 0 && !inherit_stderr) err = ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (err == 0) err = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (err == 0) err = orvek_base::reset_signals_on_spawn(attr);
    pid_t pid = -1;
    if (err == 0) {
        // The pointers borrow from program and args, which outlive the call. posix_spawnp takes
        // them as non-const but does not write through them, and it needs the null at the end.
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // A program name without a slash is searched for in PATH. The error is the return value,
        // not errno.
        err = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    }
    ::posix_spawnattr_destroy(&attr);
    ::posix_spawn_file_actions_destroy(&actions);
    if (err != 0) return std::unexpected(err);
    return ChildProcess(pid);
}

// Polls `done` every 10 ms until it holds or `grace` has passed since `start`.
template <typename Done>
bool poll_until(Done&& done, orvek_base::MonoTime start, nanoseconds grace) {
    while (true) {
        // Tested before the clock, so `done` runs at least once even with no grace, and once more
        // after the last sleep.
        if (done()) return true;
        if (mono_now() >= start + grace) return false;
        std::this_thread::sleep_for(kPollInterval);
    }
}

// The sidecar's port number: decimal digits of a 16-bit value.
std::optional<std::uint16_t> parse_port(std::string_view s) {
    if (s.empty() || s.front() == '+') return std::nullopt;
    auto v = orvek_base::parse::parse_u64(s);
    if (!v || *v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(*v);
}

}  // namespace

// ---- Child processes ---------------------------------------------------------------------

std::expected<bool, IoError> ChildProcess::collect(int options) {
    // Once the exit is known, waitpid must not run again: the system is free to give the id to
    // another process.
    if (exit_) return true;
    while (true) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, options);
        if (r == pid_) {
            exit_ = ChildExit{status};
            return true;
        }
        // Happens only with WNOHANG and means the child is still running.
        if (r == 0) return false;
        if (errno == ECHILD) {
            // Collected by the system (SIGCHLD ignored): exited, with nothing left to signal.
            exit_ = ChildExit{std::nullopt};
            return true;
        }
        if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
    }
}

// Three outcomes: an error if the state could not be read, an empty optional while the child runs,
// and its exit once collected. Callers therefore test twice, first the result and then the
// optional inside it.
std::expected<std::optional<ChildExit>, IoError> ChildProcess::try_wait() {
    auto done = collect(WNOHANG);
    if (!done) return std::unexpected(done.error());
    return *done ? exit_ : std::nullopt;
}

std::expected<ChildExit, IoError> ChildProcess::wait() {
    auto done = collect(0);
    if (!done) return std::unexpected(done.error());
    // Without WNOHANG, collect returns either an error or true with exit_ set, so the dereference
    // is valid.
    return *exit_;
}

// Takes the raw value from waitpid, not an exit code: a process that exits with 3 has raw status
// 768 and gives "exit status: 3", and one ended by signal 9 gives "signal: 9 (SIGKILL)".
std::string exit_status_text(int wait_status) {
    if (WIFEXITED(wait_status)) return fmt::format("exit status: {}", WEXITSTATUS(wait_status));
    if (WIFSIGNALED(wait_status)) {
        const int sig = WTERMSIG(wait_status);
        // Null for signals without an abbreviation, such as real-time ones; then only the number
        // is shown.
        const char* abbrev = ::sigabbrev_np(sig);
        std::string text = abbrev ? fmt::format("signal: {} (SIG{})", sig, abbrev) : fmt::format("signal: {}", sig);
        if (WCOREDUMP(wait_status)) text += " (core dumped)";
        return text;
    }
    return fmt::format("unrecognised wait status: {}", wait_status);
}

std::string exit_status_text(const ChildExit& exit) {
    if (exit.wait_status) return exit_status_text(*exit.wait_status);
    return "exit status unknown (the system collected it: SIGCHLD is ignored)";
}

void stop_child(ChildProcess& child) {
    // Asked first: a child that has exited may be gone, and its id another process's.
    auto running = child.try_wait();
    // A child keeps its id until it has been collected, so one just found running can be signalled
    // by number. The wait that follows collects it and leaves no zombie.
    if (running && !*running) ::kill(child.pid(), SIGKILL);
    (void)child.wait();
}

// ---- Settings ----------------------------------------------------------------------------

BioIngestConfig BioIngestConfig::make(std::vector<std::string> command, std::string ostrax, std::string agent,
                                      std::string endpoint, std::string region) {
    BioIngestConfig c;
    c.command = std::move(command);
    c.ostrax = std::move(ostrax);
    c.agent = std::move(agent);
    c.endpoint = std::move(endpoint);
    c.region = std::move(region);
    // Read once when the settings are built, so a later change to the environment does not affect
    // this object. Session key and TLS options stay unset until the with_ methods fill them.
    c.timeout = sidecar_timeout_from_env();
    c.inherit_stderr = true;
    return c;
}

BioIngestConfig BioIngestConfig::bundled(const Path& program, std::string ostrax, std::string agent,
                                         std::string endpoint, std::string region) {
    return make({program.native(), "serve"}, std::move(ostrax), std::move(agent), std::move(endpoint), std::move(region));
}

// Callable only on a temporary or moved object, which it consumes, so that settings chain:
// bundled(...).with_session_key(...).with_tls(...).
BioIngestConfig BioIngestConfig::with_session_key(std::optional<std::string> key) && {
    session_key = std::move(key);
    return std::move(*this);
}

BioIngestConfig BioIngestConfig::with_tls(std::optional<Path> ca_file, std::optional<std::string> server_name) && {
    tls_ca_file = std::move(ca_file);
    tls_server_name = std::move(server_name);
    return std::move(*this);
}

// The display text is used because parse_owner_record accepts only UTF-8. sidecar_argv passes the
// path's native bytes instead, so the sidecar opens the exact file.
std::string BioIngestConfig::tls_ca_file_field() const { return tls_ca_file ? display(*tls_ca_file) : std::string(); }

// An unset option equals an empty field, since the record leaves empty fields out. Command,
// timeout and stderr setting are not compared: a process that joins takes the sidecar as it was
// launched.
bool BioIngestConfig::serves_same_destination(const OwnerRecord& r) const {
    return r.ostrax == ostrax && r.agent == agent && r.remote == endpoint && r.region == region &&
           r.session_key == session_key.value_or("") && r.tls_ca_file == tls_ca_file_field() &&
           r.tls_server_name == tls_server_name.value_or("");
}

std::expected<std::pair<std::string, std::vector<std::string>>, ExportError> BioIngestConfig::sidecar_argv(
    const Path& endpoint_file) const {
    // Must come before command.begin() + 1 below, which is not valid on an empty vector.
    if (command.empty())
        return std::unexpected(
            ExportError::deterministic("sidecar command is empty; it must start with the program to run"));
    // A command of "prog" and "serve" gives program "prog" and arguments that start with "serve",
    // followed by ostrax and the flags. process_serves_endpoint_file searches for
    // "--endpoint-file" with the path as the next argument, so that pair must stay two separate
    // arguments.
    std::vector<std::string> args(command.begin() + 1, command.end());
    args.insert(args.end(), {ostrax, "--agent", agent, "--endpoint-file", endpoint_file.native(), "--endpoint-url",
                             endpoint, "--region", region});
    if (session_key) args.insert(args.end(), {"--session-key", *session_key});
    if (tls_ca_file) args.insert(args.end(), {"--tls-ca-file", tls_ca_file->native()});
    if (tls_server_name) args.insert(args.end(), {"--tls-server-name", *tls_server_name});
    return std::pair(command.front(), std::move(args));
}

// ---- Timings and probes ------------------------------------------------------------------

std::chrono::milliseconds flush_interval_from_value(std::optional<std::string_view> value) {
    // Default 10000 ms, held between 1 and 300000: "0" gives 1 ms and "abc" gives the default.
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(clamped_u64_from_value(value, 10000, 1, 300000)));
}

std::chrono::milliseconds flush_interval_from_env() {
    return flush_interval_from_value(orvek_base::env_text("ORVEK_OTLP_FLUSH_INTERVAL_MS"));
}

std::chrono::seconds shutdown_timeout_from_env() {
    using std::chrono::seconds;
    return duration_seconds_from_value(orvek_base::env_text("ORVEK_OTLP_SHUTDOWN_TIMEOUT_SECS"), seconds(5), seconds(1),
                                       seconds(300));
}

nanoseconds sidecar_shutdown_timeout() {
    // How long a sidecar gets to exit after SIGTERM before it is killed. With the defaults this is
    // 10 s + 5 s + 1 s = 16 s.
    return saturating_add(saturating_add(flush_interval_from_env(), shutdown_timeout_from_env()), 1s);
}

bool endpoint_is_reachable(std::string_view endpoint) {
    constexpr std::string_view kScheme = "http://";
    if (!endpoint.starts_with(kScheme)) return false;
    std::string_view rest = endpoint.substr(kScheme.size());
    sockaddr_storage addr{};
    socklen_t len = 0;
    std::optional<std::uint16_t> port;
    if (rest.starts_with('[')) {
        // In "[::1]:4318" the "]:" is found at 4, so the host is the three characters from 1,
        // "::1", and the port text starts at 6.
        const auto close = rest.find("]:");
        if (close == std::string_view::npos) return false;
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
        const std::string host(rest.substr(1, close - 1));
        if (::inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) != 1) return false;
        port = parse_port(rest.substr(close + 2));
        a6->sin6_family = AF_INET6;
        len = sizeof(sockaddr_in6);
        if (port) a6->sin6_port = htons(*port);
    } else {
        const auto colon = rest.rfind(':');
        if (colon == std::string_view::npos) return false;
        auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
        const std::string host(rest.substr(0, colon));
        if (::inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1) return false;
        port = parse_port(rest.substr(colon + 1));
        a4->sin_family = AF_INET;
        len = sizeof(sockaddr_in);
        if (port) a4->sin_port = htons(*port);
    }
    if (!port) return false;

    const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0;
    if (!connected && errno == EINPROGRESS) {
        pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
        const auto deadline = mono_now() + kProbeTimeout;
        int ready;
        do {
            // Worked out anew after each interruption so that signals do not extend the limit.
            // Negative time is raised to 0 because poll takes a negative time-out as waiting
            // forever.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - mono_now());
            ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        } while (ready < 0 && errno == EINTR);
        int so_error = 0;
        socklen_t so_len = sizeof so_error;
        // The socket becomes writable when the connection fails as well, so only SO_ERROR at 0
        // shows that it was made.
        connected = ready == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &so_len) == 0 && so_error == 0;
    }
    ::close(fd);
    return connected;
}

bool endpoint_is_published_and_reachable(const Path& endpoint_file) {
    auto text = read_sidecar_file(endpoint_file);
    if (!text || !orvek_base::text::is_valid_utf8(*text)) return false;
    const std::string endpoint = trimmed(*text);
    // The prefix is tested first, so text that is not a loopback endpoint is never connected to.
    return endpoint.starts_with(kLoopbackPrefix) && endpoint_is_reachable(endpoint);
}

std::optional<std::uint32_t> stale_endpoint_temporary_owner(const Path& path) {
    const std::string name = path.filename().native();
    if (!orvek_base::text::is_valid_utf8(name) || !name.starts_with(".otlp-")) return std::nullopt;
    const auto tmp = name.find(".tmp-");
    if (tmp == std::string::npos) return std::nullopt;
    // In ".otlp-owner.tmp-4321-7" the ".tmp-" starts at 11, so the rest from 16 is "4321-7" and
    // the owner is 4321. Any text between ".otlp-" and ".tmp-" is accepted.
    const std::string_view rest = std::string_view(name).substr(tmp + 5);
    const auto dash = rest.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto pid = orvek_base::parse::parse_u32(rest.substr(0, dash));
    if (!pid) return std::nullopt;
    return *pid;
}

void sweep_stale_endpoint_temporaries(const Path& directory) {
    // A bare endpoint name has an empty parent, so nothing in the working directory is swept for
    // it.
    if (directory.empty()) return;
    const int dirfd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return;
    // On success the listing takes over dirfd and closedir closes it, so it is closed by hand only
    // on failure. Until then it still serves the calls in the loop.
    DIR* listing = ::fdopendir(dirfd);
    if (listing == nullptr) {
        ::close(dirfd);
        return;
    }
    while (const dirent* entry = ::readdir(listing)) {
        auto pid = stale_endpoint_temporary_owner(Path(entry->d_name));
        // Only this user's own regular files; anything else in the directory is not ours to delete.
        if (pid && !process_is_alive(*pid) && detail::is_own_regular_file_at(dirfd, entry->d_name))
            ::unlinkat(dirfd, entry->d_name, 0);
    }
    ::closedir(listing);
}

// ---- Start -------------------------------------------------------------------------------

std::expected<BioSidecar, ExportError> BioIngestConfig::start_sidecar(Path endpoint_file) const {
    const Path& e = endpoint_file;
    if (auto checked = check_record_values(*this); !checked) return std::unexpected(checked.error());

    // 1-3: the directory, checked before anything in it is trusted.
    const auto dir = parent_directory(e);
    if (!dir) return std::unexpected(ExportError::transient("OTLP endpoint publication path has no parent"));
    if (auto made = create_directory_path(*dir); !made)
        return std::unexpected(ExportError::transient(
            fmt::format("create OTLP endpoint directory {}: {}", display(*dir), made.error().to_string())));
    // Runs after the creation step because that step accepts an existing directory whatever its
    // owner or mode.
    if (auto safe = detail::check_sidecar_directory(*dir); !safe) {
        const auto text = fmt::format("OTLP endpoint directory {}: {}", display(*dir), safe.error().to_string());
        if (safe.error().kind() == IoError::Kind::Refused)
            return std::unexpected(ExportError::deterministic("refuse " + text));
        return std::unexpected(ExportError::transient("check " + text));
    }
    sweep_stale_endpoint_temporaries(*dir);

    // 4-5: the owner loop.
    const Path owner_file = owner_file_path(e);
    const std::string o = display(owner_file);
    const std::string t = seconds_text(timeout);
    // One deadline covers all passes of the owner loop, including the search for a free lease
    // name. The launch further down gets a time-out of its own.
    const auto deadline = mono_now() + timeout;
    // Kept as text, such as "starting_pid=4321\n", because giving the reservation back and
    // replacing it both compare the file with exactly these bytes.
    const std::string reservation = OwnerFileRecord::starting(static_cast<std::uint32_t>(::getpid())).encode();
    // Sleeps before the next pass, or gives the case's time-out error once the deadline is past.
    auto wait = [&](auto&& timed_out) -> std::optional<ExportError> {
        if (mono_now() >= deadline) return ExportError::transient(timed_out());
        std::this_thread::sleep_for(kPollInterval);
        return std::nullopt;
    };
    // Each pass reads the owner record afresh and takes one step: claim a missing record, clear a
    // malformed or dead one, join a live sidecar, or wait. Only a successful claim breaks out of
    // the loop, so the code after it may rely on holding the reservation.
    while (true) {
        auto read = read_owner_record(owner_file);
        std::optional<ExportError> failed;
        if (!read) {
            const auto& err = read.error();
            switch (err.kind()) {
                case IoError::Kind::NotFound: {
                    auto claimed = claim_new_file(owner_file, reservation, 0600);
                    // Leaves only the switch; the break below the switch then leaves the loop.
                    if (claimed) break;
                    if (claimed.error().kind() == IoError::Kind::AlreadyExists) {
                        // Another claim won, or another local user holds the temporary names
                        // this process tries next: bounded like every other wait.
                        failed = wait([&] {
                            return fmt::format("could not claim OTLP sidecar ownership at {} within {}s: {}", o, t,
                                               claimed.error().to_string());
                        });
                        if (failed) return std::unexpected(*failed);
                        continue;
                    }
                    return std::unexpected(ExportError::transient(
                        fmt::format("claim OTLP sidecar ownership at {}: {}", o, claimed.error().to_string())));
                }
                case IoError::Kind::InvalidData: {
                    auto raw = read_sidecar_file(owner_file);
                    // Read again and deleted only if this newer text is malformed as well, so a
                    // valid record that has replaced the bad one stays. The next pass finds the
                    // name free and claims it.
                    if (raw && !parse_owner_record(*raw)) remove_file_if_contents_match(owner_file, *raw);
                    failed = wait([&] { return fmt::format("could not clear unreadable OTLP sidecar owner {} within {}s", o, t); });
                    if (failed) return std::unexpected(*failed);
                    continue;
                }
                case IoError::Kind::Refused:
                    return std::unexpected(
                        ExportError::deterministic(fmt::format("refuse OTLP sidecar owner {}: {}", o, err.to_string())));
                default:
                    return std::unexpected(
                        ExportError::transient(fmt::format("read OTLP sidecar owner {}: {}", o, err.to_string())));
            }
            break;  // claimed
        }

        const std::uint32_t pid = read->pid();
        const bool alive = process_is_alive(pid);
        const OwnerRecord* record = read->record();
        // A live reservation belongs to a process still launching its sidecar, so there is nothing
        // to join yet.
        if (alive && record == nullptr) {
            failed = wait([&] {
                return fmt::format("OTLP sidecar owner process {} did not publish an endpoint within {}s", pid, t);
            });
        } else if (alive && endpoint_file_matches(e, record->endpoint)) {
            // Waiting would not change where a running sidecar sends its data, so a mismatch fails
            // at once.
            if (!serves_same_destination(*record))
                return std::unexpected(ExportError::deterministic(fmt::format(
                    "OTLP sidecar at {} is serving Memory Bucket {} on {} ({}), not Memory Bucket {} on {} ({}); use a "
                    "separate endpoint file for each destination",
                    record->endpoint, orvek_base::text::quote(record->ostrax), record->remote, record->region,
                    orvek_base::text::quote(ostrax), endpoint, region)));
            // The lease is taken before the checks below. A process that scans the leases from now
            // on finds it and keeps the sidecar, while the checks notice a sidecar that had
            // already gone. Checking first would leave a gap between the two.
            auto lease = create_sidecar_lease(e, deadline);
            if (!lease) return std::unexpected(lease.error());
            const std::string expected = read->encode();
            // Everything seen before the lease existed is confirmed again. If any of it has
            // changed, the lease is unlinked and the loop starts over, so an abandoned attempt
            // does not keep the sidecar in use.
            auto current = read_sidecar_file(owner_file);
            if (current && *current == expected && process_is_alive(pid) && endpoint_file_matches(e, record->endpoint) &&
                endpoint_is_reachable(record->endpoint))
                return BioSidecar(std::nullopt, record->endpoint, e, owner_file, *record, *lease,
                                  sidecar_shutdown_timeout());
            ::unlink(lease->c_str());
            failed = wait([&] {
                return fmt::format("OTLP sidecar process {} owns {} but {} is not reachable", pid, o, record->endpoint);
            });
        } else if (alive) {
            failed = wait([&] {
                return fmt::format("OTLP sidecar process {} owns {} but endpoint file {} does not point at {}", pid, o,
                                   display(e), record->endpoint);
            });
        } else {
            // Compared with the record just read, so a new claim made in the meantime stays.
            // Whether or not the removal worked, the next pass looks again.
            remove_file_if_contents_match(owner_file, read->encode());
            failed = wait([&] {
                return fmt::format("could not clear stale OTLP sidecar ownership at {} within {}s", o, t);
            });
        }
        if (failed) return std::unexpected(*failed);
    }

    // 6-9: the reservation is ours.
    auto release = [&] { remove_file_if_contents_match(owner_file, reservation); };
    // No owner record existed, yet something answers at the published endpoint, so it was not
    // started by this protocol and is neither joined nor replaced.
    if (endpoint_is_published_and_reachable(e)) {
        release();
        return std::unexpected(ExportError::deterministic(
            fmt::format("a collector already serves {} and was not started through this API, so its lifetime is not "
                        "ours to manage; point this caller at a different endpoint file",
                        display(e))));
    }
    // Must happen before the launch, or the wait below would take the old endpoint for the new
    // sidecar's.
    if (auto removed = remove_stale_endpoint(e); !removed) {
        release();
        return std::unexpected(removed.error());
    }
    auto argv = sidecar_argv(e);
    if (!argv) {
        release();
        return std::unexpected(argv.error());
    }
    auto spawned = spawn_sidecar(argv->first, argv->second, inherit_stderr);
    if (!spawned) {
        release();
        return std::unexpected(
            ExportError::transient("launch orvek-bio sidecar: " + orvek_base::os_error_text(spawned.error())));
    }
    ChildProcess child = *spawned;

    // 10: wait for the publication.
    const auto launch_deadline = mono_now() + timeout;
    std::string endpoint_url;
    while (true) {
        // The file is read before the child's state is asked, so a sidecar that publishes and
        // exits at once leaves this loop as published and is caught by the check after it.
        auto text = read_sidecar_file(e);
        // Turned into an InvalidData error so that it takes the same failure branch as a file that
        // cannot be read.
        if (text && !orvek_base::text::is_valid_utf8(*text))
            text = std::unexpected(IoError(IoError::Kind::InvalidData, "stream did not contain valid UTF-8"));
        if (text) {
            std::string published = trimmed(*text);
            // Empty or unfinished text lacks the prefix and is not an error: the loop goes on
            // until the child exits or the deadline passes.
            if (published.starts_with(kLoopbackPrefix)) {
                endpoint_url = std::move(published);
                break;
            }
        } else if (text.error().kind() != IoError::Kind::NotFound) {
            stop_child(child);
            release();
            return std::unexpected(ExportError::transient(
                fmt::format("read orvek-bio sidecar endpoint {}: {}", display(e), text.error().to_string())));
        }
        auto exited = child.try_wait();
        if (!exited) {
            stop_child(child);
            (void)remove_stale_endpoint(e);
            release();
            return std::unexpected(
                ExportError::transient("wait for orvek-bio sidecar startup: " + exited.error().to_string()));
        }
        // The child has been collected already, so there is nothing to stop and only the files are
        // cleared.
        if (*exited) {
            (void)remove_stale_endpoint(e);
            release();
            return std::unexpected(ExportError::transient("orvek-bio sidecar exited before publishing its endpoint: " +
                                                          exit_status_text(**exited)));
        }
        if (mono_now() >= launch_deadline) {
            // The child is stopped first so that it cannot publish after the endpoint file is
            // cleared. The reservation goes last, because from then on another process may claim
            // it and launch its own sidecar.
            stop_child(child);
            (void)remove_stale_endpoint(e);
            release();
            return std::unexpected(ExportError::transient("orvek-bio sidecar did not start within " + t + "s"));
        }
        std::this_thread::sleep_for(kPollInterval);
    }

    // 11: published.
    auto exited = child.try_wait();
    // The endpoint may have been written by a child that is dead by now, so its state is asked
    // once more before the owner record names it.
    if (!exited || *exited) {
        if (!exited) stop_child(child);
        unpublish_if_owned(e, endpoint_url);
        release();
        if (!exited)
            return std::unexpected(ExportError::transient("check orvek-bio sidecar after endpoint publication: " +
                                                          exited.error().to_string()));
        return std::unexpected(ExportError::transient("orvek-bio sidecar exited after publishing its endpoint: " +
                                                      exit_status_text(**exited)));
    }
    // The record names the sidecar's process id, where the reservation named this process. Other
    // processes therefore follow the sidecar's life from here on, even after its launcher has
    // left.
    OwnerRecord record{.pid = static_cast<std::uint32_t>(child.pid()),
                       .endpoint = endpoint_url,
                       .ostrax = ostrax,
                       .agent = agent,
                       .remote = endpoint,
                       .region = region,
                       .session_key = session_key.value_or(""),
                       .tls_ca_file = tls_ca_file_field(),
                       .tls_server_name = tls_server_name.value_or("")};
    const std::string ready = OwnerFileRecord::ready(record).encode();
    // Fails if the reservation was changed or removed while the child was starting. The child is
    // then stopped, since no record would name it.
    if (auto replaced = replace_file_if_contents_match(owner_file, reservation, ready); !replaced) {
        stop_child(child);
        unpublish_if_owned(e, endpoint_url);
        release();
        return std::unexpected(
            ExportError::transient(fmt::format("publish OTLP sidecar owner {}: {}", o, replaced.error().to_string())));
    }
    auto lease = create_sidecar_lease(e, launch_deadline);
    if (!lease) {
        stop_child(child);
        unpublish_if_owned(e, endpoint_url);
        // The file now holds the full record, so release() would not match it.
        remove_file_if_contents_match(owner_file, ready);
        return std::unexpected(lease.error());
    }
    return BioSidecar(child, endpoint_url, e, owner_file, std::move(record), *lease, sidecar_shutdown_timeout());
}

// ---- The guard ---------------------------------------------------------------------------

BioSidecar::BioSidecar(std::optional<ChildProcess> child, std::string endpoint, Path endpoint_file, Path owner_file,
                       OwnerRecord owner, Path lease_file, nanoseconds shutdown_timeout)
    : child_(std::move(child)),
      endpoint_(std::move(endpoint)),
      endpoint_file_(std::move(endpoint_file)),
      owner_file_(std::move(owner_file)),
      owner_(std::move(owner)),
      lease_file_(std::move(lease_file)),
      shutdown_timeout_(shutdown_timeout) {}

// Takes over the duty to leave: with active_ cleared, the destructor of the moved-from guard does
// nothing and the lease is dropped once.
BioSidecar::BioSidecar(BioSidecar&& other) noexcept
    : active_(std::exchange(other.active_, false)),
      child_(std::move(other.child_)),
      endpoint_(std::move(other.endpoint_)),
      endpoint_file_(std::move(other.endpoint_file_)),
      owner_file_(std::move(other.owner_file_)),
      owner_(std::move(other.owner_)),
      lease_file_(std::move(other.lease_file_)),
      shutdown_timeout_(other.shutdown_timeout_) {}

BioSidecar::~BioSidecar() { leave(); }

void BioSidecar::leave() noexcept {
    // Makes a second call return at once, so an early leave and the destructor do not both act.
    if (!std::exchange(active_, false)) return;
    ::unlink(lease_file_.c_str());

    // Asked after this guard's own lease is unlinked. This process is alive, so its lease would
    // otherwise count as one in use and the sidecar would never stop.
    if (has_live_sidecar_leases(endpoint_file_)) {
        // Another mount still uses the sidecar; its exit must still be collected here.
        if (child_ && !child_->reaped()) {
            // Copied because the detached thread outlives this guard and must not touch its
            // members.
            const pid_t pid = child_->pid();
            // The thread may fail to start, and an exception escaping this noexcept method would
            // end the process.
            try {
                std::thread([pid] {
                    // "orvek-bio-reaper", as far as the kernel's 15 bytes of a thread name go.
                    ::pthread_setname_np(::pthread_self(), std::string("orvek-bio-reaper").substr(0, 15).c_str());
                    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
                    }
                }).detach();
            } catch (const std::system_error&) {
            }
        }
        return;
    }

    // Rebuilt from the stored record, this equals the text that start_sidecar wrote or joined, and
    // it serves for the comparisons below.
    const std::string expected = OwnerFileRecord::ready(owner_).encode();
    if (child_) {
        // Asked first: a child the system collected (SIGCHLD ignored) must not be signalled.
        auto running = child_->try_wait();
        if (running && !*running) {
            ::kill(child_->pid(), SIGTERM);
            const auto start = mono_now();
            bool failed = false;
            const bool exited = poll_until(
                [&] {
                    // A failed query ends the polling too, but is noted apart from an exit, so
                    // that it leads to stop_child and is not taken for a finished child.
                    auto st = child_->try_wait();
                    failed = !st;
                    return failed || st->has_value();
                },
                start, shutdown_timeout_);
            if (!exited || failed) stop_child(*child_);
        }
    } else {
        // A sidecar another process launched: signalled only while everything still says it is
        // the one this guard joined, and /proc confirms the process id has not been reused.
        const std::uint32_t pid = owner_.pid;
        // Gives the first reason for doubt, or nothing when all four checks agree. It runs again
        // before SIGKILL because the shutdown time-out may have passed since, long enough for the
        // process to exit and its id to be reused.
        auto unconfirmed = [&]() -> std::optional<std::string> {
            auto current = read_sidecar_file(owner_file_);
            if (!current || *current != expected) return "the owner record no longer names it";
            if (!endpoint_file_matches(endpoint_file_, endpoint_)) return "the endpoint file no longer points at it";
            if (!endpoint_is_reachable(endpoint_)) return "its endpoint did not answer";
            if (!process_serves_endpoint_file(pid, endpoint_file_))
                return "/proc does not show it serving the endpoint file";
            return std::nullopt;
        };
        // The sidecar is not this process's child, so waitpid cannot report on it.
        // process_is_alive counts a zombie as dead, which matters while its launcher has not
        // collected it.
        auto dead = [&] { return !process_is_alive(pid); };
        auto why = unconfirmed();
        if (!why) {
            terminate_process(pid);
            if (!poll_until(dead, mono_now(), shutdown_timeout_)) {
                why = unconfirmed();
                if (!why) {
                    kill_process(pid);
                    if (!poll_until(dead, mono_now(), shutdown_timeout_)) why = "it outlived SIGTERM and SIGKILL";
                }
            }
        }
        // A process that may still be the sidecar keeps its files: without them the next mount
        // would start a second sidecar beside it.
        if (why && process_is_alive(pid)) {
            // Reached only if the process still runs. If it ended despite the doubt, control goes
            // on to the cleanup below.
            ORVEK_WARN("orvek_sink",
                       fmt::format("left the bio telemetry sidecar (process {}) running and kept its owner record and "
                                   "endpoint file: {}",
                                   pid, *why),
                       {{"endpoint_file", display(endpoint_file_)}, {"endpoint", endpoint_}});
            remove_empty_lease_directory(endpoint_file_);
            return;
        }
    }
    // Both files are compared with this sidecar's own text first, so files that a later sidecar
    // has written with other contents stay.
    unpublish_if_owned(endpoint_file_, endpoint_);
    remove_file_if_contents_match(owner_file_, expected);
    remove_empty_lease_directory(endpoint_file_);
}

}  // namespace orvek_sink
