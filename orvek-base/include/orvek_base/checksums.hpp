#pragma once
// Checksums and encodings shared by the S3 library, the object clients and the filesystem.
// CRC-32C and CRC-32 come from ISA-L; CRC-64/NVME is ours; digests come from OpenSSL.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace orvek_base::checksums {

using ByteSpan = std::span<const std::uint8_t>;

inline ByteSpan as_span(std::string_view s) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// ---- CRCs -------------------------------------------------------------------------------

// Raw CRC functions continue from a previous CRC value (0 to start).
std::uint32_t crc32c_update(std::uint32_t crc, ByteSpan data) noexcept;
std::uint32_t crc32_update(std::uint32_t crc, ByteSpan data) noexcept;
std::uint64_t crc64nvme_update(std::uint64_t crc, ByteSpan data) noexcept;
// CRC-32C of A||B from crc(A), crc(B) and len(B), without touching the bytes.
std::uint32_t crc32c_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t len_b) noexcept;

// A CRC-32C value (Castagnoli). Diagnostic form: Crc32c(<decimal>).
class Crc32c {
public:
    constexpr Crc32c() noexcept = default;
    constexpr explicit Crc32c(std::uint32_t v) noexcept : value_(v) {}
    constexpr std::uint32_t value() const noexcept { return value_; }
    friend constexpr bool operator==(Crc32c, Crc32c) noexcept = default;
    // The CRC-32C of the concatenation of the bytes behind `a` and `b`.
    static Crc32c combine(Crc32c a, Crc32c b, std::uint64_t len_b) noexcept {
        return Crc32c(crc32c_combine(a.value_, b.value_, len_b));
    }

private:
    std::uint32_t value_ = 0;
};

class Crc32 {
public:
    constexpr Crc32() noexcept = default;
    constexpr explicit Crc32(std::uint32_t v) noexcept : value_(v) {}
    constexpr std::uint32_t value() const noexcept { return value_; }
    friend constexpr bool operator==(Crc32, Crc32) noexcept = default;

private:
    std::uint32_t value_ = 0;
};

class Crc64nvme {
public:
    constexpr Crc64nvme() noexcept = default;
    constexpr explicit Crc64nvme(std::uint64_t v) noexcept : value_(v) {}
    constexpr std::uint64_t value() const noexcept { return value_; }
    friend constexpr bool operator==(Crc64nvme, Crc64nvme) noexcept = default;

private:
    std::uint64_t value_ = 0;
};

using Sha1 = std::array<std::uint8_t, 20>;
using Sha256 = std::array<std::uint8_t, 32>;
using Md5 = std::array<std::uint8_t, 16>;

Crc32c crc32c(ByteSpan data) noexcept;
Crc32 crc32(ByteSpan data) noexcept;
Crc64nvme crc64nvme(ByteSpan data) noexcept;
Sha1 sha1(ByteSpan data);
Sha256 sha256(ByteSpan data);
Md5 md5(ByteSpan data);
Sha256 hmac_sha256(ByteSpan key, ByteSpan data);

// Incremental CRC-32C; `finalize` of no bytes is 0.
class Crc32cHasher {
public:
    void update(ByteSpan data) noexcept { crc_ = crc32c_update(crc_, data); }
    Crc32c finalize() const noexcept { return Crc32c(crc_); }

private:
    std::uint32_t crc_ = 0;
};

// ---- Streaming digests of every algorithm an S3 checksum can name -------------------------

enum class DigestAlgorithm : std::uint8_t {
    Crc32,
    Crc32c,
    Sha1,
    Sha256,
    Crc64nvme,
    Md5,
    Sha512,
    XxHash64,
    XxHash3,
    XxHash128,
};

class StreamingDigest {
public:
    explicit StreamingDigest(DigestAlgorithm alg);
    ~StreamingDigest();
    StreamingDigest(StreamingDigest&&) noexcept;
    StreamingDigest& operator=(StreamingDigest&&) noexcept;
    StreamingDigest(const StreamingDigest&) = delete;
    StreamingDigest& operator=(const StreamingDigest&) = delete;

    DigestAlgorithm algorithm() const noexcept { return alg_; }
    void update(ByteSpan data);
    // The digest, most significant byte first. Consumes the state.
    std::vector<std::uint8_t> finalize();

private:
    struct State;
    DigestAlgorithm alg_;
    std::unique_ptr<State> state_;
};

std::vector<std::uint8_t> digest(DigestAlgorithm alg, ByteSpan data);

// ---- Encodings --------------------------------------------------------------------------

std::string base64_encode(ByteSpan data);                       // RFC 4648 alphabet, padded
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);  // strict, padded
std::string base64url_encode(ByteSpan data);                    // URL-safe, no padding
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text);  // no padding
std::string hex_encode(ByteSpan data);                          // lower case

template <std::size_t N>
std::string base64_encode(const std::array<std::uint8_t, N>& a) { return base64_encode(ByteSpan(a)); }
template <std::size_t N>
std::string hex_encode(const std::array<std::uint8_t, N>& a) { return hex_encode(ByteSpan(a)); }

// Big-endian bytes of a CRC in standard base64: the text of S3 checksum headers.
std::string crc32c_to_base64(Crc32c c);
std::string crc32_to_base64(Crc32 c);
std::string crc64nvme_to_base64(Crc64nvme c);

}  // namespace orvek_base::checksums

template <>
struct fmt::formatter<orvek_base::checksums::Crc32c> : fmt::formatter<std::string_view> {
    auto format(orvek_base::checksums::Crc32c c, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "Crc32c({})", c.value());
    }
};
