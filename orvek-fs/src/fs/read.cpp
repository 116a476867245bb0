// The read path of the handles whose whole content lives in memory (note and preamble write
// buffers, synthetic files and files rendered at open); ordinary files go to the file path.

#include <algorithm>

#include <fmt/format.h>

#include "fs/fs_util.hpp"
#include "fs/records.hpp"
#include "orvek_fs/fs/filesystem.hpp"

namespace orvek_fs::fs {

namespace asio = boost::asio;
using detail::kTarget;
using orvek_base::Bytes;

namespace {

// A copy of bytes [offset, offset + size) of a write buffer, clipped to its end.
template <typename Handle>
Bytes read_buffer(std::shared_ptr<Handle> handle, std::int64_t offset, std::uint32_t size) {
    std::lock_guard lk(handle->buf_mu);
    const auto* buf = &handle->buf;
    const std::uint64_t len = buf->size();
    const std::uint64_t start = offset < 0 ? 0 : std::min<std::uint64_t>(static_cast<std::uint64_t>(offset), len);
    const std::uint64_t end = std::min<std::uint64_t>(start + size, len);
    return Bytes::copy_from(std::span<const std::uint8_t>(buf->data() + start, end - start));
}

}  // namespace

FsTask<Bytes> S3Filesystem::read(std::uint64_t ino, std::uint64_t fh, std::int64_t offset, std::uint32_t size,
                                 std::int32_t /*flags*/, std::optional<std::uint64_t> /*lock_owner*/) {
    ORVEK_TRACE(kTarget, fmt::format("fs:read with ino {} fh {} offset {} size {}", ino, fh, offset, size));
    if (is_annotation_write_fh(fh)) {
        auto handle = co_await annotation_write_handles.get(fh);
        if (!handle) co_return std::unexpected(Error(EBADF, "invalid annotation write handle"));
        co_return read_buffer(std::move(handle), offset, size);
    }
    if (is_preamble_write_fh(fh)) {
        auto handle = co_await agent_preamble_write_handles.get(fh);
        if (!handle) co_return std::unexpected(Error(EBADF, "invalid preamble write handle"));
        co_return read_buffer(std::move(handle), offset, size);
    }
    if (is_synthetic_fh(fh)) {
        auto handle = co_await synthetic_handles.get(fh);
        if (!handle) co_return std::unexpected(Error(EBADF, "invalid synthetic file handle"));
        const auto& record = *handle;
        if (record.ino != ino) co_return std::unexpected(Error(EBADF, "synthetic FH/ino mismatch"));
        const std::uint64_t start = offset < 0 ? 0 : static_cast<std::uint64_t>(offset);
        const std::uint64_t len = record.content.size();
        if (start >= len) co_return Bytes{};
        co_return record.content.slice(start, std::min<std::uint64_t>(size, len - start));
    }
    co_return co_await read_file(ino, fh, offset, size);
}

}  // namespace orvek_fs::fs
