/*
 * Keeps a histogram whose resolution adapts to the spread of its values. Each recorded value is
 * mapped to a bucket index at the current scale; if the range would then need more than the
 * allowed number of buckets, the scale drops and neighbouring buckets merge before the value is
 * counted. Positive and negative values have separate ranges but share one scale, so both are
 * always downscaled together.
 */
#include "metrics_otel/expo_histogram.hpp"

#include <bit>
#include <cfloat>
#include <cmath>

namespace orvek_fs::metrics_otel {

namespace {

constexpr int kMinNormalExponent = -1022;
constexpr int kMaxNormalExponent = 1023;
constexpr std::uint64_t kSignificandMask = (1ull << 52) - 1;

int normal_base2(double v) { return static_cast<int>((std::bit_cast<std::uint64_t>(v) >> 52) & 0x7ff) - 1023; }
std::uint64_t significand(double v) { return std::bit_cast<std::uint64_t>(v) & kSignificandMask; }

}  // namespace

// Buckets exclude their lower bound and include their upper one, so an exact power of two belongs
// to the bucket below: 4 has index 15 at scale 3 and index 1 at scale 0, while 5 has index 2 at
// scale 0.
std::int64_t map_to_index(double value, int scale) noexcept {
    if (scale > 0) {
        const std::int64_t factor = std::int64_t{1} << scale;
        if (value <= DBL_MIN) return kMinNormalExponent * factor - 1;
        // Exact powers of two are computed in integers, since a rounded logarithm could land on
        // either side of the boundary.
        if (significand(value) == 0) return normal_base2(value) * factor - 1;
        const double scale_factor = std::ldexp(M_LOG2E, scale);
        auto index = static_cast<std::int64_t>(std::floor(std::log(value) * scale_factor));
        const std::int64_t max_index = (kMaxNormalExponent + 1) * factor - 1;
        // Rounding near the largest double could give an index past the last bucket, hence the
        // cap.
        return index >= max_index ? max_index : index;
    }
    const int shift = -scale;
    // Subnormals share the bucket just below the smallest normal, index -1023 at scale 0. From
    // shift 2 on, -1022 and -1023 shift to the same index, so nothing is subtracted.
    if (value < DBL_MIN) return (kMinNormalExponent >> shift) - (shift < 2 ? 1 : 0);
    const int correction = significand(value) == 0 ? -1 : 0;
    return (normal_base2(value) + correction) >> shift;
}

void ExpoHistogram::Range::increment(std::int64_t index) {
    if (empty) {
        empty = false;
        start = index;
        counts.assign(1, 0);
    } else if (index < start) {
        // Keeps counts[0] at index `start`: with start 5 and index 3, two zero buckets go in
        // front.
        counts.insert(counts.begin(), static_cast<std::size_t>(start - index), 0);
        start = index;
    } else if (index > end()) {
        counts.resize(static_cast<std::size_t>(index - start + 1), 0);
    }
    counts[static_cast<std::size_t>(index - start)] += 1;
}

void ExpoHistogram::Range::downscale(int change) {
    if (empty || change <= 0) return;
    std::int64_t new_start = start >> change;
    std::int64_t new_end = end() >> change;
    std::vector<std::uint64_t> merged(static_cast<std::size_t>(new_end - new_start + 1), 0);
    for (std::size_t i = 0; i < counts.size(); ++i) {
        // The shift rounds down for negative indexes too, so each step joins pairs. Start 3 with
        // counts 1, 2, 3, 4 and change 1 becomes start 1 with counts 1, 5, 4.
        std::int64_t idx = (start + static_cast<std::int64_t>(i)) >> change;
        merged[static_cast<std::size_t>(idx - new_start)] += counts[i];
    }
    start = new_start;
    counts = std::move(merged);
}

ExpoHistogram::Buckets ExpoHistogram::Range::export_buckets() const {
    if (empty) return {};
    return Buckets{static_cast<std::int32_t>(start), counts};
}

void ExpoHistogram::downscale(int change) {
    if (change <= 0) return;
    positive_.downscale(change);
    negative_.downscale(change);
    scale_ -= change;
}

void ExpoHistogram::update(Range& range, double value) {
    std::int64_t index = map_to_index(value, scale_);
    bool rescale = false;
    std::int64_t low = 0, high = 0;
    if (!range.empty) {
        // Both ends are included, so a distance equal to max_size_ is already one bucket too many.
        if (index < range.start && range.end() - index >= max_size_) {
            rescale = true;
            low = index;
            high = range.end();
        } else if (index > range.end() && index - range.start >= max_size_) {
            rescale = true;
            low = range.start;
            high = index;
        }
    }
    if (rescale) {
        int change = 0;
        // With max_size_ 4, buckets 0 to 3 and a new index 9, the distance goes 9, 4, 2, so the
        // scale drops by 2.
        while (high - low >= max_size_) {
            high >>= 1;
            low >>= 1;
            ++change;
        }
        downscale(change);
        // The old index belongs to the finer scale and must be computed again.
        index = map_to_index(value, scale_);
    }
    range.increment(index);
}

void ExpoHistogram::record(double value) {
    if (std::isnan(value)) return;
    if (value > max_) max_ = value;
    if (value < min_) min_ = value;
    count_ += 1;
    // Zero has no logarithm and so no bucket; it still counts in count_, min_ and max_.
    if (value == 0) {
        zero_count_ += 1;
        return;
    }
    sum_ += value;
    if (value > 0) update(positive_, value);
    else update(negative_, -value);
}

}  // namespace orvek_fs::metrics_otel
