// The contents of note files: reading a note, the "@all" roll-up, buffered writes and their
// commit at flush and release (an empty buffer deletes the note).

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

asio::awaitable<std::uint64_t> S3Filesystem::register_synthetic_read(std::uint64_t ino, Bytes content) {
    const auto fh = next_handle() | kSyntheticFhTag;
    // Built apart from the co_await: g++ 12 destroys brace-built temporaries of its operand twice.
    auto record = std::make_shared<SyntheticFileHandle>();
    record->ino = ino;
    record->content = std::move(content);
    co_await synthetic_handles.insert(fh, std::move(record));
    co_return fh;
}

FsTask<Opened> S3Filesystem::annotation_open(std::uint64_t ino, OpenFlags flags) {
    if (auto ns = require_annotations(); !ns) co_return std::unexpected(std::move(ns.error()));
    auto node = annotations->get(ino);
    if (!node) co_return std::unexpected(Error(ENOENT, fmt::format("unknown annotation inode {}", ino)));
    const auto* file = std::get_if<AnnNode::File>(&node->v);
    if (!file) co_return std::unexpected(Error(EISDIR, fmt::format("annotation inode {} is a directory", ino)));
    const bool writable = (flags.bits & O_ACCMODE) != O_RDONLY;

    if (file->name == annotations::kAllView) {
        if (writable) co_return std::unexpected(Error(EROFS, "`@all` is a read-only roll-up view"));
        auto rendered = co_await render_all_annotations(file->object);
        if (!rendered) co_return std::unexpected(std::move(rendered.error()));
        if (!*rendered) co_return std::unexpected(Error(ENOENT, fmt::format("no annotations on {}", file->object)));
        const auto fh = co_await register_synthetic_read(ino, std::move(**rendered));
        co_return Opened{fh, 0, std::nullopt};
    }

    if (writable) {
        const bool truncate = (flags.bits & O_TRUNC) != 0;
        std::vector<std::uint8_t> initial;
        if (!truncate) {
            auto current = co_await metablock->get_annotation(annotated_key(file->object), file->name);
            if (!current) co_return std::unexpected(Error::from(current.error()));
            if (*current) initial = (*current)->to_vector();
        }
        const auto fh = next_handle() | kAnnotationWriteFhTag;
        auto handle = std::make_shared<AnnotationWriteHandle>();
        handle->ino = ino;
        handle->object = file->object;
        handle->name = file->name;
        handle->buf = std::move(initial);
        handle->dirty = truncate;
        co_await annotation_write_handles.insert(fh, std::move(handle));
        ORVEK_DEBUG(kTarget, "new annotation write handle created", {{"fh", fh}, {"ino", ino}});
        co_return Opened{fh, 0, std::nullopt};
    }

    auto payload = co_await metablock->get_annotation(annotated_key(file->object), file->name);
    if (!payload) co_return std::unexpected(Error::from(payload.error()));
    if (!*payload)
        co_return std::unexpected(
            Error(ENOENT, fmt::format("annotation {} not found on {}", file->name, file->object)));
    const auto fh = co_await register_synthetic_read(ino, std::move(**payload));
    ORVEK_DEBUG(kTarget, "new annotation read handle created", {{"fh", fh}, {"ino", ino}});
    co_return Opened{fh, 0, std::nullopt};
}

FsTask<std::optional<Bytes>> S3Filesystem::render_all_annotations(std::string object) {
    auto notes = co_await list_notes(object);
    if (!notes) co_return std::unexpected(std::move(notes.error()));
    std::stable_sort(notes->begin(), notes->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    orvek_base::BytesMut out;
    for (const auto& note : *notes) {
        if (note.name == annotations::kAllView) continue;
        auto payload = co_await metablock->get_annotation(annotated_key(object), note.name);
        if (!payload) co_return std::unexpected(Error::from(payload.error()));
        if (!*payload) continue;
        out.append(fmt::format("=== @{} ===\n", note.name));
        out.append((*payload)->span());
        out.push_back('\n');
    }
    if (out.empty()) co_return std::optional<Bytes>{};
    co_return std::optional<Bytes>(std::move(out).freeze());
}

FsTask<std::uint32_t> S3Filesystem::annotation_write(std::uint64_t fh, std::int64_t offset, Bytes data) {
    auto handle = co_await annotation_write_handles.get(fh);
    if (!handle) co_return std::unexpected(Error(EBADF, "invalid annotation write handle"));
    BufferLimits limits{annotations::kMaxPayload,
                        "annotation handle poisoned by an earlier failed write; reopen the file to retry",
                        "annotation write overflows",
                        fmt::format("annotation payload would exceed 1 MiB (max {} bytes)", annotations::kMaxPayload)};
    co_return co_await write_into_buffer(std::move(*handle), offset, std::move(data), std::move(limits));
}

FsTask<void> S3Filesystem::commit_annotation_write(std::shared_ptr<AnnotationWriteHandle> handle) {
    auto commit = co_await handle->commit_lock.lock();
    if (handle->failed.load()) co_return FsResult<void>{};
    Bytes payload;
    {
        std::lock_guard lk(handle->buf_mu);
        if (!handle->dirty.exchange(false)) co_return FsResult<void>{};
        payload = Bytes::copy_from(std::span<const std::uint8_t>(handle->buf));
    }
    auto persisted = co_await persist_annotation(handle->object, handle->name, std::move(payload));
    if (!persisted) {
        handle->dirty.store(true);
        co_return std::unexpected(std::move(persisted.error()));
    }
    co_return FsResult<void>{};
}

FsTask<void> S3Filesystem::persist_annotation(std::string object, std::string name, Bytes payload) {
    if (payload.empty()) {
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
