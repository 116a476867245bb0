#include "orvek_base/runtime.hpp"

#include <pthread.h>

#include <mutex>

#include <boost/asio/executor_work_guard.hpp>

namespace orvek_base {

AbortHandle spawn_abortable(const asio::any_io_executor& ex, asio::awaitable<void> task) {
    auto sig = std::make_shared<asio::cancellation_signal>();
    // The completion handler keeps the signal alive for as long as the task can see its slot.
    asio::co_spawn(ex, std::move(task), asio::bind_cancellation_slot(sig->slot(), [sig](std::exception_ptr) {}));
    return AbortHandle(ex, sig);
}

namespace {

// Exposes the context's shutdown so that stopping a group destroys the tasks still parked
// in it (and with them, the senders their waiters are waiting on).
class LoopContext : public asio::io_context {
public:
    using asio::io_context::io_context;
    void destroy_pending() { shutdown(); }
};

struct Core {
    std::string name;
    LoopContext ioc;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    asio::thread_pool pool;
    std::vector<std::thread> threads;
    std::vector<std::thread::id> ids;
    std::atomic<bool> accepting{true};
    std::mutex stop_mu;
    bool stopped = false;

    Core(std::string n, std::size_t nthreads, std::size_t blocking)
        : name(std::move(n)), ioc(static_cast<int>(nthreads)), work(ioc.get_executor()), pool(blocking ? blocking : 1) {}

    bool on_own_thread() const {
        auto me = std::this_thread::get_id();
        for (auto& id : ids)
            if (id == me) return true;
        return false;
    }

    void stop() {
        std::lock_guard lk(stop_mu);
        if (stopped) return;
        stopped = true;
        accepting = false;
        work.reset();
        ioc.stop();
        auto me = std::this_thread::get_id();
        bool self = on_own_thread();
        for (auto& t : threads) {
            if (!t.joinable()) continue;
            // A loop thread that stops its own group cannot join itself; it holds the core
            // alive until it returns from run().
            if (t.get_id() == me) t.detach();
            else t.join();
        }
        if (!self) ioc.destroy_pending();
        pool.stop();
        if (!pool.get_executor().running_in_this_thread()) pool.join();
    }
};

}  // namespace

// The last copy of a group stops it; loop threads keep the core alive until they return.
struct EventLoopGroup::Inner {
    std::shared_ptr<Core> core;
    ~Inner() { core->stop(); }
};

EventLoopGroup::EventLoopGroup(std::string name, std::size_t threads, std::size_t blocking_threads)
    : inner_(std::make_shared<Inner>()) {
    if (threads == 0) threads = 1;
    auto core = std::make_shared<Core>(std::move(name), threads, blocking_threads);
    core->threads.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        core->threads.emplace_back([core, i, threads] {
            std::string tname = threads > 1 ? core->name + "-" + std::to_string(i) : core->name;
            if (tname.size() > 15) tname.resize(15);
            pthread_setname_np(pthread_self(), tname.c_str());
            core->ioc.run();
        });
    }
    for (auto& t : core->threads) core->ids.push_back(t.get_id());
    inner_->core = std::move(core);
}

asio::any_io_executor EventLoopGroup::executor() const { return inner_->core->ioc.get_executor(); }
asio::thread_pool::executor_type EventLoopGroup::blocking_executor() const { return inner_->core->pool.get_executor(); }
const std::string& EventLoopGroup::name() const noexcept { return inner_->core->name; }
std::size_t EventLoopGroup::thread_count() const noexcept { return inner_->core->threads.size(); }
bool EventLoopGroup::running_in_this_thread() const { return inner_->core->on_own_thread(); }
bool EventLoopGroup::is_shut_down() const noexcept { return !inner_->core->accepting.load(); }

std::expected<void, SpawnError> EventLoopGroup::spawn(asio::awaitable<void> task) const {
    if (!inner_->core->accepting.load()) return std::unexpected(SpawnError{"Executor is shutdown"});
    asio::co_spawn(inner_->core->ioc, std::move(task), asio::detached);
    return {};
}

std::expected<AbortHandle, SpawnError> EventLoopGroup::spawn_abortable(asio::awaitable<void> task) const {
    if (!inner_->core->accepting.load()) return std::unexpected(SpawnError{"Executor is shutdown"});
    return orvek_base::spawn_abortable(executor(), std::move(task));
}

void EventLoopGroup::shutdown() const { inner_->core->stop(); }

namespace {
class GroupExecutor final : public Executor {
public:
    explicit GroupExecutor(EventLoopGroup g) : g_(std::move(g)) {}
    std::expected<void, SpawnError> spawn(asio::awaitable<void> task) override { return g_.spawn(std::move(task)); }
    std::optional<asio::any_io_executor> handle() const override { return g_.executor(); }

private:
    EventLoopGroup g_;
};
}  // namespace

Runtime Runtime::from_group(EventLoopGroup group) { return Runtime(std::make_shared<GroupExecutor>(std::move(group))); }

}  // namespace orvek_base
