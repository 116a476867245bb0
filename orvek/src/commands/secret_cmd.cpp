#include "commands/secret_cmd.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "orvek_base/text.hpp"
#include "orvek_secret/http_store.hpp"
#include "commands/ostrax_secret.hpp"

extern char** environ;

namespace orvek::secret_cmd {

namespace {

using argparse::Arg;
using argparse::Command;
using orvek_base::ErrorPtr;
using orvek_secret::Grant;
using orvek_secret::ProvisionedEnv;

// The process's own argument strings, where the kernel shows them in /proc/PID/cmdline: glibc
// calls every constructor with the arguments of main.
int g_argc = 0;
char** g_argv = nullptr;

// The signal state this process was started with (the caller's), which a launched command
// inherits: the start-up changes some dispositions for this program alone.
sigset_t g_start_mask;
bool g_start_ignored[NSIG] = {};

// Other processes of the same user could read the launcher's memory (and environment), which
// holds the store token or the Memory API credentials, as long as it is dumpable. The exec of
// the command makes that program dumpable again, as any exec of a readable program does.
void keep_memory_private() { ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

[[gnu::constructor]] void capture_process_start(int argc, char** argv, char**) {
    g_argc = argc;
    g_argv = argv;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &g_start_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction sa{};
        g_start_ignored[sig] = ::sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN;
    }
    // From the very start: the token may be in the environment already.
    if (argc > 2 && std::string_view(argv[1]) == "secret" && std::string_view(argv[2]) == "provision")
        keep_memory_private();
}

Arg text_option(std::string id, std::string long_name, std::string value_name, std::string env, std::string help) {
    Arg a = Arg::option(std::move(id), std::move(long_name), std::move(value_name)).with_help(std::move(help));
    // A variable set to the empty text still gives a value (which the value check may refuse).
    if (!env.empty()) return std::move(a).with_env(std::move(env)).with_empty_env_as_value();
    return a;
}

Arg path_option(std::string id, std::string long_name, std::string value_name, std::string env, std::string help) {
    return text_option(std::move(id), std::move(long_name), std::move(value_name), std::move(env), std::move(help))
        .as_path()
        .with_parser(argparse::path_parser());
}

Command provision_command() {
    Command c;
    c.name = "provision";
    c.about =
        "Fetch the granted secrets and inject them as environment variables. The source is a Memory Bucket "
        "(`--bucket`, the Talvik Memory-API secrets endpoint) or a generic HTTP secret store (`--store-endpoint`). "
        "With no trailing command, prints `KEY=VALUE` lines for the caller to consume; with `-- <command> "
        "[args...]`, launches that command with the secrets injected and the store credential removed";
    c.long_about =
        c.about +
        "\n\nThe printed lines are for a program that reads them as lines, never for `eval` or `source`: values are "
        "written as they are, so a shell that evaluates the output runs whatever a secret holds. To give a program "
        "the secrets, launch it instead: `orvek secret provision --grant VAR=secret-name ... -- <command> [args...]` "
        "replaces this process with the command, the secrets in its environment and the store token and Memory API "
        "credentials out of it.";
    c.args.push_back(text_option("bucket", "bucket", "BUCKET", "",
                                 "Memory Bucket to resolve secrets from over the Memory API. Uses the connection "
                                 "flags / ORVEK_* env for endpoint + credentials. Mutually exclusive with "
                                 "--store-endpoint")
                         .with_alias("ostrax")
                         .conflicts({"store_endpoint"}));
    c.args.push_back(text_option("endpoint_url", "endpoint-url", "ENDPOINT_URL", "ORVEK_ENDPOINT_URL",
                                 "S3/Memory API endpoint URL (used with --bucket)"));
    c.args.push_back(text_option("region", "region", "REGION", "ORVEK_REGION",
                                 "Region for SigV4 signing (used with --bucket)")
                         .with_default(mem_conn::DEFAULT_REGION));
    c.args.push_back(
        text_option("access_key", "access-key", "ACCESS_KEY", "ORVEK_ACCESS_KEY", "Access key (used with --bucket)"));
    c.args.push_back(
        text_option("secret_key", "secret-key", "SECRET_KEY", "ORVEK_SECRET_KEY", "Secret key (used with --bucket)"));
    c.args.push_back(text_option("session_token", "session-token", "SESSION_TOKEN", "ORVEK_SESSION_TOKEN",
                                 "Session token (used with --bucket)"));
    c.args.push_back(path_option("credentials_file", "credentials-file", "CREDENTIALS_FILE", "ORVEK_CREDENTIALS_FILE",
                                 "JSON credentials file, used with --bucket when no access key and secret key are "
                                 "given"));
    c.args.push_back(path_option("tls_ca_file", "tls-ca-file", "TLS_CA_FILE", "ORVEK_TLS_CA_FILE",
                                 "PEM file of CA certificates to trust for --endpoint-url, in addition to the system "
                                 "roots"));
    c.args.push_back(text_option("tls_server_name", "tls-server-name", "TLS_SERVER_NAME", "ORVEK_TLS_SERVER_NAME",
                                 "Host name the endpoint's TLS certificate names, when it differs from the host in "
                                 "--endpoint-url"));
    c.args.push_back(text_option("store_endpoint", "store-endpoint", "STORE_ENDPOINT", "ORVEK_SECRET_STORE_ENDPOINT",
                                 "Generic HTTP secret-store endpoint base URL (Vault/OpenBao, a cloud secret "
                                 "manager). Mutually exclusive with --bucket"));
    c.args.push_back(text_option("store_token", "store-token", "STORE_TOKEN", "ORVEK_SECRET_STORE_TOKEN",
                                 "Bearer token authenticating to the HTTP store. Held launcher-side; never injected "
                                 "into the launched command")
                         .needs({"store_endpoint"}));
    c.args.push_back(text_option("grants", "grant", "VAR=NAME", "",
                                 "Grant binding an environment variable to a secret name, as `VAR=secret-name`. "
                                 "Repeatable")
                         .as_required()
                         .as_repeatable());
    c.args.push_back(Arg::positional_arg("command", "COMMAND")
                         .as_last()
                         .as_repeatable()
                         .with_help("Command to launch with the provisioned secrets injected. Everything after `--` "
                                    "is the command and its arguments"));
    return c;
}

Arg bucket_arg(std::string help) { return Arg::positional_arg("bucket", "BUCKET").as_required().with_help(std::move(help)); }
Arg name_arg() { return Arg::positional_arg("name", "NAME").as_required().with_help("Secret name"); }

Command memory_command(std::string name, std::string about, std::vector<Arg> args) {
    Command c;
    c.name = std::move(name);
    c.about = std::move(about);
    c.args = std::move(args);
    mem_conn::ConnArgs::augment_args(c);
    return c;
}

template <typename T>
T required(const argparse::Matches& m, std::string_view id) {
    return m.get<T>(id).value_or(T{});
}

Provision provision_of(const argparse::Matches& m) {
    Provision p;
    p.bucket = m.get<std::string>("bucket");
    p.endpoint_url = m.get<std::string>("endpoint_url");
    p.region = m.get<std::string>("region").value_or(mem_conn::DEFAULT_REGION);
    p.access_key = m.get<std::string>("access_key");
    p.secret_key = m.get<std::string>("secret_key");
    p.session_token = m.get<std::string>("session_token");
    p.credentials_file = m.get<std::filesystem::path>("credentials_file");
    p.tls_ca_file = m.get<std::filesystem::path>("tls_ca_file");
    p.tls_server_name = m.get<std::string>("tls_server_name");
    p.store_endpoint = m.get<std::string>("store_endpoint");
    p.store_token = m.get<std::string>("store_token");
    p.grants = m.get_all<std::string>("grants");
    p.command = m.get_all<std::string>("command");
    mem_conn::warn_if_on_command_line(m, "secret_key", "--secret-key", "set ORVEK_SECRET_KEY in the environment instead");
    mem_conn::warn_if_on_command_line(m, "session_token", "--session-token",
                                      "set ORVEK_SESSION_TOKEN in the environment instead");
    mem_conn::warn_if_on_command_line(m, "store_token", "--store-token",
                                      "set ORVEK_SECRET_STORE_TOKEN in the environment instead");
    return p;
}

// ---- Running -----------------------------------------------------------------------------------

ErrorPtr io_error(int err) { return orvek_base::os_error(std::error_code(err, std::generic_category())); }

// The largest secret value the stores accept.
constexpr std::size_t kMaxSecretValue = 1024 * 1024;

ErrorPtr too_large() {
    return cmd_util::message_error(fmt::format(
        "the secret value on standard input is larger than 1 MiB ({} bytes), the most a secret store accepts",
        kMaxSecretValue));
}

// The terminal's settings as found, and as they are while a value is typed: a signal that ends
// or stops the process puts the first back, and typing goes on under the second once it runs
// again.
termios g_found_terminal;
termios g_typing_terminal;
volatile sig_atomic_t g_typing = 0;

void unblock(int sig) {
    sigset_t one;
    ::sigemptyset(&one);
    ::sigaddset(&one, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
}

void on_continue(int) {
    const int saved = errno;
    if (g_typing) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_typing_terminal);
    errno = saved;
}

void on_ending_or_stop(int sig) {
    const int saved = errno;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &g_found_terminal);
    struct sigaction ours{};
    ::sigaction(sig, nullptr, &ours);
    ::signal(sig, SIG_DFL);
    unblock(sig);
    ::raise(sig);
    // Back from a stop (or the kernel dropped it, as it does in an orphaned process group).
    ::sigaction(sig, &ours, nullptr);
    on_continue(SIGCONT);
    errno = saved;
}

// The end-of-input character of the terminal (Ctrl-D unless set otherwise), and how to type it.
std::pair<char, std::string> end_of_input(const termios& t) {
    const auto c = static_cast<unsigned char>(t.c_cc[VEOF]);
    if (c == _POSIX_VDISABLE) return {'\x04', "Ctrl-D"};
    if (c < 0x20) return {static_cast<char>(c), fmt::format("Ctrl-{}", static_cast<char>(c + '@'))};
    return {static_cast<char>(c), cmd_util::shown(std::string(1, static_cast<char>(c)))};
}

// Reads `fd` to the end of input, or up to the byte `end` when one is given (not part of the
// data; what follows it is dropped); more than kMaxSecretValue bytes is an error.
std::expected<std::string, ErrorPtr> read_bounded(int fd, std::optional<char> end = std::nullopt) {
    std::string data;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            const std::string_view got(buf, static_cast<std::size_t>(n));
            const auto at = end ? got.find(*end) : std::string_view::npos;
            data.append(got.substr(0, at));
            if (data.size() > kMaxSecretValue) return std::unexpected(too_large());
            if (at != std::string_view::npos) return data;
        } else if (n == 0) {
            return data;
        } else if (errno != EINTR) {
            return std::unexpected(io_error(errno));
        }
    }
}

