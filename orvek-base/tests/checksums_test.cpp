/*
 * Checks CRCs, cryptographic hashes, xxHash digests and base64 codecs against fixed values and
 * against each other. Known answers pin the absolute results; the other tests compare two routes
 * to the same digest, such as streaming against one call, or two CRCs joined against the CRC of
 * the whole. The encoded forms are checked for exact length and text, and the decoders for
 * refusing malformed input.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "orvek_base/checksums.hpp"

namespace cs = orvek_base::checksums;

namespace {
// Nine ASCII digits without the terminating NUL; counting the NUL would change every value
// expected for this input.
const auto kCheck = cs::as_span("123456789");
std::string b64(const std::vector<std::uint8_t>& v) { return cs::base64_encode(cs::ByteSpan(v)); }
}  // namespace

TEST(Checksums, PublishedCheckValues) {
    EXPECT_EQ(cs::crc32c(kCheck).value(), 0xE3069283u);
    EXPECT_EQ(cs::crc32(kCheck).value(), 0xCBF43926u);
    EXPECT_EQ(cs::crc64nvme(kCheck).value(), 0xAE8B14860A799888ull);
    EXPECT_EQ(cs::crc32c(cs::ByteSpan()).value(), 0u);
    EXPECT_EQ(cs::hex_encode(cs::sha256(cs::as_span("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(cs::hex_encode(cs::sha1(cs::as_span("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(cs::hex_encode(cs::md5(cs::as_span(""))), "d41d8cd98f00b204e9800998ecf8427e");
    // RFC 4231 test case 2.
    EXPECT_EQ(cs::hex_encode(cs::hmac_sha256(cs::as_span("Jefe"), cs::as_span("what do ya want for nothing?"))),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Checksums, IncrementalEqualsWhole) {
    std::vector<std::uint8_t> data(100000);
    // The i / 13 term shifts the pattern every 13 bytes, so the data is not a plain 256-byte
    // cycle: i = 13 gives 91 + 1 = 92.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 13);
    cs::Crc32cHasher h;
    // An odd split, 33333 and then 66667 bytes, so the hasher must carry its state across an
    // uneven boundary.
    h.update(cs::ByteSpan(data).first(33333));
    h.update(cs::ByteSpan(data).subspan(33333));
    EXPECT_EQ(h.finalize(), cs::crc32c(data));
    EXPECT_EQ(cs::Crc32cHasher().finalize().value(), 0u);

    for (auto alg : {cs::DigestAlgorithm::Crc32, cs::DigestAlgorithm::Crc32c, cs::DigestAlgorithm::Crc64nvme,
                     cs::DigestAlgorithm::Sha256, cs::DigestAlgorithm::XxHash3, cs::DigestAlgorithm::XxHash128}) {
        cs::StreamingDigest d(alg);
        // Seven bytes end inside a 4- or 8-byte word, so a digest that works on words or blocks
        // must buffer the rest until the next update.
        d.update(cs::ByteSpan(data).first(7));
        d.update(cs::ByteSpan(data).subspan(7));
        EXPECT_EQ(d.finalize(), cs::digest(alg, data)) << static_cast<int>(alg);
    }
}

TEST(Checksums, Crc32cCombine) {
    std::vector<std::uint8_t> data(5000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i ^ (i >> 3));
    // Splits 0 and 5000 leave one side empty, whose CRC is 0; combine must then return the other
    // side's CRC unchanged.
    for (std::size_t split : {std::size_t{0}, std::size_t{1}, std::size_t{17}, std::size_t{4096}, std::size_t{5000}}) {
        auto a = cs::crc32c(cs::ByteSpan(data).first(split));
        auto b = cs::crc32c(cs::ByteSpan(data).subspan(split));
        // The third argument is the length of the second part, not the first: a split at 4096
        // passes 904.
        EXPECT_EQ(cs::Crc32c::combine(a, b, data.size() - split), cs::crc32c(data)) << split;
    }
}

TEST(Checksums, DigestTextsOfS3Headers) {
    // Header values are the big-endian digest in padded base64; lengths by algorithm.
    struct Case {
        cs::DigestAlgorithm alg;
        std::size_t len;
    };
    // Padded base64 takes 4 characters for each started group of 3 bytes: a 4-byte CRC gives 8, 20
    // bytes of SHA-1 give 28, and 64 bytes of SHA-512 give 88.
    for (auto [alg, len] : {Case{cs::DigestAlgorithm::Crc32, 8}, Case{cs::DigestAlgorithm::Crc32c, 8},
                            Case{cs::DigestAlgorithm::Sha1, 28}, Case{cs::DigestAlgorithm::Sha256, 44},
                            Case{cs::DigestAlgorithm::Crc64nvme, 12}, Case{cs::DigestAlgorithm::Md5, 24},
                            Case{cs::DigestAlgorithm::Sha512, 88}, Case{cs::DigestAlgorithm::XxHash64, 12},
                            Case{cs::DigestAlgorithm::XxHash3, 12}, Case{cs::DigestAlgorithm::XxHash128, 24}}) {
        EXPECT_EQ(b64(cs::digest(alg, kCheck)).size(), len) << static_cast<int>(alg);
    }
    // 0xE3069283 is encoded from the bytes E3 06 92 83, highest first; the opposite byte order
    // would give another text.
    EXPECT_EQ(cs::crc32c_to_base64(cs::crc32c(kCheck)), "4waSgw==");
    EXPECT_EQ(b64(cs::digest(cs::DigestAlgorithm::Crc32c, kCheck)), "4waSgw==");
    EXPECT_EQ(cs::crc64nvme_to_base64(cs::crc64nvme(kCheck)), "rosUhgp5mIg=");
    // XXH64 of the empty input with seed 0 is the published 0xEF46DB3751D8E999.
    EXPECT_EQ(cs::hex_encode(cs::ByteSpan(cs::digest(cs::DigestAlgorithm::XxHash64, {}))), "ef46db3751d8e999");
    EXPECT_EQ(fmt::format("{}", cs::Crc32c(42)), "Crc32c(42)");
}

TEST(Checksums, Base64RoundTripAndStrictness) {
    // Lengths 0 to 6 meet each remainder modulo 3, and so no padding, one "=" and two.
    for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
        auto enc = cs::base64_encode(cs::as_span(s));
        auto dec = cs::base64_decode(enc);
        ASSERT_TRUE(dec) << s;
        EXPECT_EQ(std::string(dec->begin(), dec->end()), s);
        auto url = cs::base64url_encode(cs::as_span(s));
        EXPECT_EQ(url.find('='), std::string::npos);
        auto back = cs::base64url_decode(url);
        ASSERT_TRUE(back);
        EXPECT_EQ(std::string(back->begin(), back->end()), s);
    }
    EXPECT_EQ(cs::base64_encode(cs::as_span("foobar")), "Zm9vYmFy");
    EXPECT_EQ(cs::base64url_encode(cs::as_span("user.test")), "dXNlci50ZXN0");
    // The bits of FB FF split into 62, 63 and 60. The first two are the values where the alphabets
    // differ: standard base64 would give "+/8=".
    EXPECT_EQ(cs::base64url_encode(cs::as_span("\xfb\xff")), "-_8");
    // In order: no padding, too little padding, a lone character that cannot fill a byte, non-zero
    // leftover bits ("Zg==" is the one valid form of "f"), a foreign character, and padding alone.
    for (std::string bad : {"Zg", "Zg=", "Z===", "Zh==", "Zm9v!", "===="}) EXPECT_FALSE(cs::base64_decode(bad)) << bad;
    // The URL form refuses padding as well, along with the "+" and "/" of the standard alphabet.
    for (std::string bad : {"Zg==", "a", "Zh", "+/"}) EXPECT_FALSE(cs::base64url_decode(bad)) << bad;
}
