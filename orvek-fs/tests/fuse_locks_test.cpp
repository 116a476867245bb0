// The local lock table (ranges, splitting, parked waiters) and the flock leases in the store.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <stop_token>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "fuse/dist_flock.hpp"
#include "fuse/lock_manager.hpp"
#include "orvek_base/clock.hpp"
#include "orvek_base/log.hpp"
#include "orvek_base/runtime.hpp"
#include "orvek_testing/fake_object_client.hpp"

namespace {

using namespace std::chrono_literals;
using orvek_fs::fuse::DesiredDist;
using orvek_fs::fuse::DistFlock;
using orvek_fs::fuse::DistOutcome;
using orvek_fs::fuse::kReadLock;
using orvek_fs::fuse::kUnlock;
using orvek_fs::fuse::kWriteLock;
using orvek_fs::fuse::LockManager;
using orvek_fs::fuse::PosixLock;
using Op = orvek_testing::FakeOperation;

constexpr std::uint64_t kIno = 7;

PosixLock posix(std::uint64_t owner, std::uint64_t start, std::uint64_t end, std::int32_t typ, std::uint32_t pid = 1) {
    return PosixLock{owner, start, end, typ, pid, false};
}
PosixLock flock(std::uint64_t owner, std::int32_t typ) { return PosixLock{owner, 0, UINT64_MAX, typ, 1, true}; }

std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges(const LockManager::InodeLocks& locks) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (const auto& l : locks) out.emplace_back(l.start, l.end);
    return out;
}

TEST(LockTable, ConflictsFollowOwnersTypesKindsAndInclusiveRanges) {
    struct Case {
        const char* what;
        PosixLock held;
        PosixLock asked;
        bool conflict;
    };
    const Case cases[] = {
        {"two read locks share", posix(1, 0, 99, kReadLock), posix(2, 50, 60, kReadLock), false},
        {"write over a read lock", posix(1, 0, 99, kReadLock), posix(2, 50, 60, kWriteLock), true},
        {"own locks never conflict", posix(1, 0, 99, kWriteLock), posix(1, 0, 99, kWriteLock), false},
        {"touching ranges are apart", posix(1, 0, 9, kWriteLock), posix(2, 10, 19, kWriteLock), false},
        {"one shared byte overlaps", posix(1, 0, 10, kWriteLock), posix(2, 10, 20, kWriteLock), true},
        {"one-byte lock inside a range", posix(1, 0, 10, kWriteLock), posix(2, 5, 5, kWriteLock), true},
        {"one-byte locks on one byte", posix(1, 5, 5, kWriteLock), posix(2, 5, 5, kReadLock), true},
        {"one-byte locks on adjacent bytes", posix(1, 5, 5, kWriteLock), posix(2, 6, 6, kWriteLock), false},
        {"up to the largest offset", posix(1, 100, UINT64_MAX, kWriteLock), posix(2, 1ull << 62, 1ull << 62, kReadLock), true},
        {"flock and POSIX locks never meet", flock(1, kWriteLock), posix(2, 0, 10, kWriteLock), false},
    };
    for (const auto& c : cases) {
        LockManager table;
        ASSERT_FALSE(table.set_lock(kIno, c.held)) << c.what;
        EXPECT_EQ(table.set_lock(kIno, c.asked), c.conflict) << c.what;
        if (c.conflict) {
            EXPECT_EQ(table.locks_of(kIno).size(), 1u) << c.what << ": a refusal changes nothing";
        }
    }
}

