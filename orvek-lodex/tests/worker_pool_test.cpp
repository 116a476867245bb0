// The worker pool's growth, driven by a stand-in for the request loop.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <stdexcept>
#include <thread>

#include "lodex/runner/session.hpp"
#include "orvek_base/log.hpp"
#include "orvek_base/metrics.hpp"

namespace {

namespace lg = orvek_base::log;
namespace metrics = orvek_base::metrics;
using lodex::runner::Mpsc;
using lodex::runner::WorkerHandle;
using lodex::runner::WorkerPool;
using lodex::runner::WorkerPoolState;

// Requests the workers take from a shared queue: a forget (no hooks), a request that blocks
// until released, one whose loop dies of an exception, or the end of the loop.
enum class Item { Forget, Block, Throw, Stop };

// Stands in for the request loop: workers run run() concurrently and take items from one queue. A
// single condition variable serves the workers and the waiting test alike, which is why changes
// are announced with notify_all; notify_one could wake the wrong waiter.
class FakeLoop final : public lodex::runner::Work {
public:
    void push(Item item, int n = 1) {
        {
            std::lock_guard lk(mu_);
            for (int i = 0; i < n; ++i) items_.push_back(item);
        }
        cv_.notify_all();
    }
    // The release is permanent: Block items taken afterwards pass straight through without
    // waiting.
    void release() {
        {
            std::lock_guard lk(mu_);
            released_ = true;
        }
        cv_.notify_all();
    }
    // busy_ rises after the before hook has returned, so once this is true, n workers have
    // finished whatever the hook does, growing the pool included. That makes the counters steady
    // enough to check.
    bool wait_busy(int n) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return busy_ >= n; });
    }
    // True when the queue is empty, which says nothing about whether the last item taken has been
    // finished.
    bool wait_drained() {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return items_.empty(); });
    }

    std::expected<void, lodex::IoError> run(const lodex::runner::Hook& before, const lodex::runner::Hook& after) override {
        while (true) {
            Item item;
            {
                std::unique_lock lk(mu_);
                cv_.wait(lk, [&] { return !items_.empty(); });
                item = items_.front();
                items_.pop_front();
                // Wakes wait_drained(), which watches for the queue to become empty.
                cv_.notify_all();
            }
            if (item == Item::Stop) return {};
            if (item == Item::Forget) continue;
            before();
            // Leaves run() after the before hook but without the after hook, so the pool itself
            // has to correct its counts for this worker.
            if (item == Item::Throw) throw std::runtime_error("the loop broke");
            {
                std::unique_lock lk(mu_);
                ++busy_;
                cv_.notify_all();
                cv_.wait(lk, [&] { return released_; });
                --busy_;
            }
            after();
        }
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Item> items_;
    bool released_ = false;
    int busy_ = 0;
};

struct PoolTest : ::testing::Test {
    std::shared_ptr<metrics::InMemoryRecorder> recorder = std::make_shared<metrics::InMemoryRecorder>();
    metrics::ScopedRecorder scoped_metrics{recorder};
    std::shared_ptr<lg::CaptureSubscriber> logs = std::make_shared<lg::CaptureSubscriber>(lg::Level::Warn);
    lg::ScopedSubscriber scoped_logs{logs};
    // Borrowed from the work object that state owns; the fixture's own reference to state keeps it
    // valid after the pool is destroyed.
    FakeLoop* loop = nullptr;
    std::shared_ptr<WorkerPoolState> state;
    std::optional<Mpsc<WorkerHandle>::Receiver> handles;
    std::size_t max_workers = 0;

    std::unique_ptr<WorkerPool> make_pool(std::size_t max, WorkerPool::Spawner spawner = WorkerPool::default_spawner()) {
        max_workers = max;
        auto work = std::make_unique<FakeLoop>();
        loop = work.get();
        state = std::make_shared<WorkerPoolState>(std::move(work));
        auto [tx, rx] = Mpsc<WorkerHandle>::make();
        handles.emplace(std::move(rx));
        return std::make_unique<WorkerPool>(state, std::move(tx), max, std::move(spawner));
    }
    // Ends every worker and joins them.
    void finish(std::unique_ptr<WorkerPool> pool) {
        // Blocked workers must be let go first, because items may still be queued behind them:
        // SingleWorkerNeverGrows arrives here with one Block held and two waiting.
        loop->release();
        ASSERT_TRUE(loop->wait_drained());
        // One stop for every worker there may be.
        loop->push(Item::Stop, static_cast<int>(max_workers));
        // The pool owns the sending end it was given, so it goes before the loop below, which
        // receives and joins handles until the channel yields none.
        pool.reset();
        while (auto h = handles->recv()) h->thread.join();
    }
    double total() const { return recorder->gauge("fuse.total_threads"); }
    double idle() const { return recorder->gauge("fuse.idle_threads"); }
};

