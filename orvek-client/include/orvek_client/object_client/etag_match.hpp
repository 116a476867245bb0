#pragma once
// Whether two entity tags name one version. Kept beside the tag itself, apart from it: only the
// code that compares tags needs it.

#include <optional>
#include <string>
#include <string_view>

namespace orvek_client::object_client::etag {

// Whether two tags name the same version, compared as HTTP's weak comparison does: the weak
// mark (W/) and the double quotes do not count. Servers and proxies in front of them answer one
// version's tag weak or its hex in upper case, so a hex tag (an MD5, or a multipart tag: hex, a
// dash and the number of parts) matches in either case; any other tag matches exactly. Only
// the comparison: a tag is sent back and kept as the store spelled it.
bool same_tag(std::string_view a, std::string_view b) noexcept;
// The text the comparison looks at: the tag without its weak mark and its double quotes.
std::string_view opaque_tag(std::string_view tag) noexcept;
// The one form of a tag wherever it is a key (a local copy's name, a map's key): without the weak
// mark and the double quotes, a hex tag's hex in lower case. Two tags are the same (above)
// exactly when their forms are equal; a tag as the store's answer is kept (lower-case hex)
// is its own form.
std::string canonical_tag(std::string_view tag);
// The same for tags a record may lack: two absent ones are the same, an absent one and a
// present one are not.
inline bool same_optional_tag(const std::optional<std::string>& a, const std::optional<std::string>& b) noexcept {
    return a && b ? same_tag(*a, *b) : a.has_value() == b.has_value();
}

}  // namespace orvek_client::object_client::etag

namespace orvek_client::object_client {
using etag::opaque_tag;
using etag::canonical_tag;
using etag::same_optional_tag;
using etag::same_tag;
}
