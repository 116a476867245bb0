/*
 * Serves a FUSE session from a pool of worker threads that grows on demand, and ends it on an
 * interrupt or once the workers are gone. Creation mounts a directory or adopts a descriptor, then
 * starts a waiter thread and a first worker; hooks around the requests add a worker when the last
 * idle one becomes busy. The workers share ownership of the session, so it is destroyed when the
 * last of them lets go. The waiter joins them and then wakes join(), which runs the close
 * handlers. Signals pass through a semaphore to a helper thread that runs the installed callback.
 */
#include "lodex/runner/session.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "lodex/ll/fuse_abi.hpp"
#include "orvek_base/log.hpp"
#include "orvek_base/metrics.hpp"
#include "orvek_base/text.hpp"

namespace lodex::runner {

namespace {

constexpr const char* kTarget = "orvek_fs::fuse::session";


}  // namespace

// Contexts come out in stored order, then the cause: contexts "a" and "b" over cause "c" give "a:
// b: c", and with no context the cause stands alone.
std::string SessionError::to_string() const {
    std::string out;
    for (const auto& c : contexts_) {
        out += c;
        out += ": ";
    }
    return out + cause_.to_string();
}

// ---- Config -------------------------------------------------------------------------------

std::string MountPoint::to_string() const {
    // A mount point given as a descriptor has no path to show, so descriptor 7 is printed as
    // /dev/fd/7.
    if (is_directory()) return path().string();
    return fmt::format("/dev/fd/{}", fd());
}

std::string MountPoint::debug() const {
    if (is_directory()) return fmt::format("Directory({})", orvek_base::text::quote(path().string()));
    return fmt::format("FileDescriptor({})", fd());
}

std::string FuseSessionConfig::debug() const {
    std::string opts;
    for (const auto& o : options) {
        if (!opts.empty()) opts += ", ";
        opts += o.debug();
    }
    return fmt::format("mount_point: {}, options: [{}], max_threads: {}, clone_fuse_fd: {}",
                       mount_point.debug(), opts, max_threads, clone_fuse_fd);
}

// ---- The loop each worker runs ------------------------------------------------------------

std::expected<void, IoError> SessionAndConfig::run(const Hook& before, const Hook& after) {
    ORVEK_INFO(kTarget, fmt::format("FUSE channel cloning: {}", clone_fuse_fd_ ? "enabled" : "disabled"));
    // Without cloning, the workers read from the one channel that the session owns.
    if (!clone_fuse_fd_) return session_->process_requests(before, after);
    int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return std::unexpected(IoError::last_os_error());
    // Ownership is taken before the ioctl, so a failed clone closes the new descriptor on return.
    auto file = std::make_shared<OwnedFd>(fd);
    // The ioctl takes a pointer to a 32-bit descriptor number, that of the session's channel, and
    // attaches the newly opened device to the same connection.
    std::uint32_t session_fd = static_cast<std::uint32_t>(session_->channel().fd());
    if (::ioctl(fd, ll::fuse_abi::FUSE_DEV_IOC_CLONE, &session_fd) != 0) return std::unexpected(IoError::last_os_error());
    // The channel lives on this worker's stack and is passed by pointer; that works because the
    // call below returns only when the loop is over.
    channel::Channel ch(std::move(file));
    return session_->run_with_callbacks(before, after, &ch);
}

// ---- Worker pool --------------------------------------------------------------------------

WorkerPoolState::WorkerPoolState(std::unique_ptr<Work> w)
    : work(std::move(w)), idle_gauge(orvek_base::metrics::gauge("fuse.idle_threads")),
      total_gauge(orvek_base::metrics::gauge("fuse.total_threads")) {}

// Turns the std::system_error of a failed thread start into an IoError, so try_add_worker can undo
// its bookkeeping without handling exceptions.
WorkerPool::Spawner WorkerPool::default_spawner() {
    return [](std::string name, std::function<void()> body) -> std::expected<std::thread, IoError> {
        try {
            return std::thread([name = std::move(name), body = std::move(body)] {
                // Thread names are limited to 15 bytes.
                ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
                body();
            });
        } catch (const std::system_error& e) {
            return std::unexpected(IoError::os(e.code().value()));
        }
    };
}

// Starts a single worker; the others are added by the hooks in run() as requests arrive.
std::expected<void, SessionError> WorkerPool::start() {
    ORVEK_TRACE(kTarget, "worker pool starting");
    auto added = try_add_worker();
    if (!added) {
        return std::unexpected(SessionError("failed to spawn worker threads", added.error())
                                   .with_context("failed to start worker thread pool"));
    }
    ORVEK_TRACE(kTarget, "worker pool started OK");
    return {};
}

// Returns true when a worker was started, false when the pool is at its limit, and an error when
// the thread could not be created. Workers call this on their own threads, so the counts are
// changed atomically and a slot is reserved before the thread exists.
std::expected<bool, IoError> WorkerPool::try_add_worker() {
    std::size_t n = state_->worker_count.load();
    // A failed exchange reloads n, so the limit is checked again. With a limit of 4 and 3 workers,
    // two racing callers cannot both add one: the first makes it 4, the second then reads 4 and
    // returns false.
    do {
        if (n >= max_workers_) return false;
    } while (!state_->worker_count.compare_exchange_weak(n, n + 1));

    // Counted as idle before the thread starts: the new worker may take a request at once, and its
    // hook would otherwise lower a count that does not include it yet.
    std::size_t idle = state_->idle_worker_count.fetch_add(1) + 1;
    state_->total_gauge.set(static_cast<double>(n + 1));
    state_->idle_gauge.set(static_cast<double>(idle));

    // Shared by the worker, which writes it, and the waiter, which reads it only after joining the
    // thread; the join orders the two, so no lock is needed.
    auto outcome = std::make_shared<WorkerOutcome>();
    // The copy keeps the shared state and a sender of the handle channel alive for as long as the
    // worker runs.
    WorkerPool clone = *this;
    auto body = [clone = std::move(clone), outcome, n]() mutable {
        try {
            auto r = clone.run(n);
            outcome->error = r ? std::nullopt : std::optional<IoError>(r.error());
            outcome->kind = r ? WorkerOutcome::Kind::Ok : WorkerOutcome::Kind::Failed;
        } catch (...) {
            outcome->kind = WorkerOutcome::Kind::Panicked;
            // Runs while this worker still holds its pool copy, so the handle channel stays open
            // until the replacement's handle has been sent.
            clone.replace_dead_worker();
        }
        // Releases this worker's share of the pool (and, for the last one, the session) while
        // the thread is still joinable, so joining it waits for the session's end.
        clone = WorkerPool(nullptr, {}, 0, {});
    };
    // The number is the worker count before this one was added, so names can repeat: with workers
    // 0, 1 and 2, if 0 dies the count falls to 2 and its replacement is also called fuse-worker-2.
    auto thread = spawner_(fmt::format("fuse-worker-{}", n), std::move(body));
    if (!thread) {
        // Give the reserved slot back: a worker that never started must not count as idle,
        // or the pool would stop growing.
        state_->worker_count.fetch_sub(1);
        std::size_t idle_now = state_->idle_worker_count.fetch_sub(1) - 1;
        state_->total_gauge.set(static_cast<double>(state_->worker_count.load()));
        state_->idle_gauge.set(static_cast<double>(idle_now));
        return std::unexpected(thread.error());
    }
    // The worker may have finished already; its thread stays joinable, so the waiter can still
    // collect it.
    handles_.send(WorkerHandle{std::move(*thread), std::move(outcome)});
    return true;
}

// Runs the request loop with hooks that keep the idle count. A loop that returns, with or without
// an error, leaves the counts alone; an exception is passed on to the thread body, which replaces
// the worker.
std::expected<void, IoError> WorkerPool::run(std::size_t n) {
    ORVEK_DEBUG(kTarget, fmt::format("starting fuse worker {} (thread id {})", n, static_cast<long>(::syscall(SYS_gettid))));
    bool busy = false;
    auto before = [this, &busy] {
        busy = true;
        // Lowered before the request is served, so a slow request cannot leave the pool without a
        // reader while there is room to grow. Going from 2 to 1 idle starts nothing; going from 1
        // to 0 adds a worker, which brings the count back to 1. If that fails, this worker still
        // serves its request.
        std::size_t previous = state_->idle_worker_count.fetch_sub(1);
        state_->idle_gauge.set(static_cast<double>(previous - 1));
        if (previous == 1) {
            // This worker was the last idle one.
            if (auto r = try_add_worker(); !r) {
                ORVEK_WARN(kTarget, "unable to spawn fuse worker", {{"error", r.error().to_string()}});
            }
        }
    };
    auto after = [this, &busy] {
        busy = false;
        state_->idle_gauge.set(static_cast<double>(state_->idle_worker_count.fetch_add(1) + 1));
    };
    try {
        return state_->work->run(before, after);
    } catch (...) {
        if (busy) state_->idle_worker_count.fetch_add(1);
        throw;
    }
}

// Called on the dying thread itself. It takes the worker out of both counts first, so that its
// slot is free for the replacement even when the pool was full.
void WorkerPool::replace_dead_worker() {
    // The dead worker was counted running and idle.
    std::size_t running = state_->worker_count.fetch_sub(1) - 1;
    std::size_t idle = state_->idle_worker_count.fetch_sub(1) - 1;
    state_->total_gauge.set(static_cast<double>(running));
    state_->idle_gauge.set(static_cast<double>(idle));
    // fetch_add returns the old value, so kMaxReplacements replacements are let through before
    // this stops. The counter is in the shared state and thus limits the whole pool, not one
    // worker; it keeps a fault that kills each new worker from spawning threads forever.
    if (state_->replaced_count.fetch_add(1) >= kMaxReplacements) {
        ORVEK_ERROR(kTarget, "fuse workers keep dying; not replacing any more");
        return;
    }
    if (auto r = try_add_worker(); !r) {
        ORVEK_ERROR(kTarget, "unable to replace fuse worker", {{"error", r.error().to_string()}});
    }
}

// ---- FuseSession --------------------------------------------------------------------------

std::expected<FuseSession, SessionError> FuseSession::create(std::unique_ptr<Filesystem> filesystem,
                                                             FuseSessionConfig config) {
    std::unique_ptr<session::Session> se;
    // A directory is mounted here, which can fail. A descriptor is taken over from the config as
    // an existing connection: its mount slot stays empty, so there is nothing to unmount later,
    // and of the options only the access rule is used.
    if (config.mount_point.is_directory()) {
        auto created = session::Session::create(std::move(filesystem), config.mount_point.path(), config.options);
        if (!created) return std::unexpected(SessionError("Failed to create FUSE session", created.error()));
        se = std::move(*created);
    } else {
        se = session::Session::from_fd(std::move(filesystem), config.mount_point.take_fd(),
                                       session::acl_from_options(config.options));
    }
    auto started = from_session(std::move(se), config.max_threads, config.clone_fuse_fd);
    if (!started) return std::unexpected(std::move(started.error()).with_context("Failed to start FUSE session"));
    return started;
}

// Takes over the session and starts its threads. The waiter comes first, so that it is ready to
// collect workers; if a later step fails, the session is released and no thread is left behind.
std::expected<FuseSession, SessionError> FuseSession::from_session(std::unique_ptr<session::Session> se,
                                                                   std::size_t max_worker_threads, bool clone_fuse_fd,
                                                                   WorkerPool::Spawner spawner) {
    // With a limit of 0, try_add_worker would return false without an error and start() would
    // report success for a pool that has no worker.
    if (max_worker_threads < 1) {
        return std::unexpected(SessionError("invalid FUSE session configuration",
                                            IoError::custom(IoErrorKind::Other, "max_threads must be at least 1")));
    }
    ORVEK_TRACE(kTarget, "creating worker thread pool for handling FUSE requests");
    auto [tx, rx] = Mpsc<Message>::make();
    auto [handles_tx, handles_rx] = Mpsc<WorkerHandle>::make();
    // Both must be taken before the session moves into the pool state below; they let join() end
    // the session while the workers own it.
    auto unmounter = se->unmount_callable();
    auto stopper = se->stop_callable();

    std::thread waiter;
    try {
        waiter = std::thread([handles_rx = std::move(handles_rx), tx = tx]() mutable {
            ::pthread_setname_np(::pthread_self(), "fuse-worker-wai");
            ORVEK_TRACE(kTarget, "fuse-worker-waiter thread now waiting for all worker threads to exit");
            // recv() comes back empty when the last sender is gone and the queue is drained.
            // Workers are joined in the order they were added, so the failure of a later one is
            // logged only after the earlier ones have ended.
            while (auto handle = handles_rx.recv()) {
                handle->thread.join();
                switch (handle->outcome->kind) {
                case WorkerOutcome::Kind::Panicked: ORVEK_ERROR(kTarget, "worker thread panicked"); break;
                case WorkerOutcome::Kind::Failed:
                    // The error is set whenever the kind is Failed, because the worker stores it
                    // before the kind.
                    ORVEK_ERROR(kTarget, fmt::format("worker thread failed: {}", handle->outcome->error->to_string()));
                    break;
                default: ORVEK_TRACE(kTarget, "worker thread exited OK"); break;
                }
            }
            // Sent after the last join, by which time the workers have dropped the pool and with
            // it the session.
            tx.send(Message::WorkersExited);
        });
    } catch (const std::system_error& e) {
        return std::unexpected(SessionError("failed to spawn waiter thread", IoError::os(e.code().value())));
    }

    auto state = std::make_shared<WorkerPoolState>(std::make_unique<SessionAndConfig>(std::move(se), clone_fuse_fd));
    auto started = [&]() -> std::expected<void, SessionError> {
        // Only the workers keep the pool from here on: the waiter's channel closes exactly
        // when the last worker has ended.
        WorkerPool pool(std::move(state), std::move(handles_tx), max_worker_threads, std::move(spawner));
        return pool.start();
    }();
    if (!started) {
        // No worker holds the session: it was released above, which undid the mount. The
        // waiter sees its channel closed and ends.
        waiter.join();
        return std::unexpected(started.error());
    }
    return FuseSession(std::move(rx), std::move(tx), std::move(unmounter), std::move(stopper), std::move(waiter));
}

FuseSession::~FuseSession() {
    // Destroying a joinable std::thread would terminate the process. The detached waiter ends by
    // itself once the workers have.
    if (waiter_.joinable()) waiter_.detach();
}

// The returned function owns its own sender and queues one message per call; join() takes the
// first as a request to stop and the second as an order not to wait.
std::function<void()> FuseSession::shutdown_fn() const {
    return [tx = sender_] { tx.send(Message::Interrupted); };
}

// Blocks until the workers have ended or an interrupt arrives, then runs the close handlers on the
// calling thread.
void FuseSession::join() && {
    auto msg = receiver_.recv();
    bool workers_exited = false;
    if (!msg) {
        ORVEK_ERROR(kTarget, "session channel closed without receiving message, shutting down anyway");
    } else if (*msg == Message::WorkersExited) {
        ORVEK_INFO(kTarget, "all FUSE workers exited, shutting down Orvek");
        workers_exited = true;
    } else {
        ORVEK_INFO(kTarget, "received interrupt signal, shutting down Orvek");
        // End the connection first so that the workers finish what they are serving and exit;
        // close handlers and the caller's teardown must not run under them. A busy mount is
        // only detached, and its connection lives on while a process sits in it: the loops
        // are stopped instead, and the connection ends when the session lets go of it.
        ORVEK_INFO(kTarget, "attempting unmount");
        unmounter_.unmount();
        stopper_.stop();
        // A second interrupt gives up waiting (a worker may be stuck for good).
        if (auto m = receiver_.recv(); m && *m == Message::WorkersExited) {
            workers_exited = true;
        } else if (m) {
            ORVEK_WARN(kTarget, "second interrupt signal; not waiting for the FUSE workers any longer");
        }
    }
    // After a second interrupt the waiter may still be blocked on a stuck worker, so it is not
    // joined here; the destructor detaches it.
    if (workers_exited && waiter_.joinable()) waiter_.join();

    ORVEK_TRACE(kTarget, fmt::format("executing {} handler(s) on close", on_close_.size()));
    for (auto& handler : on_close_) handler();
    // Frees what the handlers captured before the unmount below.
    on_close_.clear();

    // The interrupt path has unmounted already. On the other paths this is a last attempt, which
    // does nothing when the mount slot is empty.
    if (!msg || *msg == Message::WorkersExited) {
        ORVEK_INFO(kTarget, "attempting unmount");
        unmounter_.unmount();
    }
}

// ---- Interrupts ---------------------------------------------------------------------------

namespace {

// Never destroyed: the handler thread outlives main, and a signal may come while the process
// exits.
struct SignalState {
    // Counts the signals not yet handled, so two in quick succession lead to two callback runs,
    // which join() tells apart.
    sem_t sem;
    // Guards on_signal between installers and the helper thread. The signal handler must not take
    // it: the interrupted thread could be holding it.
    std::mutex mu;
    std::function<void()> on_signal;
};
std::atomic<SignalState*> g_signal_state{nullptr};
std::once_flag g_signal_once;

// Restricted to what is allowed in a signal handler: an atomic load and sem_post. errno is
// restored because the interrupted code may be about to read it.
extern "C" void on_interrupt_signal(int) {
    int saved = errno;
    if (SignalState* s = g_signal_state.load()) ::sem_post(&s->sem);
    errno = saved;
}

}  // namespace

// The first call sets up the semaphore, the helper thread and the signal handlers; a later call
// just replaces the callback.
std::expected<void, IoError> install_interrupt_handler(std::function<void()> on_signal) {
    std::optional<IoError> failure;
    std::call_once(g_signal_once, [&] {
        auto* state = new SignalState();
        if (::sem_init(&state->sem, 0, 0) != 0) {
            failure = IoError::last_os_error();
            return;
        }
        // Published only once the semaphore is initialised, and before the handlers are installed,
        // so a signal never posts to an unready semaphore.
        g_signal_state.store(state);
        try {
            std::thread([state] {
                ::pthread_setname_np(::pthread_self(), "fuse-interrupt");
                while (true) {
                    // A wait that fails, for instance with EINTR, has consumed no signal, so it is
                    // simply repeated.
                    if (::sem_wait(&state->sem) != 0) continue;
                    std::function<void()> f;
                    {
                        std::lock_guard lk(state->mu);
                        // Copied under the lock but run outside it, so a callback may take its
                        // time, or install another one, without a deadlock.
                        f = state->on_signal;
                    }
                    // Empty when a signal arrives after the handlers are installed but before the
                    // callback is stored at the end; that signal has no effect.
                    if (f) f();
                }
            }).detach();
        } catch (const std::system_error& e) {
            failure = IoError::os(e.code().value());
            return;
        }
        struct sigaction sa{};
        sa.sa_handler = on_interrupt_signal;
        sigemptyset(&sa.sa_mask);
        // Lets the kernel restart many interrupted system calls instead of failing them with EINTR
        // across the program.
        sa.sa_flags = SA_RESTART;
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
            if (::sigaction(sig, &sa, nullptr) != 0) {
                failure = IoError::last_os_error();
                return;
            }
        }
    });
    if (failure) return std::unexpected(*failure);
    SignalState* state = g_signal_state.load();
    // Reached when an earlier call failed to initialise the semaphore: call_once does not run the
    // setup again, so there is no state to store the callback in.
    if (state == nullptr) return std::unexpected(IoError::custom(IoErrorKind::Other, "interrupt handler not installed"));
    std::lock_guard lk(state->mu);
    state->on_signal = std::move(on_signal);
    return {};
}

}  // namespace lodex::runner
