// The filesystem's part of INIT: capabilities, background limits and the orphan sweep.

#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "filesystem_fixture.hpp"
#include "lodex/ll/fuse_abi.hpp"

namespace orvek_fs_test {
namespace {

namespace flags = lodex::ll::fuse_abi::init_flags;

// What the simulated kernel offers by default, and the mask the tests apply to the requested
// flags. PASSTHROUGH is in it so that a test can see it was offered and not asked for.
constexpr std::uint64_t kOffered = flags::ATOMIC_O_TRUNC | flags::FLOCK_LOCKS | flags::DO_READDIRPLUS |
                                   flags::PASSTHROUGH | flags::PARALLEL_DIROPS | flags::HANDLE_KILLPRIV_V2;

// Sets an environment variable for the scope.
class ScopedEnv {
public:
    // Overwrites an existing value. The name is kept as a bare pointer, so it must outlive the
    // object; the tests pass literals.
    ScopedEnv(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
    ~ScopedEnv() { ::unsetenv(name_); }
    // A copy would unset the variable when it ends, while the first object's scope is still
    // running.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
};

class InitTest : public FilesystemTest {
protected:
    // Runs INIT against an offer of capabilities and hands back the configuration as the
    // filesystem left it. It can be called repeatedly on one filesystem, so a variable set before
    // a call takes effect in that call.
    lodex::KernelConfig init(std::uint64_t offered = kOffered) {
        lodex::KernelConfig config(offered, 128 * 1024);
        EXPECT_TRUE(run(fs->init(config)).has_value());
        return config;
    }
};

TEST_F(InitTest, DefaultsAskForWhatTheKernelOffers) {
    const auto config = init();
    // Lookups of one directory go out in parallel: one the store is slow to answer holds up no other.
    // The mount drops set-id bits itself, so the kernel's writes need not ask for privileges each time.
    EXPECT_EQ(config.requested() & kOffered, flags::ATOMIC_O_TRUNC | flags::FLOCK_LOCKS | flags::DO_READDIRPLUS |
                                                 flags::PARALLEL_DIROPS | flags::HANDLE_KILLPRIV_V2);
    EXPECT_TRUE(fs->drops_setid_bits());
    EXPECT_EQ(config.max_background(), 128);
    EXPECT_EQ(config.congestion_threshold(), 96);
    // Without an object cache neither passthrough nor the stack depth is touched.
    EXPECT_EQ(config.max_stack_depth(), 0u);
    EXPECT_FALSE(logs->find("FUSE_FLOCK_LOCKS capability requested").empty());
}

TEST_F(InitTest, CapabilitiesTheKernelLacksAreOnlyWarnedAbout) {
    const auto config = init(0);
    EXPECT_EQ(config.requested() & kOffered, 0u);
    EXPECT_FALSE(fs->drops_setid_bits());
    auto flock = logs->find("kernel did not negotiate FUSE_FLOCK_LOCKS");
    ASSERT_EQ(flock.size(), 1u);
    // The log field holds the quoted string, quotes included. 0x400 is the bit of
    // FUSE_FLOCK_LOCKS, and 0x8 below is that of FUSE_ATOMIC_O_TRUNC.
    EXPECT_EQ(*flock[0].field("unsupported_bits"), "\"0x400\"");
    auto trunc = logs->find("host did not negotiate FUSE_ATOMIC_O_TRUNC");
    ASSERT_EQ(trunc.size(), 1u);
    EXPECT_EQ(*trunc[0].field("unsupported_bits"), "\"0x8\"");
}

TEST_F(InitTest, TuningVariables) {
    {
        ScopedEnv bg("UNSTABLE_QUORVANITE_MAX_BACKGROUND", "+64");
        const auto config = init();
        EXPECT_EQ(config.max_background(), 64);
        // The value replaced is given as 16, not as the 128 that an untuned INIT ends with.
        EXPECT_EQ(logs->find("Successfully overridden FUSE max_background configuration to 64 (was 16) from unstable "
                             "environment variable.")
                      .size(),
                  1u);
    }
    {
        ScopedEnv threshold("UNSTABLE_QUORVANITE_CONGESTION_THRESHOLD", "500");
        const auto config = init();
        EXPECT_EQ(config.max_background(), 128);
        // The threshold is held to max_background: 500 is accepted and logged as 500, yet the
        // configuration ends at 128.
        EXPECT_EQ(config.congestion_threshold(), 128);
        EXPECT_EQ(logs->find("Successfully overridden FUSE congestion_threshold configuration to 500 (was 96)").size(),
                  1u);
    }
}

TEST_F(InitTest, TuningValuesParseAsDecimalU16) {
    // A leading plus is fine, while blanks, a minus, a hex prefix and an empty text are not. 65535
    // is the largest value that fits and 65536 is refused rather than wrapped. 0 parses; it is
    // INIT that refuses it for max_background.
    const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
        {"+64", 64}, {"0", 0},          {"65535", 65535},    {"64 ", std::nullopt}, {"-1", std::nullopt},
        {"", std::nullopt}, {"65536", std::nullopt}, {" 1", std::nullopt}, {"0x10", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        auto parsed = S3Filesystem::parse_u16_setting("VAR", text);
        if (expected) {
            // 9999 is none of the expected values, so a failed parse shows up as a mismatch.
            EXPECT_EQ(parsed.value_or(9999), *expected) << text;
        } else {
            ASSERT_FALSE(parsed.has_value()) << text;
            EXPECT_EQ(parsed.error(), "Invalid value for environment variable VAR. Must be positive integer.");
        }
    }
}

TEST_F(InitTest, ARefusedTuningValueEndsTheProcess) {
    // The fixture's run time already has threads, so the child process starts the test binary
    // afresh instead of going on from a plain fork. The variable is set in that child alone.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            ScopedEnv bg("UNSTABLE_QUORVANITE_MAX_BACKGROUND", "0");
            init();
        },
        "Unable to set FUSE max_background configuration to 0");
}

TEST_F(InitTest, TheOrphanSweepRemovesOnlyOldObjectsMovedAside) {
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(clock->wall_now().time_since_epoch());
    const std::string earlier = ".orvek-lostfound/moved/0123456789abcdef0123456789abcdef/";
    // The age is read from the nanoseconds at the end of the key, measured against the manual
    // clock. 48 hours is old enough to be swept and one hour is not.
    const auto old_key = fmt::format("{}5-{}", earlier, (now - 48h).count());
    const auto recent_key = fmt::format("{}6-{}", earlier, (now - 1h).count());
    client->add_object(old_key, "old");
    client->add_object(recent_key, "recent");
    // The same ending with a time just after the epoch, but outside the lost-and-found prefix: age
    // alone must not get an object deleted.
    client->add_object("kept/5-1", "mine");
    init();
    // The sweep goes on after INIT has returned, so the test polls in real time for up to 500
    // times 10 ms, or 5 s; the manual clock stands still meanwhile.
    for (int i = 0; i < 500 && client->contains(old_key); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(client->contains(old_key));
    EXPECT_TRUE(client->contains(recent_key));
    EXPECT_TRUE(client->contains("kept/5-1"));
    // The message can follow the deletion by a moment, hence a second wait.
    for (int i = 0; i < 500 && logs->find("removed orphans left by an earlier mount").empty(); ++i)
        std::this_thread::sleep_for(10ms);
    auto swept = logs->find("removed orphans left by an earlier mount");
    ASSERT_EQ(swept.size(), 1u);
    EXPECT_EQ(*swept[0].field("swept"), "1");
}

}  // namespace
}  // namespace orvek_fs_test
