// The normal form of the mount command line: the bucket argument, the options, their
// relations, environment fallbacks, help and version texts.

#include <gtest/gtest.h>

#include <fmt/ranges.h>

#include "mount/cli.hpp"
#include "support.hpp"
#include "common/version.hpp"

namespace orvek::cli {
namespace {

using orvek::testing::argv;
using orvek::testing::argv_of;
using orvek::testing::ScopedEnv;

// Runs both stages, the generic parser and the conversion into CliArgs, so a test sees one report
// type whichever stage refuses. Help and version requests arrive as errors too.
std::expected<CliArgs, argparse::Report> parse(std::vector<std::string> args) {
    auto m = argparse::parse(mount_command(), args);
    if (!m) return std::unexpected(m.error());
    return cli_args_from_matches(*m);
}

// The report of a refused command line: its error line, with exit status 2 on standard error.
std::string refusal(std::vector<std::string> args) {
    // An accepted command line gives a fixed word, so a table can compare accepted and refused
    // rows in the same way.
    auto r = parse(std::move(args));
    if (r) return "accepted";
    // These checks are not fatal: a wrong status is reported and the error line is still returned
    // for comparison.
    EXPECT_EQ(r.error().exit_code(), 2);
    EXPECT_FALSE(r.error().to_stdout());
    const auto& text = r.error().text;
    return text.substr(0, text.find('\n'));
}

// Without a slash or scheme the argument is a bare name or an ARN. Otherwise the first slash after
// the name splits it: "notes/a/b/" gives bucket "notes" and prefix "a/b/", "notes/" an empty
// prefix and "notes//" the prefix "/". A prefix that is not empty must end in a slash, so
// "notes/a" is refused.
TEST(BucketArgument, FormsAndErrors) {
    struct Case {
        std::string arg;
        std::string bucket;  // empty: refused
        std::string prefix;
        bool bare = false;
        std::string error = {};
    };
    const std::string prefix_msg = "invalid bucket prefix: prefix must end in '/'";
    const std::string length_msg = "bucket names must be 3-255 characters long";
    const std::string name_msg = "the bucket must have a valid name (only letters, numbers, . and -) or a valid ARN";
    const Case cases[] = {
        {"notes", "notes", "", true},
        {"s3://notes", "notes", ""},
        {"s3://notes/", "notes", ""},
        {"notes/", "notes", ""},
        {"s3://notes/a/b/", "notes", "a/b/"},
        {"notes/a/b/", "notes", "a/b/"},
        {"notes//", "notes", "/"},
        {"my_bucket", "my_bucket", "", true},
        {std::string(255, 'b'), std::string(255, 'b'), "", true},
        {"arn:aws:s3:::notes", "arn:aws:s3:::notes", "", true},
        {"arn:aws:s3:::notes/x", "arn:aws:s3:::notes/x", "", true},
        {"notes/a", "", "", false, prefix_msg},
        {"s3://notes/a", "", "", false, prefix_msg},
        {"ab", "", "", false, length_msg},
        {"s3://ab/", "", "", false, length_msg},
        {"", "", "", false, length_msg},
        {std::string(256, 'b'), "", "", false, length_msg},
        {"ab/cd/", "", "", false, name_msg},
        {"S3://notes/", "", "", false, name_msg},
        {"a bucket", "", "", false, name_msg},
        {"s3://arn:aws:s3:::x/", "", "", false,
         "the bucket must have a valid name (only letters, numbers, . and -). ARNs are not supported in s3:// URIs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        auto r = parse(argv({c.arg, "/mnt"}));
        // Refused rows end here, as there is no record whose fields could be compared.
        if (c.bucket.empty()) {
            ASSERT_FALSE(r);
            // Only the first line is compared; the report quotes the argument as typed, so the
            // empty argument shows as ''.
            EXPECT_EQ(r.error().text.substr(0, r.error().text.find('\n')),
                      "error: invalid value '" + c.arg + "' for '<BUCKET_NAME>': " + c.error);
            continue;
        }
        // Fatal on purpose: the lines below read the record, which does not exist after a refusal.
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(r->bucket_name.is_bucket_name(), c.bare);
        EXPECT_EQ(r->s3_path().bucket.as_str(), c.bucket);
        EXPECT_EQ(r->s3_path().prefix.as_str(), c.prefix);
    }
}

// The wording changes with the prefix, which keeps its closing slash in the text.
TEST(BucketArgument, Description) {
    EXPECT_EQ(parse(argv({"notes", "/mnt"}))->bucket_description(), "bucket notes");
    EXPECT_EQ(parse(argv({"s3://notes/team/", "/mnt"}))->bucket_description(), "prefix team/ of bucket notes");
}

TEST(MountOptions, ValuesLandInTheRecord) {
    // Both variables are held unset so that the values below can come only from the command line.
    ScopedEnv local("ORVEK_LOCAL", std::nullopt);
    ScopedEnv size("ORVEK_LOCAL_SIZE", std::nullopt);
    // Mixes the ways to give a value: a separate word, an attached "=", and the short forms -f and
    // -l.
    auto r = parse(argv({"--config", "/etc/o.yaml", "--region", "eu-west-1", "--endpoint-url", "http://a",
                         "--endpoint-url=http://b", "--health-path", "/h", "--request-timeout", "1", "--read-only",
                         "--local", "/var/cache/o", "--local-size", "10Gi", "--agent", "claude", "--session-file",
                         "/run/s", "-f", "-l", "/var/log/o", "--metadata-ttl", "minimal",
                         "--generate-workspace-manifest", "/tmp/m.jsonl", "notes", "/mnt"}));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->config, Path("/etc/o.yaml"));
    EXPECT_EQ(r->region, "eu-west-1");
    // Unlike --region, this option may be repeated, and the values keep their order on the command
    // line.
    EXPECT_EQ(r->endpoint_url, (std::vector<std::string>{"http://a", "http://b"}));
    EXPECT_EQ(r->health_check.health_path, "/h");
    EXPECT_EQ(r->request_timeout, 1u);
    EXPECT_TRUE(r->read_only);
    EXPECT_EQ(r->local, Path("/var/cache/o"));
    // 10Gi is 10 * 1024 * 1024 * 1024 bytes, a value that does not fit in 32 bits.
    EXPECT_EQ(r->local_size, 10737418240u);
    EXPECT_EQ(r->agent, "claude");
    EXPECT_EQ(r->session_file, Path("/run/s"));
    EXPECT_TRUE(r->foreground);
    EXPECT_EQ(r->log_directory, Path("/var/log/o"));
    EXPECT_EQ(r->metadata_ttl, TimeToLive::minimal());
    EXPECT_EQ(r->generate_workspace_manifest, Path("/tmp/m.jsonl"));
    // Switches that were not given stay false.
    EXPECT_FALSE(r->is_fstab);
    EXPECT_FALSE(r->debug);
    // What only the file can set stays unset.
    EXPECT_FALSE(r->max_threads);
    EXPECT_FALSE(r->allow_other);
}

// --health-path and --request-timeout each need --endpoint-url. --bio-endpoint-file may stand
// alone, but --bio-agent beside it is refused until --bio-session-key is there as well. --no-log
// excludes both --debug and --log-directory, and a single-valued option or switch given twice is
// an error.
TEST(MountOptions, RelationsRepetitionAndValues) {
    struct Case {
        std::vector<std::string> args;
        std::string line;  // "accepted" or the error line
    };
    const std::string b = "notes";
    const std::string m = "/mnt";
    // Limits are tested on both sides: a timeout of 0 is refused and 1 accepted; a TTL of
    // 3153600000 seconds, which is 100 * 365 * 86400, passes and one second more does not.
    // "--region --debug" shows that a word shaped like an option is not taken as a value, "-fd"
    // that short switches can be joined, and the rows with "--" that what follows is positional
    // even with a leading dash.
    const Case cases[] = {
        {{"--region", "a", "--region", "b", b, m}, "error: the argument '--region <REGION>' cannot be used multiple times"},
        {{"-d", "-d", b, m}, "error: the argument '--debug' cannot be used multiple times"},
        {{"--health-path", "/h", b, m}, "error: the following required arguments were not provided:"},
        {{"--health-path", "/h", "--endpoint-url", "http://e", b, m}, "accepted"},
        {{"--request-timeout", "5", b, m}, "error: the following required arguments were not provided:"},
        {{"--bio-endpoint-file", "/run/bio", b, m}, "accepted"},
        {{"--bio-agent", "a", "--bio-endpoint-file", "/run/bio", b, m},
         "error: the following required arguments were not provided:"},
        {{"--bio-session-key", "k", b, m}, "error: the following required arguments were not provided:"},
        {{"--bio-agent", "a", "--bio-endpoint-file", "/f", "--bio-session-key", "k", b, m}, "accepted"},
        {{"-d", "--no-log", b, m}, "error: the argument '--no-log' cannot be used with '--debug'"},
        {{"--no-log", "-l", "/logs", b, m}, "error: the argument '--no-log' cannot be used with '--log-directory <DIRECTORY>'"},
        {{"--endpoint-url", "http://e", "--request-timeout", "0", b, m},
         "error: invalid value '0' for '--request-timeout <SECONDS>': 0 is not in 1..=18446744073709551615"},
        {{"--endpoint-url", "http://e", "--request-timeout", "1", b, m}, "accepted"},
        {{"--endpoint-url", "http://e", "--request-timeout=-1", b, m},
         "error: invalid value '-1' for '--request-timeout <SECONDS>': invalid digit found in string"},
        {{"--metadata-ttl", "indefinite", b, m}, "accepted"},
        {{"--metadata-ttl", "3153600000", b, m}, "accepted"},
        {{"--metadata-ttl", "3153600001", b, m},
         "error: invalid value '3153600001' for '--metadata-ttl <SECONDS|indefinite|minimal>': TTL must not be greater "
         "than 3153600000s (~100 years), or be 'indefinite', or 'minimal'"},
        {{"--metadata-ttl", "1h", b, m},
         "error: invalid value '1h' for '--metadata-ttl <SECONDS|indefinite|minimal>': TTL must be a valid number of "
         "seconds, or 'indefinite', or 'minimal'"},
        {{"--local-size", "10 Gi", b, m},
         "error: invalid value '10 Gi' for '--local-size <SIZE>': \"10 Gi\" has an unknown size suffix \" Gi\": use k, M, "
         "G, T, P, E or Ki, Mi, Gi, Ti, Pi, Ei"},
        {{"--tls-server-name", "10.0.0.1:443", b, m},
         "error: invalid value '10.0.0.1:443' for '--tls-server-name <NAME>': TLS server name must be a bare DNS name, "
         "such as s3.storage.svc.cluster.local, got \"10.0.0.1:443\""},
        {{"--tls-server-name", "s3.example.internal", b, m}, "accepted"},
        {{b, m, "--region"}, "error: a value is required for '--region <REGION>' but none was supplied"},
        {{"--region", "--debug", b, m}, "error: a value is required for '--region <REGION>' but none was supplied"},
        {{"--defaults", b, m}, "error: unexpected argument '--defaults' found"},
        {{b, "-o", m}, "error: unexpected argument '-o' found"},
        {{b, m, "extra"}, "error: unexpected argument 'extra' found"},
        {{"--read-only=yes", b, m}, "error: unexpected value 'yes' for '--read-only' found; no more were expected"},
        {{b}, "error: the following required arguments were not provided:"},
        {{}, "error: the following required arguments were not provided:"},
        {{"-fd", b, m}, "accepted"},
        // An empty path names nothing: refused while parsing, not when first opened.
        {{"--local=", b, m}, "error: invalid value '' for '--local <DIR>': a path may not be empty"},
        {{"--local", "", b, m}, "error: invalid value '' for '--local <DIR>': a path may not be empty"},
        {{"--session-file=", b, m}, "error: invalid value '' for '--session-file <FILE>': a path may not be empty"},
        {{"--config=", b, m}, "error: invalid value '' for '--config <FILE>': a path may not be empty"},
        {{b, ""}, "error: invalid value '' for '<DIRECTORY>': a path may not be empty"},
        {{"--", "-notes", m}, "accepted"},
        {{"--", "--debug", m}, "accepted"},  // a name after the end of the options
    };
    for (const auto& c : cases) {
        // The joined arguments name the failing row, since the expectation itself sits in a shared
        // loop.
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
        EXPECT_EQ(refusal(argv_of(c.args)), c.line);
    }
}

// Checks the lines after the first one, which refusal() cuts off: the bucket is given, so only the
// directory and the --endpoint-url that --health-path needs are named.
TEST(MountOptions, MissingArgumentsAreNamed) {
    auto r = parse(argv({"--health-path", "/h", "notes"}));
    ASSERT_FALSE(r);
    // Cut at the blank line before the usage text, so an additional missing argument in the list
    // would fail the comparison.
    EXPECT_EQ(r.error().text.substr(0, r.error().text.find("\n\nUsage")),
              "error: the following required arguments were not provided:\n  <DIRECTORY>\n  --endpoint-url <ENDPOINT_URL>");
    EXPECT_NE(r.error().text.find("Usage: orvek [OPTIONS] <BUCKET_NAME> <DIRECTORY>"), std::string::npos);
}

TEST(MountOptions, EnvironmentFallbacksCountAsTheCommandLine) {
    {
        // The variables are scoped to this block so that they do not reach the cases below.
        ScopedEnv local("ORVEK_LOCAL", "/srv/local");
        ScopedEnv size("ORVEK_LOCAL_SIZE", "512Mi");
        ScopedEnv ca("ORVEK_TLS_CA_FILE", "/etc/ca.pem");
        ScopedEnv name("ORVEK_TLS_SERVER_NAME", "s3.internal");
        auto r = parse(argv({"notes", "/mnt"}));
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(r->local, Path("/srv/local"));
        // 512Mi from the environment goes through the same size suffixes as the option: 536870912
        // bytes.
        EXPECT_EQ(r->local_size, 512u * 1024 * 1024);
        EXPECT_EQ(r->tls_ca_file, Path("/etc/ca.pem"));
        EXPECT_EQ(r->tls_server_name, "s3.internal");
        // The command line itself wins over its variable.
        EXPECT_EQ(parse(argv({"--local", "/cli", "notes", "/mnt"}))->local, Path("/cli"));
    }
    {
        // A bad value in a variable is refused just like one on the command line, and the message
        // names the option.
        ScopedEnv size("ORVEK_LOCAL_SIZE", "lots");
        EXPECT_EQ(refusal(argv({"notes", "/mnt"})),
                  "error: invalid value 'lots' for '--local-size <SIZE>': \"lots\" is not a size: expected bytes, or a "
                  "number with a suffix such as 10Gi");
    }
    {
        // An empty variable counts as not set, whereas an empty value given as "--local=" is
        // refused.
        ScopedEnv empty("ORVEK_LOCAL", "");
        EXPECT_FALSE(parse(argv({"notes", "/mnt"}))->local);
    }
}

TEST(MountCommand, HelpAndVersion) {
    // Neither positional argument is given, so the version request must win over the check for
    // required arguments.
    auto v = parse(argv({"-V"}));
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind, argparse::Report::Kind::Version);
    // Asked-for output ends with status 0 on standard output, in contrast to refusals with status
    // 2 on standard error.
    EXPECT_EQ(v.error().exit_code(), 0);
    EXPECT_TRUE(v.error().to_stdout());
    EXPECT_EQ(v.error().text, "orvek " + std::string(version_text()) + "\n");
    // The request also works after a positional argument, with the directory still missing.
    EXPECT_EQ(parse(argv({"notes", "--version"})).error().kind, argparse::Report::Kind::Version);

