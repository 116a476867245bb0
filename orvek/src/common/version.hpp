#pragma once
// The program's version text: the release and the UTC date and time of the build. It is the
// command line's version text, follows "orvek/" in the S3 user agent and fills the skill
// documents.

#include <string_view>

namespace orvek {

std::string_view version_text() noexcept;

}  // namespace orvek
