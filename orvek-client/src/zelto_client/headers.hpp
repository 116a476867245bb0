#pragma once
// Reading the headers of the store's answers and writing the user metadata of requests.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "inner.hpp"
#include "zelto/s3/response.hpp"

namespace orvek_client::zelto_client {

// A header value, when every byte is a tab or printable ASCII.
inline std::optional<std::string> header_text(const Multimap& headers, std::string_view name) {
    return zelto::s3::response::text_header(headers, name);
}
// Whether every byte is a tab or printable ASCII.
bool is_text(std::string_view value) noexcept;
// Every leading and trailing double quote removed.
std::string strip_quotes(std::string_view s);
// Whether an answer to a request conditional on version `asked` (If-Match) is another version: a
// server that ignores the condition answers with whatever the key holds. An answer that names
// no version cannot be told apart and is taken as the one asked for; one that spells the tag
// asked another way names it (oc::same_tag).
bool names_other_version(const Multimap& headers, std::string_view asked);
// The tag of a reply; the empty tag when it had none.
object_client::ETag etag_from_resp(const std::expected<zelto::s3::types::ETag, ValidationErr>& etag);
// "x-amz-meta-" + name for each entry; absent for an empty map.
std::optional<Multimap> user_metadata(const object_client::Metadata& metadata);
// The five checksum headers of an answer.
object_client::Checksum read_checksums(const Multimap& headers);

}  // namespace orvek_client::zelto_client
