/*
 * Computes CRCs, cryptographic digests, an HMAC and xxHash values, and converts bytes to and from
 * base64 and to hex. The CRC update functions take and return finished values, so a result can be
 * fed back in with the next piece of data, starting from 0. StreamingDigest puts the CRC, OpenSSL
 * and xxHash engines behind one interface: the algorithm chosen at construction selects the member
 * of State that update feeds and finalize reads, and finalize ends the run. Numeric results leave
 * as big-endian bytes. An error reported by libcrypto aborts the process instead of returning a
 * wrong digest.
 */
#include "orvek_base/checksums.hpp"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <isa-l/crc.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <xxhash.h>

namespace orvek_base::checksums {

// ---- CRC-32C / CRC-32 (ISA-L) -------------------------------------------------------------

std::uint32_t crc32c_update(std::uint32_t crc, ByteSpan data) noexcept {
    // ISA-L's iSCSI CRC works on the uninverted register.
    std::uint32_t reg = ~crc;
    const std::uint8_t* p = data.data();
    std::size_t n = data.size();
    while (n > 0) {
        // The library takes the length as an int, so longer input goes in pieces: 3 GiB,
        // 3221225472 bytes, is hashed as 2147483647 and then 1073741825, with reg carried across.
        int chunk = n > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
        reg = crc32_iscsi(const_cast<unsigned char*>(p), chunk, reg);
        p += chunk;
        n -= static_cast<std::size_t>(chunk);
    }
    return ~reg;
}

std::uint32_t crc32_update(std::uint32_t crc, ByteSpan data) noexcept {
    // Unlike the iSCSI routine, this one inverts the register itself on entry and exit, so crc
    // passes through as it is.
    return crc32_gzip_refl(crc, data.data(), data.size());
}

// ---- CRC-64/NVME: reflected polynomial 0x9A6C9329AC4BC9B5, slicing by 8 ---------------------

namespace {

// Entry t[s][i] is the effect of byte i followed by s zero bytes, which lets eight bytes be folded
// in by eight lookups. The tables are built at compile time.
struct Crc64Tables {
    std::uint64_t t[8][256];
    constexpr Crc64Tables() : t{} {
        constexpr std::uint64_t poly = 0x9A6C9329AC4BC9B5ULL;
        for (std::uint64_t i = 0; i < 256; ++i) {
            std::uint64_t c = i;
            // One step per bit, lowest first: for i = 128 seven shifts leave 1, and the eighth
            // shifts it out and leaves poly itself, so t[0][128] is poly.
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ poly : c >> 1;
            t[0][i] = c;
        }
        for (int s = 1; s < 8; ++s)
            for (int i = 0; i < 256; ++i) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    }
};

constexpr Crc64Tables kCrc64 {};

}  // namespace

std::uint64_t crc64nvme_update(std::uint64_t crc, ByteSpan data) noexcept {
    std::uint64_t c = ~crc;
    const std::uint8_t* p = data.data();
    std::size_t n = data.size();
    while (n >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        c ^= w;  // little-endian host
        // The lowest byte of c is the first in memory and has seven bytes after it, hence table 7;
        // the last has none and uses table 0.
        c = kCrc64.t[7][c & 0xFF] ^ kCrc64.t[6][(c >> 8) & 0xFF] ^ kCrc64.t[5][(c >> 16) & 0xFF] ^
            kCrc64.t[4][(c >> 24) & 0xFF] ^ kCrc64.t[3][(c >> 32) & 0xFF] ^ kCrc64.t[2][(c >> 40) & 0xFF] ^
            kCrc64.t[1][(c >> 48) & 0xFF] ^ kCrc64.t[0][c >> 56];
        p += 8;
        n -= 8;
    }
    while (n-- > 0) c = kCrc64.t[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
    return ~c;
}

// ---- CRC-32C combination (multiplication by x^(8n) modulo the polynomial) ------------------

namespace {

constexpr std::uint32_t kCrc32cPoly = 0x82F63B78U;

// a*b modulo p, both reflected.
std::uint32_t multmodp(std::uint32_t a, std::uint32_t b) noexcept {
    // In reflected order bit 31 stands for x^0, so m walks a from the lowest power up while b is
    // multiplied by x at each step.
    std::uint32_t m = 1U << 31;
    std::uint32_t p = 0;
    for (;;) {
        if (a & m) {
            p ^= b;
            // Stops after the last set bit of a. This is the only way out, so a must not be 0; a =
            // 1<<31, the value one, returns b at once.
            if ((a & (m - 1)) == 0) break;
        }
        m >>= 1;
        b = (b & 1) ? (b >> 1) ^ kCrc32cPoly : b >> 1;
    }
    return p;
}

// x^(2^k) modulo p, for k = 0..31.
struct PowTable {
    std::uint32_t x2n[32];
    PowTable() {
        std::uint32_t p = 1U << 30;  // x^1
        x2n[0] = p;
        // Squaring x^(2^k) doubles the exponent, giving x^(2^(k+1)).
        for (int n = 1; n < 32; ++n) x2n[n] = p = multmodp(p, p);
    }
};

std::uint32_t x8nmodp(std::uint64_t n) noexcept {
    static const PowTable table;
    std::uint32_t xp = 1U << 31;  // x^0
    // Bit 0 of n counts 8 = 2^3 bits, so the powers start at entry 3: n = 5 multiplies entries 3
    // and 5, x^8 times x^32, which is x^40.
    int k = 3;
    while (n) {
        if (n & 1) xp = multmodp(table.x2n[k & 31], xp);
        n >>= 1;
        ++k;
    }
    return xp;
}

}  // namespace

std::uint32_t crc32c_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t len_b) noexcept {
    // Appending len_b bytes multiplies the first CRC by x^(8 len_b); the initial and final
    // inversions cancel in the xor. The order of arguments matters: crc_a may be 0, which multmodp
    // accepts only as its second operand.
    return multmodp(x8nmodp(len_b), crc_a) ^ crc_b;
}

Crc32c crc32c(ByteSpan data) noexcept { return Crc32c(crc32c_update(0, data)); }
Crc32 crc32(ByteSpan data) noexcept { return Crc32(crc32_update(0, data)); }
Crc64nvme crc64nvme(ByteSpan data) noexcept { return Crc64nvme(crc64nvme_update(0, data)); }

// ---- Digests (OpenSSL) ----------------------------------------------------------------------

namespace {

[[noreturn]] void crypto_failure(const char* what) {
    std::fprintf(stderr, "libcrypto failure: %s\n", what);
    std::abort();
}

template <std::size_t N>
std::array<std::uint8_t, N> evp_digest(const EVP_MD* md, ByteSpan data) {
    std::array<std::uint8_t, N> out{};
    unsigned int len = 0;
    // N must be the digest size of md, as the library writes that many bytes into out.
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != N)
        crypto_failure("EVP_Digest");
    return out;
}

}  // namespace

