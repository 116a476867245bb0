#pragma once
// Logging set-up of the process: the global level filter (command line or ORVEK_LOG), records
// to a log file or to syslog and, in the foreground, to standard output; the SIGUSR2
// verbosity toggle (configured filter -> debug -> trace -> configured ...); the request-latency
// span layer; and the panic hook that logs fatal errors before the process ends.
//
// The runner calls `signals::start()` first in main (orvek_fs/logging/signals.hpp), then
// `init_logging` once, keeps the `LoggingHandle` while the mount runs and drops it at the end.
// Thread-safety: `init_logging` once per process; `panic` and `record_name` from any thread.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "orvek_base/error.hpp"
#include "orvek_base/log.hpp"

namespace orvek_fs::logging {

struct LoggingConfig {
    // The complete path of this process's log file; records go there instead of to syslog.
    std::optional<std::filesystem::path> log_file;
    // Also print records on standard output (the foreground).
    bool log_to_stdout = false;
    // Filter directives used when ORVEK_LOG gives no valid set: "off", "debug", or
    // "warn,orvek=info,orvek_fs::metrics=off".
    std::string default_filter;
};

class ToggleSignalHandle;

// Holding it keeps the verbosity toggle running; dropping it stops and joins the toggle
// thread (the subscriber stays installed, with the filter last set).
class LoggingHandle {
public:
    LoggingHandle();
    explicit LoggingHandle(std::unique_ptr<ToggleSignalHandle> toggle);
    LoggingHandle(LoggingHandle&&) noexcept;
    LoggingHandle& operator=(LoggingHandle&&) noexcept;
    ~LoggingHandle();
    bool has_toggle() const noexcept { return toggle_ != nullptr; }

    // Why records that pass the filter go nowhere (no log file, no standard output, and no
    // syslog socket could be opened); nothing when they have a target or logging is off.
    const std::optional<std::string>& no_target() const noexcept { return no_target_; }
    void set_no_target(std::string reason) { no_target_ = std::move(reason); }

private:
    std::unique_ptr<ToggleSignalHandle> toggle_;
    std::optional<std::string> no_target_;
};

// Installs the subscriber and the panic hook. Errors: "failed to create log folder" or
// "failed to create log file" over the system error, or the system error of registering
// SIGUSR2. A second installation in one process is fatal.
std::expected<LoggingHandle, orvek_base::ErrorPtr> init_logging(LoggingConfig config);

// Records `name` into the field "name" of the current span, when it declares one.
using orvek_base::log::record_name;

// ---- Fatal errors ------------------------------------------------------------------------

struct PanicInfo {
    std::optional<std::string> payload;                 // absent: not a text
    std::optional<std::source_location> location;      // absent: unknown
};

// Logs the fatal error through the panic hook chain, then aborts the process.
[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());

// Puts `tracing_panic_hook` in front of the hook in force (by default one that prints the
// report on standard error); also routes uncaught exceptions (std::terminate) through it.
void install_panic_hook();
// Logs one fatal error at error level, target orvek_fs::logging: "panic on <thread> at
// <location>: <payload>", then "backtrace:\n<frames>".
void tracing_panic_hook(const PanicInfo& info);

}  // namespace orvek_fs::logging