// The value typed on the terminal unseen, after a prompt on standard error. The terminal
// hands over every byte as it comes, not line by line: a line cannot hold more than about 4 KiB
// and a pasted text's later lines would be lost. What is typed before the end-of-input
// character is the value, line feeds included.
std::expected<std::string, ErrorPtr> read_typed_value(std::string_view name) {
    if (::tcgetattr(STDIN_FILENO, &g_found_terminal) != 0) return std::unexpected(io_error(errno));
    g_typing_terminal = g_found_terminal;
    g_typing_terminal.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON);
    g_typing_terminal.c_cc[VMIN] = 1;
    g_typing_terminal.c_cc[VTIME] = 0;
    const auto [end, end_name] = end_of_input(g_found_terminal);

    // A signal the caller ignores (SIGHUP under nohup) stays ignored.
    constexpr int kHandled[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT};
    struct sigaction previous[std::size(kHandled)] = {};
    for (std::size_t i = 0; i < std::size(kHandled); ++i) {
        if (::sigaction(kHandled[i], nullptr, &previous[i]) != 0 || previous[i].sa_handler == SIG_IGN) continue;
        struct sigaction sa{};
        sa.sa_handler = kHandled[i] == SIGCONT ? on_continue : on_ending_or_stop;
        ::sigaction(kHandled[i], &sa, nullptr);
    }
    std::expected<std::string, ErrorPtr> value;
    g_typing = 1;
    if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_typing_terminal) != 0) {
        value = std::unexpected(io_error(errno));
        g_typing = 0;
    } else {
        cmd_util::notice(fmt::format("Value of secret {} (not shown; everything typed or pasted is kept, line feeds "
                                     "included; end it with {}): ",
                                     cmd_util::shown(name), end_name));
        value = read_bounded(STDIN_FILENO, end);
        g_typing = 0;
        // What was typed after the end is not the value's, nor the shell's.
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_found_terminal);
        cmd_util::notice("\n");  // nothing typed was echoed
    }
    for (std::size_t i = 0; i < std::size(kHandled); ++i) ::sigaction(kHandled[i], &previous[i], nullptr);
    return value;
}