Sha1 sha1(ByteSpan data) { return evp_digest<20>(EVP_sha1(), data); }
Sha256 sha256(ByteSpan data) { return evp_digest<32>(EVP_sha256(), data); }
Md5 md5(ByteSpan data) { return evp_digest<16>(EVP_md5(), data); }

Sha256 hmac_sha256(ByteSpan key, ByteSpan data) {
    Sha256 out{};
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len) ||
        len != 32)
        crypto_failure("HMAC");
    return out;
}

// ---- StreamingDigest ----------------------------------------------------------------------

struct StreamingDigest::State {
    // Holds the finished value of a 32-bit or 64-bit CRC between updates, so 0 is the right start.
    std::uint64_t crc = 0;
    EVP_MD_CTX* md = nullptr;
    XXH64_state_t* xxh64 = nullptr;
    XXH3_state_t* xxh3 = nullptr;
    ~State() {
        if (md) EVP_MD_CTX_free(md);
        if (xxh64) XXH64_freeState(xxh64);
        if (xxh3) XXH3_freeState(xxh3);
    }
};

StreamingDigest::StreamingDigest(DigestAlgorithm alg) : alg_(alg), state_(std::make_unique<State>()) {
    auto init_md = [&](const EVP_MD* md) {
        state_->md = EVP_MD_CTX_new();
        if (!state_->md || EVP_DigestInit_ex(state_->md, md, nullptr) != 1) crypto_failure("EVP_DigestInit_ex");
    };
    switch (alg) {
    case DigestAlgorithm::Crc32:
    case DigestAlgorithm::Crc32c:
    case DigestAlgorithm::Crc64nvme: break;
    case DigestAlgorithm::Sha1: init_md(EVP_sha1()); break;
    case DigestAlgorithm::Sha256: init_md(EVP_sha256()); break;
    case DigestAlgorithm::Md5: init_md(EVP_md5()); break;
    case DigestAlgorithm::Sha512: init_md(EVP_sha512()); break;
    case DigestAlgorithm::XxHash64:
        state_->xxh64 = XXH64_createState();
        XXH64_reset(state_->xxh64, 0);
        break;
    case DigestAlgorithm::XxHash3:
        state_->xxh3 = XXH3_createState();
        XXH3_64bits_reset(state_->xxh3);
        break;
    case DigestAlgorithm::XxHash128:
        state_->xxh3 = XXH3_createState();
        XXH3_128bits_reset(state_->xxh3);
        break;
    }
}

