#pragma once
// The sibling telemetry program orvek-bio: where it is found.

#include <filesystem>

namespace orvek::bio_cmd {

// "orvek-bio" beside the running executable when that is a regular file, else the bare name
// (looked up on the search path when started).
std::filesystem::path resolve_orvek_bio();

}  // namespace orvek::bio_cmd
