/*
 * Signs S3 requests, and the chunks and trailers of streamed bodies, with AWS Signature Version 4.
 * RequestSigner::sign sets the headers to be covered, compute_signature builds the canonical
 * request, the string to sign and the signature, and the result is added as the Authorization
 * header. The signing key comes from SigningKeyCache, which keeps the last one stored. The
 * ChunkSigningContext carries key, date, scope and signature, the values from which sign_chunk and
 * sign_trailer continue.
 */
#include "zelto/s3/signer.hpp"

#include <mutex>

#include "orvek_base/checksums.hpp"
#include "orvek_base/text.hpp"
#include "zelto/s3/segmented_bytes.hpp"

namespace zelto::s3::signer {

namespace cs = orvek_base::checksums;

std::array<std::uint8_t, 32> hmac_hash(std::span<const std::uint8_t> key, std::string_view data) {
    return cs::hmac_sha256(key, cs::as_span(data));
}

std::string hmac_hash_hex(std::span<const std::uint8_t> key, std::string_view data) {
    return cs::hex_encode(hmac_hash(key, data));
}

// The result of one HMAC is the key of the next, so the order date, region, service,
// "aws4_request" cannot change. The key is therefore good for that one date, region and service.
std::array<std::uint8_t, 32> compute_signing_key(std::string_view secret_key, std::string_view date_str,
                                                 std::string_view region, std::string_view service) {
    std::string k0 = "AWS4";
    k0 += secret_key;
    auto k1 = hmac_hash(cs::as_span(k0), date_str);
    auto k2 = hmac_hash(k1, region);
    auto k3 = hmac_hash(k2, service);
    return hmac_hash(k3, "aws4_request");
}

// Holds a single key: a call with another secret, date, region or service replaces it. A hit needs
// just the shared lock, so concurrent readers do not wait for each other.
SigningKey SigningKeyCache::get(std::string_view secret_key, UtcTime date, const Region& region,
                                std::string_view service) {
    std::string date_str = utils::to_signer_date(date);
    // The cache keeps and compares a digest of the secret, not the secret itself.
    auto digest = cs::sha256(cs::as_span(secret_key));
    {
        std::shared_lock lk(mu_);
        if (key_ && date_str_ == date_str && region_ == region.as_str() && service_ == service && secret_digest_ == digest)
            return key_;
    }
    // Derived outside the lock, so two threads that miss together may both derive; for equal
    // inputs the keys are equal, and the later store stays. A replaced key lives on through the
    // shared_ptr of whoever still holds it.
    auto key = std::make_shared<const std::array<std::uint8_t, 32>>(
        compute_signing_key(secret_key, date_str, region.as_str(), service));
    derivations_.fetch_add(1);
    std::unique_lock lk(mu_);
    key_ = key;
    secret_digest_ = digest;
    date_str_ = std::move(date_str);
    region_ = region.as_str();
    service_ = service;
    return key;
}

// A null pointer hashes like an empty body. The segments are fed in turn, so the result equals the
// hash of one contiguous buffer.
std::string sha256_hash_sb(std::shared_ptr<const SegmentedBytes> sb) {
    cs::StreamingDigest d(cs::DigestAlgorithm::Sha256);
    if (sb)
        for (const auto& b : *sb) d.update(b.span());
    return cs::hex_encode(d.finalize());
}

std::string get_scope(UtcTime date, const Region& region, std::string_view service) {
    return fmt::format("{}/{}/{}/aws4_request", utils::to_signer_date(date), region.as_str(), service);
}

// The double newline ends the last header line and adds the empty line the standard wants, so
// canonical_headers has to come without a trailing newline.
std::string get_canonical_request(std::string_view method, std::string_view uri, std::string_view query_string,
                                  std::string_view canonical_headers, std::string_view signed_headers,
                                  std::string_view content_sha256) {
    return fmt::format("{}\n{}\n{}\n{}\n\n{}\n{}", method, uri, query_string, canonical_headers, signed_headers,
                       content_sha256);
}

std::string get_string_to_sign(UtcTime date, std::string_view scope, std::string_view canonical_request_hash) {
    return fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", utils::to_amz_date(date), scope, canonical_request_hash);
}

// The signed headers have to be final at this point: changing one of them afterwards breaks the
// signature, and one added later is not covered by it.
SignatureParts compute_signature(SigningKeyCache& cache, std::string_view service, std::string_view method,
                                 std::string_view uri, const Region& region, const Multimap& headers,
                                 const Multimap& query, std::string_view access_key, std::string_view secret_key,
                                 std::string_view content_sha256, UtcTime date) {
    SignatureParts p;
    std::string scope = get_scope(date, region, service);
    auto ch = headers.get_canonical_headers();
    p.canonical_request = get_canonical_request(method, uri, query.get_canonical_query_string(), ch.canonical_headers,
                                                ch.signed_headers, content_sha256);
    p.string_to_sign = get_string_to_sign(date, scope, utils::sha256_hash(p.canonical_request));
    auto key = cache.get(secret_key, date, region, service);
    p.signature = hmac_hash_hex(*key, p.string_to_sign);
    p.authorization = fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}", access_key, scope,
                                  ch.signed_headers, p.signature);
    // Comes last because key and scope, both used above, are moved away here; the signature is
    // copied, as p keeps its own.
    p.context = ChunkSigningContext{std::move(key), utils::to_amz_date(date), std::move(scope), p.signature};
    return p;
}

