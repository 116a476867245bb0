#pragma once
// The signing region of a mount's S3 client: the one the user named, else ORVEK_REGION, else
// the built-in default. A value; reading the environment is the only effect.

#include <optional>
#include <string>

namespace orvek_fs::autoconfigure {

struct Region {
    std::string name;
    // False only when the built-in default was taken.
    bool user_specified = false;

    const std::string& as_str() const noexcept { return name; }
    friend bool operator==(const Region&, const Region&) = default;
};

// The given region; else ORVEK_REGION (invalid UTF-8 replaced, empty accepted) with a debug
// record; else "us-east-1" with a debug record.
Region get_region(std::optional<std::string> region);

}  // namespace orvek_fs::autoconfigure
