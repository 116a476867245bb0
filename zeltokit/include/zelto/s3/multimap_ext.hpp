#pragma once
// The text multimap that carries query parameters and headers: exact keys, each with the
// values in the order they were added.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelto::s3 {

class Multimap {
public:
    using Values = std::vector<std::string>;
    using Map = std::map<std::string, Values, std::less<>>;

    // Appends a value under a key; never replaces or removes.
    void add(std::string_view key, std::string value);
    // Adds the value unless a key equal to `key` ignoring ASCII case is present: the one rule
    // for headers that go out once whatever their spelling (Content-Type, ...).
    void add_unless_present(std::string_view key, std::string value);
    // Appends every value of `other` after the values already held for its key.
    void add_multimap(Multimap other);
    // Adds "versionId" when a version is given.
    void add_version(const std::optional<std::string>& version);

    bool contains(std::string_view key) const { return map_.find(key) != map_.end(); }
    // The values of a key (exact comparison), or null.
    const Values* get(std::string_view key) const;
    // The first value of the first key equal to `key` ignoring ASCII case, or null.
    const std::string* get_ignore_case(std::string_view key) const;
    // Removes a key with all its values (exact comparison); returns whether it was there.
    bool remove(std::string_view key);
    // Removes every key equal to `key` ignoring ASCII case.
    void remove_ignore_case(std::string_view key);

    bool empty() const noexcept { return map_.empty(); }
    std::size_t key_count() const noexcept { return map_.size(); }
    // Total number of (key, value) pairs.
    std::size_t pair_count() const noexcept;
    Map::const_iterator begin() const { return map_.begin(); }
    Map::const_iterator end() const { return map_.end(); }
    // Every (key, value) pair, keys in iteration order, values in order.
    std::vector<std::pair<std::string, std::string>> pairs() const;

    // key=value pairs joined with "&", each side percent-encoded once.
    std::string to_query_string() const;
    // The query of a signature: keys sorted by their bytes, values in insertion order.
    std::string get_canonical_query_string() const;
    struct CanonicalHeaders {
        std::string signed_headers;
        std::string canonical_headers;
    };
    // Every header but "authorization" and "user-agent": lower-case names in byte order,
    // values sorted, spaces collapsed, joined with ",".
    CanonicalHeaders get_canonical_headers() const;

    friend bool operator==(const Multimap&, const Multimap&) = default;

private:
    Map map_;
};

using MultimapExt = Multimap;

}  // namespace zelto::s3
