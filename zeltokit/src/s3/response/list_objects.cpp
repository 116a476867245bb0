/*
 * Turns the XML answers of the S3 object listings into page objects. Each from_s3response takes
 * the same path: read_page reads and parses the body, make_page moves request, headers and body
 * in, fill_common sets the shared fields, then markers and entries are read. The encoding type has
 * to be known before names and markers are decoded, which fixes that order. Common prefixes go
 * into the same contents vector, after the objects. An error at one of these steps is returned in
 * place of the page. The from overloads fold the three page types into one ListObjectsResponse.
 */
#include "zelto/s3/response/list_objects.hpp"

#include "orvek_base/text.hpp"

// Pages are built from their common part; the dialect fields start empty.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zelto::s3::response {

using utils::xml::Element;

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// An absent element counts as false, and the comparison ignores case.
bool is_true(const std::optional<std::string>& s) { return s && orvek_base::text::iequals_ascii(*s, "true"); }

// An absent tag is no error and gives an empty optional. Text that is not a number is one, and so
// is 65536, which the cast would otherwise turn into 0.
std::expected<std::optional<std::uint16_t>, ValidationErr> u16_field(const Element& e, std::string_view tag) {
    auto t = e.get_child_text(tag);
    if (!t) return std::optional<std::uint16_t>{};
    auto v = parse_u64(*t);
    if (!v) return std::unexpected(v.error());
    if (*v > 65535) return std::unexpected(ValidationErr::int_error("number too large to fit in target type"));
    return std::optional<std::uint16_t>(static_cast<std::uint16_t>(*v));
}

// Keeps the document alive next to the body: the Element handles used by the parsers point into
// it, so a Decoded has to outlive them.
struct Decoded {
    std::shared_ptr<pugi::xml_document> doc;
    Multimap headers;
    orvek_base::Bytes body;
};

asio::awaitable<std::expected<Decoded, Error>> read_page(std::expected<client::Response, Error> outcome) {
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    auto whole = co_await read_whole(std::move(*outcome), MAX_LISTING_PAGE);
    if (!whole) co_return std::unexpected(std::move(whole.error()));
    auto doc = utils::parse_xml(whole->second.view());
    if (!doc) co_return std::unexpected(Error(doc.error()));
    co_return Decoded{std::move(*doc), std::move(whole->first), std::move(whole->second)};
}

// Has to run before markers and entries are decoded, since those steps read page.encoding_type.
template <typename Page>
std::expected<void, ValidationErr> fill_common(Page& page, const Element& root) {
    auto common = parse_common_list_objects_response(root);
    if (!common) return std::unexpected(common.error());
    page.name = std::move(common->name);
    page.encoding_type = std::move(common->encoding_type);
    page.prefix = std::move(common->prefix);
    page.delimiter = std::move(common->delimiter);
    page.is_truncated = common->is_truncated;
    page.max_keys = common->max_keys;
    return {};
}

// Takes the headers and the body out of d but leaves d.doc, which the caller's root element still
// refers to.
template <typename Page>
Page make_page(S3Request request, Decoded& d) {
    Page p{ListPageCommon{std::move(request), std::move(d.headers), std::move(d.body), {}, {}, {}, {}, false, {}, {}}};
    return p;
}

}  // namespace

// '+' becomes a space, and "%2F" becomes 2 * 16 + 15 = 47, a slash. A '%' without two hex digits
// after it is copied as it stands, so "100%" comes out unchanged and there is no error to report.
std::string url_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Decodes for the exact, case-sensitive value "url" and otherwise returns s unchanged. A present
// value stays present either way, which is why the entry parsers dereference the result unchecked.
std::optional<std::string> url_decode_w_enc(const std::optional<std::string>& encoding_type,
                                            std::optional<std::string> s) {
    if (s && encoding_type == std::optional<std::string>("url")) return url_decode(*s);
    return s;
}

