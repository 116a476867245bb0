// Request tasks: ranged GETs cut into parts, under the read window, resumed after failures.

#include "prefetch_fixture.hpp"

#include "orvek_fs/prefetch/task.hpp"

namespace orvek_fs_test {
namespace {

using namespace orvek_fs::prefetch;
using namespace orvek_fs::prefetch::part_stream;
using orvek_client::S3RequestError;
using orvek_client::object_client::GetObjectError;

// Drives the request task directly, on a fake client with a test clock and sleeper, and checks
// which ranges it asks for, how the bytes are cut into parts and what happens after failures. A
// test adds an object, calls `spawn` to start a task over a range of it, then reads through
// `drain` or single `read` calls. Reading is what moves the window forward and so lets later
// requests or body parts through. Recorded requests, log records, delays and reserved memory then
// show what the task did. Failures are armed before or after `spawn` depending on whether the GET
// itself or its body should break.
class PartStreamTest : public PrefetchTest {
protected:
    // The retry budget is set through a free function and outlives the fixture, so a test that
    // shortens it would otherwise change the retries of the tests run after it.
    ~PartStreamTest() override { set_read_retry_budget(60s); }

    RequestTask spawn(const ObjectId& id, std::uint64_t offset, std::size_t size, std::size_t object_size,
                      std::size_t initial_request_size, std::size_t preferred_part_size = 8) {
        auto task = part_stream().spawn_get_object_request(RequestTaskConfig{
            .bucket = bucket,
            .object_id = id,
            .range = RequestRange{object_size, offset, size},
            .read_part_size = client->read_part_size(),
            .preferred_part_size = preferred_part_size,
            .initial_request_size = initial_request_size,
            .max_read_window_size = 1024,
            .read_window_size_multiplier = 2,
        });
        // Runs the task as far as it gets without a reader, so a caller can check the first GET,
        // or replace the object, as soon as this returns.
        drive();
        return task;
    }

    // Keeps what arrived before an error next to the error itself, so a test can check that a late
    // failure does not lose earlier bytes.
    struct Drained {
        std::vector<std::pair<std::uint64_t, std::size_t>> parts;
        std::string data;
        std::optional<PrefetchReadError> error;
    };
    // Reads until the range is delivered or an error comes.
    Drained drain(RequestTask& task, std::size_t length = SIZE_MAX) {
        Drained out;
        while (task.remaining() > 0) {
            // `length` is an upper limit: a read stops at the end of the current part, so even
            // SIZE_MAX yields one part per turn.
            auto part = run(task.read(length));
            if (!part) {
                out.error = part.error();
                break;
            }
            out.parts.emplace_back(part->offset(), part->len());
            out.data += part->into_bytes(part->id(), part->offset())->into_bytes()->to_string();
        }
        return out;
    }