TEST_F(PoolTest, SingleWorkerNeverGrows) {
    auto pool = make_pool(1);
    ASSERT_TRUE(pool->start());
    // With one worker, one item is held and two stay queued, so there is demand for growth that
    // the limit of 1 must refuse.
    loop->push(Item::Block, 3);
    ASSERT_TRUE(loop->wait_busy(1));
    EXPECT_EQ(state->worker_count.load(), 1u);
    EXPECT_EQ(total(), 1.0);
    finish(std::move(pool));
}

TEST_F(PoolTest, GrowsOneAtATimeUpToTheMaximum) {
    auto pool = make_pool(4);
    ASSERT_TRUE(pool->start());
    EXPECT_EQ(state->worker_count.load(), 1u);
    EXPECT_EQ(idle(), 1.0);
    // The last idle worker taking a request starts the next one.
    loop->push(Item::Block);
    ASSERT_TRUE(loop->wait_busy(1));
    EXPECT_EQ(state->worker_count.load(), 2u);
    // Six Block items now exist for four workers. As the last idle worker takes one, another
    // starts, until four are held, two remain queued and nobody is idle.
    loop->push(Item::Block, 5);
    ASSERT_TRUE(loop->wait_busy(4));
    EXPECT_EQ(state->worker_count.load(), 4u);
    EXPECT_EQ(total(), 4.0);
    EXPECT_EQ(state->idle_worker_count.load(), 0u);
    finish(std::move(pool));
}

TEST_F(PoolTest, ForgetsDoNotGrowThePool) {
    auto pool = make_pool(4);
    ASSERT_TRUE(pool->start());
    // Forget items skip the before hook, so the lone worker stays counted as idle and a thousand
    // of them give no reason to grow.
    loop->push(Item::Forget, 1000);
    ASSERT_TRUE(loop->wait_drained());
    EXPECT_EQ(state->worker_count.load(), 1u);
    finish(std::move(pool));
}

TEST_F(PoolTest, AWorkerThatDiesIsReplacedAndNoLongerCounted) {
    // With one worker at most, only a replacement can serve anything after it died.
    auto pool = make_pool(1);
    ASSERT_TRUE(pool->start());
    loop->push(Item::Throw);
    loop->push(Item::Block);
    // Success here already proves the replacement, since the only allowed worker died on the item
    // before. It now holds the Block, hence an idle count of 0 below.
    ASSERT_TRUE(loop->wait_busy(1));
    EXPECT_EQ(state->replaced_count.load(), 1u);
    EXPECT_EQ(state->worker_count.load(), 1u);
    EXPECT_EQ(total(), 1.0);
    EXPECT_EQ(state->idle_worker_count.load(), 0u);
    finish(std::move(pool));
}

TEST_F(PoolTest, FailedSpawnGivesItsSlotBack) {
    // Atomic because the test thread writes it while a worker's before hook may call the spawner
    // and read it. It is declared ahead of the pool, whose spawner refers to it.
    std::atomic<bool> refuse{false};
    auto spawner = [&, real = WorkerPool::default_spawner()](std::string name, std::function<void()> body)
        -> std::expected<std::thread, lodex::IoError> {
        if (refuse) return std::unexpected(lodex::IoError::os(EAGAIN));
        return real(std::move(name), std::move(body));
    };
    auto pool = make_pool(3, spawner);
    ASSERT_TRUE(pool->start());
    // Set after start(), so the first worker exists and the refusal hits the growth that its first
    // Block triggers.
    refuse = true;
    loop->push(Item::Block);
    ASSERT_TRUE(loop->wait_busy(1));
    // The refused worker is not counted, idle or otherwise.
    EXPECT_EQ(state->worker_count.load(), 1u);
    EXPECT_EQ(state->idle_worker_count.load(), 0u);
    EXPECT_EQ(total(), 1.0);
    EXPECT_EQ(logs->find("unable to spawn fuse worker").size(), 1u);

    // Once threads can be started again, the pool grows as before.
    refuse = false;
    // The one worker is blocked, so no request can trigger growth and the test asks for it
    // directly. That makes two workers; the second takes a Block, starts the third as the last
    // idle one, and the third takes the other Block, giving three busy.
    auto added = pool->try_add_worker();
    ASSERT_TRUE(added && *added);
    loop->push(Item::Block, 2);
    ASSERT_TRUE(loop->wait_busy(3));
    EXPECT_EQ(state->worker_count.load(), 3u);
    finish(std::move(pool));
}

TEST_F(PoolTest, FirstWorkerFailure) {
    auto pool = make_pool(2, [](std::string, std::function<void()>) -> std::expected<std::thread, lodex::IoError> {
        return std::unexpected(lodex::IoError::os(EAGAIN));
    });
    // No thread was ever started, so there is nothing to stop or join and finish() is not called.
    auto r = pool->start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().contexts(),
              (std::vector<std::string>{"failed to start worker thread pool", "failed to spawn worker threads"}));
    EXPECT_EQ(state->worker_count.load(), 0u);
}

}  // namespace