// The value of `put` from standard input: typed unseen on a terminal, else the bytes as they come.
std::expected<std::string, ErrorPtr> read_value(std::string_view name) {
    if (::isatty(STDIN_FILENO)) return read_typed_value(name);
    return read_bounded(STDIN_FILENO);
}

template <typename T, typename E>
std::expected<T, ErrorPtr> as_error_ptr(std::expected<T, E>&& r) {
    if (r) return std::move(*r);
    return std::unexpected(orvek_base::share_error(std::move(r.error())));
}

using Task = boost::asio::awaitable<std::expected<std::string, ErrorPtr>>;

Task put(Put cmd, orvek_base::Bytes value) {
    auto client = cmd.conn.client();
    if (!client) co_return std::unexpected(std::move(client.error()));
    auto storing = client->put_secret(cmd.bucket, cmd.name, std::move(value));
    auto meta = as_error_ptr(co_await std::move(storing));
    if (!meta) co_return std::unexpected(std::move(meta.error()));
    co_return fmt::format("stored secret {} (version {})\n", cmd_util::shown(cmd.name), meta->version);
}

Task get(Get cmd) {
    auto client = cmd.conn.client();
    if (!client) co_return std::unexpected(std::move(client.error()));
    auto fetching = client->get_secret(cmd.bucket, cmd.name);
    auto value = as_error_ptr(co_await std::move(fetching));
    if (!value) co_return std::unexpected(std::move(value.error()));
    // The value as stored, byte for byte: it is what the caller asked for.
    co_return value->to_string();
}

