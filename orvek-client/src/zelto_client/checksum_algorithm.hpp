#pragma once
// The S3 library's checksum algorithm for the object client's checksums.

#include <optional>

#include "orvek_client/object_client.hpp"
#include "orvek_client/zelto_client/zelto_client.hpp"

namespace orvek_client::zelto_client {

// None for an algorithm the client knows only by the store's name for it.
inline std::optional<LibraryChecksumAlgorithm> library_algorithm(const object_client::ChecksumAlgorithm& a) {
    using Kind = object_client::ChecksumAlgorithm::Kind;
    switch (a.kind) {
        case Kind::Crc64nvme: return LibraryChecksumAlgorithm::CRC64NVME;
        case Kind::Crc32c: return LibraryChecksumAlgorithm::CRC32C;
        case Kind::Crc32: return LibraryChecksumAlgorithm::CRC32;
        case Kind::Sha1: return LibraryChecksumAlgorithm::SHA1;
        case Kind::Sha256: return LibraryChecksumAlgorithm::SHA256;
        case Kind::Unknown: return std::nullopt;
    }
    return std::nullopt;
}

// The algorithm of the checksum an upload carries.
inline LibraryChecksumAlgorithm library_algorithm(const object_client::UploadChecksum& c) {
    return *library_algorithm(object_client::checksum_algorithm_of(c));
}

inline std::optional<LibraryChecksumAlgorithm> library_algorithm(
    const std::optional<object_client::UploadChecksum>& c) {
    if (!c) return std::nullopt;
    return library_algorithm(*c);
}

}  // namespace orvek_client::zelto_client
