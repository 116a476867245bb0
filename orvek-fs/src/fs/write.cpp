// The write path's dispatch: note and preamble buffers take their writes in memory; ordinary
// files write into the staging file of the inode's writer.

#include <fmt/format.h>

#include "fs/fs_util.hpp"
#include "orvek_fs/fs/filesystem.hpp"

namespace orvek_fs::fs {

using detail::kTarget;

FsTask<std::uint32_t> S3Filesystem::write(std::uint64_t ino, std::uint64_t fh, std::int64_t offset,
                                          orvek_base::Bytes data, std::uint32_t /*write_flags*/,
                                          std::int32_t /*flags*/, std::optional<std::uint64_t> /*lock_owner*/,
                                          std::stop_token interrupt) {
    ORVEK_TRACE(kTarget, fmt::format("fs:write with ino {} fh {} offset {} size {}", ino, fh, offset, data.size()));
    if (is_annotation_write_fh(fh)) co_return co_await annotation_write(fh, offset, std::move(data));
    if (is_preamble_write_fh(fh)) co_return co_await preamble_write(fh, offset, std::move(data));
    co_return co_await write_file(ino, fh, offset, std::move(data), std::move(interrupt));
}

}  // namespace orvek_fs::fs
