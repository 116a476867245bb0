#pragma once
// The mount's factory of staged uploads: it holds the object client and the mount-wide upload
// settings (storage class, whole-object checksum, retry budget of whole-file uploads, the
// local object cache for reservations and write-through fills, the source of extra user
// metadata) and creates one StagedUploadRequest per writer.
//
// Thread safety: an Uploader may be shared by every task of the mount. Attach the object
// cache before the mount serves requests; requests created earlier keep what they were given.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "orvek_client/object_client.hpp"
#include "orvek_fs/object_cache/object_cache.hpp"
#include "orvek_fs/prefetch/part_stream.hpp"
#include "orvek_fs/upload/metadata_source.hpp"
#include "orvek_fs/upload/staged.hpp"

namespace orvek_fs::upload {

struct UploaderConfig {
    std::optional<std::string> storage_class;
    std::optional<oc::ChecksumAlgorithm> default_checksum_algorithm;
    std::chrono::nanoseconds retry_budget = std::chrono::seconds(60);
    SharedUploadMetadataSource metadata_source;
    // Where staging-file I/O and checksums run. Absent: a small pool of the uploader's own.
    std::optional<StagingIo> io;
    // Waits between retries; tests replace it.
    std::shared_ptr<prefetch::part_stream::Sleeper> sleeper = prefetch::part_stream::timer_sleeper();

    static UploaderConfig make() { return {}; }
    UploaderConfig& with_storage_class(std::optional<std::string> v) {
        storage_class = std::move(v);
        return *this;
    }
    UploaderConfig& with_default_checksum_algorithm(std::optional<oc::ChecksumAlgorithm> v) {
        default_checksum_algorithm = std::move(v);
        return *this;
    }
    UploaderConfig& with_retry_budget(std::chrono::nanoseconds v) {
        retry_budget = v;
        return *this;
    }
    UploaderConfig& with_metadata_source(SharedUploadMetadataSource v) {
        metadata_source = std::move(v);
        return *this;
    }
    UploaderConfig& with_io(StagingIo v) {
        io = std::move(v);
        return *this;
    }
    UploaderConfig& with_sleeper(std::shared_ptr<prefetch::part_stream::Sleeper> v) {
        sleeper = std::move(v);
        return *this;
    }
};

class Uploader {
public:
    static constexpr std::size_t kOwnIoThreads = 4;

    Uploader(oc::SharedObjectClient client, UploaderConfig config);

    void set_object_cache(SharedObjectCache cache);
    SharedObjectCache object_cache() const;
    // The metadata source's entries, or none without a source. The source may block: call it
    // off the event loops (requests get theirs on the staging I/O pool).
    Metadata extra_metadata() const;
    std::chrono::nanoseconds retry_budget() const noexcept { return config_.retry_budget; }
    const StagingIo& io() const noexcept { return io_; }
    const oc::SharedObjectClient& client() const noexcept { return client_; }

    UploadTask<std::unique_ptr<StagedUploadRequest>> start_staged_upload_empty(std::string bucket, std::string key,
                                                                               std::filesystem::path staging_dir) const;
    UploadTask<std::unique_ptr<StagedUploadRequest>> start_staged_upload_deferred_from_existing(
        std::string bucket, std::string key, std::filesystem::path staging_dir, std::uint64_t existing_size,
        std::optional<oc::ETag> etag) const;
    UploadTask<std::unique_ptr<StagedUploadRequest>> start_staged_upload_over_local_copy(
        std::string bucket, std::string key, std::filesystem::path staging_path,
        std::shared_ptr<orvek_base::File> file, std::uint64_t size, bool truncate) const;

private:
    StagingContext context() const;
    boost::asio::awaitable<void> finish(StagedUploadRequest* request) const;

    oc::SharedObjectClient client_;
    UploaderConfig config_;
    StagingIo io_;
    mutable std::mutex mu_;
    SharedObjectCache object_cache_;  // under mu_
};

}  // namespace orvek_fs::upload