Task list(List cmd) {
    auto client = cmd.conn.client();
    if (!client) co_return std::unexpected(std::move(client.error()));
    auto listing = client->list_secrets(cmd.bucket);
    auto names = as_error_ptr(co_await std::move(listing));
    if (!names) co_return std::unexpected(std::move(names.error()));
    std::string out;
    for (const auto& name : *names) out += cmd_util::shown(name) + "\n";
    co_return out;
}

Task remove(Delete cmd) {
    auto client = cmd.conn.client();
    if (!client) co_return std::unexpected(std::move(client.error()));
    auto deleting = client->delete_secret(cmd.bucket, cmd.name);
    auto done = co_await std::move(deleting);
    if (!done) co_return std::unexpected(orvek_base::share_error(std::move(done.error())));
    co_return fmt::format("deleted secret {}\n", cmd_util::shown(cmd.name));
}

template <orvek_secret::SecretStore S>
boost::asio::awaitable<std::expected<ProvisionedEnv, ErrorPtr>> fetch_all(S store, std::vector<Grant> grants) {
    auto provisioning = orvek_secret::provision_env(store, std::move(grants));
    co_return as_error_ptr(co_await std::move(provisioning));
}

// Every granted secret, from the one source the options name. The store (its client, its
// connections and its token) is gone when this returns.
std::expected<ProvisionedEnv, ErrorPtr> provision_from_source(const Provision& p, const std::vector<Grant>& grants) {
    if (p.bucket) {
        if (!p.endpoint_url)
            return std::unexpected(cmd_util::message_error("--bucket requires --endpoint-url (or ORVEK_ENDPOINT_URL)"));
        // The same steps as every Memory API command: credentials, TLS options, client.
        const mem_conn::ConnArgs conn{*p.endpoint_url, p.region,           p.access_key,  p.secret_key,
                                      p.session_token, p.credentials_file, p.tls_ca_file, p.tls_server_name};
        auto client = conn.client();
        if (!client) return std::unexpected(std::move(client.error()));
        return cmd_util::block_on(
            fetch_all(ostrax_secret::OstraxSecretStore(std::move(*client), *p.bucket), grants));
    }
    if (p.store_endpoint) {
        auto store = as_error_ptr(orvek_secret::HttpSecretStore::create(*p.store_endpoint, p.store_token.value_or("")));
        if (!store) return std::unexpected(std::move(store.error()));
        if (auto warning = store->cleartext_warning()) cmd_util::notice("warning: " + *warning + "\n");
        return cmd_util::block_on(fetch_all(std::move(*store), grants));
    }
    return std::unexpected(cmd_util::message_error("provide either --bucket or --store-endpoint"));
}

