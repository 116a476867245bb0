/*
 * Runs the chosen mode: write the manifest, serve the mount in this process, or fork a child that
 * serves it while the parent waits. In daemon mode one pipe joins the two processes. The child may
 * send step notes while mounting, then one status byte; the parent turns that byte, end of file or
 * a timeout into its own result. Logging, metrics and the PID file are set up before the mount and
 * the sidecar after it, and the serving process then blocks until the session ends.
 */
#include "mount/run.hpp"

#include "mount/mount.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <mutex>
#include <future>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "common/cmd_util.hpp"
#include "common/io_util.hpp"
#include "orvek_base/error.hpp"
#include "orvek_base/file.hpp"
#include "orvek_base/log.hpp"
#include "orvek_base/text.hpp"
#include "orvek_fs/logging.hpp"
#include "mount/parse_args.hpp"
#include "common/path_util.hpp"

namespace orvek::run {

namespace {

using cmd_util::context_error;
using cmd_util::message_error;

constexpr const char* kTarget = "orvek::run";
// Both status bytes must differ from `kStepNote`, since the reader tells a note from a status by
// this one byte.
constexpr char kStatusSuccess = '0';
constexpr char kStatusFailure = '1';

std::error_code last_error() { return {errno, std::generic_category()}; }

// The status pipe's write end while the daemon child mounts.
std::atomic<int> g_step_fd{-1};

// The last step the child named, as the parent's reader saw it.
struct StepSeen {
    // Guards `text`, which the detached reader writes and the waiting thread reads after a
    // timeout.
    std::mutex mu;
    std::string text;
};

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

void print_line(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::expected<orvek_fs::logging::LoggingHandle, orvek_base::ErrorPtr> start_logging(
    const orvek_fs::logging::LoggingConfig& config) {
    auto handle = orvek_fs::logging::init_logging(config);
    if (!handle) return std::unexpected(context_error("failed to initialize logging", handle.error()));
    return handle;
}

// What the serving process holds until the session ends; released in reverse order of
// declaration: the sidecar guard (leaving the sidecar, stopping it when this was its last
// client), metrics (publishing once more), then logging.
struct Serving {
    orvek_fs::logging::LoggingHandle logging;
    std::optional<orvek_fs::metrics::MetricsSinkHandle> metrics;
    std::optional<orvek_sink::BioSidecar> sidecar;
};

std::expected<void, std::error_code> write_byte(int fd, char c) {
    while (true) {
        const ssize_t n = ::write(fd, &c, 1);
        if (n == 1) return {};
        if (n < 0 && errno == EINTR) continue;
        return std::unexpected(n < 0 ? last_error() : std::make_error_code(std::errc::io_error));
    }
}

// The child's standard descriptors go to /dev/null rather than closed, so that files opened
// later never take those numbers and stray writes land nowhere.
Result detach_standard_descriptors() {
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) return std::unexpected(io_util::io_context("couldn't close stdin", last_error()));
    static constexpr const char* kContexts[] = {"couldn't close stdin", "couldn't close stdout", "couldn't close stderr"};
    Result result;
    for (int fd = 0; fd <= 2 && result; ++fd) {
        // Buffered text is flushed before its descriptor is replaced; afterwards it would go to
        // /dev/null.
        if (fd == 1) std::fflush(stdout);
        if (fd == 2) std::fflush(stderr);
        // If descriptor 0, 1 or 2 was closed, `open` may have returned that very number, and it
        // then needs no copy.
        if (null_fd != fd && ::dup2(null_fd, fd) < 0) result = std::unexpected(io_util::io_context(kContexts[fd], last_error()));
    }
    if (null_fd > 2) ::close(null_fd);
    return result;
}

// Blocks until the session ends. `serving` is declared before `session`, so the session is
// destroyed first, while logging and metrics are still there.
Result foreground(cli::CliArgs args, const Mounter& mounter, const std::string& mounted_msg) {
    Serving serving;
    auto logging = start_logging(args.make_logging_config());
    if (!logging) return std::unexpected(logging.error());
    serving.logging = std::move(*logging);
    auto metrics = init_metrics(args.otlp_endpoint, args.otlp_export_interval);
    if (!metrics) return std::unexpected(metrics.error());
    serving.metrics.emplace(std::move(*metrics));
    if (auto pid = create_pid_file(); !pid) return pid;
    auto bio = args.bio_ingest();
    if (!bio) return std::unexpected(bio.error());
    auto session = mounter.mount(std::move(args));
    if (!session) return std::unexpected(session.error());
    auto sidecar = start_bio_sidecar(std::move(*bio));
    if (!sidecar) {
        // Fatal here, and nothing may stay mounted: the session ends as at an interrupt.
        session->shutdown_fn()();
        std::move(*session).join();
        return std::unexpected(sidecar.error());
    }
    if (*sidecar) serving.sidecar.emplace(std::move(**sidecar));
    print_line(mounted_msg);
    std::move(*session).join();
    return {};
}

// Runs in the forked child, which has its own copies of both pipe ends, and blocks until the
// session ends. Its result goes up through `run` in the child process, separately from the
// parent's.
Result daemon_child(int read_fd, int write_fd, const Mounter& mounter,
                    const orvek_fs::logging::LoggingConfig& logging_config) {
    // The fresh parse sees the process's own arguments, as the parent did.
    cli::CliArgs args = parse_cli_args(false);
    Serving serving;
    BioSettings bio;
    auto prepare = [&]() -> Result {
        auto logging = start_logging(logging_config);
        if (!logging) return std::unexpected(logging.error());
        serving.logging = std::move(*logging);
        auto metrics = init_metrics(args.otlp_endpoint, args.otlp_export_interval);
        if (!metrics) return std::unexpected(metrics.error());
        serving.metrics.emplace(std::move(*metrics));
        if (auto pid = create_pid_file(); !pid) return pid;
        auto settings = args.bio_ingest();
        if (!settings) return std::unexpected(settings.error());
        bio = std::move(*settings);
        return {};
    };
    // No status byte is sent here. Closing the last write end gives the parent's reader end of
    // file, which it counts as failure.
    if (auto prepared = prepare(); !prepared) {
        close_fd(read_fd);
        close_fd(write_fd);
        return prepared;
    }

    // Step notes may go out only while the descriptor is published here. Once it is withdrawn
    // after the mount, the status byte is the last thing in the pipe.
    g_step_fd.store(write_fd);
    auto session = mounter.mount(std::move(args));
    g_step_fd.store(-1);
    // Until here the child held a read end itself, so a step note could not raise SIGPIPE even
    // with the parent gone.
    close_fd(read_fd);
    if (!session) {
        ORVEK_TRACE(kTarget, "FUSE session creation failed, sending message back to parent process");
        auto sent = write_byte(write_fd, kStatusFailure);
        close_fd(write_fd);
        if (!sent) return std::unexpected(io_util::io_context("Failed to write data to the pipe", sent.error()));
        ORVEK_TRACE(kTarget, "message sent back to parent process");
        return std::unexpected(session.error());
    }
    ORVEK_TRACE(kTarget, "FUSE session created OK, sending message back to parent process");
    auto sent = write_byte(write_fd, kStatusSuccess);
    close_fd(write_fd);
    if (!sent) return std::unexpected(io_util::io_context("Failed to write data to the pipe", sent.error()));
    ORVEK_TRACE(kTarget, "message sent back to parent process");
    // Comes after the mount and the status byte, so that anything printed up to here still goes to
    // the inherited descriptors.
    if (auto detached = detach_standard_descriptors(); !detached) return detached;
    // The parent has reported the mount; a sidecar that cannot start only costs the telemetry.
    if (bio) bio->first.inherit_stderr = false;
    if (auto sidecar = start_bio_sidecar(std::move(bio)); !sidecar) {
        ORVEK_ERROR(kTarget,
                    "bio telemetry sidecar failed to start; the mount is up but this agent's activity will not be recorded",
                    {{"e", orvek_base::log::Display{sidecar.error()->debug_string()}}});
    } else if (*sidecar) {
        serving.sidecar.emplace(std::move(**sidecar));
    }
    std::move(*session).join();
    return {};
}

std::string no_log_target_notice(const std::string& reason) {
    return fmt::format("warning: the mount's log records are dropped: {}. Use --log-directory DIR to write them "
                       "to files.\n",
                       reason);
}

Result daemon(cli::CliArgs args, const Mounter& mounter, const std::string& mounted_msg) {
    int fds[2];
    // Close-on-exec keeps the pipe out of programs started later. A copy of the write end held
    // there would delay end of file for the reader.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(io_util::io_context("Failed to create a pipe", last_error()));
    int read_fd = fds[0];
    int write_fd = fds[1];
    const auto logging_config = args.make_logging_config();
    { cli::CliArgs dropped = std::move(args); }

    // Flushed before the fork, or text still in the buffers would exist in both processes and
    // could be printed twice.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::fprintf(stderr, "Failed to fork mount process: %s\n", orvek_base::os_error_text(last_error()).c_str());
        std::_Exit(1);
    }
    if (pid == 0) return daemon_child(read_fd, write_fd, mounter, logging_config);

