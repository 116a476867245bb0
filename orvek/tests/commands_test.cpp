// The management commands' own pieces: subcommands in the parser, the Memory Bucket command
// line and word test, reserved names, shell quoting and the text forms; the search request,
// extensions and output; the history object argument, times and output.

#include <fcntl.h>
#include <unistd.h>

#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/history_cmd.hpp"
#include "commands/ostrax_cmd.hpp"
#include "commands/search_cmd.hpp"
#include "support.hpp"

namespace orvek {
namespace {

using orvek::testing::argv_of;
using orvek::testing::CleanEnv;
using orvek::testing::ScopedEnv;
namespace mc = orvek_client::memory_client;

// ---- The parser's subcommands ---------------------------------------------------------------

argparse::Command tool() {
    // The two flags set below work together: a line with no arguments prints the help as an error,
    // while one that gives options but no subcommand gets the "subcommand is required" report.
    argparse::Command root;
    root.name = "tool";
    root.about = "A tool";
    root.subcommand_required = true;
    root.help_when_empty = true;
    argparse::Command run;
    run.name = "run";
    run.about = "Run it";
    // The long text differs from the short one so the cases can tell them apart: --help and `help
    // run` print the long form, -h and the root's command list the short one.
    run.long_about = "Run it.\n\nAt length.";
    run.args.push_back(argparse::Arg::positional_arg("what", "WHAT").as_required().with_help("What to run"));
    run.args.push_back(argparse::Arg::flag("fast", "fast").with_short('f').with_help("Quickly"));
    root.subcommands.push_back(run);
    argparse::Command stop;
    stop.name = "stop";
    stop.about = "Stop it";
    // The order of insertion shows in the output: run comes before stop in the Commands list and
    // in the [subcommands: ...] hint, with the parser's own help entry last.
    root.subcommands.push_back(stop);
    return root;
}

// Covers a successful match first, then each kind of report. Help is delivered through the same
// error channel as a mistake, so a help request also makes parse() return no matches, and only the
// report's kind tells the two apart.
TEST(Subcommands, ChoiceMatchesAndReports) {
    const auto root = tool();
    auto m = argparse::parse(root, argv_of({"run", "x", "-f"}));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->subcommand_name(), "run");
    // The arguments of a subcommand live in its own nested matches, so "what" and "fast" are read
    // from there and not from the root's.
    EXPECT_EQ(m->subcommand_matches()->get<std::string>("what"), "x");
    EXPECT_TRUE(m->subcommand_matches()->flag("fast"));

