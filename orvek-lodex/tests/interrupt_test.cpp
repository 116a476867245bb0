// Waiting for an interrupt from a coroutine, alone and raced against another wait; callers
// told apart as dying or not, and the death tokens of interrupted requests.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stop_token>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "interrupt_registry.hpp"
#include "lodex/interrupt.hpp"
#include "orvek_testing/run.hpp"

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Which of the two ends first: 0 for the timer, 1 for the interrupt.
asio::awaitable<std::size_t> race(std::chrono::milliseconds timeout, std::stop_token token) {
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    auto r = co_await (timer.async_wait(asio::use_awaitable) || lodex::interrupted(token));
    co_return r.index();
}

TEST(Interrupted, CompletesOnceTheTokenStopsFromAnotherThread) {
    asio::io_context io;
    std::stop_source source;
    std::thread stopper([&] { source.request_stop(); });
    orvek_testing::run(io, lodex::interrupted(source.get_token()));
    stopper.join();
    // Already stopped: at once.
    orvek_testing::run(io, lodex::interrupted(source.get_token()));
}

TEST(Interrupted, WinsOrLosesARaceCleanly) {
    asio::io_context io;
    std::stop_source source;
    std::thread stopper([&] { source.request_stop(); });
    EXPECT_EQ(orvek_testing::run(io, race(std::chrono::hours(1), source.get_token())), 1u);
    stopper.join();
    // A token that never stops loses to the other wait, and its own wait is cancelled.
    std::stop_source never;
    EXPECT_EQ(orvek_testing::run(io, race(std::chrono::milliseconds(1), never.get_token())), 0u);
    EXPECT_EQ(orvek_testing::run(io, race(std::chrono::milliseconds(1), std::stop_token())), 0u);
}

// A child that waits until killed.
pid_t start_sleeper() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (;;) ::pause();
    }
    return pid;
}

// Kills `pid` and waits until it has ended, without reaping it: it stays a zombie.
void kill_leaving_zombie(pid_t pid) {
    ::kill(pid, SIGKILL);
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
}

TEST(CallerDying, AnExitingOrGoneCallerIsDyingALivingOneIsNot) {
    EXPECT_FALSE(lodex::caller_dying(static_cast<std::uint32_t>(::gettid())));
    EXPECT_FALSE(lodex::caller_dying(0));
    const pid_t child = start_sleeper();
    EXPECT_FALSE(lodex::caller_dying(static_cast<std::uint32_t>(child)));
    kill_leaving_zombie(child);
    EXPECT_TRUE(lodex::caller_dying(static_cast<std::uint32_t>(child)));
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(lodex::caller_dying(static_cast<std::uint32_t>(child)));
}

// Stopped within a generous bound of the registry's own polling.
bool stops_within(const std::stop_token& token, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!token.stop_requested() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return token.stop_requested();
}

// A death token stops only once its request was interrupted and its caller is seen dying: at
// the interrupt, or later while the request waits; an interrupt kept for a request that had
// not asked for its tokens counts too.
TEST(InterruptRegistry, ADeathTokenStopsOnceAnInterruptedCallerIsSeenDying) {
    auto registry = std::make_shared<lodex::InterruptRegistry>();
    const pid_t living = start_sleeper();
    const pid_t dead = start_sleeper();
    kill_leaving_zombie(dead);

    auto waiting = registry->death_token(1, static_cast<std::uint32_t>(living));
    registry->interrupt(1);
    EXPECT_TRUE(registry->token(1).stop_requested());
    std::this_thread::sleep_for(3 * lodex::InterruptRegistry::kDeathPoll);
    EXPECT_FALSE(waiting.stop_requested());
    kill_leaving_zombie(living);
    EXPECT_TRUE(stops_within(waiting, std::chrono::seconds(20)));

    auto not_interrupted = registry->death_token(2, static_cast<std::uint32_t>(dead));
    std::this_thread::sleep_for(3 * lodex::InterruptRegistry::kDeathPoll);
    EXPECT_FALSE(not_interrupted.stop_requested());
    registry->interrupt(2);
    EXPECT_TRUE(stops_within(not_interrupted, std::chrono::seconds(20)));

    registry->interrupt(3);
    EXPECT_TRUE(stops_within(registry->death_token(3, static_cast<std::uint32_t>(dead)), std::chrono::seconds(20)));
    for (std::uint64_t unique : {1, 2, 3}) registry->finish(unique);
    for (pid_t pid : {living, dead}) ::waitpid(pid, nullptr, 0);
}

}  // namespace
