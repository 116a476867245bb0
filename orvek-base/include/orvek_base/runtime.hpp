#pragma once
// Run times. An EventLoopGroup is an io_context run by N named threads plus a thread pool for
// blocking work (file I/O, digests). Copies share one group. `Runtime` is the spawner handed
// to the filesystem; `RemoteResult` receives the outcome of a task spawned with a result.
//
// Threads that are not runtime threads (FUSE workers) wait on runtime work with `block_on`.
// A runtime thread never blocks on another task.

#include <atomic>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "orvek_base/async/oneshot.hpp"

namespace orvek_base {

namespace asio = boost::asio;

struct SpawnError {
    std::string message;
};

// The message of an exception ("an exception of unknown type" when it is no std::exception).
std::string exception_text(const std::exception_ptr& e);

// Logs that the task described by `what` ("evicting a cached object") ended with the
// exception `e`: at error level, or at debug level when it was only cancelled. Never throws.
void log_task_exception(std::string_view what, std::exception_ptr e) noexcept;

// The value of `task`, or the exception that ended it.
template <typename T>
asio::awaitable<std::variant<T, std::exception_ptr>> catch_exception(asio::awaitable<T> task) {
    std::exception_ptr failure;
    try {
        co_return co_await std::move(task);
    } catch (...) {
        failure = std::current_exception();
    }
    co_return failure;
}
// The exception that ended `task`, or null.
inline asio::awaitable<std::exception_ptr> catch_exception(asio::awaitable<void> task) {
    std::exception_ptr failure;
    try {
        co_await std::move(task);
    } catch (...) {
        failure = std::current_exception();
    }
    co_return failure;
}

// Completion of a task spawned with co_spawn that nobody waits for: an exception that ends
// it is logged with what the task was doing instead of vanishing.
struct LogIfFailed {
    std::string what;
    void operator()(std::exception_ptr e) const noexcept {
        if (e) log_task_exception(what, std::move(e));
    }
};

// What an abortable task and its handles share. Everything but the flags is touched only on
// the task's strand.
struct AbortState {
    asio::cancellation_signal signal;
    asio::cancellation_type reach = asio::cancellation_type::partial;
    std::mutex mu;
    bool started = false;  // the task's own frame runs, with throwing on cancellation off
    bool aborted = false;
    bool ended = false;  // the task's frame is gone: an abort has nothing left to reach
};

// Cancels a spawned task: a task aborted before it starts never runs; once it runs, the
// abort emits the task's cancellation on its strand, and one that comes after the task ended
// (or while it ends) does nothing. (A cancellation reaching co_spawn's own entry frame before
// the task body would throw out of it and end the process with Boost 1.81, so nothing is
// emitted until the task has started.) Copies act on one task.
class AbortHandle {
public:
    AbortHandle() = default;
    AbortHandle(asio::any_io_executor ex, std::shared_ptr<AbortState> state)
        : ex_(std::move(ex)), state_(std::move(state)) {}
    void abort() const;
    bool valid() const noexcept { return state_ != nullptr; }

private:
    asio::any_io_executor ex_;
    std::shared_ptr<AbortState> state_;
};

// Completion token for awaiting a task spawned on another executor: the caller's cancellation
// is not passed on (the spawned work is not cancellable, and with Boost 1.81 a cancelled
// spawned task that completes throws out of co_spawn's entry frame and ends the process).
inline auto await_spawned() { return asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable); }

namespace detail {
inline thread_local bool blocking_here = false;
}  // namespace detail

// While alive, run_blocking on this thread runs its work at once: for a thread that may block
// and whose caller waits for the work anyway (a FUSE worker running an operation itself), the
// hand-off to the pool and the wake-up back cost more than a small local read or write.
class BlockingHere {
public:
    BlockingHere() noexcept : was_(detail::blocking_here) { detail::blocking_here = true; }
    ~BlockingHere() { detail::blocking_here = was_; }
    BlockingHere(const BlockingHere&) = delete;
    BlockingHere& operator=(const BlockingHere&) = delete;

private:
    bool was_;
};

