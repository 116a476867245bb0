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
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "orvek_base/async/oneshot.hpp"

namespace orvek_base {

namespace asio = boost::asio;

struct SpawnError {
    std::string message;
};

namespace detail {
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> invoke_as_coroutine(F f) {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        f();
        co_return;
    } else {
        co_return f();
    }
}
}  // namespace detail

// Cancels a spawned task: emits terminal cancellation on the task's executor.
class AbortHandle {
public:
    AbortHandle() = default;
    AbortHandle(asio::any_io_executor ex, std::shared_ptr<asio::cancellation_signal> sig)
        : ex_(std::move(ex)), sig_(std::move(sig)) {}
    void abort() const {
        if (!sig_) return;
        asio::post(ex_, [sig = sig_] { sig->emit(asio::cancellation_type::terminal); });
    }
    bool valid() const noexcept { return sig_ != nullptr; }

private:
    asio::any_io_executor ex_;
    std::shared_ptr<asio::cancellation_signal> sig_;
};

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

// Spawns a detached task that can be aborted.
AbortHandle spawn_abortable(const asio::any_io_executor& ex, asio::awaitable<void> task);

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

    // Schedules a detached task; refused once the group is shut down.
    std::expected<void, SpawnError> spawn(asio::awaitable<void> task) const;
    std::expected<AbortHandle, SpawnError> spawn_abortable(asio::awaitable<void> task) const;

    // Runs `f` on the blocking pool and resumes the caller with its result.
    template <typename F>
    asio::awaitable<std::invoke_result_t<F&>> run_blocking(F f) const {
        co_return co_await asio::co_spawn(blocking_executor(), detail::invoke_as_coroutine(std::move(f)),
                                          asio::use_awaitable);
    }

    // Stops accepting tasks, stops the loop and joins its threads (a thread of the group
    // itself is not joined). Idempotent.
    void shutdown() const;

private:
    struct Inner;
    std::shared_ptr<Inner> inner_;
};

// Runs an awaitable on `ex` and blocks the calling thread for its result. Never call it on a
// thread of the run time that `ex` belongs to.
template <typename T>
T block_on(const asio::any_io_executor& ex, asio::awaitable<T> task) {
    return asio::co_spawn(ex, std::move(task), asio::use_future).get();
}

template <typename T, typename E>
class RemoteResult;

template <typename T, typename E>
class ResultSender {
public:
    explicit ResultSender(async::Sender<std::expected<T, E>> tx) : tx_(std::move(tx)) {}
    // True when the value was delivered, false when the receiving end is gone.
    bool send(std::expected<T, E> result) { return tx_.send(std::move(result)); }

private:
    async::Sender<std::expected<T, E>> tx_;
};

template <typename T, typename E>
class RemoteResult {
public:
    explicit RemoteResult(async::Receiver<std::expected<T, E>> rx) : rx_(std::move(rx)) {}
    RemoteResult(RemoteResult&&) noexcept = default;
    RemoteResult& operator=(RemoteResult&&) noexcept = default;
    // Waits (blocking) until the task sent its result or went away, then discards it.
    ~RemoteResult() {
        if (rx_.valid() && !received_) rx_.blocking_wait();
    }

    // The value (absent when the task went away without a result), or the task's error. A
    // value received once is returned again by later calls.
    asio::awaitable<std::expected<std::optional<T>, E>> receive() {
        if (!received_) {
            auto r = co_await rx_.receive();
            received_ = true;
            if (r) stored_ = std::move(*r);
        }
        if (!stored_) co_return std::optional<T>{};
        if (!stored_->has_value()) co_return std::unexpected(stored_->error());
        co_return std::optional<T>(stored_->value());
    }

    asio::awaitable<std::expected<std::optional<T>, E>> into_inner() {
        if (!received_) {
            auto r = co_await rx_.receive();
            received_ = true;
            if (r) stored_ = std::move(*r);
        }
        if (!stored_) co_return std::optional<T>{};
        if (!stored_->has_value()) co_return std::unexpected(std::move(stored_->error()));
        co_return std::optional<T>(std::move(stored_->value()));
    }

    // For threads outside the run time.
    std::expected<std::optional<T>, E> blocking_receive() {
        if (!received_) {
            auto r = rx_.blocking_receive();
            received_ = true;
            if (r) stored_ = std::move(*r);
        }
        if (!stored_) return std::optional<T>{};
        if (!stored_->has_value()) return std::unexpected(stored_->error());
        return std::optional<T>(stored_->value());
    }

private:
    async::Receiver<std::expected<T, E>> rx_;
    bool received_ = false;
    std::optional<std::expected<T, E>> stored_;
};

template <typename T, typename E>
std::pair<ResultSender<T, E>, RemoteResult<T, E>> result_channel() {
    auto [tx, rx] = async::oneshot<std::expected<T, E>>();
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

    std::expected<void, SpawnError> spawn(asio::awaitable<void> task) const {
        return executor_->spawn(std::move(task));
    }
    std::optional<asio::any_io_executor> runtime_handle() const { return executor_->handle(); }

    template <typename T, typename E>
    std::expected<RemoteResult<T, E>, SpawnError> spawn_with_result(asio::awaitable<std::expected<T, E>> task) const {
        auto [tx, rx] = result_channel<T, E>();
        auto r = executor_->spawn(run_and_send<T, E>(std::move(task), std::move(tx)));
        if (!r) return std::unexpected(r.error());
        return std::move(rx);
    }

private:
    template <typename T, typename E>
    static asio::awaitable<void> run_and_send(asio::awaitable<std::expected<T, E>> task, ResultSender<T, E> tx) {
        auto result = co_await std::move(task);
        tx.send(std::move(result));
    }

    std::shared_ptr<Executor> executor_;
};

}  // namespace orvek_base
