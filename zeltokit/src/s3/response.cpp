/*
 * Turns answers of the service into typed values. read_whole collects headers and body in memory;
 * the response accessors then work on these on demand, so those that read XML parse the body anew
 * on each call. Header text passes through text_header, which lets only printable ASCII and tabs
 * through, and numbers through parse_u64 or parse_i64. Bad input comes back as an error value or
 * an empty optional.
 */
#include "zelto/s3/response.hpp"

#include "zelto/s3/utils/xml.hpp"

namespace zelto::s3::response {

using K = ValidationErr::Kind;

// Repeated headers are kept as separate values under their key.
Multimap headers_to_multimap(const zelto::http::Headers& headers) {
    Multimap m;
    for (const auto& [k, v] : headers) m.add(k, v);
    return m;
}

// The response is taken by value so that it lives in the coroutine while the body is awaited.
// max_bytes is handed to read_all as the limit for the body.
asio::awaitable<std::expected<std::pair<Multimap, orvek_base::Bytes>, error::Error>> read_whole(client::Response resp,
                                                                                              std::size_t max_bytes) {
    Multimap hs = headers_to_multimap(resp.headers());
    auto body = co_await resp.read_all(max_bytes);
    if (!body) co_return std::unexpected(error::Error(error::ValidationErr::http_error(body.error())));
    co_return std::pair<Multimap, orvek_base::Bytes>(std::move(hs), std::move(*body));
}

// Looks at the first value only. nullopt means either missing or holding other bytes; a caller
// that must tell these apart, like StatObjectResponse::size, asks get_ignore_case first.
std::optional<std::string> text_header(const Multimap& headers, std::string_view name) {
    auto v = headers.get_ignore_case(name);
    if (!v) return std::nullopt;
    // With a signed char, bytes from 0x80 up would be negative; unsigned keeps the range test
    // plain.
    for (unsigned char c : *v)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return std::nullopt;
    return *v;
}

std::optional<std::string> get_checksum(const Multimap& headers, ChecksumAlgorithm a) {
    return text_header(headers, utils::checksum_header_name(a));
}

namespace {

ValidationErr empty_etag() { return ValidationErr::with_text(K::InvalidETag, "ETag cannot be empty"); }

// Removes every quote at both ends, not just one pair; a value made of quotes alone becomes empty.
std::string strip_all_quotes(std::string_view v) {
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    return std::string(v);
}

// The ETag element of an XML answer body, one pair of quotes removed.
std::expected<types::ETag, ValidationErr> etag_from_body(const orvek_base::Bytes& body) {
    auto doc = utils::parse_xml(body.view());
    if (!doc) return std::unexpected(doc.error());
    auto text = utils::get_text_result((*doc)->document_element(), "ETag");
    if (!text) return std::unexpected(text.error());
    auto t = utils::trim_quotes(std::move(*text));
    if (t.empty()) return std::unexpected(empty_etag());
    return *types::ETag::make(std::move(t));
}

}  // namespace

// A weak tag keeps its quotes: they are part of it, and a condition names it as the server
// spelled it.
std::expected<types::ETag, ValidationErr> etag_from_headers(const Multimap& headers) {
    auto v = text_header(headers, "ETag");
    if (!v) return std::unexpected(empty_etag());
    const bool weak = v->starts_with("W/");
    // For a weak tag the stripped text serves only to detect emptiness: W/"" is refused although
    // the header is not empty, while W/"abc" is returned whole and "abc" loses its quotes.
    auto t = strip_all_quotes(weak ? std::string_view(*v).substr(2) : std::string_view(*v));
    if (t.empty()) return std::unexpected(empty_etag());
    return *types::ETag::make(weak ? std::move(*v) : std::move(t));
}

// The body is consulted only if the header is absent altogether; a header that is present but
// empty yields an error. Whatever goes wrong in the body is reported as an empty ETag.
std::expected<types::ETag, ValidationErr> S3Response1::etag() const {
    // A completed multipart upload names its entity tag in the body, not in a header.
    if (!headers.get_ignore_case("ETag") && !body.empty()) {
        auto from_body = etag_from_body(body);
        if (from_body) return from_body;
        return std::unexpected(empty_etag());
    }
    return etag_from_headers(headers);
}

std::expected<types::UploadId, ValidationErr> S3MultipartResponse::upload_id() const {
    auto doc = utils::parse_xml(body.view());
    if (!doc) return std::unexpected(doc.error());
    auto text = utils::get_text_result((*doc)->document_element(), "UploadId");
    // A failed lookup is given the upload id kind and keeps its text; an XML parse error above
    // passes through unchanged.
    if (!text) return std::unexpected(ValidationErr::with_text(K::InvalidUploadId, text.error().text()));
    return types::UploadId(std::move(*text));
}

// Reads the body even if an ETag header was sent.
std::expected<types::ETag, ValidationErr> S3Response2::etag() const { return etag_from_body(body); }

// Accepts digits with at most one leading '+'. Blanks, a minus sign, an empty string or a lone "+"
// are errors.
std::expected<std::uint64_t, ValidationErr> parse_u64(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::unexpected(ValidationErr::int_error("cannot parse integer from empty string"));
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::unexpected(ValidationErr::int_error("invalid digit found in string"));
        unsigned d = static_cast<unsigned>(c - '0');
        // Tests before multiplying, as v * 10 + d would wrap silently. With v =
        // 1844674407370955161 the digit 5 still fits and gives UINT64_MAX; for 6 the bound drops
        // to 1844674407370955160 and the number is refused.
        if (v > (UINT64_MAX - d) / 10)
            return std::unexpected(ValidationErr::int_error("number too large to fit in target type"));
        v = v * 10 + d;
    }
    return v;
}

