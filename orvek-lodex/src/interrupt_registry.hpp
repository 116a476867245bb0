#pragma once
// Which requests of a session may be interrupted, the interrupts that came for them, and which
// of their callers are dying.
//
// A request is entered when its handler first asks for its interrupt token, and leaves when
// its answer is sent. An INTERRUPT can be read by one worker before the worker that read the
// request it names has asked for the token; it is kept (a bounded number of them) and found
// when the token is asked for. Callbacks of a stopped token run on the thread that reads the
// INTERRUPT (or on the watcher thread, for a death seen later), with no lock of this registry
// held.
//
// A request whose handler asked for its death token is watched once interrupted: its caller
// is looked at when the INTERRUPT comes and every kDeathPoll after it (the kernel interrupts a
// request once, so a kill after a harmless signal brings no second INTERRUPT), until it is
// answered or its caller is seen dying.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <vector>

namespace lodex {

class InterruptRegistry : public std::enable_shared_from_this<InterruptRegistry> {
public:
    InterruptRegistry() = default;
    ~InterruptRegistry();
    InterruptRegistry(const InterruptRegistry&) = delete;
    InterruptRegistry& operator=(const InterruptRegistry&) = delete;

    // The token of request `unique`, entering it if needed.
    std::stop_token token(std::uint64_t unique);
    // Stopped once the caller of request `unique` (thread `pid`) is seen dying; entering the
    // request if needed.
    std::stop_token death_token(std::uint64_t unique, std::uint32_t pid);
    // The kernel interrupts request `unique`.
    void interrupt(std::uint64_t unique);
    // Request `unique` was answered.
    void finish(std::uint64_t unique) noexcept;
    // The session ends: every request still waiting is interrupted, and counts as dying.
    void interrupt_all();

    // Interrupts kept for requests that have not asked for their token.
    static constexpr std::size_t kMaxEarly = 256;
    static constexpr std::chrono::milliseconds kDeathPoll{100};

private:
    struct Live {
        std::stop_source interrupted;
        std::optional<std::stop_source> dying;
        std::uint32_t pid = 0;
        bool watched = false;
    };
    void update_any_locked() noexcept { any_.store(!live_.empty() || !early_.empty(), std::memory_order_relaxed); }
    Live& enter_locked(std::uint64_t unique);
    // Starts the watcher or wakes it for a request just watched (mu_ held).
    void watch_locked(Live& l);
    // One round of the watcher: waits for a request to watch or kDeathPoll, then looks at the
    // callers of the watched requests and stops the death tokens of the dying ones. False
    // once nothing is left to watch for good.
    bool watch_once();

    std::mutex mu_;
    std::unordered_map<std::uint64_t, Live> live_;
    std::deque<std::uint64_t> early_;
    // Whether either holds anything: answering a request then costs no lock.
    std::atomic<bool> any_{false};
    // The watcher of interrupted requests whose callers may die, started on first need.
    std::condition_variable watch_cv_;
    bool fresh_ = false;  // a request was watched since the last round
    bool ending_ = false;
    std::thread watcher_;
};

}  // namespace lodex
