#pragma once
// The recorder behind the metrics facade and the sink it aggregates into, with the periodic
// publication of the sink as log lines.

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "metrics/data.hpp"
#include "orvek_base/metrics.hpp"
#include "orvek_fs/metrics.hpp"
#include "orvek_fs/metrics_otel.hpp"

namespace orvek_fs::metrics {

struct KeyHash {
    std::size_t operator()(const orvek_base::metrics::Key& k) const noexcept;
};

class MetricsSink {
public:
    explicit MetricsSink(std::optional<metrics_otel::OtlpMetricsExporter> exporter = std::nullopt)
        : otlp_exporter_(std::move(exporter)) {}

    // Finds or creates the metric of `key`; a key registered before under another kind stops
    // the process ("not a counter", "not a gauge", "not a histogram").
    std::shared_ptr<data::ValueAndCount> counter(const orvek_base::metrics::Key& key);
    std::shared_ptr<data::AtomicGauge> gauge(const orvek_base::metrics::Key& key);
    std::shared_ptr<data::Histogram> histogram(const orvek_base::metrics::Key& key);

    // The lines of every metric active since the last call, sorted, with their state reset.
    std::vector<std::string> take_lines();
    // take_lines, each logged at info level with target orvek_fs::metrics.
    void publish();

private:
    static constexpr std::size_t kShards = 16;
    struct Shard {
        std::shared_mutex mu;
        std::unordered_map<orvek_base::metrics::Key, data::Metric, KeyHash> map;
    };
    template <typename T, typename Make>
    std::shared_ptr<T> get_or_create(const orvek_base::metrics::Key& key, const char* wrong_kind, Make make);

    std::array<Shard, kShards> shards_;
    std::optional<metrics_otel::OtlpMetricsExporter> otlp_exporter_;
};

class MetricsRecorder final : public orvek_base::metrics::Recorder {
public:
    explicit MetricsRecorder(std::shared_ptr<MetricsSink> sink) : sink_(std::move(sink)) {}
    std::shared_ptr<orvek_base::metrics::CounterFn> register_counter(const orvek_base::metrics::Key& key) override {
        return sink_->counter(key);
    }
    std::shared_ptr<orvek_base::metrics::GaugeFn> register_gauge(const orvek_base::metrics::Key& key) override {
        return sink_->gauge(key);
    }
    std::shared_ptr<orvek_base::metrics::HistogramFn> register_histogram(const orvek_base::metrics::Key& key) override {
        return sink_->histogram(key);
    }

private:
    std::shared_ptr<MetricsSink> sink_;
};

// The text of one published line (the metric's name, unit, labels and value).
std::string counter_line(const orvek_base::metrics::Key& key, std::uint64_t sum, std::uint64_t n);
std::string gauge_line(const orvek_base::metrics::Key& key, double value);
std::string histogram_line(const orvek_base::metrics::Key& key, const HdrHistogram& h);

// Resident memory of this process and available memory of the system, in bytes.
class ProcessReader {
public:
    std::optional<std::uint64_t> process_rss() const { return rss_; }
    void refresh();
    std::uint64_t available_memory() const { return available_; }

private:
    std::optional<std::uint64_t> rss_;  // nothing loaded at first
    std::uint64_t available_ = 0;
};

// Sets "process.memory_usage" and "system.available_memory" when the resident memory changed.
void poll_process_metrics(ProcessReader& reader);

// How the sink thread waits between publications; tests drive it by hand.
class Ticker {
public:
    virtual ~Ticker() = default;
    // Waits up to `period`; true when that time passed, false when asked to stop.
    virtual bool wait(std::chrono::milliseconds period) = 0;
    virtual void stop() = 0;
};

class MetricsSinkThread {
public:
    static constexpr std::chrono::milliseconds kPeriod{5000};
    MetricsSinkThread(std::shared_ptr<MetricsSink> sink, std::unique_ptr<Ticker> ticker);
    ~MetricsSinkThread();

private:
    std::unique_ptr<Ticker> ticker_;
    std::thread thread_;
};

std::unique_ptr<Ticker> real_ticker();

namespace detail {
// Allows one more install in this process (tests).
void reset_install_for_tests();
// install() with the sink's ticker given (tests).
std::expected<MetricsSinkHandle, orvek_base::ErrorPtr> install_with(std::optional<MetricsConfig> config,
                                                                     std::unique_ptr<Ticker> ticker);
}  // namespace detail

}  // namespace orvek_fs::metrics
