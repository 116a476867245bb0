// parse_cli_args: the two forms, the configuration file merged by each setting's rule, the
// checks after the merge, and the one "error: " line with exit status 2.

#include <gtest/gtest.h>

#include "mount/parse_args.hpp"
#include "support.hpp"

namespace orvek {
namespace {

using orvek::testing::argv;
using orvek::testing::argv_of;
using orvek::testing::ScopedEnv;
using orvek::testing::TempDir;

// Runs the argument parser in process on small command lines and YAML texts, and compares the
// finished record or the exact report text. Most tests go through parse(), which writes the YAML
// to a temporary directory, puts --config in front of the arguments and hands back either the
// record or the failure's text. The fstab test calls the parser itself, as it needs the -o form
// and the printed notice. The fixture keeps four environment variables unset, so that the caller's
// shell cannot supply a value the tests believe absent.
class MergeTest : public ::testing::Test {
protected:
    // The record, or the report's text.
    std::expected<cli::CliArgs, std::string> parse(std::vector<std::string> args, std::optional<std::string> yaml = {}) {
        // No YAML means no --config at all. An empty string is different: it would still be
        // written and passed as a file.
        if (yaml) {
            auto path = dir_.write("config.yaml", *yaml);
            args.insert(args.begin(), {"--config", path.string()});
        }
        // False keeps the parser from printing its notice about fstab options on standard output.
        auto r = try_parse_cli_args(argv_of(args), false);
        if (!r) {
            // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a
            // function that returns one. Checking here covers the exit status of every failure
            // that passes through parse().
            EXPECT_EQ(r.error().exit_code(), 2);
            return std::unexpected(r.error().text);
        }
        return std::move(*r);
    }
    // Error texts quote this path, so the file name must stay the one parse() writes.
    std::string config_path() const { return (dir_.path() / "config.yaml").string(); }

    TempDir dir_;
    // A test that needs one of these variables declares its own ScopedEnv, which is destroyed
    // before these members are.
    ScopedEnv local_{"ORVEK_LOCAL", std::nullopt};
    ScopedEnv local_size_{"ORVEK_LOCAL_SIZE", std::nullopt};
    ScopedEnv ca_{"ORVEK_TLS_CA_FILE", std::nullopt};
    ScopedEnv name_{"ORVEK_TLS_SERVER_NAME", std::nullopt};
};

// Ends in a newline so that further keys can be appended directly.
const std::string kV = "version: \"1.0\"\n";

TEST_F(MergeTest, CommandLineWinsAndTheFileFillsTheRest) {
    // Only local and region are given on both sides; the other seven keys come from the file
    // alone. health_path has to accompany health_interval, or the check after the merge would
    // refuse the record.
    auto r = parse({"--local", "/cli", "--region", "cli-region", "notes", "/mnt"},
                   kV + "local: /file\nregion: file-region\nagent: claude\nmax_threads: 4\nuid: 7\n"
                        "health_interval: 3\nhealth_path: /h\nlog_metrics: true\nmetadata_dir_ttl: 60\n");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->local, cli::Path("/cli"));
    EXPECT_EQ(r->region, "cli-region");
    EXPECT_EQ(r->agent, "claude");
    EXPECT_EQ(r->max_threads, 4u);
    EXPECT_EQ(r->uid, 7u);
    EXPECT_EQ(r->health_check.health_path, "/h");
    EXPECT_EQ(r->health_check.health_interval, 3u);
    EXPECT_TRUE(r->log_metrics);
    EXPECT_EQ(r->metadata_dir_ttl, cli::TimeToLive::duration(std::chrono::seconds(60)));
}

TEST_F(MergeTest, EnvironmentFallbackCountsAsTheCommandLine) {
    ScopedEnv local("ORVEK_LOCAL", "/from-env");
    // No --local is passed, so the variable competes with the file's key alone and has to win.
    auto r = parse({"notes", "/mnt"}, kV + "local: /file\n");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->local, cli::Path("/from-env"));
}