std::optional<std::int64_t> parse_i64(std::string_view s) {
    bool neg = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    // parse_u64 would accept another '+', so "-+5" has to be stopped here.
    if (s.empty() || s.front() == '+') return std::nullopt;
    auto u = parse_u64(s);
    if (!u) return std::nullopt;
    if (neg) {
        // The negative range reaches one further than the positive, so a magnitude of INT64_MAX +
        // 1 is valid and gives INT64_MIN.
        if (*u > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
        // Negating as unsigned wraps by definition: 5 becomes 2^64 - 5, which converts to -5.
        // Negating a signed value could overflow for INT64_MIN.
        return static_cast<std::int64_t>(0 - *u);
    }
    if (*u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(*u);
}

// A missing header counts as size 0, but one that is unreadable, empty or not a number is an
// error.
std::expected<std::uint64_t, ValidationErr> StatObjectResponse::size() const {
    auto raw = headers.get_ignore_case("Content-Length");
    if (!raw) return 0;
    auto v = text_header(headers, "Content-Length");
    if (!v)
        return std::unexpected(ValidationErr::str_error("The provided value has an invalid encoding",
                                                        error::Cause::make("failed to convert header to a str")));
    return parse_u64(*v);
}

// The region is the text of the root element itself; an empty one stands for the default region.
std::expected<std::string, ValidationErr> GetRegionResponse::region_response() const {
    auto doc = utils::parse_xml(body.view());
    if (!doc) return std::unexpected(doc.error());
    auto text = utils::element_text((*doc)->document_element()).value_or(std::string());
    if (text.empty()) return std::string(types::DEFAULT_REGION_NAME);
    return text;
}

// An empty body is an empty list, and only unparsable XML fails the call. Flaws in single fields
// do not: a malformed Size becomes 0, and an unreadable LastModified leaves that field unset.
std::expected<std::vector<ObjectAnnotation>, ValidationErr> ListObjectAnnotationsResponse::annotations() const {
    std::vector<ObjectAnnotation> out;
    if (body.empty()) return out;
    auto doc = utils::parse_xml(body.view());
    if (!doc) return std::unexpected(doc.error());
    for (auto a : (*doc)->document_element().children("Annotation")) {
        ObjectAnnotation o;
        o.name = utils::get_text_default(a, "AnnotationName");
        o.size = parse_i64(utils::get_text_default(a, "Size")).value_or(0);
        o.etag = utils::trim_quotes(utils::get_text_default(a, "ETag"));
        if (auto lm = utils::get_text_option(a, "LastModified")) {
            if (auto t = utils::from_iso8601utc(*lm)) o.last_modified = *t;
        }
        out.push_back(std::move(o));
    }
    return out;
}

}  // namespace zelto::s3::response
