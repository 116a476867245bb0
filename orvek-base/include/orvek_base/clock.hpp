#pragma once
// The one source of time. Production code asks `mono_now()` / `wall_now()`; tests install a
// `ManualClock` so that TTLs, budgets, leases and sweeps are driven without sleeping.

#include <atomic>
#include <chrono>
#include <memory>

namespace orvek_base {

using MonoTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class Clock {
public:
    virtual ~Clock() = default;
    virtual MonoTime mono_now() const = 0;
    virtual WallTime wall_now() const = 0;
};

class SystemClock final : public Clock {
public:
    MonoTime mono_now() const override { return std::chrono::steady_clock::now(); }
    WallTime wall_now() const override { return std::chrono::system_clock::now(); }
};

// Time that moves only when told to. Starts at the real current times.
class ManualClock final : public Clock {
public:
    ManualClock();
    MonoTime mono_now() const override;
    WallTime wall_now() const override;
    // Moves both clocks forward.
    void advance(std::chrono::nanoseconds d);
    void set_wall(WallTime t);

private:
    std::atomic<std::int64_t> mono_ns_;
    std::atomic<std::int64_t> wall_ns_;
};

// The process-wide clock.
const Clock& clock() noexcept;
inline MonoTime mono_now() { return clock().mono_now(); }
inline WallTime wall_now() { return clock().wall_now(); }
// True while the process-wide clock is the system's own (no test clock installed).
bool system_clock_in_use() noexcept;

// Installs a clock for the lifetime of the guard (tests).
class ScopedClock {
public:
    explicit ScopedClock(std::shared_ptr<Clock> c);
    ~ScopedClock();
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

private:
    std::shared_ptr<Clock> clock_;
    const Clock* previous_;
};

}  // namespace orvek_base
