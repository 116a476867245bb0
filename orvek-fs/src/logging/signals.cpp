/*
 * Turns process signals into ordinary calls on a dedicated thread. start_locked blocks the handled
 * signals and starts signal_loop, which takes them one at a time with sigwaitinfo and passes each
 * to dispatch. Dispatch tries the interrupt handler first, then the subscribed iterators, then the
 * disposition installed in the process. Threads that still have a signal unblocked run
 * forward_signal, which sends it on to the signal thread. A fork handler resets the state in the
 * child, where that thread does not exist.
 */
#include "orvek_fs/logging/signals.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <new>
#include <set>
#include <thread>

namespace orvek_fs::logging::signals {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGUSR2};

bool is_interrupt(int sig) { return sig == SIGINT || sig == SIGTERM || sig == SIGHUP; }

sigset_t handled_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kSignals) sigaddset(&set, s);
    return set;
}

std::mutex g_mu;  // guards everything below but the atomics
bool g_have_original = false;
sigset_t g_original;
bool g_atfork = false;
std::function<void()> g_interrupt;
bool g_interrupt_set = false;
std::vector<std::weak_ptr<detail::IteratorState>> g_iterators;

// True only while g_thread names a running signal thread of this process. forward_signal reads
// both from a signal handler, where g_mu cannot be taken, so they are atomics.
std::atomic<bool> g_alive{false};
std::atomic<pthread_t> g_thread{};
std::atomic<std::uint64_t> g_taken{0};

// Runs in whichever thread the kernel chose. The signal thread has the signal blocked, so
// pthread_kill leaves it pending there until sigwaitinfo picks it up. errno is restored because
// the interrupted code may be about to read it.
extern "C" void forward_signal(int sig) {
    int saved = errno;
    if (g_alive.load()) {
        ::pthread_kill(g_thread.load(), sig);
    } else if (sig != SIGUSR2) {
        // No signal thread (a forked child before its first call): the default action.
        ::signal(sig, SIG_DFL);
        ::raise(sig);
    }
    errno = saved;
}

std::error_code install_forwarder(int sig) {
    struct sigaction sa {};
    sa.sa_handler = forward_signal;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART lets many interrupted system calls resume, so forwarding a signal rarely shows up
    // as EINTR in the thread it landed on.
    sa.sa_flags = SA_RESTART;
    if (::sigaction(sig, &sa, nullptr) != 0) return {errno, std::system_category()};
    return {};
}

// Ends the process by the signal itself, so that a parent sees a death by signal. The calling
// thread normally has the signal blocked, hence the unblocking before raise. The _exit is the
// fallback if raise returns: SIGTERM (15) would give status 143.
[[noreturn]] void die_by(int sig) {
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
}

}  // namespace

struct detail::IteratorState {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int> wanted;
    // A set, so repeats between two waits merge: three SIGHUPs and one SIGINT come out as two
    // entries, in ascending number order.
    std::set<int> pending;
    bool closed = false;

    void notify(int sig) {
        {
            std::lock_guard lk(mu);
            pending.insert(sig);
        }
        cv.notify_all();
    }
};

