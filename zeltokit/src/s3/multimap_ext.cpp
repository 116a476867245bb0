/*
 * Keeps several values per key, for request headers as well as query parameters, and renders them
 * as a query string or in the canonical form that is signed. Plain lookups go by the exact key, so
 * "ETag" and "etag" can exist side by side; the functions that ignore case scan the entire map
 * instead. Output follows the key order of the map, which the canonical forms rely on.
 */
#include "zelto/s3/multimap_ext.hpp"

#include <algorithm>

#include "orvek_base/text.hpp"
#include "zelto/s3/utils.hpp"

namespace zelto::s3 {

// Appends and never replaces; values of one key stay in the order they were added.
void Multimap::add(std::string_view key, std::string value) {
    auto it = map_.find(key);
    if (it == map_.end()) it = map_.emplace(std::string(key), Values{}).first;
    it->second.push_back(std::move(value));
}

// Taken by value so that the strings can be moved out. Values for a key already present go behind
// the existing ones.
void Multimap::add_multimap(Multimap other) {
    for (auto& [k, vs] : other.map_)
        for (auto& v : vs) add(k, std::move(v));
}

void Multimap::add_version(const std::optional<std::string>& version) {
    if (version) add("versionId", *version);
}

// The pointer leads into the map, so it must not be used after the entry is removed.
const Multimap::Values* Multimap::get(std::string_view key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
}

// A key in another case counts as present, so a caller's "content-type" keeps a default
// "Content-Type" from being added.
void Multimap::add_unless_present(std::string_view key, std::string value) {
    for (const auto& [k, vs] : map_)
        if (orvek_base::text::iequals_ascii(k, key)) return;
    add(key, std::move(value));
}

// With several spellings, the first in key order that has a value wins; its further values are not
// seen.
const std::string* Multimap::get_ignore_case(std::string_view key) const {
    for (const auto& [k, vs] : map_)
        if (orvek_base::text::iequals_ascii(k, key) && !vs.empty()) return &vs.front();
    return nullptr;
}

bool Multimap::remove(std::string_view key) {
    auto it = map_.find(key);
    if (it == map_.end()) return false;
    map_.erase(it);
    return true;
}

void Multimap::remove_ignore_case(std::string_view key) {
    std::erase_if(map_, [&](const auto& kv) { return orvek_base::text::iequals_ascii(kv.first, key); });
}

// Counts values, not keys: a key with two values and a key with one make 3.
std::size_t Multimap::pair_count() const noexcept {
    std::size_t n = 0;
    for (const auto& [k, vs] : map_) n += vs.size();
    return n;
}

std::vector<std::pair<std::string, std::string>> Multimap::pairs() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [k, vs] : map_)
        for (const auto& v : vs) out.emplace_back(k, v);
    return out;
}

// Repeats the key for each value, as in "a=1&a=2"; an empty value still writes "a=".
std::string Multimap::to_query_string() const {
    std::string out;
    for (const auto& [k, vs] : map_) {
        for (const auto& v : vs) {
            if (!out.empty()) out.push_back('&');
            out += utils::url_encode(k);
            out.push_back('=');
            out += utils::url_encode(v);
        }
    }
    return out;
}

std::string Multimap::get_canonical_query_string() const {
    // The map iterates keys in byte order, so the URL's query text is already canonical.
    return to_query_string();
}

namespace {

// Trims the ends and reduces runs of spaces to one, so "a   b" becomes "a b". Inner tabs are left
// alone.
std::string collapse_spaces(std::string_view value) {
    std::string t = utils::trim_unicode(value);
    if (t.find("  ") == std::string::npos) return t;
    std::string out;
    out.reserve(t.size());
    for (char c : t) {
        if (c == ' ' && !out.empty() && out.back() == ' ') continue;
        out.push_back(c);
    }
    return out;
}

}  // namespace

// Builds two strings in step, both sorted by lower-case name, as the signature needs the same
// order in each. Host "h" and X-A "1  2" give "host;x-a" and the lines "host:h" and "x-a:1 2".
Multimap::CanonicalHeaders Multimap::get_canonical_headers() const {
    // Spellings that differ only in case are one header: their values are merged, so that
    // the signature covers every value that is sent.
    std::map<std::string, std::vector<std::string>> merged;
    for (const auto& [k, vs] : map_) {
        std::string name = orvek_base::text::to_lower_ascii(k);
        // Authorization carries the signature itself, so it cannot be part of what is signed.
        if (name == "authorization" || name == "user-agent") continue;
        auto& dst = merged[name];
        dst.insert(dst.end(), vs.begin(), vs.end());
    }
    CanonicalHeaders out;
    for (auto& [name, vs] : merged) {
        std::stable_sort(vs.begin(), vs.end());
        std::string joined;
        for (const auto& v : vs) {
            if (!joined.empty()) joined.push_back(',');
            joined += collapse_spaces(v);
        }
        // Separators go before every entry but the first, so neither string ends in one.
        if (!out.signed_headers.empty()) {
            out.signed_headers.push_back(';');
            out.canonical_headers.push_back('\n');
        }
        out.signed_headers += name;
        out.canonical_headers += name;
        out.canonical_headers.push_back(':');
        out.canonical_headers += joined;
    }
    return out;
}

}  // namespace zelto::s3
