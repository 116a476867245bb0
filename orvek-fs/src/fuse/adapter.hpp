#pragma once
// The adapter's state and the frame every handler stands on: request spans, running a
// filesystem operation to completion on the worker thread, the failure report (log record at
// an errno-dependent level, error counter, error hook), trace records, and the reply tasks
// that run under the 256 handler permits and the in-flight count that unmount drains.

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "fs/error.hpp"
#include "fuse/dist_flock.hpp"
#include "fuse/lock_manager.hpp"
#include "orvek_base/async/mutex.hpp"
#include "orvek_base/clock.hpp"
#include "orvek_base/log.hpp"
#include "orvek_base/runtime.hpp"
#include "orvek_fs/fs/filesystem.hpp"
#include "orvek_fs/fuse/s3_fuse_filesystem.hpp"
#include "orvek_fs/logging/trace_logger.hpp"

namespace orvek_fs::fuse {

namespace asio = boost::asio;
using fs::Error;
using orvek_base::log::Level;
namespace trace_logger = logging::trace_logger;
using trace_logger::TraceEvent;

inline constexpr std::string_view kTarget = "orvek_fs::fuse";

// Count of reply tasks still running; unmount waits for it to reach zero.
class Inflight : public std::enable_shared_from_this<Inflight> {
public:
    class Guard {
    public:
        explicit Guard(std::shared_ptr<Inflight> owner) : owner_(std::move(owner)) {}
        Guard(Guard&&) noexcept = default;
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                reset();
                owner_ = std::move(o.owner_);
            }
            return *this;
        }
        ~Guard() { reset(); }
        void reset();

    private:
        std::shared_ptr<Inflight> owner_;
    };

    Guard enter();
    // True when the count reached zero within `timeout` (on the real monotonic clock).
    bool wait_idle(std::chrono::nanoseconds timeout);
    std::size_t count() const noexcept { return count_.load(); }

private:
    std::atomic<std::size_t> count_{0};
    std::mutex idle_lock_;
    std::condition_variable idle_;
};

// Room for operations waiting on threads of their own (handed_off_frame): a stalled store
// makes one per waiting caller, so they are counted against a fixed cap.
class HandOffSlots {
public:
    explicit HandOffSlots(std::size_t cap) : cap_(cap) {}
    // True when the caller may start one more such thread; it gives it back with give_back.
    bool try_take() noexcept {
        auto n = taken_.load();
        while (n < cap_)
            if (taken_.compare_exchange_weak(n, n + 1)) return true;
        return false;
    }
    void give_back() noexcept { taken_.fetch_sub(1); }
    std::size_t taken() const noexcept { return taken_.load(); }

private:
    const std::size_t cap_;
    std::atomic<std::size_t> taken_{0};
};

// The permit of one reply task; a task that waits long (a blocking flock) gives it back while
// it waits and takes one again before it goes on.
struct PermitHold {
    orvek_base::async::AsyncSemaphore::Permit permit;
};

struct S3FuseFilesystem::Shared {
    Shared(orvek_client::object_client::SharedObjectClient client, std::shared_ptr<fs::S3Filesystem> fs,
           std::shared_ptr<ErrorLogger> error_logger, std::shared_ptr<trace_logger::FuseTraceLogger> trace_logger,
           FuseAdapterConfig config);
    ~Shared();

    std::shared_ptr<fs::S3Filesystem> fs;
    std::shared_ptr<ErrorLogger> error_logger;
    std::shared_ptr<trace_logger::FuseTraceLogger> trace_logger;
    std::shared_ptr<LockManager> lock_manager;
    std::shared_ptr<DistFlock> dist_flock;
    orvek_base::EventLoopGroup group;
    orvek_base::Runtime handler_rt;
    asio::any_io_executor rt_handle;
    std::shared_ptr<orvek_base::async::AsyncSemaphore> handler_permits;
    std::shared_ptr<Inflight> inflight;
    // Four times the default worker count: room for many stalled callers without a thread each
    // for an unbounded number of them.
    static constexpr std::size_t kMaxHandedOff = 64;
    std::shared_ptr<HandOffSlots> hand_offs = std::make_shared<HandOffSlots>(kMaxHandedOff);
    FuseAdapterConfig config;

