// Parts, the part queue and the read-window controller of one request.

#include "prefetch_fixture.hpp"

#include "orvek_fs/prefetch/backpressure_controller.hpp"
#include "orvek_fs/prefetch/part.hpp"
#include "orvek_fs/prefetch/part_queue.hpp"

namespace orvek_fs_test {
namespace {

using namespace orvek_fs::prefetch;
using orvek_fs::ChecksummedBytes;
using orvek_fs::mem_limiter::BufferArea;
using orvek_client::object_client::ETag;

// The quotes belong to the etag, which is why they appear escaped in the expected error text
// below.
const ObjectId kId("key", ETag::from_str("\"e\""));

Part part_at(std::uint64_t offset, std::string data) {
    return Part(kId, offset, ChecksummedBytes(orvek_base::Bytes::from_string(std::move(data))), PartSource::S3);
}

class BackpressureTest : public PrefetchTest {
protected:
    // The multiplier of 2 and the disabled alignment keep the expected offsets exact: a new window
    // end is simply the read position plus the preferred size, capped at the request end.
    BackpressureConfig config(std::uint64_t start, std::uint64_t end, std::size_t initial, std::size_t min = 10,
                              std::size_t max = 1000) {
        return BackpressureConfig{.initial_read_window_size = initial,
                                  .min_read_window_size = min,
                                  .max_read_window_size = max,
                                  .read_window_size_multiplier = 2,
                                  .request_start = start,
                                  .request_end = end,
                                  .read_window_alignment_config = ReadWindowAlignmentConfig::disable()};
    }
    // A failed assertion leaves only this helper; the calling test goes on.
    void feed(BackpressureController& c, BackpressureFeedbackEvent e) { ASSERT_TRUE(run(c.send_feedback(e))); }
    // Counts log records since the test began, so it sums over every controller the test has
    // created.
    std::size_t increments_sent() const { return logs->find("incrementing read window").size(); }
};

TEST_F(BackpressureTest, PartsSplitAndCheckWithoutCopying) {
    auto p = part_at(100, "0123456789");
    // The head keeps bytes 100 to 103 and the tail starts at 104.
    auto tail = p.split_off(4);
    EXPECT_EQ(p.len(), 4u);
    EXPECT_EQ(tail.offset(), 104u);
    EXPECT_EQ(p.into_bytes(kId, 100)->into_bytes()->to_string(), "0123");
    // The tail's data begins exactly four bytes after the head's, which holds only if both still
    // point into one buffer.
    EXPECT_EQ(tail.into_bytes(kId, 104)->into_bytes()->data(), p.into_bytes(kId, 100)->into_bytes()->data() + 4);

    auto wrong_offset = tail.check(kId, 105);
    ASSERT_FALSE(wrong_offset);
    EXPECT_EQ(wrong_offset.error().to_string(), "wrong part offset: actual=104, requested=105");
    // Same key but another etag means another version of the object. The offset is right, so only
    // the id can cause the error.
    auto other = ObjectId("key", ETag::from_str("\"f\""));
    auto wrong_id = tail.into_bytes(other, 104);
    ASSERT_FALSE(wrong_id);
    EXPECT_EQ(wrong_id.error().kind(), PartOperationError::Kind::IdMismatch);
    EXPECT_EQ(wrong_id.error().to_string(),
              "wrong part id: actual=ObjectId { key: \"key\", etag: ETag(\"\\\"e\\\"\") }, requested=ObjectId { key: "
              "\"key\", etag: ETag(\"\\\"f\\\"\") }");
}

TEST_F(BackpressureTest, Alignment) {
    auto a = ReadWindowAlignmentConfig::align_to_part_size(1000, 100);
    // 1050 lies between steps of 100 and goes up to 1100; 1100 is already on a step and stays.
    EXPECT_EQ(a.align(1050), 1100u);
    EXPECT_EQ(a.align(1100), 1100u);
    EXPECT_EQ(a.align(900), 900u);
    EXPECT_EQ(a.align(1000), 1000u);
    EXPECT_EQ(ReadWindowAlignmentConfig::disable().align(1050), 1050u);
    // The next step of 100 would lie past the 64-bit range, so the result stops at the maximum
    // instead of wrapping round to a small offset.
    EXPECT_EQ(a.align(UINT64_MAX - 5), UINT64_MAX);
}

TEST_F(BackpressureTest, DataReadReleasesAndIncrementsOnlyBelowHalfTheWindow) {
    // The first window, 0 to 100, is reserved as soon as the controller is made.
    auto [c, l] = new_backpressure_controller(config(0, 1000, 100), limiter);
    EXPECT_EQ(limiter->mem_reserved(), 100u);
    feed(c, BackpressureFeedbackEvent::data_read(0, 50));  // 50 ahead: enough
    EXPECT_EQ(increments_sent(), 0u);
    EXPECT_EQ(limiter->mem_reserved(), 50u);
    // With 51 bytes read, 49 of the 100 are left, which is under half. The end moves to 51 + 100 =
    // 151, and the 51 bytes added bring the reservation from 49 back to 100.
    feed(c, BackpressureFeedbackEvent::data_read(50, 1));  // 49 ahead: below half
    EXPECT_EQ(c.read_window_end_offset(), 151u);
    EXPECT_EQ(limiter->mem_reserved(), 100u);
    // The task collects the queued increment without waiting.
    auto end = run(l.wait_for_read_window_increment(10));
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, std::optional<std::uint64_t>(151));
    // The window already reaches past 10 and the one increment has been taken, so the call returns
    // at once with no value instead of waiting.
    EXPECT_EQ(*run(l.wait_for_read_window_increment(10)), std::nullopt);
}

TEST_F(BackpressureTest, SmallPreferredWindowIncrementsAtTheWindowEnd) {
    // Half of a one-byte window rounds down to 0, and nothing can be below that. The window must
    // still move once it is used up: 1 read + 1 preferred gives 2.
    auto [c, l] = new_backpressure_controller(config(0, 100, 1, 0, 1), limiter);
    feed(c, BackpressureFeedbackEvent::data_read(0, 1));
    EXPECT_EQ(c.read_window_end_offset(), 2u);
    // At the request end nothing more is sent.
    auto [c2, l2] = new_backpressure_controller(config(0, 10, 100), limiter);
    EXPECT_EQ(c2.read_window_end_offset(), 10u);
    feed(c2, BackpressureFeedbackEvent::data_read(0, 9));
    EXPECT_EQ(c2.read_window_end_offset(), 10u);
    // The one increment comes from the first controller; the second added none.
    EXPECT_EQ(increments_sent(), 1u);
}

TEST_F(BackpressureTest, RefusedIncrementsShrinkTheWindowThenAreForced) {
    auto tight = MemoryLimiter::make(orvek_fs::memory::PagedPool::new_with_candidate_sizes({}), 128 * MiB);
    auto cfg = config(0, 100'000, 800, 100, 1000);
    auto [c, l] = new_backpressure_controller(cfg, tight);
    // Leaves 100 bytes ahead, below half of 800. The ends tried are 700 + 800 = 1500, then 1100
    // and 900, each refused and followed by halving the window.
    feed(c, BackpressureFeedbackEvent::data_read(0, 700));
    // 800 -> 400 -> 200 -> 100 (the minimum), then reserved regardless of the budget.
    EXPECT_EQ(metrics->histogram("prefetch.window_after_decrease_mib"), (std::vector<double>{0, 0, 0}));
    EXPECT_EQ(c.preferred_read_window_size(), 100u);
    EXPECT_EQ(c.read_window_end_offset(), 800u);  // 700 + 100 does not pass 800: nothing sent
    // 760 bytes are read and 40 are left, below half of 100. At the minimum size the increment is
    // no longer refused: the end becomes 760 + 100 = 860 and the reservation goes from 40 to 100.
    feed(c, BackpressureFeedbackEvent::data_read(700, 60));
    EXPECT_EQ(c.read_window_end_offset(), 860u);
    EXPECT_EQ(tight->mem_reserved(), 100u);
    EXPECT_EQ(logs->find("scaled down read window").size(), 3u);
    EXPECT_EQ(*logs->find("scaled down read window")[0].field("current_size"), "800 B");
}

TEST_F(BackpressureTest, ScaleUpStaysWithinBoundsAndTheBudget) {
    auto cfg = config(0, 100'000, 300, 100, 1000);
    cfg.read_window_size_multiplier = 1;  // behaves as 2
    auto [c, l] = new_backpressure_controller(cfg, limiter);
    feed(c, BackpressureFeedbackEvent::part_queue_stall());
    EXPECT_EQ(c.preferred_read_window_size(), 600u);
    feed(c, BackpressureFeedbackEvent::part_queue_stall());
    // Doubling 600 would give 1200, so the maximum of 1000 applies. The next stall changes nothing
    // and logs nothing, hence two records for three stalls.
    EXPECT_EQ(c.preferred_read_window_size(), 1000u);
    feed(c, BackpressureFeedbackEvent::part_queue_stall());
    EXPECT_EQ(c.preferred_read_window_size(), 1000u);
    EXPECT_EQ(logs->find("scaled up preferred read window").size(), 2u);
    // Scaling up reserves nothing.
    EXPECT_EQ(limiter->mem_reserved(), 300u);

    // This limiter has no room for a larger window, so a stall leaves the preferred size at 300.
    auto none = MemoryLimiter::make(orvek_fs::memory::PagedPool::new_with_candidate_sizes({}), 128 * MiB);
    auto [c2, l2] = new_backpressure_controller(config(0, 100'000, 300, 100, 1000), none);
    feed(c2, BackpressureFeedbackEvent::part_queue_stall());
    EXPECT_EQ(c2.preferred_read_window_size(), 300u);
}

TEST_F(BackpressureTest, TaskWaitsForTheWindowUntilTheControllerGoes) {
    // The optional lets the test destroy the controller at a chosen point while its counterpart l
    // stays alive.
    std::optional<BackpressureController> c;
    auto [controller, l] = new_backpressure_controller(config(0, 1000, 100), limiter);
    c.emplace(std::move(controller));
    // The window ends at exactly 100, and the wait is for an end beyond the given offset, so the
    // task parks.
    auto waiting = start(l.wait_for_read_window_increment(100));
    EXPECT_FALSE(ready(waiting));
    // 10 bytes are left, so the end moves to 90 + 100 = 190, which wakes the task.
    feed(*c, BackpressureFeedbackEvent::data_read(0, 90));
    drive();
    ASSERT_TRUE(ready(waiting));
    EXPECT_EQ(**waiting.get(), std::optional<std::uint64_t>(190));

    // Waiting for the request end returns once the window reaches it.
    auto [c2, l2] = new_backpressure_controller(config(0, 150, 100), limiter);
    // 500 lies past the request end at 150, so no window could ever exceed it. After 60 bytes the
    // new end, 160, is cut to 150, and reaching the request end is enough to return.
    auto to_end = start(l2.wait_for_read_window_increment(500));
    feed(c2, BackpressureFeedbackEvent::data_read(0, 60));
    drive();
    ASSERT_TRUE(ready(to_end));
    EXPECT_EQ(**to_end.get(), std::optional<std::uint64_t>(150));

    // The reader went away.
    auto orphaned = start(l.wait_for_read_window_increment(500));
    EXPECT_FALSE(ready(orphaned));
    c.reset();
    drive();
    ASSERT_TRUE(ready(orphaned));
    auto r = *orphaned.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), PrefetchReadError::Kind::ReadWindowIncrement);
}

TEST_F(BackpressureTest, ControllerDropReleasesTheUnconsumedWindow) {
    {
        // The window runs from 1000 to 1500. Reading 100 bytes leaves 400 reserved and more than
        // half the window ahead, so no increment blurs the count; leaving the block must return
        // exactly those 400.
        auto [c, l] = new_backpressure_controller(config(1000, 2000, 500), limiter);
        feed(c, BackpressureFeedbackEvent::data_read(1000, 100));
        EXPECT_EQ(limiter->mem_reserved(), 400u);
    }
    EXPECT_EQ(limiter->mem_reserved(), 0u);
}

TEST_F(BackpressureTest, QueueSplitsPushesBackAndCountsBytes) {
    auto [queue, producer] = unbounded_part_queue(limiter);
    producer.push(part_at(0, std::string(100, 'a')));
    producer.push(part_at(100, std::string(20, 'b')));
    EXPECT_EQ(queue.bytes_received(), 120u);
    EXPECT_EQ(metrics->gauge("prefetch.bytes_in_queue"), 120.0);

    // Splits the first part: 10 bytes go to the reader and the other 90 stay at the front of the
    // queue.
    auto first = run(queue.read(10));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->len(), 10u);
    EXPECT_EQ(metrics->gauge("prefetch.bytes_in_queue"), 110.0);
    // Asks for 1000 but gets only the 90 left of the first part; a read does not join neighbouring
    // parts.
    auto rest = run(queue.read(1000));
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->offset(), 10u);
    EXPECT_EQ(rest->len(), 90u);

    // Pushed back later part first; read back in ascending order, reserved again.
    ASSERT_TRUE(run(queue.push_front(*rest)));
    ASSERT_TRUE(run(queue.push_front(*first)));
    EXPECT_EQ(limiter->mem_reserved(), 100u);
    EXPECT_EQ(run(queue.read(1000))->offset(), 0u);
    EXPECT_EQ(run(queue.read(1000))->offset(), 10u);
    EXPECT_EQ(run(queue.read(1000))->offset(), 100u);
    EXPECT_EQ(metrics->gauge("prefetch.bytes_in_queue"), 0.0);
    limiter->release(BufferArea::Prefetch, 100);  // the reader's feedback would have done this

    // The task ends: the reader learns it, once.
    producer.push(std::unexpected(PrefetchReadError::terminated_unexpectedly()));
    // The failure arrives through the same queue as the data, after the parts pushed before it.
    auto failed = run(queue.read(10));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), PrefetchReadError::Kind::GetRequestTerminatedUnexpectedly);
}

