#pragma once
// Paths compared component by component, as the system sees them: repeated separators, a
// trailing separator and "." components make no difference; nothing is resolved.

#include <filesystem>
#include <string>
#include <vector>

namespace orvek::path_util {

// Whether the path is absolute, then its components without "" and ".".
struct Components {
    bool absolute = false;
    std::vector<std::string> parts;
    friend bool operator==(const Components&, const Components&) = default;
};

Components components(const std::filesystem::path& p);
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// `p` equals `base` or lies below it (whole components: /mnt/data2 is not below /mnt/data).
bool starts_with(const std::filesystem::path& p, const std::filesystem::path& base);

// A path in a message: its bytes, with what is not UTF-8 replaced by U+FFFD.
std::string display(const std::filesystem::path& p);

}  // namespace orvek::path_util