    // ---- The frame ----------------------------------------------------------------------
    // Runs the operation to completion on the calling (worker) thread.
    template <typename T>
    T block_on(asio::awaitable<T> task) {
        return orvek_base::block_on(rt_handle, std::move(task));
    }
    // Runs an operation that mostly answers from memory on the calling worker thread itself,
    // sparing the hand-off to the run time and back: two cross-thread wake-ups per request,
    // which dominate requests that `ls -l` or a stat sends for every entry. When the operation
    // waits after all (a store request, a lock), this thread serves it until it ends; the
    // guard keeps the loop running while the operation waits on another thread's work, and
    // the loop also finishes any task the operation started on it before the reply goes. Its
    // blocking work (local file I/O) runs here too, without a trip to the pool.
    template <typename T>
    T run_here(asio::awaitable<T> task) {
        thread_local asio::io_context here;
        orvek_base::BlockingHere blocking_here;
        here.restart();
        auto busy = asio::make_work_guard(here);
        std::exception_ptr failed;
        if constexpr (std::is_void_v<T>) {
            asio::co_spawn(here, std::move(task), [&](std::exception_ptr e) {
                failed = e;
                busy.reset();
            });
            here.run();
            if (failed) std::rethrow_exception(failed);
        } else {
            std::optional<T> out;
            asio::co_spawn(here, std::move(task), [&](std::exception_ptr e, T v) {
                if (e) failed = e;
                else out.emplace(std::move(v));
                busy.reset();
            });
            here.run();
            if (failed) std::rethrow_exception(failed);
            return std::move(*out);
        }
    }
    // The start instant when a trace logger is present.
    std::optional<orvek_base::MonoTime> trace_start() const {
        if (!trace_logger) return std::nullopt;
        return orvek_base::mono_now();
    }
    // A trace record begun from `t0`; fill its optional fields, then emit_trace it.
    static TraceEvent trace_event(std::string_view op, const lodex::Request& req, orvek_base::MonoTime t0,
                                  std::uint64_t parent);
    static TraceEvent trace_event(std::string_view op, std::uint64_t unique, std::uint32_t pid,
                                  orvek_base::MonoTime t0, std::uint64_t parent);
    void emit_trace(TraceEvent event) const {
        if (trace_logger) trace_logger->record(std::move(event));
    }
    // The failure report without the reply: the log record, the counter, the hook; the errno.
    int log_fuse_error(std::string_view op, std::uint64_t unique, const Error& error) const;

    // Attributes as the kernel gets them (set-id bits withheld unless allowed).
    lodex::FileAttr kernel_attr(lodex::FileAttr attr) const {
        if (!config.allow_setid_bits) attr.perm &= static_cast<std::uint16_t>(~06000u);
        return attr;
    }

    // ---- Reply tasks ----------------------------------------------------------------------
    // Takes a handler permit (blocking the worker while all are taken), enters the in-flight
    // count and runs `body` as a task inside `span`. `hold` receives the permit when given.
    void spawn_reply(asio::awaitable<void> body, orvek_base::log::Span span,
                     std::shared_ptr<PermitHold> hold = nullptr);
};

// A failure answered with its errno.
struct ReplyErrno {
    bool operator()(int) const noexcept { return false; }
};

// Where a worker-thread handler runs its operation.
enum class RunOn {
    runtime,  // on the run time, the worker waiting for it (`block_on`)
    worker,   // on the worker thread itself (`run_here`): operations that mostly answer from memory
              // or a local file (a write to the staging file)
};
// Whether a handler's request goes to the trace logger.
enum class Trace { on, off };

