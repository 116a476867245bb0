/*
 * Checks the checksum functions against published check values, then their text encodings, and
 * last the incremental hasher against the one-shot result.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "orvek_base/bytes.hpp"
#include "orvek_client/checksums.hpp"

using namespace orvek_client::checksums;
using orvek_base::as_bytes;

TEST(ClientChecksums, CheckValuesAndEncodings) {
    auto digits = as_bytes("123456789");
    EXPECT_EQ(crc32c::checksum(digits).value(), 0xE3069283u);
    EXPECT_EQ(crc32::checksum(digits).value(), 0xCBF43926u);
    EXPECT_EQ(crc64nvme::checksum(digits).value(), 0xAE8B14860A799888ull);
    // The four bytes are encoded most significant first: E3 06 92 83 gives "4waSgw==".
    EXPECT_EQ(crc32c_to_base64(crc32c::checksum(digits)), "4waSgw==");
    EXPECT_EQ(sha256_to_base64(sha256::checksum(as_bytes("")).value()),
              "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
    EXPECT_EQ(fmt::format("{}", crc32c::checksum(digits)), "Crc32c(3808858755)");

    crc32c::Hasher h;
    // Finalizing leaves the hasher usable, so the updates below carry on from it.
    EXPECT_EQ(h.finalize().value(), 0u);
    h.update(as_bytes("12345"));
    h.update(as_bytes("6789"));
    EXPECT_EQ(h.finalize(), crc32c::checksum(digits));
}
