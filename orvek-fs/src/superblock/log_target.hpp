#pragma once
// The log target of the superblock's records, shared by its operation files.

#include <string_view>

namespace orvek_fs::superblock {

inline constexpr std::string_view kTarget = "orvek_fs::superblock";

}  // namespace orvek_fs::superblock