TEST_F(BackpressureTest, ClosedChannelsEndBothSides) {
    // Holds the queue outside the block, so that the producer alone is destroyed at its end.
    std::optional<PartQueue> queue;
    {
        auto [q, producer] = unbounded_part_queue(limiter);
        queue.emplace(std::move(q));
    }
    // With no producer and nothing queued the read must fail at once; waiting would never end.
    auto gone = run(queue->read(10));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind(), PrefetchReadError::Kind::GetRequestTerminatedUnexpectedly);

    auto [q2, producer2] = unbounded_part_queue(limiter);
    { auto dropped = std::move(q2); }
    // The receiving side is gone, so the part is discarded. The gauge must not keep its 3 bytes,
    // and the event is logged once.
    producer2.push(part_at(0, "abc"));
    EXPECT_EQ(metrics->gauge("prefetch.bytes_in_queue"), 0.0);
    EXPECT_EQ(logs->find("closed channel", "orvek_fs::prefetch::part_queue").size(), 1u);
}

// A queue dropped while it still holds pushed-back parts gives their reservation back.
TEST_F(BackpressureTest, DroppedQueueGivesBackPushedBackParts) {
    {
        auto [queue, producer] = unbounded_part_queue(limiter);
        producer.push(part_at(0, std::string(50, 'x')));
        producer.push(part_at(50, std::string(50, 'y')));
        // Takes only the 50 bytes of the first part, although 100 were asked for.
        auto taken = run(queue.read(100));
        ASSERT_TRUE(taken);
        ASSERT_TRUE(run(queue.push_front(*taken)));
        // Only the pushed-back part is reserved by the queue. The second part was never read, so
        // it adds to the gauge, which shows 100, but not to this figure.
        EXPECT_EQ(limiter->mem_reserved(), 50u);
        EXPECT_EQ(metrics->gauge("prefetch.bytes_in_queue"), 100.0);
    }
    // Dropping the queue must return just the 50 bytes it reserved, while the gauge loses both
    // parts.
    EXPECT_EQ(limiter->mem_reserved(), 0u);
    EXPECT_EQ(metrics->gauge("prefetch.bytes_in_queue"), 0.0);
}

}  // namespace
}  // namespace orvek_fs_test
