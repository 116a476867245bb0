#pragma once
// The HEAD of an object, shared by head_object and the writers that look at what they replace.

#include <string>

#include "inner.hpp"

namespace orvek_client::zelto_client {

asio::awaitable<object_client::Result<object_client::HeadObjectResult, object_client::HeadObjectError>> head_object_impl(
    Inner inner, std::string bucket, std::string key, object_client::HeadObjectParams params);
// One HEAD, not retried.
asio::awaitable<object_client::Result<object_client::HeadObjectResult, object_client::HeadObjectError>> head_object_once(
    S3Client client, std::string bucket, std::string key, bool checksum_mode);

}  // namespace orvek_client::zelto_client