// Whether the calling thread runs its blocking work itself: a thread that must not be made to
// wait for slow work of someone else's.
inline bool blocking_here() noexcept { return detail::blocking_here; }

namespace detail {
// Runs the work on its executor and hands the outcome back to the caller's executor. The work
// the caller's loop counts while it runs is given back on that loop, after the caller resumed:
// once the outcome is handed over, nothing on the work's thread refers to the caller's loop,
// which may be torn down as soon as its last task ends.
template <typename Executor, typename F>
struct BlockingWork {
    // Both live in the awaiting frame until the outcome is handed back. Pointers only: a
    // temporary with a destructor in a co_await expression is destroyed twice by g++ 12.
    Executor* ex;
    F* f;
    template <typename Handler>
    void operator()(Handler handler) const {
        const auto caller = asio::get_associated_executor(handler);
        auto back = asio::prefer(caller, asio::execution::outstanding_work.untracked);
        auto held = asio::prefer(caller, asio::execution::outstanding_work.tracked);
        asio::post(*ex, [handler = std::move(handler), back = std::move(back), held = std::move(held),
                         f = f]() mutable {
            std::exception_ptr failed;
            if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
                try {
                    F work = std::move(*f);
                    work();
                } catch (...) {
                    failed = std::current_exception();
                }
                asio::post(back, [handler = std::move(handler), held = std::move(held), failed]() mutable {
                    std::move(handler)(failed);
                });
            } else {
                std::optional<std::invoke_result_t<F&>> out;
                try {
                    F work = std::move(*f);
                    out.emplace(work());
                } catch (...) {
                    failed = std::current_exception();
                }
                asio::post(back, [handler = std::move(handler), held = std::move(held), failed,
                                  out = std::move(out)]() mutable { std::move(handler)(failed, std::move(out)); });
            }
        });
    }
};

// `*f` on `*ex`, both in the awaiting frame; the result is an optional of `f`'s (none for void).
template <typename Executor, typename F>
auto hand_off(Executor* ex, F* f) {
    using R = std::invoke_result_t<F&>;
    const BlockingWork<Executor, F> work{ex, f};
    if constexpr (std::is_void_v<R>)
        return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(work, asio::use_awaitable);
    else
        return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, std::optional<R>)>(
            work, asio::use_awaitable);
}
}  // namespace detail

// Runs `f` on `ex`, an executor for blocking work (file I/O, digests), and resumes the caller
// on its own executor with the result; an exception of `f` is rethrown to the caller. The
// caller's cancellation is not passed on: the work runs to its end. `f`
// must not own what keeps `ex` alive. Under a BlockingHere, `f` runs on the calling thread.
template <typename Executor, typename F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(Executor ex, F f) {
    if (detail::blocking_here) {
        if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
            f();
            co_return;
        } else {
            co_return f();
        }
    }
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        co_await detail::hand_off(&ex, &f);
    } else {
        auto out = co_await detail::hand_off(&ex, &f);
        co_return std::move(*out);
    }
}

// As run_blocking, but on `ex` under a BlockingHere too: for work that takes as long as its
// file is large (a whole file copied or digested), which would hold a thread that must answer
// others (a FUSE worker) for that long.
template <typename Executor, typename F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking_apart(Executor ex, F f) {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        co_await detail::hand_off(&ex, &f);
    } else {
        auto out = co_await detail::hand_off(&ex, &f);
        co_return std::move(*out);
    }
}

// An AbortHandle that aborts when destroyed: "dropping the task cancels it".
class ScopedTask {
public:
    ScopedTask() = default;
    explicit ScopedTask(AbortHandle h) : h_(std::move(h)) {}
    ScopedTask(ScopedTask&&) noexcept = default;
    ScopedTask& operator=(ScopedTask&& o) noexcept {
        if (this != &o) {
            h_.abort();
            h_ = std::move(o.h_);
            o.h_ = AbortHandle();
        }
        return *this;
    }
    ~ScopedTask() { h_.abort(); }
    void detach() { h_ = AbortHandle(); }

private:
    AbortHandle h_;
};

