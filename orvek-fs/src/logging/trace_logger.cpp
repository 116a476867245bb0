/*
 * Writes trace events to a file as JSON lines without making the recording threads wait for the
 * disk. record puts an event into a bounded queue; a single writer thread takes events out,
 * formats them with to_jsonl and writes them through a small buffer. Events that find the queue or
 * the buffer full are dropped and counted. The queue and the closed flag are shared under
 * State::mu, while the buffer belongs to the writer alone. Destroying the logger closes the queue
 * and waits until the writer has drained it.
 */
#include "orvek_fs/logging/trace_logger.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging/files.hpp"
#include "logging/trace_access.hpp"
#include "orvek_base/log.hpp"
#include "orvek_base/metrics.hpp"
#include "orvek_base/text.hpp"
#include "orvek_base/time_fmt.hpp"
#include "orvek_fs/logging.hpp"

namespace orvek_fs::logging::trace_logger {

namespace {

constexpr const char* kTarget = "orvek_fs::logging::trace_logger";
// The write buffer. While the file takes nothing (a full disk) it keeps what it holds, whole
// lines and the rest of a line cut short, and an event that no longer fits is dropped: the
// bytes waiting for the file stay bounded.
constexpr std::size_t kWriteBuffer = 8 * 1024;

// A JSON string with the standard escapes; invalid UTF-8 is replaced (names are byte strings).
void json_string(std::string& out, std::string_view s) {
    out += nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Yields nothing when the file cannot be opened, as when the process has already exited, when
// reading fails, or when the name is not valid UTF-8. The kernel ends the name with a newline,
// which is trimmed with other trailing blanks.
std::optional<std::string> read_comm(std::uint32_t pid) {
    std::ifstream in(fmt::format("/proc/{}/comm", pid), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    std::string s = ss.str();
    if (!orvek_base::text::is_valid_utf8(s)) return std::nullopt;
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
    return s;
}

TraceEvent TraceEvent::make(std::string_view funcname, std::uint64_t req_id, std::uint32_t pid, std::uint64_t dur_us,
                            std::uint64_t parent_inode) {
    TraceEvent e;
    e.time = orvek_base::time_fmt::to_nanos(std::chrono::system_clock::now());
    e.funcname = funcname;
    e.req_id = req_id;
    e.pid = pid;
    e.dur_us = dur_us;
    e.parent_inode = parent_inode;
    // Looked up on the calling thread while the event is made, because the process may be gone by
    // the time the writer gets to the event. It costs a small /proc read per event.
    e.comm = read_comm(pid);
    return e;
}

std::expected<std::string, std::string> TraceEvent::to_jsonl() const {
    auto c = orvek_base::time_fmt::to_civil(time);
    // RFC 3339 has exactly four year digits, so other years are an error rather than a malformed
    // line.
    if (c.year < 0 || c.year > 9999) return std::unexpected(std::string("time is out of the range of RFC 3339"));
    std::string out = "{\"time\":\"";
    out += fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
    // Trailing zeros are cut: 120000000 ns becomes ".12". A whole second gets no fraction at all,
    // and the non-zero test also guarantees that the trimming loop meets a digit to stop at.
    if (c.nanos != 0) {
        auto frac = fmt::format("{:09}", c.nanos);
        while (frac.back() == '0') frac.pop_back();
        out += "." + frac;
    }
    out += "Z\",\"funcname\":";
    json_string(out, funcname);
    out += fmt::format(",\"req_id\":{},\"dur_us\":{},\"parent_inode\":{}", req_id, dur_us, parent_inode);
    // Optional fields are left out when unset rather than written as null, so a reader must accept
    // their absence.
    if (fh) out += fmt::format(",\"fh\":{}", *fh);
    if (flags) out += fmt::format(",\"flags\":{}", *flags);
    out += fmt::format(",\"pid\":{}", pid);
    if (comm) {
        out += ",\"comm\":";
        json_string(out, *comm);
    }
    if (name) {
        out += ",\"name\":";
        json_string(out, *name);
    }
    if (resolved_inode) out += fmt::format(",\"resolved_inode\":{}", *resolved_inode);
    if (bytes) out += fmt::format(",\"bytes\":{}", *bytes);
    if (size) out += fmt::format(",\"size\":{}", *size);
    if (offset) out += fmt::format(",\"offset\":{}", *offset);
    if (entries) out += fmt::format(",\"entries\":{}", *entries);
    if (errno_value) out += fmt::format(",\"errno\":{}", *errno_value);
    out += "}\n";
    return out;
}

// Owned jointly by the logger and the writer thread, which holds its own shared pointer for as
// long as it runs.
struct FileTraceLogger::State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<TraceEvent> queue;
    bool closed = false;
    std::atomic<std::uint64_t> dropped{0};
    orvek_base::File file{-1};
    std::thread writer;
    std::function<void()> before_write;  // tests hold the writer here
};

namespace {

// Writes `buf` out; what the file did not take stays at the front of `buf`.
std::expected<void, std::string> flush(int fd, std::string& buf) {
    std::size_t done = 0;
    std::expected<void, std::string> r;
    while (done < buf.size()) {
        ssize_t n = ::write(fd, buf.data() + done, buf.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes counts as a failure, otherwise the loop could spin forever without
        // progress.
        if (n <= 0) {
            r = std::unexpected(n < 0 ? orvek_base::chain_string(*orvek_base::os_error({errno, std::system_category()}))
                                      : std::string("failed to write whole buffer"));
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // Runs on failure as well. If 200 of 300 bytes were written before the disk filled up, the
    // remaining 100 stay, and the next flush continues in the middle of that line, so the file
    // gets no torn or repeated text.
    buf.erase(0, done);
    return r;
}

void count_dropped(FileTraceLogger::State& s) {
    s.dropped.fetch_add(1);
    orvek_base::metrics::counter("fuse.trace_dropped").increment(1);
}

void write_loop(std::shared_ptr<FileTraceLogger::State> s) {
    std::string buf;
    buf.reserve(kWriteBuffer);
    // An empty buffer takes a line of any length, so a line above 8192 bytes is not refused
    // forever. Otherwise the sum counts: 8100 bytes held plus a 150-byte line makes 8250 and does
    // not fit.
    const auto fits = [&](const std::string& line) { return buf.empty() || buf.size() + line.size() <= kWriteBuffer; };
    while (true) {
        TraceEvent ev;
        {
            std::unique_lock lk(s->mu);
            s->cv.wait(lk, [&] { return s->closed || !s->queue.empty(); });
            // The wait ends with an empty queue only after closing, so events queued before the
            // close are still written.
            if (s->queue.empty()) break;
            ev = std::move(s->queue.front());
            s->queue.pop_front();
        }
        if (s->before_write) s->before_write();
        auto line = ev.to_jsonl();
        std::expected<void, std::string> r;
        if (!line) {
            r = std::unexpected(line.error());
        } else {
            // Leftovers from an earlier failure get one more chance to reach the file before the
            // new event is given up. Normally the flush after each append empties the buffer, so
            // each event reaches the file without waiting for later ones.
            if (!fits(*line)) r = flush(s->file.fd(), buf);
            if (fits(*line)) {
                buf += *line;
                r = flush(s->file.fd(), buf);
            } else {
                count_dropped(*s);
            }
        }
        if (!r) ORVEK_ERROR(kTarget, "trace log write failed: " + r.error());
    }
    (void)flush(s->file.fd(), buf);
}

}  // namespace

FileTraceLogger::FileTraceLogger(std::shared_ptr<State> s) : s_(std::move(s)) {}

std::expected<std::unique_ptr<FileTraceLogger>, orvek_base::ErrorPtr> FileTraceLogger::create(std::filesystem::path path) {
    auto file = open_output_file(path, OpenOutput{0600, false, true});
    if (!file)
        return std::unexpected(orvek_base::share_error(
            orvek_base::ContextError(fmt::format("failed to create trace log: {}", path.string()), file.error())));
    auto s = std::make_shared<State>();
    s->file = std::move(*file);
    try {
        // The thread may run before this assignment finishes; that is fine because write_loop
        // never touches s->writer.
        s->writer = std::thread(write_loop, s);
    } catch (const std::system_error&) {
        panic("failed to spawn thread");
    }
    return std::unique_ptr<FileTraceLogger>(new FileTraceLogger(std::move(s)));
}

FileTraceLogger::~FileTraceLogger() {
    {
        std::lock_guard lk(s_->mu);
        // Set under the lock so that the writer cannot check its condition, miss the change and
        // then sleep through the notification. The join blocks until the remaining events have
        // been handled.
        s_->closed = true;
    }
    s_->cv.notify_all();
    if (s_->writer.joinable()) s_->writer.join();
}

// Waits for the mutex at most, never for the file. A full queue discards the new event and keeps
// the older ones.
void FileTraceLogger::record(TraceEvent event) {
    bool queued = false;
    {
        std::lock_guard lk(s_->mu);
        if (!s_->closed && s_->queue.size() < kQueueCapacity) {
            s_->queue.push_back(std::move(event));
            queued = true;
        }
    }
    if (queued) {
        s_->cv.notify_one();
        return;
    }
    count_dropped(*s_);
}

std::uint64_t FileTraceLogger::dropped() const noexcept { return s_->dropped.load(); }

void detail::TraceLoggerAccess::set_before_write(FileTraceLogger& logger, std::function<void()> hook) {
    std::lock_guard lk(logger.s_->mu);
    logger.s_->before_write = std::move(hook);
}

}  // namespace orvek_fs::logging::trace_logger
