// aws-chunked bodies: exact wire bytes, encoded lengths, chunk boundaries and trailers.

#include <gtest/gtest.h>

#include "orvek_base/checksums.hpp"
#include "test_util.hpp"
#include "zelto/s3/aws_chunked.hpp"

namespace {

using namespace zelto::s3;
using namespace zelto::s3::aws_chunked;
using orvek_base::Bytes;
namespace cs = orvek_base::checksums;
using utils::ChecksumAlgorithm;

// Each buffer becomes an item of its own, so a test decides where the input boundaries fall.
ItemStream items(std::vector<Bytes> bufs) {
    std::vector<Item> v;
    for (auto& b : bufs) v.emplace_back(std::move(b));
    return zelto::http::make_vector_stream(std::move(v));
}

boost::asio::awaitable<std::vector<Bytes>> drain_stream(std::unique_ptr<zelto::http::Stream<Item>> s) {
    std::vector<Bytes> out;
    while (auto item = co_await s->next()) {
        // An item is either a buffer or an error. Throwing on an error keeps a broken stream from
        // passing as a merely shorter one.
        if (!*item) throw std::runtime_error(item->error().to_string());
        out.push_back(std::move(**item));
    }
    co_return out;
}

std::string join(const std::vector<Bytes>& parts) {
    std::string s;
    for (const auto& p : parts) s += p.view();
    return s;
}

// Runs the whole unsigned path: input is regrouped into default-size chunks, encoded, drained and
// joined. Joining means the tests compare the bytes on the wire and not how the encoder splits its
// output.
std::string encode(std::vector<Bytes> body, ChecksumAlgorithm a) {
    auto enc = std::make_unique<AwsChunkedEncoder>(RechunkingStream::with_default_chunk_size(items(std::move(body))), a);
    return join(zelto_test::run(drain_stream(std::move(enc))));
}

// Fixed inputs make the signatures repeatable. The day and region used to derive the key are the
// same as those in the scope, as Signature Version 4 requires. The seed signature has 64
// characters, the length of a hex SHA-256 value, and is what the first chunk chains from.
signer::ChunkSigningContext context() {
    signer::ChunkSigningContext c;
    c.signing_key = std::make_shared<const std::array<std::uint8_t, 32>>(
        signer::compute_signing_key("secret", "20240102", "us-east-1", "s3"));
    c.date_time = "20240102T030405Z";
    c.scope = "20240102/us-east-1/s3/aws4_request";
    c.seed_signature = std::string(64, '0');
    return c;
}

std::string encode_signed(std::vector<Bytes> body, ChecksumAlgorithm a) {
    auto enc = std::make_unique<SignedAwsChunkedEncoder>(RechunkingStream::with_default_chunk_size(items(std::move(body))),
                                                         a, context());
    return join(zelto_test::run(drain_stream(std::move(enc))));
}

Bytes filled(std::size_t n, char c = 'a') { return Bytes::from_string(std::string(n, c)); }

TEST(AwsChunked, EncodedLengthsMatchTheWire) {
    struct Case {
        std::size_t len;
        std::uint64_t unsigned_len;
        std::uint64_t signed_len;
    };
    // Unsigned, an empty body takes 3 bytes for the zero chunk line, 22 for the trailer name and
    // colon, 8 for the value and 4 for two line ends: 37. A 65536-byte chunk adds 7 + 65536 + 2,
    // giving 65582. Signing adds 81 bytes per chunk line, the zero chunk included, and 90 for the
    // trailer signature line: 37 + 81 + 90 = 208, and 100054 + 3 * 81 + 90 = 100387.
    const Case cases[] = {{0, 37, 208}, {65536, 65582, 0}, {100000, 100054, 100387}, {70000, 70054, 70387}, {1, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        auto u = calculate_encoded_length(c.len, DEFAULT_CHUNK_SIZE, ChecksumAlgorithm::CRC32C);
        auto s = calculate_signed_encoded_length(c.len, DEFAULT_CHUNK_SIZE, ChecksumAlgorithm::CRC32C);
        // A zero in the table means that no fixed number is given for that case; the comparison
        // with real encoder output below still runs.
        if (c.unsigned_len) {
            EXPECT_EQ(u, c.unsigned_len);
        }
        if (c.signed_len) {
            EXPECT_EQ(s, c.signed_len);
        }
        EXPECT_EQ(encode({filled(c.len)}, ChecksumAlgorithm::CRC32C).size(), u);
        EXPECT_EQ(encode_signed({filled(c.len)}, ChecksumAlgorithm::CRC32C).size(), s);
    }
}

TEST(AwsChunked, UnsignedWireFormat) {
    // With no data there is just the zero chunk and the trailer. The CRC32C of no bytes is 0, and
    // four zero bytes are AAAAAA== in base64.
    EXPECT_EQ(encode({}, ChecksumAlgorithm::CRC32C), "0\r\nX-Amz-Checksum-CRC32C:AAAAAA==\r\n\r\n");
    std::string body = encode({filled(100000)}, ChecksumAlgorithm::CRC32C);
    EXPECT_EQ(body.substr(0, 7), "10000\r\n");
    // Skips the 7-byte size line and the first chunk's data. The next 8 bytes are the line end
    // closing that chunk and the size line of the second, where 86a0 is hex for 100000 - 65536 =
    // 34464.
    EXPECT_EQ(body.substr(7 + 65536, 2 + 6), "\r\n86a0\r\n");
    auto crc = cs::crc32c_to_base64(cs::crc32c(cs::as_span(std::string(100000, 'a'))));
    EXPECT_TRUE(body.ends_with("0\r\nX-Amz-Checksum-CRC32C:" + crc + "\r\n\r\n"));
    // Exactly one chunk for 65536 bytes: no short chunk before the final one.
    std::string one = encode({filled(65536)}, ChecksumAlgorithm::CRC32C);
    // The zero chunk has to start directly after the data, which itself follows the 7 bytes of the
    // first size line.
    EXPECT_EQ(one.find("\r\n0\r\n"), 7u + 65536u);
}

TEST(AwsChunked, BufferBoundariesAndEmptyBuffersChangeNothing) {
    std::string payload(70001, 'x');
    // A repeating alphabet makes lost or swapped bytes show up in the output, which a run of one
    // letter could hide.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
    auto whole = encode({Bytes::copy_from(payload)}, ChecksumAlgorithm::SHA256);
    std::vector<Bytes> pieces{Bytes::copy_from(payload.substr(0, 1)), Bytes(), Bytes::copy_from(payload.substr(1, 70000))};
    EXPECT_EQ(encode(pieces, ChecksumAlgorithm::SHA256), whole);
    std::vector<Bytes> small;
    // 997 does not divide 65536, so the chunk edge falls inside a buffer: 65 buffers make 64805
    // bytes, and the first chunk still needs 731 from the next. The last substr is cut short at
    // the end of the payload.
    for (std::size_t i = 0; i < payload.size(); i += 997) small.push_back(Bytes::copy_from(payload.substr(i, 997)));
    EXPECT_EQ(encode(small, ChecksumAlgorithm::SHA256), whole);
    // 1 + 0 + 70000 bytes: chunks of 65536 and 4465.
    auto chunks = zelto_test::run(drain_stream(RechunkingStream::with_default_chunk_size(
        items({filled(1), Bytes(), filled(70000)}))));
    // This has to be an ASSERT, because the lines below index both chunks.
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].size(), 65536u);
    EXPECT_EQ(chunks[1].size(), 4465u);
}

