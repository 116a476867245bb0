/*
 * Turns the outcome of a listing request into a page of entries, with one page type for each of
 * the three listing dialects. These share the fields of ListPageCommon and add their own paging
 * marks; ListObjectsResponse can be made from any of them, so a caller need not know the dialect.
 * The parse functions read the root element of the answer's XML, common fields first, because the
 * encoding type found there is an input to reading entries and prefixes.
 */
#pragma once
// Decoding of listing answers (version 1, version 2, object versions) into pages of entries.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zelto/s3/response.hpp"
#include "zelto/s3/utils/xml.hpp"

namespace zelto::s3::response {

using types::ListEntry;

// Percent-decoding of listing fields sent with encoding-type=url: "%XX" is that byte, "+" is
// a space, every other byte stays as it is.
std::string url_decode(std::string_view s);
// url_decode when the page's encoding type is exactly "url"; otherwise the text unchanged.
std::optional<std::string> url_decode_w_enc(const std::optional<std::string>& encoding_type,
                                            std::optional<std::string> s);
// "k=v&k2=v2" of UserTags; both sides percent-decoded ("+" stays "+").
std::expected<std::map<std::string, std::string>, ValidationErr> parse_tags(std::string_view s);

// Begins with the same three members as BasicResponse but does not derive from it. The
// from_s3response template builds its result from a BasicResponse and so cannot make a page; each
// dialect declares its own static function instead.
struct ListPageCommon {
    S3Request request;
    Multimap headers;
    orvek_base::Bytes body;
    std::string name;
    // With exactly "url" here, url_decode_w_enc turns "a%2Fb+c" into "a/b c"; with no value or
    // another one the text stays as sent.
    std::optional<std::string> encoding_type;
    std::optional<std::string> prefix;
    std::optional<std::string> delimiter;
    bool is_truncated = false;
    std::optional<std::uint16_t> max_keys;
    // Objects, versions, delete markers and common prefixes share this one list; is_prefix and
    // is_delete_marker on an entry tell them apart.
    std::vector<ListEntry> contents;
};

struct ListObjectsV1Response : ListPageCommon {
    std::optional<std::string> marker;
    std::optional<std::string> next_marker;
    static asio::awaitable<std::expected<ListObjectsV1Response, Error>> from_s3response(
        S3Request request, std::expected<client::Response, Error> outcome);
};

struct ListObjectsV2Response : ListPageCommon {
    std::optional<std::uint16_t> key_count;
    std::optional<std::string> start_after;
    std::optional<std::string> continuation_token;
    std::optional<std::string> next_continuation_token;
    static asio::awaitable<std::expected<ListObjectsV2Response, Error>> from_s3response(
        S3Request request, std::expected<client::Response, Error> outcome);
};

// The key and version markers work as a pair, since a page may end between versions of one key:
// with 1500 versions of "a" and pages of 1000, the next page has to resume inside "a".
struct ListObjectVersionsResponse : ListPageCommon {
    std::optional<std::string> key_marker;
    std::optional<std::string> next_key_marker;
    std::optional<std::string> version_id_marker;
    std::optional<std::string> next_version_id_marker;
    static asio::awaitable<std::expected<ListObjectVersionsResponse, Error>> from_s3response(
        S3Request request, std::expected<client::Response, Error> outcome);
};

// The common shape of a page of any dialect.
struct ListObjectsResponse : ListPageCommon {
    std::optional<std::string> marker;
    std::optional<std::string> next_marker;
    std::optional<std::uint16_t> key_count;
    std::optional<std::string> start_after;
    std::optional<std::string> continuation_token;
    std::optional<std::string> next_continuation_token;
    std::optional<std::string> key_marker;
    std::optional<std::string> next_key_marker;
    std::optional<std::string> version_id_marker;
    std::optional<std::string> next_version_id_marker;

    static ListObjectsResponse from(ListObjectsV1Response p);
    static ListObjectsResponse from(ListObjectsV2Response p);
    static ListObjectsResponse from(ListObjectVersionsResponse p);
};

struct CommonListFields {
    std::string name;
    std::optional<std::string> encoding_type;
    std::optional<std::string> prefix;
    std::optional<std::string> delimiter;
    bool is_truncated = false;
    std::optional<std::uint16_t> max_keys;
};
std::expected<CommonListFields, ValidationErr> parse_common_list_objects_response(const utils::xml::Element& root);
// main_tag names the element that holds an entry, so one reader can serve several dialects;
// with_delete_marker matters for version listings, where S3 mixes DeleteMarker elements among the
// versions.
std::expected<void, ValidationErr> parse_list_objects_contents(std::vector<ListEntry>& contents,
                                                               const utils::xml::Element& root, std::string_view main_tag,
                                                               const std::optional<std::string>& encoding_type,
                                                               bool with_delete_marker);
std::expected<void, ValidationErr> parse_list_objects_common_prefixes(std::vector<ListEntry>& contents,
                                                                      const utils::xml::Element& root,
                                                                      const std::optional<std::string>& encoding_type);

}  // namespace zelto::s3::response
