/*
 * Maps each S3 checksum algorithm listed below to the matching digest enum value.
 */
#pragma once
// The streaming digest that computes the checksum an S3 checksum algorithm names.

#include "orvek_base/checksums.hpp"
#include "zelto/s3/utils.hpp"

namespace zelto::s3 {

inline orvek_base::checksums::DigestAlgorithm digest_algorithm(utils::ChecksumAlgorithm a) {
    using A = utils::ChecksumAlgorithm;
    using D = orvek_base::checksums::DigestAlgorithm;
    // No default label, so compilers that check enum switches can warn about an enumerator without
    // a case.
    switch (a) {
        case A::CRC32: return D::Crc32;
        case A::CRC32C: return D::Crc32c;
        case A::SHA1: return D::Sha1;
        case A::SHA256: return D::Sha256;
        case A::CRC64NVME: return D::Crc64nvme;
        case A::MD5: return D::Md5;
        case A::SHA512: return D::Sha512;
        case A::XXHash64: return D::XxHash64;
        case A::XXHash3: return D::XxHash3;
        case A::XXHash128: return D::XxHash128;
    }
    // Reached when no case matches, for example an integer cast to the enum.
    return D::Crc32c;
}

}  // namespace zelto::s3
