// Flush and release of the in-memory handles; ordinary files go to the file path.

#include <fmt/format.h>

#include "fs/fs_util.hpp"
#include "fs/records.hpp"
#include "orvek_fs/fs/filesystem.hpp"

namespace orvek_fs::fs {

using detail::kTarget;

FsTask<void> S3Filesystem::flush(std::uint64_t ino, std::uint64_t fh, std::uint64_t /*lock_owner*/,
                                 std::uint32_t pid) {
    ORVEK_TRACE(kTarget, fmt::format("fs:flush with ino {} fh {} pid {}", ino, fh, pid));
    if (is_annotation_write_fh(fh)) {
        auto handle = co_await annotation_write_handles.get(fh);
        if (!handle) co_return std::unexpected(Error(EBADF, "invalid annotation write handle"));
        co_return co_await commit_annotation_write(std::move(handle));
    }
    if (is_preamble_write_fh(fh)) {
        auto handle = co_await agent_preamble_write_handles.get(fh);
        if (!handle) co_return std::unexpected(Error(EBADF, "invalid preamble write handle"));
        co_return co_await commit_preamble_write(ino, std::move(handle), pid);
    }
    if (is_synthetic_fh(fh)) co_return FsResult<void>{};
    co_return co_await flush_file(ino, fh, pid);
}

FsTask<void> S3Filesystem::release(std::uint64_t ino, std::uint64_t fh, std::int32_t /*flags*/,
                                   std::optional<std::uint64_t> /*lock_owner*/, bool /*flush*/) {
    ORVEK_TRACE(kTarget, fmt::format("fs:release with ino {} fh {}", ino, fh));
    // A buffered handle leaves its table before its commit, so that a slow store holds up no
    // other open or release of such handles.
    if (is_annotation_write_fh(fh)) {
        auto handle = co_await annotation_write_handles.remove(fh);
        if (!handle) co_return FsResult<void>{};
        if (auto committed = co_await commit_annotation_write(std::move(handle)); !committed)
            ORVEK_ERROR(kTarget, "annotation commit failed during release (not surfaced to caller)",
                        {{"fh", fh}, {"ino", ino}, {"error", orvek_base::log::Display{committed.error().to_string()}}});
        co_return FsResult<void>{};
    }
    if (is_preamble_write_fh(fh)) {
        auto handle = co_await agent_preamble_write_handles.remove(fh);
        if (!handle) co_return FsResult<void>{};
        if (auto committed = co_await commit_preamble_write(ino, std::move(handle), 0); !committed)
            ORVEK_ERROR(kTarget, "preamble write commit failed during release (not surfaced to caller)",
                        {{"fh", fh}, {"ino", ino}, {"error", orvek_base::log::Display{committed.error().to_string()}}});
        co_return FsResult<void>{};
    }
    if (is_synthetic_fh(fh)) {
        auto removed = co_await synthetic_handles.remove(fh);
        if (!removed)
            co_return std::unexpected(Error(EBADF, "invalid synthetic file handle"));
        co_return FsResult<void>{};
    }
    co_return co_await release_file(ino, fh);
}

}  // namespace orvek_fs::fs
