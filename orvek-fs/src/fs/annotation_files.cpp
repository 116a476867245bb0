// The contents of note files: buffered writes and their commit at flush and release (an empty
// buffer deletes the note). Opening a note or the "@all" roll-up is the open path's.

#include <fcntl.h>

#include <algorithm>

#include <fmt/format.h>

#include "orvek_fs/annotation_ns.hpp"
#include "fs/annotations.hpp"
#include "fs/fs_util.hpp"
#include "fs/records.hpp"
#include "orvek_fs/fs/filesystem.hpp"

namespace orvek_fs::fs {

namespace asio = boost::asio;
using annotation_ns::AnnNode;
using detail::kTarget;
using orvek_base::Bytes;

// Changes the handle's buffer and leaves the store alone; commit_annotation_write stores the
// result. The limits give the shared buffer code the size cap and the messages for notes.
FsTask<std::uint32_t> S3Filesystem::annotation_write(std::uint64_t fh, std::int64_t offset, Bytes data) {
    auto handle = co_await annotation_write_handles.get(fh);
    if (!handle) co_return std::unexpected(Error(EBADF, "invalid annotation write handle"));
    BufferLimits limits{annotations::kMaxPayload,
                        "annotation handle poisoned by an earlier failed write; reopen the file to retry",
                        "annotation write overflows",
                        fmt::format("annotation payload would exceed 1 MiB (max {} bytes)", annotations::kMaxPayload)};
    co_return co_await write_into_buffer(std::move(handle), offset, std::move(data), std::move(limits));
}

FsTask<void> S3Filesystem::commit_annotation_write(std::shared_ptr<AnnotationWriteHandle> handle) {
    // Held until the commit ends, store call included, so that two commits of one handle run one
    // after the other and an older payload cannot overtake a newer one.
    auto commit = co_await handle->commit_lock.lock();
    // A handle marked failed stores nothing, so a buffer with a failed write behind it does not
    // replace the note.
    if (handle->failed.load()) co_return FsResult<void>{};
    Bytes payload;
    {
        std::lock_guard lk(handle->buf_mu);
        // The flag is cleared and the buffer copied under one hold of buf_mu. A handle with
        // nothing new since its last commit ends here, so a flush followed by a release stores
        // once.
        if (!handle->dirty.exchange(false)) co_return FsResult<void>{};
        // The copy lets the mutex go before the store call: a std::mutex must not stay locked
        // across a co_await, after which the coroutine may run on another thread.
        payload = Bytes::copy_from(std::span<const std::uint8_t>(handle->buf));
    }
    auto persisted = co_await persist_annotation(handle->object, handle->name, std::move(payload));
    if (!persisted) {
        // Marked again so that a later commit of the same handle retries instead of taking the
        // note as stored.
        handle->dirty.store(true);
        co_return std::unexpected(std::move(persisted.error()));
    }
    co_return FsResult<void>{};
}

FsTask<void> S3Filesystem::persist_annotation(std::string object, std::string name, Bytes payload) {
    if (payload.empty()) {
        // `object` is a path within the annotation tree; annotated_key turns it into the key in
        // the bucket, while the log keeps the path.
        auto deleted = co_await metablock->delete_annotation(annotated_key(object), name);
        if (!deleted) co_return std::unexpected(Error::from(deleted.error()));
        ORVEK_DEBUG(kTarget, "annotation emptied on close -> deleted", {{"object", object}, {"name", name}});
        co_return FsResult<void>{};
    }
    auto stored = co_await metablock->put_annotation(annotated_key(object), name, std::move(payload));
    if (!stored) co_return std::unexpected(Error::from(stored.error()));
    ORVEK_DEBUG(kTarget, "annotation committed on close", {{"object", object}, {"name", name}});
    co_return FsResult<void>{};
}

}  // namespace orvek_fs::fs
