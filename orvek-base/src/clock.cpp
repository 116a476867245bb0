/*
 * Provides the process-wide current clock, the real one unless a ScopedClock has put another in
 * its place. Readers reach it through one atomic pointer; ScopedClock swaps that pointer and
 * restores the former value when destroyed, so nested scopes must end in reverse order.
 * ManualClock starts at the real time and then moves only when told to.
 */
#include "orvek_base/clock.hpp"

namespace orvek_base {

namespace {
// Never destroyed: threads that outlive static destruction may still read the time.
const SystemClock& g_system_clock = *new SystemClock;
std::atomic<const Clock*> g_clock{&g_system_clock};
}  // namespace

const Clock& clock() noexcept { return *g_clock.load(std::memory_order_acquire); }
bool system_clock_in_use() noexcept { return g_clock.load(std::memory_order_acquire) == &g_system_clock; }

ManualClock::ManualClock()
    : mono_ns_(std::chrono::steady_clock::now().time_since_epoch().count()),
      wall_ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count()) {}

MonoTime ManualClock::mono_now() const {
    return MonoTime(std::chrono::duration_cast<MonoTime::duration>(std::chrono::nanoseconds(mono_ns_.load())));
}

WallTime ManualClock::wall_now() const {
    return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(wall_ns_.load())));
}

void ManualClock::advance(std::chrono::nanoseconds d) {
    mono_ns_ += d.count();
    wall_ns_ += d.count();
}

// Leaves mono_ns_ alone, so wall time can jump, even backwards, while monotonic time does not.
void ManualClock::set_wall(WallTime t) {
    wall_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// previous_ is initialised from clock_, so clock_ must be declared first in the class.
ScopedClock::ScopedClock(std::shared_ptr<Clock> c) : clock_(std::move(c)), previous_(g_clock.exchange(clock_.get())) {}

ScopedClock::~ScopedClock() { g_clock.store(previous_); }

}  // namespace orvek_base
