// Waiting for an interrupt from a coroutine, alone and raced against another wait.
#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

}  // namespace