    // The expected text is compared as a prefix only, so a report may go on after it, for example
    // with usage or hints, without failing the case.
    struct Case {
        std::vector<std::string> args;
        argparse::Report::Kind kind;
        std::string starts;
    };
    const Case cases[] = {
        // Nothing at all: the help, as an error.
        {{}, argparse::Report::Kind::Error, "A tool\n\nUsage: tool <COMMAND>\n\nCommands:\n  run   Run it\n  stop  Stop it\n"
                                            "  help  Print this message or the help of the given subcommand(s)\n"},
        {{"walk"}, argparse::Report::Kind::Error, "error: unrecognized subcommand 'walk'\n\nUsage: tool <COMMAND>\n"},
        {{"run"}, argparse::Report::Kind::Error,
         "error: the following required arguments were not provided:\n  <WHAT>\n\nUsage: tool run [OPTIONS] <WHAT>\n"},
        {{"run", "x", "y"}, argparse::Report::Kind::Error, "error: unexpected argument 'y' found\n"},
        {{"--help"}, argparse::Report::Kind::Help, "A tool\n\nUsage: tool <COMMAND>\n"},
        {{"run", "--help"}, argparse::Report::Kind::Help, "Run it.\n\nAt length.\n\nUsage: tool run [OPTIONS] <WHAT>\n"},
        {{"run", "-h"}, argparse::Report::Kind::Help, "Run it\n\nUsage: tool run [OPTIONS] <WHAT>\n"},
        {{"help", "run"}, argparse::Report::Kind::Help, "Run it.\n\nAt length.\n"},
        {{"help"}, argparse::Report::Kind::Help, "A tool\n"},
        {{"help", "walk"}, argparse::Report::Kind::Error, "error: unrecognized subcommand 'walk'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto r = argparse::parse(root, argv_of(c.args));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_TRUE(r.error().text.starts_with(c.starts)) << r.error().text;
    }

    // Without a subcommand when one is required (options given, so no help instead).
    argparse::Command with_option = tool();
    // An option on the root keeps the line from being empty, so help_when_empty does not apply and
    // the missing subcommand is reported instead.
    with_option.args.push_back(argparse::Arg::flag("verbose", "verbose"));
    auto none = argparse::parse(with_option, argv_of({"--verbose"}));
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().text.starts_with(
        "error: a subcommand is required but one was not provided\n  [subcommands: run, stop, help]\n"))
        << none.error().text;
}

// ---- Memory Bucket command line ---------------------------------------------------------------

using ostrax_cmd::OstraxCommand;

// Holds the outcome of one command line: parse_ostrax fills exactly one of the two members, the
// command on success and the report on failure.
struct Parsed {
    std::optional<OstraxCommand> command;
    std::optional<argparse::Report> report;
};

// Runs both stages, the generic parse and then the conversion to a typed command. A conversion
// error is only a text, so error_report turns it into a report for the same command, and the tests
// can check failures of both stages alike.
Parsed parse_ostrax(const std::vector<std::string>& args) {
    const auto cmd = ostrax_cmd::command("orvek");
    auto m = argparse::parse(cmd, argv_of(args));
    if (!m) return {std::nullopt, m.error()};
    auto c = OstraxCommand::from_matches(*m);
    if (!c) return {std::nullopt, argparse::error_report(cmd, c.error())};
    return {std::move(*c), std::nullopt};
}

// Unwraps the command record of type T. A refused line throws with the report's text, and a line
// that parsed to another subcommand makes std::get throw, so either way the test fails instead of
// reading a wrong record.
template <typename T>
T parsed_as(const std::vector<std::string>& args) {
    auto p = parse_ostrax(args);
    if (!p.command) throw std::runtime_error(p.report->text);
    return std::get<T>(p.command->command);
}

TEST(OstraxCli, RecordsOfTheSubcommands) {
    CleanEnv clean;
    // Supplies the endpoint every subcommand needs, so the lines below can leave out
    // --endpoint-url. It is built after the clean environment and therefore destroyed before it.
    ScopedEnv endpoint{"ORVEK_ENDPOINT_URL", "http://e"};

    auto create = parsed_as<ostrax_cmd::Create>({"create", "data", "--upgrade-existing"});
    EXPECT_EQ(create.name, "data");
    EXPECT_TRUE(create.upgrade_existing);
    EXPECT_FALSE(create.kms_key_id);
    EXPECT_EQ(create.conn.endpoint_url, "http://e");
    // No --region is given and the environment was prepared by CleanEnv, so this is the built-in
    // default.
    EXPECT_EQ(create.conn.region, "us-east-1");
    EXPECT_EQ(parsed_as<ostrax_cmd::Create>({"create", "d", "--kms-key-id", "k1"}).kms_key_id, "k1");

    auto convert = parsed_as<ostrax_cmd::Convert>({"convert", "old", "--note", "moved in May", "--region", "eu-1"});
    EXPECT_EQ(convert.name, "old");
    EXPECT_EQ(convert.note, "moved in May");
    EXPECT_EQ(convert.conn.region, "eu-1");

    // An empty search term is still a given one: the optional holds "", and an empty optional
    // would not compare equal to it. Leaving the option out gives no value at all, as the plain
    // list below shows.
    auto list = parsed_as<ostrax_cmd::List>({"list", "--search", "", "--json"});
    EXPECT_EQ(list.search, "");
    EXPECT_TRUE(list.json);
    EXPECT_FALSE(parsed_as<ostrax_cmd::List>({"list"}).search);

    // The endpoint is set both ways here, and the flag wins over the environment variable.
    auto get = parsed_as<ostrax_cmd::Get>({"get", "x", "--endpoint-url", "http://flag"});
    EXPECT_EQ(get.conn.endpoint_url, "http://flag");
    EXPECT_FALSE(get.json);

    // Both spellings set the same field, and neither turns on force: the two flags are recorded
    // separately and can also be given together, in front of the name as well as after it.
    for (const std::string yes : {"-y", "--yes"}) {
        auto d = parsed_as<ostrax_cmd::Delete>({"delete", "x", yes});
        EXPECT_TRUE(d.yes);
        EXPECT_FALSE(d.force);
    }
    auto forced = parsed_as<ostrax_cmd::Delete>({"delete", "x", "--force"});
    EXPECT_TRUE(forced.force);
    EXPECT_FALSE(forced.yes);
    auto both = parsed_as<ostrax_cmd::Delete>({"delete", "--force", "-y", "x"});
    EXPECT_TRUE(both.force && both.yes);

    // 4294967295 is 2^32 - 1, the largest value an unsigned 32-bit duration can hold. One more is
    // refused in ArgumentErrors.
    EXPECT_EQ(parsed_as<ostrax_cmd::Credentials>({"credentials", "x", "--duration", "4294967295"}).duration,
              4294967295u);
    // Zero is accepted by the parser and stays distinct from an absent duration, which leaves the
    // optional empty.
    EXPECT_EQ(parsed_as<ostrax_cmd::Credentials>({"credentials", "x", "--duration=0"}).duration, 0u);
    EXPECT_FALSE(parsed_as<ostrax_cmd::Credentials>({"credentials", "x"}).duration);
    EXPECT_TRUE(parsed_as<ostrax_cmd::Credentials>({"credentials", "x", "--json"}).json);
}

TEST(OstraxCli, ArgumentErrors) {
    CleanEnv clean;
    // endpoint_in_env is off only for the row that checks the missing endpoint. In the other rows
    // the endpoint is present, so it cannot be the reason for the error.
    struct Case {
        std::vector<std::string> args;
        bool endpoint_in_env;
        std::string starts;
    };
    // The duration rows sit on the edges of the accepted range: 4294967296 is one past the 32-bit
    // maximum, -1 is below zero, and 1h shows that units are not understood. The -1 is attached
    // with = so that it reads as the option's value.
    const Case cases[] = {
        {{"create"}, true, "error: the following required arguments were not provided:\n  <NAME>\n"},
        {{"credentials", "x", "--duration", "4294967296"}, true,
         "error: invalid value '4294967296' for '--duration <DURATION>': "},
        {{"credentials", "x", "--duration=-1"}, true, "error: invalid value '-1' for '--duration <DURATION>': "},
        {{"credentials", "x", "--duration", "1h"}, true, "error: invalid value '1h' for '--duration <DURATION>': "},
        {{"list", "name"}, true, "error: unexpected argument 'name' found\n"},
        {{"get", "x", "--endpoint-url"}, true, "error: a value is required for '--endpoint-url <ENDPOINT_URL>'"},
        {{"get", "x"}, false, "error: the following required arguments were not provided:\n  --endpoint-url"},
        {{"get", "x", "--json", "--json"}, true, "error: the argument '--json' cannot be used multiple times"},
        {{"get", "x", "--tls-server-name", "a_b"}, true, "error: invalid value 'a_b' for '--tls-server-name"},
        {{"delete", "x", "--no-such"}, true, "error: unexpected argument '--no-such' found"},
        {{"remove", "x"}, true, "error: unrecognized subcommand 'remove'"},
        {{"LIST"}, true, "error: unrecognized subcommand 'LIST'"},
        {{}, true, "Manage Memory Buckets\n\nUsage: orvek <COMMAND>\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        // The optional lets the variable be set for some rows only. It is destroyed at the end of
        // each pass, before the next row starts.
        std::optional<ScopedEnv> env;
        if (c.endpoint_in_env) env.emplace("ORVEK_ENDPOINT_URL", "http://e");
        auto p = parse_ostrax(c.args);
        ASSERT_TRUE(p.report);
        // Even the empty command line, whose text is the help, counts as a usage error and exits
        // with 2. Help that was asked for exits with 0, as HelpOfEverySubcommand checks.
        EXPECT_EQ(p.report->exit_code(), 2);
        EXPECT_TRUE(p.report->text.starts_with(c.starts)) << p.report->text;
    }
    // A conversion that meets matches without a subcommand names what is missing.
    argparse::Matches empty;
    EXPECT_EQ(OstraxCommand::from_matches(empty).error(), "a subcommand is required but one was not provided");
}

TEST(OstraxCli, HelpOfEverySubcommand) {
    const auto cmd = ostrax_cmd::command("orvek");
    // Each text is matched as a prefix of the long help. The credentials entry ends in a newline,
    // so for it the end of the sentence is fixed too and nothing may be appended to that line.
    const std::pair<const char*, const char*> abouts[] = {
        {"create", "Create a Memory Bucket"},
        {"convert", "Convert an existing regular bucket into a Memory Bucket.\n\nObjects written BEFORE the conversion"},
        {"list", "List Memory Buckets"},
        {"get", "Show a single Memory Bucket"},
        {"delete", "Delete a Memory Bucket and all its data"},
        {"credentials", "Mint credentials scoped to a single Memory Bucket (STS AssumeRole with an inline session "
                        "policy). The temporary credentials can mount the bucket and use the Memory API on it, and "
                        "nothing else\n"},
    };
    for (const auto& [word, about] : abouts) {
        SCOPED_TRACE(word);
        auto help = argparse::parse(cmd, argv_of({word, "--help"}));
        ASSERT_FALSE(help);
        EXPECT_EQ(help.error().exit_code(), 0);
        const std::string& text = help.error().text;
        EXPECT_TRUE(text.starts_with(about)) << text;
        EXPECT_NE(text.find("Usage: orvek " + std::string(word) + " [OPTIONS] --endpoint-url <ENDPOINT_URL>"),
                  std::string::npos)
            << text;
        // The connection options come after the command's own.
        const auto options = text.find("\nOptions:\n");
        ASSERT_NE(options, std::string::npos);
        // The search starts at the Options heading because the usage line above it already
        // contains --endpoint-url, and finding that one would make every order check below
        // meaningless.
        const auto endpoint = text.find("--endpoint-url <ENDPOINT_URL>", options);
        ASSERT_NE(endpoint, std::string::npos);
        for (const char* own : {"--kms-key-id", "--upgrade-existing", "--note", "--search", "--json", "--force",
                                "--yes", "--duration"}) {
            const auto at = text.find(own, options);
            // No subcommand has all of these options, so those that are not in its help are
            // skipped.
            if (at != std::string::npos) {
                EXPECT_LT(at, endpoint) << own;
            }
        }
    }
    const std::string root = argparse::render_help(cmd, false);
    // Matches a word only at the start of an indented line and followed by a space, so the same
    // word inside a description does not count as the command's entry.
    const auto at = [&](const char* w) { return root.find(std::string("\n  ") + w + " "); };
    EXPECT_LT(at("create"), at("convert"));
    EXPECT_LT(at("convert"), at("list"));
    EXPECT_LT(at("list"), at("get"));
    EXPECT_LT(at("get"), at("delete"));
    EXPECT_LT(at("delete"), at("credentials"));
}

TEST(OstraxRoute, WordsAndTheDeprecationNotice) {
    using ostrax_cmd::memory_args;
    // args and notice are compared only when taken is true. For the other rows they are
    // placeholders.
    struct Case {
        std::vector<std::string> argv;
        bool taken;
        std::vector<std::string> args;
        std::optional<std::string> notice;
    };
    // Only the first word after the program name decides, and by exact match: LIST, lists and an
    // option in front of list are all left alone. A leading bucket or ostrax is dropped from the
    // arguments and produces a notice. The notice repeats the next word even if it is no command,
    // as with nope, but falls back to the generic <command> form when that word is missing or is
    // not valid text, as with the byte 0xff.
    const Case cases[] = {
        {{"orvek", "list"}, true, {"orvek", "list"}, std::nullopt},
        {{"orvek", "credentials", "x"}, true, {"orvek", "credentials", "x"}, std::nullopt},
        {{"orvek", "bucket", "list"}, true, {"orvek", "list"}, "`orvek bucket list` is deprecated; use `orvek list`.\n"},
        {{"orvek", "ostrax", "get", "demo"}, true, {"orvek", "get", "demo"},
         "`orvek ostrax get` is deprecated; use `orvek get`.\n"},
        {{"orvek", "bucket"}, true, {"orvek"}, "`orvek bucket <command>` is deprecated; use `orvek <command>`.\n"},
        {{"orvek", "bucket", "\xff"}, true, {"orvek", "\xff"},
         "`orvek bucket <command>` is deprecated; use `orvek <command>`.\n"},
        {{"orvek", "ostrax", "nope"}, true, {"orvek", "nope"}, "`orvek ostrax nope` is deprecated; use `orvek nope`.\n"},
        {{"orvek"}, false, {}, std::nullopt},
        {{"orvek", "LIST"}, false, {}, std::nullopt},
        {{"orvek", "lists", "x"}, false, {}, std::nullopt},
        {{"orvek", "\xffget"}, false, {}, std::nullopt},
        {{"orvek", "notes", "list"}, false, {}, std::nullopt},
        {{"orvek", "--foreground", "list"}, false, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.argv));
        auto r = memory_args(c.argv);
        // This must be an ASSERT: with a mismatch the loop would go on to read a value that may
        // not be there.
        ASSERT_EQ(r.has_value(), c.taken);
        if (!r) continue;
        EXPECT_EQ(r->args, c.args);
        EXPECT_EQ(r->notice, c.notice);
    }
}

TEST(OstraxCmd, ReservedNamesAreExactWords) {
    // The comparison is case-sensitive and on the whole word, with no trimming: " list" and
    // "list-2" remain usable names. Adding a top-level word that must not be a bucket name means
    // extending this list.
    for (const char* w : {"get", "bio", "list", "create", "delete", "bucket", "ostrax", "secret", "search", "convert",
                          "history", "credentials"})
        EXPECT_TRUE(ostrax_cmd::is_reserved_name(w)) << w;
    for (const char* w : {"List", "lists", "my-list", "list-2", "", " list", "provision", "help"})
        EXPECT_FALSE(ostrax_cmd::is_reserved_name(w)) << w;
}

TEST(OstraxCmd, ShellQuoting) {
    // A value made only of harmless characters passes unchanged, and anything else is wrapped in
    // single quotes. A single quote cannot appear inside such quotes, so it closes them, adds an
    // escaped quote and opens them again: it's becomes 'it'\''s'. The empty string needs '' or the
    // argument would vanish, and ~x is quoted because a shell expands a leading tilde.
    const std::pair<std::string, std::string> cases[] = {
        {"AKIA0123", "AKIA0123"},
        {"a%b+c,d-e.f/g:h=i@j_k", "a%b+c,d-e.f/g:h=i@j_k"},
        {"", "''"},
        {"a b", "'a b'"},
        {"it's", "'it'\\''s'"},
        {"$(id)`x`;\n", "'$(id)`x`;\n'"},
        {"'", "''\\'''"},
        {"~x", "'~x'"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(ostrax_cmd::shell_quote(in), out) << in;
    // Each value is quoted on its own, so only the secret with the space gets quotes here.
    EXPECT_EQ(ostrax_cmd::export_lines({"AK", "S K", "T"}),
              "export ORVEK_ACCESS_KEY=AK\nexport ORVEK_SECRET_KEY='S K'\nexport ORVEK_SESSION_TOKEN=T\n");
}

// Builds a record with fixed values for everything but the name and leaves the flags and optional
// fields at their defaults, so each test sets only what it is about.
mc::Ostrax record(std::string name) {
    mc::Ostrax o;
    o.name = std::move(name);
    o.bucket = "b";
    o.uuid = "u";
    o.created_at = "2025-01-02T03:04:05Z";
    return o;
}

TEST(OstraxCmd, TextFormsEscapeControls) {
    auto plain = record("notes");
    // The tab is also the column separator of the list, so left as it is it would shift the
    // columns, and the escape sequence would clear a terminal's screen. Both must come out as
    // visible \x text.
    auto all = record("x\ty\x1b[2J");
    all.encryption = all.compression = all.upgraded = true;
    auto enc = record("e");
    enc.encryption = true;
    // A record without flags still ends with its tab, which keeps three columns on every line.
    // Flags that are set are joined by commas in a fixed order.
    EXPECT_EQ(ostrax_cmd::list_text({plain, all, enc}),
              "notes\t2025-01-02T03:04:05Z\t\n"
              "x\\x09y\\x1b[2J\t2025-01-02T03:04:05Z\tencrypted,compressed,upgraded\n"
              "e\t2025-01-02T03:04:05Z\tencrypted\n");
    // The empty list differs by form: people get a sentence, while JSON readers still get a valid
    // empty array.
    EXPECT_EQ(ostrax_cmd::list_text({}), "no Memory Buckets\n");
    EXPECT_EQ(ostrax_cmd::list_json({}), "[]\n");

    // Printed raw, the newline would start a second line that looks like a genuine name field.
    // Escaped as \x0a, the record keeps its seven lines.
    auto forged = record("a\nname:        evil");
    EXPECT_EQ(ostrax_cmd::get_text(forged),
              "name:        a\\x0aname:        evil\nbucket:      b\nuuid:        u\ncreated:     2025-01-02T03:04:05Z\n"
              "encryption:  false\ncompression: false\nupgraded:    false\n");
}

// Pins list_json to the single-record form: the expected text is built by parsing each record's
// own JSON into an array and printing that as a document. The ordered JSON type keeps the keys in
// the order they were written, so a changed key order fails too.
TEST(OstraxCmd, ListJsonIsTheArrayOfTheRecordsJson) {
    auto plain = record("notes");
    // The name mixes a newline, a quote and a byte that is not valid UTF-8. The JSON library
    // refuses invalid UTF-8 when parsing, so to_json_text has to have replaced or escaped that
    // byte already.
    auto odd = record("a\nb\"c\xff");
    odd.kms_key_id = "k";
    odd.metadata = mc::StringMap{{"team", "x\ty"}, {"empty", ""}};
    auto no_meta = record("m");
    // An empty metadata map is set on purpose, as it is a different state from having no metadata,
    // which the plain record covers.
    no_meta.metadata = mc::StringMap{};
    for (const auto& list : {std::vector<mc::Ostrax>{plain}, std::vector<mc::Ostrax>{plain, odd, no_meta}}) {
        nlohmann::ordered_json all = nlohmann::ordered_json::array();
        for (const auto& o : list) all.push_back(nlohmann::ordered_json::parse(mc::to_json_text(o)));
        EXPECT_EQ(ostrax_cmd::list_json(list), cmd_util::json_document(all));
    }
}

// ---- Search -------------------------------------------------------------------------------------

TEST(SearchCmd, Extensions) {
    // Each entry is trimmed, including Unicode spaces such as the no-break space, and gets a
    // leading dot if it has none, so " md " becomes ".md". Blank entries and entries of dots alone
    // are dropped. Duplicates and the order are kept, and "..md" stays as it is because it already
    // starts with a dot.
    const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
        {{"md", ".txt", " md "}, {".md", ".txt", ".md"}},
        {{"..md"}, {"..md"}},
        {{"", "...", " . ", "\t"}, {}},
        {{"tar.gz", "\u00a0rs\u2003"}, {".tar.gz", ".rs"}},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(search_cmd::normalize_extensions(in), out) << ::testing::PrintToString(in);
}

TEST(SearchCmd, RequestFromTheCommandLine) {
    CleanEnv clean;
    ScopedEnv endpoint{"ORVEK_ENDPOINT_URL", "http://e"};
    // Goes through the parser and then the conversion, like the real command line. A refused line
    // throws with the report's text, so a wrong test input shows its cause.
    auto request = [](const std::vector<std::string>& args) {
        auto m = argparse::parse(search_cmd::command(), argv_of(args));
        if (!m) throw std::runtime_error(m.error().text);
        return search_cmd::request_of(*m);
    };
    auto plain = request({"search", "notes", "-e", "a"});
    EXPECT_EQ(plain.patterns, std::vector<std::string>{"a"});
    EXPECT_EQ(plain.prefix, "");
    EXPECT_TRUE(plain.extensions.empty());
    EXPECT_FALSE(plain.recursive);
    EXPECT_EQ(plain.context + plain.before + plain.after + plain.max_file_size + plain.max_total_bytes, 0);

    // -e and --pattern feed one list in the order given, and the blank --ext disappears through
    // the normalization above. The values are attached in several ways, and --after=-1 shows that
    // the parser itself lets a negative number through.
    auto full = request({"search", "notes", "-e", "a", "--pattern", "b", "--prefix", "p/", "--ext", "md", "--ext",
                         ".txt", "--ext", " ", "-i", "-U", "-C", "2", "-B=3", "--after=-1", "--no-recursive",
                         "--max-file-size", "10", "--max-total-bytes", "0"});
    EXPECT_EQ(full.patterns, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(full.prefix, "p/");
    EXPECT_EQ(full.extensions, (std::vector<std::string>{".md", ".txt"}));
    EXPECT_TRUE(full.ignore_case && full.multiline);
    EXPECT_EQ(full.recursive, false);
    EXPECT_EQ(full.context, 2);
    EXPECT_EQ(full.before, 3);
    EXPECT_EQ(full.max_file_size, 10);
    EXPECT_EQ(full.max_total_bytes, 0);

    // In order: no pattern, no bucket, a single-value option given twice, a context that is no
    // number, and 9223372036854775808, which is 2^63 and so one past the largest signed 64-bit
    // value.
    for (const std::vector<std::string>& bad : {std::vector<std::string>{"search", "notes"},
                                                {"search", "-e", "a"},
                                                {"search", "notes", "-e", "a", "--prefix", "x", "--prefix", "y"},
                                                {"search", "notes", "-e", "a", "-C", "x"},
                                                {"search", "notes", "-e", "a", "-C", "9223372036854775808"}}) {
        auto m = argparse::parse(search_cmd::command(), argv_of(bad));
        ASSERT_FALSE(m) << ::testing::PrintToString(bad);
        EXPECT_EQ(m.error().exit_code(), 2);
    }
    const std::string help = argparse::render_help(search_cmd::command(), false);
    EXPECT_TRUE(help.starts_with("Search a Memory Bucket's data at rest (regex over content)\n\nUsage: orvek search "))
        << help;
    // The command lines above begin with the word search itself, but the help must not list it as
    // a value for the user to supply.
    EXPECT_EQ(help.find("SEARCH"), std::string::npos) << help;
    EXPECT_NE(help.find("[default: 0]"), std::string::npos);
}

TEST(SearchCmd, LineNumbersNearTheLimit) {
    mc::SearchResult r;
    // The match starts one line below the 64-bit maximum, which leaves room for exactly two lines:
    // x gets 9223372036854775806 and y gets 9223372036854775807.
    r.matches.push_back({"a", {{std::numeric_limits<std::int64_t>::max() - 1, 1, "x\ny", {}, {}}}});
    auto fits = search_cmd::render(r, {}, true, false);
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->out, "a:9223372036854775806:x\na:9223372036854775807:y\n");
    // The third line would need a number past the maximum. Signed overflow is undefined in C++, so
    // render has to notice this and return an error.
    r.matches[0].matches[0].text = "x\ny\nz";
    EXPECT_EQ(search_cmd::render(r, {}, true, false).error(), "search stream: line number out of range");
    // Without --content no line number is printed.
    EXPECT_TRUE(search_cmd::render(r, {}, false, false));
}

// ---- History -------------------------------------------------------------------------------------

TEST(HistoryCmd, ObjectArgument) {
    using history_cmd::ObjectRef;
    using history_cmd::parse_object;
    EXPECT_EQ(parse_object("s3://bucket/a/b.md"), (ObjectRef{"bucket", "a/b.md"}));
    EXPECT_EQ(parse_object("bucket/a/b.md"), (ObjectRef{"bucket", "a/b.md"}));
    EXPECT_EQ(parse_object("bucket//x"), (ObjectRef{"bucket", "/x"}));
    EXPECT_EQ(parse_object("a_b.c-d/k"), (ObjectRef{"a_b.c-d", "k"}));
    // The messages also fix the order of the checks. "ab/" has both a short name and an empty key,
    // and the complaint is about the name, so the length is tested first. The 256-character name
    // is one past the limit, and "/key" shows an empty name between the backquotes.
    const std::pair<std::string, std::string> refused[] = {
        {"s3://arn:aws:s3:::b/k", "Must not use `s3://arn:aws:s3:::b/k`; an ARN names a whole bucket and cannot carry a key."},
        {"bucket", "Must not use `bucket`; expected `bucket/key`."},
        {"s3://bucket", "Must not use `s3://bucket`; expected `bucket/key`."},
        {"bucket/", "Must not use `bucket/`; it names a bucket but no object."},
        {"ab/", "Must not use `ab` as a bucket name; bucket names must be 3-255 characters long."},
        {"/key", "Must not use `` as a bucket name; bucket names must be 3-255 characters long."},
        {std::string(256, 'b') + "/k", "Must not use `" + std::string(256, 'b') +
                                           "` as a bucket name; bucket names must be 3-255 characters long."},
        {"buck!t/k", "Must not use `buck!t` as a bucket name; the bucket must have a valid name (only letters, "
                     "numbers, . and -) or a valid ARN."},
    };
    for (const auto& [in, text] : refused) EXPECT_EQ(parse_object(in).error(), text) << in;
}

TEST(HistoryCmd, WrittenAtTimes) {
    // Input is milliseconds since the Unix epoch. The fraction loses its trailing zeros but keeps
    // leading ones: 500 gives .5, 7 gives .007, and a whole second has none. Negative times must
    // round down, so -1 is second 59 with .999. Only years 0000 to 9999 are written as dates; one
    // millisecond outside either end, and at the 64-bit extremes, the plain number is printed.
    const std::pair<std::int64_t, std::string> cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {500, "1970-01-01T00:00:00.5Z"},
        {120, "1970-01-01T00:00:00.12Z"},
        {7, "1970-01-01T00:00:00.007Z"},
        {-1, "1969-12-31T23:59:59.999Z"},
        {1735787045123, "2025-01-02T03:04:05.123Z"},
        {253402300799999, "9999-12-31T23:59:59.999Z"},
        {253402300800000, "253402300800000"},
        {-62167219200000, "0000-01-01T00:00:00Z"},
        {-62167219200001, "-62167219200001"},
        {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
    };
    for (const auto& [ms, text] : cases) EXPECT_EQ(history_cmd::format_written_at(ms), text) << ms;
}

TEST(HistoryCmd, TextAndJsonForms) {
    mc::ObjectBio bio;
    bio.key = "notes/a.md";
    EXPECT_EQ(history_cmd::history_text(bio), "notes/a.md: no versions\n");
    // With no versions the text stays a single line, even when the result is marked truncated and
    // has a cursor to continue from.
    bio.truncated = true;
    bio.next_after = "v0";
    EXPECT_EQ(history_cmd::history_text(bio), "notes/a.md: no versions\n");

    mc::ObjectBioEntry both;
    both.version = "v2";
    both.written_at = 500;
    both.principal = "alice";
    both.agent = "claude\x1b]0;x\x07";
    both.session = "s-1";
    // Both flags are set to show which label wins: the entry is printed as a delete marker and not
    // as current.
    both.current = both.deleted = true;
    // Annotations are printed in the given order with the size as received, so even a negative
    // size is shown and not hidden or rejected.
    both.annotations = {{"summary", 12}, {"neg", -3}};
    mc::ObjectBioEntry plain;
    // The text form escapes this newline as \x0a so that the version cannot fake another line. The
    // JSON form below keeps the real value and relies on JSON's own \n escape.
    plain.version = "v1\nforged";
    plain.current = true;
    bio.versions = {both, plain};
    bio.returned = 2;
    // The total is taken from this field and not from the list: two entries are present, yet the
    // summary line says 2 of 7.
    bio.total_versions = 7;
    // The second entry shows what empty fields do: no principal prints as unknown, and the agent
    // and session parts are left out. A written_at of 0 is still printed as a date.
    EXPECT_EQ(history_cmd::history_text(bio),
              "notes/a.md\n"
              "  v2 (delete marker)\n"
              "    written  1970-01-01T00:00:00.5Z\n"
              "    by       alice (agent claude\\x1b]0;x\\x07)\n"
              "    session  s-1\n"
              "    annot    summary (12 bytes)\n"
              "    annot    neg (-3 bytes)\n"
              "  v1\\x0aforged (current)\n"
              "    written  1970-01-01T00:00:00Z\n"
              "    by       unknown\n"
              "2 of 7 version(s)\n"
              "more: --after v0\n");
    // The result is still marked truncated, but without a cursor there is nothing to pass to
    // --after, so the hint must not be printed with an empty value.
    bio.next_after.clear();
    EXPECT_FALSE(history_cmd::history_text(bio).ends_with("more: --after \n"));

    bio.versions = {plain};
    bio.versions[0].stamps = {{"s", "1"}};
    bio.returned = 1;
    // Compares the whole document, so key order, indentation and the final newline are all fixed.
    // Unlike the text form, JSON leaves nothing out: empty strings, maps and lists appear as they
    // are, and an empty principal is not replaced by unknown.
    EXPECT_EQ(history_cmd::history_json(bio),
              "{\n"
              "  \"key\": \"notes/a.md\",\n"
              "  \"versions\": [\n"
              "    {\n"
              "      \"version\": \"v1\\nforged\",\n"
              "      \"written_at\": 0,\n"
              "      \"principal\": \"\",\n"
              "      \"agent\": \"\",\n"
              "      \"session\": \"\",\n"
              "      \"current\": true,\n"
              "      \"deleted\": false,\n"
              "      \"stamps\": {\n"
              "        \"s\": \"1\"\n"
              "      },\n"
              "      \"meta\": {},\n"
              "      \"tags\": {},\n"
              "      \"annotations\": []\n"
              "    }\n"
              "  ],\n"
              "  \"returned\": 1,\n"
              "  \"total_versions\": 7,\n"
              "  \"truncated\": true,\n"
              "  \"next_after\": \"\"\n"
              "}\n");
}

}  // namespace
}  // namespace orvek
