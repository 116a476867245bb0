#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "orvek_base/hand_over.hpp"
#include "orvek_base/log.hpp"
#include "orvek_base/runtime.hpp"
#include "orvek_testing/cancel_probe.hpp"

namespace asio = boost::asio;
using orvek_base::EventLoopGroup;
using orvek_base::Runtime;
using namespace std::chrono_literals;

namespace {

std::string thread_name() {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    return buf;
}

asio::awaitable<std::expected<int, std::string>> answer(int v) {
    if (v < 0) co_return std::unexpected("negative");
    co_return v * 2;
}

asio::awaitable<std::expected<int, std::string>> never_finishes() {
    asio::steady_timer t(co_await asio::this_coro::executor, 1h);
    co_await t.async_wait(asio::use_awaitable);
    co_return 0;
}

asio::awaitable<std::string> name_on_loop() { co_return thread_name(); }

asio::awaitable<void> noop() { co_return; }

}  // namespace

TEST(Runtime, SpawnWithResult) {
    EventLoopGroup group("orvek-test", 2);
    auto rt = Runtime::from_group(group);
    auto ok = rt.spawn_with_result(answer(21));
    ASSERT_TRUE(ok);
    auto v = ok->blocking_receive();
    ASSERT_TRUE(v);
    EXPECT_EQ(v->value(), 42);
    // A value received once is returned again.
    EXPECT_EQ(ok->blocking_receive()->value(), 42);

    auto err = rt.spawn_with_result(answer(-1));
    ASSERT_TRUE(err);
    auto e = err->blocking_receive();
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), "negative");
}

TEST(Runtime, DroppedTaskGivesAbsentValue) {
    EventLoopGroup group("orvek-test", 1);
    auto rt = Runtime::from_group(group);
    auto r = rt.spawn_with_result(never_finishes());
    ASSERT_TRUE(r);
    group.shutdown();  // destroys the pending task with its sender
    auto v = r->blocking_receive();
    ASSERT_TRUE(v);
    EXPECT_FALSE(v->has_value());
    EXPECT_FALSE(rt.spawn(noop()));
    EXPECT_FALSE(rt.spawn_with_result(answer(1)));
}

TEST(EventLoopGroup, NamedThreadsAndBlockingPool) {
    EventLoopGroup group("orvek-s3", 2);
    EXPECT_EQ(orvek_base::block_on(group.executor(), name_on_loop()).rfind("orvek-s3-", 0), 0u);
    auto on_pool = [&]() -> asio::awaitable<bool> {
        co_return co_await group.run_blocking([&] { return group.blocking_executor().running_in_this_thread(); });
    };
    EXPECT_TRUE(orvek_base::block_on(group.executor(), on_pool()));
    EXPECT_FALSE(group.running_in_this_thread());
    group.shutdown();
    EXPECT_TRUE(group.is_shut_down());
}

