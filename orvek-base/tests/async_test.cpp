/*
 * Exercises coroutine locks, a semaphore, a notifier, a one-shot channel and a deadline wait. Most
 * tests drive a local io_context from the test thread: they spawn coroutines, let them run until
 * they suspend, check the state, then release something and run again. Two mutex tests use an
 * EventLoopGroup instead and watch it through atomics. Waits that go through the shared run loop
 * stop after ten seconds, so a lost wake-up shows as a failed expectation and not as a hang.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orvek_base/async/keyed_mutex.hpp"
#include "orvek_base/async/mutex.hpp"
#include "orvek_base/async/oneshot.hpp"
#include "orvek_base/async/timer.hpp"
#include "orvek_base/clock.hpp"
#include "orvek_base/runtime.hpp"

namespace asio = boost::asio;
using namespace orvek_base::async;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

// Doubles as the timeout branch in the `||` expressions below, where whichever side finishes first
// cancels the other.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// Runs the io_context until `done` or the deadline.
void run_until(asio::io_context& io, const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        io.run_for(5ms);
        // An io_context that runs out of work is stopped, and further run calls return at once
        // until it is restarted.
        if (io.stopped()) io.restart();
    }
}

// Runs what is ready now; a context that ran out of work is restarted first.
void poll(asio::io_context& io) {
    // Unlike run_until, this does not wait for timers that are still pending, so a coroutine
    // blocked on a lock or sleep stays suspended and can be inspected.
    io.restart();
    io.poll();
}

}  // namespace

TEST(AsyncMutex, FifoAndExclusive) {
    asio::io_context io;
    AsyncMutex m;
    std::vector<int> order;
    int inside = 0, max_inside = 0, finished = 0;
    auto worker = [&](int id) -> asio::awaitable<void> {
        {
            // The inner block destroys the guard before `finished` rises, so the lock must be free
            // once all five workers are counted.
            auto g = co_await m.lock();
            max_inside = std::max(max_inside, ++inside);
            order.push_back(id);
            // Suspending while holding the lock gives the other workers a chance to run; without
            // exclusion `max_inside` would rise above 1.
            co_await sleep_for(1ms);
            --inside;
        }
        ++finished;
    };
    for (int i = 0; i < 5; ++i) asio::co_spawn(io, worker(i), asio::detached);
    run_until(io, [&] { return finished == 5; });
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(max_inside, 1);
    EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueue) {
    asio::io_context io;
    AsyncMutex m;
    auto held = m.try_lock();
    ASSERT_TRUE(held);
    bool timed_out = false;
    auto waiter = [&]() -> asio::awaitable<void> {
        // Index 1 means the sleep won and the pending lock was cancelled. The lock cannot win,
        // because `held` is released only after the wait.
        auto r = co_await (m.lock() || sleep_for(5ms));
        timed_out = r.index() == 1;
    };
    asio::co_spawn(io, waiter(), asio::detached);
    run_until(io, [&] { return timed_out; });
    ASSERT_TRUE(timed_out);
    held.reset();
    // The cancelled waiter must not have been handed the lock.
    EXPECT_FALSE(m.is_locked());
    EXPECT_TRUE(m.try_lock().has_value());
}

TEST(AsyncMutex, GuardReleasedWhenTaskIsAborted) {
    orvek_base::EventLoopGroup group("mutex-test", 1);
    AsyncMutex m;
    std::atomic<bool> locked{false};
    auto holder = [&]() -> asio::awaitable<void> {
        auto g = co_await m.lock();
        locked = true;
        // Outlasts the five-second deadline below, so a lock seen free by then was released by the
        // abort and not by the sleep ending.
        co_await sleep_for(10s);
    };
    auto h = group.spawn_abortable(holder());
    ASSERT_TRUE(h);
    while (!locked) std::this_thread::sleep_for(1ms);
    // The loop above waits until the guard exists; aborting earlier would leave the final check
    // with nothing to prove.
    h->abort();
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (m.is_locked() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, ManyThreadsContend) {
    orvek_base::EventLoopGroup group("contend", 4);
    AsyncMutex m;
    long counter = 0;
    std::atomic<int> done{0};
    auto worker = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 500; ++i) {
            auto g = co_await m.lock();
            // The read and write are separate and `counter` is not atomic, so two holders at once
            // could lose an update. Eight workers with 500 rounds each must reach 4000.
            long v = counter;
            counter = v + 1;
        }
        // Raised after a worker's last write, so a test thread that reads 8 here also sees the
        // final `counter`.
        ++done;
    };
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(group.spawn(worker()));
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (done < 8 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(counter, 4000);
}

TEST(AsyncRwLock, ReadersShareWritersExclude) {
    asio::io_context io;
    AsyncRwLock l;
    std::vector<std::string> log;
    auto r1 = l.try_read();
    auto r2 = l.try_read();
    ASSERT_TRUE(r1 && r2);
    EXPECT_FALSE(l.try_write());
    auto writer = [&]() -> asio::awaitable<void> {
        auto g = co_await l.write();
        log.push_back("w");
    };
    auto reader = [&]() -> asio::awaitable<void> {
        auto g = co_await l.read();
        log.push_back("r");
    };
    asio::co_spawn(io, writer(), asio::detached);
    // Lets the writer join the queue before any later reader is tried; the order of arrival is
    // what this test depends on.
    poll(io);
    // A waiting writer holds back a reader that comes after it.
    EXPECT_FALSE(l.try_read());
    asio::co_spawn(io, reader(), asio::detached);
    poll(io);
    EXPECT_TRUE(log.empty());
    // The writer needs both read guards gone. It then goes ahead of the reader that queued after
    // it, which gives "w" before "r".
    r1.reset();
    r2.reset();
    run_until(io, [&] { return log.size() == 2; });
    EXPECT_EQ(log, (std::vector<std::string>{"w", "r"}));
}

TEST(AsyncRwLock, CancelledWriterUnblocksReaders) {
    asio::io_context io;
    AsyncRwLock l;
    // Held to the end of the test, so the writer can never succeed. The reader can join `r` only
    // after the timed-out writer stops blocking the queue.
    auto r = l.try_read();
    bool writer_gave_up = false, reader_in = false;
    auto writer = [&]() -> asio::awaitable<void> {
        auto res = co_await (l.write() || sleep_for(5ms));
        writer_gave_up = res.index() == 1;
    };
    auto reader = [&]() -> asio::awaitable<void> {
        auto g = co_await l.read();
        reader_in = true;
    };
    asio::co_spawn(io, writer(), asio::detached);
    poll(io);
    asio::co_spawn(io, reader(), asio::detached);
    run_until(io, [&] { return writer_gave_up && reader_in; });
    EXPECT_TRUE(writer_gave_up);
    EXPECT_TRUE(reader_in);
}

TEST(AsyncSemaphore, PermitsComeBack) {
    asio::io_context io;
    AsyncSemaphore s(2);
    auto p = s.try_acquire(2);
    // Both permits are now taken, so the next attempt must fail and the waiter below must suspend.
    ASSERT_TRUE(p);
    EXPECT_FALSE(s.try_acquire());
    bool got = false;
    auto waiter = [&]() -> asio::awaitable<void> {
        auto permit = co_await s.acquire(1);
        got = permit.count() == 1;
    };
    asio::co_spawn(io, waiter(), asio::detached);
    poll(io);
    EXPECT_FALSE(got);
    p.reset();
    run_until(io, [&] { return got; });
    EXPECT_TRUE(got);
    // `got` is set while the waiter still holds its permit, so the count is waited for separately.
    run_until(io, [&] { return s.available() == 2; });
    EXPECT_EQ(s.available(), 2u);
}

TEST(Oneshot, ValueOrSenderGone) {
    asio::io_context io;
    // The outer optional tells whether receive() has completed; the inner one is its result, empty
    // when the sender went away without sending.
    std::optional<std::optional<int>> got1, got2;
    {
        auto [tx, rx] = oneshot<int>();
        // The receiver and the output are parameters, not captures. Parameters live in the
        // coroutine frame, whereas the temporary lambda is gone before the coroutine first resumes
        // after a suspension.
        asio::co_spawn(io, [](Receiver<int> rx, std::optional<std::optional<int>>& out) -> asio::awaitable<void> {
            out = co_await rx.receive();
        }(std::move(rx), got1), asio::detached);
        poll(io);
        EXPECT_FALSE(got1);
        EXPECT_TRUE(tx.send(5));
    }
    {
        auto [tx, rx] = oneshot<int>();
        asio::co_spawn(io, [](Receiver<int> rx, std::optional<std::optional<int>>& out) -> asio::awaitable<void> {
            out = co_await rx.receive();
        }(std::move(rx), got2), asio::detached);
        // Suspends the receiver first, so that dropping the sender has to wake a wait already in
        // progress.
        poll(io);
        { auto dropped = std::move(tx); }
    }
    run_until(io, [&] { return got1 && got2; });
    EXPECT_EQ(*got1, std::optional<int>(5));
    EXPECT_EQ(*got2, std::nullopt);

    auto [tx, rx] = oneshot<std::string>();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send("late"));
}

TEST(Notify, PermitIsStoredOnce) {
    asio::io_context io;
    Notify n;
    // With nobody waiting, two notifications leave a single permit, so only one of the two waiters
    // below wakes.
    n.notify_one();
    n.notify_one();
    int woke = 0;
    auto waiter = [&]() -> asio::awaitable<void> {
        co_await n.notified();
        ++woke;
    };
    asio::co_spawn(io, waiter(), asio::detached);
    asio::co_spawn(io, waiter(), asio::detached);
    poll(io);
    EXPECT_EQ(woke, 1);
    n.notify_waiters();
    run_until(io, [&] { return woke == 2; });
    EXPECT_EQ(woke, 2);
}

TEST(KeyedMutex, PerKeyExclusionAndCleanup) {
    asio::io_context io;
    KeyedMutex km;
    std::vector<std::pair<int, bool>> seen;
    std::optional<KeyedMutex::Guard> first;
    auto take = [&](std::uint64_t key, int id, bool keep) -> asio::awaitable<void> {
        auto locked = co_await km.lock(key);
        seen.emplace_back(id, locked.waited);
        // A kept guard outlives the coroutine in `first`; otherwise the key is released when the
        // coroutine ends.
        if (keep) first.emplace(std::move(locked.guard));
    };
    asio::co_spawn(io, take(7, 1, true), asio::detached);
    poll(io);
    asio::co_spawn(io, take(7, 2, false), asio::detached);
    asio::co_spawn(io, take(8, 3, false), asio::detached);
    poll(io);
    // Key 8 never waits for key 7; the second taker of 7 waits for the first.
    ASSERT_EQ(seen.size(), 2u) << seen.size();
    // Id 3 is recorded ahead of id 2, although it was spawned later, because its key is free.
    EXPECT_EQ(seen[1], std::make_pair(3, false));
    // Key 7 counts once despite having a holder and a waiter, and key 8 has already been dropped.
    EXPECT_EQ(km.size(), 1u);
    first.reset();
    run_until(io, [&] { return seen.size() == 3; });
    EXPECT_EQ(seen[2], std::make_pair(2, true));
    EXPECT_EQ(km.size(), 0u);
    // Taking key 7 again after its entry was removed must behave like a first use, with no wait
    // reported.
    asio::co_spawn(io, take(7, 4, false), asio::detached);
    run_until(io, [&] { return seen.size() == 4; });
    EXPECT_EQ(seen[3], std::make_pair(4, false));
}

TEST(KeyedMutex, CancelledWaiterDropsItsReference) {
    asio::io_context io;
    KeyedMutex km;
    std::optional<KeyedMutex::Guard> held;
    bool gave_up = false;
    auto holder = [&]() -> asio::awaitable<void> { held.emplace((co_await km.lock(1)).guard); };
    auto waiter = [&]() -> asio::awaitable<void> {
        auto r = co_await (km.lock(1) || sleep_for(5ms));
        gave_up = r.index() == 1;
    };
    asio::co_spawn(io, holder(), asio::detached);
    poll(io);
    asio::co_spawn(io, waiter(), asio::detached);
    run_until(io, [&] { return gave_up; });
    ASSERT_TRUE(gave_up);
    held.reset();
    // Zero requires both references to be gone: the holder's, just released, and the one the
    // cancelled waiter took while queueing.
    EXPECT_EQ(km.size(), 0u);
}

TEST(AsyncMutexed, GuardGivesAccessAndExcludes) {
    asio::io_context io;
    AsyncMutexed<std::vector<int>> v(std::vector<int>{1});
    bool done = false;
    // The lambda itself is passed, not the result of calling it, so co_spawn keeps its captures
    // alive while the coroutine runs.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto g = co_await v.lock();
        g->push_back(2);
        EXPECT_FALSE(v.try_lock().has_value());
        // Released by hand, because the guard would otherwise live to the end of the coroutine and
        // the next try_lock would fail.
        g.release();
        auto again = v.try_lock();
        EXPECT_TRUE(again.has_value());
        EXPECT_EQ((**again).size(), 2u);
        done = true;
    }, asio::detached);
    run_until(io, [&] { return done; });
    EXPECT_TRUE(done);
}

TEST(Notify, ChangeSinceAReadEpochIsNotLost) {
    asio::io_context io;
    Notify n;
    // The condition is tested after reading the epoch; the notification lands before the wait.
    const auto seen = n.epoch();
    n.notify_waiters();
    bool woke = false;
    auto waiter = [&](std::uint64_t since) -> asio::awaitable<void> {
        // Completes without sleeping when the epoch has already moved past `since`, which closes
        // the gap between testing a condition and starting to wait.
        co_await n.async_wait_changed(since, asio::use_awaitable);
        woke = true;
    };
    asio::co_spawn(io, waiter(seen), asio::detached);
    poll(io);
    EXPECT_TRUE(woke);

    // Without a new notification the waiter sleeps until the next one.
    woke = false;
    asio::co_spawn(io, waiter(n.epoch()), asio::detached);
    poll(io);
    EXPECT_FALSE(woke);
    n.notify_waiters();
    poll(io);
    EXPECT_TRUE(woke);
}

TEST(UntilDeadline, NotificationTimeoutAndCancellation) {
    auto clock = std::make_shared<orvek_base::ManualClock>();
    // Deadlines built from mono_now() follow the manual clock while this object lives, so the five
    // seconds pass only through the explicit advance below.
    orvek_base::ScopedClock scoped(clock);
    asio::io_context io;
    Notify n;
    std::optional<bool> outcome;
    auto waiter = [&](std::uint64_t since) -> asio::awaitable<void> {
        // True means notified and false means the deadline passed. Cancellation throws before the
        // assignment, so `outcome` stays empty.
        outcome = co_await until_deadline(n.async_wait_changed(since, asio::use_awaitable), orvek_base::mono_now() + 5s);
    };

    asio::co_spawn(io, waiter(n.epoch()), asio::detached);
    poll(io);
    EXPECT_FALSE(outcome);
    n.notify_waiters();
    run_until(io, [&] { return outcome.has_value(); });
    EXPECT_EQ(outcome, true);

    // The deadline follows the process clock, not the time that really passes.
    outcome.reset();
    asio::co_spawn(io, waiter(n.epoch()), asio::detached);
    poll(io);
    EXPECT_FALSE(outcome);
    clock->advance(5s);
    run_until(io, [&] { return outcome.has_value(); });
    EXPECT_EQ(outcome, false);

    // Terminal cancellation ends the wait at once.
    outcome.reset();
    asio::cancellation_signal cancel;
    std::exception_ptr ended;
    bool done = false;
    // A completion handler replaces `detached` here to capture the exception, and the bound slot
    // carries the signal into the coroutine. co_spawn enables terminal cancellation by default.
    asio::co_spawn(io, waiter(n.epoch()), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                       ended = e;
                       done = true;
                   }));
    poll(io);
    cancel.emit(asio::cancellation_type::terminal);
    run_until(io, [&] { return done; });
    EXPECT_TRUE(done);
    EXPECT_FALSE(outcome);
    EXPECT_TRUE(ended);
}
