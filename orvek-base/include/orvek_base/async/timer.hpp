#pragma once
// Timers on the process clock (orvek_base::mono_now), so that a test's ManualClock drives
// them: a deadline that the manual clock has passed fires without real waiting. Under the
// system clock a timer sleeps for its whole duration; under another clock the event loop
// looks at the clock again every few milliseconds while a timer is pending.
//
// Thread safety: as asio's timers (one timer object is not used from two threads at once).

#include <algorithm>
#include <chrono>
#include <cstdint>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orvek_base/clock.hpp"

namespace orvek_base::async {

// The process's monotonic clock in the shape asio's timers expect.
struct ProcessMonoClock {
    using duration = MonoTime::duration;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = MonoTime;
    static constexpr bool is_steady = true;
    static time_point now() noexcept { return mono_now(); }
};

struct ProcessClockWaitTraits {
    // How often a loop re-reads a clock that may jump (a test's manual clock).
    static constexpr std::chrono::milliseconds kRecheck{5};

    static ProcessMonoClock::duration to_wait_duration(const ProcessMonoClock::duration& d) {
        if (system_clock_in_use()) return d;
        return std::min<ProcessMonoClock::duration>(d, kRecheck);
    }
    static ProcessMonoClock::duration to_wait_duration(const ProcessMonoClock::time_point& t) {
        return to_wait_duration(t - ProcessMonoClock::now());
    }
};

using MonoTimer = boost::asio::basic_waitable_timer<ProcessMonoClock, ProcessClockWaitTraits>;

// Runs `op` until it completes (true) or the process clock reaches `deadline` (false); the
// one that loses is cancelled. Terminal cancellation of the caller ends both and throws
// boost::system::system_error(operation_aborted), as does `op` when it fails that way.
//
//   auto seen = notify.epoch();
//   if (!ready()) co_await until_deadline(notify.async_wait_changed(seen, asio::use_awaitable), deadline);
inline boost::asio::awaitable<bool> until_deadline(boost::asio::awaitable<void> op, MonoTime deadline) {
    using namespace boost::asio::experimental::awaitable_operators;
    MonoTimer timer(co_await boost::asio::this_coro::executor, deadline);
    auto expired = timer.async_wait(boost::asio::use_awaitable);
    auto which = co_await (std::move(op) || std::move(expired));
    co_return which.index() == 0;
}

}  // namespace orvek_base::async