// Defaulted here, where State is complete, because unique_ptr needs that to delete it. A
// moved-from digest has no state and may only be destroyed or assigned to.
StreamingDigest::~StreamingDigest() = default;
StreamingDigest::StreamingDigest(StreamingDigest&&) noexcept = default;
StreamingDigest& StreamingDigest::operator=(StreamingDigest&&) noexcept = default;

void StreamingDigest::update(ByteSpan data) {
    State& s = *state_;
    switch (alg_) {
    case DigestAlgorithm::Crc32: s.crc = crc32_update(static_cast<std::uint32_t>(s.crc), data); break;
    case DigestAlgorithm::Crc32c: s.crc = crc32c_update(static_cast<std::uint32_t>(s.crc), data); break;
    case DigestAlgorithm::Crc64nvme: s.crc = crc64nvme_update(s.crc, data); break;
    case DigestAlgorithm::Sha1:
    case DigestAlgorithm::Sha256:
    case DigestAlgorithm::Md5:
    case DigestAlgorithm::Sha512:
        if (EVP_DigestUpdate(s.md, data.data(), data.size()) != 1) crypto_failure("EVP_DigestUpdate");
        break;
    case DigestAlgorithm::XxHash64: XXH64_update(s.xxh64, data.data(), data.size()); break;
    case DigestAlgorithm::XxHash3: XXH3_64bits_update(s.xxh3, data.data(), data.size()); break;
    case DigestAlgorithm::XxHash128: XXH3_128bits_update(s.xxh3, data.data(), data.size()); break;
    }
}

