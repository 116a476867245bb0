/*
 * Supplies the text-level helpers for S3 requests: percent-encoding and decoding, ETag quoting,
 * timestamps, hashing, bucket name checks and the checksum algorithm table. The functions keep no
 * changing state between calls; what they share is constant tables and patterns. Decoding leans on
 * the UTF-8 helpers to refuse malformed results, and the bucket check trims with the same
 * whitespace test that trim_unicode uses. Bad input comes back as a ValidationErr or an empty
 * optional.
 */
#include "zelto/s3/utils.hpp"

#include <regex>

#include "orvek_base/checksums.hpp"
#include "orvek_base/clock.hpp"
#include "orvek_base/text.hpp"
#include "orvek_base/time_fmt.hpp"

namespace zelto::s3::utils {

namespace tf = orvek_base::time_fmt;

namespace {

// These are the characters RFC 3986 calls unreserved. Explicit ranges keep the answer independent
// of the C locale, which isalnum would follow.
bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

std::string encode(std::string_view text, bool keep_slash) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // Half as much again is only a first guess; text made up of escaped bytes triples in size and
    // makes the string grow.
    out.reserve(text.size() + text.size() / 2);
    // The loop variable has to be unsigned: with a signed char, a byte of 0x80 or more would be
    // negative and the shift below would index before the hex table. The bytes C3 A9 come out as
    // %C3%A9.
    for (unsigned char c : text) {
        if (unreserved(c) || (keep_slash && c == '/')) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// Returns -1 for a character that is no hex digit, so a caller must test the result before doing
// arithmetic with it.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Length of the UTF-8 sequence started by `lead`, 0 when it cannot start one.
std::size_t utf8_len(unsigned char lead) {
    if (lead < 0x80) return 1;
    // C0 and C1 could only start overlong forms of ASCII, so two-byte leads begin at C2. Leads
    // above F4 would encode values beyond U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

bool utf8_continuation_ok(unsigned char lead, std::size_t i, unsigned char c) {
    if ((c & 0xC0) != 0x80) return false;
    // Only the first byte after the lead has a narrower range. After E0 and F0 it shuts out
    // overlong forms, after ED the surrogates U+D800 to U+DFFF, and after F4 anything above
    // U+10FFFF.
    if (i != 1) return true;
    if (lead == 0xE0) return c >= 0xA0;
    if (lead == 0xED) return c <= 0x9F;
    if (lead == 0xF0) return c >= 0x90;
    if (lead == 0xF4) return c <= 0x8F;
    return true;
}

// Needs i to be a valid index into s. Read len only when the result is true: a lead byte of E1, E2
// or E3 sets it to 3 even if the character turns out not to be a space.
bool is_unicode_space(std::string_view s, std::size_t i, std::size_t& len) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
        len = 1;
        return true;
    }
    // U+0085, U+00A0
    if (c == 0xC2 && i + 1 < s.size()) {
        unsigned char d = static_cast<unsigned char>(s[i + 1]);
        if (d == 0x85 || d == 0xA0) {
            len = 2;
            return true;
        }
    }
    if ((c == 0xE1 || c == 0xE2 || c == 0xE3) && i + 2 < s.size()) {
        unsigned char d = static_cast<unsigned char>(s[i + 1]);
        unsigned char e = static_cast<unsigned char>(s[i + 2]);
        len = 3;
        if (c == 0xE1 && d == 0x9A && e == 0x80) return true;                   // U+1680
        // With the lead E2 80, third bytes 80 to 8A are U+2000 to U+200A, and A8, A9 and AF are
        // U+2028, U+2029 and U+202F.
        if (c == 0xE2 && d == 0x80 && (e <= 0x8A || e == 0xA8 || e == 0xA9 || e == 0xAF)) return true;
        if (c == 0xE2 && d == 0x81 && e == 0x9F) return true;                   // U+205F
        if (c == 0xE3 && d == 0x80 && e == 0x80) return true;                   // U+3000
    }
    return false;
}

}  // namespace

std::string url_encode(std::string_view text) { return encode(text, false); }
// Slashes stay so that the key keeps its path shape: a/b c becomes a/b%20c here, but a%2Fb%20c
// through url_encode.
std::string urlencode_object_key(std::string_view key) { return encode(key, true); }

// Works in two passes, because an escape can supply one byte of a longer character: decode
// everything first, then check the result as UTF-8. A plus sign is left as it is and does not
// become a space.
std::expected<std::string, ValidationErr> unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text, so %41 decodes to A, while a trailing %4 and a
        // malformed %zz are copied unchanged.
        if (text[i] == '%' && i + 2 < text.size()) {
            int h = hex_value(text[i + 1]), l = hex_value(text[i + 2]);
            if (h >= 0 && l >= 0) {
                out.push_back(static_cast<char>(h * 16 + l));
                // Skips the two digits; the loop's own increment steps past the percent sign.
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    // Validate, naming the first bad sequence.
    for (std::size_t i = 0; i < out.size();) {
        auto lead = static_cast<unsigned char>(out[i]);
        std::size_t n = utf8_len(lead);
        if (n == 0) {
            return std::unexpected(ValidationErr::tag_decoding_error(
                std::string(text), fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i)));
        }
        std::size_t k = 1;
        for (; k < n; ++k) {
            // Running out of input is reported as incomplete, apart from the case where a wrong
            // byte follows. The index counts bytes in the decoded string, not in text.
            if (i + k >= out.size()) {
                return std::unexpected(ValidationErr::tag_decoding_error(
                    std::string(text), fmt::format("incomplete utf-8 byte sequence from index {}", i)));
            }
            if (!utf8_continuation_ok(lead, k, static_cast<unsigned char>(out[i + k]))) break;
        }
        // When the inner loop breaks, k is the number of bytes that were still good. For E2 82 41
        // it stops at k = 2, and the message speaks of 2 bytes.
        if (k < n) {
            return std::unexpected(ValidationErr::tag_decoding_error(
                std::string(text), fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i)));
        }
        i += n;
    }
    return out;
}

