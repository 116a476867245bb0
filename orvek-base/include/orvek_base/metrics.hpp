#pragma once
// The metrics facade: counters, gauges and histograms named by dotted names with key=value
// labels, forwarded to one process-wide recorder. The default recorder discards everything;
// the mount installs the real one, tests an InMemoryRecorder.
//
//   metrics::counter("metadata_cache.cache_hit").increment(1);
//   metrics::histogram("fuse.request_latency", {{"fuse_request", "read"}}).record(us);
//
// Handles stay valid for the life of the recorder that gave them out; hot paths may keep them.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvek_base::metrics {

using Label = std::pair<std::string, std::string>;
using Labels = std::vector<Label>;

// A metric's identity. Label order does not matter for equality.
struct Key {
    std::string name;
    Labels labels;

    Key(std::string_view n, Labels l = {}) : name(n), labels(std::move(l)) {}
    Labels sorted_labels() const;
    friend bool operator==(const Key& a, const Key& b);
};

class CounterFn {
public:
    virtual ~CounterFn() = default;
    virtual void increment(std::uint64_t value) = 0;
    virtual void absolute(std::uint64_t value) = 0;
};

class GaugeFn {
public:
    virtual ~GaugeFn() = default;
    virtual void increment(double value) = 0;
    virtual void decrement(double value) = 0;
    virtual void set(double value) = 0;
};

class HistogramFn {
public:
    virtual ~HistogramFn() = default;
    virtual void record(double value) = 0;
    virtual void record_many(double value, std::uint64_t count) {
        for (std::uint64_t i = 0; i < count; ++i) record(value);
    }
};

class Recorder {
public:
    virtual ~Recorder() = default;
    virtual std::shared_ptr<CounterFn> register_counter(const Key& key) = 0;
    virtual std::shared_ptr<GaugeFn> register_gauge(const Key& key) = 0;
    virtual std::shared_ptr<HistogramFn> register_histogram(const Key& key) = 0;
};

class Counter {
public:
    explicit Counter(std::shared_ptr<CounterFn> f) : f_(std::move(f)) {}
    void increment(std::uint64_t v = 1) const { f_->increment(v); }
    void absolute(std::uint64_t v) const { f_->absolute(v); }

private:
    std::shared_ptr<CounterFn> f_;
};

class Gauge {
public:
    explicit Gauge(std::shared_ptr<GaugeFn> f) : f_(std::move(f)) {}
    void increment(double v) const { f_->increment(v); }
    void decrement(double v) const { f_->decrement(v); }
    void set(double v) const { f_->set(v); }

private:
    std::shared_ptr<GaugeFn> f_;
};

class Histogram {
public:
    explicit Histogram(std::shared_ptr<HistogramFn> f) : f_(std::move(f)) {}
    void record(double v) const { f_->record(v); }
    void record_many(double v, std::uint64_t n) const { f_->record_many(v, n); }

private:
    std::shared_ptr<HistogramFn> f_;
};

// Installs the process-wide recorder (null: the discarding one). Returns the previous one.
std::shared_ptr<Recorder> set_recorder(std::shared_ptr<Recorder> r);
std::shared_ptr<Recorder> recorder();

Counter counter(std::string_view name, Labels labels = {});
Gauge gauge(std::string_view name, Labels labels = {});
Histogram histogram(std::string_view name, Labels labels = {});

// ---- Test support -----------------------------------------------------------------------

class InMemoryRecorder final : public Recorder {
public:
    std::shared_ptr<CounterFn> register_counter(const Key& key) override;
    std::shared_ptr<GaugeFn> register_gauge(const Key& key) override;
    std::shared_ptr<HistogramFn> register_histogram(const Key& key) override;

    // Sum of increments of a counter; 0 when it was never registered.
    std::uint64_t counter(std::string_view name, const Labels& labels = {}) const;
    // Number of increment calls of a counter.
    std::uint64_t counter_calls(std::string_view name, const Labels& labels = {}) const;
    // Sum over every label set of a counter name.
    std::uint64_t counter_total(std::string_view name) const;
    double gauge(std::string_view name, const Labels& labels = {}) const;
    bool has_gauge(std::string_view name, const Labels& labels = {}) const;
    std::vector<double> histogram(std::string_view name, const Labels& labels = {}) const;
    // Every key registered under a name.
    std::vector<Key> keys(std::string_view name) const;

private:
    struct CounterCell;
    struct GaugeCell;
    struct HistogramCell;
    using MapKey = std::pair<std::string, Labels>;
    static MapKey map_key(std::string_view name, const Labels& labels);

    mutable std::mutex mu_;
    std::map<MapKey, std::shared_ptr<CounterCell>> counters_;
    std::map<MapKey, std::shared_ptr<GaugeCell>> gauges_;
    std::map<MapKey, std::shared_ptr<HistogramCell>> histograms_;
};

class ScopedRecorder {
public:
    explicit ScopedRecorder(std::shared_ptr<Recorder> r) : previous_(set_recorder(std::move(r))) {}
    ~ScopedRecorder() { set_recorder(std::move(previous_)); }
    ScopedRecorder(const ScopedRecorder&) = delete;
    ScopedRecorder& operator=(const ScopedRecorder&) = delete;

private:
    std::shared_ptr<Recorder> previous_;
};

}  // namespace orvek_base::metrics
