#pragma once
// The checksum values and functions of uploads and downloads under the names the object
// clients use. The algorithms themselves live in orvek_base::checksums.

#include <expected>

#include "orvek_base/checksums.hpp"

namespace orvek_client::checksums {

using ByteSpan = orvek_base::checksums::ByteSpan;
using orvek_base::checksums::Crc32;
using orvek_base::checksums::Crc32c;
using orvek_base::checksums::Crc64nvme;
using Sha1 = orvek_base::checksums::Sha1;
using Sha256 = orvek_base::checksums::Sha256;

// Digest failures are part of the interface but never produced.
struct Sha1Error {};
struct Sha256Error {};

namespace crc32c {
using Crc32c = orvek_base::checksums::Crc32c;
using Hasher = orvek_base::checksums::Crc32cHasher;
inline Crc32c checksum(ByteSpan data) noexcept { return orvek_base::checksums::crc32c(data); }
}  // namespace crc32c

namespace crc32 {
inline Crc32 checksum(ByteSpan data) noexcept { return orvek_base::checksums::crc32(data); }
}  // namespace crc32

namespace crc64nvme {
inline Crc64nvme checksum(ByteSpan data) noexcept { return orvek_base::checksums::crc64nvme(data); }
}  // namespace crc64nvme

namespace sha1 {
inline std::expected<Sha1, Sha1Error> checksum(ByteSpan data) { return orvek_base::checksums::sha1(data); }
}  // namespace sha1

namespace sha256 {
inline std::expected<Sha256, Sha256Error> checksum(ByteSpan data) { return orvek_base::checksums::sha256(data); }
}  // namespace sha256

using orvek_base::checksums::crc32_to_base64;
using orvek_base::checksums::crc32c_to_base64;
using orvek_base::checksums::crc64nvme_to_base64;
inline std::string sha1_to_base64(const Sha1& d) { return orvek_base::checksums::base64_encode(d); }
inline std::string sha256_to_base64(const Sha256& d) { return orvek_base::checksums::base64_encode(d); }

}  // namespace orvek_client::checksums