void sign_v4_with_service_type(SigningKeyCache& cache, std::string_view service, std::string_view method,
                               std::string_view uri, const Region& region, Multimap& headers, const Multimap& query,
                               std::string_view access_key, std::string_view secret_key,
                               std::string_view content_sha256, UtcTime date) {
    (void)sign_v4_with_service_type_and_context(cache, service, method, uri, region, headers, query, access_key,
                                                secret_key, content_sha256, date);
}

ChunkSigningContext sign_v4_with_service_type_and_context(SigningKeyCache& cache, std::string_view service,
                                                          std::string_view method, std::string_view uri,
                                                          const Region& region, Multimap& headers,
                                                          const Multimap& query, std::string_view access_key,
                                                          std::string_view secret_key, std::string_view content_sha256,
                                                          UtcTime date) {
    auto p = compute_signature(cache, service, method, uri, region, headers, query, access_key, secret_key,
                               content_sha256, date);
    // Can be added only now, since its value contains the signature computed over the other
    // headers.
    headers.add("Authorization", std::move(p.authorization));
    return std::move(p.context);
}

// The previous signature is part of the signed text, which ties the chunks to their order; the
// first chunk continues from the request's own signature. The empty-body hash is a fixed line of
// the standard's chunk format.
std::string sign_chunk(const SigningKey& key, std::string_view date_time, std::string_view scope,
                       std::string_view previous_signature, std::string_view chunk_hash) {
    return hmac_hash_hex(*key, fmt::format("AWS4-HMAC-SHA256-PAYLOAD\n{}\n{}\n{}\n{}\n{}", date_time, scope,
                                           previous_signature, utils::EMPTY_SHA256, chunk_hash));
}

// Continues the chain from the last chunk's signature; unlike the chunk text, this one has no
// empty-hash line.
std::string sign_trailer(const SigningKey& key, std::string_view date_time, std::string_view scope,
                         std::string_view last_chunk_signature, std::string_view trailer_hash) {
    return hmac_hash_hex(*key, fmt::format("AWS4-HMAC-SHA256-TRAILER\n{}\n{}\n{}\n{}", date_time, scope,
                                           last_chunk_signature, trailer_hash));
}

// The cache sits behind a shared_ptr, which lets the const sign() update it.
RequestSigner::RequestSigner(std::string access_key, std::string secret_key, std::optional<std::string> session_token)
    : access_key_(std::move(access_key)),
      secret_key_(std::move(secret_key)),
      session_token_(std::move(session_token)),
      cache_(std::make_shared<SigningKeyCache>()) {}

// Prints the access key, but masks the secret and shows of the session token just whether there is
// one.
std::string RequestSigner::debug_string() const {
    return fmt::format("RequestSigner {{ access_key: {}, secret_key: \"<redacted>\", session_token: {} }}",
                       orvek_base::text::quote(access_key_), session_token_ ? "\"<redacted>\"" : "none");
}

Multimap RequestSigner::sign(SignRequestOptions o) const {
    Multimap headers = std::move(o.extra_headers);
    // Copies supplied by the caller go first, in whatever letter case, or they would be signed
    // next to the values set below. The token header is removed even when this signer has no token
    // to put in its place.
    for (std::string_view h : {"Host", "X-Amz-Date", "X-Amz-Content-SHA256", "X-Amz-Security-Token"})
        headers.remove_ignore_case(h);
    headers.add("Host", o.host);
    // The date and the payload hash sent here have to be the same ones passed to the signing call
    // below, because the server recomputes the signature from the headers it receives.
    headers.add("X-Amz-Date", utils::to_amz_date(o.date));
    headers.add("X-Amz-Content-SHA256", o.payload_sha256);
    if (session_token_) headers.add("X-Amz-Security-Token", *session_token_);
    sign_v4_with_service_type(*cache_, o.service, o.method, o.path, o.region, headers, o.query_params, access_key_,
                              secret_key_, o.payload_sha256, o.date);
    return headers;
}

}  // namespace zelto::s3::signer