TEST(LockTable, SettingAndUnlockingCutTheOwnersRanges) {
    LockManager table;
    ASSERT_FALSE(table.set_lock(kIno, posix(9, 200, 300, kReadLock)));
    ASSERT_FALSE(table.set_lock(kIno, posix(1, 0, 99, kWriteLock, 11)));
    // A read lock inside the owner's write lock splits it; the pieces follow the other locks.
    ASSERT_FALSE(table.set_lock(kIno, posix(1, 40, 59, kReadLock, 12)));
    auto locks = table.locks_of(kIno);
    ASSERT_EQ(locks.size(), 4u);
    EXPECT_EQ(locks[0], posix(9, 200, 300, kReadLock));
    EXPECT_EQ(locks[1], posix(1, 0, 39, kWriteLock, 11));
    EXPECT_EQ(locks[2], posix(1, 60, 99, kWriteLock, 11));
    EXPECT_EQ(locks[3], posix(1, 40, 59, kReadLock, 12));

    // A one-byte unlock leaves both neighbours.
    LockManager one;
    ASSERT_FALSE(one.set_lock(kIno, posix(1, 0, 10, kWriteLock)));
    ASSERT_FALSE(one.set_lock(kIno, posix(1, 5, 5, kUnlock)));
    EXPECT_EQ(ranges(one.locks_of(kIno)), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 4}, {6, 10}}));

    // Unlocking a touching range leaves the other alone; the last unlock drops the entry.
    LockManager touching;
    ASSERT_FALSE(touching.set_lock(kIno, posix(1, 0, 9, kWriteLock)));
    ASSERT_FALSE(touching.set_lock(kIno, posix(1, 10, 19, kUnlock)));
    EXPECT_EQ(ranges(touching.locks_of(kIno)), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 9}}));
    ASSERT_FALSE(touching.set_lock(kIno, posix(1, 0, 9, kUnlock)));
    EXPECT_FALSE(touching.has_entry(kIno));

    // An upgrade leaves exactly one lock of the owner.
    LockManager upgrade;
    ASSERT_FALSE(upgrade.set_lock(kIno, posix(1, 0, 50, kReadLock)));
    ASSERT_FALSE(upgrade.set_lock(kIno, posix(1, 0, 50, kWriteLock)));
    EXPECT_EQ(upgrade.locks_of(kIno), (LockManager::InodeLocks{posix(1, 0, 50, kWriteLock)}));
}

TEST(LockTable, ReleasesTouchOneKindAndTheAggregateFollowsFlockLocks) {
    LockManager table;
    EXPECT_EQ(table.flock_aggregate(kIno), DesiredDist::None);
    ASSERT_FALSE(table.set_lock(kIno, posix(1, 0, 9, kWriteLock)));
    EXPECT_EQ(table.flock_aggregate(kIno), DesiredDist::None);
    ASSERT_FALSE(table.set_lock(kIno, flock(1, kReadLock)));
    ASSERT_FALSE(table.set_lock(kIno, flock(2, kReadLock)));
    EXPECT_EQ(table.flock_aggregate(kIno), DesiredDist::Shared);
    table.release_posix_locks(kIno, 1);
    EXPECT_EQ(table.locks_of(kIno).size(), 2u);
    table.release_flock_locks(kIno, 2);
    ASSERT_FALSE(table.set_lock(kIno, flock(1, kWriteLock)));
    EXPECT_EQ(table.flock_aggregate(kIno), DesiredDist::Exclusive);
    table.release_flock_locks(kIno, 1);
    EXPECT_FALSE(table.has_entry(kIno));
    EXPECT_EQ(table.flock_aggregate(kIno), DesiredDist::None);
}

