#pragma once
// Trimming of Unicode white space (the White_Space property) at both ends of UTF-8 text, for
// values typed by users (sizes, manifest lines).

#include <string_view>

namespace orvek_fs::object_cache {

std::string_view trim_unicode_space(std::string_view s) noexcept;

}  // namespace orvek_fs::object_cache
