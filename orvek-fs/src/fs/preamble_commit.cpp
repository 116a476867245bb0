// Storing preamble targets without their block: the commit of a buffered rewrite, and the
// strip of a file that a rename gives a target's name. Both go through the ordinary open,
// write, flush and release of the inode with the overlay off, as stores of what a mapping
// wrote do.

#include <fcntl.h>

#include <fmt/format.h>

#include "fs/fs_util.hpp"
#include "fs/records.hpp"
#include "orvek_fs/agent_preamble/agent_preamble.hpp"
#include "orvek_fs/fs/filesystem.hpp"

namespace orvek_fs::fs {

namespace asio = boost::asio;
using detail::kTarget;
using orvek_base::Bytes;

namespace {
// Reads and writes of the inner handle go in pieces of this size.
constexpr std::size_t kPiece = 1024 * 1024;
}  // namespace

FsTask<void> S3Filesystem::store_through_file_path(std::uint64_t ino, std::vector<std::uint8_t> content,
                                                   std::uint32_t pid) {
    auto opened = co_await open_to_store(ino, pid);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    FsResult<void> stored;
    for (std::size_t at = 0; stored && at < content.size(); at += kPiece) {
        auto piece = Bytes::copy_from(
            std::span<const std::uint8_t>(content.data() + at, std::min(kPiece, content.size() - at)));
        auto n = co_await write(ino, *opened, static_cast<std::int64_t>(at), std::move(piece), 0, 0, std::nullopt);
        if (!n) stored = std::unexpected(std::move(n.error()));
    }
    co_return co_await finish_store(ino, *opened, pid, std::move(stored));
}

FsTask<std::uint64_t> S3Filesystem::open_to_store(std::uint64_t ino, std::uint32_t pid, bool keep_content) {
    const OpenFlags flags{keep_content ? O_WRONLY : O_WRONLY | O_TRUNC};
    auto opened = co_await open_inner(ino, flags, pid, false, keep_content);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    co_return opened->fh;
}

FsTask<void> S3Filesystem::finish_store(std::uint64_t ino, std::uint64_t fh, std::uint32_t pid,
                                        FsResult<void> written) {
    // The file path's own flush and release: a store made while a mapping's watch is held must
    // not look at that watch again.
    if (written) written = co_await flush_file(ino, fh, pid);
    auto handle = file_handles.get(fh);
    auto released = co_await release_file(ino, fh);
    if (handle) leave_mapped_backing(*handle);
    if (!written) co_return written;
    co_return released;
}

FsTask<void> S3Filesystem::commit_preamble_write(std::uint64_t ino, std::shared_ptr<AgentPreambleWriteHandle> handle,
                                                 std::uint32_t pid) {
    if (handle->failed.load() || !handle->dirty.load()) co_return FsResult<void>{};
    std::vector<std::uint8_t> clean;
    {
        std::lock_guard lk(handle->buf_mu);
        handle->dirty.store(false);
        clean = agent_preamble ? agent_preamble::AgentPreamble::strip_leading(handle->buf) : handle->buf;
    }
    // A failed store keeps the buffer dirty (the open included), so a later flush, fsync or
    // the release tries again.
    auto stored = co_await store_through_file_path(ino, std::move(clean), pid);
    if (!stored) {
        handle->dirty.store(true);
        co_return stored;
    }
    ORVEK_DEBUG(kTarget, "agent-preamble write committed (stripped) via normal path", {{"ino", ino}});
    co_return FsResult<void>{};
}

FsTask<void> S3Filesystem::strip_target_in_place(std::uint64_t ino, std::uint32_t pid) {
    const OpenFlags flags{O_RDONLY};
    auto opened = co_await open_inner(ino, flags, pid, false);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    std::vector<std::uint8_t> content;
    FsResult<void> read_all;
    for (;;) {
        auto piece = co_await read(ino, opened->fh, static_cast<std::int64_t>(content.size()), kPiece, 0, std::nullopt);
        if (!piece) {
            read_all = std::unexpected(std::move(piece.error()));
            break;
        }
        if (piece->empty()) break;
        content.insert(content.end(), piece->begin(), piece->end());
        if (content.size() > kMaxStripInPlace) {
            // Too big to be an instruction file worth rewriting: it keeps its content.
            ORVEK_DEBUG(kTarget, "target too large to strip in place; left as it is", {{"ino", ino}});
            (void)co_await release(ino, opened->fh, 0, std::nullopt, true);
            co_return FsResult<void>{};
        }
        // Without the marker at its very start the file has no block to strip.
        if (content.size() >= agent_preamble::AgentPreamble::kBeginLineLen &&
            !agent_preamble::AgentPreamble::starts_with_marker(content))
            break;
    }
    (void)co_await release(ino, opened->fh, 0, std::nullopt, true);
    if (!read_all) co_return read_all;
    auto clean = agent_preamble::AgentPreamble::strip_leading(content);
    if (clean.size() == content.size()) co_return FsResult<void>{};
    auto stored = co_await store_through_file_path(ino, std::move(clean), pid);
    if (!stored) co_return stored;
    ORVEK_DEBUG(kTarget, "agent-preamble block stripped in place after rename", {{"ino", ino}});
    co_return FsResult<void>{};
}

}  // namespace orvek_fs::fs
