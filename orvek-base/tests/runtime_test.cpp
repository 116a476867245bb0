#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "orvek_base/runtime.hpp"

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
