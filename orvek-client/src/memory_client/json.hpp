#pragma once
// JSON of the Memory API: one reader for every answer record (exact types, missing and
// repeated fields named as the records expect them) and the writer of request bodies.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "orvek_client/memory_client/records.hpp"

namespace orvek_client::memory_client::json {

using Json = nlohmann::json;

// One JSON value; white space around it is allowed, anything else after it is refused. A key
// repeated in an object is kept apart, so that a record can refuse it.
std::expected<Json, std::string> parse(std::string_view text);

// A text as a JSON string (UTF-8 kept as is); the writer's error for invalid UTF-8.
std::expected<std::string, std::string> quote(std::string_view text);

// The error body of an unsuccessful answer: "Code" and "Message", each empty when absent.
struct ApiErrorBody {
    std::string code;
    std::string message;
};

// Record decoders; the error is the reader's description of the fault.
std::expected<ApiErrorBody, std::string> decode_api_error(const Json& v);
std::expected<Ostrax, std::string> decode_ostrax(const Json& v);
std::expected<ListOstraxesResponse, std::string> decode_list_ostraxes(const Json& v);
std::expected<SecretMetadata, std::string> decode_secret_metadata(const Json& v);
// The `secrets` list of a list answer.
std::expected<std::vector<std::string>, std::string> decode_list_secrets(const Json& v);

// One search frame.
struct SearchFrame {
    std::string kind;
    std::string name;
    std::int64_t line = 0;
    std::int64_t column = 0;
    std::string text;
    std::vector<std::string> before;
    std::vector<std::string> after;
    std::optional<SearchStats> stats;
    bool truncated = false;
};
std::expected<SearchFrame, std::string> decode_search_frame(const Json& v);

// One bio frame.
struct ObjectBioFrame {
    std::string kind;
    std::string key;
    std::optional<ObjectBioEntry> version;
    std::int64_t returned = 0;
    std::int64_t total_versions = 0;
    bool truncated = false;
    std::string next_after;
    std::string error;
};
std::expected<ObjectBioFrame, std::string> decode_bio_frame(const Json& v);

// Request bodies (compact JSON, keys in field order).
std::expected<std::string, std::string> encode(const CreateOstraxRequest& r);
std::expected<std::string, std::string> encode(const SearchRequest& r);

}  // namespace orvek_client::memory_client::json
