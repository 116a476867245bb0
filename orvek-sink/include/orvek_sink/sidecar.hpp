#pragma once
// The telemetry sidecar of a mount: the settings (`BioIngestConfig`), the start that joins the
// sidecar already serving an endpoint file for the same destination or launches the
// `orvek-bio` program and waits until it publishes its loopback URL, and the guard
// (`BioSidecar`) whose destruction leaves the sidecar and, when it was the last client, stops
// it and clears its files. Mount processes coordinate only through the files of records.hpp.
//
// `start_sidecar` and the guard's destructor block the calling thread (polling every 10 ms,
// bounded by the start-up time-out and the stop grace). A guard belongs to one thread at a
// time; the only thread started here is the reaper "orvek-bio-reaper", which collects the exit
// of a sidecar that this process launched and that outlives this process's guard.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvek_sink/error.hpp"
#include "orvek_sink/records.hpp"

namespace orvek_sink {

class BioSidecar;

// How a child ended: its wait status, or none when the system collected it before this
// process could (SIGCHLD ignored, so waitpid finds no such child).
struct ChildExit {
    std::optional<int> wait_status;
};

// A process this process launched and has not yet collected. A child that waitpid no longer
// knows counts as exited: its id may already name another process, which is never signalled.
class ChildProcess {
public:
    explicit ChildProcess(pid_t pid) noexcept : pid_(pid) {}

    pid_t pid() const noexcept { return pid_; }
    bool reaped() const noexcept { return exit_.has_value(); }
    // How it ended once it has (collecting it), nothing while it runs.
    std::expected<std::optional<ChildExit>, IoError> try_wait();
    // Blocks until it has exited.
    std::expected<ChildExit, IoError> wait();

private:
    // One waitpid; true once the child is collected or gone.
    std::expected<bool, IoError> collect(int options);

    pid_t pid_;
    std::optional<ChildExit> exit_;
};

// "exit status: N", or "signal: N (SIGNAME)".
std::string exit_status_text(int wait_status);
// The same, or "exit status unknown" (with the reason) when the system collected the child.
std::string exit_status_text(const ChildExit& exit);

struct BioIngestConfig {
    // The program to run and its leading arguments.
    std::vector<std::string> command;
    std::string ostrax;
    std::string agent;
    std::string endpoint;  // the store endpoint URL the sidecar writes to
    std::string region;
    // How long start-up may wait at each stage.
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
    // The sidecar's standard error is this process's; else the null device.
    bool inherit_stderr = true;
    std::optional<std::string> session_key;
    std::optional<Path> tls_ca_file;
    std::optional<std::string> tls_server_name;

    // Timeout from ORVEK_BIO_SIDECAR_TIMEOUT, standard error inherited, no optional settings.
    static BioIngestConfig make(std::vector<std::string> command, std::string ostrax, std::string agent,
                                std::string endpoint, std::string region);
    // The usual form: [program, "serve"].
    static BioIngestConfig bundled(const Path& program, std::string ostrax, std::string agent, std::string endpoint,
                                   std::string region);
    BioIngestConfig with_session_key(std::optional<std::string> key) &&;
    BioIngestConfig with_tls(std::optional<Path> ca_file, std::optional<std::string> server_name) &&;

    // The CA file as it goes into the owner record; empty when absent.
    std::string tls_ca_file_field() const;
    // Whether a ready record names this destination (its pid and endpoint are not compared).
    bool serves_same_destination(const OwnerRecord& record) const;
    // The program and the arguments of the launch for `endpoint_file`.
    std::expected<std::pair<std::string, std::vector<std::string>>, ExportError> sidecar_argv(
        const Path& endpoint_file) const;

    // Joins or launches the sidecar of `endpoint_file`. On failure no lease, reservation or
    // launched sidecar of this call remains.
    std::expected<BioSidecar, ExportError> start_sidecar(Path endpoint_file) const;

    friend bool operator==(const BioIngestConfig&, const BioIngestConfig&) = default;
};

class BioSidecar {
public:
    BioSidecar(std::optional<ChildProcess> child, std::string endpoint, Path endpoint_file, Path owner_file,
               OwnerRecord owner, Path lease_file, std::chrono::nanoseconds shutdown_timeout);
    BioSidecar(BioSidecar&& other) noexcept;
    BioSidecar& operator=(BioSidecar&&) = delete;
    BioSidecar(const BioSidecar&) = delete;
    BioSidecar& operator=(const BioSidecar&) = delete;
    // Leaves: drops the lease; the last client stops the sidecar and clears its files.
    ~BioSidecar();

    // The sidecar's loopback URL.
    const std::string& endpoint() const noexcept { return endpoint_; }
    // Present only in the process that launched the sidecar.
    const std::optional<ChildProcess>& child() const noexcept { return child_; }
    const Path& endpoint_file() const noexcept { return endpoint_file_; }
    const Path& owner_file() const noexcept { return owner_file_; }
    const OwnerRecord& owner() const noexcept { return owner_; }
    const Path& lease_file() const noexcept { return lease_file_; }
    std::chrono::nanoseconds shutdown_timeout() const noexcept { return shutdown_timeout_; }

private:
    void leave() noexcept;

    bool active_ = true;
    std::optional<ChildProcess> child_;
    std::string endpoint_;
    Path endpoint_file_;
    Path owner_file_;
    OwnerRecord owner_;
    Path lease_file_;
    std::chrono::nanoseconds shutdown_timeout_;
};

// The stop grace: flush interval + shutdown time-out + 1 s (16 s by default).
std::chrono::nanoseconds sidecar_shutdown_timeout();
// ORVEK_OTLP_FLUSH_INTERVAL_MS: milliseconds, default 10000, clamped to 1..300000.
std::chrono::milliseconds flush_interval_from_env();
std::chrono::milliseconds flush_interval_from_value(std::optional<std::string_view> value);
// ORVEK_OTLP_SHUTDOWN_TIMEOUT_SECS: seconds, default 5, clamped to 1..300.
std::chrono::seconds shutdown_timeout_from_env();

// "http://" and a socket address (dotted IPv4 or bracketed IPv6, ":" and a port) that accepts
// a TCP connection within 100 ms; nothing is sent.
bool endpoint_is_reachable(std::string_view endpoint);
// E holds, trimmed, a loopback URL that is reachable.
bool endpoint_is_published_and_reachable(const Path& endpoint_file);
// Deletes this user's regular files in `directory` named ".otlp-" … ".tmp-" pid "-" … whose
// process is dead.
void sweep_stale_endpoint_temporaries(const Path& directory);
// The pid such a temporary's name carries, if it is one.
std::optional<std::uint32_t> stale_endpoint_temporary_owner(const Path& path);
// SIGKILL while it still runs (never once it has exited or is gone), then wait; results
// ignored.
void stop_child(ChildProcess& child);

}  // namespace orvek_sink