namespace runtime_test_branches {

// One branch of a task's `a || b`: each step checks that the other branch is not running.
asio::awaitable<void> branch(std::atomic<int>* inside, std::atomic<int>* overlaps) {
    for (int i = 0; i < 50; ++i) {
        if (inside->fetch_add(1) != 0) overlaps->fetch_add(1);
        for (int spin = 0; spin < 200; ++spin) asm volatile("" ::: "memory");
        inside->fetch_sub(1);
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
}

asio::awaitable<void> both(std::atomic<int>* overlaps, std::atomic<int>* done) {
    using namespace asio::experimental::awaitable_operators;
    std::atomic<int> inside{0};
    co_await (branch(&inside, overlaps) && branch(&inside, overlaps));
    done->fetch_add(1);
}

}  // namespace runtime_test_branches

// Cancellation signals and slots are not safe for concurrent use, so the branches of one
// task's `||` or `&&` must never run at once, on a loop of several threads too.
TEST(EventLoopGroup, TheBranchesOfASpawnedTaskNeverRunAtOnce) {
    EventLoopGroup group("orvek-br", 4);
    std::atomic<int> overlaps{0}, done{0};
    constexpr int kTasks = 200;
    for (int i = 0; i < kTasks; ++i) ASSERT_TRUE(group.spawn(runtime_test_branches::both(&overlaps, &done), "branches"));
    for (int i = 0; i < 1000 && done.load() < kTasks; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(done.load(), kTasks);
    EXPECT_EQ(overlaps.load(), 0);
    group.shutdown();
}

namespace {

// A result with no default value: the hand-over must not need one.
struct Counted {
    explicit Counted(int n) : n(n) {}
    int n;
};

asio::awaitable<int> blocking_results(asio::thread_pool::executor_type pool) {
    auto made = orvek_base::run_blocking(pool, [] { return Counted(7); });
    Counted c = co_await std::move(made);
    int side = 0;
    auto nothing = orvek_base::run_blocking(pool, [&side] { side = 5; });
    co_await std::move(nothing);
    co_return c.n + side;
}

asio::awaitable<void> blocking_throws(asio::thread_pool::executor_type pool) {
    auto failing = orvek_base::run_blocking(pool, []() -> int { throw std::runtime_error("disk"); });
    (void)co_await std::move(failing);
}

}  // namespace

// A thread that may block and runs its caller's loop itself does the work there, results and
// failures handed over the same; without the guard the work goes to the pool.
TEST(EventLoopGroup, RunBlockingUnderBlockingHereRunsOnTheCallingThread) {
    asio::thread_pool pool(1);
    auto where = [&]() -> asio::awaitable<std::thread::id> {
        co_return co_await orvek_base::run_blocking(pool.get_executor(), [] { return std::this_thread::get_id(); });
    };
    asio::io_context here;
    std::thread::id ran;
    {
        orvek_base::BlockingHere guard;
        asio::co_spawn(here, where(), [&](std::exception_ptr, std::thread::id id) { ran = id; });
        here.run();
        EXPECT_EQ(ran, std::this_thread::get_id());
        here.restart();
        int result = 0;
        asio::co_spawn(here, blocking_results(pool.get_executor()), [&](std::exception_ptr, int n) { result = n; });
        here.run();
        EXPECT_EQ(result, 12);
        here.restart();
        std::exception_ptr failed;
        asio::co_spawn(here, blocking_throws(pool.get_executor()), [&](std::exception_ptr e) { failed = e; });
        here.run();
        EXPECT_TRUE(failed);
    }
    here.restart();
    asio::co_spawn(here, where(), [&](std::exception_ptr, std::thread::id id) { ran = id; });
    here.run();
    EXPECT_NE(ran, std::this_thread::get_id());
    pool.join();
}

TEST(EventLoopGroup, RunBlockingHandsOverEveryResult) {
    EventLoopGroup group("orvek-test", 1);
    EXPECT_EQ(orvek_base::block_on(group.executor(), blocking_results(group.blocking_executor())), 12);
    EXPECT_THROW(orvek_base::block_on(group.executor(), blocking_throws(group.blocking_executor())), std::runtime_error);
}

namespace {

asio::awaitable<void> throws_now() {
    throw std::runtime_error("boom");
    co_return;
}

asio::awaitable<std::expected<int, std::string>> throws_with_result() {
    throw std::runtime_error("boom");
    co_return 1;
}

asio::awaitable<void> waits_an_hour() {
    asio::steady_timer t(co_await asio::this_coro::executor, 1h);
    co_await t.async_wait(asio::use_awaitable);
}

// The error records about a failed task, once `count` of them arrived (or after 10 s).
std::vector<orvek_base::log::CaptureSubscriber::Record> task_failures(const orvek_base::log::CaptureSubscriber& logs,
                                                                     std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        std::vector<orvek_base::log::CaptureSubscriber::Record> out;
        for (auto& r : logs.find("task ended with an exception", "orvek_base::runtime"))
            if (r.level == orvek_base::log::Level::Error) out.push_back(r);
        if (out.size() >= count || std::chrono::steady_clock::now() > deadline) return out;
        std::this_thread::sleep_for(1ms);
    }
}

}  // namespace

TEST(Runtime, ThrowingTasksAreLoggedWithWhatTheyDid) {
    auto logs = std::make_shared<orvek_base::log::CaptureSubscriber>();
    orvek_base::log::ScopedSubscriber scoped(logs);
    EventLoopGroup group("orvek-test", 1);
    auto rt = Runtime::from_group(group);
    ASSERT_TRUE(rt.spawn(throws_now(), "refreshing the capacity"));
    ASSERT_TRUE(group.spawn(throws_now(), "sweeping orphans"));
    auto failures = task_failures(*logs, 2);
    ASSERT_EQ(failures.size(), 2u);
    std::vector<std::string> tasks;
    for (const auto& r : failures) {
        tasks.push_back(*r.field("task"));
        EXPECT_EQ(*r.field("error"), "\"boom\"");
    }
    std::sort(tasks.begin(), tasks.end());
    EXPECT_EQ(tasks, (std::vector<std::string>{"\"refreshing the capacity\"", "\"sweeping orphans\""}));

    // An aborted task is not a failure; one that throws is.
    logs->clear();
    auto aborted = group.spawn_abortable(waits_an_hour(), "waiting");
    ASSERT_TRUE(aborted);
    aborted->abort();
    auto thrown = group.spawn_abortable(throws_now(), "hydrating");
    ASSERT_TRUE(thrown);
    failures = task_failures(*logs, 1);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(*failures[0].field("task"), "\"hydrating\"");
    group.shutdown();
}

TEST(Runtime, ThrowingTaskIsNeverAnAbsentValue) {
    auto logs = std::make_shared<orvek_base::log::CaptureSubscriber>();
    orvek_base::log::ScopedSubscriber scoped(logs);
    EventLoopGroup group("orvek-test", 1);
    auto rt = Runtime::from_group(group);
    auto r = rt.spawn_with_result(throws_with_result(), "opening the cache");
    ASSERT_TRUE(r);
    EXPECT_THROW(r->blocking_receive(), std::runtime_error);
    EXPECT_THROW(r->blocking_receive(), std::runtime_error) << "every time";
    EXPECT_EQ(task_failures(*logs, 1).size(), 1u);

    auto awaited = rt.spawn_with_result(throws_with_result());
    ASSERT_TRUE(awaited);
    auto into_inner = [](orvek_base::RemoteResult<int, std::string> rx) -> asio::awaitable<bool> {
        try {
            (void)co_await rx.into_inner();
        } catch (const std::runtime_error&) {
            co_return true;
        }
        co_return false;
    };
    EXPECT_TRUE(orvek_base::block_on(group.executor(), into_inner(std::move(*awaited))));
    EXPECT_THROW(orvek_base::block_on(group.executor(), throws_now()), std::runtime_error);
}

// An abort is delivered on the task's own strand: on a loop of several threads it used to run
// at once on another thread, while the task was still busy inside an operation.
TEST(AbortHandle, AbortWaitsUntilTheTaskLetsGoOfItsThread) {
    for (auto reach : {asio::cancellation_type::partial, asio::cancellation_type::terminal}) {
        EventLoopGroup group("orvek-test", 4);
        auto probe = std::make_shared<orvek_testing::CancelProbe>();
        auto handle = orvek_base::spawn_abortable(group.executor(), orvek_testing::busy_until_cancelled(probe),
                                                  "a probe", reach);
        probe->started.wait();
        handle.abort();
        ASSERT_TRUE(probe->wait_cancelled(10s)) << static_cast<int>(reach);
        EXPECT_FALSE(probe->overlapped) << static_cast<int>(reach);
    }
}

namespace {

// A wait behind a composed operation, which lets only terminal cancellation through (as
// Beast's reads do).
asio::awaitable<void> composed_wait(std::shared_ptr<std::promise<void>> waiting,
                                    std::shared_ptr<std::promise<bool>> cancelled) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, 1h);
    waiting->set_value();
    auto token = asio::as_tuple(asio::use_awaitable);
    auto [ec] = co_await asio::async_compose<decltype(token), void(boost::system::error_code)>(
        [&timer, started = false](auto& self, boost::system::error_code e = {}) mutable {
            if (!started) {
                started = true;
                timer.async_wait(std::move(self));
                return;
            }
            self.complete(e);
        },
        token, timer);
    cancelled->set_value(ec == asio::error::operation_aborted);
}

}  // namespace