std::string encode_tags(const std::map<std::string, std::string>& tags) {
    std::string out;
    // The map iterates in key order, so equal tag sets give equal strings. Tags b=2 and a=x y give
    // a=x%20y&b=2. Encoding both sides keeps a literal & or = in a tag from being read as a
    // separator.
    for (const auto& [k, v] : tags) {
        if (!out.empty()) out.push_back('&');
        out += url_encode(k);
        out.push_back('=');
        out += url_encode(v);
    }
    return out;
}

Multimap insert(std::optional<Multimap> data, std::string_view key) {
    Multimap m = data ? std::move(*data) : Multimap{};
    m.add(key, std::string());
    return m;
}

std::string trim_quotes(std::string text) {
    // The size test stops a lone quote from counting as both the opening and the closing one. Only
    // one pair is removed.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') return text.substr(1, text.size() - 2);
    return text;
}

std::string quote_etag(std::string_view etag) {
    // The bare star is the wildcard of conditional headers; in quotes it would be an ordinary tag.
    if (etag == "*") return std::string(etag);
    // If-Match compares strongly, so a weak tag there matches nothing, not even its own version:
    // the tag goes out strong. For If-None-Match, which compares weakly, that changes nothing.
    if (etag.starts_with("W/")) etag.remove_prefix(2);
    // A tag that is already quoted passes through. Otherwise stray quotes at either end are
    // dropped before one pair is added, so a tag with only a closing quote does not end up with
    // two.
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') return std::string(etag);
    while (!etag.empty() && etag.front() == '"') etag.remove_prefix(1);
    while (!etag.empty() && etag.back() == '"') etag.remove_suffix(1);
    return "\"" + std::string(etag) + "\"";
}

std::string to_iso8601utc(UtcTime t) {
    // Integer division cuts the nanoseconds down to milliseconds, so 999999999 prints as .999 and
    // never rounds into the next second.
    auto c = tf::to_civil(t);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", c.year, c.month, c.day, c.hour, c.minute,
                       c.second, c.nanos / 1000000);
}