    auto logging = start_logging(logging_config);
    if (!logging) {
        close_fd(read_fd);
        close_fd(write_fd);
        return std::unexpected(logging.error());
    }
    // Said by the parent alone, on the terminal the daemon is about to leave.
    if (const auto& reason = logging->no_target()) std::fputs(no_log_target_notice(*reason).c_str(), stderr);
    // Must come before the wait: while the parent holds a write end, a child that dies without a
    // status gives no end of file, and the wait would run to its timeout.
    close_fd(write_fd);
    auto status = await_child_status(read_fd, pid, kChildReadyTimeout);
    if (status) print_line(mounted_msg);
    return status;
}

}  // namespace

std::string successful_mount_msg(const cli::CliArgs& args) {
    return args.bucket_description() + " is mounted at " + path_util::display(args.mount_point);
}

// Does nothing and succeeds when the variable is unset. The number is the calling process's, so in
// daemon mode it is the child's, which calls this after the fork.
Result create_pid_file() {
    const char* path = std::getenv("UNSTABLE_QUORVANITE_PID_FILE");
    if (path == nullptr) return {};
    const std::string pid = std::to_string(::getpid());
    // Truncation matters when the new PID is shorter: writing 812 over 40961 would otherwise leave
    // 81261. A symbolic link as the last path component is refused.
    auto file = orvek_base::File::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    std::expected<void, std::error_code> written;
    if (file) {
        written = file->write_all_at(std::span(reinterpret_cast<const std::uint8_t*>(pid.data()), pid.size()), 0);
    } else {
        written = std::unexpected(file.error());
    }
    if (!written) return std::unexpected(io_util::io_context("failed to write PID to file", written.error()));
    ORVEK_TRACE(kTarget, fmt::format("PID ({}) written to file {}", pid, orvek_base::text::quote(path)));
    return {};
}