TEST_F(MergeTest, EndpointListsAreNeverJoined) {
    // Three URLs in the file against one on the command line: the result is that one, not four.
    // Without the option all three come through in file order.
    const std::string three = kV + "local: /l\nendpoint_url: [\"http://f1\", \"http://f2\", \"http://f3\"]\n";
    EXPECT_EQ(parse({"--endpoint-url", "http://cli", "notes", "/mnt"}, three)->endpoint_url,
              std::vector<std::string>{"http://cli"});
    EXPECT_EQ(parse({"notes", "/mnt"}, three)->endpoint_url,
              (std::vector<std::string>{"http://f1", "http://f2", "http://f3"}));
}

TEST_F(MergeTest, EitherSideTurnsASwitchOn) {
    struct Case {
        std::vector<std::string> cli;
        std::string file;
        bool read_only;
        bool debug;
    };
    // The result is the OR of both sides. In the first row --read-only with `read_only: false`
    // still gives true, so a false in the file cannot undo an option.
    const Case cases[] = {
        {{"--read-only"}, "read_only: false\n", true, false},
        {{}, "read_only: true\ndebug: true\n", true, true},
        {{"-d"}, "debug: false\n", false, true},
        {{}, "read_only: false\n", false, false},
    };
    for (const auto& c : cases) {
        auto args = c.cli;
        args.insert(args.end(), {"--local", "/l", "notes", "/mnt"});
        auto r = parse(args, kV + c.file);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->read_only, c.read_only);
        EXPECT_EQ(r->debug, c.debug);
    }
}