std::expected<UtcTime, ValidationErr> from_iso8601utc(std::string_view s) {
    auto digits = [&](std::size_t pos, std::size_t n, unsigned& out) {
        // The length test precedes any read. On failure out may hold a partial number, so it
        // counts only when the result is true.
        if (pos + n > s.size()) return false;
        out = 0;
        for (std::size_t i = pos; i < pos + n; ++i) {
            if (s[i] < '0' || s[i] > '9') return false;
            out = out * 10 + static_cast<unsigned>(s[i] - '0');
        }
        return true;
    };
    auto parse = [&](bool with_frac) -> std::optional<UtcTime> {
        unsigned y, mo, d, h, mi, se, ms = 0;
        // The two accepted layouts have fixed lengths, 24 characters with milliseconds and 20
        // without. Once the length matches, the direct indexing below stays in bounds.
        std::size_t want = with_frac ? 24 : 20;
        if (s.size() != want) return std::nullopt;
        if (!digits(0, 4, y) || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' || !digits(8, 2, d) || s[10] != 'T' ||
            !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, mi) || s[16] != ':' || !digits(17, 2, se))
            return std::nullopt;
        if (with_frac) {
            if (s[19] != '.' || !digits(20, 3, ms) || s[23] != 'Z') return std::nullopt;
        } else if (s[19] != 'Z') {
            return std::nullopt;
        }
        // Second 60 passes here to leave room for a leap second. Month and day are not checked at
        // this point; an empty result from from_civil is what rejects a value.
        if (h > 23 || mi > 59 || se > 60) return std::nullopt;
        // Three digits give at most 999, so the product is at most 999000000 and fits in 32 bits.
        auto t = tf::from_civil(tf::Civil{y, mo, d, h, mi, se, ms * 1000000u});
        if (!t) return std::nullopt;
        return *t;
    };
    // The lengths differ, so at most one of the two attempts can succeed and their order does not
    // affect the result.
    if (auto t = parse(true)) return *t;
    if (auto t = parse(false)) return *t;
    return std::unexpected(ValidationErr::time_parse_error(
        fmt::format("input {} does not match the format %Y-%m-%dT%H:%M:%SZ", orvek_base::text::quote(s))));
}

std::string to_http_header_value(UtcTime t) { return tf::http_date(t); }
std::string to_amz_date(UtcTime t) { return tf::amz_date(t); }
std::string to_signer_date(UtcTime t) { return tf::amz_day(t); }
UtcTime utc_now() { return tf::to_nanos(orvek_base::wall_now()); }

std::string sha256_hash(std::span<const std::uint8_t> data) {
    return orvek_base::checksums::hex_encode(orvek_base::checksums::sha256(data));
}

std::string trim_unicode(std::string_view s) {
    std::size_t b = 0, e = s.size(), len = 0;
    while (b < e && is_unicode_space(s, b, len)) b += len;
    // Trims from the end by whole characters. For 61 C2 A0 the last byte is a continuation byte,
    // so start moves back to C2; the pair is U+00A0 with len 2, and e drops to 1.
    while (e > b) {
        // Step back over one code point and test it.
        std::size_t start = e - 1;
        while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        // The space must end exactly at e. In 61 20 80 the step back lands on 20, but its length
        // of 1 leaves the stray 80 uncovered, so trimming stops.
        if (!is_unicode_space(s, start, len) || start + len != e) break;
        e = start;
    }
    return std::string(s.substr(b, e - b));
}

