#pragma once
// The OTLP side of the metrics: instruments created from the meter named "orvek", their
// aggregation per attribute set, and the collection of a batch for one export.
//
// Counters aggregate to a monotonic sum, gauges to their last value, histograms to a base-2
// exponential histogram (160 buckets, scale from 20 down, with min and max). With delta
// temporality each collection carries what arrived since the previous one; with cumulative,
// totals since the pipeline started. Recording is safe from any thread and never waits for the
// network.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "metrics_otel/expo_histogram.hpp"

namespace orvek_fs::metrics_otel {

using Attributes = std::vector<std::pair<std::string, std::string>>;

enum class Temporality { Delta = 1, Cumulative = 2 };  // the OTLP enum values
enum class InstrumentKind { Counter, Gauge, Histogram };

// A counter instrument bound to one attribute set.
class CounterCell {
public:
    void add(std::uint64_t v) noexcept;

private:
    friend class MeterState;
    std::atomic<std::uint64_t> total_{0};
    std::uint64_t collected_ = 0;  // under the meter's collection lock
    std::atomic<bool> touched_{false};
    bool ever_ = false;
};

class GaugeCell {
public:
    void record(double v) noexcept;

private:
    friend class MeterState;
    std::atomic<std::uint64_t> bits_{0};
    std::atomic<bool> touched_{false};
    bool ever_ = false;
};

class HistogramCell {
public:
    // NaN, infinities and negative values are dropped and counted.
    void record(double v);

private:
    friend class MeterState;
    std::mutex mu_;
    ExpoHistogram hist_;
    bool touched_ = false;
};

// Samples the histograms dropped (not finite or negative), process-wide.
std::uint64_t dropped_histogram_samples();

struct NumberPoint {
    Attributes attributes;
    std::variant<std::int64_t, double> value;
};

struct ExpoPoint {
    Attributes attributes;
    std::uint64_t count;
    double sum;
    int scale;
    std::uint64_t zero_count;
    ExpoHistogram::Buckets positive;
    ExpoHistogram::Buckets negative;
    double min;
    double max;
};

struct MetricData {
    std::string name;
    std::string unit;
    InstrumentKind kind;
    std::vector<NumberPoint> numbers;  // counter, gauge
    std::vector<ExpoPoint> histograms;
};

struct Batch {
    std::uint64_t start_time_unix_nano;
    std::uint64_t time_unix_nano;
    Temporality temporality;
    std::vector<MetricData> metrics;
};

class MeterState {
public:
    MeterState(Temporality t, std::uint64_t start_unix_nano) : temporality_(t), start_(start_unix_nano) {}

    std::shared_ptr<CounterCell> counter(const std::string& name, const std::string& unit, const Attributes& attrs);
    std::shared_ptr<GaugeCell> gauge(const std::string& name, const std::string& unit, const Attributes& attrs);
    std::shared_ptr<HistogramCell> histogram(const std::string& name, const std::string& unit, const Attributes& attrs);

    // The batch of this collection; instruments without data points are left out.
    Batch collect(std::uint64_t now_unix_nano);
    Temporality temporality() const noexcept { return temporality_; }

private:
    struct Instrument {
        InstrumentKind kind;
        std::map<Attributes, std::shared_ptr<void>> cells;
    };
    using InstrumentKey = std::tuple<InstrumentKind, std::string, std::string>;
    template <typename Cell>
    std::shared_ptr<Cell> cell(InstrumentKind kind, const std::string& name, const std::string& unit,
                               const Attributes& attrs);

    Temporality temporality_;
    std::uint64_t start_;
    std::uint64_t last_collect_ = 0;
    std::mutex mu_;  // instruments; also serialises collections
    std::map<InstrumentKey, Instrument> instruments_;
};

// The meter handed to the recorder: a shared handle, cheap to copy, usable from any thread.
class Meter {
public:
    explicit Meter(std::shared_ptr<MeterState> s) : s_(std::move(s)) {}
    std::shared_ptr<CounterCell> u64_counter(const std::string& name, const std::string& unit,
                                             const Attributes& attrs) const {
        return s_->counter(name, unit, attrs);
    }
    std::shared_ptr<GaugeCell> f64_gauge(const std::string& name, const std::string& unit,
                                         const Attributes& attrs) const {
        return s_->gauge(name, unit, attrs);
    }
    std::shared_ptr<HistogramCell> f64_histogram(const std::string& name, const std::string& unit,
                                                 const Attributes& attrs) const {
        return s_->histogram(name, unit, attrs);
    }
    const std::shared_ptr<MeterState>& state() const noexcept { return s_; }

private:
    std::shared_ptr<MeterState> s_;
};

}  // namespace orvek_fs::metrics_otel
