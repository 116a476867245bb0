/*
 * Turns filled-in builders for reading, probing and deleting an object into S3 requests. GetObject
 * and StatObject both start from read_headers, which can refuse before anything is built; each
 * then adds its query, and GetObject also a byte range, before passing everything to request.
 * DeleteObject checks its names itself and drives S3RequestBuilder directly. Validation failures
 * come back as the unexpected value, and because each to_s3request moves fields out of its
 * builder, a builder serves for one request.
 */
#include "zelto/s3/builders/get_object.hpp"

namespace zelto::s3::builders {

using K = ValidationErr::Kind;

std::expected<Multimap, ValidationErr> ReadOptions::read_headers(const client::S3Client& c,
                                                                 std::optional<Multimap> extra_headers) const {
    // A customer-provided key travels in the request headers, so a client without TLS is refused
    // before any header is put together.
    if (ssec && !c.is_secure()) return std::unexpected(ValidationErr::sse_tls_required(std::nullopt));
    Multimap headers = or_empty(std::move(extra_headers));
    if (match_etag) headers.add("If-Match", utils::quote_etag(*match_etag));
    if (not_match_etag) headers.add("If-None-Match", utils::quote_etag(*not_match_etag));
    if (modified_since) headers.add("If-Modified-Since", utils::to_http_header_value(*modified_since));
    if (unmodified_since) headers.add("If-Unmodified-Since", utils::to_http_header_value(*unmodified_since));
    if (ssec) headers.add_multimap(ssec->headers);
    if (enable_checksum) headers.add("X-Amz-Checksum-Mode", "ENABLED");
    return headers;
}

std::expected<S3Request, ValidationErr> GetObject::to_s3request() && {
    auto headers = read_headers(client, std::move(extra_headers));
    if (!headers) return std::unexpected(headers.error());
    // No byte range expresses an empty read.
    if (length && *length == 0)
        return std::unexpected(ValidationErr::str_error("a byte range of length 0 cannot be requested"));
    // HTTP byte ranges include both ends, hence the minus one: offset 100 with length 50 gives
    // bytes=100-149, and length 10 alone gives bytes=0-9. An offset alone leaves the end open, as
    // in bytes=100-, and with neither set no Range header is sent.
    if (length) {
        std::uint64_t start = offset.value_or(0);
        headers->add("Range", fmt::format("bytes={}-{}", start, start + *length - 1));
    } else if (offset) {
        headers->add("Range", fmt::format("bytes={}-", *offset));
    }
    Multimap query = or_empty(std::move(extra_query_params));
    if (version_id) {
        // The version is a plain string in this builder, so it must pass VersionId::make before it
        // reaches the query.
        auto v = types::VersionId::make(*version_id);
        if (!v) return std::unexpected(v.error());
        query.add("versionId", v->as_str());
    }
    return std::move(*this).request(types::Method::GET, std::move(query), std::move(*headers));
}

std::expected<S3Request, ValidationErr> StatObject::to_s3request() && {
    auto headers = read_headers(client, std::move(extra_headers));
    if (!headers) return std::unexpected(headers.error());
    Multimap query = or_empty(std::move(extra_query_params));
    if (version_id) query.add("versionId", version_id->as_str());
    return std::move(*this).request(types::Method::HEAD, std::move(query), std::move(*headers));
}

std::expected<S3Request, ValidationErr> DeleteObject::to_s3request() && {
    // Both checks look only for failure and run before any field is moved out; the request below
    // uses the builder's own bucket and key.
    if (auto r = utils::check_bucket_name(bucket.as_str(), true); !r) return std::unexpected(r.error());
    if (auto k = ObjectKey::make(object.key.as_str()); !k) return std::unexpected(k.error());
    Multimap query = or_empty(std::move(extra_query_params));
    if (object.version_id) query.add("versionId", object.version_id->as_str());
    Multimap headers = or_empty(std::move(extra_headers));
    if (match_etag) headers.add("If-Match", utils::quote_etag(*match_etag));
    if (bypass_governance_mode) headers.add("X-Amz-Bypass-Governance-Retention", "true");
    return S3RequestBuilder(std::move(client), types::Method::DELETE)
        .region(std::move(region))
        .bucket(std::move(bucket))
        .object(std::move(object.key))
        .query_params(std::move(query))
        .headers(std::move(headers))
        .build();
}

}  // namespace zelto::s3::builders
