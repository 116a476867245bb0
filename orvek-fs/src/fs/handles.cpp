#include "fs/handles.hpp"

#include "orvek_base/log.hpp"
#include "fs/error.hpp"
#include "orvek_fs/metablock.hpp"

namespace orvek_fs::fs::handles {

namespace asio = boost::asio;

namespace {
constexpr const char* kTarget = "orvek_fs::fs::handles";
}

asio::awaitable<std::expected<std::optional<Lookup>, InodeError>> UploadState::complete_pending_upload(
    SharedMetablock metablock, std::uint64_t ino, S3Location key, std::uint64_t fh) {
    auto* staged = std::get_if<Staged>(&v);
    if (staged == nullptr) co_return std::optional<Lookup>{};
    auto request = std::move(staged->request);
    v = Completed{};
    auto r = co_await complete_staged(std::move(metablock), std::move(key), ino, std::move(request), fh);
    if (!r) {
        v = Failed{Error::from(r.error()).to_errno()};
        co_return std::unexpected(std::move(r.error()));
    }
    co_return std::optional<Lookup>(std::move(*r));
}

asio::awaitable<std::expected<Lookup, InodeError>> UploadState::complete_staged(
    SharedMetablock metablock, S3Location key, std::uint64_t ino, std::unique_ptr<upload::StagedUploadRequest> upload,
    std::uint64_t fh) {
    auto full_key = key.full_key().as_str();
    if (co_await metablock->is_orphaned(ino)) {
        ORVEK_DEBUG(kTarget, "inode unlinked while open; discarding staged upload", {{"key", full_key}});
        upload.reset();
        co_return co_await metablock->finish_writing(ino, fh, std::nullopt);
    }
    auto outcome = co_await upload->complete();
    upload.reset();
    if (!outcome) {
        auto error = outcome.error();
        co_await finish_on_error(metablock, key, ino, fh);
        co_return std::unexpected(InodeError::upload_error(std::move(error), key.bucket_name(), full_key));
    }
    if (!*outcome) {
        ORVEK_DEBUG(kTarget, "staged file not dirty, no put required", {{"key", full_key}});
        co_return co_await metablock->finish_writing_unchanged(ino, fh);
    }
    auto etag = (*outcome)->result.etag;
    ORVEK_DEBUG(kTarget, "staged put succeeded",
                {{"etag", etag.as_str()}, {"key", full_key}, {"size", (*outcome)->size}});
    co_return co_await metablock->finish_writing(ino, fh, std::move(etag));
}

asio::awaitable<void> UploadState::finish_on_error(SharedMetablock metablock, S3Location key, std::uint64_t ino,
                                                   std::uint64_t fh) {
    auto r = co_await metablock->finish_writing(ino, fh, std::nullopt);
    if (!r) {
        ORVEK_ERROR(kTarget, "error updating the inode status",
                    {{"err", orvek_base::log::Display{r.error().to_string()}}, {"key", key.full_key().as_str()}});
    }
}

}  // namespace orvek_fs::fs::handles
