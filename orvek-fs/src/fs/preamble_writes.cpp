// Rewrites of agent instruction files: an O_TRUNC open of a target collects the new content in
// memory; flush, fsync and release store it without a leading preamble block.

#include <fmt/format.h>

#include "fs/fs_util.hpp"
#include "fs/records.hpp"
#include "orvek_fs/fs/filesystem.hpp"

namespace orvek_fs::fs {

namespace asio = boost::asio;
using detail::kTarget;
using orvek_base::Bytes;

namespace {
// The most a rewrite of a target may hold.
constexpr std::uint64_t kMaxPreambleWrite = 16 * 1024 * 1024;

BufferLimits rewrite_limits() {
    return {kMaxPreambleWrite, "preamble write handle poisoned by an earlier failed write; reopen the file to retry",
            "preamble write overflows", fmt::format("preamble-target write exceeds {} bytes", kMaxPreambleWrite)};
}
}  // namespace

FsTask<std::uint32_t> S3Filesystem::preamble_write(std::uint64_t fh, std::int64_t offset, Bytes data) {
    auto handle = co_await agent_preamble_write_handles.get(fh);
    if (!handle) co_return std::unexpected(Error(EBADF, "invalid preamble write handle"));
    co_return co_await write_into_buffer(std::move(handle), offset, std::move(data), rewrite_limits());
}

FsTask<void> S3Filesystem::preamble_resize(std::uint64_t fh, std::uint64_t size) {
    auto handle = co_await agent_preamble_write_handles.get(fh);
    if (!handle) co_return std::unexpected(Error(EBADF, "invalid preamble write handle"));
    co_return resize_buffer(*handle, size, rewrite_limits());
}

FsTask<bool> S3Filesystem::preamble_resize_open(std::uint64_t ino, std::uint64_t size) {
    // A poisoned rewrite stores nothing: the file it would have replaced is cut instead.
    auto rewrites = co_await agent_preamble_write_handles.all_if(
        [ino](const handles::AgentPreambleWriteHandle& h) { return h.ino == ino && !h.failed.load(); });
    for (const auto& h : rewrites)
        if (auto r = resize_buffer(*h, size, rewrite_limits()); !r) co_return std::unexpected(std::move(r.error()));
    co_return !rewrites.empty();
}

asio::awaitable<std::optional<std::uint64_t>> S3Filesystem::open_preamble_write_size(std::uint64_t ino) {
    co_return co_await buffered_size_of(agent_preamble_write_handles, ino);
}

}  // namespace orvek_fs::fs