TEST_F(MergeTest, FstabFormThenTheFileCanTurnForegroundOn) {
    auto path = dir_.write("config.yaml", kV + "local: /l\nforeground: true\n");
    ::testing::internal::CaptureStdout();
    // `ro` gives read_only directly, while `config=` names the file that supplies local and
    // foreground.
    auto r = try_parse_cli_args(argv({"notes", "/mnt", "-o", "ro,config=" + path.string()}), true);
    // Fetched before the ASSERT below, which could otherwise leave the test with standard output
    // still captured.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Using 'fstab' style options as detected use of `-o` argument.\n");
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_TRUE(r->is_fstab);
    EXPECT_TRUE(r->foreground);
    EXPECT_TRUE(r->read_only);

    // The daemon child's second parse is silent.
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(try_parse_cli_args(argv({"notes", "/mnt", "-o", "ro,config=" + path.string()}), false));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(MergeTest, ChecksAfterTheMergeGiveOneErrorLine) {
    const std::string local = "local: /l\n";
    struct Case {
        std::vector<std::string> cli;
        std::optional<std::string> file;
        std::string line;  // empty: accepted
    };
    // The checks see merged values: --health-path from the command line satisfies a health_timeout
    // from the file, and --bio-endpoint-file completes a bio_agent in the same way. An empty
    // `local:` is refused like an absent one, and asking for a manifest does not lift that need. A
    // bio_agent alone is told about the endpoint file, not the session key, so that pairing is
    // checked first.
    const Case cases[] = {
        {{}, kV + local + "health_interval: 5\n",
         "error: health_interval / health_timeout / health_optimistic have no effect without health_path\n"},
        {{}, kV + local + "health_optimistic: true\n",
         "error: health_interval / health_timeout / health_optimistic have no effect without health_path\n"},
        {{}, kV + local + "health_timeout: 5\nhealth_path: /h\n", ""},
        {{"--endpoint-url", "http://e", "--health-path", "/h"}, kV + local + "health_timeout: 5\n", ""},
        {{}, kV + local + "allow_root: true\nallow_other: true\n",
         "error: allow_root and allow_other are mutually exclusive (allow_other already grants root access)\n"},
        {{}, kV + local + "allow_other: true\n", ""},
        {{}, std::nullopt,
         "error: a local staging directory is required; set --local <DIR>, the ORVEK_LOCAL env var, or the `local:` key "
         "in --config\n"},
        {{}, kV + "local: \"\"\n",
         "error: a local staging directory is required; set --local <DIR>, the ORVEK_LOCAL env var, or the `local:` key "
         "in --config\n"},
        {{"--generate-workspace-manifest", "/tmp/m"}, kV,
         "error: a local staging directory is required; set --local <DIR>, the ORVEK_LOCAL env var, or the `local:` key "
         "in --config\n"},
        {{}, kV + local + "bio_agent: a\n",
         "error: --bio-agent and --bio-endpoint-file must be set together (or their `bio_agent:` / "
         "`bio_endpoint_file:` config keys)\n"},
        {{}, kV + local + "bio_agent: a\nbio_endpoint_file: /run/bio\n",
         "error: --bio-agent needs --bio-session-key: the sidecar runs under the agent's own credential, which may not "
         "read the agent record that declares it (or their `bio_agent:` / `bio_session_key:` config keys)\n"},
        {{}, kV + local + "bio_session_key: k\n",
         "error: --bio-session-key needs --bio-agent: it names the session attribute of the agent whose telemetry the "
         "mount captures (or their `bio_session_key:` / `bio_agent:` config keys)\n"},
        {{"--bio-endpoint-file", "/run/bio"}, kV + local + "bio_agent: a\nbio_session_key: k\n", ""},
        {{"--no-log"}, kV + local + "log_directory: /logs\n", ""},
        // Missing local is reported before any bio problem.
        {{}, kV + "bio_agent: a\n",
         "error: a local staging directory is required; set --local <DIR>, the ORVEK_LOCAL env var, or the `local:` key "
         "in --config\n"},
    };
    for (const auto& c : cases) {
        // The rows have no names, so a failure is identified by its YAML.
        SCOPED_TRACE(c.file.value_or("(no file)"));
        auto args = c.cli;
        args.insert(args.end(), {"notes", "/mnt"});
        auto r = parse(args, c.file);
        if (c.line.empty()) {
            EXPECT_TRUE(r) << r.error();
        } else {
            ASSERT_FALSE(r);
            // The whole text is compared, so a second line or a lost newline fails too.
            EXPECT_EQ(r.error(), c.line);
        }
    }
}

TEST_F(MergeTest, FileErrorsComeBeforeAnyMerge) {
    // The command line is complete by itself, so the file alone can cause these refusals.
    EXPECT_EQ(parse({"--local", "/l", "notes", "/mnt"}, "local: /l\n").error(),
              "error: --config " + config_path() + ": missing required `version` key; add `version: \"1.0\"`\n");
    EXPECT_EQ(parse({"--local", "/l", "notes", "/mnt"}, "version: \"2.0\"\n").error(),
              "error: --config " + config_path() + ": unsupported version \"2.0\"; this build supports \"1.0\"\n");
    // No YAML is passed here, so parse() adds no --config of its own beside this one.
    EXPECT_EQ(parse({"--config", "/nonexistent/orvek.yaml", "--local", "/l", "notes", "/mnt"}).error(),
              "error: failed to read --config /nonexistent/orvek.yaml: No such file or directory (os error 2)\n");
    // The real key is `read_only`. Only the start of the list of expected fields is compared, so
    // later fields can change without touching this test.
    const std::string unknown = parse({"notes", "/mnt"}, kV + "local: /l\nreadonly: true\n").error();
    EXPECT_TRUE(unknown.starts_with("error: failed to parse YAML --config " + config_path() +
                                    ": unknown field `readonly`, expected one of `version`, `local`"))
        << unknown;
    // The first newline found must be the last character, which makes the report a single line.
    EXPECT_EQ(unknown.find('\n'), unknown.size() - 1);
}

}  // namespace
}  // namespace orvek
