/*
 * Sets up logging for the process: picks the outputs, builds the layers, starts the thread that
 * changes verbosity on SIGUSR2, and installs the subscriber and panic hook. The subscriber and the
 * toggle thread work on the same reloadable filter, so a step taken by the thread affects the next
 * event. Steps that can return an error come before the subscriber is installed. The returned
 * LoggingHandle owns the toggle thread, and destroying it stops and joins that thread.
 */
#include "orvek_fs/logging.hpp"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "logging/envfilter.hpp"
#include "logging/files.hpp"
#include "logging/init.hpp"
#include "logging/layer.hpp"
#include "logging/syslog.hpp"
#include "metrics/tracing_span.hpp"
#include "orvek_fs/logging/signals.hpp"

namespace orvek_fs::logging {

namespace lg = orvek_base::log;

namespace {
constexpr const char* kTarget = "orvek_fs::logging";
// Set by the first init_logging that gets as far as installing a subscriber; exchange lets just
// one of two racing calls see false.
std::atomic<bool> g_installed{false};
}  // namespace

class ToggleSignalHandle {
public:
    ToggleSignalHandle(signals::SignalIteratorHandle h, std::thread t) : handle_(std::move(h)), thread_(std::move(t)) {}
    ~ToggleSignalHandle() {
        // Closing must come before the join: the thread leaves its loop only when wait() returns
        // nothing. The join is needed because destroying a joinable std::thread terminates the
        // process.
        handle_.close();
        if (thread_.joinable()) thread_.join();
    }

private:
    signals::SignalIteratorHandle handle_;
    std::thread thread_;
};

// These members are defined after ToggleSignalHandle because destroying a unique_ptr to it needs
// the complete type.
LoggingHandle::LoggingHandle() = default;
LoggingHandle::LoggingHandle(std::unique_ptr<ToggleSignalHandle> toggle) : toggle_(std::move(toggle)) {}
LoggingHandle::LoggingHandle(LoggingHandle&&) noexcept = default;
LoggingHandle& LoggingHandle::operator=(LoggingHandle&&) noexcept = default;
LoggingHandle::~LoggingHandle() = default;

std::expected<std::unique_ptr<ToggleSignalHandle>, std::error_code> toggle_filter_on_signals(
    std::vector<int> sigs, envfilter::ToggleableHandle handle) {
    auto sub = signals::subscribe(std::move(sigs));
    if (!sub) return std::unexpected(sub.error());
    // The waiting half moves into the thread, while the closing half stays with the returned
    // handle so that its owner can end the wait.
    auto [iter, close_handle] = std::move(*sub);
    std::thread t;
    try {
        t = std::thread([iter = std::move(iter), handle = std::move(handle)]() mutable {
            while (auto got = iter.wait()) {
                // One wait can deliver several signals, and each is one step: two signals at the
                // default filter go through debug to trace.
                for (std::size_t i = 0; i < got->size(); ++i) {
                    // next() installs the new filter before the line below is logged, so that line
                    // is itself judged by the new filter.
                    auto r = handle.next();
                    if (r) ORVEK_WARN(kTarget, "Changed log verbosity to " + *r);
                    else ORVEK_WARN(kTarget, "Failed to change log verbosity: " + r.error());
                }
            }
        });
    } catch (const std::system_error&) {
        panic("failed to spawn thread");
    }
    return std::make_unique<ToggleSignalHandle>(std::move(close_handle), std::move(t));
}

std::expected<LoggingHandle, orvek_base::ErrorPtr> init_logging(LoggingConfig config) {
    // SIGUSR2 is taken by the signal thread even when logging stays off: it never ends the
    // process.
    (void)signals::start();
    auto default_factory = envfilter::make_default_filter(config.default_filter);
    envfilter::Filter f0 = default_factory();
    // With everything off, no output is opened and no toggle thread is started, so a later SIGUSR2
    // does not turn logging on. The panic hook is still installed.
    if (!f0.has_field_selectors() && f0.max_level() == lg::Level::Off) {
        install_panic_hook();
        return LoggingHandle();
    }

    std::vector<std::unique_ptr<Layer>> layers;
    std::optional<std::string> no_target;
    // A log file takes precedence, and syslog is tried only without one. Standard output comes on
    // top of either, and a syslog failure is kept as no_target only when standard output is not
    // requested, since otherwise there is still somewhere to write.
    if (config.log_file) {
        if (auto parent = config.log_file->parent_path(); !parent.empty()) {
            if (auto r = create_dirs(parent, 0750); !r)
                return std::unexpected(orvek_base::share_error(
                    orvek_base::ContextError("failed to create log folder", orvek_base::os_error(r.error()))));
        }
        auto file = open_output_file(*config.log_file, OpenOutput{0640, true, false});
        if (!file)
            return std::unexpected(
                orvek_base::share_error(orvek_base::ContextError("failed to create log file", file.error())));
        // release() gives up the descriptor, and FdWriter, created as its owner, closes it.
        layers.push_back(std::make_unique<FmtLayer>(std::make_unique<FdWriter>(file->release(), true), false));
    } else if (auto w = syslog::SyslogWriter::connect(syslog::SyslogWriter::default_paths())) {
        layers.insert(layers.begin(),
                      std::make_unique<syslog::SyslogLayer>(std::move(*w), static_cast<std::uint32_t>(::getpid())));
    } else if (!config.log_to_stdout) {
        no_target = fmt::format("no syslog socket could be opened ({}: {})",
                                fmt::join(syslog::SyslogWriter::default_paths(), ", "), w.error().message());
    }
    if (config.log_to_stdout)
        layers.push_back(std::make_unique<FmtLayer>(std::make_unique<FdWriter>(STDOUT_FILENO, false),
                                                    stdout_supports_color()));
    layers.push_back(metrics::tracing_span::metrics_tracing_span_layer());

    // The order is the cycle: it starts at the default filter, and signals move it to debug, trace
    // and back to the default. The toggle holds the filter weakly; the subscriber gets the shared
    // pointer.
    auto [filter, toggle] = envfilter::toggleable(
        {envfilter::make_default_filter(config.default_filter), envfilter::make_filter(lg::Level::Debug),
         envfilter::make_filter(lg::Level::Trace)});
    auto toggle_handle = toggle_filter_on_signals({SIGUSR2}, std::move(toggle));
    if (!toggle_handle) return std::unexpected(orvek_base::os_error(toggle_handle.error()));

    // Nothing after this returns an error, so a call that failed earlier leaves the flag clear and
    // init_logging can be called again. A second call that gets this far panics.
    if (g_installed.exchange(true)) panic("failed to set global default subscriber");
    lg::set_subscriber(std::make_shared<LayeredSubscriber>(std::move(filter), std::move(layers)));
    install_panic_hook();
    LoggingHandle handle(std::move(*toggle_handle));
    if (no_target) handle.set_no_target(std::move(*no_target));
    return handle;
}

namespace detail {
// Clears the flag alone; the installed subscriber and the panic hooks stay in place.
void reset_init_for_tests() { g_installed.store(false); }
}  // namespace detail

}  // namespace orvek_fs::logging
