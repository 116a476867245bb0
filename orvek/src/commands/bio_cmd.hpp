#pragma once
// `orvek bio`: hands the rest of the command line to the sibling telemetry program orvek-bio,
// which replaces this process; and where that program is found (the mount's sidecar uses it
// too).
//
// For the main thread, before any other thread exists.

#include <filesystem>
#include <span>
#include <string>

#include "common/cmd_util.hpp"

namespace orvek::bio_cmd {

// "orvek-bio" beside the running executable when that is a regular file, else the bare name
// (looked up on the search path when started).
std::filesystem::path resolve_orvek_bio();

// The entry's road: false unless the word after the program name is exactly "bio"; otherwise
// the process becomes orvek-bio with the arguments after the word, unchanged, and only a
// failed replacement comes back, as the error.
cmd_util::CommandResult try_run_bio(std::span<const std::string> argv);

}  // namespace orvek::bio_cmd