// The first rule that fails decides the message, so the specific reasons come before the general
// pattern. The patterns are static because compiling a regex is costly; they are built on the
// first call.
std::expected<void, ValidationErr> check_bucket_name(std::string_view raw, bool strict) {
    static const std::regex ipv4(
        R"(^((25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]|[0-9])\.){3}(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]|[0-9])$)");
    static const std::regex lenient{std::string(VALID_BUCKET_NAME_PATTERN)};
    static const std::regex strict_re{std::string(VALID_BUCKET_NAME_STRICT_PATTERN)};
    std::string name = trim_unicode(raw);
    auto fail = [&](std::string reason) {
        return std::unexpected(ValidationErr::invalid_bucket_name(name, std::move(reason)));
    };
    if (name.empty()) return fail("bucket name cannot be empty");
    if (name.size() < 3) return fail("bucket name cannot be less than 3 characters");
    if (name.size() > 63) return fail("bucket name cannot be greater than 63 characters");
    if (std::regex_match(name, ipv4)) return fail("bucket name cannot be an IP address");
    if (name.find("..") != std::string::npos || name.find(".-") != std::string::npos ||
        name.find("-.") != std::string::npos)
        return fail("bucket name contains invalid successive characters '..', '.-' or '-.'");
    // Lenient mode ends here, so the reserved prefixes and suffix below apply to strict checks
    // only.
    if (!strict) {
        if (!std::regex_match(name, lenient))
            return fail(fmt::format("bucket name does not follow S3 standards, according to {}", VALID_BUCKET_NAME_PATTERN));
        return {};
    }
    if (!std::regex_match(name, strict_re))
        return fail(fmt::format("bucket name does not follow S3 standards strictly, according to {}",
                                VALID_BUCKET_NAME_STRICT_PATTERN));
    if (name.starts_with("xn--")) return fail("bucket name cannot start with 'xn--' (reserved for IDN)");
    if (name.starts_with("sthree-")) return fail("bucket name cannot start with 'sthree-' (reserved by AWS)");
    if (name.ends_with("-s3alias")) return fail("bucket name cannot end with '-s3alias' (reserved for S3 Access Points)");
    return {};
}

namespace {
struct AlgInfo {
    std::string_view name;
    std::string_view header;
    // Length of the digest as padded base64, four characters for each started group of three
    // bytes: 4 bytes of CRC32 give 8, 32 bytes of SHA256 give 44.
    std::size_t value_len;
};
// Rows are found by casting ChecksumAlgorithm to an index, and the parser casts back, so their
// order must follow the enumerators.
constexpr AlgInfo ALGS[] = {
    {"CRC32", "X-Amz-Checksum-CRC32", 8},         {"CRC32C", "X-Amz-Checksum-CRC32C", 8},
    {"SHA1", "X-Amz-Checksum-SHA1", 28},          {"SHA256", "X-Amz-Checksum-SHA256", 44},
    {"CRC64NVME", "X-Amz-Checksum-CRC64NVME", 12}, {"MD5", "X-Amz-Checksum-MD5", 24},
    {"SHA512", "X-Amz-Checksum-SHA512", 88},      {"XXHASH64", "X-Amz-Checksum-XXHASH64", 12},
    {"XXHASH3", "X-Amz-Checksum-XXHASH3", 12},    {"XXHASH128", "X-Amz-Checksum-XXHASH128", 24},
};
}  // namespace

std::string_view checksum_algorithm_name(ChecksumAlgorithm a) noexcept { return ALGS[static_cast<int>(a)].name; }
std::string_view checksum_header_name(ChecksumAlgorithm a) noexcept { return ALGS[static_cast<int>(a)].header; }
std::size_t checksum_value_length(ChecksumAlgorithm a) noexcept { return ALGS[static_cast<int>(a)].value_len; }
// Compares without regard to ASCII case, and gives an empty optional for an unknown name.
std::optional<ChecksumAlgorithm> parse_checksum_algorithm(std::string_view name) noexcept {
    for (std::size_t i = 0; i < std::size(ALGS); ++i)
        if (orvek_base::text::iequals_ascii(ALGS[i].name, name)) return static_cast<ChecksumAlgorithm>(i);
    return std::nullopt;
}

std::string_view to_string(RetentionMode m) noexcept { return m == RetentionMode::GOVERNANCE ? "GOVERNANCE" : "COMPLIANCE"; }
std::string_view to_string(Directive d) noexcept { return d == Directive::Copy ? "COPY" : "REPLACE"; }

}  // namespace zelto::s3::utils
