#pragma once
// The producer side of prefetching: a task per request that fetches a byte range of one
// object version with ranged GETs, never past the read window the reader has granted, cuts
// the body into parts and queues them. A broken or truncated transfer resumes from the first
// missing byte, with back-off, within the process-wide read-retry budget.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "orvek_fs/mem_limiter/mem_limiter.hpp"
#include "orvek_base/clock.hpp"
#include "orvek_base/runtime.hpp"
#include "orvek_client/object_client.hpp"
#include "orvek_fs/object.hpp"
#include "orvek_fs/prefetch/task.hpp"

namespace orvek_fs::prefetch::part_stream {

struct RequestTaskConfig {
    std::string bucket;
    ObjectId object_id;
    RequestRange range;
    // The client's part size: the smallest read window and the unit window ends round to.
    std::size_t read_part_size = 0;
    // Parts are cut at multiples of this size (counted from offset 0); greater than 0.
    std::size_t preferred_part_size = 0;
    // Length of the first GET, and the initial read window.
    std::size_t initial_request_size = 0;
    std::size_t max_read_window_size = 0;
    std::size_t read_window_size_multiplier = 2;
};

// Waits between retries. Tests replace it so that back-off moves the manual clock instead of
// taking real time.
class Sleeper {
public:
    virtual ~Sleeper() = default;
    virtual boost::asio::awaitable<void> sleep(std::chrono::nanoseconds duration) = 0;
};
// A timer on the caller's executor; honours cancellation.
std::shared_ptr<Sleeper> timer_sleeper();

// A source of request tasks.
class ObjectPartStream {
public:
    virtual ~ObjectPartStream() = default;
    // Starts the task and returns at once.
    virtual RequestTask spawn_get_object_request(RequestTaskConfig config) = 0;
    virtual const orvek_client::object_client::ObjectClient& client() const = 0;
};

class PartStream {
public:
    explicit PartStream(std::shared_ptr<ObjectPartStream> inner) : inner_(std::move(inner)) {}
    RequestTask spawn_get_object_request(RequestTaskConfig config) const {
        return inner_->spawn_get_object_request(std::move(config));
    }
    const orvek_client::object_client::ObjectClient& client() const { return inner_->client(); }

private:
    std::shared_ptr<ObjectPartStream> inner_;
};

class ClientPartStream final : public ObjectPartStream {
public:
    ClientPartStream(orvek_base::Runtime runtime, orvek_client::object_client::SharedObjectClient client,
                     mem_limiter::SharedMemoryLimiter mem_limiter, std::shared_ptr<Sleeper> sleeper = timer_sleeper())
        : runtime_(std::move(runtime)), client_(std::move(client)), mem_limiter_(std::move(mem_limiter)),
          sleeper_(std::move(sleeper)) {}

    RequestTask spawn_get_object_request(RequestTaskConfig config) override;
    const orvek_client::object_client::ObjectClient& client() const override { return *client_; }

private:
    orvek_base::Runtime runtime_;
    orvek_client::object_client::SharedObjectClient client_;
    mem_limiter::SharedMemoryLimiter mem_limiter_;
    std::shared_ptr<Sleeper> sleeper_;
};

// Sets the read-retry budget of the process, in whole milliseconds.
void set_read_retry_budget(std::chrono::nanoseconds timeout);
std::uint64_t read_retry_budget_ms();
// The back-off before retry number `attempt` of a task started at `started`: 100 ms doubling
// up to 5 s; none once it would not end within the budget.
std::optional<std::chrono::nanoseconds> read_retry_delay(orvek_base::MonoTime started, std::uint32_t attempt);

}  // namespace orvek_fs::prefetch::part_stream

namespace orvek_fs::prefetch {
using part_stream::ClientPartStream;
using part_stream::ObjectPartStream;
using part_stream::PartStream;
using part_stream::RequestTaskConfig;
}  // namespace orvek_fs::prefetch