TEST(AbortHandle, TerminalReachEndsWaitsThatLetOnlyTerminalCancellationThrough) {
    EventLoopGroup group("orvek-test", 2);
    auto waiting = std::make_shared<std::promise<void>>();
    auto cancelled = std::make_shared<std::promise<bool>>();
    auto ended = cancelled->get_future();
    auto handle = orvek_base::spawn_abortable(group.executor(), composed_wait(waiting, cancelled), "a composed wait",
                                              asio::cancellation_type::terminal);
    waiting->get_future().wait();
    handle.abort();
    ASSERT_EQ(ended.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(ended.get());
}

TEST(AbortHandle, TaskAbortedBeforeItStartsNeverRuns) {
    for (auto reach : {asio::cancellation_type::partial, asio::cancellation_type::terminal}) {
        EventLoopGroup group("orvek-test", 1);
        std::promise<void> gate;
        auto gate_done = gate.get_future().share();
        // Holds the loop's only thread so that the task cannot start before the abort.
        ASSERT_TRUE(group.spawn([](std::shared_future<void> g) -> asio::awaitable<void> {
            g.wait();
            co_return;
        }(gate_done)));
        auto ran = std::make_shared<std::atomic<bool>>(false);
        auto handle = orvek_base::spawn_abortable(
            group.executor(),
            [](std::shared_ptr<std::atomic<bool>> r) -> asio::awaitable<void> {
                *r = true;
                co_return;
            }(ran),
            "a task", reach);
        handle.abort();
        gate.set_value();
        // The loop has passed the task once a later one ran there.
        orvek_base::block_on(group.executor(), noop());
        EXPECT_FALSE(*ran) << static_cast<int>(reach);
    }
}

namespace runtime_test {

// A task of `steps` hops through its executor, counting its ends.
asio::awaitable<void> short_task(int steps, std::shared_ptr<std::atomic<int>> ended) {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < steps; ++i) co_await asio::post(ex, asio::use_awaitable);
    *ended += 1;
}

// Spawns a short task beside itself on a task's executor, aborts it after `before` hops of its
// own (before the task starts, while it runs, as it ends or after), drops the handle and lets
// whatever the abort queued run.
asio::awaitable<void> abort_around_end(int steps, int before, asio::cancellation_type reach,
                                       std::shared_ptr<std::atomic<int>> ended, std::shared_ptr<std::promise<void>> done) {
    auto ex = co_await asio::this_coro::executor;
    {
        auto handle = orvek_base::spawn_abortable(ex, short_task(steps, ended), "a short task", reach);
        for (int i = 0; i < before; ++i) co_await asio::post(ex, asio::use_awaitable);
        handle.abort();
    }
    for (int i = 0; i < 8; ++i) co_await asio::post(ex, asio::use_awaitable);
    done->set_value();
}

}  // namespace runtime_test