TEST(AwsChunked, TrailerChecksumOfEveryAlgorithm) {
    std::string payload = "The quick brown fox jumps over the lazy dog";
    // Pairs each trailer algorithm with the digest that computes it directly, so the expected
    // value does not come from the encoder under test.
    const std::pair<ChecksumAlgorithm, cs::DigestAlgorithm> algs[] = {
        {ChecksumAlgorithm::CRC32, cs::DigestAlgorithm::Crc32},
        {ChecksumAlgorithm::CRC32C, cs::DigestAlgorithm::Crc32c},
        {ChecksumAlgorithm::CRC64NVME, cs::DigestAlgorithm::Crc64nvme},
        {ChecksumAlgorithm::SHA1, cs::DigestAlgorithm::Sha1},
        {ChecksumAlgorithm::SHA256, cs::DigestAlgorithm::Sha256},
        {ChecksumAlgorithm::MD5, cs::DigestAlgorithm::Md5},
        {ChecksumAlgorithm::SHA512, cs::DigestAlgorithm::Sha512},
        {ChecksumAlgorithm::XXHash64, cs::DigestAlgorithm::XxHash64},
        {ChecksumAlgorithm::XXHash3, cs::DigestAlgorithm::XxHash3},
        {ChecksumAlgorithm::XXHash128, cs::DigestAlgorithm::XxHash128},
    };
    for (auto [a, d] : algs) {
        SCOPED_TRACE(std::string(utils::checksum_algorithm_name(a)));
        std::string value = cs::base64_encode(cs::digest(d, cs::as_span(payload)));
        // Ties the length table to real digests: 16 bytes of MD5 must come to 24 base64
        // characters.
        EXPECT_EQ(value.size(), utils::checksum_value_length(a));
        auto wire = encode({Bytes::copy_from(payload)}, a);
        EXPECT_TRUE(wire.ends_with(fmt::format("{}:{}\r\n\r\n", utils::checksum_header_name(a), value)));
        EXPECT_EQ(wire.size(), calculate_encoded_length(payload.size(), DEFAULT_CHUNK_SIZE, a));
        EXPECT_EQ(encode_signed({Bytes::copy_from(payload)}, a).size(),
                  calculate_signed_encoded_length(payload.size(), DEFAULT_CHUNK_SIZE, a));
    }
}

