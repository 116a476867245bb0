// Opening the files of the annotation tree and agent-preamble targets.

#include <algorithm>
#include <cerrno>

#include <fcntl.h>

#include <fmt/format.h>

#include "fs/base.hpp"
#include "orvek_base/log.hpp"

namespace orvek_fs::fs {

namespace asio = boost::asio;
using handles::kAnnotationWriteFhTag;
using handles::kPreambleWriteFhTag;
using handles::kSyntheticFhTag;
using orvek_base::log::Level;

namespace {

constexpr std::string_view kTarget = "orvek_fs::fs";

}  // namespace

FsTask<Opened> S3FilesystemBase::annotation_open(std::uint64_t ino, OpenFlags flags) {
    if (!annotations) co_return std::unexpected(Error(ENOENT, "no annotation namespace attached", Level::Warn));
    auto node = annotations->get(ino);
    if (!node) co_return std::unexpected(Error(ENOENT, fmt::format("unknown annotation inode {}", ino), Level::Warn));
    const auto* file = std::get_if<annotation_ns::AnnNode::File>(&node->v);
    if (!file)
        co_return std::unexpected(Error(EISDIR, fmt::format("annotation inode {} is a directory", ino), Level::Warn));
    const bool read_only = (flags.bits & O_ACCMODE) == 0;

    if (file->name == "all") {
        if (!read_only) co_return std::unexpected(Error(EROFS, "`@all` is a read-only roll-up view", Level::Warn));
        auto rendered = co_await render_all_annotations(file->object);
        if (!rendered) co_return std::unexpected(std::move(rendered.error()));
        if (!*rendered) co_return std::unexpected(Error(ENOENT, "no annotations on " + file->object, Level::Warn));
        const auto fh = next_handle() | kSyntheticFhTag;
        auto handle = std::make_shared<handles::SyntheticFileHandle>(handles::SyntheticFileHandle{ino, std::move(**rendered)});
        co_await synthetic_handles.insert(fh, std::move(handle));
        co_return Opened{fh, 0, std::nullopt};
    }

    if (!read_only) {
        const bool truncate = flags.contains(O_TRUNC);
        std::vector<std::uint8_t> buf;
        if (!truncate) {
            auto current = co_await metablock->get_annotation(file->object, file->name);
            if (!current) co_return std::unexpected(Error::from(current.error()));
            if (*current) buf.assign((*current)->begin(), (*current)->end());
        }
        const auto fh = next_handle() | kAnnotationWriteFhTag;
        auto handle = std::make_shared<handles::AnnotationWriteHandle>();
        handle->ino = ino;
        handle->object = file->object;
        handle->name = file->name;
        handle->buf = std::move(buf);
        handle->dirty = truncate;
        co_await annotation_write_handles.insert(fh, std::move(handle));
        ORVEK_DEBUG(kTarget, "new annotation write handle created", {{"fh", fh}, {"ino", ino}});
        co_return Opened{fh, 0, std::nullopt};
    }

    auto payload = co_await metablock->get_annotation(file->object, file->name);
    if (!payload) co_return std::unexpected(Error::from(payload.error()));
    if (!*payload)
        co_return std::unexpected(
            Error(ENOENT, "annotation " + file->name + " not found on " + file->object, Level::Warn));
    const auto fh = next_handle() | kSyntheticFhTag;
    auto handle = std::make_shared<handles::SyntheticFileHandle>(handles::SyntheticFileHandle{ino, std::move(**payload)});
    co_await synthetic_handles.insert(fh, std::move(handle));
    ORVEK_DEBUG(kTarget, "new annotation read handle created", {{"fh", fh}, {"ino", ino}});
    co_return Opened{fh, 0, std::nullopt};
}

FsTask<std::optional<Bytes>> S3FilesystemBase::render_all_annotations(std::string object) {
    auto listed = co_await metablock->list_annotations(object);
    if (!listed) co_return std::unexpected(Error::from(listed.error()));
    auto entries = std::move(*listed);
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    orvek_base::BytesMut out;
    for (const auto& entry : entries) {
        if (entry.name == "all") continue;
        auto payload = co_await metablock->get_annotation(object, entry.name);
        if (!payload) co_return std::unexpected(Error::from(payload.error()));
        if (!*payload) continue;  // removed meanwhile
        out.append("=== @" + entry.name + " ===\n");
        out.append((*payload)->span());
        out.push_back('\n');
    }
    if (out.empty()) co_return std::optional<Bytes>{};
    co_return std::optional<Bytes>(std::move(out).freeze());
}

asio::awaitable<std::optional<Bytes>> S3FilesystemBase::agent_preamble_body(metablock::Lookup lookup) {
    if (!agent_preamble || !lookup.location) co_return std::nullopt;
    if (!agent_preamble->is_target(lookup.location->full_key().as_str())) co_return std::nullopt;
    auto id = object_id_of(lookup);
    if (!id) co_return std::nullopt;
    auto file = co_await open_validated_local(lookup, std::move(*id));
    if (!file) co_return std::nullopt;
    auto shared = std::make_shared<orvek_base::File>(std::move(*file));
    const auto size = lookup.stat().size;
    auto job = [shared, size]() -> std::optional<Bytes> {
        std::vector<std::uint8_t> buf(size);
        if (!shared->read_exact_at(buf, 0)) return std::nullopt;
        return Bytes::from_vector(std::move(buf));
    };
    auto body = co_await run_blocking(local_io.executor(), std::move(job));
    co_return body;
}

asio::awaitable<std::optional<Opened>> S3FilesystemBase::try_preamble_read_open(std::uint64_t ino) {
    auto lookup = co_await metablock->getattr(ino, false);
    if (!lookup) co_return std::nullopt;
    auto body = co_await agent_preamble_body(std::move(*lookup));
    if (!body) co_return std::nullopt;
    const auto fh = next_handle() | kSyntheticFhTag;
    auto content = agent_preamble->compose(body->span());
    auto handle = std::make_shared<handles::SyntheticFileHandle>(handles::SyntheticFileHandle{ino, std::move(content)});
    co_await synthetic_handles.insert(fh, std::move(handle));
    ORVEK_DEBUG(kTarget, "agent-preamble overlay read handle created", {{"fh", fh}, {"ino", ino}});
    co_return Opened{fh, 0, std::nullopt};
}

asio::awaitable<std::optional<Opened>> S3FilesystemBase::try_preamble_write_open(std::uint64_t ino) {
    auto lookup = co_await metablock->getattr(ino, false);
    if (!lookup || lookup->stat().overlay_extra == 0) co_return std::nullopt;
    const auto fh = next_handle() | kPreambleWriteFhTag;
    auto handle = std::make_shared<handles::AgentPreambleWriteHandle>();
    handle->ino = ino;
    co_await agent_preamble_write_handles.insert(fh, std::move(handle));
    ORVEK_DEBUG(kTarget, "agent-preamble overlay write handle created", {{"fh", fh}, {"ino", ino}});
    co_return Opened{fh, 0, std::nullopt};
}

}  // namespace orvek_fs::fs
