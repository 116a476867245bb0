#include "fuse/adapter.hpp"

#include <unistd.h>

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "lodex/notify.hpp"
#include "orvek_base/async/oneshot.hpp"
#include "orvek_base/async/timer.hpp"
#include "orvek_base/metrics.hpp"
#include "orvek_base/text.hpp"

namespace orvek_fs::fuse {

namespace log = orvek_base::log;

namespace {
// How long the end of the mount waits for requests that owe the store nothing, once stopped.
constexpr auto kStoppedTasksGrace = std::chrono::seconds(2);
// How often it says what it still waits for.
constexpr auto kShutdownReportEvery = std::chrono::seconds(5);
}  // namespace

// ---- In-flight count ----------------------------------------------------------------------

Inflight::Guard Inflight::enter(std::string_view op, std::uint64_t ino, bool owes) {
    std::lock_guard lk(mu_);
    const std::uint64_t id = next_id_++;
    tasks_.emplace(id, Task{op, ino, owes, {}});
    count_.fetch_add(1);
    return Guard(shared_from_this(), id);
}

void Inflight::stoppable(std::uint64_t id, orvek_base::AbortHandle stop) {
    bool stop_now = false;
    {
        std::lock_guard lk(mu_);
        auto it = tasks_.find(id);
        if (it == tasks_.end()) return;
        it->second.stop = stop;
        stop_now = draining_ && !it->second.owes;
    }
    if (stop_now) stop.abort();
}

void Inflight::Guard::reset() {
    auto owner = std::move(owner_);
    if (!owner) return;
    {
        std::lock_guard lk(owner->mu_);
        owner->tasks_.erase(id_);
        owner->count_.fetch_sub(1);
    }
    owner->changed_.notify_all();
}

bool Inflight::wait_idle(std::chrono::nanoseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lk(mu_);
    return changed_.wait_until(lk, deadline, [&] { return tasks_.empty(); });
}

std::string Inflight::describe(bool owed_only) const {
    std::string out;
    for (const auto& [id, t] : tasks_) {
        if (owed_only && !t.owes) continue;
        if (!out.empty()) out += ", ";
        out += fmt::format("{} of inode {}", t.op, t.ino);
    }
    return out;
}

bool Inflight::drain(std::chrono::nanoseconds grace, std::chrono::nanoseconds report_every) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    std::vector<orvek_base::AbortHandle> stops;
    std::unique_lock lk(mu_);
    draining_ = true;
    for (const auto& [id, t] : tasks_)
        if (!t.owes) stops.push_back(t.stop);
    lk.unlock();
    for (const auto& stop : stops) stop.abort();
    lk.lock();
    const auto owed = [&] {
        return std::any_of(tasks_.begin(), tasks_.end(), [](const auto& e) { return e.second.owes; });
    };
    if (!tasks_.empty())
        ORVEK_INFO(kTarget, "waiting for the FUSE requests still running at the end of the mount",
                   {{"requests", describe(false)}});
    auto next_report = start + report_every;
    for (;;) {
        if (tasks_.empty()) return true;
        const bool owing = owed();
        if (!owing && Clock::now() >= start + grace) {
            ORVEK_WARN(kTarget, "timed out draining in-flight FUSE handler tasks on shutdown",
                       {{"requests", describe(false)}});
            return false;
        }
        changed_.wait_until(lk, owing ? next_report : std::min(next_report, start + grace));
        if (Clock::now() >= next_report && !tasks_.empty()) {
            next_report += report_every;
            if (owed())
                ORVEK_WARN(kTarget, "still waiting for what the mount owes the store before it ends",
                           {{"requests", describe(true)}});
        }
    }
}

// ---- Frame helpers ------------------------------------------------------------------------

log::Span request_span(Level level, std::string_view op, std::vector<log::Field> fields) {
    if (!log::level_passes(level) || !log::enabled(level, kTarget)) return log::Span();
    return log::span(level, kTarget, op, std::move(fields));
}

std::string lossy_utf8(std::string_view bytes) { return orvek_base::text::utf8_lossy(bytes); }

log::Value name_field(std::string_view bytes) { return log::Value(std::string(bytes)); }

TraceEvent S3FuseFilesystem::Shared::trace_event(std::string_view op, std::uint64_t unique, std::uint32_t pid,
                                                 orvek_base::MonoTime t0, std::uint64_t parent) {
    auto now = orvek_base::mono_now();
    std::uint64_t dur_us = 0;
    if (now > t0) dur_us = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - t0).count());
    return TraceEvent::make(op, unique, pid, dur_us, parent);
}

