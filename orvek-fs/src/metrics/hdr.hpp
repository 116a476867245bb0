#pragma once
// A high-dynamic-range histogram of unsigned 64-bit values with 2 significant decimal digits
// and lowest discernible value 1: values below 256 are counted exactly, larger ones in ranges
// of equivalent values whose width doubles at every power of two. It grows to cover any value
// up to 2^64 - 1, so recording never fails. Not synchronised.

#include <cstdint>
#include <vector>

namespace orvek_fs::metrics {

class HdrHistogram {
public:
    void record(std::uint64_t value);
    void reset();  // all counts 0; the grown size stays

    std::uint64_t len() const noexcept { return total_; }
    bool is_empty() const noexcept { return total_ == 0; }
    // 0 when a 0 was recorded, else the lowest value equivalent to the smallest recorded one.
    std::uint64_t min() const noexcept;
    // The highest value equivalent to the largest recorded one.
    std::uint64_t max() const noexcept;
    // The highest value equivalent to the first bucket whose running count reaches
    // max(1, ceil(q * n)).
    std::uint64_t value_at_quantile(double q) const noexcept;
    // Sum of each bucket's median equivalent value times its count, over n.
    double mean() const noexcept;

    static std::uint64_t lowest_equivalent(std::uint64_t v) noexcept;
    static std::uint64_t highest_equivalent(std::uint64_t v) noexcept;
    static std::uint64_t median_equivalent(std::uint64_t v) noexcept;

private:
    std::vector<std::uint64_t> counts_;
    std::uint64_t total_ = 0;
    std::uint64_t min_nonzero_ = UINT64_MAX;
    std::uint64_t max_ = 0;
    bool has_zero_ = false;
};

}  // namespace orvek_fs::metrics