// Replaces this process with `command`, `env` its whole environment, with descriptors 0 to 2
// only and the signal dispositions and mask this process was started with. Nothing of this
// process is left for the command to read (its parent is this process's parent): no
// environment, command line or memory that held the store token or the Memory API credentials.
// Returns only when the command cannot be started, with this process as it was.
ErrorPtr launch(const std::vector<std::string>& command, const std::vector<std::string>& env) {
    std::vector<char*> argv;
    for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    std::fflush(nullptr);
    // Whatever this process holds open (sockets of the store, log files) is not the command's;
    // closed only by a successful exec, so that a failed one leaves them as they were.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3; fd < static_cast<int>(::sysconf(_SC_OPEN_MAX)); ++fd) {
            const int flags = ::fcntl(fd, F_GETFD);
            if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
    }
    // Exec keeps an ignored signal ignored and the mask as it is: what this process changed
    // (SIGPIPE ignored, SIGCHLD at its default) goes back to how the caller had it, and nothing
    // else is touched, so that a command run under nohup still ignores SIGHUP.
    sigset_t current;
    ::pthread_sigmask(SIG_SETMASK, &g_start_mask, &current);
    std::vector<std::pair<int, struct sigaction>> changed;
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction old{};
        if (sig == SIGKILL || sig == SIGSTOP || ::sigaction(sig, nullptr, &old) != 0) continue;
        if ((old.sa_handler == SIG_IGN) == g_start_ignored[sig]) continue;  // a handler exec resets itself
        struct sigaction start{};
        start.sa_handler = g_start_ignored[sig] ? SIG_IGN : SIG_DFL;
        if (::sigaction(sig, &start, nullptr) == 0) changed.emplace_back(sig, old);
    }
    ::execvpe(argv[0], argv.data(), envp.data());
    const int err = errno;
    for (const auto& [sig, old] : changed) ::sigaction(sig, &old, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &current, nullptr);
    return io_error(err);
}

cmd_util::CommandResult run_provision(Provision p) {
    auto grants = parse_grants(p.grants);
    if (!grants) return std::unexpected(std::move(grants.error()));
    auto env = provision_from_source(p, *grants);
    if (!env) return std::unexpected(std::move(env.error()));
    if (p.command.empty()) {
        auto lines = env_lines(*env, *grants);
        if (!lines) return std::unexpected(std::move(lines.error()));
        cmd_util::print(*lines);
        return true;  // the entry reports what standard output could not take
    }
    std::vector<const char*> inherited;
    for (char** e = environ; *e; ++e) inherited.push_back(*e);
    const auto child_env = child_environment(inherited, *env);
    return std::unexpected(launch(p.command, child_env));
}