TraceEvent S3FuseFilesystem::Shared::trace_event(std::string_view op, const lodex::Request& req,
                                                 orvek_base::MonoTime t0, std::uint64_t parent) {
    return trace_event(op, req.unique(), req.pid(), t0, parent);
}

int S3FuseFilesystem::Shared::log_fuse_error(std::string_view op, std::uint64_t unique, const Error& error) const {
    const int errno_value = error.to_errno();
    const Level level = error.log_level();
    if (log::level_passes(level) && log::enabled(level, kTarget)) {
        log::emit(level, kTarget, fmt::format("{} failed with errno {}: {}", op, errno_value, error.to_string()));
    }
    orvek_base::metrics::counter("fuse.request_errors", {{"fuse_request", std::string(op)}}).increment(1);
    if (error_logger) error_logger->report_error(error, op, unique);
    return errno_value;
}

namespace {
asio::awaitable<void> counted(asio::awaitable<void> task, Inflight::Guard guard) {
    co_await std::move(task);
    guard.reset();
}
}  // namespace

// ---- Reply tasks --------------------------------------------------------------------------

namespace {
asio::awaitable<void> reply_task(asio::awaitable<void> body, Inflight::Guard guard, std::shared_ptr<PermitHold> hold,
                                 log::Span span, std::shared_ptr<orvek_base::async::AsyncSemaphore> permits) {
    // All permits were taken when the request came: it waits for one here, not on its worker.
    if (permits) hold->permit = co_await permits->acquire();
    // The span lives as long as the task, so that its latency covers the whole request. The body answers its reply; an exception that ends it drops the reply unanswered,
    // which answers EIO.
    if (auto failure = co_await orvek_base::catch_exception(std::move(body)))
        orvek_base::log_task_exception("a FUSE handler task", failure);
    guard.reset();
    hold.reset();
    span = log::Span();
}
}  // namespace

void S3FuseFilesystem::Shared::spawn_reply(asio::awaitable<void> body, log::Span span, std::string_view op,
                                           std::uint64_t ino, bool owes, std::shared_ptr<PermitHold> hold,
                                           Start start) {
    if (!hold) hold = std::make_shared<PermitHold>();
    std::shared_ptr<orvek_base::async::AsyncSemaphore> wait_for_permit;
    if (auto p = handler_permits->try_acquire()) hold->permit = std::move(*p);
    else wait_for_permit = handler_permits;
    auto guard = inflight->enter(op, ino, owes);
    const std::uint64_t id = guard.id();
    auto task = reply_task(std::move(body), std::move(guard), std::move(hold), std::move(span), std::move(wait_for_permit));
    // A task that owes nothing is stopped at the end of the mount; see Inflight.
    if (owes) {
        auto spawned = handler_rt.spawn(std::move(task), "a FUSE handler task");
        if (!spawned) ORVEK_ERROR(kTarget, fmt::format("failed to spawn FUSE handler task: {}", spawned.error().message));
        return;
    }
    if (start == Start::here) {
        inflight->stoppable(id, orvek_base::run_here_then_hand_over_abortable(rt_handle, std::move(task),
                                                                               "a FUSE handler task"));
        return;
    }
    inflight->stoppable(id, orvek_base::spawn_abortable(rt_handle, std::move(task), "a FUSE handler task"));
}

void S3FuseFilesystem::Shared::run_here_then_hand_over(asio::awaitable<void> task, std::string_view op,
                                                       std::uint64_t ino, bool owes) {
    orvek_base::run_here_then_hand_over(rt_handle, counted(std::move(task), inflight->enter(op, ino, owes)),
                                        "a FUSE request");
}

// ---- Construction -------------------------------------------------------------------------

namespace {
class GroupExecutor final : public orvek_base::Executor {
public:
    explicit GroupExecutor(orvek_base::EventLoopGroup g) : g_(std::move(g)) {}
    std::expected<void, orvek_base::SpawnError> spawn(asio::awaitable<void> task) override {
        return g_.spawn(std::move(task), "a FUSE handler task");
    }
    std::optional<asio::any_io_executor> handle() const override { return g_.executor(); }

private:
    orvek_base::EventLoopGroup g_;
};

// Handler tasks mostly wait on the store or the cache; two threads keep one free while the
// other copies, and more only add cross-thread wake-ups to every request.
std::size_t handler_threads() { return 2; }
}  // namespace

