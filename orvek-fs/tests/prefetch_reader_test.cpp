// The per-handle reader: sequential runs, random-read mode, seeks, failures and memory.

#include "prefetch_fixture.hpp"

#include <cstring>

#include "orvek_fs/prefetch/config.hpp"

namespace orvek_fs_test {
namespace {

using namespace orvek_fs::prefetch;
using orvek_client::S3RequestError;

class ReaderTest : public PrefetchTest {
protected:
    using Result = std::expected<orvek_fs::ChecksummedBytes, PrefetchReadError>;

    Result read(PrefetchGetObject& reader, std::uint64_t offset, std::size_t length) {
        return run(reader.read(offset, length));
    }
    // Reads and checks the bytes against the object's.
    void expect_read(PrefetchGetObject& reader, const std::string& data, std::uint64_t offset, std::size_t length) {
        auto r = read(reader, offset, length);
        ASSERT_TRUE(r) << r.error().debug_string();
        auto expected = offset >= data.size() ? 0 : std::min<std::size_t>(length, data.size() - offset);
        ASSERT_EQ(r->len(), expected) << "at " << offset;
        auto bytes = r->into_bytes();
        ASSERT_TRUE(bytes);
        ASSERT_EQ(std::memcmp(bytes->data(), data.data() + offset, expected), 0) << "at " << offset;
    }
    std::uint64_t seek_reservation() const { return 8 * MiB; }  // 1 MiB in whole 8 MiB parts
    // Reads 32 MiB in 512 KiB steps; the window never reaches further than `bound` (plus the
    // read in progress) ahead of the reader.
    void expect_window_within(const PrefetcherConfig& config, std::size_t bound);
};

TEST_F(ReaderTest, SequentialReadGrowsTheWindowWithTwoRequests) {
    auto data = pattern(100 * MiB);
    auto id = add("big", data);
    auto stored = client->object("big")->data;
    {
        auto reader = prefetcher().prefetch(bucket, id, data.size());
        EXPECT_EQ(limiter->mem_reserved(), seek_reservation());
        std::uint64_t peak = 0;
        for (std::uint64_t off = 0; off < data.size(); off += MiB) {
            auto r = read(reader, off, MiB);
            ASSERT_TRUE(r);
            // One part per read, handed out without a copy.
            ASSERT_EQ(r->into_bytes()->data(), stored.data() + off);
            peak = std::max(peak, limiter->mem_reserved());
        }
        EXPECT_EQ(read(reader, data.size(), 10)->len(), 0u);
        EXPECT_EQ(get_ranges(), (std::vector<std::string>{range(0, 64 * MiB), range(64 * MiB, 100 * MiB)}));
        // The request delivered everything and is gone.
        EXPECT_EQ(reader.request(), nullptr);
        EXPECT_EQ(limiter->mem_reserved(), seek_reservation());
        auto grown = metrics->histogram("prefetch.window_after_increase_mib");
        ASSERT_FALSE(grown.empty());
        EXPECT_EQ(grown.front(), 128.0);
        EXPECT_TRUE(std::is_sorted(grown.begin(), grown.end()));
        EXPECT_LE(peak, seek_reservation() + 100 * MiB);
        EXPECT_EQ(metrics->counter("prefetch.reset_state"), 0u);
    }
    EXPECT_EQ(limiter->mem_reserved(), 0u);
    EXPECT_EQ(metrics->histogram("prefetch.contiguous_read_len"), (std::vector<double>{100.0 * MiB}));
}

TEST_F(ReaderTest, ReadsSpanningPartsAreJoined) {
    auto data = pattern(3 * MiB);
    auto id = add("k", data);
    auto reader = prefetcher().prefetch(bucket, id, data.size());
    expect_read(reader, data, 0, 100'000);
    expect_read(reader, data, 100'000, 1'000'000);  // crosses the 1 MiB part boundary
    EXPECT_EQ(reader.preferred_part_size(), 1'000'000u);
    expect_read(reader, data, 1'100'000, 2'000'000);
    EXPECT_EQ(reader.preferred_part_size(), MiB);
    expect_read(reader, data, 3'100'000, 4096);
    EXPECT_EQ(reader.preferred_part_size(), MiB);
    EXPECT_EQ(client->count(Op::GetObject), 1u);
}

// What an open that can write takes for a jump, and starts the fill of its version at: reads
// a kernel's read-ahead sends a little out of order, and reads back into what was just read,
// are no jump; a read far ahead or further back than the reader kept is.
TEST_F(ReaderTest, ReadsOutOfOrderByAFewReadAheadsAreNoJump) {
    auto data = pattern(64 * MiB);
    auto id = add("k", data);
    auto reader = prefetcher().prefetch(bucket, id, data.size());
    EXPECT_FALSE(reader.jumps_to(0));
    EXPECT_FALSE(reader.jumps_to(256 * KiB));
    EXPECT_TRUE(reader.jumps_to(10 * MiB));
    expect_read(reader, data, 0, 128 * KiB);
    expect_read(reader, data, 128 * KiB, 128 * KiB);
    EXPECT_FALSE(reader.jumps_to(256 * KiB));
    EXPECT_FALSE(reader.jumps_to(512 * KiB)) << "a read-ahead ahead of the one before it";
    EXPECT_FALSE(reader.jumps_to(128 * KiB)) << "back into what was just read";
    EXPECT_TRUE(reader.jumps_to(20 * MiB));
    expect_read(reader, data, 256 * KiB, 20 * MiB);
    EXPECT_TRUE(reader.jumps_to(0)) << "further back than the reader kept";
}

TEST_F(ReaderTest, RandomReadsUseBoundedRequestsUntilSequentialAgain) {
    auto data = pattern(64 * MiB);
    auto id = add("k", data);
    auto reader = prefetcher().prefetch(bucket, id, data.size());

    expect_read(reader, data, 10 * MiB, 10);  // first reset: a full request from there
    EXPECT_EQ(reader.random_resets(), 1u);
    EXPECT_EQ(get_ranges().back(), range(10 * MiB, 64 * MiB));
    auto jumped = logs->find("out-of-order read, resetting prefetch");
    ASSERT_EQ(jumped.size(), 1u);
    EXPECT_EQ(*jumped[0].field("expected"), "0");
    EXPECT_EQ(metrics->histogram("prefetch.contiguous_read_len"), (std::vector<double>{0}));

    expect_read(reader, data, 0, 10);  // second reset: random-read mode, 128 KiB requests
    EXPECT_TRUE(reader.in_random_read_mode());
    EXPECT_EQ(get_ranges().back(), range(0, 128 * KiB));
    EXPECT_EQ(metrics->counter("prefetch.reset_state"), 2u);

    auto x = 5 * MiB;
    expect_read(reader, data, x, 128 * KiB + 1);  // rounded up to 256 KiB
    EXPECT_EQ(get_ranges().back(), range(x, x + 256 * KiB));
    expect_read(reader, data, x + 128 * KiB + 1, 128 * KiB - 1);
    EXPECT_EQ(reader.request(), nullptr);

    // Reads that continue where each request ended: bounded until 16 MiB were asked that way.
    auto off = x + 256 * KiB;
    for (int i = 0; i < 15; ++i, off += MiB) {
        expect_read(reader, data, off, MiB);
        EXPECT_EQ(get_ranges().back(), range(off, off + MiB));
    }
    EXPECT_TRUE(reader.in_random_read_mode());
    expect_read(reader, data, off, MiB);
    EXPECT_FALSE(reader.in_random_read_mode());
    EXPECT_EQ(get_ranges().back(), range(off, 64 * MiB));
    EXPECT_EQ(logs->find("sequential pattern re-established; leaving random read mode").size(), 1u);

    // A jump in between starts the count again.
    auto other = prefetcher().prefetch(bucket, id, data.size());
    expect_read(other, data, MiB, 10);
    expect_read(other, data, 0, 10);
    ASSERT_TRUE(other.in_random_read_mode());
    off = 128 * KiB;
    for (int i = 0; i < 10; ++i, off += MiB) expect_read(other, data, off, MiB);
    off = 30 * MiB;
    for (int i = 0; i < 10; ++i, off += MiB) expect_read(other, data, off, MiB);
    EXPECT_TRUE(other.in_random_read_mode());
}

TEST_F(ReaderTest, EmptyReadsStillMoveTheReader) {
    auto data = pattern(4 * MiB);
    auto id = add("k", data);
    auto reader = prefetcher().prefetch(bucket, id, data.size());
    auto empty = read(reader, 2 * MiB, 0);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->len(), 0u);
    EXPECT_EQ(reader.random_resets(), 1u);
    EXPECT_EQ(reader.next_sequential_read_offset(), 2 * MiB);
    // At or past the end nothing changes but the part size.
    EXPECT_EQ(read(reader, 4 * MiB, 600'000)->len(), 0u);
    EXPECT_EQ(reader.next_sequential_read_offset(), 2 * MiB);
    EXPECT_EQ(reader.preferred_part_size(), 600'000u);
    EXPECT_EQ(client->count(Op::GetObject), 0u);
}

// Data has arrived up to 8 MiB of a request whose window reaches 64 MiB: its body broke there
// and its resumption waits for the test.
class ForwardSkipTest : public ReaderTest {
protected:
    std::string data = pattern(100 * MiB);
    ObjectId id = add("k", data);
    std::optional<PrefetchGetObject> reader;

    void SetUp() override {
        sleeper->held = true;
        client->truncate_next_get_bodies(1, 8 * MiB);
        reader.emplace(prefetcher().prefetch(bucket, id, data.size()));
        expect_read(*reader, data, 0, MiB);
        ASSERT_EQ(sleeper->sleeping, 1);
    }
    void resume() {
        sleeper->release();
        drive();
    }
};

TEST_F(ForwardSkipTest, WithinTheWaitDistanceTheRequestIsReused) {
    auto target = 8 * MiB + 16 * MiB - 1;
    auto skipping = start(reader->read(target, 100));
    EXPECT_FALSE(ready(skipping));  // waits for the skipped bytes
    resume();
    ASSERT_TRUE(ready(skipping));
    auto got = *skipping.get();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->into_bytes()->to_string(), data.substr(target, 100));
    // The same request resumed, then (its window grown by the wait) went on past its first window.
    EXPECT_EQ(get_ranges(), (std::vector<std::string>{range(0, 64 * MiB), range(8 * MiB, 64 * MiB),
                                                      range(64 * MiB, 100 * MiB)}));
    EXPECT_EQ(metrics->counter("prefetch.reset_state"), 0u);
    EXPECT_EQ(logs->find("seek succeeded").size(), 1u);
    EXPECT_EQ(metrics->histogram("prefetch.seek_distance", {{"dir", "forward"}}),
              (std::vector<double>{static_cast<double>(target - MiB)}));
}

TEST_F(ForwardSkipTest, BeyondTheWaitDistanceOrTheWindowTheReaderResets) {
    expect_read(*reader, data, 8 * MiB + 16 * MiB, 100);
    auto failed = logs->find("seek failed: not enough data available");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(*failed[0].field("available_offset"), std::to_string(8 * MiB));
    EXPECT_EQ(get_ranges().back(), range(24 * MiB, 88 * MiB));  // its first window
    // The abandoned request does not come back from its back-off.
    resume();
    EXPECT_EQ(client->count(Op::GetObject), 2u);

    // At or past the window end: no wait, no message.
    logs->clear();
    expect_read(*reader, data, 24 * MiB + 64 * MiB + 1, 100);
    EXPECT_TRUE(logs->find("seek failed").empty());
    EXPECT_EQ(metrics->counter("prefetch.reset_state"), 2u);
}

TEST_F(ReaderTest, BackwardSeekInsideTheWindowIsServedFromPushedBackParts) {
    auto data = pattern(16 * MiB);
    auto id = add("k", data);
    auto reader = prefetcher().prefetch(bucket, id, data.size());
    expect_read(reader, data, 0, MiB);
    expect_read(reader, data, MiB, MiB);
    expect_read(reader, data, MiB, MiB);  // back by exactly the window
    EXPECT_EQ(client->count(Op::GetObject), 1u);
    EXPECT_EQ(metrics->counter("prefetch.reset_state"), 0u);
    EXPECT_EQ(reader.backward_seek_window().current_size(), MiB);  // read again, back in the window

    // Into the middle of a part: the window keeps the head, the queue serves the tail.
    expect_read(reader, data, 2 * MiB - 300'000, 100);
    EXPECT_EQ(reader.backward_seek_window().current_size(), MiB - 300'000 + 100);
    EXPECT_EQ(metrics->histogram("prefetch.seek_distance", {{"dir", "backward"}}),
              (std::vector<double>{static_cast<double>(MiB), 300'000.0}));

    // One byte further back than the window holds: a new request.
    auto next = reader.next_sequential_read_offset();
    auto back = reader.backward_seek_window().current_size() + 1;
    expect_read(reader, data, next - back, 100);
    EXPECT_EQ(logs->find("seek failed: not enough data in backwards seek window").size(), 1u);
    EXPECT_EQ(client->count(Op::GetObject), 2u);
}

// A reader dropped right after a backward seek that read nothing gives all its memory back.
TEST_F(ReaderTest, PushedBackPartsAreReleasedWithTheReader) {
    auto data = pattern(16 * MiB);
    auto id = add("k", data);
    {
        auto reader = prefetcher().prefetch(bucket, id, data.size());
        expect_read(reader, data, 0, 2 * MiB);
        auto empty = read(reader, MiB, 0);
        ASSERT_TRUE(empty);
        EXPECT_EQ(empty->len(), 0u);
        EXPECT_EQ(reader.next_sequential_read_offset(), MiB);
        EXPECT_EQ(client->count(Op::GetObject), 1u);
    }
    EXPECT_EQ(limiter->mem_reserved(), 0u);
    EXPECT_EQ(metrics->gauge("prefetch.bytes_in_queue"), 0.0);
}

TEST_F(ReaderTest, FailedReadsResetAndGiveBackTheirMemory) {
    auto data = pattern(16 * MiB);
    auto id = add("k", data);
    auto reader = prefetcher().prefetch(bucket, id, data.size());
    client->fail_next(Op::GetObject, 1, S3RequestError::forbidden("denied", {403, "AccessDenied", "denied"}));
    auto failed = read(reader, 0, 100);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), PrefetchReadError::Kind::GetRequestFailed);
    EXPECT_EQ(reader.request(), nullptr);
    EXPECT_EQ(reader.random_resets(), 1u);
    EXPECT_EQ(limiter->mem_reserved(), seek_reservation());
    // The next read at the same offset starts afresh.
    expect_read(reader, data, 0, 100);
    EXPECT_EQ(client->count(Op::GetObject), 2u);


    // A transfer that breaks for good after 8 MiB: what came before is read normally.
    auto other = prefetcher().prefetch(bucket, id, data.size());
    sleeper->held = true;
    client->truncate_next_get_bodies(1, 8 * MiB);
    expect_read(other, data, 0, 100);
    client->fail_next(Op::GetObject, 1, S3RequestError::response_error({404, "NoSuchKey", "gone"}));
    sleeper->release();
    drive();
    expect_read(other, data, 100, 8 * MiB - 100);
    auto broken = read(other, 8 * MiB, 100);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind(), PrefetchReadError::Kind::GetRequestFailed);
    EXPECT_EQ(limiter->mem_reserved(), 2 * seek_reservation() + reader.request()->read_window_end_offset() -
                                           reader.request()->backpressure_controller().next_read_offset());
}

TEST_F(ReaderTest, ClientWithoutReadWindowIsRefused) {
    orvek_testing::FakeObjectClientConfig config;
    client = FakeObjectClient::make(config);
    auto data = pattern(100);
    auto id = add("k", data);
    auto reader = prefetcher().prefetch(bucket, id, data.size());
    auto r = read(reader, 0, 10);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), PrefetchReadError::Kind::BackpressurePreconditionFailed);
    EXPECT_EQ(client->count(Op::GetObject), 0u);
}

// Bytes the store sends other than asked never reach the caller.
TEST_F(ReaderTest, PartsAtTheWrongOffsetOrBeyondTheRangeAreErrors) {
    auto data = pattern(16 * MiB);
    auto id = add("k", data);
    auto reader = prefetcher().prefetch(bucket, id, data.size());

    client->corrupt_next_get_body_parts(1, orvek_testing::FakeBodyPartFault{.shift_offset = 4096});
    auto shifted = read(reader, 0, 100);
    ASSERT_FALSE(shifted);
    EXPECT_EQ(shifted.error().kind(), PrefetchReadError::Kind::GetRequestReturnedWrongOffset);
    EXPECT_EQ(shifted.error().offset(), 4096u);
    EXPECT_EQ(shifted.error().expected_offset(), 0u);
    EXPECT_TRUE(sleeper->delays.empty());  // not retried

    // In random-read mode a request ends before the object does; a longer answer is not data.
    expect_read(reader, data, 0, 2 * MiB);
    expect_read(reader, data, 0, 10);  // back further than the seek window: random-read mode
    ASSERT_TRUE(reader.in_random_read_mode());
    auto x = 3 * MiB + 5000;
    client->corrupt_next_get_body_parts(1, orvek_testing::FakeBodyPartFault{.extra_bytes = 100});
    auto longer = read(reader, x, 10);
    ASSERT_FALSE(longer);
    EXPECT_EQ(longer.error().kind(), PrefetchReadError::Kind::GetRequestReturnedWrongOffset);
    EXPECT_EQ(longer.error().offset(), x + 128 * KiB + 100);
    EXPECT_EQ(longer.error().expected_offset(), x + 128 * KiB);
    expect_read(reader, data, x, MiB);
    EXPECT_EQ(reader.request(), nullptr);
    EXPECT_EQ(limiter->mem_reserved(), seek_reservation());
}

TEST_F(ReaderTest, BrokenTransferResumesWithinTheBudgetAndFailsPastIt) {
    auto data = pattern(32 * MiB);
    auto id = add("k", data);
    client->truncate_next_get_bodies(1, 3 * MiB);
    {
        auto reader = prefetcher().prefetch(bucket, id, data.size());
        for (std::uint64_t off = 0; off < data.size(); off += MiB) expect_read(reader, data, off, MiB);
    }
    EXPECT_EQ(get_ranges(), (std::vector<std::string>{range(0, 32 * MiB), range(3 * MiB, 32 * MiB)}));
    EXPECT_EQ(sleeper->delays, (std::vector<std::chrono::nanoseconds>{100ms}));

    // Every attempt ends at once: back-off until the next delay no longer fits in 60 s.
    sleeper->delays.clear();
    client->clear_requests();
    client->truncate_next_get_bodies(100, 0);
    auto reader = prefetcher().prefetch(bucket, id, data.size());
    auto r = read(reader, 0, 10);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), PrefetchReadError::Kind::GetRequestTerminatedUnexpectedly);
    std::vector<std::chrono::nanoseconds> expected{100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms};
    for (int i = 0; i < 10; ++i) expected.push_back(5s);
    EXPECT_EQ(sleeper->delays, expected);
    EXPECT_EQ(client->count(Op::GetObject), 17u);
    auto failed = logs->find("GetObject body failed", "orvek_fs::prefetch::part_stream");
    ASSERT_FALSE(failed.empty());
    EXPECT_EQ(failed.back().level, orvek_base::log::Level::Error);
}

TEST_F(ReaderTest, TightBudgetShrinksWindowsAndAllMemoryComesBack) {
    limiter = MemoryLimiter::make(orvek_fs::memory::PagedPool::new_with_candidate_sizes({}), 160 * MiB);
    auto a = pattern(100 * MiB);
    auto b = pattern(100 * MiB, 3);
    auto ida = add("a", a);
    auto idb = add("b", b);
    {
        auto p = prefetcher();
        auto ra = p.prefetch(bucket, ida, a.size());
        auto rb = p.prefetch(bucket, idb, b.size());
        for (std::uint64_t off = 0; off < 80 * MiB; off += MiB) {
            expect_read(ra, a, off, MiB);
            expect_read(rb, b, off, MiB);
            if (off >= 64 * MiB) {
                // Past the first windows, no window reaches more than two read parts ahead.
                for (auto* r : {&ra, &rb}) {
                    const auto& c = r->request()->backpressure_controller();
                    EXPECT_LE(c.read_window_end_offset() - c.next_read_offset(), 16 * MiB);
                }
            }
        }
        EXPECT_FALSE(metrics->histogram("prefetch.window_after_decrease_mib").empty());
        EXPECT_TRUE(metrics->histogram("prefetch.window_after_increase_mib").empty());
        // Dropped in the middle of their requests.
    }
    EXPECT_EQ(limiter->mem_reserved(), 0u);
    EXPECT_EQ(metrics->gauge("mem.bytes_reserved", {{"area", "prefetch"}}), 0.0);
}

TEST_F(ReaderTest, MaxReadWindowSizeFromTheEnvironment) {
    constexpr const char* kVar = "UNSTABLE_QUORVANITE_MAX_PREFETCH_WINDOW_SIZE";
    struct Case {
        const char* value;
        std::size_t size;
        bool valid;
    };
    for (auto c : {Case{"+4096", 4096, true}, Case{"4096", 4096, true}, Case{"0", 2 * GiB, false},
                   Case{"-1", 2 * GiB, false}, Case{" 4096", 2 * GiB, false}, Case{"4k", 2 * GiB, false},
                   Case{"123456789012345678901", 2 * GiB, false}, Case{"", 2 * GiB, false}}) {
        logs->clear();
        ScopedEnv env(kVar, c.value);
        EXPECT_EQ(determine_max_read_size(), c.size) << c.value;
        auto warned = logs->find(c.valid ? "successfully overridden" : "did not contain", "orvek_fs::prefetch");
        ASSERT_EQ(warned.size(), 1u) << c.value;
        EXPECT_EQ(warned[0].level, orvek_base::log::Level::Warn);
        EXPECT_EQ(warned[0].message,
                  c.valid ? "successfully overridden prefetch read window size with new value 4096 bytes from unstable "
                            "environment config"
                          : "UNSTABLE_QUORVANITE_MAX_PREFETCH_WINDOW_SIZE did not contain a valid positive integer for "
                            "prefetch bytes, using 2147483648 bytes instead");
    }
    {
        logs->clear();
        ScopedEnv unset(kVar, nullptr);
        EXPECT_EQ(determine_max_read_size(), 2 * GiB);
        EXPECT_TRUE(logs->records().empty());
    }

    // A reader under the override never asks for or keeps more than 4 MiB ahead.
    ScopedEnv env(kVar, "4194304");
    PrefetcherConfig config;
    ASSERT_EQ(config.max_read_window_size, 4 * MiB);
    client = make_client(MiB);
    expect_window_within(config, 4 * MiB);
}

// However often the reader waits, the window grows no further than the client can use.
TEST_F(ReaderTest, TheWindowGrowsNoFurtherThanTheClientsReach) {
    client = make_client(MiB, 4 * MiB);
    expect_window_within(PrefetcherConfig{}, 4 * MiB);
}

void ReaderTest::expect_window_within(const PrefetcherConfig& config, std::size_t bound) {
    auto data = pattern(32 * MiB);
    auto id = add("k", data);
    auto reader = prefetcher(config).prefetch(bucket, id, data.size());
    for (std::uint64_t off = 0; off < data.size(); off += 512 * KiB) {
        expect_read(reader, data, off, 512 * KiB);
        if (const auto* t = reader.request()) {
            const auto& c = t->backpressure_controller();
            EXPECT_LE(c.read_window_end_offset() - c.next_read_offset(), bound + MiB);
            EXPECT_LE(c.preferred_read_window_size(), bound);
        }
    }
    EXPECT_EQ(get_ranges(), (std::vector<std::string>{range(0, 4 * MiB), range(4 * MiB, 32 * MiB)}));
}

}  // namespace
}  // namespace orvek_fs_test
