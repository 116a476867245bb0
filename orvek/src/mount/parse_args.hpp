#pragma once
// `parse_cli_args`: the process's arguments (normal or fstab form) and the configuration file
// they name, merged into one validated `CliArgs`. It never returns a failure: help and version
// text end the process with status 0, argument, configuration-file and validation errors with
// status 2 ("error: " and the message chain for the last two).
//
// Called on the main thread before the mount starts any thread of its own.

#include <expected>
#include <span>
#include <string>
#include <vector>

#include "common/argparse.hpp"
#include "mount/cli.hpp"
#include "mount/config_file.hpp"

namespace orvek {

// The process's arguments as raw byte strings, recorded once at start-up.
void set_process_args(std::vector<std::string> args);
const std::vector<std::string>& process_args();

// `log_fstab`: announce the fstab form on standard output.
cli::CliArgs parse_cli_args(bool log_fstab);

// The same over a given argument list; the report says what to print and the exit status.
std::expected<cli::CliArgs, argparse::Report> try_parse_cli_args(std::span<const std::string> argv, bool log_fstab);

// The file's settings into `args` by each setting's rule (the command line wins; either side
// turns a switch on), then the rules that need the merged settings.
std::expected<void, std::string> merge_config_file(cli::CliArgs& args, const config_file::ConfigFile& file);
// The checks made with or without a file: a local directory, and the bio settings together.
std::expected<void, std::string> validate_merged(const cli::CliArgs& args);

}  // namespace orvek
