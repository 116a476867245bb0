#pragma once
// Export of the program's metrics to an OpenTelemetry collector over OTLP/HTTP (Protocol
// Buffers). `OtlpMetricsExporter::create` builds the process's one export pipeline: the URL
// (the configured endpoint completed with "/v1/metrics"), the temporality (delta, or cumulative
// when EXPERIMENTAL_QUORVANITE_OTLP_METRICS_TEMPORALITY_PREFERENCE says so), a periodic reader
// thread that collects and sends one request per interval, an empty resource and the meter
// "orvek". It connects to nothing at start-up; a collector that is down or failing only makes
// single exports fail (logged at debug level).
//
// Thread-safety: create once per process; the meter is used from any thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvek_base/error.hpp"

namespace orvek_fs::metrics_otel {

class MeterState;
class Meter;

struct OtlpConfig {
    std::string endpoint;            // the collector's base URL
    std::uint64_t interval_secs = 0; // 0: not set
};

enum class Temporality;

class OtlpMetricsExporter {
public:
    // Builds the pipeline and installs it process-wide (a pipeline built before is stopped).
    // Fails when a compression is asked for through the environment, or the URL does not parse.
    static std::expected<OtlpMetricsExporter, orvek_base::ErrorPtr> create(const OtlpConfig& config);

    const Meter& meter() const noexcept { return *meter_; }

private:
    explicit OtlpMetricsExporter(std::shared_ptr<Meter> m) : meter_(std::move(m)) {}
    std::shared_ptr<Meter> meter_;
};

// Endpoint completed with "/v1/metrics": unchanged when it already ends so, "v1/metrics"
// appended after a trailing "/", "/v1/metrics" otherwise. Plain text, case-sensitive.
std::string export_url(std::string_view endpoint);

// Cumulative when the variable, lower-cased, is exactly "cumulative"; otherwise delta.
Temporality get_temporality_from_env();

// interval_secs when not 0; else OTEL_METRIC_EXPORT_INTERVAL in milliseconds (digits with an
// optional "+"); else 60 s. A resulting 0 becomes the 60 s default.
std::chrono::milliseconds export_interval(std::uint64_t interval_secs, const char* env_interval_ms);

}  // namespace orvek_fs::metrics_otel
