#pragma once
// Names, sizes and attributes of the annotation tree's entries.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvek_fs/metablock.hpp"

namespace orvek_fs::fs::annotations {

// The note name of the roll-up view "@all".
inline constexpr std::string_view kAllView = "all";
// Bytes the roll-up adds per note: "=== @" and " ===\n" around the name, "\n" after the payload.
inline constexpr std::uint64_t kAllViewOverhead = 11;
// The most bytes a note's payload may hold.
inline constexpr std::uint64_t kMaxPayload = 1024 * 1024;

// Attributes of a directory and of a note file of the tree (valid for one second).
metablock::Lookup dir_stat(std::uint64_t ino);
metablock::Lookup file_stat(std::uint64_t ino, std::uint64_t size);
// The refusal message for a note name (the part after "@"), or none when it is valid.
std::optional<std::string> validate_name(std::string_view name);
// The length of the roll-up view of these notes (a note named "all" is left out).
std::uint64_t all_view_size(const std::vector<metablock::AnnotationEntry>& entries);

}  // namespace orvek_fs::fs::annotations