// An abort that meets its task's end, from the task's neighbour or from another thread, does
// nothing, and nothing of it outlives the task's state: under the sanitizer, an emit that ran
// after the state was gone is a use after free.
TEST(AbortHandle, AnAbortRacingTheTasksEndDoesNothing) {
    using namespace runtime_test;
    constexpr int kRounds = 4000;
    EventLoopGroup group("abort-race", 4);
    std::mt19937 rng(7);
    for (auto reach : {asio::cancellation_type::partial, asio::cancellation_type::terminal}) {
        // From a neighbour running on the calling thread: its executor defers every dispatch.
        for (int round = 0; round < kRounds; ++round) {
            const int steps = static_cast<int>(rng() % 4);
            const int before = static_cast<int>(rng() % 8);
            auto ended = std::make_shared<std::atomic<int>>(0);
            auto done = std::make_shared<std::promise<void>>();
            auto finished = done->get_future();
            (void)orvek_base::run_here_then_hand_over(group.executor(),
                                                      abort_around_end(steps, before, reach, ended, done), "a neighbour");
            ASSERT_EQ(finished.wait_for(30s), std::future_status::ready) << round;
            EXPECT_LE(ended->load(), 1) << round;
        }
        // From another thread, at any moment of the task's life.
        for (int round = 0; round < kRounds; ++round) {
            auto ended = std::make_shared<std::atomic<int>>(0);
            auto handle = orvek_base::spawn_abortable(group.executor(), short_task(static_cast<int>(rng() % 4), ended),
                                                      "a short task", reach);
            const auto spin = rng() % 2000;
            for (unsigned i = 0; i < spin; ++i) std::atomic_signal_fence(std::memory_order_seq_cst);
            handle.abort();
            if (round % 2 == 0) handle = orvek_base::AbortHandle();
        }
    }
    // Everything queued has run once a later task ran on every thread.
    for (int i = 0; i < 16; ++i) orvek_base::block_on(group.executor(), noop());
    group.shutdown();
}