cmd_util::CommandResult print_result(std::expected<std::string, ErrorPtr> out) {
    if (!out) return std::unexpected(std::move(out.error()));
    cmd_util::print(*out);
    return true;  // the entry reports what standard output could not take
}

}  // namespace

Command secret_command() {
    Command c;
    c.name = "orvek secret";
    c.about = "Provision workspace secrets from a secret-store endpoint";
    c.args.push_back(Arg::positional_arg("_secret", "SECRET").as_required().as_hidden());
    c.subcommand_required = true;
    c.subcommands.push_back(provision_command());
    c.subcommands.push_back(memory_command(
        "put", "Store a secret value in a Memory Bucket",
        {bucket_arg("Memory Bucket holding the secret"), name_arg(),
         Arg::option("value", "value", "VALUE")
             .with_help("Secret value. Prefer omitting this and piping the value on stdin — a value passed here is "
                        "visible in the process list and shell history")}));
    c.subcommands.push_back(memory_command("get", "Fetch a secret's plaintext value from a Memory Bucket",
                                           {bucket_arg("Memory Bucket holding the secret"), name_arg()}));
    c.subcommands.push_back(
        memory_command("list", "List the secret names in a Memory Bucket", {bucket_arg("Memory Bucket to list")}));
    c.subcommands.push_back(memory_command("delete", "Delete a secret from a Memory Bucket",
                                           {bucket_arg("Memory Bucket holding the secret"), name_arg()}));
    return c;
}

std::expected<SecretCli, argparse::Report> parse_secret_cli(std::span<const std::string> argv) {
    const Command command = secret_command();
    auto matches = argparse::parse(command, argv);
    if (!matches) return std::unexpected(std::move(matches.error()));
    SecretCli cli;
    cli._secret = required<std::string>(*matches, "_secret");
    const std::string& word = matches->subcommand_name();
    const argparse::Matches* m = matches->subcommand_matches();
    if (!m) return std::unexpected(argparse::error_report(command, "a subcommand is required"));
    if (word == "provision") {
        cli.command = provision_of(*m);
        return cli;
    }
    auto conn = mem_conn::ConnArgs::from_matches(*m);
    const auto sub = std::find_if(command.subcommands.begin(), command.subcommands.end(),
                                  [&](const Command& s) { return s.name == word; });
    if (!conn) {
        Command named = *sub;
        named.name = command.name + " " + sub->name;
        return std::unexpected(argparse::error_report(named, conn.error()));
    }
    auto bucket = required<std::string>(*m, "bucket");
    auto name = required<std::string>(*m, "name");
    if (word == "put") {
        mem_conn::warn_if_on_command_line(*m, "value", "--value", "pipe the value on standard input instead");
        cli.command = Put{std::move(bucket), std::move(name), m->get<std::string>("value"), std::move(*conn)};
    } else if (word == "get") {
        cli.command = Get{std::move(bucket), std::move(name), std::move(*conn)};
    } else if (word == "list") {
        cli.command = List{std::move(bucket), std::move(*conn)};
    } else {
        cli.command = Delete{std::move(bucket), std::move(name), std::move(*conn)};
    }
    return cli;
}

std::expected<std::vector<Grant>, ErrorPtr> parse_grants(const std::vector<std::string>& specs) {
    std::vector<Grant> grants;
    for (const auto& spec : specs) {
        const auto eq = spec.find('=');
        if (eq == std::string::npos)
            return std::unexpected(cmd_util::message_error(
                fmt::format("invalid --grant '{}': expected VAR=secret-name", cmd_util::shown(spec))));
        std::string var = spec.substr(0, eq);
        std::string name = spec.substr(eq + 1);
        if (var.empty() || name.empty())
            return std::unexpected(cmd_util::message_error(
                fmt::format("invalid --grant '{}': both VAR and secret-name are required", cmd_util::shown(spec))));
        if (std::any_of(var.begin(), var.end(), [](unsigned char ch) { return ch < 0x20 || ch == 0x7f; }))
            return std::unexpected(cmd_util::message_error(fmt::format(
                "invalid --grant '{}': the variable name holds a control character", cmd_util::shown(spec))));
        grants.emplace_back(std::move(var), std::move(name));
    }
    return grants;
}

