/*
 * Fetches an object range from S3 in a background task and hands it to the reader as parts.
 * spawn_get_object_request wires the pieces: the task gets the limiter and the queue's producer,
 * the reader gets the controller and the queue. The task issues ranged GETs, checks and cuts each
 * body part, pushes the pieces and waits for the window to move when it has used it up. Retryable
 * failures resume at the first missing byte within a time budget set for the whole process; a
 * final failure reaches the reader through the queue.
 */
#include "orvek_fs/prefetch/part_stream.hpp"

#include <algorithm>
#include <cassert>
#include <atomic>
#include <limits>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "orvek_base/log.hpp"
#include "orvek_base/metrics.hpp"

namespace orvek_fs::prefetch::part_stream {

namespace asio = boost::asio;
namespace oc = orvek_client::object_client;
namespace log = orvek_base::log;
namespace metrics = orvek_base::metrics;
using namespace std::chrono_literals;

namespace {

constexpr const char* kTarget = "orvek_fs::prefetch::part_stream";

// Loaded anew at each retry decision, so a change also affects streams that are already running.
std::atomic<std::uint64_t> g_read_retry_budget_ms{60'000};

using Outcome = std::expected<void, PrefetchReadError>;

class TimerSleeper final : public Sleeper {
public:
    asio::awaitable<void> sleep(std::chrono::nanoseconds duration) override {
        asio::steady_timer timer(co_await asio::this_coro::executor, duration);
        co_await timer.async_wait(asio::use_awaitable);
    }
};

// Cuts body parts at multiples of the preferred part size and queues them.
struct ClientPartComposer {
    PartQueueProducer part_queue_producer;
    ObjectId object_id;
    std::size_t preferred_part_size;

    // Pieces end at multiples of the preferred size within the object, not within the body: with a
    // size of 8, a body of 20 bytes at offset 5 gives pieces at 5, 8, 16 and 24 of 3, 8, 8 and 1
    // bytes.
    void compose(oc::GetBodyPart body) {
        auto offset = body.offset;
        auto data = std::move(body.data);
        while (!data.empty()) {
            auto to_boundary = preferred_part_size - static_cast<std::size_t>(offset % preferred_part_size);
            auto chunk = data.split_to(std::min(to_boundary, data.size()));
            auto len = chunk.size();
            part_queue_producer.push(Part(object_id, offset, ChecksummedBytes(std::move(chunk)), PartSource::S3));
            offset += len;
        }
    }
};

// Everything one request's task owns. Its coroutines run while it lives in the task's frame.
struct RequestRun {
    oc::SharedObjectClient client;
    std::string bucket;
    RequestRange range;
    std::size_t initial_request_size;
    BackpressureLimiter limiter;
    ClientPartComposer composer;
    std::shared_ptr<Sleeper> sleeper;
    log::Span span;

    void emit(log::Level level, std::string message, std::vector<log::Field> fields = {}) {
        if (!log::level_passes(level) || !log::enabled(level, kTarget)) return;
        // The span is entered for this one synchronous call; held across a co_await, it would also
        // cover whatever else the thread ran in the meantime.
        auto entered = span.enter();
        log::emit(level, kTarget, std::move(message), std::move(fields));
    }

    const std::string& key() const { return composer.object_id.key(); }

    // The first window with one request, the rest with a second once the reader needs it.
    asio::awaitable<Outcome> read_from_client_stream() {
        // One start time serves both requests, so they draw on the same retry budget.
        auto started = orvek_base::mono_now();
        // For a range of 0 to 100 and an initial size of 30, the requests are 0 to 30 and 30 to
        // 100. With an initial size of 0 the first is empty and skipped.
        auto initial_end = range.offset + initial_request_size;
        auto first = range.trim_end(initial_end);
        if (!first.is_empty()) {
            auto r = co_await read_from_request(first.offset, first.end(), started);
            if (!r) co_return r;
        }
        auto second = range.trim_start(initial_end);
        if (second.is_empty()) co_return Outcome{};
        // After an initial request the first window ends exactly where this one starts, so the
        // wait lasts until the controller has extended it. With an initial size of 0 the window
        // already covers one read part and the wait returns at once.
        auto w = co_await limiter.wait_for_read_window_increment(second.offset);
        if (!w) co_return std::unexpected(std::move(w.error()));
        co_return co_await read_from_request(second.offset, second.end(), started);
    }

    // One ranged GET of start..end, resumed from the first missing byte after failures.
    asio::awaitable<Outcome> read_from_request(std::uint64_t start, std::uint64_t end, orvek_base::MonoTime started) {
        auto cursor = start;
        std::uint32_t attempt = 0;
        for (;;) {
            oc::GetObjectParams params;
            params.range = oc::ByteRange{cursor, end};
            // The ETag ties each attempt to the same object content, so a resumed body cannot mix
            // in bytes of a newer version.
            params.if_match = composer.object_id.etag();
            auto response = co_await client->get_object(bucket, key(), std::move(params));
            if (!response) {
                auto e = PrefetchReadError::get_request_failed(std::move(response.error()), bucket, key());
                auto delay = e.is_retryable() ? read_retry_delay(started, attempt + 1) : std::nullopt;
                if (!delay) {
                    emit(log::Level::Error, "GetObject request failed",
                         {{"key", key()}, {"from", cursor}, {"error", log::Display{e.debug_string()}}});
                    co_return std::unexpected(std::move(e));
                }
                ++attempt;
                emit(log::Level::Debug, "GetObject acquire failed; retrying",
                     {{"key", key()}, {"attempt", attempt}, {"from", cursor}, {"e", log::Display{e.debug_string()}}});
                co_await sleeper->sleep(*delay);
                continue;
            }
            auto body = std::move(*response);
            auto window = body->backpressure_handle();
            // Increments already taken from the channel are not sent again, so a new response must
            // be told the full window end, or a resumed body could stall.
            if (window) window->ensure_read_window(limiter.read_window_end_offset());
            std::optional<PrefetchReadError> outcome;
            for (;;) {
                auto item = co_await body->next();
                if (!item) break;
                if (!*item) {
                    outcome = PrefetchReadError::get_request_failed(std::move(item->error()), bucket, key());
                    break;
                }
                auto& part = **item;
                auto length = part.data.size();
                emit(log::Level::Trace, "received GetObject part", {{"offset", part.offset}, {"length", length}});
                metrics::counter("s3.client.total_bytes").increment(length);
                // Only the bytes asked for, at the offset asked for, may reach the reader.
                if (part.offset != cursor) {
                    outcome = PrefetchReadError::wrong_offset(part.offset, cursor);
                    break;
                }
                // The offset is right but the part runs past the range: with the cursor at 90 and
                // an end of 100, a length of 11 is refused and none of it is queued.
                if (length > end - cursor) {
                    outcome = PrefetchReadError::wrong_offset(part.offset + length, end);
                    break;
                }
                cursor = part.offset + length;
                composer.compose(std::move(part));
                // Leaves before the wait below: the first request ends at the end of the first
                // window, where waiting would hold a finished request open until the reader moved
                // on.
                if (cursor == end) break;
                if (cursor > limiter.read_window_end_offset())
                    metrics::histogram("s3.client.read_window_excess_bytes")
                        .record(static_cast<double>(cursor - limiter.read_window_end_offset()));
                auto w = co_await limiter.wait_for_read_window_increment(cursor);
                if (!w) co_return std::unexpected(std::move(w.error()));
                if (*w && window) window->ensure_read_window(**w);
            }
            window.reset();
            body.reset();  // one response at a time, none while backing off
            // A body that stops early without an error counts as truncated, which is a retryable
            // failure.
            if (!outcome && cursor < end) outcome = PrefetchReadError::terminated_unexpectedly();
            if (!outcome) {
                emit(log::Level::Trace, "request finished");
                co_return Outcome{};
            }
            // Attempts are counted over the whole request and not reset by progress, so the pauses
            // keep growing up to their cap.
            auto delay = outcome->is_retryable() && cursor < end ? read_retry_delay(started, attempt + 1)
                                                                 : std::nullopt;
            if (!delay) {
                emit(log::Level::Error, "GetObject body failed",
                     {{"key", key()}, {"resume_from", cursor}, {"error", log::Display{outcome->debug_string()}}});
                co_return std::unexpected(std::move(*outcome));
            }
            ++attempt;
            emit(log::Level::Debug, "GetObject body failed/truncated; resuming",
                 {{"key", key()},
                  {"attempt", attempt},
                  {"resume_from", cursor},
                  {"e", log::Display{outcome->debug_string()}}});
            co_await sleeper->sleep(*delay);
        }
    }
};

asio::awaitable<void> run_request(std::unique_ptr<RequestRun> run) {
    auto outcome = co_await run->read_from_client_stream();
    if (!outcome) {
        run->emit(log::Level::Trace, "part stream task failed", {{"error", log::Display{outcome.error().debug_string()}}});
        // The failure is queued behind the parts already received, so the reader gets those first.
        run->composer.part_queue_producer.push(std::unexpected(std::move(outcome.error())));
    }
    run->emit(log::Level::Trace, "part composer finished");
}

}  // namespace

std::shared_ptr<Sleeper> timer_sleeper() {
    static const auto sleeper = std::make_shared<TimerSleeper>();
    return sleeper;
}

RequestTask ClientPartStream::spawn_get_object_request(RequestTaskConfig config) {
    assert(config.preferred_part_size > 0 && "parts are cut at multiples of the preferred size");
    auto range = config.range;
    // Without an initial request the window opens at one read part. A window of zero would leave
    // the task waiting for an increment that the reader causes only by reading something.
    auto initial_window = config.initial_request_size ? config.initial_request_size : config.read_part_size;
    // Later windows end on part boundaries counted from the start of the second request: offset 0,
    // an initial size of 1 MiB and a part size of 8 MiB give possible ends at 9, 17 and 25 MiB,
    // unless the request ends sooner.
    BackpressureConfig bp{
        .initial_read_window_size = initial_window,
        .min_read_window_size = config.read_part_size,
        .max_read_window_size = config.max_read_window_size,
        .read_window_size_multiplier = config.read_window_size_multiplier,
        .request_start = range.offset,
        .request_end = range.end(),
        .read_window_alignment_config =
            ReadWindowAlignmentConfig::align_to_part_size(range.offset + config.initial_request_size, config.read_part_size),
    };
    auto [controller, limiter] = new_backpressure_controller(bp, mem_limiter_);
    auto [queue, producer] = unbounded_part_queue(mem_limiter_);
    ORVEK_TRACE(kTarget, "spawning request", {{"range", log::Display{range.debug_string()}}});
    auto span = log::span(log::Level::Debug, kTarget, "prefetch", {{"range", log::Display{range.debug_string()}}});
    auto run = std::unique_ptr<RequestRun>(new RequestRun{
        .client = client_,
        .bucket = std::move(config.bucket),
        .range = range,
        .initial_request_size = config.initial_request_size,
        .limiter = std::move(limiter),
        .composer = ClientPartComposer{std::move(producer), std::move(config.object_id), config.preferred_part_size},
        .sleeper = sleeper_,
        .span = std::move(span),
    });
    // Dropping the request stops its task. A run time without a handle cannot abort tasks;
    // the task then ends by itself once the reader's channels close.
    orvek_base::ScopedTask handle;
    if (auto ex = runtime_.runtime_handle())
        handle = orvek_base::ScopedTask(orvek_base::spawn_abortable(*ex, run_request(std::move(run))));
    else
        (void)runtime_.spawn(run_request(std::move(run)));
    return RequestTask::from_handle(std::move(handle), range, std::move(queue), std::move(controller));
}

void set_read_retry_budget(std::chrono::nanoseconds timeout) {
    // Kept in whole milliseconds, rounded down. Anything below one millisecond, negative values
    // included, becomes 0, which turns retries off.
    auto ms = timeout.count() <= 0 ? 0 : static_cast<std::uint64_t>(timeout.count() / 1'000'000);
    g_read_retry_budget_ms.exchange(ms);
}

std::uint64_t read_retry_budget_ms() { return g_read_retry_budget_ms.load(); }

// The pause doubles from 100 ms up to 5 s: attempts 1, 2 and 6 wait 100 ms, 200 ms and 3.2 s,
// attempt 7 and later ones 5 s. No value means give up, which also happens when the pause would
// not end before the budget does: with a budget of 60 s and 58 s gone, attempt 7 is refused.
std::optional<std::chrono::nanoseconds> read_retry_delay(orvek_base::MonoTime started, std::uint32_t attempt) {
    auto budget_ms = g_read_retry_budget_ms.load();
    auto now = orvek_base::mono_now();
    auto elapsed = now > started ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - started)
                                 : std::chrono::nanoseconds(0);
    // A budget beyond what nanoseconds can hold never runs out.
    constexpr auto kMaxMs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000);
    auto budget = budget_ms > kMaxMs ? std::chrono::nanoseconds::max()
                                     : std::chrono::nanoseconds(std::chrono::milliseconds(budget_ms));
    if (elapsed > budget) return std::nullopt;
    auto remaining = budget - elapsed;
    // Attempt 0 counts as 1, and the limit of 16 keeps the shift and the product in range after
    // many failures.
    auto exponent = std::min<std::uint32_t>(std::max<std::uint32_t>(attempt, 1) - 1, 16);
    auto delay = std::min<std::chrono::nanoseconds>(100ms * (1LL << exponent), 5s);
    if (delay < remaining) return delay;
    return std::nullopt;
}

}  // namespace orvek_fs::prefetch::part_stream
