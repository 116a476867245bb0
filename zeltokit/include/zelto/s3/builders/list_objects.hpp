/*
 * Turns a bucket name and paging settings into listing requests, sent either once or as a stream
 * of pages. The three dialect structs add their own paging position to the fields of ListCommon.
 * Their send hands the builder by value to send_op, which calls to_s3request and then executes and
 * decodes. ListObjects keeps the positions of all three dialects side by side and offers only the
 * stream form, whose pages share one response type. Settings must be complete before send or
 * to_stream, as both use the builder up.
 */
#pragma once
// Object listing in three dialects (version 1 by marker, version 2 by continuation token,
// object versions by key and version markers), fetched lazily one page per pull.

#include <optional>
#include <string>

#include "zelto/http/stream.hpp"
#include "zelto/s3/builders/send.hpp"
#include "zelto/s3/response/list_objects.hpp"

namespace zelto::s3::builders {

using types::MaxKeys;
using types::MaxKeysValue;

// "delimiter", "max-keys", "prefix" and (unless disabled) "encoding-type" = "url".
void add_common_list_objects_query_params(Multimap& query_params, std::optional<std::string> delimiter,
                                          bool disable_url_encoding, std::optional<MaxKeys> max_keys,
                                          std::optional<std::string> prefix);

// Each element is a page or the error met in its place, so a consumer has to test every element
// before using it.
template <typename T>
using PageStream = zelto::http::StreamPtr<std::expected<T, Error>>;

struct ListCommon {
    ListCommon(client::S3Client c, BucketName b) : client(std::move(c)), bucket(std::move(b)) {}
    client::S3Client client;
    std::optional<Multimap> extra_headers;
    std::optional<Multimap> extra_query_params;
    std::optional<Region> region;
    BucketName bucket;
    std::optional<std::string> delimiter;
    bool disable_url_encoding = false;
    MaxKeysValue max_keys;
    std::optional<std::string> prefix;
};

struct ListObjectsV1 : ListCommon {
    using Response = response::ListObjectsV1Response;
    using ListCommon::ListCommon;
    // The inherited constructors leave out the one taking a whole ListCommon, hence this one.
    // Passing a ListObjects here keeps only its common part, so marker has to be set separately.
    explicit ListObjectsV1(ListCommon c) : ListCommon(std::move(c)) {}
    std::optional<std::string> marker;

    std::expected<S3Request, ValidationErr> to_s3request() &&;
    asio::awaitable<std::expected<Response, Error>> send() && { return send_op(std::move(*this)); }
    PageStream<Response> to_stream() &&;
};

struct ListObjectsV2 : ListCommon {
    using Response = response::ListObjectsV2Response;
    using ListCommon::ListCommon;
    explicit ListObjectsV2(ListCommon c) : ListCommon(std::move(c)) {}
    std::optional<std::string> start_after;
    // Comes from the previous page's answer and means nothing to the caller, whereas start_after
    // is an ordinary key.
    std::optional<std::string> continuation_token;
    bool fetch_owner = false;
    bool include_user_metadata = false;
    bool unsorted = false;

    std::expected<S3Request, ValidationErr> to_s3request() &&;
    asio::awaitable<std::expected<Response, Error>> send() && { return send_op(std::move(*this)); }
    PageStream<Response> to_stream() &&;
};

struct ListObjectVersions : ListCommon {
    using Response = response::ListObjectVersionsResponse;
    using ListCommon::ListCommon;
    explicit ListObjectVersions(ListCommon c) : ListCommon(std::move(c)) {}
    std::optional<std::string> key_marker;
    // Completes key_marker: a page can end among the versions of one key, so the key alone would
    // not tell where to resume.
    std::optional<std::string> version_id_marker;
    bool include_user_metadata = false;

    std::expected<S3Request, ValidationErr> to_s3request() &&;
    asio::awaitable<std::expected<Response, Error>> send() && { return send_op(std::move(*this)); }
    PageStream<Response> to_stream() &&;
};

// Picks the dialect: version 1 when asked, else object versions when asked, else version 2.
// Without a delimiter a non-recursive listing is delimited by "/".
struct ListObjects : ListCommon {
    using ListCommon::ListCommon;
    std::optional<std::string> marker;
    std::optional<std::string> start_after;
    std::optional<std::string> continuation_token;
    bool fetch_owner = false;
    bool include_user_metadata = false;
    bool unsorted = false;
    std::optional<std::string> key_marker;
    std::optional<std::string> version_id_marker;
    // With no delimiter set and this false, keys "a/1" and "a/2" come back as the one prefix "a/";
    // when true, both keys are listed.
    bool recursive = false;
    // Goes before include_versions: with both set, the listing is version 1 and shows no versions.
    bool use_api_v1 = false;
    bool include_versions = false;

    PageStream<response::ListObjectsResponse> to_stream() &&;
};

}  // namespace zelto::s3::builders
