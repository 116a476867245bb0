#pragma once
// Which requests of a session may be interrupted, and the interrupts that came for them.
//
// A request is entered when its handler first asks for its interrupt token, and leaves when
// its answer is sent. An INTERRUPT can be read by one worker before the worker that read the
// request it names has asked for the token; it is kept (a bounded number of them) and found
// when the token is asked for. Callbacks of a stopped token run on the thread that reads the
// INTERRUPT, with no lock of this registry held.

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stop_token>
#include <unordered_map>

namespace lodex {

class InterruptRegistry {
public:
    // The token of request `unique`, entering it if needed.
    std::stop_token token(std::uint64_t unique);
    // The kernel interrupts request `unique`.
    void interrupt(std::uint64_t unique);
    // Request `unique` was answered.
    void finish(std::uint64_t unique) noexcept;
    // The session ends: every request still waiting is interrupted.
    void interrupt_all();

    // Interrupts kept for requests that have not asked for their token.
    static constexpr std::size_t kMaxEarly = 256;

private:
    void update_any_locked() noexcept { any_.store(!live_.empty() || !early_.empty(), std::memory_order_relaxed); }

    std::mutex mu_;
    std::unordered_map<std::uint64_t, std::stop_source> live_;
    std::deque<std::uint64_t> early_;
    // Whether either holds anything: answering a request then costs no lock.
    std::atomic<bool> any_{false};
};

}  // namespace lodex
