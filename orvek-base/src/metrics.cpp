/*
 * Hands out counters, gauges and histograms through a process-wide recorder that can be replaced
 * at run time. Each request builds a key from name and labels and asks the current recorder for
 * the cell behind the handle. Until a recorder is installed, a default one returns cells that
 * discard everything. The in-memory recorder keeps one cell per name and label set, whatever the
 * label order, and lets callers read the values back.
 */
#include "orvek_base/metrics.hpp"

#include <algorithm>
#include <atomic>

namespace orvek_base::metrics {

Labels Key::sorted_labels() const {
    Labels l = labels;
    // Sorts by label name only. The sort is stable, so labels with the same name keep their given
    // order, and a=1,a=2 stays different from a=2,a=1.
    std::stable_sort(l.begin(), l.end(), [](const Label& a, const Label& b) { return a.first < b.first; });
    return l;
}

// Label order does not matter: b=2,a=1 equals a=1,b=2. Both sides are copied and sorted on each
// comparison.
bool operator==(const Key& a, const Key& b) { return a.name == b.name && a.sorted_labels() == b.sorted_labels(); }

namespace {

struct NoopCounter final : CounterFn {
    void increment(std::uint64_t) override {}
    void absolute(std::uint64_t) override {}
};
struct NoopGauge final : GaugeFn {
    void increment(double) override {}
    void decrement(double) override {}
    void set(double) override {}
};
struct NoopHistogram final : HistogramFn {
    void record(double) override {}
    void record_many(double, std::uint64_t) override {}
};

// All keys share one cell per kind, which works because these cells hold no state and registering
// then allocates nothing.
struct NoopRecorder final : Recorder {
    std::shared_ptr<CounterFn> counter = std::make_shared<NoopCounter>();
    std::shared_ptr<GaugeFn> gauge = std::make_shared<NoopGauge>();
    std::shared_ptr<HistogramFn> histogram = std::make_shared<NoopHistogram>();
    std::shared_ptr<CounterFn> register_counter(const Key&) override { return counter; }
    std::shared_ptr<GaugeFn> register_gauge(const Key&) override { return gauge; }
    std::shared_ptr<HistogramFn> register_histogram(const Key&) override { return histogram; }
};

std::shared_ptr<Recorder> noop_recorder() {
    // A function-local static is built on first use, so it is ready when g_recorder's initializer
    // asks for it.
    static const auto r = std::make_shared<NoopRecorder>();
    return r;
}

// Never null: set_recorder swaps null for the no-op recorder, so callers use the pointer without a
// check.
std::atomic<std::shared_ptr<Recorder>> g_recorder{noop_recorder()};

}  // namespace

std::shared_ptr<Recorder> set_recorder(std::shared_ptr<Recorder> r) {
    if (!r) r = noop_recorder();
    // Returns the replaced recorder so a caller can put it back later.
    return g_recorder.exchange(std::move(r));
}

std::shared_ptr<Recorder> recorder() { return g_recorder.load(std::memory_order_acquire); }

Counter counter(std::string_view name, Labels labels) {
    // The cell comes from the recorder installed at this moment; a later set_recorder does not
    // touch cells already handed out.
    return Counter(recorder()->register_counter(Key(name, std::move(labels))));
}
Gauge gauge(std::string_view name, Labels labels) {
    return Gauge(recorder()->register_gauge(Key(name, std::move(labels))));
}
Histogram histogram(std::string_view name, Labels labels) {
    return Histogram(recorder()->register_histogram(Key(name, std::move(labels))));
}

// ---- InMemoryRecorder -------------------------------------------------------------------

struct InMemoryRecorder::CounterCell final : CounterFn {
    // The two are updated by separate atomic steps, so a concurrent reader can see a new sum with
    // the old call count. Increments of 5 and 0 give sum 5 and calls 2.
    std::atomic<std::uint64_t> sum{0};
    std::atomic<std::uint64_t> calls{0};
    void increment(std::uint64_t v) override {
        sum += v;
        calls += 1;
    }
    void absolute(std::uint64_t) override {}
};

struct InMemoryRecorder::GaugeCell final : GaugeFn {
    // Guards value against concurrent updates and against InMemoryRecorder::gauge, which locks it
    // while already holding mu_.
    std::mutex mu;
    double value = 0;
    void increment(double v) override {
        std::lock_guard lk(mu);
        value += v;
    }
    void decrement(double v) override {
        std::lock_guard lk(mu);
        value -= v;
    }
    void set(double v) override {
        std::lock_guard lk(mu);
        value = v;
    }
};

struct InMemoryRecorder::HistogramCell final : HistogramFn {
    std::mutex mu;
    // Keeps each sample in the order recorded, without buckets, so it grows with every record()
    // call.
    std::vector<double> values;
    void record(double v) override {
        std::lock_guard lk(mu);
        values.push_back(v);
    }
};

// Registration and lookup both go through here; sorting the labels is what makes them meet on the
// same cell.
InMemoryRecorder::MapKey InMemoryRecorder::map_key(std::string_view name, const Labels& labels) {
    return {std::string(name), Key(name, labels).sorted_labels()};
}

std::shared_ptr<CounterFn> InMemoryRecorder::register_counter(const Key& key) {
    std::lock_guard lk(mu_);
    // operator[] inserts a null pointer for a new key, which is filled before the lock is
    // released. The map therefore never shows a null cell, and registering the same key again
    // returns the same one.
    auto& cell = counters_[map_key(key.name, key.labels)];
    if (!cell) cell = std::make_shared<CounterCell>();
    return cell;
}

std::shared_ptr<GaugeFn> InMemoryRecorder::register_gauge(const Key& key) {
    std::lock_guard lk(mu_);
    auto& cell = gauges_[map_key(key.name, key.labels)];
    if (!cell) cell = std::make_shared<GaugeCell>();
    return cell;
}

std::shared_ptr<HistogramFn> InMemoryRecorder::register_histogram(const Key& key) {
    std::lock_guard lk(mu_);
    auto& cell = histograms_[map_key(key.name, key.labels)];
    if (!cell) cell = std::make_shared<HistogramCell>();
    return cell;
}

std::uint64_t InMemoryRecorder::counter(std::string_view name, const Labels& labels) const {
    std::lock_guard lk(mu_);
    auto it = counters_.find(map_key(name, labels));
    // Reads use find(), so asking for an unknown counter gives 0 without creating it.
    return it == counters_.end() ? 0 : it->second->sum.load();
}

std::uint64_t InMemoryRecorder::counter_calls(std::string_view name, const Labels& labels) const {
    std::lock_guard lk(mu_);
    auto it = counters_.find(map_key(name, labels));
    return it == counters_.end() ? 0 : it->second->calls.load();
}

// Adds up all label sets of the name: 3 under code=200 and 2 under code=500 give 5.
std::uint64_t InMemoryRecorder::counter_total(std::string_view name) const {
    std::lock_guard lk(mu_);
    std::uint64_t total = 0;
    for (auto& [k, c] : counters_)
        if (k.first == name) total += c->sum.load();
    return total;
}

double InMemoryRecorder::gauge(std::string_view name, const Labels& labels) const {
    std::lock_guard lk(mu_);
    auto it = gauges_.find(map_key(name, labels));
    if (it == gauges_.end()) return 0;
    // Lock order is mu_ first, then the cell. The cells' own methods take only their own lock, so
    // the two cannot deadlock.
    std::lock_guard lk2(it->second->mu);
    return it->second->value;
}

// Tells a gauge never registered from one whose value is 0; gauge() returns 0 for both.
bool InMemoryRecorder::has_gauge(std::string_view name, const Labels& labels) const {
    std::lock_guard lk(mu_);
    return gauges_.contains(map_key(name, labels));
}

std::vector<double> InMemoryRecorder::histogram(std::string_view name, const Labels& labels) const {
    std::lock_guard lk(mu_);
    auto it = histograms_.find(map_key(name, labels));
    if (it == histograms_.end()) return {};
    std::lock_guard lk2(it->second->mu);
    return it->second->values;
}

std::vector<Key> InMemoryRecorder::keys(std::string_view name) const {
    std::lock_guard lk(mu_);
    std::vector<Key> out;
    auto collect = [&](const auto& m) {
        // Labels come back sorted, not as registered, and a name used for both a counter and a
        // gauge yields a key for each.
        for (auto& [k, _] : m)
            if (k.first == name) out.emplace_back(k.first, k.second);
    };
    collect(counters_);
    collect(gauges_);
    collect(histograms_);
    return out;
}

}  // namespace orvek_base::metrics
