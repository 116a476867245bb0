#pragma once
// The secret command: the secrets a Memory Bucket keeps (put, get, list, delete through the
// Memory API) and the provisioning of granted secrets into a launched program's environment,
// or as VAR=value lines (provision, from a Memory Bucket or a generic HTTP secret store).
//
// Runs on the main thread; each command drives its requests one at a time on a current-thread
// event loop of its own.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/argparse.hpp"
#include "common/cmd_util.hpp"
#include "commands/mem_conn.hpp"
#include "orvek_base/error.hpp"
#include "orvek_secret/provision.hpp"

namespace orvek::secret_cmd {

struct Provision {
    std::optional<std::string> bucket;
    std::optional<std::string> endpoint_url;
    std::string region;
    std::optional<std::string> access_key;
    std::optional<std::string> secret_key;
    std::optional<std::string> session_token;
    std::optional<std::filesystem::path> credentials_file;
    std::optional<std::filesystem::path> tls_ca_file;
    std::optional<std::string> tls_server_name;
    std::optional<std::string> store_endpoint;
    std::optional<std::string> store_token;
    std::vector<std::string> grants;
    // The words after "--": the program to launch and its arguments (empty: print the lines).
    std::vector<std::string> command;
};

struct Put {
    std::string bucket;
    std::string name;
    std::optional<std::string> value;  // none: standard input
    mem_conn::ConnArgs conn;
};

struct Get {
    std::string bucket;
    std::string name;
    mem_conn::ConnArgs conn;
};

struct List {
    std::string bucket;
    mem_conn::ConnArgs conn;
};

struct Delete {
    std::string bucket;
    std::string name;
    mem_conn::ConnArgs conn;
};

using SecretCommand = std::variant<Provision, Put, Get, List, Delete>;

struct SecretCli {
    std::string _secret;  // the command word itself
    SecretCommand command;
};

// The variables a launched program never inherits (the store's and the Memory API's address,
// region and credentials), in the order they are removed.
inline constexpr std::string_view REMOVED_VARIABLES[] = {
    "ORVEK_SECRET_STORE_TOKEN", "ORVEK_SECRET_STORE_ENDPOINT", "ORVEK_ACCESS_KEY",   "ORVEK_SECRET_KEY",
    "ORVEK_SESSION_TOKEN",      "ORVEK_CREDENTIALS_FILE",      "ORVEK_ENDPOINT_URL", "ORVEK_REGION",
};

// The options of provision whose values are credentials (hidden from the process list once
// parsed).
inline constexpr std::string_view CREDENTIAL_OPTIONS[] = {"--secret-key", "--session-token", "--store-token"};

// The command line "orvek secret" with its five subcommands.
argparse::Command secret_command();

// Parses the whole argument list (program path, "secret", the subcommand and its arguments).
// A help request or usage error comes back as the parser's report. Secrets given as options
// draw a warning on standard error.
std::expected<SecretCli, argparse::Report> parse_secret_cli(std::span<const std::string> argv);

// "VAR=secret-name" texts into grants, in order; the first malformed text is the error. A
// variable name may not hold a control character: it would forge lines of the printed form.
std::expected<std::vector<orvek_secret::Grant>, orvek_base::ErrorPtr> parse_grants(const std::vector<std::string>& specs);

// The provisioned lines "VAR=value\n" in the map's order; refused, with nothing to print,
// when a value holds a line break (it would forge further lines). `grants` name the secret
// behind each variable in the error; the value is never shown.
std::expected<std::string, orvek_base::ErrorPtr> env_lines(const orvek_secret::ProvisionedEnv& env,
                                                            const std::vector<orvek_secret::Grant>& grants);

// The environment of a launched program: `base` ("NAME=value" entries) without the
// REMOVED_VARIABLES, then the provisioned ones (each replacing an inherited one of its name).
std::vector<std::string> child_environment(std::span<const char* const> base, const orvek_secret::ProvisionedEnv& env);

// Overwrites in place the values of the `options` among `args` (as "--name value" or
// "--name=value", up to a "--"), so that the process list no longer shows them. The lengths
// stay, so the other arguments keep their places.
void hide_option_values(std::span<char*> args, std::span<const std::string_view> options);

// Runs the secret command when argv[1] is "secret": true when it ran, false (nothing parsed)
// for another command, or the command's error. Help and usage errors end the process (0, 2).
// Provision with a program to launch replaces this process with that program, so that its
// status (or the signal that ended it) is the command's, and nothing that held the store token
// or the Memory API credentials stays for it to read; it keeps its caller's signal
// dispositions and mask, and until then no other process of the user can read this one's
// memory. `put` reads a value typed or pasted on a terminal unseen, whole up to the terminal's
// end-of-input character (Ctrl-D), and takes at most 1 MiB from standard input.
cmd_util::CommandResult try_run_secret(std::span<const std::string> argv);

}  // namespace orvek::secret_cmd