// Rebuilds the signature chain by hand. Each signature is an input to the next: seed to s1 for the
// first 65536 bytes, s1 to s2 for the remaining 4464, s2 to s0 for the zero chunk, and s0 to st
// for the trailer. A wrong link would change every signature after it.
TEST(AwsChunked, SignedChainRunsFromSeedThroughTrailer) {
    auto ctx = context();
    std::string wire = encode_signed({filled(70000)}, ChecksumAlgorithm::CRC32C);
    std::string s1 = signer::sign_chunk(ctx.signing_key, ctx.date_time, ctx.scope, ctx.seed_signature,
                                        utils::sha256_hash(std::string(65536, 'a')));
    std::string s2 = signer::sign_chunk(ctx.signing_key, ctx.date_time, ctx.scope, s1,
                                        utils::sha256_hash(std::string(4464, 'a')));
    // The zero chunk carries no data, so it is signed over the hash of empty input.
    std::string s0 = signer::sign_chunk(ctx.signing_key, ctx.date_time, ctx.scope, s2, utils::EMPTY_SHA256);
    auto crc = cs::crc32c_to_base64(cs::crc32c(cs::as_span(std::string(70000, 'a'))));
    // The text that gets signed has the header name in lower case and ends in a single newline,
    // while the same line on the wire ends in a carriage return and newline.
    std::string trailer = "x-amz-checksum-crc32c:" + crc + "\n";
    std::string st = signer::sign_trailer(ctx.signing_key, ctx.date_time, ctx.scope, s0, utils::sha256_hash(trailer));
    EXPECT_TRUE(wire.starts_with("10000;chunk-signature=" + s1 + "\r\n"));
    // 1170 is hex for 4464, the data left after the first chunk.
    EXPECT_NE(wire.find("\r\n1170;chunk-signature=" + s2 + "\r\n"), std::string::npos);
    EXPECT_TRUE(wire.ends_with("\r\n0;chunk-signature=" + s0 + "\r\nx-amz-checksum-crc32c:" + crc +
                               "\r\nx-amz-trailer-signature:" + st + "\r\n\r\n"));
}

}  // namespace
