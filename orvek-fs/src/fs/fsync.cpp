// fsync: staged bytes of ordinary files become durable locally; and fallocate and lseek, which
// work on the file's size alone.

#include <fmt/format.h>

#include "fs/fs_util.hpp"
#include "fs/handles.hpp"
#include "orvek_fs/fs/filesystem.hpp"
#include "orvek_fs/logging.hpp"

namespace orvek_fs::fs {

using detail::kTarget;
using handles::FileHandleState;
using handles::UploadState;

namespace {
// Linux's own numbers for SEEK_DATA and SEEK_HOLE, since lseek receives the raw whence value.
constexpr std::int32_t kSeekData = 3;
constexpr std::int32_t kSeekHole = 4;
}  // namespace

// Picks the commit path from the tag bits of fh. The preamble test must come first: a preamble
// number such as 0x9000000000000001 also has bit 63 set, so the synthetic test would match it and
// report success with its buffer uncommitted.
FsTask<void> S3Filesystem::fsync(std::uint64_t ino, std::uint64_t fh, bool datasync) {
    ORVEK_TRACE(kTarget, fmt::format("fs:fsync with ino {} fh {} datasync {}", ino, fh, datasync));
    if (is_preamble_write_fh(fh)) {
        auto handle = co_await agent_preamble_write_handles.get(fh);
        if (!handle) co_return std::unexpected(Error(EBADF, "invalid preamble write handle"));
        co_return co_await commit_preamble_write(ino, std::move(handle), 0);
    }
    // Reached by the remaining tagged numbers, annotation writes included; they succeed with
    // nothing committed by this call.
    if (is_synthetic_fh(fh)) co_return FsResult<void>{};
    co_return co_await fsync_file(ino, fh);
}

// Reserves nothing: it succeeds only when the range already lies inside the file. With size 120,
// offset 20 and length 100 end at 120 and succeed, while offset 50 and length 100 end at 150 and
// get EOPNOTSUPP.
FsTask<void> S3Filesystem::fallocate(std::uint64_t ino, std::uint64_t fh, std::int64_t offset, std::int64_t length,
                                     std::int32_t mode) {
    ORVEK_TRACE(kTarget, fmt::format("fs:fallocate with ino {} fh {} offset {} length {} mode {}", ino, fh, offset,
                                     length, mode));
    const auto umode = static_cast<std::uint32_t>(mode);
    // Mode 1 is FALLOC_FL_KEEP_SIZE; it can share the path of mode 0 because neither changes the
    // size here.
    if (umode != 0 && umode != 1)
        co_return std::unexpected(
            Error(EOPNOTSUPP, fmt::format("fallocate mode {:#x} needs a local store (--local)", umode)));
    if (offset < 0 || length < 1)
        co_return std::unexpected(Error(EINVAL, "fallocate requires offset >= 0 and length > 0"));
    std::uint64_t end = 0;
    if (__builtin_add_overflow(static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(length), &end))
        end = std::numeric_limits<std::uint64_t>::max();
    auto attr = co_await getattr(ino);
    if (!attr) co_return std::unexpected(std::move(attr.error()));
    const auto size = attr->attr.size;
    if (size >= end) co_return FsResult<void>{};
    co_return std::unexpected(Error(
        EOPNOTSUPP, fmt::format("fallocate beyond EOF (end {} > size {}) needs a local store (--local)", end, size)));
}

// Treats the file as one run of data with a single hole at its end. For size 10 and offset 4,
// SEEK_DATA answers 4 and SEEK_HOLE answers 10.
FsTask<std::int64_t> S3Filesystem::lseek(std::uint64_t ino, std::uint64_t fh, std::int64_t offset,
                                         std::int32_t whence) {
    ORVEK_TRACE(kTarget, fmt::format("fs:lseek with ino {} fh {} offset {} whence {}", ino, fh, offset, whence));
    auto attr = co_await getattr(ino);
    if (!attr) co_return std::unexpected(std::move(attr.error()));
    const auto size = static_cast<std::int64_t>(attr->attr.size);
    if (offset < 0) co_return std::unexpected(Error(EINVAL, "negative offset in lseek"));
    if (whence != kSeekData && whence != kSeekHole) co_return std::unexpected(Error(EINVAL, "unsupported whence value"));
    // Offset equal to size is refused too, so an empty file answers ENXIO for offset 0.
    if (offset >= size) co_return std::unexpected(Error(ENXIO, "offset past end of file"));
    co_return whence == kSeekData ? offset : size;
}

FsTask<void> S3Filesystem::fsync_file(std::uint64_t /*ino*/, std::uint64_t fh) {
    auto found = file_handles.get(fh);
    if (!found) co_return std::unexpected(Error(EBADF, "invalid file handle"));
    auto handle = std::move(*found);
    logging::record_name(handle->file_name());
    // Stays locked until the commit has ended, so no write or flush on this handle can change the
    // state meanwhile.
    auto state = co_await handle->state.lock();
    auto* writer = std::get_if<FileHandleState::Write>(&state->v);
    // The reader states hold no staged bytes of their own, so there is nothing to make durable.
    if (!writer) co_return FsResult<void>{};
    // A joined handle writes through another handle's staging file, so that writer's state is
    // committed, under its own mutex. Both mutexes are then held, this handle's taken first.
    if (auto* pending = std::get_if<UploadState::PendingWrite>(&writer->state.v); pending && pending->joined) {
        auto joined = pending->joined->handle;
        auto writer_state = co_await joined->state.lock();
        auto* joined_writer = std::get_if<FileHandleState::Write>(&writer_state->v);
        // The joined handle may have left the write state before its mutex was obtained; no upload
        // state is left there to commit.
        if (!joined_writer) co_return FsResult<void>{};
        co_return co_await joined_writer->state.commit(joined);
    }
    auto committed = co_await writer->state.commit(handle);
    // Callers see a full disk instead of EFBIG; the original error stays attached as the source.
    if (!committed && committed.error().to_errno() == EFBIG)
        co_return std::unexpected(Error(ENOSPC, "object too big", orvek_base::log::Level::Warn,
                                        orvek_base::share_error(std::move(committed.error()))));
    co_return committed;
}

}  // namespace orvek_fs::fs