// Spawns a detached task that can be aborted, on a strand of its own over `ex`. An exception
// that ends it is logged with `what` (what the task does); its abortion is not an error.
// `reach` is the cancellation an abort emits. Partial stops at operations that let only
// terminal cancellation through (tasks co_spawn'ed from the task, Beast's composed reads), so
// it can never reach a spawned child's entry frame; terminal reaches those too, for tasks
// whose waits must all end at once and that await spawned work only through await_spawned().
AbortHandle spawn_abortable(const asio::any_io_executor& ex, asio::awaitable<void> task,
                            std::string what = "an abortable task",
                            asio::cancellation_type reach = asio::cancellation_type::partial);
// As spawn_abortable, on `serial` itself: an executor that never runs two steps of one task at
// once (a strand, or the executor of a task run here until it waits; see hand_over.hpp).
AbortHandle spawn_abortable_on(const asio::any_io_executor& serial, asio::awaitable<void> task, std::string what,
                               asio::cancellation_type reach);

class EventLoopGroup {
public:
    // `threads` event-loop threads named `name` (a number is added when there are several),
    // and `blocking_threads` threads for blocking work.
    EventLoopGroup(std::string name, std::size_t threads, std::size_t blocking_threads = 2);

    asio::any_io_executor executor() const;
    asio::thread_pool::executor_type blocking_executor() const;
    const std::string& name() const noexcept;
    std::size_t thread_count() const noexcept;
    bool running_in_this_thread() const;
    bool is_shut_down() const noexcept;

    // Schedules a detached task; refused once the group is shut down. An exception that ends
    // the task is logged at error level with `what`, what the task does.
    std::expected<void, SpawnError> spawn(asio::awaitable<void> task, std::string what = "a detached task") const;
    std::expected<AbortHandle, SpawnError> spawn_abortable(asio::awaitable<void> task,
                                                           std::string what = "an abortable task") const;

    // Runs `f` on the blocking pool and resumes the caller with its result.
    template <typename F>
    asio::awaitable<std::invoke_result_t<F&>> run_blocking(F f) const {
        return orvek_base::run_blocking(blocking_executor(), std::move(f));
    }

    // Stops accepting tasks, stops the loop and joins its threads (a thread of the group
    // itself is not joined). Idempotent.
    void shutdown() const;

private:
    struct Inner;
    std::shared_ptr<Inner> inner_;
};

// Runs an awaitable on `ex` and blocks the calling thread for its result; an exception that
// ends the task is rethrown here. Never call it on a thread of the run time that `ex`
// belongs to.
template <typename T>
T block_on(const asio::any_io_executor& ex, asio::awaitable<T> task) {
    return asio::co_spawn(ex, std::move(task), asio::use_future).get();
}

template <typename T, typename E>
class RemoteResult;

namespace detail {
// What a task with a result hands over: its result, or the exception that ended it.
template <typename T, typename E>
using TaskOutcome = std::variant<std::expected<T, E>, std::exception_ptr>;
}  // namespace detail

template <typename T, typename E>
class ResultSender {
public:
    explicit ResultSender(async::Sender<detail::TaskOutcome<T, E>> tx) : tx_(std::move(tx)) {}
    // True when the value was delivered, false when the receiving end is gone.
    bool send(std::expected<T, E> result) { return tx_.send(detail::TaskOutcome<T, E>(std::move(result))); }
    // Hands over the exception that ended the task; the receiver rethrows it.
    bool send_exception(std::exception_ptr e) { return tx_.send(detail::TaskOutcome<T, E>(std::move(e))); }

private:
    async::Sender<detail::TaskOutcome<T, E>> tx_;
};

template <typename T, typename E>
class RemoteResult {
public:
    explicit RemoteResult(async::Receiver<detail::TaskOutcome<T, E>> rx) : rx_(std::move(rx)) {}
    RemoteResult(RemoteResult&&) noexcept = default;
    RemoteResult& operator=(RemoteResult&&) noexcept = default;
    // Waits (blocking) until the task sent its result or went away, then discards it.
    ~RemoteResult() {
        if (rx_.valid() && !received_) rx_.blocking_wait();
    }

