// Reads of ordinary files: from the handle's own staging file, another handle's active
// staging file, a local copy kept for readers of an unlinked or replaced object, a staging
// file opened for reading, or the prefetching reader of the object in the store, whose bytes
// also fill the local object cache.

#include <algorithm>

#include <fmt/format.h>

#include "fs/fs_util.hpp"
#include "fs/handles.hpp"
#include "orvek_client/object_client/etag_match.hpp"
#include "orvek_fs/fs/filesystem.hpp"
#include "orvek_base/numeric.hpp"
#include "orvek_fs/logging.hpp"

namespace orvek_fs::fs {

namespace asio = boost::asio;
using detail::kTarget;
using handles::DetachedObject;
using handles::FileHandleState;
using handles::UploadState;
using orvek_base::Bytes;

namespace {

std::uint64_t clamp_offset(std::int64_t offset) { return offset < 0 ? 0 : static_cast<std::uint64_t>(offset); }

FsResult<Bytes> plain_bytes(checksums::ChecksummedBytes data) {
    auto bytes = std::move(data).into_bytes();
    if (!bytes) return std::unexpected(detail::with_source(EIO, "integrity error", std::move(bytes.error())));
    return std::move(*bytes);
}

Error io_failure(const char* message, std::error_code ec) {
    return detail::with_source(EIO, message, orvek_base::MessageError(ec.message()));
}

// One positioned read of `size` bytes at `offset` of a local file: here when the kernel's page
// cache holds them all (a hop to another thread and back costs more than the copy), else on the
// blocking pool; `owner` keeps the file open meanwhile. A thread that runs its blocking work
// itself (a FUSE worker) reads at once: the page-cache try would only add a read on a miss.
template <typename Fs, typename Owner>
asio::awaitable<std::expected<Bytes, std::error_code>> pread_blocking(const Fs& fs, Owner owner,
                                                                      const orvek_base::File* file,
                                                                      std::uint64_t offset, std::uint32_t size) {
    std::vector<std::uint8_t> buf(size);
    if (!orvek_base::blocking_here() && file->read_cached_at(buf, offset)) co_return Bytes::from_vector(std::move(buf));
    auto read_once = [owner = std::move(owner), file, offset, size,
                      buf = std::move(buf)]() mutable -> std::expected<Bytes, std::error_code> {
        auto n = file->read_at(buf, offset);
        if (!n) return std::unexpected(n.error());
        buf.resize(std::min<std::size_t>(*n, size));
        return Bytes::from_vector(std::move(buf));
    };
    co_return co_await fs.run_blocking(std::move(read_once));
}

// The bytes at `start` of this mount's cache entry of a version of `object_size` bytes; none
// without a whole entry.
template <typename Fs>
asio::awaitable<std::optional<FsResult<Bytes>>> read_cached_version(Fs& fs, ObjectId id, std::uint64_t object_size,
                                                                    std::uint64_t start, std::uint32_t size) {
    auto local = co_await fs.open_validated_local(std::move(id), object_size);
    if (!local) co_return std::nullopt;
    auto file = std::make_shared<orvek_base::File>(std::move(*local));
    const auto* raw = file.get();
    auto read = co_await pread_blocking(fs, std::move(file), raw, start, size);
    if (!read) co_return FsResult<Bytes>(std::unexpected(io_failure("read of a local cache entry failed", read.error())));
    co_return FsResult<Bytes>(std::move(*read));
}

// The same, for the version a handle's reader reads.
template <typename Fs>
asio::awaitable<std::optional<FsResult<Bytes>>> read_cached_version(Fs& fs, const handles::SharedReader& request,
                                                                    std::uint64_t start, std::uint32_t size) {
    std::optional<std::pair<ObjectId, std::uint64_t>> version;
    {
        auto current = co_await request->lock();
        version.emplace(current->object_id(), current->size());
    }
    co_return co_await read_cached_version(fs, std::move(version->first), version->second, start, size);
}

// One read of the handle's reader, under its lock.
asio::awaitable<std::expected<checksums::ChecksummedBytes, prefetch::PrefetchReadError>> read_locked(
    handles::SharedReader request, std::uint64_t offset, std::uint32_t size) {
    auto current = co_await request->lock();
    co_return co_await current->read(offset, size);
}

// Puts `fresh` in the place of the handle's reader `old` and answers the reader to read
// through. When the handle's reader is no longer `old` (another read refreshed it, or a rename
// or unlink pointed the handle at the object moved aside meanwhile), the handle's current
// reader is kept and answered: `fresh` reads what is at the name now, which may be another file.
asio::awaitable<handles::SharedReader> install_reader(SharedFileHandle handle, handles::SharedReader old,
                                                      handles::SharedReader fresh) {
    auto state = co_await handle->state.lock();
    auto* reader = std::get_if<FileHandleState::Read>(&state->v);
    if (!reader) co_return fresh;
    if (reader->request == old) reader->read_with(std::move(fresh));
    co_return reader->request;
}

// Where a handle reads now that reads through `used` went wrong: the local copy an unlink or a
// rename over the file left it, or the reader such a change put in place of `used` (neither:
// it still reads through `used`).
struct Moved {
    std::shared_ptr<handles::LocalCopy> copy;
    handles::SharedReader reader;
};
asio::awaitable<Moved> moved_since(SharedFileHandle handle, handles::SharedReader used) {
    auto state = co_await handle->state.lock();
    auto* reader = std::get_if<FileHandleState::Read>(&state->v);
    if (!reader) co_return Moved{};
    if (reader->unlinked) {
        if (auto* copy = std::get_if<1>(&reader->unlinked->v)) co_return Moved{*copy, nullptr};
    }
    if (reader->request != used) co_return Moved{nullptr, reader->request};
    co_return Moved{};
}

// One read of a local copy kept for the handle's version.
template <typename Fs>
asio::awaitable<FsResult<Bytes>> read_local_copy(const Fs& fs, std::shared_ptr<handles::LocalCopy> local,
                                                 std::uint64_t offset, std::uint32_t size) {
    const auto* file = &local->file;
    auto read = co_await pread_blocking(fs, std::move(local), file, offset, size);
    if (!read) co_return std::unexpected(io_failure("unlinked-copy read failed", read.error()));
    co_return std::move(*read);
}

// Whether a handle beside passthrough readers reads their copy: all but a writer of its own
// staging file, one whose upload failed, and a reader of an unlinked or replaced object.
bool reads_beside(const FileHandleState& state) {
    if (const auto* reader = std::get_if<FileHandleState::Read>(&state.v)) return !reader->unlinked;
    if (const auto* writer = std::get_if<FileHandleState::Write>(&state.v))
        return !std::holds_alternative<UploadState::Staged>(writer->state.v) &&
               !std::holds_alternative<UploadState::Failed>(writer->state.v);
    return true;
}

// A reader of `id` in place of the handle's current one (a reader cannot be reassigned).
handles::SharedReader fresh_reader(prefetch::Prefetcher& prefetcher, const metablock::S3Location& location,
                                   const std::pair<ObjectId, std::uint64_t>& version) {
    return std::make_shared<orvek_base::async::AsyncMutexed<prefetch::PrefetchGetObject>>(
        prefetcher.prefetch(location.bucket_name(), version.first, version.second));
}

}  // namespace

FsTask<Bytes> S3Filesystem::read_file(std::uint64_t ino, std::uint64_t fh, std::int64_t offset, std::uint32_t size) {
    auto found = file_handles.get(fh);
    if (!found) co_return std::unexpected(Error(EBADF, "invalid file handle"));
    auto handle = std::move(*found);
    const Bytes block = handle->preamble;
    if (block.empty()) co_return co_await read_handle(ino, fh, std::move(handle), offset, size);

    // An agent file: the block, then the file's own bytes from their offset 0.
    const std::uint64_t start = clamp_offset(offset);
    if (start >= block.size()) co_return co_await read_past_block(ino, fh, std::move(handle), start - block.size(), size);
    auto head = block.slice(start, std::min<std::uint64_t>(size, block.size() - start));
    if (head.size() == size) co_return head;
    auto rest = co_await read_past_block(ino, fh, std::move(handle), 0, static_cast<std::uint32_t>(size - head.size()));
    if (!rest) co_return rest;
    if (rest->empty()) co_return head;
    orvek_base::BytesMut joined(head.size() + rest->size());
    joined.append(head.span());
    joined.append(rest->span());
    co_return std::move(joined).freeze();
}

FsTask<Bytes> S3Filesystem::read_past_block(std::uint64_t ino, std::uint64_t fh, SharedFileHandle handle,
                                            std::uint64_t offset, std::uint32_t size) {
    if (auto local = handle->preamble_local) {
        const auto* file = local.get();
        auto read = co_await pread_blocking(*this, std::move(local), file, offset, size);
        if (!read) co_return std::unexpected(io_failure("read of a cached agent file failed", read.error()));
        co_return std::move(*read);
    }
    co_return co_await read_handle(ino, fh, std::move(handle), static_cast<std::int64_t>(offset), size);
}

FsTask<Bytes> S3Filesystem::read_handle(std::uint64_t ino, std::uint64_t fh, SharedFileHandle handle,
                                        std::int64_t offset, std::uint32_t size) {
    logging::record_name(handle->file_name());
    auto state = co_await handle->state.lock();

    if (auto copy = handle->beside; copy && reads_beside(*state)) {
        // Beside passthrough readers the file is their copy (see passthrough.hpp): what this
        // open's mappings show.
        state.release();
        const auto* file = copy.get();
        auto read = co_await pread_blocking(*this, std::move(copy), file, clamp_offset(offset), size);
        if (!read) co_return std::unexpected(io_failure("read of the passthrough readers' backing file failed", read.error()));
        co_return std::move(*read);
    }
    if (auto* writer = std::get_if<FileHandleState::Write>(&state->v)) {
        if (auto* staged = std::get_if<UploadState::Staged>(&writer->state.v)) {
            std::vector<std::uint8_t> buf(size);
            auto n = co_await staged->request->read(clamp_offset(offset), buf);
            if (!n) co_return std::unexpected(detail::with_source(EIO, "staged read failed", std::move(n.error())));
            buf.resize(std::min<std::size_t>(*n, size));
            co_return Bytes::from_vector(std::move(buf));
        }
        if (std::holds_alternative<UploadState::Failed>(writer->state.v))
            co_return std::unexpected(Error(EBADF, "file handle is not open for reads"));
        state.release();
        auto through = co_await read_through_active_writer(ino, offset, size);
        if (!through) co_return std::unexpected(std::move(through.error()));
        if (*through) co_return std::move(**through);
        co_return co_await read_committed_object(ino, offset, size);
    }
    if (auto* staged_read = std::get_if<FileHandleState::StagedRead>(&state->v)) {
        auto file = staged_read->file;
        state.release();
        // The writer whose staging file this is may be gone, and the file written or stored again
        // since: the bytes the inode has now, which its other opens may read out of the kernel's
        // cache of the file. The staging file serves when those cannot be read (an unlinked file).
        auto through = co_await read_through_active_writer(ino, offset, size);
        if (through && *through) co_return std::move(**through);
        if (through) {
            if (auto committed = co_await read_committed_object(ino, offset, size)) co_return std::move(*committed);
        }
        auto read = co_await pread_blocking(*this, file, file.get(), clamp_offset(offset), size);
        if (!read) co_return std::unexpected(io_failure("staged-read read failed", read.error()));
        co_return std::move(*read);
    }
    if (std::holds_alternative<FileHandleState::EmptyRead>(state->v)) {
        // Empty at the open, but maybe written since: a short answer would also make the
        // kernel cut the file's size, and every mapping of it would fault past the cut.
        state.release();
        auto through = co_await read_through_active_writer(ino, offset, size);
        if (!through) co_return std::unexpected(std::move(through.error()));
        if (*through) co_return std::move(**through);
        co_return co_await read_committed_object(ino, offset, size);
    }

    auto& reader = std::get<FileHandleState::Read>(state->v);
    if (reader.unlinked) {
        if (auto* copy = std::get_if<1>(&reader.unlinked->v)) {
            auto local = *copy;
            state.release();
            co_return co_await read_local_copy(*this, std::move(local), clamp_offset(offset), size);
        }
    }
    if (reader.flushed) {
        auto reactivated = co_await metablock->try_reactivate_handle(ino, fh, metablock::ReadWriteMode::read());
        if (!reactivated) co_return std::unexpected(Error::from(reactivated.error()));
        if (!*reactivated)
            co_return std::unexpected(Error(EBADF, "file handle has been invalidated by a newer handle opened"));
        reader.flushed = false;
    }
    auto request = reader.request;
    auto populate = reader.populate;
    const bool detached = reader.unlinked.has_value();
    const auto from_cache = reader.from_cache;
    auto local = reader.local;
    const auto local_for = reader.local_for;
    auto rest_fill = reader.rest_fill;
    const bool rdwr = reader.rdwr;
    state.release();

    // The version a read finds moved is followed under the inode's operation lock, which is
    // held until the read after it is made (see follow_version).
    std::optional<orvek_base::async::KeyedMutex::Guard> op_lock;
    if (!detached) {
        auto through = co_await read_through_active_writer(ino, offset, size);
        if (!through) co_return std::unexpected(std::move(through.error()));
        if (*through) co_return std::move(**through);
        if (auto etag = metablock->cached_etag(ino)) {
            bool changed = false;
            {
                auto current = co_await request->lock();
                changed = !orvek_client::object_client::same_tag(current->object_id().etag().as_str(), *etag);
            }
            if (changed) {
                // This mount stored another version of the file: the open reads it.
                auto locked = co_await inode_op_locks.lock(ino);
                op_lock.emplace(std::move(locked.guard));
                auto followed =
                    co_await follow_version(ino, handle, request, populate, clamp_offset(offset), size, false);
                if (!followed) co_return std::unexpected(std::move(followed.error()));
                if (auto* bytes = std::get_if<Bytes>(&*followed)) co_return std::move(*bytes);
                request = std::get<handles::SharedReader>(std::move(*followed));
            }
        }
    }

    if (local && local_for == request) {
        const auto* file = local.get();
        auto read = co_await pread_blocking(*this, std::move(local), file, clamp_offset(offset), size);
        if (read) co_return std::move(*read);
        ORVEK_DEBUG(kTarget, "read of a local copy of the open's version failed; reading the store",
                    {{"ino", ino}, {"e", orvek_base::log::Display{read.error().message()}}});
    }
    // Opens that can write are what a mapping's faults and a database's pages come through: the
    // first read that jumps away from the last starts the fill, before the reader would fetch
    // ahead from there for nothing.
    if (!rest_fill && !detached && rdwr && from_cache != request)
        rest_fill = co_await fill_rest_if_random(handle, request, populate, clamp_offset(offset));
    // Bytes the fill of a version read at random fetched, or fetches next: it is waited for
    // rather than asked for again, up to the distance a forward seek waits for.
    if (rest_fill && rest_fill->for_reader == request && clamp_offset(offset) < rest_fill->size) {
        const auto start = clamp_offset(offset);
        const auto end = rest_fill->end_of(start, size);
        const auto& writer = rest_fill->writer;
        auto partial = writer.partial();
        if (partial && writer.landing_within(start, end, prefetcher.config().max_forward_seek_wait_distance) &&
            (writer.landed(start, end) || co_await writer.wait_landed(start, end))) {
            const auto* file = partial.get();
            auto read = co_await pread_blocking(*this, std::move(partial), file, clamp_offset(offset), size);
            if (read) co_return std::move(*read);
        }
    }
    if (from_cache && from_cache == request) {
        auto kept = co_await read_cached_version(*this, request, clamp_offset(offset), size);
        if (kept) co_return std::move(*kept);
        co_return std::unexpected(Error(ESTALE, "the open's version is gone from the store and from the local cache"));
    }
    auto data = co_await read_locked(request, clamp_offset(offset), size);
    if (!data && detail::version_gone(data.error())) {
        if (!op_lock) {
            auto locked = co_await inode_op_locks.lock(ino);
            op_lock.emplace(std::move(locked.guard));
        }
        auto followed = co_await follow_version(ino, handle, request, populate, clamp_offset(offset), size, true);
        if (!followed) co_return std::unexpected(std::move(followed.error()));
        if (auto* bytes = std::get_if<Bytes>(&*followed)) co_return std::move(*bytes);
        request = std::get<handles::SharedReader>(std::move(*followed));
        data = co_await read_locked(request, clamp_offset(offset), size);
    }
    op_lock.reset();
    if (!data) co_return std::unexpected(Error::from(data.error()));
    auto bytes = plain_bytes(std::move(*data));
    if (!bytes) co_return bytes;
    if (!bytes->empty()) co_await tee_populate(populate, clamp_offset(offset), *bytes);
    if (!rest_fill && !detached) co_await fill_rest_if_random(handle, request, populate);
    co_return bytes;
}

FsTask<S3Filesystem::Followed> S3Filesystem::follow_version(std::uint64_t ino, SharedFileHandle handle,
                                                            handles::SharedReader used,
                                                            SharedPopulateSlot populate,
                                                            std::uint64_t offset, std::uint32_t size,
                                                            bool failed) {
    // An unlink or a rename over the file may have pointed the handle elsewhere meanwhile.
    auto moved = co_await moved_since(handle, used);
    if (moved.copy) {
        auto read = co_await read_local_copy(*this, std::move(moved.copy), offset, size);
        if (!read) co_return std::unexpected(std::move(read.error()));
        co_return Followed(std::move(*read));
    }
    if (moved.reader) co_return Followed(std::move(moved.reader));
    auto refreshed = co_await refresh_read_request(ino);
    if (!refreshed && refreshed.error().to_errno() == ESTALE) {
        // The version is gone from the store and the name is another client's: this open's
        // version may still be in this mount's cache, which serves its reads from now on.
        auto kept = co_await read_cached_version(*this, used, offset, size);
        if (kept) {
            if (!*kept) co_return std::unexpected(std::move(kept->error()));
            auto state = co_await handle->state.lock();
            if (auto* reader = std::get_if<FileHandleState::Read>(&state->v); reader && reader->request == used)
                reader->from_cache = used;
            co_return Followed(std::move(**kept));
        }
    }
    if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
    if (failed) {
        ORVEK_WARN(kTarget, "object replaced or renamed under an open handle; re-reading it where it is now",
                   {{"ino", ino},
                    {"offset", offset},
                    {"size", size},
                    {"new_key", refreshed->first.key()},
                    {"new_etag", refreshed->first.etag().as_str()}});
    }
    {
        auto fill = co_await populate->lock();
        fill->reset();
    }
    auto fresh = fresh_reader(prefetcher, handle->location, *refreshed);
    co_return Followed(co_await install_reader(handle, used, std::move(fresh)));
}

FsTask<std::optional<Bytes>> S3Filesystem::read_through_active_writer(std::uint64_t ino, std::int64_t offset,
                                                                      std::uint32_t size) {
    const auto writer_fh = metablock->active_writer(ino);
    if (!writer_fh) co_return std::optional<Bytes>{};
    auto writer = file_handles.get(*writer_fh);
    if (!writer) co_return std::optional<Bytes>{};
    auto state = co_await (*writer)->state.lock();
    auto* write = std::get_if<FileHandleState::Write>(&state->v);
    auto* staged = write ? std::get_if<UploadState::Staged>(&write->state.v) : nullptr;
    if (!staged) co_return std::optional<Bytes>{};
    std::vector<std::uint8_t> buf(size);
    auto n = co_await staged->request->read(clamp_offset(offset), buf);
    if (!n) co_return std::unexpected(detail::with_source(EIO, "read through active writer failed", std::move(n.error())));
    buf.resize(std::min<std::size_t>(*n, size));
    co_return std::optional<Bytes>(Bytes::from_vector(std::move(buf)));
}

FsTask<Bytes> S3Filesystem::read_committed_object(std::uint64_t ino, std::int64_t offset, std::uint32_t size) {
    auto lookup = co_await metablock->getattr(ino, false);
    if (!lookup) co_return std::unexpected(Error::from(lookup.error()));
    if (!lookup->location)
        co_return std::unexpected(Error::from(metablock::InodeError::operation_not_supported_on_synthetic_inode(ino)));
    const auto start = clamp_offset(offset);
    const auto object_size = lookup->stat().size;
    if (start >= object_size) co_return Bytes{};
    auto id = object_id_of(*lookup);
    if (!id) co_return std::unexpected(Error(EIO, "committed object has no E-Tag"));
    auto local = co_await read_cached_version(*this, *id, object_size, start, size);
    if (local) co_return std::move(*local);
    auto reader = prefetcher.prefetch(lookup->location->bucket_name(), *id, object_size);
    auto data = co_await reader.read(start, size);
    if (!data) co_return std::unexpected(Error::from(data.error()));
    co_return plain_bytes(std::move(*data));
}

FsTask<std::pair<ObjectId, std::uint64_t>> S3Filesystem::refresh_read_request(std::uint64_t ino) {
    auto lookup = co_await metablock->getattr(ino, true);
    if (!lookup) co_return std::unexpected(Error::from(lookup.error()));
    if (!lookup->location)
        co_return std::unexpected(Error::from(metablock::InodeError::operation_not_supported_on_synthetic_inode(ino)));
    auto id = object_id_of(*lookup);
    if (!id) co_return std::unexpected(Error(ESTALE, "replaced object has no E-Tag"));
    co_return std::pair(std::move(*id), lookup->stat().size);
}

}  // namespace orvek_fs::fs
