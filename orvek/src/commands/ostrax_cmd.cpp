/*
 * Carries a Memory Bucket command from raw arguments to printed result. try_run_ostrax asks
 * memory_args whether the line belongs here, parses it against the tree that augment_subcommands
 * builds, turns the matches into one alternative of a variant and blocks on dispatch, which moves
 * that alternative into its coroutine. Each coroutine builds a client from the connection
 * arguments it carries, awaits the Memory API and prints its result only after the last call has
 * answered. Failures travel back as ErrorPtr values, while command-line errors end the process.
 * The text and JSON builders do no I/O of their own.
 */
#include "commands/ostrax_cmd.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvek_base/parse.hpp"
#include "orvek_base/text.hpp"

namespace orvek::ostrax_cmd {

namespace {

using argparse::Arg;
using cmd_util::message_error;
using cmd_util::print;
using cmd_util::shown;
using orvek_base::ErrorPtr;
namespace mc = orvek_client::memory_client;

using Json = nlohmann::ordered_json;

// Adds the connection options after the subcommand's own arguments, so that from_matches can read
// ConnArgs out of the nested matches whichever subcommand was chosen.
argparse::Command subcommand(std::string name, std::string about, std::vector<Arg> own) {
    argparse::Command c;
    c.name = std::move(name);
    c.about = std::move(about);
    c.args = std::move(own);
    ConnArgs::augment_args(c);
    return c;
}

Arg name_arg(std::string help) { return Arg::positional_arg("name", "NAME").as_required().with_help(std::move(help)); }

Arg kms_arg(std::string help) {
    return Arg::option("kms_key_id", "kms-key-id", "KMS_KEY_ID").with_help(std::move(help));
}

Arg json_arg(std::string help) { return Arg::flag("json", "json").with_help(std::move(help)); }

// The wording for a required value that the matches turn out not to hold, so from_matches returns
// an error where it would otherwise dereference an empty optional.
std::string missing(std::string_view field) {
    return fmt::format("the following required argument was not provided: {}", field);
}

// Takes the error by value, so callers move it out of their result. Whatever depends on its kind
// has to be decided before this call, as run_convert does.
ErrorPtr shared(mc::MemoryApiError e) { return orvek_base::share_error(std::move(e)); }

}  // namespace

void OstraxCommand::augment_subcommands(argparse::Command& command) {
    auto& subs = command.subcommands;
    subs.push_back(subcommand(
        "create", "Create a Memory Bucket",
        {name_arg("Name of the Memory Bucket to create"),
         kms_arg("Pin a specific KMS key for encryption (defaults to the server key)"),
         Arg::flag("upgrade_existing", "upgrade-existing")
             .with_help("Convert an existing regular bucket instead of creating a new one")}));
    // Kept in a local, since long_about has to be set on the finished command before it is moved
    // into the list.
    auto convert = subcommand(
        "convert", "Convert an existing regular bucket into a Memory Bucket",
        {name_arg("Name of the existing bucket to convert"),
         kms_arg("Pin a specific KMS key for encryption (defaults to the server key, and only applied when the bucket "
                 "has no encryption of its own)"),
         Arg::option("note", "note", "NOTE")
             .with_help("Record a free-form migration note on the bucket (stored in its metadata as `upgrade-note`)")});
    convert.long_about =
        "Convert an existing regular bucket into a Memory Bucket.\n\nObjects written BEFORE the conversion are not "
        "retro-actively compressed, encrypted, or metadata-stamped; only writes after it honor the Memory Bucket "
        "contract. The bucket is recorded as `upgraded`. Warehouse buckets cannot be converted, and converting an "
        "existing Memory Bucket is a no-op.";
    subs.push_back(std::move(convert));
    subs.push_back(subcommand(
        "list", "List Memory Buckets",
        {Arg::option("search", "search", "SEARCH").with_help("Filter Memory Buckets whose name contains this substring"),
         json_arg("Emit JSON instead of a table")}));
    subs.push_back(subcommand("get", "Show a single Memory Bucket",
                              {name_arg("Name of the Memory Bucket"), json_arg("Emit JSON instead of a summary")}));
    subs.push_back(subcommand(
        "delete", "Delete a Memory Bucket and all its data",
        {name_arg("Name of the Memory Bucket"),
         Arg::flag("force", "force").with_help("Delete even when the bucket is non-empty"),
         Arg::flag("yes", "yes").with_short('y').with_help(
             "Skip the confirmation prompt shown on an interactive terminal")}));
    // The duration is parsed as an unsigned 32-bit number and from_matches has to read it back as
    // that same type. Left out, it stays empty and assume_scoped is called without a requested
    // lifetime.
    subs.push_back(subcommand(
        "credentials",
        "Mint credentials scoped to a single Memory Bucket (STS AssumeRole with an inline session policy). The "
        "temporary credentials can mount the bucket and use the Memory API on it, and nothing else",
        {name_arg("Name of the Memory Bucket"),
         Arg::option("duration", "duration", "DURATION")
             .with_parser(argparse::value_parser([](std::string_view s) { return orvek_base::parse::parse_u32(s); }))
             .with_help("Requested credential lifetime in seconds"),
         json_arg("Emit JSON instead of shell `export` lines")}));
}

// The ids read here must match the ones declared in augment_subcommands letter for letter. Each
// branch returns, so name and conn are moved from at most once. Connection errors are reported
// before a missing name.
std::expected<OstraxCommand, std::string> OstraxCommand::from_matches(const argparse::Matches& matches) {
    const std::string& word = matches.subcommand_name();
    const argparse::Matches* m = matches.subcommand_matches();
    if (word.empty() || !m) return std::unexpected(std::string("a subcommand is required but one was not provided"));
    auto conn = ConnArgs::from_matches(*m);
    if (!conn) return std::unexpected(conn.error());
    // Handled before the name lookup because list declares no name; further down it would fail
    // with the missing-argument text.
    if (word == "list")
        return OstraxCommand{List{m->get<std::string>("search"), m->flag("json"), std::move(*conn)}};
    auto name = m->get<std::string>("name");
    if (!name) return std::unexpected(missing("name"));
    if (word == "create")
        return OstraxCommand{Create{std::move(*name), m->get<std::string>("kms_key_id"), m->flag("upgrade_existing"),
                                    std::move(*conn)}};
    if (word == "convert")
        return OstraxCommand{Convert{std::move(*name), m->get<std::string>("kms_key_id"), m->get<std::string>("note"),
                                     std::move(*conn)}};
    if (word == "get") return OstraxCommand{Get{std::move(*name), m->flag("json"), std::move(*conn)}};
    if (word == "delete")
        return OstraxCommand{Delete{std::move(*name), m->flag("force"), m->flag("yes"), std::move(*conn)}};
    if (word == "credentials")
        return OstraxCommand{
            Credentials{std::move(*name), m->get<std::uint32_t>("duration"), m->flag("json"), std::move(*conn)}};
    // The word may hold bytes that are not UTF-8, so it is converted before it becomes part of the
    // message.
    return std::unexpected(fmt::format("unrecognized subcommand '{}'", orvek_base::text::utf8_lossy(word)));
}

void OstraxCli::augment_args(argparse::Command& command) {
    OstraxCommand::augment_subcommands(command);
    command.subcommand_required = true;
    command.help_when_empty = true;
    command.about = "Manage Memory Buckets";
}

argparse::Command command(std::string program) {
    argparse::Command c;
    c.name = std::move(program);
    OstraxCli::augment_args(c);
    return c;
}

// The comparison is exact: "list" is reserved and "List" is not. run_create refuses a reserved
// name, while run_convert only prints a notice.
bool is_reserved_name(std::string_view name) {
    // The size must equal the number of words. With fewer words than the size, the remaining
    // elements would be empty views and an empty name would count as reserved.
    static constexpr std::array<std::string_view, 12> kWords = {
        "get", "bio", "list", "create", "delete", "bucket", "ostrax", "secret", "search", "convert", "history",
        "credentials"};
    return std::find(kWords.begin(), kWords.end(), name) != kWords.end();
}

// One row per bucket: name, creation time and flags, separated by tabs. An encrypted and upgraded
// bucket ends in "encrypted,upgraded"; one with no flags still has the second tab, followed by
// nothing, so rows keep three columns.
std::string list_text(const std::vector<Ostrax>& ostraxes) {
    if (ostraxes.empty()) return "no Memory Buckets\n";
    std::string out;
    for (const auto& o : ostraxes) {
        std::vector<std::string_view> flags;
        if (o.encryption) flags.push_back("encrypted");
        if (o.compression) flags.push_back("compressed");
        if (o.upgraded) flags.push_back("upgraded");
        out += fmt::format("{}\t{}\t{}\n", shown(o.name), shown(o.created_at), fmt::join(flags, ","));
    }
    return out;
}

std::string list_json(const std::vector<Ostrax>& ostraxes) {
    // Without this case the code below would print the brackets on two separate lines for an empty
    // list.
    if (ostraxes.empty()) return "[]\n";
    // Each record as the client writes it, one level deeper. Its values hold no raw line feed,
    // so indenting every line indents the record.
    std::string out = "[";
    for (const auto& o : ostraxes) {
        // A length of 1 means that only the opening bracket has been written, so the first record
        // gets no comma and each later one does.
        out += out.size() == 1 ? "\n" : ",\n";
        out += "  ";
        // The first line is indented by the two spaces above, the following ones by the two added
        // after each line feed. A record of "{", line feed, "}" comes out with both braces two
        // columns in.
        for (const char c : mc::to_json_text(o)) {
            out += c;
            if (c == '\n') out += "  ";
        }
    }
    return out + "\n]\n";
}

// Labels are padded to 13 columns so that the values line up: "name:" gets eight spaces, and
// "compression:", the longest at 12 characters, gets one. A label of 13 or more would run into its
// value.
std::string get_text(const Ostrax& o) {
    const auto line = [](std::string_view label, std::string_view value) {
        return fmt::format("{:<13}{}\n", label, value);
    };
    const auto flag = [](bool b) { return b ? "true" : "false"; };
    std::string out = line("name:", shown(o.name)) + line("bucket:", shown(o.bucket)) + line("uuid:", shown(o.uuid)) +
                      line("created:", shown(o.created_at)) + line("encryption:", flag(o.encryption)) +
                      line("compression:", flag(o.compression));
    // An empty key or format drops its whole line, so the summary has seven to nine lines and
    // readers must go by label, not by position.
    if (!o.kms_key_id.empty()) out += line("kms key:", shown(o.kms_key_id));
    if (!o.format.empty()) out += line("format:", shown(o.format));
    return out + line("upgraded:", flag(o.upgraded));
}

// The output is shell source, so each value goes through shell_quote; a space or dollar sign left
// bare would be interpreted by the shell that evaluates the lines.
std::string export_lines(const ScopedCredentials& c) {
    return fmt::format("export ORVEK_ACCESS_KEY={}\nexport ORVEK_SECRET_KEY={}\nexport ORVEK_SESSION_TOKEN={}\n",
                       shell_quote(c.access_key), shell_quote(c.secret_key), shell_quote(c.session_token));
}

// Json is the ordered variant of the library's object, so the keys appear in the order assigned
// here and moving a line changes the output.
std::string credentials_json(const ScopedCredentials& c, const std::string& bucket) {
    Json j = Json::object();
    j["accessKeyId"] = c.access_key;
    j["bucket"] = bucket;
    j["secretAccessKey"] = c.secret_key;
    j["sessionToken"] = c.session_token;
    return cmd_util::json_document(j);
}

namespace {

using Done = std::expected<void, ErrorPtr>;

// The command is taken by value, here and in the other coroutines, so that the coroutine frame
// owns its strings across every suspension. A reference could dangle once the caller's object is
// gone.
boost::asio::awaitable<Done> run_create(Create c) {
    // Tested before a client exists, so a refused name sends no request. The name "list" is
    // refused, for instance, because `orvek list <directory>` would run the list command.
    if (is_reserved_name(c.name))
        co_return std::unexpected(message_error(fmt::format(
            "'{0}' is an orvek command, so `orvek {0} <directory>` would run the command instead of mounting the "
            "bucket. Choose another name.",
            c.name)));
    auto client = c.conn.client();
    if (!client) co_return std::unexpected(client.error());
    // A named request: a braced temporary in a co_await argument is destroyed twice by GCC 12.
    mc::CreateOstraxRequest request{c.name, c.kms_key_id, c.upgrade_existing, {}};
    auto created = co_await client->create_ostrax(std::move(request));
    if (!created) co_return std::unexpected(shared(std::move(created.error())));
    print(fmt::format("created Memory Bucket {} (bucket {}, uuid {})\n", shown(created->name), shown(created->bucket),
                      shown(created->uuid)));
    co_return Done{};
}

boost::asio::awaitable<Done> run_convert(Convert c) {
    if (is_reserved_name(c.name))
        cmd_util::notice(fmt::format("'{0}' is an orvek command, so mount it as `orvek s3://{0}/ <directory>`.\n", c.name));
    auto client = c.conn.client();
    if (!client) co_return std::unexpected(client.error());
    std::optional<mc::StringMap> metadata;
    // Without --note the metadata stays absent instead of becoming an empty map.
    if (c.note) metadata = mc::StringMap{{"upgrade-note", *c.note}};
    // The name is copied, not moved, because the message for an existing Memory Bucket below still
    // needs it.
    mc::CreateOstraxRequest request{c.name, c.kms_key_id, true, std::move(metadata)};
    auto converted = co_await client->create_ostrax(std::move(request));
    if (!converted) {
        // Counts as success, so running the same conversion again does not fail. The kind has to
        // be read before the error is moved out below.
        if (converted.error().kind() == mc::MemoryApiError::Kind::OstraxExists) {
            print(fmt::format("{} is already a Memory Bucket; nothing to convert\n", shown(c.name)));
            co_return Done{};
        }
        co_return std::unexpected(shared(std::move(converted.error())));
    }
    // The flag in the reply picks the wording: only a bucket reported as upgraded gets the
    // reminder about objects written earlier.
    if (converted->upgraded)
        print(fmt::format("converted bucket {} into a Memory Bucket (uuid {}); objects written before conversion are "
                          "not retro-compressed/encrypted/stamped\n",
                          shown(converted->name), shown(converted->uuid)));
    else
        print(fmt::format("{} is now a Memory Bucket (uuid {})\n", shown(converted->name), shown(converted->uuid)));
    co_return Done{};
}

// Limits the continuation tokens followed, not the records. The test comes before a token is
// stored, so 10000 tokens are accepted and page 10001 may still be fetched; the listing fails only
// if that page carries a token too.
constexpr std::size_t kMaxListPages = 10000;

// Gathers all pages first and prints once, so an error on a late page leaves no partial listing on
// standard output.
boost::asio::awaitable<Done> run_list(List c) {
    auto client = c.conn.client();
    if (!client) co_return std::unexpected(client.error());
    // Every page, so that a listing is never shown as whole while a page token follows.
    std::vector<Ostrax> all;
    // Every token followed so far, not just the last one: a server cycling through A, B, A is
    // caught at the second A, which comparing neighbours would miss.
    std::set<std::string> tokens;
    std::optional<std::string> token;
    while (true) {
        // Built anew for each page because the call consumes it; the search text is therefore
        // copied every time. The token is empty in the first round, which asks for the first page.
        mc::ListOstraxesOptions options{c.search, token, std::nullopt};
        auto page = co_await client->list_ostraxes(std::move(options));
        if (!page) co_return std::unexpected(shared(std::move(page.error())));
        std::move(page->ostraxes.begin(), page->ostraxes.end(), std::back_inserter(all));
        // An absent token and an empty one both mean that this was the last page.
        if (!page->next_page_token || page->next_page_token->empty()) break;
        // A server that never stops handing out new tokens would keep this going for good.
        if (tokens.size() >= kMaxListPages)
            co_return std::unexpected(message_error(
                fmt::format("listing Memory Buckets: the server sent more than {} pages", kMaxListPages)));
        // insert reports false in second when the token is already in the set; following it again
        // would fetch the same pages in a loop.
        if (!tokens.insert(*page->next_page_token).second)
            co_return std::unexpected(message_error(
                fmt::format("listing Memory Buckets: the server sent the page token {} a second time",
                            orvek_base::text::quote(*page->next_page_token))));
        token = page->next_page_token;
    }
    print(c.json ? list_json(all) : list_text(all));
    co_return Done{};
}

boost::asio::awaitable<Done> run_get(Get c) {
    auto client = c.conn.client();
    if (!client) co_return std::unexpected(client.error());
    auto got = co_await client->get_ostrax(c.name);
    if (!got) co_return std::unexpected(shared(std::move(got.error())));
    // The line feed is added to the JSON form only, since get_text already ends each of its lines
    // with one.
    print(c.json ? mc::to_json_text(*got) + "\n" : get_text(*got));
    co_return Done{};
}

// Confirmation comes before the client is built, so a refusal contacts no server. The --yes flag
// skips both the prompt and the terminal check; --force has no effect on either.
boost::asio::awaitable<Done> run_delete(Delete c) {
    if (!c.yes) {
        // Blocks the thread until a line is typed. An error means that no answer could be taken,
        // false that the answer did not match; both end in an error, so a declined delete is not
        // reported as success.
        auto confirmed = confirm_delete(c.name);
        if (!confirmed) co_return std::unexpected(confirmed.error());
        if (!*confirmed)
            co_return std::unexpected(
                message_error(fmt::format("not deleted: the name typed did not match '{}'", shown(c.name))));
    }
    auto client = c.conn.client();
    if (!client) co_return std::unexpected(client.error());
    // Whether the bucket is empty is not checked here; force is handed on with the request.
    auto deleted = co_await client->delete_ostrax(c.name, c.force);
    if (!deleted) co_return std::unexpected(shared(std::move(deleted.error())));
    print(fmt::format("deleted Memory Bucket {}\n", shown(c.name)));
    co_return Done{};
}

// Looks the Memory Bucket up first because the credentials are scoped to its underlying bucket
// field, not to the name typed. A failed lookup also ends the command before anything is minted.
boost::asio::awaitable<Done> run_credentials(Credentials c) {
    auto client = c.conn.client();
    if (!client) co_return std::unexpected(client.error());
    auto ostrax = co_await client->get_ostrax(c.name);
    if (!ostrax) co_return std::unexpected(shared(std::move(ostrax.error())));
    // Held in a named variable and then moved into co_await, so the call's argument temporaries
    // belong to this statement and not to the co_await expression.
    auto minting = c.conn.assume_scoped(ostrax->bucket, c.duration);
    auto scoped = co_await std::move(minting);
    if (!scoped) co_return std::unexpected(scoped.error());
    // Only the JSON form names the bucket; the export lines carry just the three credential
    // values.
    print(c.json ? credentials_json(*scoped, ostrax->bucket) : export_lines(*scoped));
    co_return Done{};
}

// One line from `fd`, up to and including its line feed, read a byte at a time so that
// nothing after it is taken from the terminal.
std::expected<std::string, ErrorPtr> read_line(int fd) {
    std::string line;
    char c = 0;
    while (true) {
        const ssize_t n = ::read(fd, &c, 1);
        // A signal interrupted the read before a byte arrived, so nothing was lost and the read
        // can be repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(orvek_base::os_error(std::error_code(errno, std::system_category())));
        // End of input is not an error: what was read so far is returned, possibly nothing. In
        // confirm_delete an empty line then fails to match a non-empty name.
        if (n == 0) break;
        line += c;
        if (c == '\n') break;
    }
    // Checked on the whole line because a character of several bytes arrives in several reads;
    // testing after each byte would reject valid names.
    if (!orvek_base::text::is_valid_utf8(line)) return std::unexpected(message_error("stream did not contain valid UTF-8"));
    return line;
}

}  // namespace

// The frame owns cli, so v stays valid while the alternatives are tried. The chosen one is moved
// out, leaving cli spent.
boost::asio::awaitable<std::expected<void, ErrorPtr>> dispatch(OstraxCli cli) {
    auto& v = cli.command.command;
    if (auto* c = std::get_if<Create>(&v)) co_return co_await run_create(std::move(*c));
    if (auto* c = std::get_if<Convert>(&v)) co_return co_await run_convert(std::move(*c));
    if (auto* c = std::get_if<List>(&v)) co_return co_await run_list(std::move(*c));
    if (auto* c = std::get_if<Get>(&v)) co_return co_await run_get(std::move(*c));
    if (auto* c = std::get_if<Delete>(&v)) co_return co_await run_delete(std::move(*c));
    // Reached when the five tests above fail, which leaves Credentials. A new alternative without
    // its own test would make std::get throw here.
    co_return co_await run_credentials(std::move(std::get<Credentials>(v)));
}

std::expected<bool, ErrorPtr> confirm_delete(std::string_view name, int in_fd) {
    // Tested before prompting, so a name piped in by a script is not taken as confirmation.
    if (!::isatty(in_fd))
        return std::unexpected(message_error(fmt::format(
            "refusing to delete Memory Bucket '{}' without --yes: standard input is not a terminal", shown(name))));
    cmd_util::notice(
        fmt::format("This deletes Memory Bucket '{}' and all its data. Type the name to confirm: ", shown(name)));
    auto line = read_line(in_fd);
    if (!line) return std::unexpected(line.error());
    // Trimming removes the line feed and surrounding space, and the rest must equal the name
    // exactly: " photos " confirms "photos", "Photos" does not.
    return orvek_base::text::trim_unicode_space(*line) == name;
}

// Expects the program name in argv[0] and the deciding word in argv[1]. `orvek list` is copied
// unchanged; `orvek bucket list` becomes `orvek list` plus a notice. An empty result lets the
// caller pass the line on.
std::optional<MemoryArgs> memory_args(std::span<const std::string> argv) {
    static constexpr std::array<std::string_view, 6> kSubcommands = {"create", "convert", "list",
                                                                     "get",    "delete",  "credentials"};
    if (argv.size() < 2 || !orvek_base::text::is_valid_utf8(argv[1])) return std::nullopt;
    const std::string& word = argv[1];
    MemoryArgs out{std::vector<std::string>(argv.begin(), argv.end()), std::nullopt};
    if (std::find(kSubcommands.begin(), kSubcommands.end(), word) != kSubcommands.end()) return out;
    if (word != "bucket" && word != "ostrax") return std::nullopt;
    // Used for the notice only; the real argument stays in args even when it is not valid UTF-8.
    // With nothing after the deprecated word, the notice suggests `orvek <command>`.
    const std::string next =
        argv.size() > 2 && orvek_base::text::is_valid_utf8(argv[2]) ? argv[2] : std::string("<command>");
    out.notice = fmt::format("`orvek {} {}` is deprecated; use `orvek {}`.\n", word, next, next);
    // Drops the deprecated word and keeps the program name in front. A bare `orvek bucket` leaves
    // the program name alone, which the parser answers with the help.
    out.args.erase(out.args.begin() + 1);
    return out;
}

// Returns false when the line is not a Memory Bucket command, true when it ran and an error when
// it failed.
cmd_util::CommandResult try_run_ostrax(std::span<const std::string> argv) {
    auto line = memory_args(argv);
    if (!line) return false;
    // Printed before parsing, so the notice also appears when the rest of the line is rejected.
    if (line->notice) cmd_util::notice(*line->notice);
    // Only the file name of the program path is used: /usr/local/bin/orvek appears as orvek in
    // help and errors.
    const auto cmd = command(orvek_base::text::utf8_lossy(std::filesystem::path(line->args.front()).filename().string()));
    auto matches = argparse::parse(cmd, line->args);
    // The code below dereferences matches, so it relies on exit() not returning; the same goes for
    // parsed.
    if (!matches) matches.error().exit();
    auto parsed = OstraxCommand::from_matches(*matches);
    if (!parsed) argparse::error_report(cmd, parsed.error()).exit();
    auto done = cmd_util::block_on(dispatch(OstraxCli{std::move(*parsed)}));
    if (!done) return std::unexpected(done.error());
    return true;
}

}  // namespace orvek::ostrax_cmd
