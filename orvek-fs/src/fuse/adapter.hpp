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
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "fs/error.hpp"
#include "fuse/dist_flock.hpp"
#include "fuse/lock_manager.hpp"
#include "fuse/page_fills.hpp"
#include "lodex/notify.hpp"
#include "orvek_base/async/mutex.hpp"
#include "orvek_base/clock.hpp"
#include "orvek_base/hand_over.hpp"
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

// The reply tasks and handed-off requests still running, each counted until it ends. When the
// kernel lets the mount go, what a task owes the store (an upload at a close, a change whose
// caller may be gone) is finished before the mount ends; a task that owes nothing is stopped,
// as nobody reads its answer, and waited for a little only.
class Inflight : public std::enable_shared_from_this<Inflight> {
public:
    class Guard {
    public:
        Guard() = default;
        Guard(std::shared_ptr<Inflight> owner, std::uint64_t id) : owner_(std::move(owner)), id_(id) {}
        Guard(Guard&&) noexcept = default;
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                reset();
                owner_ = std::move(o.owner_);
                id_ = o.id_;
            }
            return *this;
        }
        ~Guard() { reset(); }
        void reset();
        std::uint64_t id() const noexcept { return id_; }

    private:
        std::shared_ptr<Inflight> owner_;
        std::uint64_t id_ = 0;
    };

    // Counts a task of the operation `op` (static text) on inode `ino`; `owes` when it changes
    // the store.
    Guard enter(std::string_view op, std::uint64_t ino, bool owes);
    // The task counted under `id` (its guard's) can be stopped through `stop`.
    void stoppable(std::uint64_t id, orvek_base::AbortHandle stop);
    // True when the count reached zero within `timeout` (on the real monotonic clock).
    bool wait_idle(std::chrono::nanoseconds timeout);
    std::size_t count() const noexcept { return count_.load(); }
    // The end of the mount: stops the tasks that owe nothing, then waits for every task that
    // owes something, however long it takes, and for the others at most `grace`; what it waits
    // for is logged at once and every `report_every`. True when no task was left.
    bool drain(std::chrono::nanoseconds grace, std::chrono::nanoseconds report_every);

private:
    struct Task {
        std::string_view op;
        std::uint64_t ino = 0;
        bool owes = false;
        orvek_base::AbortHandle stop;
    };
    // "flush of inode 5, read of inode 7" for the tasks left (under the lock).
    std::string describe(bool owed_only) const;

    std::atomic<std::size_t> count_{0};
    mutable std::mutex mu_;
    std::condition_variable changed_;
    std::unordered_map<std::uint64_t, Task> tasks_;
    std::uint64_t next_id_ = 1;
    bool draining_ = false;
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
    FuseAdapterConfig config;
    // Reads that may have filled pages with bytes older than a write on its way.
    PageFills page_fills;

    // The kernel's notifications, once INIT gave the channel.
    void set_notifier(lodex::notify::Notifier n);
    // Drops the kernel's pages of `ranges` of inode `ino`, and waits for that a short while: a
    // page the write being answered holds (the last one it partly wrote, not read in before)
    // is let go only with its answer, and holds none of the bytes from before the write.
    asio::awaitable<void> drop_pages(std::uint64_t ino, std::vector<PageFills::Range> ranges);

private:
    std::mutex notifier_mu_;
    std::optional<lodex::notify::Notifier> notifier_;

public:
    // ---- The frame ----------------------------------------------------------------------
    // Runs the operation to completion on the calling (worker) thread.
    template <typename T>
    T block_on(asio::awaitable<T> task) {
        return orvek_base::block_on(rt_handle, std::move(task));
    }
    // Runs `task` on the calling (worker) thread until it waits, then on the run time (see
    // orvek_base/hand_over.hpp): no worker is held by a wait, and what answers from memory
    // costs no cross-thread wake-up. It counts in the in-flight count as operation `op` on
    // `ino`, which `owes` the store its change.
    void run_here_then_hand_over(asio::awaitable<void> task, std::string_view op, std::uint64_t ino, bool owes);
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
    // Takes a handler permit (the task waits for one while all are taken; the worker never
    // does), enters the in-flight count as operation `op` on `ino` (`owes`: it changes the
    // store; otherwise it can be stopped) and runs `body` as a task inside `span`. `hold`
    // receives the permit when given. A task that can be stopped runs on the worker until it
    // first waits when `here` (see hand_over.hpp): a read answered from memory or the local
    // disk then costs no wake-up of another thread.
    enum class Start { there, here };
    void spawn_reply(asio::awaitable<void> body, orvek_base::log::Span span, std::string_view op, std::uint64_t ino,
                     bool owes, std::shared_ptr<PermitHold> hold = nullptr, Start start = Start::there);
};

// Whether a handler's request goes to the trace logger.
enum class Trace { on, off };

// ---- Operations that may wait for the store -------------------------------------------------
// What an interrupted operation answers: see the interrupt rule in the model at the top of
// fs/inode_copy.hpp. Here each handler names the token that ends its waits with EINTR.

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

// Every operation of a handler answered on the worker thread runs there until it waits (for
// the store, a lock), then on the run time, which answers it: stalled requests never hold a
// worker, however many there are. What `give` names answers EINTR at once wherever the
// operation is.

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

// The frame of a handler answered on the worker thread (its span entered by the caller): runs
// `task` as above, answers through `on_ok` or the failure report (after which `on_error` may
// answer the failure itself), then traces when `trace` is on and a trace logger is present;
// `fill` sets the record's optional fields (the result or null). `op` is static text; the callbacks own what they use, as they may run after the handler returned.
// `late` gives back what a result that came after the EINTR holds (a handle, a lookup).
template <typename T, typename Reply, typename OnOk, typename Fill, typename OnError = ReplyErrnoTo,
          typename Late = NothingLeft>
void handed_off_frame(std::shared_ptr<S3FuseFilesystem::Shared> s, std::string_view op, const lodex::Request& req,
                      Give give, std::uint64_t parent, asio::awaitable<std::expected<T, Error>> task, Reply reply, OnOk on_ok,
                      Fill fill, OnError on_error = {}, Trace trace = Trace::on, Late late = {}) {
    using Job = HandedOff<Reply, OnOk, Fill, OnError>;
    auto job = std::make_shared<Job>(std::move(reply), std::move(on_ok), std::move(fill), std::move(on_error));
    const auto t0 = trace == Trace::on ? s->trace_start() : std::nullopt;
    Job* raw = job.get();
    job->on_interrupt.emplace(give_token(give, req), std::function<void()>([raw] {
        if (!raw->answered.exchange(true)) raw->reply.error(EINTR);
    }));
    auto shared = s;
    shared->run_here_then_hand_over(answer_when_done<T>(std::move(s), std::move(job), op, req.unique(), req.pid(), parent,
                                                        t0, std::move(task), std::move(late), give),
                                    op, parent, give == Give::when_dying);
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

// Once a change of content is done, its file drops privileges as on a local disk (see
// fs/privileges.cpp); a failure there leaves the change made and is logged.
asio::awaitable<void> drop_privileges_after(std::shared_ptr<fs::S3Filesystem> fs, std::uint64_t ino,
                                            fs::Changer changer);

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
