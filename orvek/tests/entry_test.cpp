// The program's entry: the error report, and the built program's exit statuses and outputs.

#include <gtest/gtest.h>

#include "entry.hpp"
#include "orvek_testing/eventually.hpp"
#include "support.hpp"
#include "common/version.hpp"

namespace orvek::entry {
namespace {

using orvek::testing::Outcome;
using orvek::testing::TempDir;
using orvek_base::ContextError;
using orvek_base::MessageError;
using orvek_base::share_error;

TEST(ErrorReport, CausesAndTheirLayout) {
    EXPECT_EQ(error_report(MessageError("boom")), "Error: boom\n");
    EXPECT_EQ(error_report(ContextError("Failed to create S3 client", share_error(MessageError("no such bucket")))),
              "Error: Failed to create S3 client\n\nCaused by:\n    no such bucket\n");
    EXPECT_EQ(error_report(ContextError(
                  "a", share_error(ContextError("b", share_error(MessageError("line one\nline two")))))),
              "Error: a\n\nCaused by:\n    0: b\n    1: line one\n       line two\n");
    EXPECT_EQ(error_report(ContextError("single", share_error(MessageError("x\ny")))),
              "Error: single\n\nCaused by:\n    x\n    y\n");
}

TEST(ErrorReport, LeavesOutOnlyACauseThatTheMessageBeforeItEndsWith) {
    struct Case {
        const char* outer;
        const char* cause;
        const char* report;
    };
    const Case cases[] = {
        // Text that merely ends the outer message is a cause of its own.
        {"Failed to create mount process", "process", "Error: Failed to create mount process\n\nCaused by:\n    process\n"},
        {"unreadable", "readable", "Error: unreadable\n\nCaused by:\n    readable\n"},
        // A message that shows its cause after ": " does not repeat it.
        {"opening cache: disk gone", "disk gone", "Error: opening cache: disk gone\n"},
        {"same", "same", "Error: same\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outer);
        const ContextError error(c.outer, share_error(MessageError(c.cause)));
        EXPECT_EQ(error_report(error), c.report);
        // The one-line form shows the same causes.
        const bool shown = std::string(c.report).find("Caused by") != std::string::npos;
        EXPECT_EQ(orvek_base::chain_string(error), shown ? std::string(c.outer) + ": " + c.cause : std::string(c.outer));
    }
}

// The built program with the arguments (raw bytes) and a clean set of ORVEK_ variables.
Outcome run_program(const std::vector<std::string>& args, bool close_stdout = false) {
    return orvek::testing::run_program(orvek::testing::built_program("orvek/orvek"), args, {.close_stdout = close_stdout, .env = {}});
}

TEST(Program, ExitStatusesAndOutputs) {
    auto version = run_program({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "orvek " + std::string(version_text()) + "\n");

    auto help = run_program({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with("Orvek\n\nUsage: orvek [OPTIONS] <BUCKET_NAME> <DIRECTORY>\n"));

    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"\xff\xfe", "/mnt"}, {"LIST", "/mnt"}}) {
        auto refused = run_program(args);
        EXPECT_EQ(refused.status, 2) << refused.err;
        EXPECT_TRUE(refused.err.starts_with("error: ")) << refused.err;
        EXPECT_EQ(refused.out, "");
    }

    auto empty_local = run_program({"--local=", "notes", "/mnt"});
    EXPECT_EQ(empty_local.status, 2);
    EXPECT_TRUE(empty_local.err.starts_with("error: invalid value '' for '--local <DIR>': a path may not be empty\n"))
        << empty_local.err;

    auto no_config = run_program({"--config", "/nonexistent/orvek.yaml", "--local", "/tmp", "notes", "/mnt"});
    EXPECT_EQ(no_config.status, 2);
    EXPECT_EQ(no_config.err, "error: failed to read --config /nonexistent/orvek.yaml: No such file or directory (os error 2)\n");

    // A mount that fails in the daemon child: the child reports its error, the parent its own
    // (a sanitizer's note at the child's exit may come between them). On a host without a
    // syslog socket the parent's warning that the logs are dropped comes first.
    const auto failed = [](const std::string& text) {
        const std::string err = orvek::testing::without_log_warning(text);
        return err.starts_with("Error: ") && err.ends_with("Error: Failed to create mount process\n");
    };
    auto mount = run_program({"--local", "/tmp", "s3://notes/team/", "/mnt/notes"});
    EXPECT_EQ(mount.status, 1);
    EXPECT_EQ(mount.out, "");
    EXPECT_TRUE(failed(mount.err)) << mount.err;

    auto fstab = run_program({"notes", "/mnt", "-o", "staging_dir=/tmp,ro"});
    EXPECT_EQ(fstab.status, 1);
    EXPECT_EQ(fstab.out, "Using 'fstab' style options as detected use of `-o` argument.\n");
    EXPECT_TRUE(failed(fstab.err)) << fstab.err;

    // A closed standard output is reopened on /dev/null: writes to it do not end the program.
    auto closed = run_program({"--local", "/tmp", "notes", "/mnt", "--foreground"}, true);
    EXPECT_EQ(closed.status, 1);
    // No endpoint is configured: the client cannot be built.
    EXPECT_TRUE(closed.err.starts_with("Error: Failed to create S3 client\n")) << closed.err;
}

// An ignored SIGCHLD from the caller is reset at start: the program's children stay its own to
// wait for, and their ids are never signalled after the system collected them.
TEST(Program, AnIgnoredSigchldIsResetAtStart) {
    int in[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    // The program, started with SIGCHLD ignored, waits for its standard input (held open here).
    std::vector<std::string> words = {orvek::testing::built_program("orvek/orvek"), "secret", "put", "b", "k",
                                      "--endpoint-url", "http://127.0.0.1:9"};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGCHLD, SIG_IGN);
        ::dup2(in[0], 0);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    const auto ignored = [&] {
        const auto status = io_util::read_file("/proc/" + std::to_string(pid) + "/status").value_or("");
        const auto at = status.find("\nSigIgn:");
        return at == std::string::npos ? 0ull : std::stoull(status.substr(at + 8), nullptr, 16);
    };
    const auto bit = [](int sig) { return 1ull << (sig - 1); };
    const auto started = [&] {
        const auto cmdline = io_util::read_file("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
        return cmdline.find(std::string("secret\0put", 10)) != std::string::npos;
    };
    // Once the program runs, SIGPIPE is ignored (its own choice) and SIGCHLD is not.
    const bool reset = orvek_testing::eventually(
        [&] { return started() && (ignored() & (bit(SIGPIPE) | bit(SIGCHLD))) == bit(SIGPIPE); });
    ::close(in[1]);
    EXPECT_EQ(orvek::testing::wait_exit(pid), 1);
    EXPECT_TRUE(reset) << std::hex << ignored();
}

TEST(Program, ConfigurationFilesThatAreStreamsDeepOrLarge) {
    const std::string program = orvek::testing::built_program("orvek/orvek");
    TempDir dir;
    const std::vector<std::string> mount = {"--local", dir.path().string(), "notes", "/mnt"};
    auto with_config = [&](const std::string& path, std::optional<std::string> stdin_text = std::nullopt) {
        std::vector<std::string> args{"--config", path};
        args.insert(args.end(), mount.begin(), mount.end());
        return orvek::testing::run_program(program, args, {.stdin_text = std::move(stdin_text)});
    };

    // Standard input read front to back: the document's own error shows it was read.
    auto piped = with_config("/dev/stdin", "version: \"1.0\"\nlocal-dir: /srv\n");
    EXPECT_EQ(piped.status, 2);
    EXPECT_TRUE(piped.err.starts_with("error: failed to parse YAML --config /dev/stdin: unknown field `local-dir`"))
        << piped.err;

    // Nesting deep enough to overflow a stack is a parse error.
    const std::size_t levels = 5000;
    auto deep = dir.write("deep.yaml", "version: \"1.0\"\nregion: " + std::string(levels, '[') + std::string(levels, ']') + "\n");
    auto nested = with_config(deep.string());
    EXPECT_EQ(nested.status, 2);
    EXPECT_TRUE(nested.err.starts_with("error: failed to parse YAML --config " + deep.string() +
                                       ": the document nests deeper than 64 levels"))
        << nested.err;

    // An endless file ends at the bound instead of filling the memory.
    auto endless = with_config("/dev/zero");
    EXPECT_EQ(endless.status, 2);
    EXPECT_EQ(endless.err, "error: failed to read --config /dev/zero: the file is larger than the limit of 1048576 bytes\n");
}

}  // namespace
}  // namespace orvek::entry
