#pragma once
// The bucket region look-up: GET of the bucket with the bare query parameter "location".

#include "zelto/s3/response.hpp"
#include "zelto/s3/types/s3_request.hpp"

namespace zelto::s3::builders {

namespace asio = boost::asio;

struct GetRegion {
    client::S3Client client;
    types::BucketName bucket;
    Multimap extra_query_params;

    types::S3Request to_s3request() const;
    asio::awaitable<std::expected<response::GetRegionResponse, error::Error>> send() const;
};

}  // namespace zelto::s3::builders
