#pragma once
// What the program does with a parsed mount command line: write the workspace manifest, or
// mount in the foreground, or fork a daemon whose parent waits (at most 30 s) for one status
// byte over a pipe and reports the mount.
//
// `run` is called on the main thread, before any thread of the mount exists (the signal thread
// aside): the daemon road forks first and starts logging, metrics and the client afterwards.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <sys/types.h>

#include "mount/cli.hpp"
#include "lodex/runner/session.hpp"
#include "orvek_base/error.hpp"
#include "orvek_fs/metrics.hpp"
#include "orvek_sink/sidecar.hpp"

namespace orvek::run {

using Result = std::expected<void, orvek_base::ErrorPtr>;

// The two things the roads delegate: mounting (the session is served by the caller of
// `mount`), and the manifest road. The program passes its own; tests pass a small filesystem.
struct Mounter {
    std::function<std::expected<lodex::runner::FuseSession, orvek_base::ErrorPtr>(cli::CliArgs)> mount;
    std::function<Result(cli::CliArgs)> generate_workspace_manifest;
};

Result run(cli::CliArgs args, const Mounter& mounter);
// The program's roads.
Result run(cli::CliArgs args);

// The bucket description, " is mounted at ", and the mount point as given.
std::string successful_mount_msg(const cli::CliArgs& args);

// Writes this process's id to the file named by UNSTABLE_QUORVANITE_PID_FILE (nothing when
// unset): digits only, created 0644, never through a symbolic link.
Result create_pid_file();

// The sidecar settings of a mount and its endpoint file, when it asks for a sidecar.
using BioSettings = std::optional<std::pair<orvek_sink::BioIngestConfig, std::filesystem::path>>;

// Starts or joins the telemetry sidecar when the mount asks for one (nothing otherwise). A
// failure is the error "start the bio sidecar: " and the reason.
std::expected<std::optional<orvek_sink::BioSidecar>, orvek_base::ErrorPtr> start_bio_sidecar(BioSettings bio);

std::expected<orvek_fs::metrics::MetricsSinkHandle, orvek_base::ErrorPtr> init_metrics(
    const std::optional<std::string>& otlp_endpoint, std::optional<std::uint64_t> otlp_interval_secs);

// The daemon parent's side: one status byte from `read_fd` (which it takes), within `timeout`.
// "0" is success; anything else (another byte, end of file, a read error) waits for `child`
// and fails with "Failed to create mount process"; nothing in time sends `child` SIGTERM, and
// the error names the last step the child said it was waiting for. Steps come before the
// status byte, each as kStepNote, the text and a newline.
Result await_child_status(int read_fd, pid_t child, std::chrono::milliseconds timeout);
inline constexpr char kStepNote = '\x02';

constexpr std::chrono::seconds kChildReadyTimeout{30};

// What the mount is about to wait for ("the store at URL to answer ..."), told to the daemon
// parent so that a mount that never becomes ready is reported with what held it up. Only the
// daemon child's main thread calls it; elsewhere it only logs.
void note_mount_step(std::string_view waiting_for);

}  // namespace orvek::run