// Splits the raw text first and unescapes afterwards, so an escaped "%26" or "%3D" stays part of
// its key or value. "a=1&b" gives b an empty value, and of a repeated key the last value wins.
std::expected<std::map<std::string, std::string>, ValidationErr> parse_tags(std::string_view s) {
    std::map<std::string, std::string> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t amp = s.find('&', start);
        std::string_view piece = s.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        std::size_t eq = piece.find('=');
        std::string_view key = piece.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
        // A second raw '=' within one piece, as in "a=b=c", is refused rather than taken into the
        // value.
        if (eq != std::string_view::npos && value.find('=') != std::string_view::npos)
            return std::unexpected(ValidationErr::tag_decoding_error(std::string(s), "tag had too many values for a key"));
        auto k = utils::unescape(key);
        if (!k) return std::unexpected(k.error());
        auto v = utils::unescape(value);
        if (!v) return std::unexpected(v.error());
        out[std::move(*k)] = std::move(*v);
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return out;
}

// EncodingType is read first because Prefix is decoded by it; Delimiter is kept as received. A
// missing Prefix becomes an empty string rather than none, while a missing Name fails the page.
std::expected<CommonListFields, ValidationErr> parse_common_list_objects_response(const Element& root) {
    CommonListFields c;
    c.encoding_type = root.get_child_text("EncodingType");
    c.prefix = url_decode_w_enc(c.encoding_type, root.get_child_text("Prefix").value_or(std::string()));
    auto name = root.get_child_text_or_error("Name");
    if (!name) return std::unexpected(name.error());
    c.name = std::move(*name);
    c.delimiter = root.get_child_text("Delimiter");
    c.is_truncated = is_true(root.get_child_text("IsTruncated"));
    auto mk = u16_field(root, "MaxKeys");
    if (!mk) return std::unexpected(mk.error());
    c.max_keys = *mk;
    return c;
}

// Appends to contents; Key and LastModified are required in each element. It stops at the first
// bad one and leaves the entries already added in place, so a caller has to discard the vector on
// error, as the from_s3response methods do by dropping the page.
std::expected<void, ValidationErr> parse_list_objects_contents(std::vector<ListEntry>& contents, const Element& root,
                                                               std::string_view main_tag,
                                                               const std::optional<std::string>& encoding_type,
                                                               bool with_delete_marker) {
    auto mains = root.get_matching_children(main_tag);
    std::vector<Element> elems;
    // Versions and delete markers are siblings under different tags, so the two sets are merged
    // into one list. With a single tag the positions that come with the elements are not needed
    // and are dropped.
    if (with_delete_marker) {
        elems = utils::xml::merge_xml_elements(mains, root.get_matching_children("DeleteMarker"));
    } else {
        for (auto& [pos, e] : mains) elems.push_back(std::move(e));
    }
    for (const Element& e : elems) {
        ListEntry entry;
        auto key = e.get_child_text_or_error("Key");
        if (!key) return std::unexpected(key.error());
        entry.name = *url_decode_w_enc(encoding_type, std::move(*key));
        auto lm = e.get_child_text_cow_or_error("LastModified");
        if (!lm) return std::unexpected(lm.error());
        auto t = utils::from_iso8601utc(*lm);
        if (!t) return std::unexpected(t.error());
        entry.last_modified = *t;
        // Absent and empty are told apart: an entry without an ETag is accepted, one with an empty
        // ETag fails the page.
        if (auto etag = e.get_child_text("ETag")) {
            if (etag->empty()) return std::unexpected(ValidationErr::with_text(ValidationErr::Kind::InvalidETag, "ETag cannot be empty"));
            entry.etag = std::move(*etag);
        }
        if (auto size = e.get_child_text("Size")) {
            auto v = parse_u64(*size);
            if (!v) return std::unexpected(v.error());
            entry.size = *v;
        }
        entry.storage_class = e.get_child_text("StorageClass");
        entry.is_latest = is_true(e.get_child_text("IsLatest"));
        entry.version_id = e.get_child_text("VersionId");
        if (auto owner = e.get_child("Owner")) {
            entry.owner_id = owner->get_child_text("ID");
            entry.owner_name = owner->get_child_text("DisplayName");
        }
        // The tag name of a child becomes the key and its text the value, empty if it has none; a
        // repeated tag overwrites the earlier one.
        if (auto md = e.get_child("UserMetadata")) {
            std::map<std::string, std::string> m;
            for (const auto& child : md->get_xmltree_children())
                m[child.name()] = utils::element_text(child).value_or(std::string());
            entry.user_metadata = std::move(m);
        }
        if (auto tags = e.get_child_text("UserTags")) {
            auto parsed = parse_tags(*tags);
            if (!parsed) return std::unexpected(parsed.error());
            entry.user_tags = std::move(*parsed);
        }
        entry.is_delete_marker = e.name() == "DeleteMarker";
        entry.checksum_algorithm = e.get_child_text("ChecksumAlgorithm");
        if (auto internal = e.get_child("Internal")) {
            if (auto at = internal->get_child_text("AccessTime")) {
                auto parsed = utils::from_iso8601utc(*at);
                if (!parsed) return std::unexpected(parsed.error());
                entry.access_time = *parsed;
            }
        }
        // The name is already decoded here, and the encoding is kept as a record. Decoding once
        // more would damage it: "a%2Bb" is "a+b" after one pass and "a b" after two.
        entry.encoding_type = encoding_type;
        contents.push_back(std::move(entry));
    }
    return {};
}

