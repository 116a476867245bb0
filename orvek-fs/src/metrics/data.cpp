/*
 * Keeps running state between collections by a reader: counters add up a sum and a number of
 * calls, gauges hold the latest value and raise a changed flag, and histograms cut samples to
 * whole numbers before counting them.
 */
#include "metrics/data.hpp"

#include <bit>
#include <cmath>

namespace orvek_fs::metrics::data {

void ValueAndCount::increment(std::uint64_t value) {
    sum.fetch_add(value);
    n.fetch_add(1);
    if (otlp_) otlp_->add(value);
}

double AtomicGauge::add(double delta) {
    std::uint64_t old = bits.load();
    double next;
    // A failed exchange reloads old, so the delta is applied again to the value another thread
    // just stored.
    do {
        next = std::bit_cast<double>(old) + delta;
    } while (!bits.compare_exchange_weak(old, std::bit_cast<std::uint64_t>(next)));
    changed.exchange(true);
    return next;
}

void AtomicGauge::increment(double value) {
    double v = add(value);
    if (otlp_) otlp_->record(v);
}

void AtomicGauge::decrement(double value) {
    double v = add(-value);
    if (otlp_) otlp_->record(v);
}

void AtomicGauge::set(double value) {
    bits.store(std::bit_cast<std::uint64_t>(value));
    changed.exchange(true);
    if (otlp_) otlp_->record(value);
}

double AtomicGauge::value() const noexcept { return std::bit_cast<double>(bits.load()); }

std::uint64_t to_u64_saturating(double v) noexcept {
    if (std::isnan(v) || v <= 0) return 0;
    // The bound is 2^64 because a double cannot hold 2^64-1; casting anything from there up would
    // be undefined.
    if (v >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(v);
}

void Histogram::record(double value) {
    {
        std::lock_guard lk(mu);
        histogram.record(to_u64_saturating(value));
    }
    if (otlp_) otlp_->record(value);
}

void Histogram::record_many(double value, std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) record(value);
}

}  // namespace orvek_fs::metrics::data