    // The value (absent when the task went away without a result), or the task's error. A
    // value received once is returned again by later calls. A task that ended with an
    // exception has its exception rethrown here, every time.
    asio::awaitable<std::expected<std::optional<T>, E>> receive() {
        if (!received_) store(co_await rx_.receive());
        co_return copy_out();
    }

    asio::awaitable<std::expected<std::optional<T>, E>> into_inner() {
        if (!received_) store(co_await rx_.receive());
        co_return move_out();
    }

    // For threads outside the run time.
    std::expected<std::optional<T>, E> blocking_receive() {
        if (!received_) store(rx_.blocking_receive());
        return copy_out();
    }

private:
    void store(std::optional<detail::TaskOutcome<T, E>> r) {
        received_ = true;
        if (!r) return;
        if (auto* e = std::get_if<std::exception_ptr>(&*r)) exception_ = *e;
        else stored_ = std::move(std::get<std::expected<T, E>>(*r));
    }
    std::expected<std::optional<T>, E> copy_out() const {
        if (exception_) std::rethrow_exception(exception_);
        if (!stored_) return std::optional<T>{};
        if (!stored_->has_value()) return std::unexpected(stored_->error());
        return std::optional<T>(stored_->value());
    }
    std::expected<std::optional<T>, E> move_out() {
        if (exception_) std::rethrow_exception(exception_);
        if (!stored_) return std::optional<T>{};
        if (!stored_->has_value()) return std::unexpected(std::move(stored_->error()));
        return std::optional<T>(std::move(stored_->value()));
    }

    async::Receiver<detail::TaskOutcome<T, E>> rx_;
    bool received_ = false;
    std::optional<std::expected<T, E>> stored_;
    std::exception_ptr exception_;
};

template <typename T, typename E>
std::pair<ResultSender<T, E>, RemoteResult<T, E>> result_channel() {
    auto [tx, rx] = async::oneshot<detail::TaskOutcome<T, E>>();
    return {ResultSender<T, E>(std::move(tx)), RemoteResult<T, E>(std::move(rx))};
}

// A task executor: schedules a task or refuses it.
class Executor {
public:
    virtual ~Executor() = default;
    virtual std::expected<void, SpawnError> spawn(asio::awaitable<void> task) = 0;
    virtual std::optional<asio::any_io_executor> handle() const = 0;
};

class Runtime {
public:
    explicit Runtime(std::shared_ptr<Executor> executor) : executor_(std::move(executor)) {}
    // The filesystem's dedicated run time.
    static Runtime from_group(EventLoopGroup group);

    // An exception that ends the task is logged at error level with `what`, what it does.
    std::expected<void, SpawnError> spawn(asio::awaitable<void> task, std::string what = "a detached task") const {
        return executor_->spawn(run_logged(std::move(task), std::move(what)));
    }
    std::optional<asio::any_io_executor> runtime_handle() const { return executor_->handle(); }

    // An exception that ends the task is logged with `what` and rethrown by the receiver.
    template <typename T, typename E>
    std::expected<RemoteResult<T, E>, SpawnError> spawn_with_result(asio::awaitable<std::expected<T, E>> task,
                                                                    std::string what = "a task with a result") const {
        auto [tx, rx] = result_channel<T, E>();
        auto r = executor_->spawn(run_and_send<T, E>(std::move(task), std::move(tx), std::move(what)));
        if (!r) return std::unexpected(r.error());
        return std::move(rx);
    }

private:
    static asio::awaitable<void> run_logged(asio::awaitable<void> task, std::string what) {
        if (auto failure = co_await catch_exception(std::move(task))) log_task_exception(what, failure);
    }

    template <typename T, typename E>
    static asio::awaitable<void> run_and_send(asio::awaitable<std::expected<T, E>> task, ResultSender<T, E> tx,
                                              std::string what) {
        auto outcome = co_await catch_exception(std::move(task));
        if (auto* failure = std::get_if<std::exception_ptr>(&outcome)) {
            log_task_exception(what, *failure);
            tx.send_exception(*failure);
            co_return;
        }
        tx.send(std::move(std::get<0>(outcome)));
    }

    std::shared_ptr<Executor> executor_;
};

}  // namespace orvek_base
