#pragma once
// Records of the filesystem's in-memory handles: files whose whole content is fixed at open,
// directories of the synthetic and annotation trees, and buffered writes of note files and
// preamble targets.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orvek_base/async/mutex.hpp"
#include "fs/error.hpp"
#include "orvek_base/bytes.hpp"
#include "orvek_fs/fs/filesystem.hpp"

namespace orvek_fs::fs {

struct SyntheticDirHandle {
    std::uint64_t parent = 0;  // the opened directory's own parent
    std::vector<std::uint64_t> children;
};

struct AnnotationDirEntry {
    std::uint64_t ino = 0;
    std::string name;  // "@" included
    std::uint64_t size = 0;
};

struct AnnotationDirHandle {
    std::uint64_t ino = 0;
    std::uint64_t dotdot = 0;
    std::vector<AnnotationDirEntry> entries;  // the snapshot taken at opendir
};

// What a buffered write handle refuses, and with which messages.
struct BufferLimits {
    std::uint64_t max_bytes;
    const char* poisoned;   // EIO for every write after an oversize one
    const char* overflows;  // EFBIG when offset + length overflows
    std::string too_large;  // EFBIG for the write that passes `max_bytes` (and poisons the handle)
};

// Copies `data` into the buffer of a note or preamble write handle at `offset`, growing the
// buffer with zeros; never shrinks it.
template <typename Handle>
FsTask<std::uint32_t> write_into_buffer(std::shared_ptr<Handle> handle, std::int64_t offset, orvek_base::Bytes data,
                                        BufferLimits limits) {
    if (handle->failed.load()) co_return std::unexpected(Error(EIO, limits.poisoned));
    if (offset < 0) co_return std::unexpected(Error(EINVAL, "negative offset"));
    std::uint64_t end = 0;
    if (__builtin_add_overflow(static_cast<std::uint64_t>(offset), data.size(), &end))
        co_return std::unexpected(Error(EFBIG, limits.overflows));
    if (end > limits.max_bytes) {
        handle->failed.store(true);
        co_return std::unexpected(Error(EFBIG, std::move(limits.too_large)));
    }
    {
        std::lock_guard lk(handle->buf_mu);
        if (handle->buf.size() < end) handle->buf.resize(end);
        std::copy(data.begin(), data.end(), handle->buf.begin() + static_cast<std::ptrdiff_t>(offset));
    }
    handle->dirty.store(true);
    co_return static_cast<std::uint32_t>(data.size());
}

// Sets the length of a note or preamble write handle's buffer (ftruncate): cut, or grown with
// zeros. A length past `max_bytes` is refused and changes nothing.
template <typename Handle>
FsResult<void> resize_buffer(Handle& handle, std::uint64_t size, const BufferLimits& limits) {
    if (handle.failed.load()) return std::unexpected(Error(EIO, limits.poisoned));
    if (size > limits.max_bytes) return std::unexpected(Error(EFBIG, limits.too_large));
    {
        std::lock_guard lk(handle.buf_mu);
        handle.buf.resize(size);
    }
    handle.dirty.store(true);
    return {};
}

// The buffer length of an open write handle of `ino` in `table`, if any.
template <typename Handle>
boost::asio::awaitable<std::optional<std::uint64_t>> buffered_size_of(const HandleTable<Handle>& table,
                                                                      std::uint64_t ino) {
    auto of_inode = [ino](const Handle& h) { return h.ino == ino; };
    auto handle = co_await table.find_if(of_inode);
    if (!handle) co_return std::nullopt;
    std::lock_guard lk(handle->buf_mu);
    co_return handle->buf.size();
}

}  // namespace orvek_fs::fs
