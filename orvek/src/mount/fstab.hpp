#pragma once
// The fstab form of the mount command line, "orvek <BUCKET> <DIRECTORY> -o <OPTIONS>": the
// comma-separated option word with its backslash escapes, the words only the system's mount
// machinery understands (dropped), and the rewrite into the normal form, which is then parsed
// by the normal definition. Pure functions.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/argparse.hpp"
#include "mount/cli.hpp"

namespace orvek::fstab {

struct FsTabCliArgs {
    std::string bucket_name;
    std::string mount_point;
    std::vector<std::string> options;
};

// The program name, two positionals, any of mount(8)'s -s, -f, -n and -v, then "-o" and its
// value as the last two.
bool is_fstab_form(std::span<const std::string> argv) noexcept;

// "a\,b,c" -> {"a,b", "c"}; the error text names the offending character and its byte offset.
std::expected<std::vector<std::string>, std::string> split_commas(std::string_view text);

enum class OptionErrorKind : std::uint8_t { InvalidValue, ArgumentConflict };
std::expected<void, std::pair<OptionErrorKind, std::string>> validate_options(const std::vector<std::string>& options);

// "ro" -> "--read-only", "staging_dir=X" / "staging-dir=X" -> "--local=X", else "--" + word.
std::string rename_option(std::string_view word);
// The program name, bucket, mount point and every kept option word renamed.
std::vector<std::string> into_cli_arg_list(const FsTabCliArgs& args, std::string program_name);

// The fstab definition: no help or version flag, two positionals, `-o <OPTIONS>` and the
// flags -s (sloppy: words that name no option are left out), -f (fake: nothing is mounted),
// -n and -v (taken and ignored).
const argparse::Command& fstab_command();

// The whole road: parse, check, refuse (or, sloppy, leave out) words that name no option,
// rewrite, parse the rewrite with the normal definition, and mark the record as coming from
// fstab (never in the foreground).
std::expected<cli::CliArgs, argparse::Report> parse_fstab_args(std::span<const std::string> argv);

}  // namespace orvek::fstab
