#pragma once
// Serves a mounted session on a pool of worker threads that grows with load, watches the
// workers from a waiter thread, turns interrupt signals into a shutdown, and gives the mount
// runner one blocking call, join(), that returns once the filesystem has ended.

#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lodex/filesystem.hpp"
#include "lodex/io_error.hpp"
#include "lodex/runner/channel.hpp"
#include "lodex/runner/config.hpp"
#include "lodex/session.hpp"
#include "orvek_base/metrics.hpp"

namespace lodex::runner {

// What the joining thread waits for.
enum class Message : std::uint8_t { WorkersExited = 0, Interrupted = 1 };

// An error with its contexts, outermost first, over an I/O error.
class SessionError {
public:
    SessionError(std::string context, IoError cause) : contexts_{std::move(context)}, cause_(std::move(cause)) {}
    SessionError with_context(std::string outer) && {
        contexts_.insert(contexts_.begin(), std::move(outer));
        return std::move(*this);
    }
    const std::vector<std::string>& contexts() const noexcept { return contexts_; }
    const IoError& cause() const noexcept { return cause_; }
    // "outer: inner: cause"
    std::string to_string() const;

private:
    std::vector<std::string> contexts_;
    IoError cause_;
};

using Hook = session::Session::Hook;

// The request loop that each worker runs.
class Work {
public:
    virtual ~Work() = default;
    virtual std::expected<void, IoError> run(const Hook& before, const Hook& after) = 0;
};

class SessionAndConfig final : public Work {
public:
    SessionAndConfig(std::unique_ptr<session::Session> session, bool clone_fuse_fd)
        : session_(std::move(session)), clone_fuse_fd_(clone_fuse_fd) {}
    std::expected<void, IoError> run(const Hook& before, const Hook& after) override;

private:
    std::unique_ptr<session::Session> session_;
    bool clone_fuse_fd_;
};

struct WorkerPoolState {
    explicit WorkerPoolState(std::unique_ptr<Work> w);
    std::unique_ptr<Work> work;
    std::atomic<std::size_t> worker_count{0};       // workers running
    std::atomic<std::size_t> idle_worker_count{0};  // workers not inside a request
    std::atomic<std::size_t> replaced_count{0};     // workers that died and were replaced
    // "fuse.idle_threads" and "fuse.total_threads", looked up once: they are set around
    // every request.
    orvek_base::metrics::Gauge idle_gauge;
    orvek_base::metrics::Gauge total_gauge;
};

// How a worker thread ended.
struct WorkerOutcome {
    enum class Kind : std::uint8_t { Running, Ok, Failed, Panicked } kind = Kind::Running;
    std::optional<IoError> error;
};

struct WorkerHandle {
    std::thread thread;
    std::shared_ptr<WorkerOutcome> outcome;
};

class WorkerPool {
public:
    // Starts a thread with the given name running `body`; tests replace it to make it fail.
    using Spawner = std::function<std::expected<std::thread, IoError>(std::string name, std::function<void()> body)>;
    static Spawner default_spawner();

    WorkerPool(std::shared_ptr<WorkerPoolState> state, Mpsc<WorkerHandle>::Sender handles, std::size_t max_workers,
               Spawner spawner = default_spawner())
        : state_(std::move(state)), handles_(std::move(handles)), max_workers_(max_workers),
          spawner_(std::move(spawner)) {}

    // Adds the first worker.
    std::expected<void, SessionError> start();
    // Whether a worker was added (false at the maximum), or the spawn error. A failed spawn
    // gives its reserved counts back.
    std::expected<bool, IoError> try_add_worker();
    // A worker's body. An exception that escapes the loop is passed on, with the worker's idle
    // count restored.
    std::expected<void, IoError> run(std::size_t n);
    // A worker died of an exception: it no longer counts, and another takes its place.
    void replace_dead_worker();

    // Replacements stop after this many, so that a loop that cannot run does not spin.
    static constexpr std::size_t kMaxReplacements = 64;

    const WorkerPoolState& state() const noexcept { return *state_; }

private:
    std::shared_ptr<WorkerPoolState> state_;
    Mpsc<WorkerHandle>::Sender handles_;
    std::size_t max_workers_;
    Spawner spawner_;
};

class FuseSession {
public:
    // Mounts (or wraps the descriptor) and starts serving.
    static std::expected<FuseSession, SessionError> create(std::unique_ptr<Filesystem> filesystem,
                                                           FuseSessionConfig config);
    static std::expected<FuseSession, SessionError> from_session(std::unique_ptr<session::Session> session,
                                                                 std::size_t max_worker_threads, bool clone_fuse_fd,
                                                                 WorkerPool::Spawner spawner = WorkerPool::default_spawner());

    FuseSession(FuseSession&&) noexcept = default;
    FuseSession& operator=(FuseSession&&) noexcept = delete;
    // Without join: gives up the channels and the share of the mount; handlers are not run.
    ~FuseSession();

    // Sends Interrupted each time it is called; a closed channel is ignored.
    std::function<void()> shutdown_fn() const;
    // A handler that join runs, in the order added, before unmounting.
    void on_close(std::function<void()> handler) { on_close_.push_back(std::move(handler)); }

    // Blocks until the workers have exited (after an unmount) or an interrupt arrived. On an
    // interrupt, unmounts (lazily when the mount is busy), stops the request loops and waits
    // for the workers to finish what they are serving, so that the filesystem's destroy has
    // run when join returns (a second interrupt stops that wait). Then runs the close handlers
    // and unmounts whatever is left.
    void join() &&;

private:
    FuseSession(Mpsc<Message>::Receiver rx, Mpsc<Message>::Sender tx, session::SessionUnmounter unmounter,
                session::SessionStopper stopper, std::thread waiter)
        : receiver_(std::move(rx)), sender_(std::move(tx)), unmounter_(std::move(unmounter)),
          stopper_(std::move(stopper)), waiter_(std::move(waiter)) {}

    Mpsc<Message>::Receiver receiver_;
    Mpsc<Message>::Sender sender_;
    std::vector<std::function<void()>> on_close_;
    session::SessionUnmounter unmounter_;
    session::SessionStopper stopper_;
    std::thread waiter_;
};

// Installs the process-wide handler for SIGINT, SIGTERM and SIGHUP: the signal handler only
// posts a semaphore, and a dedicated thread calls `on_signal` once per delivery. A later call
// replaces `on_signal`.
std::expected<void, IoError> install_interrupt_handler(std::function<void()> on_signal);

}  // namespace lodex::runner
