#pragma once
// Running a task on the calling thread for as long as it does not wait, then on a run time.
//
// A thread that must not be held by slow work (a FUSE worker, which the kernel needs back to
// read the next request) still saves two cross-thread wake-ups on work that answers from
// memory by running it itself. `run_here_then_hand_over` does that: the task runs on the
// calling thread until nothing of it is ready to run (it waits for the store, a lock, a
// timer); from then on everything of it runs on a strand of its own over the run time, and
// the call returns. Timers and other I/O objects the task makes belong to the run time's
// context, so they complete wherever the task is by then.
//
// Thread safety: the executor may be used from any thread; the task never runs on two
// threads at once (the calling thread stops before the strand starts).

#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

#include "orvek_base/runtime.hpp"
#include "orvek_base/strand.hpp"

namespace orvek_base {

namespace detail {
// The queue of a task run here until it waits.
class HereThenThere {
public:
    explicit HereThenThere(const boost::asio::any_io_executor& there)
        : context_(&boost::asio::query(there, boost::asio::execution::context)), there_(task_strand(there)) {}

    void execute(std::move_only_function<void()> f) {
        {
            std::lock_guard lk(mu_);
            if (!handed_) {
                queue_.push_back(std::move(f));
                return;
            }
        }
        boost::asio::post(there_, std::move(f));
    }

    // Runs what is ready on the calling thread; once nothing is, everything after goes there.
    void run_until_waiting() {
        for (;;) {
            std::move_only_function<void()> f;
            {
                std::lock_guard lk(mu_);
                if (queue_.empty()) {
                    handed_ = true;
                    return;
                }
                f = std::move(queue_.front());
                queue_.pop_front();
            }
            f();
        }
    }

    boost::asio::execution_context& context() const noexcept { return *context_; }

private:
    std::mutex mu_;
    std::deque<std::move_only_function<void()>> queue_;
    bool handed_ = false;
    boost::asio::execution_context* context_;
    boost::asio::any_io_executor there_;
};
}  // namespace detail

// The executor of a task run by run_here_then_hand_over.
class HereThenThereExecutor {
public:
    explicit HereThenThereExecutor(std::shared_ptr<detail::HereThenThere> s) noexcept : s_(std::move(s)) {}

    boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept { return s_->context(); }
    static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
        return boost::asio::execution::blocking.never;
    }
    HereThenThereExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept { return *this; }
    template <typename F>
    void execute(F&& f) const {
        s_->execute(std::move_only_function<void()>(std::forward<F>(f)));
    }
    friend bool operator==(const HereThenThereExecutor& a, const HereThenThereExecutor& b) noexcept {
        return a.s_ == b.s_;
    }
    friend bool operator!=(const HereThenThereExecutor& a, const HereThenThereExecutor& b) noexcept {
        return a.s_ != b.s_;
    }

private:
    std::shared_ptr<detail::HereThenThere> s_;
};

// Runs `task` on the calling thread until it first has nothing ready to run, then hands it
// (and whatever it spawned on its own executor) to a strand over `there`. True when the task
// ended before that. An exception that ends it is logged with `what`. Blocking work of the
// task that runs here runs on this thread (BlockingHere).
inline bool run_here_then_hand_over(const boost::asio::any_io_executor& there, boost::asio::awaitable<void> task,
                                    std::string what) {
    auto state = std::make_shared<detail::HereThenThere>(there);
    auto done = std::make_shared<std::atomic<bool>>(false);
    boost::asio::co_spawn(HereThenThereExecutor(state), std::move(task),
                          [done, what = std::move(what)](std::exception_ptr e) {
                              if (e) log_task_exception(what, std::move(e));
                              done->store(true);
                          });
    BlockingHere blocking_here;
    state->run_until_waiting();
    return done->load();
}

// The same for a task that can be aborted (see spawn_abortable): an abort while the task runs
// here is taken between two of its steps here, and on its strand once it was handed over.
inline AbortHandle run_here_then_hand_over_abortable(
    const boost::asio::any_io_executor& there, boost::asio::awaitable<void> task, std::string what,
    boost::asio::cancellation_type reach = boost::asio::cancellation_type::partial) {
    auto state = std::make_shared<detail::HereThenThere>(there);
    auto handle = spawn_abortable_on(HereThenThereExecutor(state), std::move(task), std::move(what), reach);
    BlockingHere blocking_here;
    state->run_until_waiting();
    return handle;
}

}  // namespace orvek_base