    // What both help forms share is checked here; their differences follow after the loop.
    for (const char* flag : {"-h", "--help"}) {
        SCOPED_TRACE(flag);
        auto h = parse(argv({flag}));
        ASSERT_FALSE(h);
        EXPECT_EQ(h.error().kind, argparse::Report::Kind::Help);
        EXPECT_EQ(h.error().exit_code(), 0);
        const std::string& text = h.error().text;
        EXPECT_TRUE(text.starts_with("Orvek\n\nUsage: orvek [OPTIONS] <BUCKET_NAME> <DIRECTORY>\n"));
        // Headings in their order.
        std::size_t at = 0;
        for (const char* heading : {"\nArguments:\n", "\nOptions:\n", "\nConfiguration:\n", "\nBucket options:\n",
                                    "\nMount options:\n", "\nLogging options:\n", "\nCaching options:\n",
                                    "\nCommands:\n", "\nAlternative fstab style:\n"}) {
            // Each search starts at the previous heading, so a heading that exists but stands too
            // early is not found and fails the test.
            auto next = text.find(heading, at);
            ASSERT_NE(next, std::string::npos) << heading;
            at = next;
        }
        // The option is accepted, as the test of the values shows, but the help does not mention
        // it.
        EXPECT_EQ(text.find("generate-workspace-manifest"), std::string::npos);
        EXPECT_NE(text.find("Mandatory local directory for copy-on-write staging files and the read cache."),
                  std::string::npos);
        EXPECT_NE(text.find("[env: ORVEK_LOCAL]"), std::string::npos);
        EXPECT_NE(text.find("--metadata-ttl <SECONDS|indefinite|minimal>"), std::string::npos);
        // No endpoint is detected: the help says where one must come from.
        EXPECT_EQ(text.find("auto-detect endpoint"), std::string::npos);
        // Matching the very end of the text means that nothing may follow the fstab section.
        EXPECT_TRUE(text.ends_with("\n          Use of `--` to prefix arguments is not allowed.\n"));
    }
    const std::string long_help = parse(argv({"--help"})).error().text;
    // Pins the layout of the long form too: the description stands indented on its own line, with
    // a blank line between paragraphs.
    EXPECT_NE(long_help.find("  <DIRECTORY>\n          Directory or FUSE file descriptor to mount the bucket at.\n\n"
                             "          For directory mount points, the passed path must be an existing directory.\n"),
              std::string::npos);
    EXPECT_NE(long_help.find("For FUSE file descriptors (Linux-only), it should be of the format `/dev/fd/N`."),
              std::string::npos);
    const std::string short_help = parse(argv({"-h"})).error().text;
    // The short form leaves out the later paragraphs of an argument and points to --help for them.
    EXPECT_EQ(short_help.find("For FUSE file descriptors"), std::string::npos);
    EXPECT_NE(short_help.find("Print help (see more with '--help')"), std::string::npos);
}

}  // namespace
}  // namespace orvek::cli
