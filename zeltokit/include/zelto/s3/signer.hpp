#pragma once
// AWS Signature Version 4: request signatures with a cached signing key, chunk and trailer
// signatures of aws-chunked bodies, and a standalone signer for non-S3 requests.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvek_base/bytes.hpp"
#include "zelto/s3/multimap_ext.hpp"
#include "zelto/s3/types/typed_parameters.hpp"
#include "zelto/s3/utils.hpp"

namespace zelto::s3 {
class SegmentedBytes;
}

namespace zelto::s3::signer {

using types::Region;
using utils::UtcTime;

using SigningKey = std::shared_ptr<const std::array<std::uint8_t, 32>>;

// One remembered signing key; never holds the secret itself.
class SigningKeyCache {
public:
    SigningKey get(std::string_view secret_key, UtcTime date, const Region& region, std::string_view service);
    // Number of keys derived so far (diagnostics and tests).
    std::uint64_t derivations() const noexcept { return derivations_.load(); }

private:
    mutable std::shared_mutex mu_;
    SigningKey key_;
    std::array<std::uint8_t, 32> secret_digest_{};
    std::string date_str_;
    std::string region_;
    std::string service_;
    std::atomic<std::uint64_t> derivations_{0};
};

struct ChunkSigningContext {
    SigningKey signing_key;
    std::string date_time;
    std::string scope;
    std::string seed_signature;
};

std::array<std::uint8_t, 32> hmac_hash(std::span<const std::uint8_t> key, std::string_view data);
std::string hmac_hash_hex(std::span<const std::uint8_t> key, std::string_view data);
std::array<std::uint8_t, 32> compute_signing_key(std::string_view secret_key, std::string_view date_str,
                                                 std::string_view region, std::string_view service);
std::string sha256_hash_sb(std::shared_ptr<const SegmentedBytes> sb);

std::string get_scope(UtcTime date, const Region& region, std::string_view service);
std::string get_canonical_request(std::string_view method, std::string_view uri, std::string_view query_string,
                                  std::string_view canonical_headers, std::string_view signed_headers,
                                  std::string_view content_sha256);
std::string get_string_to_sign(UtcTime date, std::string_view scope, std::string_view canonical_request_hash);

// The pieces of one signature, for diagnostics and tests.
struct SignatureParts {
    std::string canonical_request;
    std::string string_to_sign;
    std::string signature;
    std::string authorization;
    ChunkSigningContext context;
};
SignatureParts compute_signature(SigningKeyCache& cache, std::string_view service, std::string_view method,
                                 std::string_view uri, const Region& region, const Multimap& headers,
                                 const Multimap& query, std::string_view access_key, std::string_view secret_key,
                                 std::string_view content_sha256, UtcTime date);

// Adds "Authorization" to `headers`.
void sign_v4_with_service_type(SigningKeyCache& cache, std::string_view service, std::string_view method,
                               std::string_view uri, const Region& region, Multimap& headers, const Multimap& query,
                               std::string_view access_key, std::string_view secret_key,
                               std::string_view content_sha256, UtcTime date);
ChunkSigningContext sign_v4_with_service_type_and_context(SigningKeyCache& cache, std::string_view service,
                                                          std::string_view method, std::string_view uri,
                                                          const Region& region, Multimap& headers,
                                                          const Multimap& query, std::string_view access_key,
                                                          std::string_view secret_key, std::string_view content_sha256,
                                                          UtcTime date);

std::string sign_chunk(const SigningKey& key, std::string_view date_time, std::string_view scope,
                       std::string_view previous_signature, std::string_view chunk_hash);
std::string sign_trailer(const SigningKey& key, std::string_view date_time, std::string_view scope,
                         std::string_view last_chunk_signature, std::string_view trailer_hash);

struct SignRequestOptions {
    std::string service;
    std::string method;
    std::string host;
    std::string path;  // the canonical URI exactly as sent
    Region region;
    Multimap query_params;
    Multimap extra_headers;
    std::string payload_sha256;
    UtcTime date;
};

// Signs requests that are not S3 operations (Memory API, token service).
class RequestSigner {
public:
    RequestSigner(std::string access_key, std::string secret_key, std::optional<std::string> session_token);
    // The headers to send: the extra headers plus Host, X-Amz-Date, X-Amz-Content-SHA256,
    // X-Amz-Security-Token (with a token) and Authorization.
    Multimap sign(SignRequestOptions options) const;
    const std::string& access_key() const noexcept { return access_key_; }
    // Names the access key only; the secret key and the session token show as "<redacted>".
    std::string debug_string() const;
    std::uint64_t key_derivations() const noexcept { return cache_->derivations(); }

private:
    std::string access_key_;
    std::string secret_key_;
    std::optional<std::string> session_token_;
    std::shared_ptr<SigningKeyCache> cache_;
};

}  // namespace zelto::s3::signer