std::expected<std::string, ErrorPtr> env_lines(const ProvisionedEnv& env, const std::vector<Grant>& grants) {
    std::string out;
    for (const auto& [var, value] : env) {
        if (value.find_first_of("\r\n") != std::string::npos) {
            // The last grant of a variable is the one whose value it holds.
            const auto grant = std::find_if(grants.rbegin(), grants.rend(), [&](const Grant& g) { return g.env_var == var; });
            const std::string secret = grant == grants.rend() ? var : grant->secret_name;
            return std::unexpected(cmd_util::message_error(fmt::format(
                "secret '{}' (for {}) holds a line break, which the VAR=value lines cannot carry; launch the command "
                "with `-- <command>` instead",
                cmd_util::shown(secret), cmd_util::shown(var))));
        }
        out += var + "=" + value + "\n";
    }
    return out;
}

std::vector<std::string> child_environment(std::span<const char* const> base, const ProvisionedEnv& env) {
    const auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> out;
    for (const char* entry : base) {
        const std::string_view name = name_of(entry);
        if (std::find(std::begin(REMOVED_VARIABLES), std::end(REMOVED_VARIABLES), name) != std::end(REMOVED_VARIABLES))
            continue;
        if (env.contains(std::string(name))) continue;
        out.emplace_back(entry);
    }
    for (const auto& [var, value] : env) out.push_back(var + "=" + value);
    return out;
}

void hide_option_values(std::span<char*> args, std::span<const std::string_view> options) {
    const auto blank = [](char* from) {
        for (; *from; ++from) *from = '*';
    };
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string_view word = args[i];
        if (word == "--") break;
        for (const auto option : options) {
            if (word == option && i + 1 < args.size()) {
                blank(args[++i]);
                break;
            }
            if (word.size() > option.size() && word.starts_with(option) && word[option.size()] == '=') {
                blank(args[i] + option.size() + 1);
                break;
            }
        }
    }
}

cmd_util::CommandResult try_run_secret(std::span<const std::string> argv) {
    if (argv.size() < 2 || argv[1] != "secret") return false;
    auto cli = parse_secret_cli(argv);
    if (!cli) cli.error().exit();
    return std::visit(
        [&](auto& cmd) -> cmd_util::CommandResult {
            using T = std::decay_t<decltype(cmd)>;
            if constexpr (std::is_same_v<T, Provision>) {
                keep_memory_private();
                // Other users see the process list while the secrets are fetched: the
                // credentials leave it now (the exec of a command replaces it later).
                if (g_argv && static_cast<std::size_t>(g_argc) == argv.size())
                    hide_option_values(std::span<char*>(g_argv, static_cast<std::size_t>(g_argc)), CREDENTIAL_OPTIONS);
                return run_provision(std::move(cmd));
            } else if constexpr (std::is_same_v<T, Put>) {
                // Standard input first: a missing credential is reported after the input is read.
                std::string value;
                if (cmd.value) {
                    value = *cmd.value;
                } else {
                    auto read = read_value(cmd.name);
                    if (!read) return std::unexpected(std::move(read.error()));
                    value = std::move(*read);
                }
                return print_result(cmd_util::block_on(put(std::move(cmd), orvek_base::Bytes::from_string(std::move(value)))));
            } else if constexpr (std::is_same_v<T, Get>) {
                return print_result(cmd_util::block_on(get(std::move(cmd))));
            } else if constexpr (std::is_same_v<T, List>) {
                return print_result(cmd_util::block_on(list(std::move(cmd))));
            } else {
                return print_result(cmd_util::block_on(remove(std::move(cmd))));
            }
        },
        cli->command);
}

}  // namespace orvek::secret_cmd
