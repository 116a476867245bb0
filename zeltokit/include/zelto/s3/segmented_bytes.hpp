#pragma once
// A body held as shared byte buffers with their total size; cutting, joining and iterating
// never copy a byte.

#include <cstddef>
#include <iterator>
#include <vector>

#include "orvek_base/bytes.hpp"

namespace zelto::s3 {

using orvek_base::Bytes;

class SegmentedBytes {
public:
    SegmentedBytes() = default;
    // One segment holding `b` (also when `b` is empty).
    static SegmentedBytes from(Bytes b) {
        SegmentedBytes sb;
        sb.total_size_ = b.size();
        sb.segments_.push_back({std::move(b)});
        return sb;
    }
    // Adds `b` to the last segment (the first, when there is none).
    void append(Bytes b) {
        total_size_ += b.size();
        if (segments_.empty()) segments_.emplace_back();
        segments_.back().push_back(std::move(b));
    }

    std::size_t len() const noexcept { return total_size_; }
    std::size_t segment_count() const noexcept { return segments_.size(); }
    const std::vector<std::vector<Bytes>>& segments() const noexcept { return segments_; }

    // Visits every buffer in order (empty buffers included, empty segments skipped).
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Bytes;
        using difference_type = std::ptrdiff_t;
        using pointer = const Bytes*;
        using reference = const Bytes&;

        const_iterator() = default;
        const_iterator(const SegmentedBytes* sb, std::size_t seg, std::size_t idx) : sb_(sb), seg_(seg), idx_(idx) {
            skip();
        }
        reference operator*() const { return sb_->segments_[seg_][idx_]; }
        pointer operator->() const { return &**this; }
        const_iterator& operator++() {
            ++idx_;
            skip();
            return *this;
        }
        const_iterator operator++(int) {
            auto c = *this;
            ++*this;
            return c;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) {
            return a.seg_ == b.seg_ && a.idx_ == b.idx_;
        }

    private:
        void skip() {
            while (sb_ && seg_ < sb_->segments_.size() && idx_ >= sb_->segments_[seg_].size()) {
                ++seg_;
                idx_ = 0;
            }
        }
        const SegmentedBytes* sb_ = nullptr;
        std::size_t seg_ = 0;
        std::size_t idx_ = 0;
    };

    const_iterator begin() const { return const_iterator(this, 0, 0); }
    const_iterator end() const { return const_iterator(this, segments_.size(), 0); }

    // Shared handles on every buffer, in order.
    std::vector<Bytes> to_vec() const { return std::vector<Bytes>(begin(), end()); }
    // Takes the buffers over.
    std::vector<Bytes> into_vec() && {
        std::vector<Bytes> out;
        for (auto& seg : segments_)
            for (auto& b : seg) out.push_back(std::move(b));
        segments_.clear();
        total_size_ = 0;
        return out;
    }

private:
    std::vector<std::vector<Bytes>> segments_;
    std::size_t total_size_ = 0;
};

}  // namespace zelto::s3
