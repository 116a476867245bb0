// The program's entry: the error report, and the built program's exit statuses and outputs.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "entry.hpp"
#include "support.hpp"
#include "version.hpp"

extern char** environ;

namespace orvek::entry {
namespace {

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

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the built program with the arguments (raw bytes) and a clean set of ORVEK_ variables.
Outcome run_program(const std::vector<std::string>& args, bool close_stdout = false) {
    const char* bin = std::getenv("ORVEK_BINARY_DIR");
    const std::string program = std::string(bin ? bin : ".") + "/orvek/orvek";
    TempDir dir;
    const auto out_path = dir.path() / "out";
    const auto err_path = dir.path() / "err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (close_stdout)
        posix_spawn_file_actions_addclose(&actions, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with("ORVEK_") && !std::string_view(*e).starts_with("HOME=")) env_store.emplace_back(*e);
    env_store.push_back("HOME=" + dir.path().string());
    std::vector<char*> env;
    for (auto& e : env_store) env.push_back(e.data());
    env.push_back(nullptr);
    pid_t pid = 0;
    Outcome o;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return o;
    int status = 0;
    ::waitpid(pid, &status, 0);
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    o.out = io_util::read_file(out_path).value_or("");
    o.err = io_util::read_file(err_path).value_or("");
    return o;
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

    auto no_config = run_program({"--config", "/nonexistent/orvek.yaml", "--local", "/tmp", "notes", "/mnt"});
    EXPECT_EQ(no_config.status, 2);
    EXPECT_EQ(no_config.err, "error: failed to read --config /nonexistent/orvek.yaml: No such file or directory (os error 2)\n");

    auto mount = run_program({"--local", "/tmp", "s3://notes/team/", "/mnt/notes"});
    EXPECT_EQ(mount.status, 1);
    EXPECT_EQ(mount.out, "would mount prefix team/ of bucket notes at /mnt/notes\n");
    EXPECT_EQ(mount.err, "Error: mounting is not available in this build yet\n");

    auto fstab = run_program({"notes", "/mnt", "-o", "staging_dir=/tmp,ro"});
    EXPECT_EQ(fstab.status, 1);
    EXPECT_EQ(fstab.out,
              "Using 'fstab' style options as detected use of `-o` argument.\nwould mount bucket notes at /mnt\n");

    // A closed standard output is reopened on /dev/null: writes to it do not end the program.
    auto closed = run_program({"--local", "/tmp", "notes", "/mnt"}, true);
    EXPECT_EQ(closed.status, 1);
    EXPECT_EQ(closed.err, "Error: mounting is not available in this build yet\n");
}

}  // namespace
}  // namespace orvek::entry
