// The mount runner's pieces: the daemon parent's wait for the child's status, and the PID file.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "mount/run.hpp"
#include "support.hpp"

namespace orvek::run {
namespace {

using namespace std::chrono_literals;
using orvek::testing::ScopedEnv;
using orvek::testing::TempDir;

// Waits for `pid` (a child of this process) and gives its exit status, or 128 + the signal.
int wait_exit(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(ChildStatus, OnlyZeroIsSuccess) {
    enum class Child { Writes, ExitsSilently, Hangs, NotesThenWrites, NotesThenHangs };
    struct Case {
        Child child;
        char byte;
        std::optional<std::string> error;  // nothing: success
        int child_end;                      // how the child ended
    };
    const Case cases[] = {
        {Child::Writes, '0', std::nullopt, 0},
        {Child::Writes, '1', "Failed to create mount process", 0},
        {Child::Writes, 'x', "Failed to create mount process", 0},
        {Child::ExitsSilently, 0, "Failed to create mount process", 3},
        {Child::Hangs, 0, "Timeout after 30 seconds while waiting for mount process to be ready", 128 + SIGTERM},
        // Steps come before the status byte; a time-out names the last one.
        {Child::NotesThenWrites, '0', std::nullopt, 0},
        {Child::NotesThenHangs, 0,
         "Timeout after 30 seconds while waiting for mount process to be ready; it was waiting for the store at "
         "http://s:1 to answer",
         128 + SIGTERM},
    };
    for (const auto& c : cases) {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            if (c.child == Child::Writes) {
                (void)!::write(fds[1], &c.byte, 1);
                ::_exit(0);
            }
            if (c.child == Child::ExitsSilently) ::_exit(3);
            if (c.child == Child::NotesThenWrites || c.child == Child::NotesThenHangs) {
                const std::string notes = std::string(1, kStepNote) + "the kernel\n" + kStepNote +
                                          "the store at http://s:1 to answer\n";
                (void)!::write(fds[1], notes.data(), notes.size());
                if (c.child == Child::NotesThenWrites) {
                    (void)!::write(fds[1], &c.byte, 1);
                    ::_exit(0);
                }
            }
            while (true) ::pause();
        }
        ::close(fds[1]);
        const bool hangs = c.child == Child::Hangs || c.child == Child::NotesThenHangs;
        auto result = await_child_status(fds[0], pid, hangs ? 300ms : 30s);
        if (c.error) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error()->to_string(), *c.error);
        } else {
            EXPECT_TRUE(result.has_value());
        }
        // Failures other than the time-out have already waited for the child.
        if (!c.error || hangs)
            EXPECT_EQ(wait_exit(pid), c.child_end);
        else
            EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    }
}

TEST(PidFile, DigitsOnlyNeverThroughALink) {
    TempDir dir;
    {
        ScopedEnv unset("UNSTABLE_QUORVANITE_PID_FILE", std::nullopt);
        EXPECT_TRUE(create_pid_file().has_value());
    }
    const auto path = dir.path() / "orvek.pid";
    ScopedEnv set("UNSTABLE_QUORVANITE_PID_FILE", path.string());
    const mode_t old_mask = ::umask(022);
    ASSERT_TRUE(create_pid_file().has_value());
    ::umask(old_mask);
    EXPECT_EQ(io_util::read_file(path).value_or(""), std::to_string(::getpid()));
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // An existing, longer file is overwritten as a whole.
    dir.write("orvek.pid", std::string(40, '9'));
    ASSERT_TRUE(create_pid_file().has_value());
    EXPECT_EQ(io_util::read_file(path).value_or(""), std::to_string(::getpid()));

    // A link at that name is refused and what it points to stays as it was.
    const auto target = dir.write("precious", "keep me");
    std::filesystem::remove(path);
    std::filesystem::create_symlink(target, path);
    auto refused = create_pid_file();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error()->to_string(), "failed to write PID to file");
    EXPECT_EQ(io_util::read_file(target).value_or(""), "keep me");
}

TEST(BioSidecar, OnlyWhenAskedAndItsFailureNamed) {
    auto none = start_bio_sidecar(std::nullopt);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());

    TempDir dir;
    auto config = orvek_sink::BioIngestConfig::make({}, "bucket", "agent-7", "http://s3:9000", "us-east-1");
    auto failed = start_bio_sidecar(std::pair(config, dir.path() / "otlp.url"));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error()->to_string(),
              "start the bio sidecar: sidecar command is empty; it must start with the program to run");
}

}  // namespace
}  // namespace orvek::run
