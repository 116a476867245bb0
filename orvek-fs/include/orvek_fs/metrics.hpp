#pragma once
// Metrics of the process: `install` builds the sink behind the metrics facade (every metric
// aggregated with atomics, the allow-listed ones mirrored into OTLP instruments when OTLP export
// is configured), installs the recorder process-wide and starts the metrics sink thread, which
// every 5 seconds samples the process's memory and logs every metric active since the previous
// publication (target orvek_fs::metrics, info level), resetting what it logged.
//
// Thread-safety: `install` once per process; dropping the handle (on any thread) publishes once
// more and joins the sink thread.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "orvek_base/error.hpp"
#include "orvek_fs/metrics_otel.hpp"

namespace orvek_fs::metrics {

struct MetricsConfig {
    // The one export choice: OTLP.
    metrics_otel::OtlpConfig otlp;
};

class MetricsSinkThread;

class MetricsSinkHandle {
public:
    explicit MetricsSinkHandle(std::unique_ptr<MetricsSinkThread> t);
    MetricsSinkHandle(MetricsSinkHandle&&) noexcept;
    MetricsSinkHandle& operator=(MetricsSinkHandle&&) noexcept;
    // Stops the sink thread after its last sampling and publication, and waits for it.
    ~MetricsSinkHandle();

private:
    std::unique_ptr<MetricsSinkThread> thread_;
};

// Errors (their message is the whole text):
// "Invalid OTLP endpoint configuration: endpoint must start with http:// or https://",
// "Failed to initialize OTLP metrics exporter: <cause>. If metrics export is not required, omit
// the OTLP configuration.", "Failed to set global metrics recorder: attempted to set a recorder
// after the metrics system was already initialized".
std::expected<MetricsSinkHandle, orvek_base::ErrorPtr> install(std::optional<MetricsConfig> config);

}  // namespace orvek_fs::metrics
