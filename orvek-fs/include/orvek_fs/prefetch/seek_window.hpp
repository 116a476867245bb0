#pragma once
// The most recently consumed parts of a reader, up to a byte capacity, so that a short jump
// back can be served again without a request.

#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

#include "orvek_fs/prefetch/part.hpp"

namespace orvek_fs::prefetch::seek_window {

class SeekWindow {
public:
    // `max_size` > 0.
    explicit SeekWindow(std::size_t max_size) : max_size_(max_size) {}

    // Appends a part, dropping the oldest ones to make room; a part larger than the whole
    // window empties it instead.
    void push(Part part);
    // The parts holding the last `length` bytes, ascending, taken out of the window; none when
    // it holds fewer bytes.
    std::optional<std::vector<Part>> read_back(std::size_t length);
    void clear();

    std::size_t max_size() const noexcept { return max_size_; }
    std::size_t current_size() const noexcept { return current_size_; }
    const std::deque<Part>& parts() const noexcept { return parts_; }

private:
    std::deque<Part> parts_;  // oldest first
    std::size_t max_size_;
    std::size_t current_size_ = 0;
};

}  // namespace orvek_fs::prefetch::seek_window

namespace orvek_fs::prefetch {
using seek_window::SeekWindow;
}
