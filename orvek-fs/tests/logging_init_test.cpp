// Logging set-up of the process: files and their safety, the SIGUSR2 toggle on real signals,
// the signal thread, and the panic hook.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "logging/init.hpp"
#include "logging_support.hpp"
#include "orvek_fs/logging.hpp"
#include "orvek_fs/logging/signals.hpp"

namespace lg = orvek_base::log;
namespace lgg = orvek_fs::logging;
namespace signals = orvek_fs::logging::signals;
using namespace orvek_fs_test;

namespace {

// Each test installs the process-wide subscriber anew and puts the previous one back.
class LoggingInit : public testing::Test {
protected:
    // The old subscriber is saved before anything can replace it; tests in which set-up installs
    // nothing also compare against it. The reset lets init_logging run again in a process where an
    // earlier test has already called it.
    void SetUp() override {
        previous_ = lg::subscriber();
        lgg::detail::reset_init_for_tests();
        ASSERT_TRUE(signals::start().has_value());
    }
    // Runs before dir_ is destroyed, so the test's subscriber is replaced while its log directory
    // still exists.
    void TearDown() override {
        lg::set_subscriber(previous_);
        lgg::detail::reset_init_for_tests();
    }
    std::shared_ptr<lg::Subscriber> previous_;
    TempDir dir_;
};

mode_t mode_of(const std::filesystem::path& p) {
    // Zeroed so that a failed stat yields mode 0, which matches none of the expected modes.
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Drops the file type bits and keeps the permissions with the set-id and sticky bits.
    return st.st_mode & 07777;
}

TEST_F(LoggingInit, LogFileInNewDirectories) {
    ScopedEnv env("ORVEK_LOG", std::nullopt);
    // The umask is fixed so that the expected modes do not depend on the caller's: 022 takes
    // nothing from 0750 or 0640, while 077 would leave 0700 and 0600.
    auto old_umask = ::umask(022);
    auto file = dir_ / "a/b/orvek.log";
    auto h = lgg::init_logging({file, false, "warn,orvek=info"});
    ::umask(old_umask);
    ASSERT_TRUE(h.has_value()) << orvek_base::chain_string(*h.error());
    EXPECT_TRUE(h->has_toggle());
    EXPECT_EQ(mode_of(dir_ / "a"), 0750u);
    EXPECT_EQ(mode_of(dir_ / "a/b"), 0750u);
    EXPECT_EQ(mode_of(file), 0640u);
    ORVEK_INFO("orvek::run", "mounted", {{"bucket", "b"}});
    // "orvek=info" does not cover orvek_fs, so this Info record meets the bare "warn" and is
    // dropped.
    ORVEK_INFO("orvek_fs::fuse", "hidden");
    // Read at once with no flush, so a record has to be in the file by the time the logging macro
    // returns.
    auto text = read_file(file);
    EXPECT_NE(text.find(" INFO ThreadId("), std::string::npos);
    EXPECT_TRUE(text.ends_with(" orvek::run: mounted bucket=\"b\"\n")) << text;
    EXPECT_EQ(text.find("hidden"), std::string::npos);
}

TEST_F(LoggingInit, AnExistingLogFileIsAppendedTo) {
    ScopedEnv env("ORVEK_LOG", std::nullopt);
    auto file = dir_ / "orvek.log";
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // logging opens it.
    std::ofstream(file) << "earlier\n";
    auto h = lgg::init_logging({file, false, "info"});
    ASSERT_TRUE(h.has_value());
    ORVEK_INFO("orvek", "later");
    auto text = read_file(file);
    EXPECT_TRUE(text.starts_with("earlier\n"));
    EXPECT_EQ(count_of(text, "later"), 1u);
}

// Opening the log file never follows a symbolic link planted at its path.
TEST_F(LoggingInit, LogFileRefusesASymbolicLink) {
    ScopedEnv env("ORVEK_LOG", std::nullopt);
    auto victim = dir_ / "victim";
    std::ofstream(victim) << "keep";
    std::filesystem::create_symlink(victim, dir_ / "orvek.log");
    auto h = lgg::init_logging({dir_ / "orvek.log", false, "info"});
    ASSERT_FALSE(h.has_value());
    EXPECT_TRUE(orvek_base::chain_string(*h.error()).starts_with("failed to create log file: ")) << orvek_base::chain_string(*h.error());
    // The link's target must be neither truncated nor appended to.
    EXPECT_EQ(read_file(victim), "keep");
    // A failed set-up leaves the previous subscriber in place.
    EXPECT_EQ(lg::subscriber(), previous_);
}

TEST_F(LoggingInit, UncreatableFolderIsAnError) {
    // A plain file where a directory is needed makes creation fail even for root, which permission
    // bits would not do.
    std::ofstream(dir_ / "plain") << "x";
    auto h = lgg::init_logging({dir_ / "plain/sub/orvek.log", false, "info"});
    ASSERT_FALSE(h.has_value());
    EXPECT_TRUE(orvek_base::chain_string(*h.error()).starts_with("failed to create log folder: "));
}

TEST_F(LoggingInit, OffInstallsNothing) {
    // ORVEK_LOG wins over the "debug" default. With nothing to log, not even the log directory is
    // created.
    ScopedEnv env("ORVEK_LOG", "off");
    auto h = lgg::init_logging({dir_ / "new/orvek.log", false, "debug"});
    ASSERT_TRUE(h.has_value());
    EXPECT_FALSE(h->has_toggle());
    EXPECT_FALSE(std::filesystem::exists(dir_ / "new"));
    EXPECT_EQ(lg::subscriber(), previous_);
}

TEST_F(LoggingInit, OrvekLogTurnsLoggingOnOverAnOffDefault) {
    // The opposite case: the "off" default counts only while ORVEK_LOG gives no filter of its own.
    ScopedEnv env("ORVEK_LOG", "debug");
    auto file = dir_ / "orvek.log";
    auto h = lgg::init_logging({file, false, "off"});
    ASSERT_TRUE(h.has_value());
    ORVEK_DEBUG("zelto::http", "seen");
    EXPECT_NE(read_file(file).find("seen"), std::string::npos);
}

TEST_F(LoggingInit, Sigusr2StepsThroughTheCycle) {
    ScopedEnv env("ORVEK_LOG", std::nullopt);
    auto file = dir_ / "orvek.log";
    auto h = lgg::init_logging({file, false, "warn"});
    ASSERT_TRUE(h.has_value());
    // The starting point: under "warn" Debug is off, so the first step below makes a visible
    // change.
    EXPECT_FALSE(lg::enabled(lg::Level::Debug, "orvek"));
    // Three signals go once round the cycle and end at the configured filter.
    const std::vector<std::pair<std::string, lg::Level>> steps = {
        {"debug", lg::Level::Debug}, {"trace", lg::Level::Trace}, {"warn", lg::Level::Warn}};
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(steps[i].first);
        ::kill(::getpid(), SIGUSR2);
        // The signal is handled on another thread, so the test polls until the message count
        // reaches i + 1.
        ASSERT_TRUE(eventually([&] { return count_of(read_file(file), "Changed log verbosity to ") == i + 1; }));
        EXPECT_NE(read_file(file).find(" WARN "), std::string::npos);
        // The message is logged at WARN, so it gets through all three filters, including the
        // return to "warn".
        EXPECT_TRUE(read_file(file).ends_with("orvek_fs::logging: Changed log verbosity to " + steps[i].first + "\n"));
        EXPECT_TRUE(lg::enabled(steps[i].second, "orvek"));
    }
    // Without the handle SIGUSR2 changes nothing, and does not end the process.
    *h = lgg::LoggingHandle();
    // Read before the signal is sent; read afterwards, it might already include that signal, and
    // the wait would never end well.
    auto taken = signals::taken_count();
    ::kill(::getpid(), SIGUSR2);
    // No message will appear this time, so the count of signals taken is the only sign that this
    // one has been dealt with.
    ASSERT_TRUE(eventually([&] { return signals::taken_count() > taken; }));
    EXPECT_FALSE(lg::enabled(lg::Level::Debug, "orvek"));
    EXPECT_EQ(count_of(read_file(file), "Changed log verbosity"), 3u);
}