std::expected<orvek_fs::metrics::MetricsSinkHandle, orvek_base::ErrorPtr> init_metrics(
    const std::optional<std::string>& otlp_endpoint, std::optional<std::uint64_t> otlp_interval_secs) {
    std::optional<orvek_fs::metrics::MetricsConfig> config;
    if (otlp_endpoint) config = orvek_fs::metrics::MetricsConfig{{*otlp_endpoint, otlp_interval_secs.value_or(60)}};
    auto handle = orvek_fs::metrics::install(std::move(config));
    if (!handle) return std::unexpected(message_error("Failed to initialize metrics: " + handle.error()->to_string()));
    return handle;
}

// An empty optional means nothing was asked for; an error means a requested sidecar did not start.
// The caller picks the outcome: the foreground mount ends its session, the daemon logs and keeps
// serving.
std::expected<std::optional<orvek_sink::BioSidecar>, orvek_base::ErrorPtr> start_bio_sidecar(BioSettings bio) {
    if (!bio) return std::nullopt;
    const auto& [config, endpoint_file] = *bio;
    auto guard = config.start_sidecar(endpoint_file);
    if (!guard) return std::unexpected(message_error("start the bio sidecar: " + guard.error().message()));
    ORVEK_INFO(kTarget, "bio telemetry sidecar ready",
               {{"endpoint_file", path_util::display(endpoint_file)}, {"endpoint", guard->endpoint()}});
    return std::optional<orvek_sink::BioSidecar>(std::move(*guard));
}