TEST(LockTable, ParkedRequestsAreGrantedByWhatUnblocksThem) {
    LockManager table;
    ASSERT_FALSE(table.set_lock(kIno, posix(1, 0, 99, kWriteLock)));
    std::atomic<int> reader_granted{0};
    std::atomic<int> writer_granted{0};
    auto reader = table.set_lock_or_wait(kIno, posix(2, 10, 10, kReadLock), [&] { ++reader_granted; });
    auto writer = table.set_lock_or_wait(kIno, posix(3, 50, 60, kWriteLock), [&] { ++writer_granted; });
    ASSERT_TRUE(reader && writer);
    EXPECT_EQ(table.waiting(), 2u);

    // A downgrade to a read lock lets the reader in, not the writer.
    ASSERT_FALSE(table.set_lock(kIno, posix(1, 0, 99, kReadLock)));
    EXPECT_EQ(reader_granted.load(), 1);
    EXPECT_EQ(writer_granted.load(), 0);
    EXPECT_FALSE(table.cancel_wait(reader)) << "granted already";

    // A flush of the holder frees the writer's range; the reader on byte 10 is elsewhere.
    table.release_posix_locks(kIno, 1);
    EXPECT_EQ(writer_granted.load(), 1);
    EXPECT_EQ(table.waiting(), 0u);
    EXPECT_TRUE(table.set_lock(kIno, posix(4, 55, 55, kReadLock)));

    // A cancelled waiter is never granted.
    auto late = table.set_lock_or_wait(kIno, posix(5, 55, 55, kWriteLock), [&] { FAIL() << "cancelled"; });
    ASSERT_TRUE(late);
    EXPECT_TRUE(table.cancel_wait(late));
    ASSERT_FALSE(table.set_lock(kIno, posix(3, 50, 60, kUnlock)));
    EXPECT_EQ(table.waiting(), 0u);
}

// A record-lock wait is answered once: by the grant or by the interrupt, also when the
// request was interrupted before it was parked (the kernel's INTERRUPT came first).
TEST(LockTable, AnInterruptibleWaitIsAnsweredOnceByTheGrantOrTheStop) {
    enum class Stop { BeforeTheWait, WhileParked, Never };
    struct Case {
        const char* what;
        Stop stop;
        int answer;
    };
    const Case cases[] = {{"stopped before", Stop::BeforeTheWait, EINTR},
                          {"stopped while parked", Stop::WhileParked, EINTR},
                          {"granted", Stop::Never, 0}};
    for (const auto& c : cases) {
        auto table = std::make_shared<LockManager>();
        ASSERT_FALSE(table->set_lock(kIno, posix(1, 0, 9, kWriteLock)));
        std::stop_source interrupt;
        if (c.stop == Stop::BeforeTheWait) interrupt.request_stop();
        auto answers = std::make_shared<std::vector<int>>();
        auto answered = std::make_shared<std::promise<void>>();
        auto first_answer = answered->get_future();
        // On a thread of its own: a wait that deadlocks fails the test instead of hanging it.
        std::thread waiting([table, token = interrupt.get_token(), answers, answered] {
            orvek_fs::fuse::wait_for_lock(table, kIno, posix(2, 5, 5, kReadLock), token,
                                          [answers, answered](int err) {
                                              answers->push_back(err);
                                              if (answers->size() == 1) answered->set_value();
                                          });
        });
        if (c.stop != Stop::BeforeTheWait) {
            waiting.join();  // the call returns once the request is parked
            EXPECT_EQ(table->waiting(), 1u) << c.what;
            if (c.stop == Stop::WhileParked) interrupt.request_stop();
            else ASSERT_FALSE(table->set_lock(kIno, posix(1, 0, 9, kUnlock)));
        }
        const bool ready = first_answer.wait_for(30s) == std::future_status::ready;
        if (waiting.joinable()) {
            if (ready) waiting.join();
            else waiting.detach();
        }
        ASSERT_TRUE(ready) << c.what << ": never answered";
        EXPECT_EQ(*answers, std::vector<int>{c.answer}) << c.what;
        EXPECT_EQ(table->waiting(), 0u) << c.what;
        // A later unlock or stop answers nothing more.
        (void)table->set_lock(kIno, posix(1, 0, 9, kUnlock));
        interrupt.request_stop();
        EXPECT_EQ(answers->size(), 1u) << c.what;
    }
}

// ---- Flock leases ---------------------------------------------------------------------------

