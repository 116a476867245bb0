#pragma once
// The log target of the staged upload's records, shared by its files.

#include <string_view>

namespace orvek_fs::upload {

inline constexpr std::string_view kTarget = "orvek_fs::upload::staged";

}  // namespace orvek_fs::upload
