#include "fs/handles.hpp"

#include <atomic>
#include <cctype>
#include <charconv>
#include <fstream>
#include <sstream>

#include "blocking.hpp"
#include "orvek_base/metrics.hpp"
#include "orvek_base/text.hpp"

namespace orvek_fs::fs::handles {

namespace asio = boost::asio;

void count_handle(std::string_view type, double delta) {
    auto gauge = orvek_base::metrics::gauge("fs.current_handles", {{"type", std::string(type)}});
    if (delta >= 0) gauge.increment(delta);
    else gauge.decrement(-delta);
}

asio::awaitable<std::expected<std::optional<StagingHold>, NoRoom>> StagingHold::take(SharedObjectCache cache,
                                                                                   std::uint64_t bytes) {
    if (!cache || bytes == 0) co_return std::optional<StagingHold>{};
    const bool granted = co_await cache->reserve_staging(bytes);
    if (!granted) co_return std::unexpected(NoRoom{});
    co_return std::optional<StagingHold>(StagingHold(std::move(cache), bytes));
}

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

std::string_view FileHandleState::gauge_type() const noexcept {
    switch (v.index()) {
        case 0: return "read";
        case 1: return "write";
        case 2: return "staged_read";
        default: return "empty_read";
    }
}

void FileHandleState::replace_with(FileHandleState next) {
    count_handle(gauge_type(), -1.0);
    *this = std::move(next);
}

std::optional<std::uint32_t> parse_tgid(std::string_view status) {
    while (!status.empty()) {
        auto nl = status.find('\n');
        auto line = status.substr(0, nl);
        status = nl == std::string_view::npos ? std::string_view{} : status.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.starts_with("Tgid:")) continue;
        // The kernel puts one separator after the prefix; the rest is the number.
        auto value = line.substr(5);
        if (!value.empty()) value.remove_prefix(1);
        while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front()))) value.remove_prefix(1);
        while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.remove_suffix(1);
        if (value.starts_with('+')) value.remove_prefix(1);
        std::uint32_t out = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
        if (ec != std::errc() || end != value.data() + value.size() || value.empty()) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

namespace {
std::atomic<TgidSource> tgid_source{nullptr};
}  // namespace

void set_tgid_source(TgidSource source) noexcept { tgid_source.store(source); }

std::optional<std::uint32_t> get_tgid(std::uint32_t pid) {
    if (auto source = tgid_source.load()) return source(pid);
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/status");
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    auto s = text.str();
    if (!orvek_base::text::is_valid_utf8(s)) return std::nullopt;
    return parse_tgid(s);
}

bool are_from_same_process(std::uint32_t pid1, std::uint32_t pid2) {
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
    if (!opener || pid == handle.open_pid) co_return co_await same_process(std::move(blocking), handle.open_pid, pid);
    co_return co_await thread_group_of(std::move(blocking), pid) == opener;
}

bool same_opener(const FileHandle& a, const FileHandle& b) {
    if (a.open_tgid && b.open_tgid) return *a.open_tgid == *b.open_tgid;
    return a.open_pid == b.open_pid;
}

}  // namespace orvek_fs::fs::handles