// SIGUSR2 never ends the process, logging on or off (the default disposition would).
TEST(Signals, Sigusr2NeverEndsTheProcess) {
    // The "threadsafe" style starts the test program afresh for the child. A plain fork would copy
    // only the calling thread and leave out the signal thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The exit codes name the step that failed: 2 for the set-up, 3 for a signal that was never
    // taken.
    EXPECT_EXIT(
        {
            ScopedEnv env("ORVEK_LOG", "off");
            auto h = lgg::init_logging({std::nullopt, false, "warn"});
            if (!h || h->has_toggle()) std::_Exit(2);
            auto taken = signals::taken_count();
            ::kill(::getpid(), SIGUSR2);
            if (!eventually([&] { return signals::taken_count() > taken; })) std::_Exit(3);
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
}

TEST(Signals, InterruptHandlerTakesTheThreeSignalsOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Codes 2 to 5 name the failing step. The refused second registration must leave the first
    // handler in place, because the loop counts on calls still rising.
    EXPECT_EXIT(
        {
            std::atomic<int> calls{0};
            if (!signals::start()) std::_Exit(2);
            if (!signals::set_interrupt_handler([&] { calls.fetch_add(1); })) std::_Exit(3);
            auto again = signals::set_interrupt_handler([] {});
            if (again || again.error().to_string() != "Ctrl-C signal handler already registered") std::_Exit(4);
            for (int s : {SIGINT, SIGTERM, SIGHUP}) {
                // Signals go one at a time, each waiting for exactly one more call, so a signal
                // that never reached the handler cannot be hidden by another.
                int before = calls.load();
                ::kill(::getpid(), s);
                if (!eventually([&] { return calls.load() == before + 1; })) std::_Exit(5);
            }
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
}

// Global because a sigaction handler is a plain function and cannot capture a local counter.
std::atomic<int> g_sigaction_calls{0};
extern "C" void count_signal(int) { g_sigaction_calls.fetch_add(1); }

// A handler installed with sigaction (as the FUSE session's own installer does) still runs
// although the signal is blocked in every thread and taken by the signal thread.
TEST(Signals, SigactionHandlersAreHonoured) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The handler is installed after signals::start(), so the signal thread has to respect
    // handlers that appear later. By default SIGHUP would end the process, which would not give
    // exit code 0.
    EXPECT_EXIT(
        {
            if (!signals::start()) std::_Exit(2);
            struct sigaction sa {};
            sa.sa_handler = count_signal;
            sigemptyset(&sa.sa_mask);
            ::sigaction(SIGHUP, &sa, nullptr);
            ::kill(::getpid(), SIGHUP);
            if (!eventually([] { return g_sigaction_calls.load() == 1; })) std::_Exit(3);
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
}

// Blocked everywhere and taken by the signal thread, SIGTERM without a handler still ends the
// process as its default says; a forked child gets a working signal thread of its own.
TEST(Signals, DefaultActionSurvivesBlockingAndFork) {
    // Started in the parent first, so that the child is forked from a process that already has a
    // signal thread. Fork copies only the calling thread, so the child must start its own.
    ASSERT_TRUE(signals::start().has_value());
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves only through _exit or a signal and never returns into the test framework.
    // The alarm ends it after 10 s if it hangs, and then the signal checked below is not SIGTERM.
    if (child == 0) {
        ::alarm(10);
        if (!signals::start()) ::_exit(2);
        // Waiting for one harmless SIGUSR2 shows that the child's own signal thread works before
        // SIGTERM is sent.
        auto taken = signals::taken_count();
        ::kill(::getpid(), SIGUSR2);
        while (signals::taken_count() == taken) ::usleep(1000);
        ::kill(::getpid(), SIGTERM);
        while (true) ::pause();
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The process must really die of the signal; an ordinary exit with a similar code would not
    // pass.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

// The file name is built from the test process's pid, so that parent and child can agree on it
// without passing it along.
std::filesystem::path panic_log(pid_t test_process) {
    return std::filesystem::temp_directory_path() / ("orvek-panic-test-" + std::to_string(test_process) + ".log");
}

TEST(PanicHook, FatalErrorsAreLoggedBeforeTheProcessEnds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this test from the top in a new process, where getpid() differs. Inside the
    // death statement it therefore uses getppid() to reach the parent's file.
    auto file = panic_log(::getpid());
    // Log files are appended to, so text left by an earlier process with the same pid would mix
    // with this run's.
    std::filesystem::remove(file);
    // If set-up fails the statement simply returns, and the test fails because nothing died.
    EXPECT_DEATH(
        {
            ScopedEnv env("ORVEK_LOG", std::nullopt);
            auto h = lgg::init_logging({panic_log(::getppid()), false, "warn"});
            if (h) lgg::panic("not a gauge");
        },
        "panicked at .*logging_init_test.cpp:[0-9]+:[0-9]+:\nnot a gauge");
    auto text = read_file(file);
    EXPECT_NE(text.find("ERROR ThreadId("), std::string::npos);
    EXPECT_NE(text.find("orvek_fs::logging: panic on Thread { id: ThreadId("), std::string::npos) << text;
    EXPECT_NE(text.find("logging_init_test.cpp:"), std::string::npos);
    EXPECT_NE(text.find(": not a gauge\n"), std::string::npos);
    // The backtrace's line breaks are written as a visible \n, so it stays within one record.
    EXPECT_NE(text.find("orvek_fs::logging: backtrace:\\n"), std::string::npos);
    std::filesystem::remove(file);
}

TEST(PanicHook, UncaughtExceptionWithoutTextPayload) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto file = panic_log(::getpid());
    std::filesystem::remove(file);
    // An int carries no text and no source position, hence the two placeholders expected below.
    // Thrown on a second thread with nothing to catch it, it ends the process from there, and join
    // never returns.
    EXPECT_DEATH(
        {
            ScopedEnv env("ORVEK_LOG", std::nullopt);
            auto h = lgg::init_logging({panic_log(::getppid()), false, "warn"});
            if (h) std::thread([] { throw 42; }).join();
        },
        "");
    auto text = read_file(file);
    EXPECT_NE(text.find(" at <unknown>: <unknown payload>\n"), std::string::npos) << text;
    std::filesystem::remove(file);
}

}  // namespace