// The frame of a handler answering on the worker thread (its span entered by the caller):
// runs `task` where `run_on` says, answers through `on_ok` or the failure report, then traces
// when `trace` is on and a trace logger is present; `fill` sets the record's optional fields
// (the result or null). After the failure report `on_error` may answer the failure itself
// (true) instead of the errno.
template <typename T, typename Reply, typename OnOk, typename Fill, typename OnError = ReplyErrno>
void worker_frame(S3FuseFilesystem::Shared& s, std::string_view op, const lodex::Request& req, std::uint64_t parent,
                  RunOn run_on, asio::awaitable<std::expected<T, Error>> task, Reply& reply, OnOk on_ok, Fill fill,
                  Trace trace = Trace::on, OnError on_error = {}) {
    auto t0 = trace == Trace::on ? s.trace_start() : std::nullopt;
    auto result = run_on == RunOn::worker ? s.run_here(std::move(task)) : s.block_on(std::move(task));
    std::optional<int> err;
    if (result) {
        if constexpr (std::is_void_v<T>) on_ok();
        else on_ok(*result);
    } else {
        err = s.log_fuse_error(op, req.unique(), result.error());
        if (!on_error(*err)) reply.error(*err);
    }
    if (!t0) return;
    auto ev = S3FuseFilesystem::Shared::trace_event(op, req, *t0, parent);
    if constexpr (std::is_void_v<T>) fill(ev);
    else fill(ev, result ? &*result : nullptr);
    if (err) ev.errno_value = *err;
    s.emit_trace(std::move(ev));
}

// ---- Operations that may wait for the store -------------------------------------------------
// The kernel waits for a request it has sent, uninterruptibly, until it is answered; a caller
// that got a signal meanwhile makes it send INTERRUPT. An operation that changes nothing (a
// lookup, a read) answers EINTR at once, and the caller asks again. One that changes
// something answers EINTR only where nothing was done (its own waits before the change give
// way to the interrupt) or when its caller is dying: a caller told EINTR after its change was
// made would ask again and get a false failure (a rename retried finds no source), and a close
// must report its upload. A dying caller sees no answer, so it is told EINTR at once and the
// operation goes on alone, as after a caller that was not interrupted.

// What ends a request's wait early with EINTR.
enum class Give {
    at_interrupt,  // the request's interrupt: operations that change nothing
    when_dying,    // the caller's death: operations that change something
};

inline std::stop_token give_token(Give give, const lodex::Request& req) {
    return give == Give::at_interrupt ? req.interrupt_token() : req.death_token();
}

// A reply answered by whichever comes first: the operation that claims it, or `token` (the
// request's interrupt by default) with EINTR. It lives beside the reply it answers and never
// moves.
template <typename Reply>
class InterruptibleReply {
public:
    explicit InterruptibleReply(Reply& reply) : InterruptibleReply(reply, reply.interrupt_token()) {}
    InterruptibleReply(Reply& reply, std::stop_token token) : reply_(reply), on_interrupt_(std::move(token), Answer{this}) {}
    InterruptibleReply(const InterruptibleReply&) = delete;
    InterruptibleReply& operator=(const InterruptibleReply&) = delete;
    // True when the caller answers the reply; false when the interrupt already has.
    bool claim() noexcept { return !answered_.exchange(true); }

private:
    struct Answer {
        InterruptibleReply* self;
        void operator()() const noexcept {
            if (self->claim()) self->reply_.error(EINTR);
        }
    };
    Reply& reply_;
    std::atomic<bool> answered_{false};
    // Last: it may answer as soon as it is made, and is gone before the rest.
    std::stop_callback<Answer> on_interrupt_;
};

// A lookup, an attribute read or change, a link target, the statistics, an extended attribute
// or a change of names (create, mkdir, symlink, unlink, rename) runs on its worker's own loop,
// as run_here runs it: most answer from memory or wait for one store request. One
// still waiting after kHandOffAfter (the store is slow, or does not answer) takes that loop to
// a thread of its own and answers from there, and the worker serves the next request on a
// fresh loop: stalled requests never hold every worker. Those threads are bounded (HandOffSlots);
// beyond the bound the worker serves the operation to its end. What `give` names answers EINTR
// at once wherever the operation is.
inline constexpr std::chrono::milliseconds kHandOffAfter{500};

