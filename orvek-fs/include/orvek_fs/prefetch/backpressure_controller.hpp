#pragma once
// Read-window back-pressure of one request. The reader's controller decides how far ahead
// of the reader the task may fetch and keeps every unconsumed byte of that window reserved
// in the memory limiter; the task's limiter waits until the window lets it go on.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "orvek_fs/mem_limiter/mem_limiter.hpp"
#include "orvek_fs/prefetch/channel.hpp"
#include "orvek_fs/prefetch/error.hpp"

namespace orvek_fs::prefetch::backpressure_controller {

// What the reader reports.
struct BackpressureFeedbackEvent {
    enum class Kind : std::uint8_t { DataRead = 0, PartQueueStall = 1 };
    Kind kind = Kind::DataRead;
    std::uint64_t offset = 0;  // DataRead
    std::size_t length = 0;    // DataRead

    static BackpressureFeedbackEvent data_read(std::uint64_t offset, std::size_t length) {
        return {Kind::DataRead, offset, length};
    }
    static BackpressureFeedbackEvent part_queue_stall() { return {Kind::PartQueueStall, 0, 0}; }
};

// Window ends past `from_offset` are rounded up to `from_offset` plus whole `part_size`s.
struct ReadWindowAlignmentConfig {
    enum class Kind : std::uint8_t { AlignToPartSize = 0, Disable = 1 };
    Kind kind = Kind::Disable;
    std::uint64_t from_offset = 0;
    std::uint64_t part_size = 0;

    static ReadWindowAlignmentConfig align_to_part_size(std::uint64_t from_offset, std::uint64_t part_size) {
        return {Kind::AlignToPartSize, from_offset, part_size};
    }
    static ReadWindowAlignmentConfig disable() { return {}; }
    std::uint64_t align(std::uint64_t offset) const;
    std::string debug_string() const;
};

struct BackpressureConfig {
    std::size_t initial_read_window_size = 0;
    std::size_t min_read_window_size = 0;
    std::size_t max_read_window_size = 0;
    std::size_t read_window_size_multiplier = 2;
    std::uint64_t request_start = 0;  // the request's half-open range
    std::uint64_t request_end = 0;
    ReadWindowAlignmentConfig read_window_alignment_config;
};

using IncrementSender = channel::Sender<std::size_t>;
using ReadWindowIncrementQueue = channel::Receiver<std::size_t>;

class BackpressureLimiter;

// The reader's side; used by one reader at a time.
class BackpressureController {
public:
    BackpressureController(BackpressureController&& o) noexcept;
    BackpressureController& operator=(BackpressureController&&) = delete;
    // Gives back the reservation of the window not yet consumed, and closes the channel.
    ~BackpressureController();

    // Never fails in this implementation.
    boost::asio::awaitable<std::expected<void, PrefetchReadError>> send_feedback(BackpressureFeedbackEvent event);

    std::uint64_t read_window_end_offset() const noexcept { return read_window_end_offset_; }
    std::uint64_t next_read_offset() const noexcept { return next_read_offset_; }
    std::size_t preferred_read_window_size() const noexcept { return preferred_read_window_size_; }
    std::string debug_string() const;

private:
    friend std::pair<BackpressureController, BackpressureLimiter> new_backpressure_controller(
        BackpressureConfig config, mem_limiter::SharedMemoryLimiter mem_limiter);
    BackpressureController() = default;

    void data_read(std::uint64_t offset, std::size_t length);
    void increment_read_window(std::size_t len);
    void scale_up();
    void scale_down();

    IncrementSender read_window_updater_;
    std::size_t preferred_read_window_size_ = 0;
    std::size_t min_read_window_size_ = 0;
    std::size_t max_read_window_size_ = 0;
    std::size_t read_window_size_multiplier_ = 2;
    std::uint64_t read_window_end_offset_ = 0;
    std::uint64_t next_read_offset_ = 0;
    std::uint64_t request_end_offset_ = 0;
    mem_limiter::SharedMemoryLimiter mem_limiter_;
    ReadWindowAlignmentConfig read_window_alignment_config_;
};

// The task's side.
class BackpressureLimiter {
public:
    BackpressureLimiter(ReadWindowIncrementQueue queue, std::uint64_t read_window_end_offset,
                        std::uint64_t request_end_offset)
        : read_window_increment_queue_(std::move(queue)), read_window_end_offset_(read_window_end_offset),
          request_end_offset_(request_end_offset) {}

    // With the window already past `offset`: the increments queued now, as a new window end
    // (none when there were none). Otherwise waits until the window passes `offset` or
    // reaches the request end and gives the new end; ReadWindowIncrement once the controller
    // is gone.
    boost::asio::awaitable<std::expected<std::optional<std::uint64_t>, PrefetchReadError>>
    wait_for_read_window_increment(std::uint64_t offset);

    std::uint64_t read_window_end_offset() const noexcept { return read_window_end_offset_; }

private:
    ReadWindowIncrementQueue read_window_increment_queue_;
    std::uint64_t read_window_end_offset_;
    std::uint64_t request_end_offset_;
};

std::pair<BackpressureController, BackpressureLimiter> new_backpressure_controller(
    BackpressureConfig config, mem_limiter::SharedMemoryLimiter mem_limiter);

}  // namespace orvek_fs::prefetch::backpressure_controller

namespace orvek_fs::prefetch {
using backpressure_controller::BackpressureConfig;
using backpressure_controller::BackpressureController;
using backpressure_controller::BackpressureFeedbackEvent;
using backpressure_controller::BackpressureLimiter;
using backpressure_controller::new_backpressure_controller;
using backpressure_controller::ReadWindowAlignmentConfig;
}  // namespace orvek_fs::prefetch
