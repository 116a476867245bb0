#pragma once
// Small shared tools of the S3 library: percent-encoding, bucket-name rules, checksum
// algorithm names, dates, tags and entity-tag quotes.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zelto/s3/error.hpp"
#include "zelto/s3/multimap_ext.hpp"

namespace zelto::s3::utils {

using error::ValidationErr;
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// Keeps A-Z a-z 0-9 - . _ ~ and writes every other byte as %XX (upper-case hex).
std::string url_encode(std::string_view text);
// As url_encode, but "/" is kept too.
std::string urlencode_object_key(std::string_view key);
// Percent-decoding of keys returned with URL encoding; the result must be UTF-8.
std::expected<std::string, ValidationErr> unescape(std::string_view text);
// key=value pairs, both sides encoded as url_encode does, joined with "&".
std::string encode_tags(const std::map<std::string, std::string>& tags);

// Returns the multimap (a new one when absent) with `key` added under an empty value.
Multimap insert(std::optional<Multimap> data, std::string_view key);

// Removes Unicode white space at both ends.
std::string trim_unicode(std::string_view s);

// Removes one double quote at each end when both ends have one.
std::string trim_quotes(std::string text);
// An entity tag as conditional headers carry it (RFC 9110): "*" and a tag already in double
// quotes as they are, any other text between double quotes; a weak tag as its strong form (a
// server or a proxy that answers with weak tags matches that). Strict servers refuse a bare tag.
std::string quote_etag(std::string_view etag);

// "%Y-%m-%dT%H:%M:%S.%3fZ"
std::string to_iso8601utc(UtcTime t);
// "%Y-%m-%dT%H:%M:%S.%3fZ" (exactly three digits) or "%Y-%m-%dT%H:%M:%SZ".
std::expected<UtcTime, ValidationErr> from_iso8601utc(std::string_view s);
// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string to_http_header_value(UtcTime t);
// "%Y%m%dT%H%M%SZ" and "%Y%m%d".
std::string to_amz_date(UtcTime t);
std::string to_signer_date(UtcTime t);
UtcTime utc_now();

// SHA-256 as 64 lower-case hex digits.
std::string sha256_hash(std::span<const std::uint8_t> data);
inline std::string sha256_hash(std::string_view data) {
    return sha256_hash(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}
inline constexpr std::string_view EMPTY_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Bucket-name rules; the lenient form unless `strict`.
std::expected<void, ValidationErr> check_bucket_name(std::string_view name, bool strict);
inline constexpr std::string_view VALID_BUCKET_NAME_STRICT_PATTERN = R"(^[a-z0-9][a-z0-9\.\-]{1,61}[a-z0-9]$)";
inline constexpr std::string_view VALID_BUCKET_NAME_PATTERN = R"(^[A-Za-z0-9][A-Za-z0-9\.\-_:]{1,61}[A-Za-z0-9]$)";

// Checksum algorithms of S3 checksum headers and trailers, in this order.
enum class ChecksumAlgorithm : std::uint8_t {
    CRC32,
    CRC32C,
    SHA1,
    SHA256,
    CRC64NVME,
    MD5,
    SHA512,
    XXHash64,
    XXHash3,
    XXHash128,
};
// "CRC32", "CRC32C", ..., "XXHASH128".
std::string_view checksum_algorithm_name(ChecksumAlgorithm a) noexcept;
// "X-Amz-Checksum-" + the name.
std::string_view checksum_header_name(ChecksumAlgorithm a) noexcept;
// Length of the base64 value of the algorithm's digest.
std::size_t checksum_value_length(ChecksumAlgorithm a) noexcept;
std::optional<ChecksumAlgorithm> parse_checksum_algorithm(std::string_view name) noexcept;

// Retention mode and copy directive texts.
enum class RetentionMode : std::uint8_t { GOVERNANCE, COMPLIANCE };
enum class Directive : std::uint8_t { Copy, Replace };
std::string_view to_string(RetentionMode m) noexcept;
std::string_view to_string(Directive d) noexcept;

}  // namespace zelto::s3::utils