// The reply of a handed-off request and what answers it; whoever sets `answered` first
// (the operation's end or the interrupt) answers.
template <typename Reply, typename OnOk, typename Fill, typename OnError>
struct HandedOff {
    HandedOff(Reply r, OnOk ok, Fill f, OnError e)
        : reply(std::move(r)), on_ok(std::move(ok)), fill(std::move(f)), on_error(std::move(e)) {}
    Reply reply;
    OnOk on_ok;        // (Reply&, const T&)
    Fill fill;         // (TraceEvent&, const T* or null)
    OnError on_error;  // (Reply&, errno) -> true when it answered
    std::atomic<bool> answered{false};
    // Last, so that it is gone (and no interrupt runs) before the reply is dropped.
    std::optional<std::stop_callback<std::function<void()>>> on_interrupt;
};

// A failure answered with its errno, for handed_off_frame.
struct ReplyErrnoTo {
    template <typename Reply>
    bool operator()(Reply&, int) const noexcept {
        return false;
    }
};
// A trace record filled with nothing beyond the common fields.
struct NoFill {
    template <typename T>
    void operator()(TraceEvent&, const T*) const noexcept {}
};
// What an operation that ends after its EINTR leaves: nothing to give back.
struct NothingLeft {
    template <typename T>
    asio::awaitable<void> operator()(std::shared_ptr<S3FuseFilesystem::Shared>, const T&) const {
        co_return;
    }
};
// The kernel never got the entry of an operation that ended after its EINTR: the lookup it
// counted for the kernel is given back.
struct ForgetEntry {
    asio::awaitable<void> operator()(std::shared_ptr<S3FuseFilesystem::Shared> s, const fs::Entry& e) const {
        co_await s->fs->forget(e.attr.ino, 1);
    }
};

template <typename T, typename Job, typename Late>
asio::awaitable<void> answer_when_done(std::shared_ptr<S3FuseFilesystem::Shared> s, std::shared_ptr<Job> job,
                                       std::string_view op, std::uint64_t unique, std::uint32_t pid,
                                       std::uint64_t parent, std::optional<orvek_base::MonoTime> t0,
                                       asio::awaitable<std::expected<T, Error>> task, Late late, Give give) {
    auto result = co_await std::move(task);
    if (job->answered.exchange(true)) {
        if (result) co_await late(s, *result);
        // A change whose caller died unanswered: its failure is nobody's to see but the log's.
        else if (give == Give::when_dying) s->log_fuse_error(op, unique, result.error());
        co_return;
    }
    std::optional<int> err;
    if (result) {
        job->on_ok(job->reply, *result);
    } else {
        err = s->log_fuse_error(op, unique, result.error());
        if (!job->on_error(job->reply, *err)) job->reply.error(*err);
    }
    if (!t0) co_return;
    auto ev = S3FuseFilesystem::Shared::trace_event(op, unique, pid, *t0, parent);
    job->fill(ev, result ? &*result : nullptr);
    if (err) ev.errno_value = *err;
    s->emit_trace(std::move(ev));
}

// The frame of a handler whose operation may wait for the store (its span entered by the
// caller): as worker_frame with RunOn::worker, with the hand-off and the interrupt above. `op`
// is static text; the callbacks own what they use, as they may run after the handler returned.
// `late` gives back what a result that came after the EINTR holds (a handle, a lookup).
template <typename T, typename Reply, typename OnOk, typename Fill, typename OnError = ReplyErrnoTo,
          typename Late = NothingLeft>
