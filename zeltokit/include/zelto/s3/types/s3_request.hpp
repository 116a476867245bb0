/*
 * Gathers what one S3 call needs and sends it. An operation fills an S3RequestBuilder, takes the
 * finished S3Request from build and awaits execute, which settles the region before sending and
 * leaves it in the request for later readers.
 */
#pragma once
// One S3 request as an operation builds it, and its execution.

#include <expected>
#include <optional>
#include <string>

#include "zelto/s3/client.hpp"

namespace zelto::s3::types {

namespace asio = boost::asio;
using client::Body;
using client::Response;
using client::S3Client;
using error::Error;
using utils::ChecksumAlgorithm;

struct S3Request {
    S3Request(S3Client c, Method m) : client(std::move(c)), method(m) {}

    S3Client client;
    Method method;
    std::optional<Region> region;
    std::optional<BucketName> bucket;
    std::optional<ObjectKey> object;
    std::optional<std::string> custom_path;
    Multimap query_params;
    Multimap headers;
    Body body;
    std::optional<ChecksumAlgorithm> trailing_checksum;
    bool use_signed_streaming = false;
    // Marks an operation for which S3 may answer 200 and still put an error document in the body,
    // as CopyObject and CompleteMultipartUpload can.
    bool expect_200_ok_with_error = false;
    // Reads "us-east-1" before execute has run, because that is what a default Region holds; the
    // value alone does not show that a region was resolved.
    Region inner_region;  // the region signed for; set by execute

    // Resolves the region, sends the request and returns the 2xx answer or the error.
    asio::awaitable<std::expected<Response, Error>> execute();
    // Being const, it can only return the region; storing it in inner_region is left to execute.
    asio::awaitable<std::expected<Region, Error>> compute_inner_region() const;
};

class S3RequestBuilder {
public:
    S3RequestBuilder(S3Client client, Method method) : r_(std::move(client), method) {}
    S3RequestBuilder& region(std::optional<Region> v) { r_.region = std::move(v); return *this; }
    S3RequestBuilder& bucket(std::optional<BucketName> v) { r_.bucket = std::move(v); return *this; }
    S3RequestBuilder& object(std::optional<ObjectKey> v) { r_.object = std::move(v); return *this; }
    S3RequestBuilder& custom_path(std::optional<std::string> v) { r_.custom_path = std::move(v); return *this; }
    S3RequestBuilder& query_params(Multimap v) { r_.query_params = std::move(v); return *this; }
    // Replaces the whole map and merges nothing, so a second call drops the headers of the first.
    S3RequestBuilder& headers(Multimap v) { r_.headers = std::move(v); return *this; }
    S3RequestBuilder& body(Body v) { r_.body = std::move(v); return *this; }
    S3RequestBuilder& trailing_checksum(std::optional<ChecksumAlgorithm> v) { r_.trailing_checksum = v; return *this; }
    S3RequestBuilder& use_signed_streaming(bool v) { r_.use_signed_streaming = v; return *this; }
    S3RequestBuilder& expect_200_ok_with_error(bool v) { r_.expect_200_ok_with_error = v; return *this; }
    // Moves the request out, so a builder yields one request and must not be built from again.
    S3Request build() { return std::move(r_); }

private:
    S3Request r_;
};

}  // namespace zelto::s3::types