class DistFlockTest : public ::testing::Test {
protected:
    std::shared_ptr<orvek_base::ManualClock> clock = std::make_shared<orvek_base::ManualClock>();
    orvek_base::ScopedClock scoped_clock{clock};
    std::shared_ptr<orvek_base::log::CaptureSubscriber> logs = std::make_shared<orvek_base::log::CaptureSubscriber>();
    orvek_base::log::ScopedSubscriber scoped_logs{logs};
    std::shared_ptr<orvek_testing::FakeObjectClient> client = orvek_testing::FakeObjectClient::make();
    orvek_base::EventLoopGroup group{"flock-test", 1, 1};
    DistFlock flocks{client, "mount-a", orvek_base::Runtime::from_group(group)};

    void TearDown() override { group.shutdown(); }

    static DistFlock::DesiredSource wanting(DesiredDist d) {
        return [d] { return d; };
    }
    DistOutcome reconcile(DistFlock& f, DesiredDist d, std::string bucket = "test-bucket", std::string key = "dir/file") {
        return orvek_base::block_on(group.executor(), f.reconcile(kIno, std::move(bucket), std::move(key), wanting(d)));
    }
    std::vector<std::string> lock_uids(Op op) const {
        std::vector<std::string> out;
        for (const auto& r : client->requests_of(op)) out.push_back(*r.param("uid"));
        return out;
    }
};

TEST_F(DistFlockTest, HeldModesSendNothingAndFlipsReleaseBeforeAcquiring) {
    EXPECT_EQ(reconcile(flocks, DesiredDist::None), DistOutcome::Reconciled);
    EXPECT_EQ(client->requests().size(), 0u);
    EXPECT_EQ(flocks.tracked(), 0u) << "no lease, no entry";

    EXPECT_EQ(reconcile(flocks, DesiredDist::Shared), DistOutcome::Reconciled);
    EXPECT_EQ(reconcile(flocks, DesiredDist::Shared), DistOutcome::Reconciled);
    EXPECT_EQ(client->count(Op::AcquireLock), 1u);

    EXPECT_EQ(reconcile(flocks, DesiredDist::Exclusive), DistOutcome::Reconciled);
    auto requests = client->requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].op, Op::ReleaseLock);
    EXPECT_EQ(requests[2].op, Op::AcquireLock);
    EXPECT_EQ(*requests[2].param("owner"), "mount-a");
    auto uids = lock_uids(Op::AcquireLock);
    EXPECT_NE(uids[0], uids[1]) << "every acquisition has a new lease id";
    EXPECT_EQ(uids[1].size(), 36u);
    EXPECT_FALSE(logs->find("flock SH<->EX flip").empty());

    EXPECT_EQ(reconcile(flocks, DesiredDist::None), DistOutcome::Reconciled);
    EXPECT_EQ(client->count(Op::ReleaseLock), 2u);
    EXPECT_EQ(flocks.tracked(), 0u);
}

TEST_F(DistFlockTest, AnotherMountsLeaseIsAConflictAndFailuresAreErrors) {
    DistFlock other{client, "mount-b", orvek_base::Runtime::from_group(group)};
    ASSERT_EQ(reconcile(other, DesiredDist::Exclusive), DistOutcome::Reconciled);
    EXPECT_EQ(reconcile(flocks, DesiredDist::Shared), DistOutcome::Conflict);
    EXPECT_EQ(flocks.tracked(), 0u);

    client->fail_next(Op::AcquireLock, 1, orvek_client::S3RequestError::throttled());
    EXPECT_EQ(reconcile(flocks, DesiredDist::Shared), DistOutcome::Error);
    EXPECT_FALSE(logs->find("distributed flock acquire failed").empty());

    // A store that keeps no locks is no failure: it is told apart, and holds nothing.
    client->set_extension_supported(orvek_testing::FakeExtension::Locks, false);
    EXPECT_EQ(reconcile(flocks, DesiredDist::Shared), DistOutcome::NotSupported);
    EXPECT_EQ(flocks.tracked(), 0u);
}

