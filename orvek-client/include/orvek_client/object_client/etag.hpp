#pragma once
// An object's entity tag, exactly as the store reports it (usually with its double quotes).

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace orvek_client::object_client::etag {

class ETag {
public:
    ETag() = default;

    // From a store answer: every "&#34;" becomes a double quote, once, left to right.
    static ETag from(std::string_view text);
    // From text that was decoded already (attributes): copied unchanged; cannot fail.
    static ETag from_str(std::string_view text) { return ETag(std::string(text)); }

    const std::string& as_str() const noexcept { return etag_; }
    std::string into_string() && noexcept { return std::move(etag_); }
    bool empty() const noexcept { return etag_.empty(); }

    friend bool operator==(const ETag&, const ETag&) = default;

private:
    explicit ETag(std::string s) : etag_(std::move(s)) {}
    std::string etag_;
};

// A tag without its surrounding double quotes: answers of one store (a listing, a HEAD) may
// differ in them.
inline std::string_view unquoted(std::string_view tag) noexcept {
    if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"') return tag.substr(1, tag.size() - 2);
    return tag;
}

}  // namespace orvek_client::object_client::etag

namespace orvek_client::object_client {
using etag::ETag;
using etag::unquoted;
}

template <>
struct std::hash<orvek_client::object_client::etag::ETag> {
    std::size_t operator()(const orvek_client::object_client::etag::ETag& e) const noexcept {
        return std::hash<std::string>()(e.as_str());
    }
};

// Diagnostic form: ETag("\"abc\"")
template <>
struct fmt::formatter<orvek_client::object_client::etag::ETag> : fmt::formatter<std::string_view> {
    fmt::format_context::iterator format(const orvek_client::object_client::etag::ETag& e, fmt::format_context& ctx) const;
};
