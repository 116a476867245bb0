/*
 * Narrows request ranges and hands a request's parts to the reader. Reading takes a part from the
 * queue, lowers the count of unread bytes and reports progress to the backpressure controller;
 * putting parts back raises the count again.
 */
#include "orvek_fs/prefetch/task.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace orvek_fs::prefetch {

// Clamping keeps the result inside the range: for 100..200, a start of 250 gives the empty
// 200..200 and a start of 50 changes nothing.
RequestRange RequestRange::trim_start(std::uint64_t start_offset) const {
    auto start = std::clamp(start_offset, offset, end());
    return RequestRange{object_size, start, static_cast<std::size_t>(end() - start)};
}

RequestRange RequestRange::trim_end(std::uint64_t end_offset) const {
    auto new_end = std::clamp(end_offset, offset, end());
    return RequestRange{object_size, offset, static_cast<std::size_t>(new_end - offset)};
}

std::string RequestRange::debug_string() const {
    return fmt::format("{}..{} out of {}", offset, end(), object_size);
}

namespace task {

RequestTask RequestTask::from_handle(orvek_base::ScopedTask task_handle, RequestRange range, PartQueue part_queue,
                                     BackpressureController backpressure_controller) {
    return RequestTask(std::move(task_handle), range, std::move(part_queue), std::move(backpressure_controller));
}

boost::asio::awaitable<std::expected<Part, PrefetchReadError>> RequestTask::read(std::size_t length) {
    auto part = co_await part_queue_.read(length);
    if (!part) co_return part;
    remaining_ -= part->len();
    auto fed = co_await backpressure_controller_.send_feedback(
        BackpressureFeedbackEvent::data_read(part->offset(), part->len()));
    if (!fed) co_return std::unexpected(std::move(fed.error()));
    // Nothing is available past this part, so the next read would have to wait; the controller is
    // told after the read itself is reported.
    if (available_offset() <= part->end()) {
        auto stalled = co_await backpressure_controller_.send_feedback(BackpressureFeedbackEvent::part_queue_stall());
        if (!stalled) co_return std::unexpected(std::move(stalled.error()));
    }
    co_return part;
}

boost::asio::awaitable<std::expected<void, PrefetchReadError>> RequestTask::push_front(std::vector<Part> parts) {
    // Pushed from last to first, so that the first part ends up at the front.
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        remaining_ += it->len();
        auto r = co_await part_queue_.push_front(std::move(*it));
        if (!r) co_return r;
    }
    co_return std::expected<void, PrefetchReadError>{};
}

}  // namespace task

}  // namespace orvek_fs::prefetch
