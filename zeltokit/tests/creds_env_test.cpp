// Environment and shared-file credentials, each case in a subprocess with its own HOME and
// environment so that nothing of the machine's own setup leaks in.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include <gtest/gtest.h>

#include "orvek_base/clock.hpp"
#include "orvek_base/log.hpp"
#include "test_util.hpp"
#include "zelto/s3/creds/chain.hpp"
#include "zelto/s3/creds/env.hpp"
#include "zelto/s3/creds/file.hpp"

namespace {

using namespace zelto::s3::creds;
using CredsResult = std::expected<Credentials, zelto::s3::error::ValidationErr>;

// A variable that is not in this list keeps the machine's value in the child. When a provider
// starts to read a new one, it has to be added here.
const char* const AWS_VARS[] = {"AWS_ACCESS_KEY_ID", "AWS_ACCESS_KEY", "AWS_SECRET_ACCESS_KEY", "AWS_SECRET_KEY",
                                "AWS_SESSION_TOKEN", "AWS_SHARED_CREDENTIALS_FILE", "AWS_PROFILE", "AWS_DEFAULT_PROFILE",
                                "HOME", "USERPROFILE", "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI",
                                "AWS_CONTAINER_CREDENTIALS_FULL_URI", "AWS_EC2_METADATA_SERVICE_ENDPOINT"};

// Runs in the child: a clean environment with only the given variables.
void isolate(std::initializer_list<std::pair<const char*, std::string>> vars) {
    // Everything is cleared before the given values are set, so a second call in the same child
    // also drops what the first call had set. That includes HOME, which isolate({}) therefore
    // leaves unset.
    for (const char* v : AWS_VARS) ::unsetenv(v);
    for (const auto& [k, v] : vars) ::setenv(k, v.c_str(), 1);
}

// Each case runs in a fresh process: a forked child would inherit the blocking pool of the
// parent without its threads.
struct ThreadsafeDeathTests : ::testing::Environment {
    // In this style googletest starts the test program again for each death test instead of
    // continuing in a fork. An environment's SetUp runs before the first test, so the style is in
    // place in time.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};
// Registration has to happen before the tests are run, which the initialisation of a global
// ensures without a main of its own. Googletest takes ownership of the object, so it must not be
// deleted here.
const auto* const threadsafe = ::testing::AddGlobalTestEnvironment(new ThreadsafeDeathTests);

// Inside the child an EXPECT failure would not reach the parent. The exit code does: 1 breaks the
// ExitedWithCode(0) that each case demands, and the text on stderr says which step failed.
void check(bool ok, const char* what) {
    if (!ok) {
        std::cerr << "failed: " << what << std::endl;
        std::_Exit(1);
    }
}

// The name keeps several homes of one process apart, and the process id separates processes. The
// caller removes the directory.
std::filesystem::path make_home(const std::string& name, const std::string& credentials) {
    auto home = std::filesystem::temp_directory_path() / fmt::format("zelto-home-{}-{}", name, ::getpid());
    std::filesystem::create_directories(home / ".aws");
    std::ofstream(home / ".aws" / "credentials") << credentials;
    return home;
}

// An empty AWS_ACCESS_KEY_ID counts as unset, which is what lets the second name, AWS_ACCESS_KEY,
// supply the value. Its blanks survive, so nothing is trimmed.
TEST(CredsEnv, EnvironmentVariables) {
    EXPECT_EXIT(
        {
            isolate({{"AWS_ACCESS_KEY_ID", ""}, {"AWS_ACCESS_KEY", " ak "}, {"AWS_SECRET_KEY", "sk"},
                     {"AWS_SESSION_TOKEN", ""}});
            auto c = EnvProvider().fetch();
            check(c.access_key == " ak ", "fallback access key kept verbatim");
            check(c.secret_key == "sk", "fallback secret key");
            check(!c.session_token, "empty token is absent");
            isolate({});
            check(EnvProvider().fetch().is_empty(), "no variables give empty credentials");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The same provider object is asked before and after the file is rewritten, and still answers D
// instead of X; new content needs a new provider. An empty HOME does not fall back to USERPROFILE,
// even though a usable file lies there.
TEST(CredsEnv, SharedFileProfilesAndHome) {
    EXPECT_EXIT(
        {
            auto home = make_home("file", "[default]\naws_access_key_id=D\naws_secret_access_key=DS\n"
                                          "[profile dev]\naws_access_key_id=A\naws_secret_access_key=S\n");
            isolate({{"HOME", home.string()}, {"USERPROFILE", "/nonexistent"}});
            FileProvider def;
            check(def.fetch().access_key == "D", "default profile from HOME");
            // Found keys are kept: a later change is not seen.
            std::ofstream(home / ".aws" / "credentials") << "[default]\naws_access_key_id=X\naws_secret_access_key=Y\n";
            check(def.fetch().access_key == "D", "cached after the first read");
            isolate({{"HOME", home.string()}, {"AWS_PROFILE", "dev"}});
            std::ofstream(home / ".aws" / "credentials") << "[profile dev]\naws_access_key_id=A\naws_secret_access_key=S\n";
            check(FileProvider().fetch().access_key == "A", "AWS_PROFILE selects the section");
            isolate({{"HOME", ""}, {"USERPROFILE", home.string()}});
            check(FileProvider().fetch().is_empty(), "an empty HOME means no file");
            auto other = make_home("other", "[default]\naws_access_key_id=O\naws_secret_access_key=OS\n");
            isolate({{"HOME", home.string()}, {"AWS_SHARED_CREDENTIALS_FILE", (other / ".aws" / "credentials").string()}});
            check(FileProvider().fetch().access_key == "O", "AWS_SHARED_CREDENTIALS_FILE wins over HOME");
            std::filesystem::remove_all(home);
            std::filesystem::remove_all(other);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The order of the steps matters. The file provider at index 1 answers first and becomes the
// active member, so fetch still returns F after the environment gains keys. Only then does
// ensure_credentials start over at index 0, return E and move the active index, so calling it
// earlier would hide what fetch does.
TEST(CredsEnv, ChainOrderAndActiveMember) {
    EXPECT_EXIT(
        {
            auto home = make_home("chain", "[default]\naws_access_key_id=F\naws_secret_access_key=FS\n");
            isolate({{"HOME", home.string()}});
            auto capture = std::make_shared<orvek_base::log::CaptureSubscriber>();
            orvek_base::log::ScopedSubscriber sub(capture);
            ChainProvider chain({std::make_shared<const EnvProvider>(), std::make_shared<const FileProvider>()});
            auto c = zelto_test::run(chain.ensure_credentials());
            check(c && c->access_key == "F", "file answers when the environment has nothing");
            check(chain.active() == std::optional<std::size_t>(1), "active member recorded");
            ::setenv("AWS_ACCESS_KEY_ID", "E", 1);
            ::setenv("AWS_SECRET_ACCESS_KEY", "ES", 1);
            check(chain.fetch().access_key == "F", "fetch asks the active member first");
            check(zelto_test::run(chain.ensure_credentials())->access_key == "E", "every call starts at the first member");
            check(chain.active() == std::optional<std::size_t>(0), "active member moves");
            std::filesystem::remove_all(home);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The manual clock moves only through advance, so the waiting time is tested without sleeping.
// Advancing by exactly ABSENT_RETRY is enough for a new look at the file. Before that, the
// provider still reports empty credentials although the file already exists.
TEST(CredsEnv, AFileThatHeldNoKeysIsReadAgainLater) {
    EXPECT_EXIT(
        {
            auto clock = std::make_shared<orvek_base::ManualClock>();
            orvek_base::ScopedClock scoped(clock);
            auto home = std::filesystem::temp_directory_path() / fmt::format("zelto-home-late-{}", ::getpid());
            std::filesystem::create_directories(home / ".aws");
            isolate({{"HOME", home.string()}});
            FileProvider p;
            boost::asio::io_context io;
            check(orvek_testing::run(io, p.ensure_credentials())->is_empty(), "no file yet");
            std::ofstream(home / ".aws" / "credentials") << "[default]\naws_access_key_id=L\naws_secret_access_key=LS\n";
            check(orvek_testing::run(io, p.ensure_credentials())->is_empty(), "an absence is kept for a while");
            clock->advance(FileProvider::ABSENT_RETRY);
            check(orvek_testing::run(io, p.ensure_credentials())->access_key == "L", "looked at again later");
            check(p.fetch().access_key == "L", "and then kept");
            std::filesystem::remove_all(home);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The home directory is never created, so neither provider can answer. A lone file provider
// reports empty credentials as a success, whereas the chain turns this into an error and lists the
// reason of each provider by index, with the variable name or the path that was tried.
TEST(CredsEnv, AChainWhereNobodyHasKeysFailsWithEachReason) {
    EXPECT_EXIT(
        {
            auto home = std::filesystem::temp_directory_path() / fmt::format("zelto-home-none-{}", ::getpid());
            isolate({{"HOME", home.string()}});
            ChainProvider chain({std::make_shared<const EnvProvider>(), std::make_shared<const FileProvider>()});
            boost::asio::io_context io;
            auto r = orvek_testing::run(io, chain.ensure_credentials());
            check(!r, "no empty keys handed out");
            check(r.error().kind() == zelto::s3::error::ValidationErr::Kind::NoSigningCredentials, "its kind");
            const std::string text = r.error().to_string();
            check(text.starts_with("No signing credentials available: "), "its text");
            check(text.find("provider 0 (environment): AWS_ACCESS_KEY_ID") != std::string::npos, "the environment's reason");
            check(text.find("provider 1 (shared credentials file): " + (home / ".aws" / "credentials").string()) !=
                      std::string::npos,
                  "the file's reason");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Reading a named pipe blocks until someone writes to it, so a read on the loop's own thread would
// stall the loop. The result has two layers to check: whether the call finished at all, and
// whether it gave keys or an error.
TEST(CredsEnv, TheCredentialsFileIsReadOffTheEventLoop) {
    EXPECT_EXIT(
        {
            auto fifo = std::filesystem::temp_directory_path() / fmt::format("zelto-creds-fifo-{}", ::getpid());
            isolate({{"AWS_SHARED_CREDENTIALS_FILE", fifo.string()}});
            FileProvider p;
            std::optional<CredsResult> got;
            bool free = zelto_test::loop_stays_free(fifo.string(), "[default]\naws_access_key_id=Q\naws_secret_access_key=QS\n",
                                                    p.ensure_credentials(), got);
            check(free, "the loop kept running while the file was awaited");
            check(got && *got && (*got)->access_key == "Q", "the keys were read");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
