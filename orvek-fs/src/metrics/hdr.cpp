/*
 * Maps each value to a slot made of a bucket, which is a power-of-two scale, and a sub-bucket
 * within it, and keeps one count per slot. Recording goes from value to slot; quantiles and the
 * mean walk the slots in rising value order and turn each index back into a value. The index
 * mapping and its inverse must change together, or counts would be reported under wrong values.
 */
#include "metrics/hdr.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace orvek_fs::metrics {

namespace {

// 2 significant digits: 2 * 10^2 = 200 values need 8 bits of sub-bucket.
constexpr unsigned kSubBucketMagnitude = 8;
constexpr std::uint64_t kSubBucketCount = 1ull << kSubBucketMagnitude;  // 256
constexpr unsigned kSubBucketHalfMagnitude = kSubBucketMagnitude - 1;
constexpr std::uint64_t kSubBucketHalf = kSubBucketCount / 2;  // 128
constexpr std::uint64_t kSubBucketMask = kSubBucketCount - 1;
constexpr unsigned kLeadingZeroBase = 64 - kSubBucketMagnitude;  // unit magnitude 0

// OR-ing in the mask puts values below 256 in bucket 0 and keeps countl_zero at 56 or less, so the
// subtraction cannot wrap. The value 1000 has 54 leading zeros and gives bucket 2.
unsigned bucket_index(std::uint64_t v) { return kLeadingZeroBase - std::countl_zero(v | kSubBucketMask); }
std::uint64_t sub_bucket_index(std::uint64_t v, unsigned b) { return v >> b; }

// Bucket 0 uses 256 slots and each later one adds 128, since its lower half would repeat the range
// below it. For 1000, bucket 2 and sub-bucket 250 give 3 * 128 + 250 - 128 = 506.
std::size_t counts_index(unsigned b, std::uint64_t sub) {
    return (static_cast<std::size_t>(b + 1) << kSubBucketHalfMagnitude) + sub - kSubBucketHalf;
}

std::size_t counts_index_for(std::uint64_t v) {
    unsigned b = bucket_index(v);
    return counts_index(b, sub_bucket_index(v, b));
}

std::uint64_t value_from_index(std::size_t index) {
    auto bucket = static_cast<long>(index >> kSubBucketHalfMagnitude) - 1;
    auto sub = static_cast<std::uint64_t>(index & (kSubBucketHalf - 1)) + kSubBucketHalf;
    // The first 128 slots are the lower half of bucket 0. Index 5 arrives here as bucket -1 and
    // sub 133, corrected to 0 and 5.
    if (bucket < 0) {
        sub -= kSubBucketHalf;
        bucket = 0;
    }
    return sub << bucket;
}

std::uint64_t size_of_equivalent_range(std::uint64_t v) {
    unsigned b = bucket_index(v);
    std::uint64_t sub = sub_bucket_index(v, b);
    unsigned adjusted = sub >= kSubBucketCount ? b + 1 : b;
    return 1ull << adjusted;
}

}  // namespace

std::uint64_t HdrHistogram::lowest_equivalent(std::uint64_t v) noexcept {
    unsigned b = bucket_index(v);
    return sub_bucket_index(v, b) << b;
}

std::uint64_t HdrHistogram::highest_equivalent(std::uint64_t v) noexcept {
    return lowest_equivalent(v) + (size_of_equivalent_range(v) - 1);
}

std::uint64_t HdrHistogram::median_equivalent(std::uint64_t v) noexcept {
    return lowest_equivalent(v) + (size_of_equivalent_range(v) >> 1);
}

void HdrHistogram::record(std::uint64_t value) {
    std::size_t i = counts_index_for(value);
    if (i >= counts_.size()) {
        // Grow by whole buckets, so that a later value of the same range needs no new space.
        std::size_t want = (((i >> kSubBucketHalfMagnitude) + 1) << kSubBucketHalfMagnitude);
        counts_.resize(want, 0);
    }
    counts_[i] += 1;
    total_ += 1;
    if (value == 0) has_zero_ = true;
    else if (value < min_nonzero_) min_nonzero_ = value;
    if (value > max_) max_ = value;
}

void HdrHistogram::reset() {
    std::fill(counts_.begin(), counts_.end(), 0);
    total_ = 0;
    min_nonzero_ = UINT64_MAX;
    max_ = 0;
    has_zero_ = false;
}

std::uint64_t HdrHistogram::min() const noexcept {
    if (total_ == 0 || has_zero_) return 0;
    return lowest_equivalent(min_nonzero_);
}

std::uint64_t HdrHistogram::max() const noexcept { return total_ == 0 ? 0 : highest_equivalent(max_); }

std::uint64_t HdrHistogram::value_at_quantile(double q) const noexcept {
    if (total_ == 0) return 0;
    q = std::clamp(q, 0.0, 1.0);
    auto want = static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(total_)));
    // With 3 samples, q = 0.5 asks for the 2nd; q = 0 is raised to the 1st so that a leading empty
    // slot is not returned.
    if (want < 1) want = 1;
    std::uint64_t running = 0;
    for (std::size_t i = 0; i < counts_.size(); ++i) {
        running += counts_[i];
        if (running >= want) return highest_equivalent(value_from_index(i));
    }
    return max();
}

double HdrHistogram::mean() const noexcept {
    if (total_ == 0) return 0.0;
    double sum = 0.0;
    for (std::size_t i = 0; i < counts_.size(); ++i) {
        if (counts_[i] == 0) continue;
        // A slot stands for its middle value: 1000 to 1003 count as 1002, while below 256 the
        // width is 1 and the value is exact.
        sum += static_cast<double>(median_equivalent(value_from_index(i))) * static_cast<double>(counts_[i]) /
               static_cast<double>(total_);
    }
    return sum;
}

}  // namespace orvek_fs::metrics
