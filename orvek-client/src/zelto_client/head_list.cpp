// HEAD of an object and one page of a listing.

#include <fmt/format.h>

#include "head_object.hpp"
#include "headers.hpp"
#include "inner.hpp"
#include "send.hpp"
#include "orvek_base/log.hpp"
#include "orvek_base/parse.hpp"
#include "orvek_base/text.hpp"
#include "orvek_base/time_fmt.hpp"
#include "zelto/s3/builders/get_object.hpp"
#include "zelto/s3/builders/list_objects.hpp"

namespace orvek_client::zelto_client {

namespace s3 = zelto::s3;
namespace tf = orvek_base::time_fmt;

namespace {

// The page size a listing may ask for.
constexpr std::size_t kMaxPageSize = 1000;

using HeadResult = oc::Result<oc::HeadObjectResult, oc::HeadObjectError>;

// The source time header wins over Last-Modified by presence alone. When it is there but its value
// is not text, the result is no time at all; Last-Modified is not tried as a second choice.
std::optional<zelto::s3::utils::UtcTime> head_time(const Multimap& headers) {
    if (headers.get_ignore_case("X-Zelto-Source-Mtime")) {
        auto v = header_text(headers, "X-Zelto-Source-Mtime");
        if (!v) return std::nullopt;
        return tf::parse_rfc3339(*v);
    }
    if (headers.get_ignore_case("Last-Modified")) {
        auto v = header_text(headers, "Last-Modified");
        if (!v) return std::nullopt;
        return tf::parse_http_date(*v);
    }
    return std::nullopt;
}

// The user metadata of a HEAD answer; empty as a whole when any value is not text.
oc::Metadata head_metadata(const Multimap& headers) {
    oc::Metadata out;
    // Header names match without regard to case. The prefix is 11 characters long, so
    // "x-amz-meta-owner" is stored under "owner"; when a name carries several values, the last one
    // stays.
    for (const auto& [name, values] : headers) {
        if (!orvek_base::text::starts_with_ignore_case(name, "x-amz-meta-")) continue;
        for (const auto& v : values) {
            if (!is_text(v)) return {};
            out.insert_or_assign(name.substr(11), v);
        }
    }
    return out;
}

}  // namespace

// Sends a single HEAD and turns its headers into a result. Size and tag are required and their
// absence is an error, while time, content type and checksums may be missing. head_object_impl
// wraps this in the retry loop.
asio::awaitable<HeadResult> head_object_once(S3Client client, std::string bucket, std::string key, bool checksum_mode) {
    using E = oc::ObjectClientError<oc::HeadObjectError>;
    // A name that fails validation cannot belong to an existing object, so the answer is NotFound
    // and no request goes out.
    if (!s3::types::BucketName::make(bucket) || !s3::types::ObjectKey::make(key))
        co_return std::unexpected(E(oc::HeadObjectError::NotFound));
    auto builder = client.stat_object(bucket, key);
    if (!builder) co_return std::unexpected(E(oc::HeadObjectError::NotFound));
    builder->enable_checksum = checksum_mode;
    auto sending = send_checked(std::move(*builder));
    auto sent = co_await std::move(sending);
    if (!sent) {
        // A missing bucket and a missing key both become NotFound, so callers cannot tell them
        // apart from this result. Other store errors keep the general mapping of client_err.
        co_return std::unexpected(map_send_error<oc::HeadObjectError>(std::move(sent.error()), [](const ZeltoError& e) {
            using K = ZeltoErrorCode::Kind;
            if (has_code(e, K::NoSuchBucket) || has_code(e, K::NoSuchKey)) return E(oc::HeadObjectError::NotFound);
            return client_err<oc::HeadObjectError>(e);
        }));
    }
    const Multimap& h = sent->headers;
    // A size or a tag the answer does not give is no size 0 and no empty tag: callers would
    // take them for an empty object or an object whose version cannot be told.
    std::optional<std::uint64_t> size;
    if (auto length = header_text(h, "Content-Length"))
        if (auto n = orvek_base::parse::parse_u64(*length)) size = *n;
    // Reached when the length is absent, is not text or does not parse as an unsigned number. A
    // header of "0" parses, so a truly empty object passes.
    if (!size) co_return std::unexpected(internal_text<oc::HeadObjectError>("HEAD answer without a usable Content-Length"));
    auto etag = s3::response::etag_from_headers(h);
    if (!etag) co_return std::unexpected(internal_text<oc::HeadObjectError>("HEAD answer without an ETag"));
    oc::HeadObjectResult r;
    r.size = *size;
    // Unlike size and tag, an absent time does not fail the call; it is handed on as it is.
    r.last_modified = to_offset_datetime(head_time(h));
    r.etag = oc::ETag::from(etag->as_str());
    r.object_metadata = head_metadata(h);
    r.content_type = header_text(h, "Content-Type");
    if (checksum_mode) r.checksum = read_checksums(h);
    co_return r;
}

// Runs head_object_once under the client's retry settings. The trace stands before the retry, so
// repeated attempts do not write it again.
asio::awaitable<HeadResult> head_object_impl(Inner inner, std::string bucket, std::string key,
                                             oc::HeadObjectParams params) {
    ORVEK_TRACE(kTarget, "HeadObject", {{"bucket", bucket}, {"key", key}});
    // Only the presence of the parameter counts; whichever value it holds turns checksums on.
    const bool checksum_mode = params.checksum_mode.has_value();
    auto client = inner->client;
    // The lambda owns copies of its arguments and passes fresh copies to each attempt. Moving them
    // into the first attempt would leave empty names for the next one.
    auto heading = retry::retry(inner->retry, [=] { return head_object_once(client, bucket, key, checksum_mode); });
    co_return co_await std::move(heading);
}

namespace {

using ListResult = oc::Result<oc::ListObjectsResult, oc::ListObjectsError>;

// Fetches one page and converts it. The stream is asked once, so callers walk a long listing by
// passing next_continuation_token back in. There is no retry loop here, unlike in
// head_object_impl.
asio::awaitable<ListResult> list_objects_inner(Inner inner, std::string bucket, std::optional<std::string> token,
                                               std::string delimiter, std::size_t max_keys, std::string prefix,
                                               bool with_metadata) {
    using E = oc::ObjectClientError<oc::ListObjectsError>;
    ORVEK_TRACE(kTarget, "ListObjects",
                {{"bucket", bucket},
                 {"continuation_token", token ? orvek_base::log::Value(*token) : orvek_base::log::Value("None")},
                 {"delimiter", delimiter},
                 {"max_keys", max_keys},
                 {"prefix", prefix}});
    auto builder = inner->client.list_objects(bucket);
    // An invalid bucket name is reported as a bucket that does not exist, before anything is sent.
    if (!builder || !s3::types::BucketName::make(bucket)) co_return std::unexpected(E(oc::ListObjectsError::NoSuchBucket));
    if (!delimiter.empty()) builder->delimiter = delimiter;
    // Without a delimiter the listing is flat and runs through all levels; with one, keys behind
    // it are grouped into common prefixes.
    builder->recursive = delimiter.empty();
    if (!prefix.empty()) builder->prefix = prefix;
    // The token is moved only now because the trace above still reads it.
    builder->continuation_token = std::move(token);
    // A larger page is not an error: the store would cap it at 1000 anyway.
    if (max_keys > 0)
        builder->max_keys = s3::types::MaxKeysValue::from(static_cast<std::uint16_t>(std::min(max_keys, kMaxPageSize)));
    builder->include_user_metadata = with_metadata;
    builder->unsorted = true;
    auto pages = std::move(*builder).to_stream();
    auto first = co_await pages->next();
    // A stream that ends without a page gives an empty listing with no token, not an error.
    if (!first) co_return oc::ListObjectsResult{};
    if (!*first) {
        const auto& e = first->error();
        if (has_code(e, ZeltoErrorCode::Kind::NoSuchBucket)) co_return std::unexpected(E(oc::ListObjectsError::NoSuchBucket));
        co_return std::unexpected(client_err<oc::ListObjectsError>(e));
    }
    // Bound by reference so that the loop can move strings out of the entries; the page must not
    // be read for them afterwards.
    auto& page = **first;
    oc::ListObjectsResult out;
    for (auto& entry : page.contents) {
        // A prefix entry stands for a group of keys, so just its name is kept and it does not
        // appear among the objects.
        if (entry.is_prefix) {
            out.common_prefixes.push_back(std::move(entry.name));
            continue;
        }
        oc::ObjectInfo info;
        info.key = std::move(entry.name);
        // A listing entry without a size counts as 0 here, whereas the HEAD path refuses an answer
        // without one.
        info.size = entry.size.value_or(0);
        info.last_modified = to_offset_datetime(entry.last_modified);
        info.storage_class = std::move(entry.storage_class);
        // Tags are handed out without their outer quotes, and an entry without a tag gets the
        // empty string.
        info.etag = entry.etag ? strip_quotes(*entry.etag) : std::string();
        if (entry.access_time) info.access_time = to_offset_datetime(entry.access_time);
        if (entry.user_metadata) info.user_metadata = oc::normalize_user_metadata(*entry.user_metadata);
        info.user_tags = std::move(entry.user_tags);
        out.objects.push_back(std::move(info));
    }
    // The token is passed on only for a truncated page, so its absence tells the caller that the
    // listing is complete.
    if (page.is_truncated) out.next_continuation_token = std::move(page.next_continuation_token);
    co_return out;
}

}  // namespace

oc::Task<oc::HeadObjectResult, oc::HeadObjectError> ZeltoClient::head_object(std::string bucket, std::string key,
                                                                            oc::HeadObjectParams params) {
    // The task receives its own share of the inner record, so it does not depend on this client
    // object staying alive.
    return head_object_impl(inner_, std::move(bucket), std::move(key), params);
}

oc::Task<oc::ListObjectsResult, oc::ListObjectsError> ZeltoClient::list_objects(std::string bucket,
                                                                               std::optional<std::string> token,
                                                                               std::string delimiter,
                                                                               std::size_t max_keys, std::string prefix) {
    // The last argument leaves user metadata out of the request; list_objects_with_metadata
    // differs from this method just in that flag.
    return list_objects_inner(inner_, std::move(bucket), std::move(token), std::move(delimiter), max_keys,
                              std::move(prefix), false);
}

oc::Task<oc::ListObjectsResult, oc::ListObjectsError> ZeltoClient::list_objects_with_metadata(
    std::string bucket, std::optional<std::string> token, std::string delimiter, std::size_t max_keys,
    std::string prefix) {
    return list_objects_inner(inner_, std::move(bucket), std::move(token), std::move(delimiter), max_keys,
                              std::move(prefix), true);
}

}  // namespace orvek_client::zelto_client