// A common prefix becomes an entry with a name, an encoding and is_prefix set; its other fields
// keep their defaults. A CommonPrefixes element without a Prefix fails the page.
std::expected<void, ValidationErr> parse_list_objects_common_prefixes(std::vector<ListEntry>& contents,
                                                                      const Element& root,
                                                                      const std::optional<std::string>& encoding_type) {
    for (auto& [pos, e] : root.get_matching_children("CommonPrefixes")) {
        auto p = e.get_child_text_or_error("Prefix");
        if (!p) return std::unexpected(p.error());
        ListEntry entry;
        entry.name = *url_decode_w_enc(encoding_type, std::move(*p));
        entry.is_prefix = true;
        entry.encoding_type = encoding_type;
        contents.push_back(std::move(entry));
    }
    return {};
}

asio::awaitable<std::expected<ListObjectsV1Response, Error>> ListObjectsV1Response::from_s3response(
    S3Request request, std::expected<client::Response, Error> outcome) {
    auto d = co_await read_page(std::move(outcome));
    if (!d) co_return std::unexpected(std::move(d.error()));
    auto root = Element::from(d->doc->document_element());
    auto page = make_page<ListObjectsV1Response>(std::move(request), *d);
    if (auto r = fill_common(page, root); !r) co_return std::unexpected(Error(r.error()));
    page.marker = url_decode_w_enc(page.encoding_type, root.get_child_text("Marker"));
    page.next_marker = url_decode_w_enc(page.encoding_type, root.get_child_text("NextMarker"));
    if (auto r = parse_list_objects_contents(page.contents, root, "Contents", page.encoding_type, false); !r)
        co_return std::unexpected(Error(r.error()));
    // When a truncated page names no next marker, the last object's name serves as one. This has
    // to run before the prefixes are appended, or back() could be a prefix entry instead of an
    // object.
    if (page.is_truncated && !page.next_marker && !page.contents.empty()) page.next_marker = page.contents.back().name;
    if (auto r = parse_list_objects_common_prefixes(page.contents, root, page.encoding_type); !r)
        co_return std::unexpected(Error(r.error()));
    co_return page;
}

