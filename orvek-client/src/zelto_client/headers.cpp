/*
 * Checks and converts header values between the store's answers and the client's own types.
 * Reading goes through header_text, so a value with unprintable bytes counts as absent, both for
 * checksums and for the version comparison. In the other direction, user metadata entries become
 * prefixed request headers. The functions keep no state between calls.
 */
#include "headers.hpp"

#include "orvek_client/object_client/etag_match.hpp"

namespace orvek_client::zelto_client {

namespace oc = orvek_client::object_client;

bool is_text(std::string_view value) noexcept {
    for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

std::string strip_quotes(std::string_view s) {
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    return std::string(s);
}

bool names_other_version(const Multimap& headers, std::string_view asked) {
    auto tag = header_text(headers, "etag");
    if (!tag) return false;
    const auto named = oc::ETag::from(*tag);
    // A tag that is empty once its quotes are gone names no version, so it is not reported as
    // another one.
    return !strip_quotes(named.as_str()).empty() && !oc::same_tag(named.as_str(), asked);
}

oc::ETag etag_from_resp(const std::expected<zelto::s3::types::ETag, ValidationErr>& etag) {
    return etag ? oc::ETag::from(etag->as_str()) : oc::ETag();
}

std::optional<Multimap> user_metadata(const oc::Metadata& metadata) {
    if (metadata.empty()) return std::nullopt;
    Multimap m;
    for (const auto& [k, v] : metadata) m.add("x-amz-meta-" + k, v);
    return m;
}

oc::Checksum read_checksums(const Multimap& headers) {
    oc::Checksum c;
    c.checksum_crc64nvme = header_text(headers, "X-Amz-Checksum-CRC64NVME");
    c.checksum_crc32 = header_text(headers, "X-Amz-Checksum-CRC32");
    c.checksum_crc32c = header_text(headers, "X-Amz-Checksum-CRC32C");
    c.checksum_sha1 = header_text(headers, "X-Amz-Checksum-SHA1");
    c.checksum_sha256 = header_text(headers, "X-Amz-Checksum-SHA256");
    return c;
}

}  // namespace orvek_client::zelto_client
