#pragma once
// The process's asynchronous signals SIGINT, SIGTERM, SIGHUP and SIGUSR2, taken on one thread.
//
// `start` is the first call of `main`, before any other thread exists: it blocks the four
// signals in the calling thread (so every thread started later has them blocked too) and starts
// the signal thread, which takes them with sigwaitinfo and dispatches them:
// - SIGUSR2 goes to the subscribed signal iterators (the log verbosity toggle); with none it is
//   ignored, so it can never end the process.
// - SIGINT, SIGTERM and SIGHUP go to the interrupt handler once one is set; before that they
//   act as their disposition says (a handler installed with sigaction is called, an ignored
//   signal is ignored, the default ends the process with that signal).
// Threads that existed before `start` keep their mask; a forwarding handler sends what reaches
// them on to the signal thread. A forked child restores the mask the process started with
// (so a program it executes gets ordinary signals) and starts its own signal thread at its
// next call of any function here.
//
// Thread-safety: every function may be called from any thread.

#include <csignal>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace orvek_fs::logging::signals {

// Idempotent; fails only when the thread or the handlers cannot be set up.
std::expected<void, std::error_code> start();

// The mask the process had before `start`, for a child about to execute another program
// (posix_spawnattr_setsigmask); restores it in the calling thread when `apply` is true.
sigset_t original_mask(bool apply = false);

struct InterruptHandlerError {
    enum class Kind { AlreadyRegistered, System };
    Kind kind;
    std::error_code error;  // for System
    // "Ctrl-C signal handler already registered" or "Unexpected system error".
    std::string to_string() const;
};

// Sets the one process-wide handler of SIGINT, SIGTERM and SIGHUP, called on the signal
// thread once per signal taken; it must not block. A second call fails.
std::expected<void, InterruptHandlerError> set_interrupt_handler(std::function<void()> handler);

class SignalIterator;
namespace detail {
struct IteratorState;
}

// Closes an iterator from another thread; the first close wakes its waiter.
class SignalIteratorHandle {
public:
    void close() const;

private:
    friend std::expected<std::pair<SignalIterator, SignalIteratorHandle>, std::error_code> subscribe(std::vector<int>);
    explicit SignalIteratorHandle(std::shared_ptr<detail::IteratorState> s) : s_(std::move(s)) {}
    std::shared_ptr<detail::IteratorState> s_;
};

// Hands the signals it subscribed to to one waiting thread. Signals that arrive before the
// waiter looks are handed over once each per wake-up (several of one kind count as one).
class SignalIterator {
public:
    SignalIterator(SignalIterator&&) noexcept = default;
    SignalIterator& operator=(SignalIterator&&) noexcept = default;
    ~SignalIterator();
    // Blocks until signals arrived (returned in ascending order) or the iterator was closed.
    std::optional<std::vector<int>> wait();

private:
    friend std::expected<std::pair<SignalIterator, SignalIteratorHandle>, std::error_code> subscribe(std::vector<int>);
    explicit SignalIterator(std::shared_ptr<detail::IteratorState> s) : s_(std::move(s)) {}
    std::shared_ptr<detail::IteratorState> s_;
};

// Registers an iterator for `signals` (of the four above); starts the signal thread if needed.
std::expected<std::pair<SignalIterator, SignalIteratorHandle>, std::error_code> subscribe(std::vector<int> signals);

// Number of signals the signal thread has taken so far (tests wait on it).
std::uint64_t taken_count();

}  // namespace orvek_fs::logging::signals
