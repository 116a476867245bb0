// The write path's dispatch: note and preamble buffers take their writes in memory; ordinary
// files write into the staging file of the inode's writer.

#include <algorithm>

#include <fmt/format.h>

#include "fs/fs_util.hpp"
#include "lodex/ll/fuse_abi.hpp"
#include "orvek_fs/fs/filesystem.hpp"

namespace orvek_fs::fs {

using detail::kTarget;

FsTask<std::uint32_t> S3Filesystem::write(std::uint64_t ino, std::uint64_t fh, std::int64_t offset,
                                          orvek_base::Bytes data, std::uint32_t write_flags,
                                          std::int32_t /*flags*/, std::optional<std::uint64_t> /*lock_owner*/,
                                          std::stop_token interrupt) {
    ORVEK_TRACE(kTarget, fmt::format("fs:write with ino {} fh {} offset {} size {}", ino, fh, offset, data.size()));
    if (is_annotation_write_fh(fh)) co_return co_await annotation_write(fh, offset, std::move(data));
    if (is_preamble_write_fh(fh)) co_return co_await preamble_write(fh, offset, std::move(data));
    // A page the kernel writes back is a mapping's: it goes where it was mapped, also for an
    // appending open (appending is write()'s).
    const bool written_back = (write_flags & lodex::ll::fuse_abi::FUSE_WRITE_CACHE) != 0;
    co_return co_await write_file(ino, fh, offset, std::move(data), !written_back, std::move(interrupt));
}

// ---- Copies inside the mount -------------------------------------------------------------------
// The kernel copies a range itself by splicing the source through its page cache of the file,
// which may be behind what the mount holds (a page dropped and read again while a write was on
// its way; the pages of an open with direct I/O, which nothing keeps current), and it stores what
// it copied. So the mount copies between its files itself, reading the source as its reads do:
// the kernel writes the source range's dirty pages back before it asks, and drops its pages of
// the destination range after. Only a passthrough open without direct I/O is left to the kernel,
// which copies from the backing file that the open reads.

bool S3Filesystem::copies_between(std::uint64_t fh_in, std::uint64_t fh_out) const {
    auto from = file_handles.get(fh_in);
    return from && !(*from)->kernel_reads_backing.load() && file_handles.get(fh_out);
}

FsTask<std::uint32_t> S3Filesystem::copy_file_range(std::uint64_t ino_in, std::uint64_t fh_in, std::int64_t offset_in,
                                                    std::uint64_t ino_out, std::uint64_t fh_out,
                                                    std::int64_t offset_out, std::uint64_t len,
                                                    std::stop_token interrupt) {
    constexpr std::uint64_t kPiece = 1 << 20;
    // The answer counts in 32 bits; the kernel asks again for the rest.
    len = std::min<std::uint64_t>(len, std::uint64_t{1} << 30);
    std::uint64_t done = 0;
    while (done < len) {
        // An interrupted copy answers what it copied; one that copied nothing, EINTR.
        if (interrupt.stop_requested()) {
            if (done > 0) break;
            co_return std::unexpected(Error(EINTR, "interrupted before a copy", orvek_base::log::Level::Debug));
        }
        const auto want = static_cast<std::uint32_t>(std::min(kPiece, len - done));
        const auto at = static_cast<std::int64_t>(done);
        auto bytes = co_await read_file(ino_in, fh_in, offset_in + at, want);
        if (!bytes) {
            if (done > 0) break;
            co_return std::unexpected(std::move(bytes.error()));
        }
        const auto got = bytes->size();
        if (got == 0) break;
        auto written = co_await write_file(ino_out, fh_out, offset_out + at, std::move(*bytes), true, interrupt);
        if (!written) {
            if (done > 0) break;
            co_return std::unexpected(std::move(written.error()));
        }
        done += *written;
        if (*written < got || got < want) break;
    }
    co_return static_cast<std::uint32_t>(done);
}

}  // namespace orvek_fs::fs
