#pragma once
// The base-2 exponential histogram aggregation of OTLP: buckets whose boundaries are powers of
// 2^(2^-scale); at most `max_size` buckets for each of the positive and the negative range,
// the scale starting at `max_scale` and lowered as the range of recorded values widens. Not
// synchronised.

#include <cstdint>
#include <limits>
#include <vector>

namespace orvek_fs::metrics_otel {

// The bucket index of a positive finite value at a scale.
std::int64_t map_to_index(double value, int scale) noexcept;

class ExpoHistogram {
public:
    struct Buckets {
        std::int32_t offset = 0;
        std::vector<std::uint64_t> counts;
    };

    explicit ExpoHistogram(int max_size = 160, int max_scale = 20) : max_size_(max_size), scale_(max_scale) {}

    // Finite values only (NaN is ignored).
    void record(double value);

    int scale() const noexcept { return scale_; }
    std::uint64_t count() const noexcept { return count_; }
    std::uint64_t zero_count() const noexcept { return zero_count_; }
    double sum() const noexcept { return sum_; }
    double min() const noexcept { return min_; }
    double max() const noexcept { return max_; }
    Buckets positive() const { return positive_.export_buckets(); }
    Buckets negative() const { return negative_.export_buckets(); }

private:
    struct Range {
        bool empty = true;
        std::int64_t start = 0;
        std::vector<std::uint64_t> counts;
        std::int64_t end() const noexcept { return start + static_cast<std::int64_t>(counts.size()) - 1; }
        void increment(std::int64_t index);
        void downscale(int change);
        Buckets export_buckets() const;
    };

    void update(Range& range, double value);
    void downscale(int change);

    int max_size_;
    int scale_;
    std::uint64_t count_ = 0;
    std::uint64_t zero_count_ = 0;
    double sum_ = 0;
    double min_ = std::numeric_limits<double>::infinity();
    double max_ = -std::numeric_limits<double>::infinity();
    Range positive_;
    Range negative_;
};

}  // namespace orvek_fs::metrics_otel
