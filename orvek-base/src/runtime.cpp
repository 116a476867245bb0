#include "orvek_base/runtime.hpp"

#include <pthread.h>

#include <mutex>

#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/system/system_error.hpp>
#include "orvek_base/log.hpp"
#include "orvek_base/strand.hpp"

namespace orvek_base {

namespace {
constexpr std::string_view kTarget = "orvek_base::runtime";

bool is_cancellation(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
        return se.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

}  // namespace

std::string exception_text(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "an exception of unknown type";
    }
}

void log_task_exception(std::string_view what, std::exception_ptr e) noexcept {
    if (!e) return;
    try {
        if (is_cancellation(e)) {
            ORVEK_DEBUG(kTarget, "task cancelled", {{"task", what}});
            return;
        }
        ORVEK_ERROR(kTarget, "task ended with an exception", {{"task", what}, {"error", exception_text(e)}});
    } catch (...) {
        // Logging itself failed (out of memory); nothing more can be done here.
    }
}

namespace {

// Runs an abortable task: cancellation never throws from a co_await of its own (only the
// cancelled operation fails), so co_spawn's frame around it never sees it. Partial and
// terminal cancellation pass once the task runs, and an abort that came first ends it at once.
asio::awaitable<void> run_abortable(asio::awaitable<void> task, std::shared_ptr<AbortState> state) {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await asio::this_coro::reset_cancellation_state(asio::enable_partial_cancellation());
    {
        std::lock_guard lk(state->mu);
        state->started = true;
        if (state->aborted) co_return;
    }
    co_await std::move(task);
}

}  // namespace

void AbortHandle::abort() const {
    if (!state_) return;
    {
        std::lock_guard lk(state_->mu);
        state_->aborted = true;
        if (!state_->started || state_->ended) return;
    }
    // On the strand the task runs on: the task is then between two steps, or already gone.
    asio::post(ex_, [st = state_] {
        {
            std::lock_guard lk(st->mu);
            if (st->ended) return;
        }
        st->signal.emit(st->reach);
    });
}

namespace {

// The end of an abortable task, on its strand. It names no executor of its own: co_spawn then
// passes an abort on to the task at once, inside the emit, while the abort holds the state.
// (For a handler with an executor it dispatches the emit again, holding only a pointer into
// the signal's handler: a strand that cannot run it inline defers it past the abort, and past
// the task's end, when nothing may hold the signal any more.)
struct AbortableEnd {
    std::shared_ptr<AbortState> state;
    std::string what;

    using cancellation_slot_type = asio::cancellation_slot;
    cancellation_slot_type get_cancellation_slot() const noexcept { return state->signal.slot(); }

    void operator()(std::exception_ptr e) {
        {
            std::lock_guard lk(state->mu);
            state->ended = true;
        }
        if (e) log_task_exception(what, std::move(e));
    }
};
static_assert(std::is_void_v<typename asio::associated_executor<
                  AbortableEnd, asio::any_io_executor>::asio_associated_executor_is_unspecialised>,
              "an abortable task's end must name no executor, or co_spawn defers the abort's emit");

}  // namespace

AbortHandle spawn_abortable_on(const asio::any_io_executor& serial, asio::awaitable<void> task, std::string what,
                               asio::cancellation_type reach) {
    auto state = std::make_shared<AbortState>();
    state->reach = reach;
    // The completion handler keeps the signal alive for as long as the task can see its slot.
    asio::co_spawn(serial, run_abortable(std::move(task), state), AbortableEnd{state, std::move(what)});
    // The handle aborts where the task runs, between two of its steps.
    return AbortHandle(serial, state);
}

AbortHandle spawn_abortable(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string what,
                            asio::cancellation_type reach) {
    // On the task's own strand: see strand.hpp.
    return spawn_abortable_on(task_strand(ex), std::move(task), std::move(what), reach);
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

std::expected<void, SpawnError> EventLoopGroup::spawn(asio::awaitable<void> task, std::string what) const {
    if (!inner_->core->accepting.load()) return std::unexpected(SpawnError{"Executor is shutdown"});
    // A strand of its own: the branches of a task's `||` and `&&` may otherwise run on two
    // threads at once, and one's cancellation meet the other half-way (see strand.hpp).
    asio::co_spawn(task_strand(executor()), std::move(task), LogIfFailed{std::move(what)});
    return {};
}

std::expected<AbortHandle, SpawnError> EventLoopGroup::spawn_abortable(asio::awaitable<void> task,
                                                                       std::string what) const {
    if (!inner_->core->accepting.load()) return std::unexpected(SpawnError{"Executor is shutdown"});
    return orvek_base::spawn_abortable(executor(), std::move(task), std::move(what));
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
