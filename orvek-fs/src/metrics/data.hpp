#pragma once
// The aggregate of one metric key and the handles that update it: counters and gauges with
// atomics only, histograms in an HDR histogram under a short mutex. Each mirrors its updates
// into its OTLP instrument when it has one.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "metrics/hdr.hpp"
#include "metrics_otel/meter.hpp"
#include "orvek_base/metrics.hpp"

namespace orvek_fs::metrics::data {

class ValueAndCount final : public orvek_base::metrics::CounterFn {
public:
    explicit ValueAndCount(std::shared_ptr<metrics_otel::CounterCell> otlp = nullptr) : otlp_(std::move(otlp)) {}
    void increment(std::uint64_t value) override;
    void absolute(std::uint64_t) override {}
    bool has_otlp() const noexcept { return otlp_ != nullptr; }

    std::atomic<std::uint64_t> sum{0};
    std::atomic<std::uint64_t> n{0};

private:
    std::shared_ptr<metrics_otel::CounterCell> otlp_;
};

class AtomicGauge final : public orvek_base::metrics::GaugeFn {
public:
    explicit AtomicGauge(std::shared_ptr<metrics_otel::GaugeCell> otlp = nullptr) : otlp_(std::move(otlp)) {}
    void increment(double value) override;
    void decrement(double value) override;
    void set(double value) override;
    double value() const noexcept;
    bool has_otlp() const noexcept { return otlp_ != nullptr; }

    std::atomic<std::uint64_t> bits{0};  // IEEE 754 bits of the value
    std::atomic<bool> changed{false};

private:
    double add(double delta);
    std::shared_ptr<metrics_otel::GaugeCell> otlp_;
};

class Histogram final : public orvek_base::metrics::HistogramFn {
public:
    explicit Histogram(std::shared_ptr<metrics_otel::HistogramCell> otlp = nullptr) : otlp_(std::move(otlp)) {}
    // Counts the value truncated toward zero and saturated to 0..2^64-1 (NaN counts 0); the
    // OTLP mirror gets the value itself.
    void record(double value) override;
    void record_many(double value, std::uint64_t count) override;
    bool has_otlp() const noexcept { return otlp_ != nullptr; }

    std::mutex mu;
    HdrHistogram histogram;  // under mu

private:
    std::shared_ptr<metrics_otel::HistogramCell> otlp_;
};

// Saturating truncation of a sample for the HDR histogram.
std::uint64_t to_u64_saturating(double v) noexcept;

using Metric = std::variant<std::shared_ptr<ValueAndCount>, std::shared_ptr<AtomicGauge>, std::shared_ptr<Histogram>>;

}  // namespace orvek_fs::metrics::data