namespace {

void dispatch(int sig, const siginfo_t& info) {
    std::function<void()> handler;
    std::vector<std::shared_ptr<detail::IteratorState>> iterators;
    {
        // g_mu covers only the lookup. The handler and the iterators are copied out and called
        // after it is released, so a handler may itself call subscribe or original_mask without
        // deadlocking on this non-recursive mutex.
        std::lock_guard lk(g_mu);
        if (is_interrupt(sig)) handler = g_interrupt;
        std::erase_if(g_iterators, [](auto& w) { return w.expired(); });
        for (auto& w : g_iterators) {
            auto s = w.lock();
            if (s && std::find(s->wanted.begin(), s->wanted.end(), sig) != s->wanted.end()) iterators.push_back(s);
        }
    }
    // A registered interrupt handler takes the signal exclusively: iterators that asked for the
    // same number are not notified. It runs on the signal thread, so the next signal is not
    // dispatched until it returns.
    if (handler) {
        handler();
        return;
    }
    if (!iterators.empty()) {
        for (auto& s : iterators) s->notify(sig);
        return;
    }
    if (sig == SIGUSR2) return;
    // No handler of ours: the disposition decides, as if the signal had been delivered.
    struct sigaction sa {};
    ::sigaction(sig, nullptr, &sa);
    // SA_SIGINFO says which member of the handler union is valid, so it is tested before
    // sa_handler is read. Such a handler gets a copy of the siginfo, since it takes a non-const
    // pointer, and no context.
    if (sa.sa_flags & SA_SIGINFO) {
        if (sa.sa_sigaction) {
            siginfo_t copy = info;
            sa.sa_sigaction(sig, &copy, nullptr);
            return;
        }
    } else if (sa.sa_handler == SIG_IGN) {
        return;
    } else if (sa.sa_handler != SIG_DFL && sa.sa_handler != forward_signal) {
        sa.sa_handler(sig);
        return;
    }
    // Reached for the default disposition and for our own forwarder, which would only send the
    // signal back to this thread in a loop.
    die_by(sig);
}

void signal_loop() {
    sigset_t set = handled_set();
    while (true) {
        siginfo_t info{};
        int sig = ::sigwaitinfo(&set, &info);
        if (sig < 0) continue;  // EINTR
        g_taken.fetch_add(1);
        dispatch(sig, info);
    }
}

// Moves `value` out into storage that is never freed. A forked child runs only the forking
// thread, and an allocator lock another thread of the parent held at the fork stays taken
// there (the sanitizers' allocator takes no care of forks): the child must not free.
template <typename T>
void abandon(T& value) {
    alignas(T) static unsigned char slot[sizeof(T)];
    new (slot) T(std::move(value));
}

// Holding g_mu across the fork means no other thread is halfway through changing the guarded state
// when the child's copy is made. Parent and child each unlock their own copy.
void atfork_prepare() { g_mu.lock(); }
void atfork_parent() { g_mu.unlock(); }
void atfork_child() {
    // Only the forking thread exists here: no signal thread until the child asks again.
    g_alive.store(false);
    abandon(g_interrupt);
    g_interrupt_set = false;
    abandon(g_iterators);
    // The forking thread may have the signals blocked, and in the child nobody would take them, so
    // the mask from before the first start is put back. g_have_original and g_atfork stay set: the
    // saved mask still holds, and fork handlers are inherited.
    if (g_have_original) ::pthread_sigmask(SIG_SETMASK, &g_original, nullptr);
    g_mu.unlock();
}

// The caller must hold g_mu. The mask is saved only on the first call, before anything is blocked;
// a later save would record our own blocked set as the original.
std::expected<void, std::error_code> start_locked() {
    sigset_t set = handled_set();
    if (!g_have_original) {
        ::pthread_sigmask(SIG_SETMASK, nullptr, &g_original);
        g_have_original = true;
    }
    // Block first, so the signal thread (and every later thread) inherits the mask.
    if (int e = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); e != 0) return std::unexpected(std::error_code(e, std::system_category()));
    // Tested after the blocking, so each calling thread gets the signals blocked even when the
    // signal thread already runs.
    if (g_alive.load()) return {};
    if (!g_atfork) {
        if (int e = ::pthread_atfork(atfork_prepare, atfork_parent, atfork_child); e != 0)
            return std::unexpected(std::error_code(e, std::system_category()));
        g_atfork = true;
    }
    for (int s : kSignals) {
        struct sigaction cur {};
        ::sigaction(s, nullptr, &cur);
        bool dfl = !(cur.sa_flags & SA_SIGINFO) && cur.sa_handler == SIG_DFL;
        // SIGUSR2 is always ours; the others keep a disposition someone chose.
        if (s == SIGUSR2 || dfl) {
            if (auto ec = install_forwarder(s)) return std::unexpected(ec);
        }
    }
    try {
        std::thread t(signal_loop);
        // The id is stored before g_alive turns true, so a forwarder that sees true also reads a
        // valid thread id.
        g_thread.store(t.native_handle());
        g_alive.store(true);
        t.detach();
    } catch (const std::system_error& e) {
        return std::unexpected(e.code());
    }
    return {};
}

}  // namespace

std::expected<void, std::error_code> start() {
    std::lock_guard lk(g_mu);
    return start_locked();
}

// Before the first start this reports the calling thread's current mask. With apply set, only the
// calling thread's mask changes.
sigset_t original_mask(bool apply) {
    sigset_t mask;
    {
        std::lock_guard lk(g_mu);
        if (g_have_original) mask = g_original;
        else ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    }
    if (apply) ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    return mask;
}

std::string InterruptHandlerError::to_string() const {
    return kind == Kind::AlreadyRegistered ? "Ctrl-C signal handler already registered" : "Unexpected system error";
}

std::expected<void, InterruptHandlerError> set_interrupt_handler(std::function<void()> handler) {
    std::lock_guard lk(g_mu);
    if (g_interrupt_set) return std::unexpected(InterruptHandlerError{InterruptHandlerError::Kind::AlreadyRegistered, {}});
    if (auto r = start_locked(); !r) return std::unexpected(InterruptHandlerError{InterruptHandlerError::Kind::System, r.error()});
    // start_locked leaves a non-default disposition alone, for instance an ignored SIGHUP. An
    // explicit handler must receive all three signals, so the forwarder is installed over whatever
    // is there.
    for (int s : {SIGINT, SIGTERM, SIGHUP}) {
        if (auto ec = install_forwarder(s)) return std::unexpected(InterruptHandlerError{InterruptHandlerError::Kind::System, ec});
    }
    g_interrupt = std::move(handler);
    g_interrupt_set = true;
    return {};
}

void SignalIteratorHandle::close() const {
    {
        std::lock_guard lk(s_->mu);
        if (s_->closed) return;
        s_->closed = true;
    }
    s_->cv.notify_all();
}

SignalIterator::~SignalIterator() = default;

std::optional<std::vector<int>> SignalIterator::wait() {
    std::unique_lock lk(s_->mu);
    s_->cv.wait(lk, [&] { return s_->closed || !s_->pending.empty(); });
    // Closing wins over pending signals: what arrived but was not yet collected is not returned.
    if (s_->closed) return std::nullopt;
    std::vector<int> out(s_->pending.begin(), s_->pending.end());
    s_->pending.clear();
    return out;
}

std::expected<std::pair<SignalIterator, SignalIteratorHandle>, std::error_code> subscribe(std::vector<int> sigs) {
    auto state = std::make_shared<detail::IteratorState>();
    state->wanted = std::move(sigs);
    std::lock_guard lk(g_mu);
    if (auto r = start_locked(); !r) return std::unexpected(r.error());
    // The registry converts the state to a weak pointer, so it does not keep a subscription alive;
    // dispatch erases expired entries the next time a signal arrives.
    g_iterators.push_back(state);
    return std::pair{SignalIterator(state), SignalIteratorHandle(state)};
}

std::uint64_t taken_count() { return g_taken.load(); }

}  // namespace orvek_fs::logging::signals