namespace {
void push_be(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
    // Highest byte first: v = 0x01020304 with bytes = 4 gives 01 02 03 04.
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
}  // namespace

std::vector<std::uint8_t> StreamingDigest::finalize() {
    State& s = *state_;
    std::vector<std::uint8_t> out;
    switch (alg_) {
    case DigestAlgorithm::Crc32:
    case DigestAlgorithm::Crc32c: push_be(out, s.crc, 4); break;
    case DigestAlgorithm::Crc64nvme: push_be(out, s.crc, 8); break;
    case DigestAlgorithm::Sha1:
    case DigestAlgorithm::Sha256:
    case DigestAlgorithm::Md5:
    case DigestAlgorithm::Sha512: {
        unsigned char buf[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (EVP_DigestFinal_ex(s.md, buf, &len) != 1) crypto_failure("EVP_DigestFinal_ex");
        out.assign(buf, buf + len);
        break;
    }
    case DigestAlgorithm::XxHash64: push_be(out, XXH64_digest(s.xxh64), 8); break;
    case DigestAlgorithm::XxHash3: push_be(out, XXH3_64bits_digest(s.xxh3), 8); break;
    case DigestAlgorithm::XxHash128: {
        XXH128_hash_t h = XXH3_128bits_digest(s.xxh3);
        // High half first, which is xxHash's canonical byte order.
        push_be(out, h.high64, 8);
        push_be(out, h.low64, 8);
        break;
    }
    }
    // Releases the library context. The new State has none, so finalize must be the last call for
    // the digests that need one.
    state_ = std::make_unique<State>();
    return out;
}

std::vector<std::uint8_t> digest(DigestAlgorithm alg, ByteSpan data) {
    StreamingDigest d(alg);
    d.update(data);
    return d.finalize();
}

// ---- Encodings --------------------------------------------------------------------------

namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string b64_encode(ByteSpan data, const char* alphabet, bool pad) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    std::size_t rest = data.size() - i;
    if (rest == 1) {
        // The missing bytes count as zero bits: 0x4D gives v = 0x4D0000, indexes 19 and 16, so TQ,
        // and TQ== when padded.
        std::uint32_t v = data[i] << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

int b64_value(char c, bool url) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (!url && c == '+') return 62;
    if (!url && c == '/') return 63;
    if (url && c == '-') return 62;
    if (url && c == '_') return 63;
    return -1;
}

// Strict decoding: canonical trailing bits only, padding exactly as required when `pad`.
std::optional<std::vector<std::uint8_t>> b64_decode(std::string_view text, bool url, bool pad) {
    std::size_t body = text.size();
    if (pad) {
        if (text.size() % 4 != 0) return std::nullopt;
        // At most two = are removed; a further one stays in the body and is rejected as a
        // character outside the alphabet.
        if (body > 0 && text[body - 1] == '=') --body;
        if (body > 0 && text[body - 1] == '=') --body;
    } else if (text.size() % 4 == 1) {
        // A lone last character carries 6 bits, too few for a byte.
        return std::nullopt;
    }
    std::vector<std::uint8_t> out;
    out.reserve(body * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < body; ++i) {
        int v = b64_value(text[i], url);
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
            // Keeps only the bits not yet written, so acc stays small and the final test sees just
            // the leftover.
            acc &= (1U << bits) - 1;
        }
    }
    // Leftover bits must be zero, so that a byte sequence has one accepted text: TQ== gives 0x4D,
    // while TR== leaves 1 in the last four bits and fails.
    if (bits >= 6 || acc != 0) return std::nullopt;
    return out;
}

}  // namespace

std::string base64_encode(ByteSpan data) { return b64_encode(data, kB64, true); }
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) { return b64_decode(text, false, true); }
std::string base64url_encode(ByteSpan data) { return b64_encode(data, kB64Url, false); }
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
    return b64_decode(text, true, false);
}

std::string hex_encode(ByteSpan data) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.resize(data.size() * 2);
    for (std::size_t i = 0; i < data.size(); ++i) {
        out[2 * i] = kHex[data[i] >> 4];
        out[2 * i + 1] = kHex[data[i] & 15];
    }
    return out;
}

namespace {
// Four bytes become 8 characters ending in ==, eight become 12 ending in =; a CRC-32C of 0 gives
// AAAAAA==.
std::string be_base64(std::uint64_t v, int bytes) {
    std::vector<std::uint8_t> out;
    push_be(out, v, bytes);
    return base64_encode(out);
}
}  // namespace

std::string crc32c_to_base64(Crc32c c) { return be_base64(c.value(), 4); }
std::string crc32_to_base64(Crc32 c) { return be_base64(c.value(), 4); }
std::string crc64nvme_to_base64(Crc64nvme c) { return be_base64(c.value(), 8); }

}  // namespace orvek_base::checksums