// This listing continues by token. The tokens are opaque and are kept as received, while
// StartAfter is a key name and is decoded like one.
asio::awaitable<std::expected<ListObjectsV2Response, Error>> ListObjectsV2Response::from_s3response(
    S3Request request, std::expected<client::Response, Error> outcome) {
    auto d = co_await read_page(std::move(outcome));
    if (!d) co_return std::unexpected(std::move(d.error()));
    auto root = Element::from(d->doc->document_element());
    auto page = make_page<ListObjectsV2Response>(std::move(request), *d);
    if (auto r = fill_common(page, root); !r) co_return std::unexpected(Error(r.error()));
    auto kc = u16_field(root, "KeyCount");
    if (!kc) co_return std::unexpected(Error(kc.error()));
    page.key_count = *kc;
    page.start_after = url_decode_w_enc(page.encoding_type, root.get_child_text("StartAfter"));
    page.continuation_token = root.get_child_text("ContinuationToken");
    page.next_continuation_token = root.get_child_text("NextContinuationToken");
    if (auto r = parse_list_objects_contents(page.contents, root, "Contents", page.encoding_type, false); !r)
        co_return std::unexpected(Error(r.error()));
    if (auto r = parse_list_objects_common_prefixes(page.contents, root, page.encoding_type); !r)
        co_return std::unexpected(Error(r.error()));
    co_return page;
}

// Key markers are decoded as names, version id markers are not. The true passed to the contents
// parser takes in DeleteMarker elements along with Version.
asio::awaitable<std::expected<ListObjectVersionsResponse, Error>> ListObjectVersionsResponse::from_s3response(
    S3Request request, std::expected<client::Response, Error> outcome) {
    auto d = co_await read_page(std::move(outcome));
    if (!d) co_return std::unexpected(std::move(d.error()));
    auto root = Element::from(d->doc->document_element());
    auto page = make_page<ListObjectVersionsResponse>(std::move(request), *d);
    if (auto r = fill_common(page, root); !r) co_return std::unexpected(Error(r.error()));
    page.key_marker = url_decode_w_enc(page.encoding_type, root.get_child_text("KeyMarker"));
    page.next_key_marker = url_decode_w_enc(page.encoding_type, root.get_child_text("NextKeyMarker"));
    page.version_id_marker = root.get_child_text("VersionIdMarker");
    page.next_version_id_marker = root.get_child_text("NextVersionIdMarker");
    if (auto r = parse_list_objects_contents(page.contents, root, "Version", page.encoding_type, true); !r)
        co_return std::unexpected(Error(r.error()));
    if (auto r = parse_list_objects_common_prefixes(page.contents, root, page.encoding_type); !r)
        co_return std::unexpected(Error(r.error()));
    co_return page;
}

// The cast moves just the ListPageCommon part out of p, so the fields the page type adds are still
// intact for the moves that follow. Fields of the other listings keep their defaults.
ListObjectsResponse ListObjectsResponse::from(ListObjectsV1Response p) {
    ListObjectsResponse r{static_cast<ListPageCommon&&>(p)};
    r.marker = std::move(p.marker);
    r.next_marker = std::move(p.next_marker);
    return r;
}

// Among the three overloads this one alone sets key_count, start_after and the tokens.
ListObjectsResponse ListObjectsResponse::from(ListObjectsV2Response p) {
    ListObjectsResponse r{static_cast<ListPageCommon&&>(p)};
    r.key_count = p.key_count;
    r.start_after = std::move(p.start_after);
    r.continuation_token = std::move(p.continuation_token);
    r.next_continuation_token = std::move(p.next_continuation_token);
    return r;
}

// Key and version id markers travel as pairs, since a versions listing can stop between two
// versions of one key.
ListObjectsResponse ListObjectsResponse::from(ListObjectVersionsResponse p) {
    ListObjectsResponse r{static_cast<ListPageCommon&&>(p)};
    r.key_marker = std::move(p.key_marker);
    r.next_key_marker = std::move(p.next_key_marker);
    r.version_id_marker = std::move(p.version_id_marker);
    r.next_version_id_marker = std::move(p.next_version_id_marker);
    return r;
}

}  // namespace zelto::s3::response
