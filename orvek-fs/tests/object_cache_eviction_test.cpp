// Cache start-up, root scans and eviction sweeps on real directories.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "object_cache/sweep.hpp"
#include "object_cache_fixture.hpp"
#include "orvek_base/clock.hpp"

namespace orvek_fs::object_cache::test {
namespace {

using namespace std::chrono_literals;
using orvek_base::WallTime;

class EvictionTest : public ::testing::Test {
protected:
    EvictionTest() : clock(std::make_shared<orvek_base::ManualClock>()), scoped(clock) {
        clock->set_wall(WallTime(std::chrono::seconds(1'800'000'000)));
        fs::create_directories(root);
    }
    void SetUp() override { ORVEK_REQUIRE_XATTRS(root); }

    // An entry file of `size` bytes last seen `age` ago (none: without the attribute).
    fs::path entry(const std::string& key, std::size_t size, std::optional<std::chrono::nanoseconds> age) {
        const fs::path p = layout::locate(id(key), {root}).path;
        fs::create_directories(p.parent_path());
        write_file(p, std::string(size, 'e'));
        if (age) set_last_seen(p, clock->wall_now() - std::chrono::duration_cast<orvek_base::WallTime::duration>(*age));
        return p;
    }

    TempDir dir;
    fs::path root = dir.path() / "local";
    std::shared_ptr<orvek_base::ManualClock> clock;
    orvek_base::ScopedClock scoped;
};

// Files of the user's that look like cache files in one way or another.
struct UserFiles {
    std::vector<fs::path> paths;
    explicit UserFiles(const fs::path& root) {
        const std::string hex62(62, 'a');
        const std::vector<fs::path> rel = {
            "notes.txt",                        // directly in the root
            "project/" + hex62 + ".data",       // entry-like name outside a shard directory
            "ab/mine.txt",                      // in a shard directory, not an entry name
            "ab/" + std::string(62, 'A') + ".data",
            "zz/" + hex62 + ".data",            // "zz" is not hexadecimal
            "project/x.data.tmp.1.2",           // temporary-looking names that are not ours
            "notes.txt.tmp.1.2",
            "ab/mine.txt.tmp.1.2",
        };
        for (const auto& r : rel) {
            const fs::path p = root / r;
            fs::create_directories(p.parent_path());
            write_file(p, std::string(1000, 'u'));
            set_last_seen(p, WallTime{});  // as old as can be
            paths.push_back(p);
        }
    }
    void expect_all_present() const {
        for (const auto& p : paths) EXPECT_TRUE(fs::exists(p)) << p;
    }
};

TEST_F(EvictionTest, ExpiredEntriesGoFirstThenTheLeastRecentlySeen) {
    UserFiles user(root);
    const auto expired = entry("expired", 100, 2 * 24h);
    const auto no_attr = entry("no-attr", 100, std::nullopt);  // seen at the epoch
    const auto old = entry("old", 100'000, 5h);
    const auto mid = entry("mid", 100'000, 3h);
    const auto young = entry("young", 400'000, 1h);
    const auto future = entry("future", 400'000, -1h);

    // Cap 1,000,000: high-water 950,000. The user's file in the root counts as other bytes.
    LocalBudget budget(1'000'000, 95.0);
    const auto removed = evict_once(root, 95.0, 24h, SweepBudget{&budget, 0});
    EXPECT_FALSE(fs::exists(expired));
    EXPECT_FALSE(fs::exists(no_attr));
    // 2,000 bytes of the user's root files and 1,000,000 of entries left: 52,000 must go.
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(mid));
    EXPECT_TRUE(fs::exists(young));
    EXPECT_TRUE(fs::exists(future));
    EXPECT_EQ(removed, 3u);
    user.expect_all_present();
    const auto u = budget.usage();
    EXPECT_EQ(u.roots.at(0).cached, 900'000u);
    EXPECT_EQ(u.roots.at(0).other, 2000u);
}

TEST_F(EvictionTest, PressureFreesDownToTheHighWaterMark) {
    // 990,000 bytes of entries under a cap of 1,000,000: at least 40,000 must go, oldest first.
    std::vector<fs::path> entries;
    for (int i = 0; i < 99; ++i) entries.push_back(entry("e" + std::to_string(i), 10'000, std::chrono::hours(200 - i)));
    LocalBudget budget(1'000'000, 95.0);
    EXPECT_EQ(evict_once(root, 95.0, 1000h, SweepBudget{&budget, 0}), 4u);
    for (int i = 0; i < 99; ++i) EXPECT_EQ(fs::exists(entries[i]), i >= 4) << i;
    EXPECT_EQ(budget.usage().roots.at(0).cached, 950'000u);

    // A need larger than everything cached removes every entry of the root.
    LocalBudget tiny(1000, 95.0);
    evict_once(root, 95.0, 1000h, SweepBudget{&tiny, 0});
    EXPECT_TRUE(scan_root(root).entries.empty());
}

TEST_F(EvictionTest, WithoutACapAFullFilesystemMakesSweepsEvict) {
    TmpfsMount small("4m");
    ORVEK_REQUIRE_TMPFS(small);
    root = small.path() / "local";
    fs::create_directories(root);
    ORVEK_REQUIRE_XATTRS(root);
    const auto a = entry("a", 1024 * 1024, 3h);
    const auto b = entry("b", 1024 * 1024, 2h);
    const auto c = entry("c", 512 * 1024, 1h);
    write_file(root / "other-data", std::string(1400 * 1024, 'o'));  // not the cache's
    auto fill = statfs_fill(root, 95.0);
    ASSERT_TRUE(fill);
    ASSERT_GT(fill->used, fill->ceiling);
    evict_once(root, 95.0, 1000h, std::nullopt);
    EXPECT_FALSE(fs::exists(a));
    EXPECT_TRUE(fs::exists(b));
    EXPECT_TRUE(fs::exists(c));
    EXPECT_TRUE(fs::exists(root / "other-data"));
    fill = statfs_fill(root, 95.0);
    EXPECT_LE(fill->used, fill->ceiling);
}

TEST_F(EvictionTest, StartUpSweepsOnlyTheCachesOwnTemporaryFiles) {
    // A mount walks the directory after it is up; the outcome is the same once that is done.
    for (const bool background : {false, true}) {
        SCOPED_TRACE(background ? "in the background" : "while opening");
        fs::remove_all(root);
        fs::create_directories(root);
        UserFiles user(root);
        const fs::path real = layout::locate(id("k"), {root}).path;
        fs::create_directories(real.parent_path());
        const fs::path stale = layout::tmp_path_for(real, 4242, 9);
        write_file(stale, "half-written");
        // A temporary of this process is being written right now.
        const fs::path own = layout::tmp_path_for(real, static_cast<std::uint64_t>(::getpid()), 7);
        write_file(own, "in progress");
        const auto kept = entry("kept", 10, 1h);

        CacheHarness h;
        h.open_on(root, 1'000'000, background);
        const auto budget = h.cache->budget();
        h.run(h.cache->settled());
        ASSERT_FALSE(budget->measuring()) << "settled once the walk is over";
        EXPECT_FALSE(fs::exists(stale));
        EXPECT_TRUE(fs::exists(own));
        EXPECT_TRUE(fs::exists(kept));
        user.expect_all_present();
        // The budget starts from a measurement: entries as cached bytes, root files as other bytes.
        const auto u = budget->usage();
        EXPECT_EQ(u.roots.at(0).cached, 10u);
        EXPECT_EQ(u.roots.at(0).other, 2000u);  // notes.txt and notes.txt.tmp.1.2
        EXPECT_TRUE(h.put(id("admitted"), "new")) << "entries are admitted again";
        fs::remove(own);
    }
}

TEST_F(EvictionTest, StagingReservationsEvictToMakeRoom) {
    // 600,000 staged and 380,000 cached (and 2,000 bytes of the user's files in the root) under
    // a cap of 1,008,000: 50,000 more needs 24,000 freed, that is three entries.
    std::vector<fs::path> entries;
    for (int i = 0; i < 38; ++i) entries.push_back(entry("s" + std::to_string(i), 10'000, std::chrono::hours(100 - i)));
    UserFiles user(root);
    CacheHarness h;
    h.open_on(root, 1'000'000 + 8000);  // room for the user's root files as other bytes
    ASSERT_TRUE(h.run(h.cache->reserve_staging(600'000)));
    ASSERT_TRUE(h.run(h.cache->reserve_staging(50'000)));
    for (int i = 0; i < 38; ++i) EXPECT_EQ(fs::exists(entries[i]), i >= 3) << i;
    EXPECT_EQ(h.cache->budget()->usage().staged, 650'000u);
    user.expect_all_present();

    // More than the cache can ever free: everything cached goes and the reservation fails.
    EXPECT_FALSE(h.run(h.cache->reserve_staging(2'000'000)));
    EXPECT_TRUE(scan_root(root).entries.empty());
    user.expect_all_present();
}

// A staging reservation made while the start-up walk still measures the directory waits for the
// walk: counted against totals that miss the cache, it could take the directory past its cap.
TEST_F(EvictionTest, StagingDuringTheStartUpWalkWaitsForItsMeasurement) {
    std::vector<fs::path> entries;
    for (int i = 0; i < 9; ++i) entries.push_back(entry("w" + std::to_string(i), 100'000, std::chrono::hours(100 - i)));
    std::atomic<bool> walking{false};
    CacheHarness h;
    // Declared after the harness, so that the walk is let go before its pool is joined.
    std::promise<void> go;
    std::shared_future<void> gone = go.get_future().share();
    struct Release {
        std::promise<void>& go;
        bool done = false;
        void operator()() {
            if (!std::exchange(done, true)) go.set_value();
        }
        ~Release() { (*this)(); }
    } release{go};
    auto c = LocalObjectCacheConfig::with_roots({root});
    c.size_limit = 1'000'000;
    c.scan_in_background = true;
    c.eviction_tick = std::chrono::hours(1);
    c.before_start_up_walk = [&walking, gone] {
        walking = true;
        gone.wait();
    };
    auto opened = h.open(std::move(c));
    ASSERT_TRUE(opened) << opened.error().to_string();
    h.cache = *opened;
    for (int i = 0; i < 3000 && !walking; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(walking);

    auto reserving = boost::asio::co_spawn(h.group().executor(), h.cache->reserve_staging(500'000),
                                           boost::asio::use_future);
    EXPECT_EQ(reserving.wait_for(200ms), std::future_status::timeout) << "the reservation waits for the walk";
    release();
    ASSERT_EQ(reserving.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(reserving.get());
    // 900,000 cached and 500,000 staged under a cap of 1,000,000: the four oldest entries went.
    const auto u = h.cache->budget()->usage();
    EXPECT_EQ(u.staged, 500'000u);
    EXPECT_LE(u.total(), 1'000'000u);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(fs::exists(entries[i]), i >= 4) << i;
}

TEST_F(EvictionTest, ARefusedAdmissionWakesTheSweep) {
    const auto old = entry("old", 600'000, 10h);  // 1,000,000 cached: over the 950,000 mark
    const auto newer = entry("newer", 400'000, 1h);
    CacheHarness h;
    h.open_on(root, 1'000'000);
    // Read once, so that the cache holds the entry open; it is still the oldest.
    ASSERT_TRUE(h.read(id("old"), 0, 10));
    set_last_seen(old, clock->wall_now() - std::chrono::hours(10));
    auto refused = h.run(h.cache->begin_put(id("new"), 100'000));
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, nullptr);
    // The woken sweep brings the root under the high-water mark again (in the background); the
    // sweep ends by letting go of the entries it held open, a moment after the unlink.
    for (int i = 0; i < 500 && (fs::exists(old) || h.read(id("old"), 0, 10)); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(newer));
    EXPECT_EQ(h.read(id("old"), 0, 10), std::nullopt);  // not served from the removed file
    auto admitted = h.run(h.cache->begin_put(id("new"), 100'000));
    ASSERT_TRUE(admitted);
    EXPECT_NE(*admitted, nullptr);
}

}  // namespace
}  // namespace orvek_fs::object_cache::test
