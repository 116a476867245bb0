#pragma once
// One writer's staging file and its upload, as the upload hand-off sees it: something that can
// be completed once. The upload path supplies the real request behind this interface.

#include <cstdint>
#include <expected>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "orvek_base/error.hpp"
#include "orvek_client/object_client.hpp"

namespace orvek_fs::upload {

struct StagedUploadOutcome {
    orvek_client::object_client::PutObjectResult result;
    std::uint64_t size = 0;
};

class StagedUploadRequest {
public:
    virtual ~StagedUploadRequest() = default;
    // Uploads the staging file: the result, absent when nothing needed uploading, or the
    // upload path's error. Called at most once.
    virtual boost::asio::awaitable<std::expected<std::optional<StagedUploadOutcome>, orvek_base::ErrorPtr>>
    complete() = 0;
};

}  // namespace orvek_fs::upload
