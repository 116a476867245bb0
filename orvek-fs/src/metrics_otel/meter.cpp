/*
 * Holds the metric cells that recording threads write and turns them into batches for export.
 * Creating a cell and collecting share the meter's lock, while recording on an existing cell takes
 * at most that cell's own lock. Touched flags tell a collection which cells have news; temporality
 * decides whether it reports the change since the last collection or the running totals.
 */
#include "metrics_otel/meter.hpp"

#include <bit>
#include <cmath>

#include "orvek_base/metrics.hpp"

namespace orvek_fs::metrics_otel {

namespace {
std::atomic<std::uint64_t> g_dropped_samples{0};
}

std::uint64_t dropped_histogram_samples() { return g_dropped_samples.load(); }

void CounterCell::add(std::uint64_t v) noexcept {
    // The total must grow before the flag is raised. In the other order a collection in between
    // could clear the flag and miss the value, leaving it unreported until the next add.
    total_.fetch_add(v);
    touched_.store(true);
}

void GaugeCell::record(double v) noexcept {
    bits_.store(std::bit_cast<std::uint64_t>(v));
    touched_.store(true);
}

void HistogramCell::record(double v) {
    if (!std::isfinite(v) || v < 0) {
        // Such a sample has no bucket; it must never stop the process.
        g_dropped_samples.fetch_add(1);
        orvek_base::metrics::counter("metrics.dropped_samples").increment(1);
        return;
    }
    std::lock_guard lk(mu_);
    hist_.record(v);
    touched_ = true;
}

template <typename Cell>
std::shared_ptr<Cell> MeterState::cell(InstrumentKind kind, const std::string& name, const std::string& unit,
                                       const Attributes& attrs) {
    // The kind is part of the key, so one name used as counter and as gauge gives two instruments,
    // and the cast from the untyped pointer meets the right cell type. Attributes compare as a
    // list: the same pairs in another order make another cell.
    std::lock_guard lk(mu_);
    auto& inst = instruments_[InstrumentKey{kind, name, unit}];
    inst.kind = kind;
    auto& c = inst.cells[attrs];
    if (!c) c = std::make_shared<Cell>();
    return std::static_pointer_cast<Cell>(c);
}

std::shared_ptr<CounterCell> MeterState::counter(const std::string& name, const std::string& unit,
                                                 const Attributes& attrs) {
    return cell<CounterCell>(InstrumentKind::Counter, name, unit, attrs);
}

std::shared_ptr<GaugeCell> MeterState::gauge(const std::string& name, const std::string& unit, const Attributes& attrs) {
    return cell<GaugeCell>(InstrumentKind::Gauge, name, unit, attrs);
}

std::shared_ptr<HistogramCell> MeterState::histogram(const std::string& name, const std::string& unit,
                                                     const Attributes& attrs) {
    return cell<HistogramCell>(InstrumentKind::Histogram, name, unit, attrs);
}

Batch MeterState::collect(std::uint64_t now) {
    std::lock_guard lk(mu_);
    const bool delta = temporality_ == Temporality::Delta;
    // Must be read before last_collect_ moves. With start 100 and collections at 160 and 220,
    // delta gives 100-160 and 160-220, cumulative 100-160 and 100-220.
    Batch batch{delta && last_collect_ ? last_collect_ : start_, now, temporality_, {}};
    last_collect_ = now;
    for (auto& [key, inst] : instruments_) {
        MetricData m{std::get<1>(key), std::get<2>(key), inst.kind, {}, {}};
        for (auto& [attrs, ptr] : inst.cells) {
            switch (inst.kind) {
            case InstrumentKind::Counter: {
                auto& c = *static_cast<CounterCell*>(ptr.get());
                // Cleared before the total is read, so an add that comes later raises it again for
                // the next collection.
                bool touched = c.touched_.exchange(false);
                // Cumulative collections repeat a counter once it has been used, even when idle;
                // ever_ remembers this after the flag is cleared.
                c.ever_ = c.ever_ || touched;
                std::uint64_t total = c.total_.load();
                if (delta) {
                    if (!touched) break;
                    // Totals of 10 and then 15 are reported as 10 and then 5.
                    m.numbers.push_back({attrs, static_cast<std::int64_t>(total - c.collected_)});
                    c.collected_ = total;
                } else if (c.ever_) {
                    m.numbers.push_back({attrs, static_cast<std::int64_t>(total)});
                }
                break;
            }
            case InstrumentKind::Gauge: {
                auto& g = *static_cast<GaugeCell*>(ptr.get());
                bool touched = g.touched_.exchange(false);
                g.ever_ = g.ever_ || touched;
                // Delta reports a gauge only if it was set since the last collection; cumulative
                // repeats the last value.
                if (delta ? touched : g.ever_)
                    m.numbers.push_back({attrs, std::bit_cast<double>(g.bits_.load())});
                break;
            }
            case InstrumentKind::Histogram: {
                auto& h = *static_cast<HistogramCell*>(ptr.get());
                // Held over copy and reset, so no sample falls between the two.
                std::lock_guard hl(h.mu_);
                if (!h.touched_) break;
                const auto& x = h.hist_;
                m.histograms.push_back(ExpoPoint{attrs, x.count(), x.sum(), x.scale(), x.zero_count(), x.positive(),
                                                 x.negative(), x.min(), x.max()});
                // Delta starts afresh, back at the finest scale. Cumulative keeps the histogram
                // and its flag, so it is reported each time.
                if (delta) {
                    h.hist_ = ExpoHistogram();
                    h.touched_ = false;
                }
                break;
            }
            }
        }
        if (!m.numbers.empty() || !m.histograms.empty()) batch.metrics.push_back(std::move(m));
    }
    return batch;
}

}  // namespace orvek_fs::metrics_otel