void handed_off_frame(std::shared_ptr<S3FuseFilesystem::Shared> s, std::string_view op, const lodex::Request& req,
                      Give give, std::uint64_t parent, asio::awaitable<std::expected<T, Error>> task, Reply reply, OnOk on_ok,
                      Fill fill, OnError on_error = {}, Trace trace = Trace::on, Late late = {}) {
    using Job = HandedOff<Reply, OnOk, Fill, OnError>;
    auto job = std::make_shared<Job>(std::move(reply), std::move(on_ok), std::move(fill), std::move(on_error));
    const std::stop_token token = give_token(give, req);
    const auto t0 = trace == Trace::on ? s->trace_start() : std::nullopt;
    thread_local std::shared_ptr<asio::io_context> here = std::make_shared<asio::io_context>();
    auto loop = here;
    auto done = std::make_shared<std::atomic<bool>>(false);
    orvek_base::BlockingHere blocking_here;
    {
        loop->restart();
        auto busy = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(loop->get_executor());
        asio::co_spawn(*loop,
                       answer_when_done<T>(s, job, op, req.unique(), req.pid(), parent, t0, std::move(task),
                                           std::move(late), give),
                       [done, busy](std::exception_ptr) {
                           // A failure drops the reply, which then answers EIO.
                           done->store(true);
                           busy->reset();
                       });
        std::stop_callback stop(token, [loop] { loop->stop(); });
        loop->run_for(kHandOffAfter);
    }
    if (done->load()) {
        // What the operation started and left running (a probe of the store) goes on with the
        // loop, on a thread of its own, rather than wait for this worker's next request.
        loop->restart();
        loop->poll();
        if (loop->stopped()) return;
    }
    Job* raw = job.get();
    job->on_interrupt.emplace(token, std::function<void()>([raw] {
        if (!raw->answered.exchange(true)) raw->reply.error(EINTR);
    }));
    job.reset();
    auto slots = s->hand_offs;
    if (!slots->try_take()) {
        loop->restart();
        loop->run();
        return;
    }
    here = std::make_shared<asio::io_context>();
    // In flight until it ends, so that the session's end waits for it rather than leave it
    // running while the process exits.
    std::thread([loop, slots, busy = s->inflight->enter()]() mutable {
        ::pthread_setname_np(::pthread_self(), "fuse-waiting");
        loop->restart();
        loop->run();
        slots->give_back();
        busy.reset();
    }).detach();
}

// The core's open of a file (the kernel's OPEN and the open half of CREATE).
asio::awaitable<std::expected<fs::Opened, Error>> core_open(std::shared_ptr<fs::S3Filesystem> fs, std::uint64_t ino,
                                                            std::int32_t flags, std::uint32_t pid,
                                                            std::stop_token interrupt = {});
// CREATE: the new node, then its open.
asio::awaitable<std::expected<std::pair<fs::Entry, fs::Opened>, Error>> create_and_open(
    std::shared_ptr<S3FuseFilesystem::Shared> s, std::uint64_t parent, std::string name, std::uint32_t mode,
    std::uint32_t umask, std::int32_t flags, std::optional<metablock::Owner> owner, std::uint32_t pid,
    std::stop_token interrupt = {});

// Releases a handle the kernel never got (its open failed after all, or was answered EINTR
// first); `failure` is logged if even that fails.
asio::awaitable<void> release_unseen(std::shared_ptr<S3FuseFilesystem::Shared> s, std::uint64_t ino, std::uint64_t fh,
                                     std::string failure);

// The (bucket, full key) a flock lease of the inode is taken on; EIO for inodes without an
// object (the synthetic tree).
asio::awaitable<std::expected<std::pair<std::string, std::string>, Error>> flock_resource(
    std::shared_ptr<fs::S3Filesystem> fs, std::uint64_t ino);
// 100 ms plus 0 to 99 ms of jitter from the wall clock's sub-second part.
std::chrono::milliseconds flock_retry_delay();

// The request span (a disabled one when its level is off).
orvek_base::log::Span request_span(Level level, std::string_view op, std::vector<orvek_base::log::Field> fields);
// A name as trace text: invalid UTF-8 replaced.
std::string lossy_utf8(std::string_view bytes);
// A raw name as a span field value (quoted, escaped).
orvek_base::log::Value name_field(std::string_view bytes);

}  // namespace orvek_fs::fuse
