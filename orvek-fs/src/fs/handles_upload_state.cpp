// When a writer's staged file is uploaded: writes go to the staging file, fsync makes it
// durable, the opening process's flush uploads it (or leaves a lazy upload to the inode layer
// when nothing changed), and whatever is left is uploaded when the hook runs at release.

#include <cerrno>

#include <sys/stat.h>

#include "fs/handles.hpp"
#include "orvek_base/log.hpp"
#include "orvek_base/text.hpp"
#include "orvek_fs/metablock.hpp"
#include "orvek_fs/superblock/lost_and_found.hpp"

namespace orvek_fs::fs::handles {

namespace asio = boost::asio;
using orvek_base::log::Display;
using orvek_base::log::Level;

namespace {

constexpr std::string_view kTarget = "orvek_fs::fs::handles";

Error aborted(const std::string& key_text, std::int32_t errno_value) {
    return Error(errno_value, "upload already aborted for key " + key_text, Level::Warn);
}

// The error of a write that ends the handle's upload. A failure that is worth retrying
// elsewhere (EAGAIN, a backfill that met a transient store failure) is final here: the handle
// never writes again, so it answers EIO rather than inviting retries that cannot succeed.
Error upload_ended(const upload::UploadError& e) {
    auto error = Error::from(e);
    if (error.to_errno() != EAGAIN) return error;
    return Error(EIO, error.message(), error.level(), error.shared_source(), error.metadata());
}

// A file whose bytes did not change but whose attributes did has them stored at its close, as
// a written file has its bytes.
asio::awaitable<bool> attributes_changed(SharedMetablock metablock, std::uint64_t ino,
                                         upload::StagedUploadRequest& request) {
    auto attrs = co_await metablock->getattr(ino, false);
    if (!attrs) co_return false;
    request.update_attributes(attrs->stat());
    co_return request.attributes_changed();
}

}  // namespace

Error UploadState::cannot_write(const SharedFileHandle& handle) const {
    if (std::holds_alternative<Completed>(v))
        return Error(EIO, "upload already completed for key " + handle->location.to_string(), Level::Warn);
    if (auto* failed = std::get_if<Failed>(&v)) return aborted(handle->location.to_string(), failed->errno_value);
    // A pending writer is promoted or joined before it writes.
    return Error(EIO, "a pending writer cannot write before it is promoted for key " + handle->location.to_string(),
                 Level::Warn);
}

asio::awaitable<std::expected<std::uint32_t, Error>> UploadState::write(SharedMetablock metablock,
                                                                       SharedFileHandle handle, std::int64_t offset,
                                                                       orvek_base::Bytes data, std::uint64_t fh) {
    const std::uint64_t start = offset < 0 ? 0 : static_cast<std::uint64_t>(offset);
    if (auto* staged = std::get_if<Staged>(&v)) {
        auto written = co_await staged->request->write(start, std::move(data));
        if (written) {
            auto extended = co_await metablock->extend_file_size(handle->ino, start + *written);
            if (!extended) co_return std::unexpected(Error::from(extended.error()));
            co_return static_cast<std::uint32_t>(*written);
        }
        auto& e = written.error();
        if (e.kind() == upload::UploadError::Kind::NoSpace) {
            // The handle stays writable: a smaller write, a truncate or a close may follow.
            co_return std::unexpected(Error(ENOSPC,
                                            "no room under the local directory's size cap for key " +
                                                handle->location.to_string(),
                                            Level::Warn));
        }
        auto error = upload_ended(e);
        // The staged bytes stay with the handle until it is released.
        v = Failed{error.to_errno(), std::move(staged->request)};
        co_await finish_on_error(std::move(metablock), handle->location, handle->ino, fh);
        co_return std::unexpected(std::move(error));
    }
    co_return std::unexpected(cannot_write(handle));
}

asio::awaitable<std::expected<std::uint32_t, Error>> UploadState::note_changed_in_place(SharedFileHandle handle,
                                                                                       const orvek_base::File& copy) {
    if (auto* staged = std::get_if<Staged>(&v)) {
        struct stat a {}, b {};
        if (::fstat(copy.fd(), &a) != 0 || ::fstat(staged->request->staging_file().fd(), &b) != 0)
            co_return std::unexpected(Error(EIO, "cannot tell which file a mapping wrote", Level::Warn));
        if (a.st_dev != b.st_dev || a.st_ino != b.st_ino) co_return 0u;
        co_await staged->request->note_changed_in_place();
        co_return 1u;
    }
    co_return std::unexpected(cannot_write(handle));
}

asio::awaitable<std::expected<std::uint32_t, Error>> UploadState::write_or_note(SharedMetablock metablock,
                                                                               SharedFileHandle handle, bool append,
                                                                               std::int64_t offset, orvek_base::Bytes data,
                                                                               std::uint64_t fh,
                                                                               const orvek_base::File* in_place) {
    if (in_place) co_return co_await note_changed_in_place(std::move(handle), *in_place);
    const auto at = append ? static_cast<std::int64_t>(next_write_offset(static_cast<std::uint64_t>(offset))) : offset;
    co_return co_await write(std::move(metablock), std::move(handle), at, std::move(data), fh);
}

asio::awaitable<std::expected<void, Error>> UploadState::commit(SharedFileHandle handle) {
    if (auto* staged = std::get_if<Staged>(&v)) {
        auto synced = co_await staged->request->sync_staging();
        if (!synced)
            co_return std::unexpected(
                Error(EIO, "fsync of staging file failed", Level::Warn, orvek_base::share_error(synced.error())));
        co_return std::expected<void, Error>{};
    }
    if (auto* failed = std::get_if<Failed>(&v))
        co_return std::unexpected(aborted(handle->location.to_string(), failed->errno_value));
    co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<void, Error>> UploadState::complete(SharedMetablock metablock, SharedFileHandle handle,
                                                                bool stores, std::uint64_t fh) {
    if (auto* staged = std::get_if<Staged>(&v)) {
        // A close that does not store leaves the upload to a later close or the release.
        if (!stores) co_return std::expected<void, Error>{};
        if (staged->request->is_dirty() || staged->request->is_synced() ||
            co_await attributes_changed(metablock, handle->ino, *staged->request)) {
            auto request = std::move(staged->request);
            v = Completed{};
            auto done = co_await complete_staged(metablock, handle->location, handle->ino, std::move(request), fh);
            if (done.result) co_return std::expected<void, Error>{};
            auto error = Error::from(done.result.error());
            v = Failed{error.to_errno(), std::move(done.retained)};
            co_return std::unexpected(std::move(error));
        }
        metablock::PendingUploadHook hook(metablock, handle, fh);
        auto attached = co_await metablock->flush_writer(handle->ino, fh, std::move(hook));
        if (!attached) co_return std::unexpected(Error::from(attached.error()));
        co_return std::expected<void, Error>{};
    }
    if (auto* failed = std::get_if<Failed>(&v))
        co_return std::unexpected(
            aborted(orvek_base::text::quote(handle->location.full_key().as_str()), failed->errno_value));
    co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<std::optional<Lookup>, InodeError>> UploadState::complete_pending_upload(
    SharedMetablock metablock, std::uint64_t ino, S3Location key, std::uint64_t fh) {
    auto* staged = std::get_if<Staged>(&v);
    if (staged == nullptr) co_return std::optional<Lookup>{};
    auto request = std::move(staged->request);
    v = Completed{};
    auto done = co_await complete_staged(std::move(metablock), std::move(key), ino, std::move(request), fh);
    if (!done.result) {
        v = Failed{Error::from(done.result.error()).to_errno(), std::move(done.retained)};
        co_return std::unexpected(std::move(done.result.error()));
    }
    co_return std::optional<Lookup>(std::move(*done.result));
}

asio::awaitable<UploadState::StagedCompletion> UploadState::complete_staged(
    SharedMetablock metablock, S3Location key, std::uint64_t ino, std::unique_ptr<upload::StagedUploadRequest> upload,
    std::uint64_t fh) {
    auto full_key = key.full_key().as_str();
    const bool orphaned = co_await metablock->is_orphaned(ino);
    std::optional<std::string> aside;
    if (orphaned && upload->is_dirty()) aside = co_await metablock->key_aside(ino);
    if (orphaned && !aside) {
        ORVEK_DEBUG(kTarget, "inode unlinked while open; discarding staged upload", {{"key", full_key}});
        upload.reset();
        auto finished = co_await metablock->finish_writing(ino, fh, std::nullopt);
        co_return StagedCompletion{std::move(finished), nullptr};
    }
    if (aside) {
        // Another client's version took the name: what this open wrote over the version it
        // replaced is kept in the lost-and-found, never stored over the newer one. The old
        // bytes it lacks are fetched before the key moves: from the name's key, or from this
        // mount's cache entry of that version once the store no longer has it. Without them,
        // what it wrote is kept as it is, under a key that says which bytes of the file it holds.
        if (auto whole = co_await upload->ensure_materialized(); !whole) {
            // The file is cut to what was written, its first bytes up to where the old ones start.
            const auto lacking = upload->deferred();
            upload::UploadResult<void> settled = std::unexpected(std::move(whole.error()));
            if (lacking && lacking->owned_hwm > 0) settled = co_await upload->truncate(lacking->owned_hwm);
            if (!settled) {
                ORVEK_ERROR(kTarget, "what was written over another client's version cannot be kept aside; nothing is kept",
                            {{"ino", ino}, {"key", full_key}, {"e", Display{orvek_base::chain_string(settled.error())}}});
                auto error = orvek_base::share_error(std::move(settled.error()));
                co_await finish_on_error(metablock, key, ino, fh);
                co_return StagedCompletion{
                    std::unexpected(InodeError::upload_error(std::move(error), key.bucket_name(), full_key)),
                    std::move(upload)};
            }
            aside = superblock::lost_and_found::partial_key(*aside, lacking->owned_hwm, lacking->existing_size);
        }
        upload->shared_key()->set(*aside);
        full_key = *aside;
    }
    // The object gets the attributes the file has now.
    if (auto attrs = co_await metablock->getattr(ino, false)) upload->update_attributes(attrs->stat());
    // A look while the store takes it must not count this version as another client's.
    if (!aside) co_await metablock->storing_own_version(ino);
    auto outcome = co_await upload->complete();
    if (!outcome) {
        if (aside)
            ORVEK_ERROR(kTarget,
                        "what was written over another client's version could not be kept aside; nothing is kept, "
                        "and the staging file goes when the file is released",
                        {{"ino", ino}, {"key", key.full_key().as_str()}, {"staging_path", upload->staging_path().string()}});
        auto error = orvek_base::share_error(std::move(outcome.error()));
        co_await finish_on_error(metablock, key, ino, fh);
        co_return StagedCompletion{std::unexpected(InodeError::upload_error(std::move(error), key.bucket_name(), full_key)),
                                   std::move(upload)};
    }
    // Named once it exists.
    if (aside)
        ORVEK_ERROR(kTarget, "what was written would overwrite another client's version; it is kept aside",
                    {{"ino", ino}, {"key", key.full_key().as_str()}, {"aside", *aside}});
    upload.reset();
    if (!*outcome) {
        ORVEK_DEBUG(kTarget, "staged file not dirty, no put required", {{"key", full_key}});
        auto finished = co_await metablock->finish_writing_unchanged(ino, fh);
        co_return StagedCompletion{std::move(finished), nullptr};
    }
    auto etag = (*outcome)->result.etag;
    ORVEK_DEBUG(kTarget, "staged put succeeded", {{"etag", etag.as_str()}, {"key", full_key}, {"size", (*outcome)->size}});
    // A store that did not name the new version: the attributes are asked of it again.
    std::optional<orvek_client::object_client::ETag> named;
    if (!etag.empty()) named = std::move(etag);
    // A version kept aside is none of the record's.
    if (aside) named.reset();
    auto finished = co_await metablock->finish_writing(ino, fh, std::move(named));
    co_return StagedCompletion{std::move(finished), nullptr};
}

asio::awaitable<void> UploadState::finish_on_error(SharedMetablock metablock, S3Location key, std::uint64_t ino,
                                                   std::uint64_t fh) {
    auto r = co_await metablock->finish_writing(ino, fh, std::nullopt);
    if (!r) {
        ORVEK_ERROR(kTarget, "error updating the inode status",
                    {{"err", Display{r.error().to_string()}}, {"key", key.full_key().as_str()}});
    }
}

}  // namespace orvek_fs::fs::handles
