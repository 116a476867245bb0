#pragma once
// One in-flight ranged request as its reader sees it: the running task, the part queue it
// fills, and the controller of its read window. Dropping it stops the task and gives back
// the memory the request holds.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvek_base/runtime.hpp"
#include "orvek_fs/prefetch/backpressure_controller.hpp"
#include "orvek_fs/prefetch/error.hpp"
#include "orvek_fs/prefetch/part.hpp"
#include "orvek_fs/prefetch/part_queue.hpp"

namespace orvek_fs::prefetch {

// A byte range of an object of `object_size` bytes.
struct RequestRange {
    std::size_t object_size = 0;
    std::uint64_t offset = 0;
    std::size_t size = 0;

    std::uint64_t end() const noexcept { return offset + size; }
    bool is_empty() const noexcept { return size == 0; }
    // The bytes from `start_offset` on.
    RequestRange trim_start(std::uint64_t start_offset) const;
    // The bytes before `end_offset`.
    RequestRange trim_end(std::uint64_t end_offset) const;
    // "0..1048576 out of 5000000"
    std::string debug_string() const;
    friend bool operator==(const RequestRange&, const RequestRange&) = default;
};

namespace task {

class RequestTask {
public:
    static RequestTask from_handle(orvek_base::ScopedTask task_handle, RequestRange range, PartQueue part_queue,
                                   BackpressureController backpressure_controller);
    RequestTask(RequestTask&&) noexcept = default;
    RequestTask& operator=(RequestTask&&) = delete;

    // The next part of at most `length` bytes, reported to the window as consumed.
    boost::asio::awaitable<std::expected<Part, PrefetchReadError>> read(std::size_t length);
    // Puts parts taken earlier back in front of the queue; `parts` in ascending offset order.
    boost::asio::awaitable<std::expected<void, PrefetchReadError>> push_front(std::vector<Part> parts);

    // The offset up to which data has arrived.
    std::uint64_t available_offset() const { return range_.offset + part_queue_.bytes_received(); }
    std::uint64_t read_window_end_offset() const { return backpressure_controller_.read_window_end_offset(); }
    // Bytes of the range not yet handed to the reader.
    std::size_t remaining() const noexcept { return remaining_; }
    const RequestRange& range() const noexcept { return range_; }
    const BackpressureController& backpressure_controller() const noexcept { return backpressure_controller_; }

private:
    RequestTask(orvek_base::ScopedTask task_handle, RequestRange range, PartQueue part_queue,
                BackpressureController backpressure_controller)
        : task_handle_(std::move(task_handle)), remaining_(range.size), range_(range),
          part_queue_(std::move(part_queue)), backpressure_controller_(std::move(backpressure_controller)) {}

    // Destroyed last: the controller and the queue first give back their memory.
    orvek_base::ScopedTask task_handle_;
    std::size_t remaining_;
    RequestRange range_;
    PartQueue part_queue_;
    BackpressureController backpressure_controller_;
};

}  // namespace task

using task::RequestTask;

}  // namespace orvek_fs::prefetch
