#pragma once
// The export pipeline behind OtlpMetricsExporter: the periodic reader thread and the HTTP
// exporter. One per process (the last one built).

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "metrics_otel/meter.hpp"
#include "orvek_fs/metrics_otel.hpp"

namespace orvek_fs::metrics_otel {

struct ExporterSettings {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;  // from the environment
    std::chrono::milliseconds timeout{10'000};
    std::chrono::milliseconds interval{60'000};
    Temporality temporality = Temporality::Delta;
};

// Reads the standard variables that act on the exporter. Fails on a compression setting.
std::expected<ExporterSettings, orvek_base::ErrorPtr> settings_from_env(const OtlpConfig& config);

class Pipeline {
public:
    // Starts the reader thread (its failure is logged; the pipeline then exports nothing).
    static std::shared_ptr<Pipeline> start(ExporterSettings settings);
    ~Pipeline();

    const std::shared_ptr<MeterState>& meter() const noexcept { return meter_; }
    // Collects and sends one batch now, on the calling thread; true when the collector
    // accepted it (or there was nothing to send).
    bool export_now();
    // Stops the reader thread (tests, and a pipeline that is replaced).
    void stop();
    std::uint64_t exports_attempted() const noexcept { return attempts_.load(); }

    struct Http;

private:
    explicit Pipeline(ExporterSettings s);
    void run();

    ExporterSettings settings_;
    std::shared_ptr<MeterState> meter_;
    std::unique_ptr<Http> http_;
    std::mutex export_mu_;  // one export at a time
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::thread thread_;
    std::atomic<std::uint64_t> attempts_{0};
};

// The pipeline installed process-wide, if any.
std::shared_ptr<Pipeline> current_pipeline();
// Stops and removes the installed pipeline (tests).
void shutdown_pipeline();

}  // namespace orvek_fs::metrics_otel