    std::vector<std::string> window_ends() const {
        std::vector<std::string> out;
        for (const auto& r : logs->find("incrementing read window")) out.push_back(*r.field("next_window_end_offset"));
        return out;
    }
};

TEST_F(PartStreamTest, RangeHelpers) {
    RequestRange r{5'000'000, 0, 1'048'576};
    EXPECT_EQ(r.debug_string(), "0..1048576 out of 5000000");
    RequestRange mid{100, 10, 50};
    // The range covers 10..60, so starting at 30 leaves 30 bytes. A cut outside the range either
    // changes nothing or leaves it empty, depending on the side.
    EXPECT_EQ(mid.trim_start(30), (RequestRange{100, 30, 30}));
    EXPECT_EQ(mid.trim_start(5), mid);
    EXPECT_TRUE(mid.trim_start(90).is_empty());
    EXPECT_EQ(mid.trim_end(30), (RequestRange{100, 10, 20}));
    EXPECT_TRUE(mid.trim_end(0).is_empty());
    EXPECT_EQ(mid.trim_end(90), mid);
}

TEST_F(PartStreamTest, PartsAreCutAtMultiplesOfThePreferredSize) {
    auto data = pattern(40);
    auto id = add("k", data);
    // Cuts follow object offsets and not the range start: 5..8, 8..16, 16..24 and 24..25, so the
    // first and last parts are short.
    auto task = spawn(id, 5, 20, 40, 100);
    auto got = drain(task);
    EXPECT_FALSE(got.error);
    EXPECT_EQ(got.parts, (std::vector<std::pair<std::uint64_t, std::size_t>>{{5, 3}, {8, 8}, {16, 8}, {24, 1}}));
    EXPECT_EQ(got.data, data.substr(5, 20));
    // A range within the first window: one request.
    EXPECT_EQ(get_ranges(), (std::vector<std::string>{"5-25"}));
    EXPECT_EQ(metrics->counter("s3.client.total_bytes"), 20u);
}

TEST_F(PartStreamTest, SecondRequestWaitsUntilTheReaderNeedsIt) {
    client = make_client(16);
    auto data = pattern(100);
    auto id = add("k", data);
    auto task = spawn(id, 0, 100, 100, 30);
    EXPECT_EQ(get_ranges(), (std::vector<std::string>{"0-30"}));
    // Leaves 22 of the 30 window bytes ahead, more than half (15), so no second request goes out
    // yet.
    ASSERT_TRUE(run(task.read(10)));  // one part of 8
    EXPECT_EQ(get_ranges().size(), 1u);
    ASSERT_TRUE(run(task.read(8)));
    // 14 ahead is under half the window: the window moves to 46 and the rest is requested.
    EXPECT_EQ(get_ranges(), (std::vector<std::string>{"0-30", "30-100"}));
    // Reads of 7 don't line up with parts of 8, so parts are split between reads and must still
    // join without gaps.
    auto rest = drain(task, 7);
    EXPECT_EQ(rest.data, data.substr(16));
}

TEST_F(PartStreamTest, WithoutAnInitialRequestOneRequestCoversTheRange) {
    client = make_client(16);
    auto data = pattern(100);
    auto id = add("k", data);
    auto task = spawn(id, 10, 90, 100, 0);
    EXPECT_EQ(get_ranges(), (std::vector<std::string>{"10-100"}));
    auto got = drain(task, 8);
    EXPECT_EQ(got.data, data.substr(10));
    // Window ends at whole read parts from the range start.
    EXPECT_EQ(window_ends(), (std::vector<std::string>{"42", "58", "74", "90", "100"}));
    // The task is still alive here, so the memory must come back through delivery and not through
    // its destruction.
    EXPECT_EQ(limiter->mem_reserved(), 0u);
}

TEST_F(PartStreamTest, RetryRule) {
    // Takes the client error by value so that both request errors and GetObject service errors
    // convert to it.
    auto get_failed = [](orvek_client::object_client::ObjectClientError<GetObjectError> e) {
        return PrefetchReadError::get_request_failed(std::move(e), "b", "k").is_retryable();
    };
    auto status = [](int code) { return S3RequestError::response_error({code, "Code", "message"}); };
    EXPECT_FALSE(get_failed(status(403)));
    EXPECT_FALSE(get_failed(status(404)));
    EXPECT_TRUE(get_failed(status(429)));
    EXPECT_TRUE(get_failed(status(500)));
    EXPECT_TRUE(get_failed(status(503)));
    EXPECT_TRUE(get_failed(S3RequestError::throttled()));
    EXPECT_TRUE(get_failed(S3RequestError::internal_text("connection reset")));
    EXPECT_TRUE(get_failed(S3RequestError::request_canceled()));
    EXPECT_FALSE(get_failed(GetObjectError::PreconditionFailed));
    EXPECT_FALSE(get_failed(GetObjectError::NoSuchKey));
    // A body that ends early may be resumed, while a wrong offset or a window error would not be
    // cured by asking again.
    EXPECT_TRUE(PrefetchReadError::terminated_unexpectedly().is_retryable());
    EXPECT_FALSE(PrefetchReadError::wrong_offset(1, 0).is_retryable());
    EXPECT_FALSE(PrefetchReadError::read_window_increment().is_retryable());
    EXPECT_FALSE(PrefetchReadError::backpressure_precondition_failed().is_retryable());

    auto meta = PrefetchReadError::get_request_failed(status(503), "bucket", "dir/key").metadata();
    EXPECT_EQ(meta.error_code, "error.client");
    EXPECT_EQ(meta.s3_bucket_name, "bucket");
    EXPECT_EQ(meta.s3_object_key, "dir/key");
    EXPECT_EQ(meta.client_error_meta.http_code, 503);
}

TEST_F(PartStreamTest, RetryDelaysDoubleUpToFiveSecondsWithinTheBudget) {
    set_read_retry_budget(60s);
    auto started = orvek_base::mono_now();
    struct Case {
        std::uint32_t attempt;
        std::chrono::milliseconds delay;
    };
    // The delay is 100 ms doubled for each attempt after the first, so attempt 6 gives 3200 ms and
    // attempt 7 would give 6400 ms but is capped at 5 s. Attempt 0 counts as 1. At attempt 40
    // plain doubling would overflow 64-bit nanoseconds, and the cap must still hold.
    for (auto c : {Case{0, 100ms}, Case{1, 100ms}, Case{2, 200ms}, Case{6, 3200ms}, Case{7, 5000ms}, Case{40, 5000ms}})
        EXPECT_EQ(read_retry_delay(started, c.attempt), std::optional<std::chrono::nanoseconds>(c.delay)) << c.attempt;
    // Leaves 200 ms of the 60 s: a delay of 100 ms fits, one of 200 ms does not.
    clock->advance(59'800ms);
    EXPECT_EQ(read_retry_delay(started, 1), std::optional<std::chrono::nanoseconds>(100ms));
    EXPECT_EQ(read_retry_delay(started, 2), std::nullopt);
    clock->advance(100ms);  // exactly what remains is not enough
    EXPECT_EQ(read_retry_delay(started, 1), std::nullopt);
    // Now 61.9 s have passed; a negative remainder must also mean no retry.
    clock->advance(2s);
    EXPECT_EQ(read_retry_delay(started, 1), std::nullopt);

    set_read_retry_budget(1500ms);
    EXPECT_EQ(read_retry_budget_ms(), 1500u);
}

TEST_F(PartStreamTest, BrokenBodyResumesFromTheFirstMissingByte) {
    client = make_client(16);
    auto data = pattern(64);
    auto id = add("k", data);
    auto task = spawn(id, 0, 64, 64, 0);
    // Armed after `spawn` has let the first 16 bytes through, so the break comes in the middle of
    // the body and the resumed GET starts at 16.
    client->fail_next(Op::GetObjectBody, 1, S3RequestError::internal_text("connection reset"));
    auto got = drain(task, 16);
    EXPECT_FALSE(got.error);
    EXPECT_EQ(got.data, data);
    EXPECT_EQ(get_ranges(), (std::vector<std::string>{"0-64", "16-64"}));
    EXPECT_EQ(sleeper->delays, (std::vector<std::chrono::nanoseconds>{100ms}));
    auto resumed = logs->find("GetObject body failed/truncated; resuming", "orvek_fs::prefetch::part_stream");
    ASSERT_EQ(resumed.size(), 1u);
    EXPECT_EQ(resumed[0].level, orvek_base::log::Level::Debug);
    EXPECT_EQ(*resumed[0].field("resume_from"), "16");
    EXPECT_EQ(*resumed[0].field("attempt"), "1");
    // Every record of the task sits in its span.
    EXPECT_EQ(resumed[0].spans, (std::vector<std::string>{"prefetch"}));
}

TEST_F(PartStreamTest, RefusalsAreNotRetried) {
    auto data = pattern(64);
    auto id = add("k", data);
    // Armed before `spawn`, so the GET itself is refused and no data arrives.
    client->fail_next(Op::GetObject, 1, S3RequestError::forbidden("denied", {403, "AccessDenied", "denied"}));
    auto task = spawn(id, 0, 64, 64, 16);
    auto got = drain(task);
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->kind(), PrefetchReadError::Kind::GetRequestFailed);
    EXPECT_TRUE(sleeper->delays.empty());
    auto failed = logs->find("GetObject request failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, orvek_base::log::Level::Error);
    EXPECT_EQ(logs->find("part stream task failed").size(), 1u);
    EXPECT_EQ(logs->find("part composer finished").size(), 1u);
}

TEST_F(PartStreamTest, ReplacedObjectFailsTheSecondRequest) {
    auto data = pattern(64);
    auto id = add("k", data);
    auto task = spawn(id, 0, 64, 64, 16);
    // The first request, 0-16, has already been answered from the old object. The second carries
    // the old etag as `if_match`, so it fails instead of mixing bytes of two versions.
    client->add_object("k", pattern(64, 1));
    auto got = drain(task, 8);
    // What was delivered before stays valid.
    EXPECT_EQ(got.data, data.substr(0, 16));
    ASSERT_TRUE(got.error);
    ASSERT_EQ(got.error->kind(), PrefetchReadError::Kind::GetRequestFailed);
    EXPECT_EQ(got.error->get_error()->service_error()->kind(), GetObjectError::PreconditionFailed);
    EXPECT_TRUE(sleeper->delays.empty());
    EXPECT_EQ(*client->requests_of(Op::GetObject)[1].param("if_match"), id.etag().as_str());
}

TEST_F(PartStreamTest, TaskOlderThanTheBudgetDoesNotRetry) {
    set_read_retry_budget(1s);
    client = make_client(16);
    auto id = add("k", pattern(64));
    auto task = spawn(id, 0, 64, 64, 0);
    // The budget counts from the start of the task and not from its first failure, so a throttled
    // body, retryable by its kind, gets no retry after 2 s.
    clock->advance(2s);
    client->fail_next(Op::GetObjectBody, 1, S3RequestError::throttled());
    auto got = drain(task, 16);
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.data.size(), 16u);
    EXPECT_TRUE(sleeper->delays.empty());
    EXPECT_EQ(logs->find("GetObject body failed", "orvek_fs::prefetch::part_stream").size(), 1u);
}

TEST_F(PartStreamTest, DroppingTheRequestEndsItsTask) {
    auto id = add("k", pattern(64));
    // While it backs off.
    sleeper->held = true;
    client->fail_next(Op::GetObject, 1, S3RequestError::throttled());
    {
        auto task = spawn(id, 0, 64, 64, 16);
        EXPECT_EQ(sleeper->sleeping, 1);
    }
    drive();
    sleeper->release();
    drive();
    EXPECT_EQ(client->count(Op::GetObject), 1u);
    EXPECT_EQ(limiter->mem_reserved(), 0u);

    // While it waits for the window.
    client->clear_requests();
    {
        // The first GET covers 16 of 64 bytes and nobody reads, so the task is waiting for the
        // window when it is dropped.
        auto task = spawn(id, 0, 64, 64, 16);
        EXPECT_EQ(client->count(Op::GetObject), 1u);
    }
    drive();
    EXPECT_EQ(client->count(Op::GetObject), 1u);
    // One record for both halves: the first task was throttled before it had a window to wait for.
    EXPECT_EQ(logs->find("blocking for read window increment").size(), 1u);
    EXPECT_EQ(limiter->mem_reserved(), 0u);
}

}  // namespace
}  // namespace orvek_fs_test
