#pragma once
// The Memory Bucket commands (create, convert, list, get, delete, credentials): their command
// line, the routing word test of the entry, and `dispatch`, which runs one of them against the
// Memory API and prints its result (text or indented JSON) on standard output. Prompts and
// notices go to standard error.
//
// For the main thread: `dispatch` runs on a current-thread event loop and the delete
// confirmation blocks that thread while it reads the terminal.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/argparse.hpp"
#include "common/cmd_util.hpp"
#include "commands/mem_conn.hpp"
#include "orvek_base/error.hpp"
#include "orvek_client/memory_client.hpp"

namespace orvek::ostrax_cmd {

using mem_conn::ConnArgs;
using orvek_client::memory_client::Ostrax;
using orvek_client::memory_client::ScopedCredentials;

struct Create {
    std::string name;
    std::optional<std::string> kms_key_id;
    bool upgrade_existing = false;
    ConnArgs conn;
};
struct Convert {
    std::string name;
    std::optional<std::string> kms_key_id;
    std::optional<std::string> note;
    ConnArgs conn;
};
struct List {
    std::optional<std::string> search;
    bool json = false;
    ConnArgs conn;
};
struct Get {
    std::string name;
    bool json = false;
    ConnArgs conn;
};
struct Delete {
    std::string name;
    bool force = false;
    bool yes = false;
    ConnArgs conn;
};
struct Credentials {
    std::string name;
    std::optional<std::uint32_t> duration;
    bool json = false;
    ConnArgs conn;
};

struct OstraxCommand {
    std::variant<Create, Convert, List, Get, Delete, Credentials> command;

    // The six subcommands, in the order the help lists them.
    static void augment_subcommands(argparse::Command& command);
    // The chosen subcommand's values; a value the definition makes present but the matches
    // lack is the parser's missing-argument text.
    static std::expected<OstraxCommand, std::string> from_matches(const argparse::Matches& matches);
};

struct OstraxCli {
    OstraxCommand command;

    // The subcommands, one of them required; no argument at all prints the help as the error.
    static void augment_args(argparse::Command& command);
};

// The command the entry parses a Memory Bucket line with: named `program`, with `OstraxCli`.
argparse::Command command(std::string program);

// A name a mount would take for a command word ("list", "get", ...), byte for byte.
bool is_reserved_name(std::string_view name);

using cmd_util::shell_quote;

// The text and JSON forms of the results.
std::string list_text(const std::vector<Ostrax>& ostraxes);
std::string list_json(const std::vector<Ostrax>& ostraxes);
std::string get_text(const Ostrax& ostrax);
std::string export_lines(const ScopedCredentials& credentials);
std::string credentials_json(const ScopedCredentials& credentials, const std::string& bucket);

// Runs one command; success once its output has been written.
boost::asio::awaitable<std::expected<void, orvek_base::ErrorPtr>> dispatch(OstraxCli cli);

// Asks for the name on the terminal behind `in_fd` (prompt on standard error): true when the
// line typed, trimmed, is the name. An input that is no terminal is refused: scripts and
// agents say --yes.
std::expected<bool, orvek_base::ErrorPtr> confirm_delete(std::string_view name, int in_fd = 0);

// The arguments of a Memory Bucket line, and the notice its deprecated leading word calls for;
// nothing when the line is not one.
struct MemoryArgs {
    std::vector<std::string> args;
    std::optional<std::string> notice;
};
std::optional<MemoryArgs> memory_args(std::span<const std::string> argv);

// The entry's road: parses (errors and help end the process) and runs `dispatch`.
cmd_util::CommandResult try_run_ostrax(std::span<const std::string> argv);

}  // namespace orvek::ostrax_cmd
