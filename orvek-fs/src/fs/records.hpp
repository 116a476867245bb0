#pragma once
// Records of the filesystem's in-memory handles: files whose whole content is fixed at open,
// directories of the synthetic and annotation trees, and buffered writes of note files and
// preamble targets.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "orvek_base/async/mutex.hpp"
#include "fs/error.hpp"
#include "orvek_base/bytes.hpp"
#include "orvek_fs/fs/filesystem.hpp"

namespace orvek_fs::fs {

struct SyntheticFileHandle {
    std::uint64_t ino = 0;
    orvek_base::Bytes content;
};

struct SyntheticDirHandle {
    std::uint64_t parent = 0;  // the opened directory's own parent
    std::vector<std::uint64_t> children;
};

struct AnnotationWriteHandle {
    AnnotationWriteHandle(std::uint64_t i, std::string obj, std::string n, std::vector<std::uint8_t> initial,
                          bool is_dirty)
        : ino(i), object(std::move(obj)), name(std::move(n)), buf(std::move(initial)), dirty(is_dirty) {}

    std::uint64_t ino;
    std::string object;  // key of the annotated object
    std::string name;    // the note's name, without "@"
    orvek_base::async::AsyncMutexed<std::vector<std::uint8_t>> buf;
    std::atomic<bool> dirty;
    std::atomic<bool> failed{false};
    // Serialises the commits of this handle.
    orvek_base::async::AsyncMutex commit_lock;
};

struct AgentPreambleWriteHandle {
    explicit AgentPreambleWriteHandle(std::uint64_t i) : ino(i) {}

    std::uint64_t ino;
    orvek_base::async::AsyncMutexed<std::vector<std::uint8_t>> buf;
    // Set at creation: closing an O_TRUNC open without a write stores the empty file.
    std::atomic<bool> dirty{true};
    std::atomic<bool> failed{false};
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
    auto buf = co_await handle->buf.lock();
    if (buf->size() < end) buf->resize(end);
    std::copy(data.begin(), data.end(), buf->begin() + static_cast<std::ptrdiff_t>(offset));
    handle->dirty.store(true);
    co_return static_cast<std::uint32_t>(data.size());
}

}  // namespace orvek_fs::fs
