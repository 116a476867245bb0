/*
 * Supports open file handles with gauge counting, staging reservations, views of the upload state
 * and the tests that tie a request to the process that opened a handle. The process tests all come
 * down to comparing thread-group ids, which get_tgid reads from /proc or from an installed source.
 * That read blocks, so the coroutine versions pass it to an executor for blocking work and skip it
 * where the pids alone decide. An id that cannot be read never counts as a match.
 */
#include "fs/handles.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <fstream>
#include <sstream>

#include "blocking.hpp"
#include "fs/holders.hpp"
#include "orvek_base/metrics.hpp"
#include "orvek_base/text.hpp"

namespace orvek_fs::fs::handles {

namespace asio = boost::asio;

// The sign of delta picks the gauge operation, and decrement gets the magnitude: -1.0 becomes
// decrement(1.0).
void count_handle(std::string_view type, double delta) {
    auto gauge = orvek_base::metrics::gauge("fs.current_handles", {{"type", std::string(type)}});
    if (delta >= 0) gauge.increment(delta);
    else gauge.decrement(-delta);
}

asio::awaitable<std::expected<std::optional<StagingHold>, NoRoom>> StagingHold::take(SharedObjectCache cache,
                                                                                   std::uint64_t bytes) {
    // An empty optional is success with nothing to give back, distinct from NoRoom.
    if (!cache || bytes == 0) co_return std::optional<StagingHold>{};
    const bool granted = co_await cache->reserve_staging(bytes);
    if (!granted) co_return std::unexpected(NoRoom{});
    // Built only once the bytes are granted, because the hold's destructor releases them.
    co_return std::optional<StagingHold>(StagingHold(std::move(cache), bytes));
}

// The pointer is borrowed: it is good only while the state stays Staged and keeps this request.
upload::StagedUploadRequest* UploadState::staged_request() const noexcept {
    auto* s = std::get_if<Staged>(&v);
    return s ? s->request.get() : nullptr;
}

std::uint64_t UploadState::next_write_offset(std::uint64_t offset) const noexcept {
    auto* r = staged_request();
    return r ? r->size() : offset;
}

std::optional<std::uint64_t> UploadState::next_write_offset() const noexcept {
    auto* r = staged_request();
    if (!r) return std::nullopt;
    return r->size();
}

// The indexes follow the order of the alternatives in v, so reordering the variant would mislabel
// the gauge.
std::string_view FileHandleState::gauge_type() const noexcept {
    switch (v.index()) {
        case 0: return "read";
        case 1: return "write";
        case 2: return "staged_read";
        default: return "empty_read";
    }
}

void FileHandleState::replace_with(FileHandleState next) {
    // The label must be read before the assignment, which changes v. Only the old state is
    // uncounted, as next was counted when built.
    count_handle(gauge_type(), -1.0);
    *this = std::move(next);
}

std::optional<std::uint32_t> parse_tgid(std::string_view status) {
    const auto tgid = holders::field_number(status, "Tgid");
    // A larger value is refused because the cast would wrap it: 4294967296 would become group 0.
    if (!tgid || *tgid > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*tgid);
}

namespace {
std::atomic<TgidSource> tgid_source{nullptr};
}  // namespace

void set_tgid_source(TgidSource source) noexcept { tgid_source.store(source); }

std::optional<std::uint32_t> get_tgid(std::uint32_t pid) {
    if (auto source = tgid_source.load()) return source(pid);
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/status");
    // A task that has already ended has no status file and so has no known group.
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    auto s = text.str();
    if (!orvek_base::text::is_valid_utf8(s)) return std::nullopt;
    return parse_tgid(s);
}

bool are_from_same_process(std::uint32_t pid1, std::uint32_t pid2) {
    // Equal pids match even when the task is gone and /proc could no longer tell.
    if (pid1 == pid2) return true;
    auto a = get_tgid(pid1);
    if (!a) return false;
    auto b = get_tgid(pid2);
    return b && *a == *b;
}

asio::awaitable<bool> same_process(asio::any_io_executor blocking, std::uint32_t pid1, std::uint32_t pid2) {
    if (pid1 == pid2) co_return true;
    co_return co_await run_blocking(std::move(blocking), [pid1, pid2] { return are_from_same_process(pid1, pid2); });
}

asio::awaitable<std::optional<std::uint32_t>> thread_group_of(asio::any_io_executor blocking, std::uint32_t pid) {
    if (pid == 0) co_return std::nullopt;
    co_return co_await run_blocking(std::move(blocking), [pid] { return get_tgid(pid); });
}

asio::awaitable<bool> opened_by(asio::any_io_executor blocking, const FileHandle& handle, std::uint32_t pid) {
    const auto opener = handle.open_tgid;
    // The opening thread itself needs no /proc read, as same_process answers equal pids at once.
    if (!opener || pid == handle.open_pid) co_return co_await same_process(std::move(blocking), handle.open_pid, pid);
    // opener holds a value here, so an unreadable group compares unequal and gives false.
    co_return co_await thread_group_of(std::move(blocking), pid) == opener;
}

void WritersSinceUpload::note(std::uint32_t pid) {
    std::lock_guard lk(mu_);
    if (many_ || std::find(pids_.begin(), pids_.end(), pid) != pids_.end()) return;
    // The 33rd distinct thread makes the list give up: it is emptied, and later notes return early
    // until clear().
    if (pids_.size() == kKept) {
        many_ = true;
        pids_.clear();
        return;
    }
    pids_.push_back(pid);
}

std::optional<std::vector<std::uint32_t>> WritersSinceUpload::pids() const {
    std::lock_guard lk(mu_);
    // None means too many to tell, whereas an empty list means no thread was noted.
    if (many_) return std::nullopt;
    return pids_;
}

void WritersSinceUpload::clear() {
    std::lock_guard lk(mu_);
    pids_.clear();
    many_ = false;
}

bool same_opener(const FileHandle& a, const FileHandle& b) {
    // Group ids decide only when both are known; otherwise the opening threads are compared, so
    // two threads of one process then count as different openers.
    if (a.open_tgid && b.open_tgid) return *a.open_tgid == *b.open_tgid;
    return a.open_pid == b.open_pid;
}

}  // namespace orvek_fs::fs::handles