// A task runs on the calling thread until it waits, then on the group; the call returns as it
// starts to wait, however many such tasks wait at once, and each goes on where the group runs
// it once its wait ends.
TEST(HandOver, ATaskRunsHereUntilItWaitsThenOnTheRunTime) {
    EventLoopGroup group("hand-over", 2);
    const auto here = std::this_thread::get_id();
    auto quick = [](std::thread::id* ran) -> asio::awaitable<void> {
        *ran = std::this_thread::get_id();
        co_return;
    };
    std::thread::id ran;
    EXPECT_TRUE(orvek_base::run_here_then_hand_over(group.executor(), quick(&ran), "a quick task"));
    EXPECT_EQ(ran, here);

    struct Seen {
        std::atomic<int> before{0};
        std::atomic<int> after_here{0};
        std::atomic<int> after{0};
    };
    auto seen = std::make_shared<Seen>();
    auto waiting = [](std::shared_ptr<Seen> seen, std::thread::id here) -> asio::awaitable<void> {
        seen->before += 1;
        asio::steady_timer t(co_await asio::this_coro::executor, 200ms);
        co_await t.async_wait(asio::use_awaitable);
        if (std::this_thread::get_id() == here) seen->after_here += 1;
        seen->after += 1;
    };
    constexpr int kTasks = 64;
    // Each call returns while its task waits.
    for (int i = 0; i < kTasks; ++i)
        EXPECT_FALSE(orvek_base::run_here_then_hand_over(group.executor(), waiting(seen, here), "a waiting task"));
    EXPECT_EQ(seen->before.load(), kTasks);
    for (int i = 0; i < 400 && seen->after.load() < kTasks; ++i) std::this_thread::sleep_for(25ms);
    EXPECT_EQ(seen->after.load(), kTasks);
    EXPECT_EQ(seen->after_here.load(), 0);
}

// An abortable task run here until it waits: the call returns as it waits, with a handle whose
// abort ends that wait where the task went on.
TEST(HandOver, AnAbortableTaskRunsHereAndItsAbortReachesItThere) {
    EventLoopGroup group("hand-over", 2);
    const auto here = std::this_thread::get_id();
    std::thread::id started;
    std::promise<bool> aborted;
    auto waiting = [](std::thread::id* started, std::promise<bool>* aborted) -> asio::awaitable<void> {
        *started = std::this_thread::get_id();
        asio::steady_timer t(co_await asio::this_coro::executor, 60s);
        auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        aborted->set_value(ec == asio::error::operation_aborted);
    };
    auto ended = aborted.get_future();
    auto handle =
        orvek_base::run_here_then_hand_over_abortable(group.executor(), waiting(&started, &aborted), "a waiting task");
    EXPECT_EQ(started, here);
    handle.abort();
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(ended.get());
    group.shutdown();
}
