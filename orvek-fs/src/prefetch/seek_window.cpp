/*
 * Keeps the parts read last, within a byte budget, so that a backward seek can take them back;
 * current_size_ stays equal to the sum of the lengths held.
 */
#include "orvek_fs/prefetch/seek_window.hpp"

namespace orvek_fs::prefetch::seek_window {

void SeekWindow::push(Part part) {
    auto len = part.len();
    // Older parts are no use without this one, because the window must end at the reader's
    // position.
    if (len > max_size_) {
        clear();
        return;
    }
    while (max_size_ - current_size_ < len) {
        current_size_ -= parts_.front().len();
        parts_.pop_front();
    }
    current_size_ += len;
    parts_.push_back(std::move(part));
}

// Returns parts oldest first. From parts of 4 and 6 bytes, a length of 8 takes the 6 and the last
// 2 of the 4.
std::optional<std::vector<Part>> SeekWindow::read_back(std::size_t length) {
    if (length > current_size_) return std::nullopt;
    std::deque<Part> taken;
    while (length > 0) {
        Part part = std::move(parts_.back());
        parts_.pop_back();
        if (part.len() > length) {
            // The head stays in the window; the tail is what the seek moves back over.
            auto tail = part.split_off(part.len() - length);
            parts_.push_back(std::move(part));
            current_size_ -= tail.len();
            length -= tail.len();
            taken.push_front(std::move(tail));
        } else {
            current_size_ -= part.len();
            length -= part.len();
            taken.push_front(std::move(part));
        }
    }
    return std::vector<Part>(std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
}

void SeekWindow::clear() {
    parts_.clear();
    current_size_ = 0;
}

}  // namespace orvek_fs::prefetch::seek_window