// Sends one frame: the note byte, the text, a newline. The newline ends the frame, so newlines in
// the text become spaces: two lines, `a` and `b`, arrive as `a b`.
void note_mount_step(std::string_view waiting_for) {
    ORVEK_DEBUG(kTarget, fmt::format("waiting for {}", waiting_for));
    const int fd = g_step_fd.load();
    if (fd < 0) return;
    std::string frame(1, kStepNote);
    for (char c : waiting_for) frame += c == '\n' ? ' ' : c;
    frame += '\n';
    // A parent that stopped listening costs nothing here: the status byte reports the failure.
    std::size_t done = 0;
    while (done < frame.size()) {
        const ssize_t n = ::write(fd, frame.data() + done, frame.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        // A write may take part of the frame: after 12 of 20 bytes, the next one starts at offset
        // 12 with 8 left.
        done += static_cast<std::size_t>(n);
    }
}

Result await_child_status(int read_fd, pid_t child, std::chrono::milliseconds timeout) {
    // The reader owns the read end; a late value after the wait gave up is simply dropped.
    auto promise = std::make_shared<std::promise<char>>();
    auto received = promise->get_future();
    auto step = std::make_shared<StepSeen>();
    // Detached because on a timeout it may still be blocked in `read`. It holds the promise and
    // the step by shared pointer, so both outlive this function's return.
    std::thread([read_fd, promise, step]() mutable {
        const auto read_one = [read_fd](char& c) {
            ssize_t n;
            do {
                n = ::read(read_fd, &c, 1);
            } while (n < 0 && errno == EINTR);
            return n == 1;
        };
        char c = kStatusFailure;
        bool got = read_one(c);
        // Each pass takes one note up to its newline, then reads the byte that begins the next
        // note or is the status. A note byte, `abc`, newline, `0` stores `abc` and leaves the loop
        // with `0`.
        while (got && c == kStepNote) {
            std::string text;
            while ((got = read_one(c)) && c != '\n') text += c;
            if (!got) break;
            {
                std::lock_guard lk(step->mu);
                step->text = std::move(text);
            }
            got = read_one(c);
        }
        // End of file or a read error counts as failure, which covers a child that exited without
        // a status. After a cut-off note `c` still holds an earlier byte, so it must be reset.
        if (!got) c = kStatusFailure;
        ::close(read_fd);
        promise->set_value(c);
    }).detach();

    ORVEK_DEBUG(kTarget, fmt::format("waiting up to {} seconds for child process to be ready",
                                     std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
    // Limits the whole mount, not each step: notes do not complete the future, so they do not
    // extend the wait.
    if (received.wait_for(timeout) != std::future_status::ready) {
        ORVEK_ERROR(kTarget, "timeout after 30 seconds waiting for message from child process");
        if (::kill(child, SIGTERM) != 0) {
            const char* name = ::strerrorname_np(errno);
            ORVEK_ERROR(kTarget, fmt::format("Unable to kill hanging child process with SIGTERM: {}", name ? name : "?"));
        }
        std::string text = "Timeout after 30 seconds while waiting for mount process to be ready";
        {
            std::lock_guard lk(step->mu);
            if (!step->text.empty()) text += "; it was waiting for " + step->text;
        }
        return std::unexpected(message_error(text));
    }
    if (received.get() == kStatusSuccess) {
        ORVEK_DEBUG(kTarget, "success status flag received from child process");
        return {};
    }
    // A failure byte or end of file leads here. The child is reaped, and its exit status does not
    // change the message.
    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0) return std::unexpected(io_util::io_context("Failed to wait for child process to exit", last_error()));
    return std::unexpected(message_error("Failed to create mount process"));
}

// The manifest choice comes first and ignores `foreground`, so that road does not fork here. The
// message is built before `args` is moved away.
Result run(cli::CliArgs args, const Mounter& mounter) {
    if (args.generate_workspace_manifest) return mounter.generate_workspace_manifest(std::move(args));
    const std::string mounted_msg = successful_mount_msg(args);
    if (args.foreground) return foreground(std::move(args), mounter, mounted_msg);
    return daemon(std::move(args), mounter, mounted_msg);
}

Result run(cli::CliArgs args) {
    static const Mounter program{
        .mount = [](cli::CliArgs a) { return mount::mount(std::move(a), mount::create_s3_client); },
        .generate_workspace_manifest =
            [](cli::CliArgs a) { return mount::generate_workspace_manifest(std::move(a), mount::create_s3_client); },
    };
    return run(std::move(args), program);
}

}  // namespace orvek::run