// A reconcile that waited behind another one for the inode applies the local flock locks as
// they are once it runs, not as they were when it was called: otherwise an older mode can be
// applied after a newer one (a lease kept with no local lock, or given up under one).
TEST_F(DistFlockTest, AReconcileAppliesTheLocalLocksAsTheyAreWhenItGetsTheInode) {
    auto table = std::make_shared<LockManager>();
    ASSERT_FALSE(table->set_lock(kIno, flock(1, kReadLock)));
    auto gate = client->pause(Op::AcquireLock);
    auto first = boost::asio::co_spawn(
        group.executor(), flocks.reconcile(kIno, "test-bucket", "dir/file", DistFlock::flock_locks_in(table, kIno)),
        boost::asio::use_future);
    for (int i = 0; i < 2000 && gate->waiting() == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(gate->waiting(), 1u) << "the first reconcile holds the inode while the store answers";
    auto second = boost::asio::co_spawn(
        group.executor(), flocks.reconcile(kIno, "test-bucket", "dir/file", DistFlock::flock_locks_in(table, kIno)),
        boost::asio::use_future);
    // The one loop thread runs tasks in turn: once this one has run, the second reconcile is
    // waiting for the inode.
    orvek_base::block_on(group.executor(), []() -> boost::asio::awaitable<void> { co_return; }());
    // The shared flock goes while the second one waits.
    ASSERT_FALSE(table->set_lock(kIno, flock(1, kUnlock)));
    gate->open();
    ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(first.get(), DistOutcome::Reconciled);
    ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(second.get(), DistOutcome::Reconciled);
    EXPECT_EQ(client->count(Op::ReleaseLock), 1u) << "no local flock lock is left: the lease goes";
    EXPECT_EQ(flocks.tracked(), 0u);
    DistFlock other{client, "mount-b", orvek_base::Runtime::from_group(group)};
    EXPECT_EQ(reconcile(other, DesiredDist::Exclusive), DistOutcome::Reconciled);
}

TEST(DistFlockHeartbeat, RefreshesAThirdOfTheLeaseAtLeastEverySecond) {
    EXPECT_EQ(DistFlock::heartbeat_interval(1500ms), 1s);
    EXPECT_EQ(DistFlock::heartbeat_interval(30s), 10s);
}

TEST_F(DistFlockTest, ALostLeaseIsAcquiredAgainOnTheObjectItWasOn) {
    ASSERT_EQ(reconcile(flocks, DesiredDist::Shared), DistOutcome::Reconciled);
    client->fail_next(Op::RefreshLock, 1, orvek_client::S3RequestError::throttled());
    clock->advance(11s);
    for (int i = 0; i < 400 && logs->find("distributed flock refresh error").empty(); ++i)
        std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(logs->find("distributed flock refresh error").empty());

    // The release path names no object: the lease is taken again on the one it was on, with a
    // new lease id, and no request carries an empty bucket or key.
    EXPECT_EQ(reconcile(flocks, DesiredDist::Shared, "", ""), DistOutcome::Reconciled);
    auto acquires = client->requests_of(Op::AcquireLock);
    ASSERT_EQ(acquires.size(), 2u);
    EXPECT_EQ(acquires[1].bucket, "test-bucket");
    EXPECT_EQ(acquires[1].key, "dir/file");
    EXPECT_NE(*acquires[0].param("uid"), *acquires[1].param("uid"));
    EXPECT_EQ(client->count(Op::ReleaseLock), 0u) << "a lost lease is not released";
    for (const auto& r : client->requests()) EXPECT_FALSE(r.bucket.empty() || r.key.empty());

    // An inode whose lease was never known sends nothing without an object.
    EXPECT_EQ(orvek_base::block_on(group.executor(), flocks.reconcile(kIno + 1, "", "", wanting(DesiredDist::Shared))),
              DistOutcome::Error);
    EXPECT_EQ(client->count(Op::AcquireLock), 2u);
}

}  // namespace
