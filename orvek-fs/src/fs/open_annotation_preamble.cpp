// Opening the files of the annotation tree and agent-preamble rewrites: a note or the "@all"
// roll-up opens as bytes fixed at open or as a buffered write; a truncating write of a target
// opens as a buffered rewrite. (A read of a target is an ordinary open with the block in front.)

#include <algorithm>
#include <cerrno>

#include <fcntl.h>

#include <fmt/format.h>

#include "fs/annotations.hpp"
#include "fs/base.hpp"
#include "fs/fs_util.hpp"
#include "orvek_base/log.hpp"

namespace orvek_fs::fs {

namespace asio = boost::asio;
using detail::kTarget;
using orvek_client::store_extensions::Extension;

// ---- Shared steps ----------------------------------------------------------------------------

asio::awaitable<std::uint64_t> S3FilesystemBase::register_synthetic_read(std::uint64_t ino, Bytes content,
                                                                         mem_limiter::Reservation charge) {
    const auto fh = next_handle() | kSyntheticFhTag;
    // Built apart from the co_await: g++ 12 destroys brace-built temporaries of its operand twice.
    auto record = std::make_shared<handles::SyntheticFileHandle>();
    record->ino = ino;
    record->content = std::move(content);
    record->charge = std::move(charge);
    co_await synthetic_handles.insert(fh, std::move(record));
    co_return fh;
}

FsResult<annotation_ns::AnnotationNamespace*> S3FilesystemBase::require_annotations() const {
    if (!annotations) return std::unexpected(Error(ENOENT, "no annotation namespace attached"));
    return annotations.get();
}

std::string S3FilesystemBase::annotated_key(std::string_view path) const {
    return mount_prefix_ + std::string(path);
}

FsTask<std::vector<metablock::AnnotationEntry>> S3FilesystemBase::list_notes(std::string path) {
    auto listed = co_await metablock->list_annotations(annotated_key(path));
    if (!listed) co_return std::unexpected(Error::from(listed.error()));
    co_return std::move(*listed);
}

// ---- Annotation files ------------------------------------------------------------------------

FsTask<Opened> S3FilesystemBase::annotation_open(std::uint64_t ino, OpenFlags flags, std::stop_token interrupt) {
    if (auto ns = require_annotations(); !ns) co_return std::unexpected(std::move(ns.error()));
    auto node = annotations->get(ino);
    if (!node) co_return std::unexpected(Error(ENOENT, fmt::format("unknown annotation inode {}", ino)));
    const auto* file = std::get_if<annotation_ns::AnnNode::File>(&node->v);
    if (!file) co_return std::unexpected(Error(EISDIR, fmt::format("annotation inode {} is a directory", ino)));
    const bool writable = (flags.bits & O_ACCMODE) != O_RDONLY;
    if (auto settled = co_await detail::extension_settled(metablock, Extension::Annotations, std::move(interrupt));
        !settled)
        co_return std::unexpected(std::move(settled.error()));

    if (file->name == annotations::kAllView) {
        if (writable) co_return std::unexpected(Error(EROFS, "`@all` is a read-only roll-up view"));
        auto rendered = co_await render_all_annotations(file->object);
        if (!rendered) co_return std::unexpected(std::move(rendered.error()));
        if (!*rendered) co_return std::unexpected(Error(ENOENT, fmt::format("no annotations on {}", file->object)));
        const auto fh =
            co_await register_synthetic_read(ino, std::move((*rendered)->content), std::move((*rendered)->charge));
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
        auto handle = std::make_shared<handles::AnnotationWriteHandle>();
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
    // Kept for the life of the handle: counted against the memory budget like what readers
    // hold, and refused when it has no room.
    mem_limiter::Reservation charge(prefetcher.mem_limiter());
    if (!charge.try_grow((*payload)->size()))
        co_return std::unexpected(Error(ENOMEM, fmt::format("no memory left for annotation {} on {}", file->name,
                                                            file->object)));
    const auto fh = co_await register_synthetic_read(ino, std::move(**payload), std::move(charge));
    ORVEK_DEBUG(kTarget, "new annotation read handle created", {{"fh", fh}, {"ino", ino}});
    co_return Opened{fh, 0, std::nullopt};
}

FsTask<std::optional<S3FilesystemBase::RenderedNotes>> S3FilesystemBase::render_all_annotations(std::string object) {
    auto notes = co_await list_notes(object);
    if (!notes) co_return std::unexpected(std::move(notes.error()));
    std::stable_sort(notes->begin(), notes->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    // The view is kept whole for the life of its handle: the bytes count against the memory
    // budget as they are gathered, and a view the budget cannot hold is refused.
    mem_limiter::Reservation charge(prefetcher.mem_limiter());
    orvek_base::BytesMut out;
    for (const auto& note : *notes) {
        if (note.name == annotations::kAllView) continue;
        auto payload = co_await metablock->get_annotation(annotated_key(object), note.name);
        if (!payload) co_return std::unexpected(Error::from(payload.error()));
        if (!*payload) continue;  // removed meanwhile
        auto header = fmt::format("=== @{} ===\n", note.name);
        if (!charge.try_grow(header.size() + (*payload)->size() + 1))
            co_return std::unexpected(Error(ENOMEM, fmt::format("no memory left for the roll-up of {}", object)));
        out.append(header);
        out.append((*payload)->span());
        out.push_back('\n');
    }
    if (out.empty()) co_return std::optional<RenderedNotes>{};
    co_return std::optional<RenderedNotes>(RenderedNotes{std::move(out).freeze(), std::move(charge)});
}

// ---- Preamble targets ------------------------------------------------------------------------

asio::awaitable<std::optional<std::uint64_t>> S3FilesystemBase::open_preamble_write(std::uint64_t ino) {
    if (!agent_preamble) co_return std::nullopt;
    auto lookup = co_await metablock->getattr(ino, false);
    if (!lookup || lookup->stat().overlay_extra == 0) co_return std::nullopt;
    const auto fh = next_handle() | kPreambleWriteFhTag;
    auto handle = std::make_shared<handles::AgentPreambleWriteHandle>();
    handle->ino = ino;
    // Closing an O_TRUNC open without a write stores the empty file.
    handle->dirty = true;
    co_await agent_preamble_write_handles.insert(fh, std::move(handle));
    ORVEK_DEBUG(kTarget, "agent-preamble overlay write handle created", {{"fh", fh}, {"ino", ino}});
    co_return fh;
}

}  // namespace orvek_fs::fs