S3FuseFilesystem::Shared::Shared(orvek_client::object_client::SharedObjectClient client,
                                 std::shared_ptr<fs::S3Filesystem> fs_, std::shared_ptr<ErrorLogger> error_logger_,
                                 std::shared_ptr<trace_logger::FuseTraceLogger> trace_logger_,
                                 FuseAdapterConfig config_)
    : fs(std::move(fs_)),
      error_logger(std::move(error_logger_)),
      trace_logger(std::move(trace_logger_)),
      lock_manager(std::make_shared<LockManager>()),
      group("orvek-fuse-rt", handler_threads(), 2),
      handler_rt(std::make_shared<GroupExecutor>(group)),
      rt_handle(group.executor()),
      handler_permits(std::make_shared<orvek_base::async::AsyncSemaphore>(kHandlerPermits)),
      inflight(std::make_shared<Inflight>()),
      config(config_),
      page_fills(static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE))) {
    dist_flock = std::make_shared<DistFlock>(std::move(client), new_uuid_v4(), handler_rt);
}

S3FuseFilesystem::Shared::~Shared() { group.shutdown(); }

void S3FuseFilesystem::Shared::set_notifier(lodex::notify::Notifier n) {
    std::lock_guard lk(notifier_mu_);
    notifier_ = std::move(n);
}

namespace {
// How long a write's answer waits for the drop of the pages reads may have filled: far longer
// than a read takes from its bytes to its answer, which is all a drop waits for but the
// write's own page.
constexpr std::chrono::milliseconds kPageDropWait{20};
}  // namespace

asio::awaitable<void> S3FuseFilesystem::Shared::drop_pages(std::uint64_t ino, std::vector<PageFills::Range> ranges) {
    std::optional<lodex::notify::Notifier> notifier;
    {
        std::lock_guard lk(notifier_mu_);
        notifier = notifier_;
    }
    if (!notifier || ranges.empty()) co_return;
    struct Drop {
        std::atomic<bool> done{false};
        orvek_base::async::Notify ended;
    };
    auto drop = std::make_shared<Drop>();
    const auto seen = drop->ended.epoch();
    // On a thread of its own: the kernel answers the notice once it has every page, waiting
    // for the ones requests in flight hold.
    asio::post(group.blocking_executor(), [drop, notifier = std::move(*notifier), ino, ranges = std::move(ranges)] {
        for (const auto& [from, to] : ranges) (void)notifier.forget_pages(ino, from, to - from);
        drop->done.store(true);
        drop->ended.notify_waiters();
    });
    if (!drop->done.load())
        co_await orvek_base::async::until_deadline(drop->ended.async_wait_changed(seen, asio::use_awaitable),
                                                   orvek_base::mono_now() + kPageDropWait);
    if (!drop->done.load())
        ORVEK_DEBUG(kTarget, "a write is answered before the drop of the pages reads filled meanwhile ended",
                    {{"ino", ino}});
}

S3FuseFilesystem::S3FuseFilesystem(orvek_client::object_client::SharedObjectClient client,
                                   std::shared_ptr<fs::S3Filesystem> fs, std::unique_ptr<ErrorLogger> error_logger,
                                   std::unique_ptr<trace_logger::FuseTraceLogger> trace_logger,
                                   FuseAdapterConfig config)
    : s_(std::make_shared<Shared>(std::move(client), std::move(fs), std::move(error_logger), std::move(trace_logger),
                                  config)) {}

S3FuseFilesystem::~S3FuseFilesystem() = default;

std::expected<void, int> S3FuseFilesystem::init(const lodex::Request& req, lodex::KernelConfig& config) {
    auto span = request_span(Level::Warn, "init", {{"req", req.unique()}});
    auto entered = span.enter();
    // The kernel keeps an inode's size while its attributes last, and drops an answer whose
    // request began before another answer about the inode: a version a look takes in place
    // would otherwise be read to the old one's length.
    s_->fs->on_version_moved([notifier = lodex::notify::Notifier(req.sender())](std::uint64_t ino) {
        (void)notifier.forget_attributes(ino);
    });
    s_->set_notifier(lodex::notify::Notifier(req.sender()));
    return s_->block_on(s_->fs->init(config));
}

void S3FuseFilesystem::destroy() {
    s_->inflight->drain(kStoppedTasksGrace, kShutdownReportEvery);
    // A mapping outlives the close of its open: what it wrote since the last look is stored now.
    s_->block_on(s_->fs->finish_mapped_writes());
}

}  // namespace orvek_fs::fuse
