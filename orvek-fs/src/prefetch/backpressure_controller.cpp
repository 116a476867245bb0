/*
 * Controls how far ahead of the reader a request may fetch. The controller serves the reader and
 * the limiter the fetching task; both start from the same window end, and the controller then
 * sends each extension over a channel as a byte count that the limiter adds to its own copy.
 * Granted bytes are reserved in the memory limiter and released as they are reported read, or when
 * the controller is destroyed. The preferred window grows on request and shrinks when a
 * reservation is refused.
 */
#include "orvek_fs/prefetch/backpressure_controller.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "orvek_base/log.hpp"
#include "orvek_base/metrics.hpp"
#include "orvek_base/numeric.hpp"

namespace orvek_fs::prefetch::backpressure_controller {

namespace metrics = orvek_base::metrics;
namespace log = orvek_base::log;
using mem_limiter::BufferArea;
using mem_limiter::human_size;

namespace {

constexpr const char* kTarget = "orvek_fs::prefetch::backpressure_controller";
constexpr double kMiB = 1024.0 * 1024.0;

using orvek_base::sat_add;
using orvek_base::sat_mul;

// Sums what can be received now.
std::size_t try_recv_drain(ReadWindowIncrementQueue& queue) {
    std::size_t sum = 0;
    while (auto v = queue.try_recv()) sum += *v;
    return sum;
}

}  // namespace

// Rounds an offset up to the next part boundary counted from from_offset. With from_offset 1 MiB
// and part_size 8 MiB, 12 MiB lies 3 MiB into its part and becomes 17 MiB, while 9 MiB is a
// boundary and stays. part_size must not be zero, since it is the divisor.
std::uint64_t ReadWindowAlignmentConfig::align(std::uint64_t offset) const {
    if (kind == Kind::Disable || offset <= from_offset) return offset;
    auto r = (offset - from_offset) % part_size;
    return r == 0 ? offset : sat_add(offset, part_size - r);
}

std::string ReadWindowAlignmentConfig::debug_string() const {
    if (kind == Kind::Disable) return "Disable";
    return fmt::format("AlignToPartSize {{ from_offset: {}, part_size: {} }}", from_offset, part_size);
}

std::pair<BackpressureController, BackpressureLimiter> new_backpressure_controller(
    BackpressureConfig config, mem_limiter::SharedMemoryLimiter mem_limiter) {
    // A window longer than the request is cut at the request's end. That end must not lie before
    // the start, or the unsigned subtraction below would wrap.
    auto window_end = std::min(sat_add(config.request_start, config.initial_read_window_size), config.request_end);
    // The first window is granted even beyond the budget.
    mem_limiter->reserve(BufferArea::Prefetch, window_end - config.request_start);
    auto [tx, rx] = channel::unbounded<std::size_t>();
    BackpressureController c;
    c.read_window_updater_ = std::move(tx);
    c.preferred_read_window_size_ = config.initial_read_window_size;
    c.min_read_window_size_ = config.min_read_window_size;
    c.max_read_window_size_ = config.max_read_window_size;
    // With a factor below 2, scale_down would not make the window smaller, and data_read could
    // loop without end while memory is refused.
    c.read_window_size_multiplier_ = std::max<std::size_t>(config.read_window_size_multiplier, 2);
    c.read_window_end_offset_ = window_end;
    c.next_read_offset_ = config.request_start;
    c.request_end_offset_ = config.request_end;
    c.mem_limiter_ = std::move(mem_limiter);
    c.read_window_alignment_config_ = config.read_window_alignment_config;
    BackpressureLimiter l(std::move(rx), window_end, config.request_end);
    ORVEK_TRACE(kTarget, "initialising backpressure controller", {{"controller", log::Display{c.debug_string()}}});
    return {std::move(c), std::move(l)};
}

// The moved-from controller is left with an empty mem_limiter_, which its destructor takes as the
// sign that the reservation has moved on; otherwise the same bytes would be released twice.
BackpressureController::BackpressureController(BackpressureController&& o) noexcept
    : read_window_updater_(std::move(o.read_window_updater_)),
      preferred_read_window_size_(o.preferred_read_window_size_),
      min_read_window_size_(o.min_read_window_size_),
      max_read_window_size_(o.max_read_window_size_),
      read_window_size_multiplier_(o.read_window_size_multiplier_),
      read_window_end_offset_(o.read_window_end_offset_),
      next_read_offset_(o.next_read_offset_),
      request_end_offset_(o.request_end_offset_),
      mem_limiter_(std::move(o.mem_limiter_)),
      read_window_alignment_config_(o.read_window_alignment_config_) {}

// Gives back the granted bytes that were not read, then closes the channel, so that a limiter
// waiting for an increment ends with an error instead of waiting for ever.
BackpressureController::~BackpressureController() {
    if (!mem_limiter_) return;
    if (read_window_end_offset_ > next_read_offset_)
        mem_limiter_->release(BufferArea::Prefetch, read_window_end_offset_ - next_read_offset_);
    read_window_updater_.close();
}

boost::asio::awaitable<std::expected<void, PrefetchReadError>> BackpressureController::send_feedback(
    BackpressureFeedbackEvent event) {
    if (event.kind == BackpressureFeedbackEvent::Kind::DataRead) data_read(event.offset, event.length);
    else scale_up();
    co_return std::expected<void, PrefetchReadError>{};
}

// Frees the bytes just read and, once less than half of the preferred window is left ahead,
// extends the window. With a preferred size of 64 and a window ending at 100, reading up to 60
// leaves 40 and changes nothing; reading up to 70 leaves 30, below the threshold of 32, and asks
// for an end of 134 before alignment and the cut at the request's end.
void BackpressureController::data_read(std::uint64_t offset, std::size_t length) {
    next_read_offset_ = offset + length;
    mem_limiter_->release(BufferArea::Prefetch, length);
    auto remaining = read_window_end_offset_ > next_read_offset_ ? read_window_end_offset_ - next_read_offset_ : 0;
    auto threshold = std::max<std::size_t>(preferred_read_window_size_ / 2, 1);
    if (remaining >= threshold) return;
    for (;;) {
        if (read_window_end_offset_ >= request_end_offset_) return;
        auto preferred_end = sat_add(next_read_offset_, preferred_read_window_size_);
        auto new_end = std::min(read_window_alignment_config_.align(preferred_end), request_end_offset_);
        // After a scale-down the wanted end may already lie inside the granted window. A grant is
        // not taken back, so there is nothing to send.
        if (new_end <= read_window_end_offset_) return;
        auto increment = static_cast<std::size_t>(new_end - read_window_end_offset_);
        // At the minimum size the reservation is made without asking, beyond the budget if need
        // be, as a refusal here would leave the reader with no way to go on.
        if (preferred_read_window_size_ <= min_read_window_size_) {
            ORVEK_TRACE(kTarget, "sending a read window increment", {{"new_read_window_end_offset", new_end}});
            mem_limiter_->reserve(BufferArea::Prefetch, increment);
            increment_read_window(increment);
            return;
        }
        if (mem_limiter_->try_reserve(BufferArea::Prefetch, increment)) {
            ORVEK_TRACE(kTarget, "sending a read window increment", {{"new_read_window_end_offset", new_end}});
            increment_read_window(increment);
            return;
        }
        scale_down();
    }
}

void BackpressureController::increment_read_window(std::size_t len) {
    auto prev_end = read_window_end_offset_;
    auto next_end = prev_end + len;
    ORVEK_TRACE(kTarget, "incrementing read window",
                {{"next_read_offset", next_read_offset_},
                 {"prev_window_end_offset", prev_end},
                 {"next_window_end_offset", next_end},
                 {"len", len}});
    if (read_window_updater_.send(len)) ORVEK_TRACE(kTarget, "read window incrementing queue is already closed");
    // The reservation stays with the controller whether or not the task is still there.
    read_window_end_offset_ = next_end;
}

// Raises only the target; the memory is reserved later, when data_read extends the window. Growth
// is skipped if the extra bytes are not available now: going from 8 MiB to 16 MiB needs 8 MiB
// free.
void BackpressureController::scale_up() {
    if (preferred_read_window_size_ >= max_read_window_size_) return;
    auto new_size = sat_mul(preferred_read_window_size_, read_window_size_multiplier_);
    new_size = std::min(std::max(new_size, min_read_window_size_), max_read_window_size_);
    if (mem_limiter_->available_mem() < new_size - preferred_read_window_size_) return;
    ORVEK_TRACE(kTarget, "scaled up preferred read window",
                {{"prev_size", log::Display{human_size(preferred_read_window_size_)}},
                 {"new_size", log::Display{human_size(new_size)}}});
    preferred_read_window_size_ = new_size;
    metrics::histogram("prefetch.window_after_increase_mib")
        .record(static_cast<double>(new_size / static_cast<std::size_t>(kMiB)));
}

void BackpressureController::scale_down() {
    if (preferred_read_window_size_ <= min_read_window_size_) return;
    auto new_size = preferred_read_window_size_ / read_window_size_multiplier_;
    new_size = std::min(std::max(new_size, min_read_window_size_), max_read_window_size_);
    ORVEK_TRACE(kTarget, "scaled down read window",
                {{"current_size", log::Display{human_size(preferred_read_window_size_)}},
                 {"new_size", log::Display{human_size(new_size)}}});
    preferred_read_window_size_ = new_size;
    metrics::histogram("prefetch.window_after_decrease_mib")
        .record(static_cast<double>(new_size / static_cast<std::size_t>(kMiB)));
}

std::string BackpressureController::debug_string() const {
    return fmt::format(
        "BackpressureController {{ read_window_updater: UnboundedSender {{ .. }}, preferred_read_window_size: {}, "
        "min_read_window_size: {}, max_read_window_size: {}, read_window_size_multiplier: {}, "
        "read_window_end_offset: {}, next_read_offset: {}, request_end_offset: {}, mem_limiter: MemoryLimiter {{ "
        "mem_limit: {}, mem_reserved: {}, additional_mem_reserved: {} }}, read_window_alignment_config: {} }}",
        preferred_read_window_size_, min_read_window_size_, max_read_window_size_, read_window_size_multiplier_,
        read_window_end_offset_, next_read_offset_, request_end_offset_, mem_limiter_->mem_limit(),
        mem_limiter_->mem_reserved(), mem_limiter_->additional_mem_reserved(), read_window_alignment_config_.debug_string());
}

// Returns the new window end, or no value when the offset is already inside the window and no
// increment has arrived. Otherwise it waits until the window passes the offset or reaches the
// request's end, and fails once the controller's channel is closed. A window already at the
// request's end returns at once, since no more increments are due.
boost::asio::awaitable<std::expected<std::optional<std::uint64_t>, PrefetchReadError>>
BackpressureLimiter::wait_for_read_window_increment(std::uint64_t offset) {
    using Result = std::expected<std::optional<std::uint64_t>, PrefetchReadError>;
    if (read_window_end_offset_ > offset) {
        auto sum = try_recv_drain(read_window_increment_queue_);
        if (sum == 0) co_return Result(std::nullopt);
        read_window_end_offset_ += sum;
        co_return Result(read_window_end_offset_);
    }
    while (read_window_end_offset_ <= offset && read_window_end_offset_ < request_end_offset_) {
        ORVEK_TRACE(kTarget, "blocking for read window increment",
                    {{"desired_offset", offset}, {"current_offset", read_window_end_offset_}});
        auto first = co_await read_window_increment_queue_.recv();
        if (!first) co_return std::unexpected(PrefetchReadError::read_window_increment());
        // Increments queued behind the first are taken with it: a window ending at 8 that receives
        // 4, with 2 and 6 queued, moves to 20.
        read_window_end_offset_ += *first + try_recv_drain(read_window_increment_queue_);
    }
    co_return Result(read_window_end_offset_);
}

}  // namespace orvek_fs::prefetch::backpressure_controller
