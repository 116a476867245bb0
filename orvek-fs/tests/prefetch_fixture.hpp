#pragma once
// Prefetching over the in-memory object client, on one event loop driven by the test, with
// the clock, the metrics recorder and the log sink replaced for the test's lifetime. Retry
// back-off moves the manual clock instead of taking time.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "orvek_fs/mem_limiter/mem_limiter.hpp"
#include "orvek_base/async/oneshot.hpp"
#include "orvek_base/clock.hpp"
#include "orvek_base/log.hpp"
#include "orvek_base/metrics.hpp"
#include "orvek_base/runtime.hpp"
#include "orvek_fs/memory/pool.hpp"
#include "orvek_testing/fake_object_client.hpp"
#include "orvek_testing/run.hpp"
#include "orvek_fs/prefetch/part_stream.hpp"
#include "orvek_fs/prefetch/prefetcher.hpp"

namespace orvek_fs_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using orvek_fs::ObjectId;
using orvek_fs::mem_limiter::MemoryLimiter;
using orvek_fs::prefetch::PrefetchReadError;
using orvek_testing::FakeObjectClient;
using Op = orvek_testing::FakeOperation;

inline constexpr std::size_t KiB = 1024;
inline constexpr std::size_t MiB = 1024 * 1024;
inline constexpr std::uint64_t GiB = 1024ULL * 1024 * 1024;

// Spawns tasks onto the test's event loop.
class LoopExecutor final : public orvek_base::Executor {
public:
    explicit LoopExecutor(asio::io_context& io) : io_(io) {}
    std::expected<void, orvek_base::SpawnError> spawn(asio::awaitable<void> task) override {
        asio::co_spawn(io_, std::move(task), asio::detached);
        return {};
    }
    std::optional<asio::any_io_executor> handle() const override { return io_.get_executor(); }

private:
    asio::io_context& io_;
};

// Back-off that advances the manual clock by the delay and records it. When held, a sleep
// also waits until the test releases it (and honours cancellation meanwhile).
class ClockSleeper final : public orvek_fs::prefetch::part_stream::Sleeper {
public:
    explicit ClockSleeper(std::shared_ptr<orvek_base::ManualClock> clock) : clock_(std::move(clock)) {}

    asio::awaitable<void> sleep(std::chrono::nanoseconds duration) override {
        delays.push_back(duration);
        clock_->advance(duration);
        if (held) {
            ++sleeping;
            co_await release_.notified();
            --sleeping;
        } else {
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
    }
    // Lets held sleeps end; later ones no longer wait.
    void release() {
        held = false;
        release_.notify_waiters();
    }

    std::vector<std::chrono::nanoseconds> delays;
    bool held = false;
    int sleeping = 0;

private:
    std::shared_ptr<orvek_base::ManualClock> clock_;
    orvek_base::async::Notify release_;
};

// Object bytes that tell their offset apart: a run of a prime length (no part or read size
// is a multiple of it), repeated.
inline std::string pattern(std::size_t size, std::size_t seed = 0) {
    constexpr std::size_t kPeriod = 65521;
    std::string out(size, '\0');
    for (std::size_t i = 0; i < std::min(size, kPeriod); ++i)
        out[i] = static_cast<char>((i * 7 + i / 251 + seed) % 253);
    for (std::size_t filled = std::min(size, kPeriod); filled < size;) {
        auto n = std::min(filled, size - filled);
        std::memcpy(out.data() + filled, out.data(), n);
        filled += n;
    }
    return out;
}

class PrefetchTest : public ::testing::Test {
protected:
    static constexpr std::uint64_t kMemLimit = 4 * GiB;

    std::shared_ptr<orvek_base::ManualClock> clock = std::make_shared<orvek_base::ManualClock>();
    orvek_base::ScopedClock scoped_clock{clock};
    std::shared_ptr<orvek_base::metrics::InMemoryRecorder> metrics =
        std::make_shared<orvek_base::metrics::InMemoryRecorder>();
    orvek_base::metrics::ScopedRecorder scoped_metrics{metrics};
    std::shared_ptr<orvek_base::log::CaptureSubscriber> logs = std::make_shared<orvek_base::log::CaptureSubscriber>();
    orvek_base::log::ScopedSubscriber scoped_logs{logs};
    std::shared_ptr<ClockSleeper> sleeper = std::make_shared<ClockSleeper>(clock);
    std::shared_ptr<MemoryLimiter> limiter = MemoryLimiter::make(orvek_fs::memory::PagedPool::new_with_candidate_sizes({}), kMemLimit);
    std::shared_ptr<FakeObjectClient> client = make_client();
    std::string bucket = client->default_bucket();
    // Destroyed first: tasks still parked in it let go of what they hold.
    asio::io_context io;

    static std::shared_ptr<FakeObjectClient> make_client(std::size_t read_part_size = 8 * MiB,
                                                         std::optional<std::size_t> read_window_reach = {}) {
        orvek_testing::FakeObjectClientConfig config;
        config.read_part_size = read_part_size;
        config.initial_read_window_size = read_part_size;
        config.read_window_reach = read_window_reach;
        return FakeObjectClient::make(config);
    }

    orvek_base::Runtime runtime() { return orvek_base::Runtime(std::make_shared<LoopExecutor>(io)); }

    orvek_fs::prefetch::PartStream part_stream() {
        return orvek_fs::prefetch::PartStream(
            std::make_shared<orvek_fs::prefetch::ClientPartStream>(runtime(), client, limiter, sleeper));
    }

    orvek_fs::prefetch::Prefetcher prefetcher(orvek_fs::prefetch::PrefetcherConfig config = {}) {
        return orvek_fs::prefetch::Prefetcher(part_stream(), config, limiter);
    }

    // Stores an object and gives its identity.
    ObjectId add(const std::string& key, const std::string& data) {
        auto etag = client->add_object(key, data);
        return ObjectId(key, etag);
    }

    // Runs a task, and what it started, until the loop is idle; the task must have finished.
    // (Request tasks waiting for their window stay parked, so the loop never runs out of work.)
    template <typename T>
    T run(asio::awaitable<T> task) {
        auto f = start(std::move(task));
        if (!ready(f)) throw std::runtime_error("the task is still waiting");
        return std::move(*f.get());
    }

    // Starts a task without waiting for it; `drive` runs the loop until nothing is ready.
    template <typename T>
    std::future<std::optional<T>> start(asio::awaitable<T> task) {
        auto f = asio::co_spawn(io, orvek_testing::detail::wrap_optional(std::move(task)), asio::use_future);
        drive();
        return f;
    }
    void drive() {
        do io.restart();
        while (io.poll() > 0);
    }
    template <typename T>
    static bool ready(const std::future<T>& f) {
        return f.wait_for(0s) == std::future_status::ready;
    }

    // The text of a successful read, or a failed expectation.
    static std::string text(const std::expected<orvek_fs::ChecksummedBytes, PrefetchReadError>& r) {
        EXPECT_TRUE(r) << (r ? "" : r.error().debug_string());
        if (!r) return {};
        auto bytes = r->into_bytes();
        EXPECT_TRUE(bytes);
        return bytes ? bytes->to_string() : std::string();
    }

    // "start-end" of each GetObject request.
    std::vector<std::string> get_ranges() const {
        std::vector<std::string> out;
        for (const auto& r : client->requests_of(Op::GetObject)) out.push_back(*r.param("range"));
        return out;
    }

    static std::string range(std::uint64_t start, std::uint64_t end) {
        return std::to_string(start) + "-" + std::to_string(end);
    }
};

// Sets an environment variable for the guard's lifetime.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace orvek_fs_test
