#pragma once
// The records the Memory API exchanges: Memory Buckets (`Ostrax`), secrets, the search
// request and its folded answer, and an object's folded version history; with the two
// stream folds (`parse_search_ndjson`, `parse_bio_ndjson`), which touch no connection.
//
// Plain owned values; copy and move them freely.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvek_client/memory_client/error.hpp"

namespace orvek_client::memory_client {

using StringMap = std::map<std::string, std::string>;

// ---- Memory Buckets ---------------------------------------------------------------------

struct Ostrax {
    std::string name;    // the Memory Bucket's own name
    std::string bucket;  // the object-store bucket that holds its data
    std::string uuid;
    std::string created_at;  // as the server sent it
    bool encryption = false;
    bool compression = false;
    std::string kms_key_id;  // empty when the server sent none
    std::string format;      // empty when the server sent none
    bool upgraded = false;   // made by converting an existing bucket
    std::optional<StringMap> metadata;

    friend bool operator==(const Ostrax&, const Ostrax&) = default;
};

// Indented JSON (two spaces), the ten keys in field order, `metadata` null when absent; no
// line feed at the end.
std::string to_json_text(const Ostrax& ostrax);

// The body of a create or convert request.
struct CreateOstraxRequest {
    std::string name;
    std::optional<std::string> kms_key_id;
    bool upgrade_existing = false;
    std::optional<StringMap> metadata;
};

struct ListOstraxesOptions {
    std::optional<std::string> search;  // names containing this text
    std::optional<std::string> page_token;
    std::optional<std::uint32_t> page_size;
};

struct ListOstraxesResponse {
    std::vector<Ostrax> ostraxes;
    std::optional<std::string> next_page_token;
};

// ---- Secrets ------------------------------------------------------------------------------

struct SecretMetadata {
    std::int64_t version = 0;
    std::string created_time;
    std::string updated_time;

    friend bool operator==(const SecretMetadata&, const SecretMetadata&) = default;
};

// ---- Search ---------------------------------------------------------------------------------

struct SearchRequest {
    std::string prefix;
    std::vector<std::string> patterns;  // all must match
    std::vector<std::string> extensions;
    bool ignore_case = false;
    std::optional<bool> recursive;
    std::int64_t max_file_size = 0;    // 0: no bound
    std::int64_t max_total_bytes = 0;  // 0: the server's default
    bool multiline = false;
    std::int64_t before = 0;
    std::int64_t after = 0;
    std::int64_t context = 0;
};

struct SearchStats {
    std::int64_t files_scanned = 0;
    std::int64_t files_matched = 0;
    std::int64_t files_skipped = 0;
    std::int64_t errors = 0;
    std::int64_t matches_returned = 0;
    std::int64_t blocks_skipped = 0;

    friend bool operator==(const SearchStats&, const SearchStats&) = default;
};

struct SearchLineMatch {
    std::int64_t line = 0;    // first line of the match
    std::int64_t column = 0;  // 1-based
    std::string text;         // lines joined by "\n" for a match across lines
    std::vector<std::string> before;
    std::vector<std::string> after;

    friend bool operator==(const SearchLineMatch&, const SearchLineMatch&) = default;
};

struct SearchMatch {
    std::string name;
    std::vector<SearchLineMatch> matches;

    friend bool operator==(const SearchMatch&, const SearchMatch&) = default;
};

struct SearchResult {
    std::vector<SearchMatch> matches;  // in the order the objects were closed
    SearchStats stats;
    bool truncated = false;
};

// Folds a whole search frame stream (newline-delimited JSON frames).
std::expected<SearchResult, MemoryApiError> parse_search_ndjson(std::string_view text);

// ---- Object history ---------------------------------------------------------------------------

struct ObjectBioOptions {
    std::optional<std::uint32_t> limit;
    std::optional<std::string> after;  // cursor: an earlier answer's next_after
    bool annotations = false;
};

struct ObjectBioAnnotation {
    std::string name;
    std::int64_t size = 0;

    friend bool operator==(const ObjectBioAnnotation&, const ObjectBioAnnotation&) = default;
};

struct ObjectBioEntry {
    std::string version;
    std::int64_t written_at = 0;  // milliseconds since the epoch (UTC)
    std::string principal;
    std::string agent;
    std::string session;
    StringMap stamps;
    StringMap tags;
    StringMap meta;
    bool current = false;
    bool deleted = false;  // a delete marker
    std::vector<ObjectBioAnnotation> annotations;

    friend bool operator==(const ObjectBioEntry&, const ObjectBioEntry&) = default;
};

struct ObjectBio {
    std::string key;
    std::vector<ObjectBioEntry> versions;
    std::int64_t returned = 0;
    std::int64_t total_versions = 0;
    bool truncated = false;
    std::string next_after;
    std::string error;  // a server-side fault that cut the history short
};

// Checks and folds a whole bio frame stream (newline-delimited JSON frames).
std::expected<ObjectBio, MemoryApiError> parse_bio_ndjson(std::string_view text);

}  // namespace orvek_client::memory_client
