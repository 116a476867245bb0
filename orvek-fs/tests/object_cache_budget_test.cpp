// The local budget's arithmetic and the parser of size texts.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "orvek_fs/object_cache/budget.hpp"

namespace orvek_fs::object_cache {
namespace {

// Pins the figures of the local byte budget and the values and messages of the size parser. Budget
// tests drive one LocalBudget through a run of calls, so an expectation rests on the state the
// calls before it left. Bytes enter as staged or, for a cache write, as inflight; a commit turns
// inflight bytes into cached bytes of a root, and an abort can hand them back to staging. Two
// limits apply to the sum: the cap for staging, and the high-water mark for cache entries.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(LocalBudget, HighWaterMark) {
    // 95 % of 10 GiB is 10,200,547,328 bytes. Percentages beyond 0 to 100 are clamped, and NaN
    // gives 0.
    EXPECT_EQ(LocalBudget(10'737'418'240, 95.0).high_water(), 10'200'547'328u);
    EXPECT_EQ(LocalBudget(1000, 150.0).high_water(), 1000u);
    EXPECT_EQ(LocalBudget(1000, -3.0).high_water(), 0u);
    EXPECT_EQ(LocalBudget(1000, std::nan("")).high_water(), 0u);
    // A double rounds 2^64 - 1 up to 2^64, which no longer fits the integer, so 100 % has to yield
    // the cap without that loss.
    EXPECT_EQ(LocalBudget(kMax, 100.0).high_water(), kMax);
}

TEST(LocalBudget, StagingFillsTheCapWhileEntriesStopAtHighWater) {
    LocalBudget b(1'000'000, 95.0);
    EXPECT_TRUE(b.try_reserve_cache(950'000));  // exactly the high-water mark
    EXPECT_FALSE(b.try_reserve_cache(1));
    // The second argument is what goes back to staging; with 0 the whole reservation is simply
    // dropped.
    b.abort_cache_to_staging(950'000, 0);
    EXPECT_TRUE(b.try_reserve_staging(999'999));
    EXPECT_TRUE(b.try_reserve_staging(1));  // exactly the cap
    EXPECT_FALSE(b.try_reserve_staging(1));
    // Zero bytes are refused too, because the total of 1,000,000 is already above the 950,000
    // mark.
    EXPECT_FALSE(b.try_reserve_cache(0));
    EXPECT_EQ(b.usage().staged, 1'000'000u);
    // Releasing more than is reserved stops at 0.
    b.release_staging(2'000'000);
    EXPECT_EQ(b.usage().staged, 0u);
    // Root 3 has not been seen before: the table grows to four roots and the release stops at 0.
    b.release_cache(3, 5);
    EXPECT_EQ(b.usage().roots.size(), 4u);
    EXPECT_EQ(b.usage().roots[3].cached, 0u);
}

// Until the directory is measured the totals miss what it holds: nothing is admitted against them.
TEST(LocalBudget, WhileMeasuringNothingIsAdmitted) {
    LocalBudget b(1'000'000, 95.0);
    b.start_measuring();
    EXPECT_FALSE(b.try_reserve_cache(1));
    EXPECT_FALSE(b.try_reserve_staging(1000));
    EXPECT_FALSE(b.try_transfer_staging_to_cache(1000, 1000));
    EXPECT_EQ(b.usage().staged, 0u);
    // With 501,000 bytes known, the three calls refused above now stay below the 950,000 mark.
    b.set_measured(0, 500'000, 1000);
    b.finish_measuring();
    EXPECT_TRUE(b.try_reserve_cache(1));
    EXPECT_TRUE(b.try_reserve_staging(1000));
    EXPECT_TRUE(b.try_transfer_staging_to_cache(1000, 1000));
}

TEST(LocalBudget, ZeroByteStagingSucceedsUnlessAlreadyOverTheCap) {
    LocalBudget b(100, 95.0);
    EXPECT_TRUE(b.try_reserve_staging(0));
    b.set_measured(1, 0, 150);  // other files grew past the cap
    EXPECT_FALSE(b.try_reserve_staging(0));
    EXPECT_EQ(b.cache_excess_for_staging(0), 0u);  // nothing cached to give
}

TEST(LocalBudget, MeasurementsTakeStagedBytesOutOfTheFirstRootOnly) {
    LocalBudget b(1'000'000, 95.0);
    ASSERT_TRUE(b.try_reserve_staging(300));
    // Root 0's measurement is taken to include the staged files: 500 - 300 leaves 200 other bytes,
    // while root 1 keeps its 500.
    b.set_measured(0, 1000, 500);
    b.set_measured(1, 2000, 500);
    auto u = b.usage();
    EXPECT_EQ(u.roots[0], (RootUsage{1000, 200}));
    EXPECT_EQ(u.roots[1], (RootUsage{2000, 500}));
    b.set_measured(0, 1000, 100);  // staging larger than the measured files
    EXPECT_EQ(b.usage().roots[0].other, 0u);
    EXPECT_EQ(b.usage().total(), 300u + 1000 + 0 + 2000 + 500);
}

TEST(LocalBudget, AdoptionMovesStagingBytesIntoTheCache) {
    // High-water 950,000; 600,000 staged of which 100,000 are the adopted file; 300,000 cached.
    LocalBudget b(1'000'000, 95.0);
    ASSERT_TRUE(b.try_reserve_staging(600'000));
    b.commit_cache(0, 300'000);
    // Moving bytes leaves the total at 900,000, so this passes although 100,000 new bytes would
    // exceed the mark.
    ASSERT_TRUE(b.try_transfer_staging_to_cache(100'000, 100'000));
    EXPECT_EQ(b.usage().staged, 500'000u);
    EXPECT_EQ(b.usage().inflight, 100'000u);
    EXPECT_EQ(b.usage().total(), 900'000u);
    b.commit_cache(0, 100'000);
    EXPECT_EQ(b.usage().roots[0].cached, 400'000u);
    EXPECT_EQ(b.usage().inflight, 0u);
    // An aborted adoption returns its bytes to staging.
    ASSERT_TRUE(b.try_transfer_staging_to_cache(50'000, 50'000));
    b.abort_cache_to_staging(50'000, 50'000);
    EXPECT_EQ(b.usage().staged, 500'000u);
    EXPECT_EQ(b.usage().inflight, 0u);
    // A transfer that would cross the high-water mark changes nothing.
    EXPECT_FALSE(b.try_transfer_staging_to_cache(200'000, 0));
    EXPECT_EQ(b.usage().staged, 500'000u);
}

TEST(LocalBudget, PressureFigures) {
    LocalBudget b(1'000'000, 95.0);
    ASSERT_TRUE(b.try_reserve_staging(600'000));
    b.commit_cache(0, 380'000);
    // The total is 980,000, which is 30,000 above the mark; staging 50,000 more would pass the cap
    // by 30,000 as well.
    EXPECT_EQ(b.over_high_water(), 30'000u);
    EXPECT_EQ(b.cache_excess_for_staging(50'000), 30'000u);
    EXPECT_EQ(b.cache_excess_for_staging(500'000), 380'000u);  // at most what is cached
    EXPECT_EQ(b.cache_excess_for_staging(0), 0u);
}

TEST(ParseSize, Values) {
    // Fractions of a byte round up (0.1 gives 1), and outer blanks, Unicode ones included, are
    // dropped. The value 10^18 + 1 needs more digits than a double holds, so it checks for exact
    // arithmetic.
    const std::vector<std::pair<std::string, std::uint64_t>> ok = {
        {"10Gi", 10'737'418'240},
        {"10G", 10'000'000'000},
        {"1.5Ki", 1536},
        {"0.1", 1},
        {".5k", 500},
        {"5.", 5},
        {" 1M \t", 1'000'000},
        {"\u00a01M\u3000", 1'000'000},
        {"0", 0},
        {"15Ei", 17'293'822'569'102'704'640ULL},
        {"18446744073709551615", kMax},
        {"1.000000000000000001E", 1'000'000'000'000'000'001ULL},
    };
    for (const auto& [text, want] : ok) {
        auto r = parse_size(text);
        ASSERT_TRUE(r) << text << ": " << r.error();
        EXPECT_EQ(*r, want) << text;
    }
}

TEST(ParseSize, Errors) {
    const std::string not_a_size = " is not a size: expected bytes, or a number with a suffix such as 10Gi";
    const std::string suffixes = ": use k, M, G, T, P, E or Ki, Mi, Gi, Ti, Pi, Ei";
    // Eighteen decimals parse above, nineteen are refused here. A blank before the suffix counts
    // as part of it, and 16Ei is 2^64, one more than the largest value.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"", "\"\"" + not_a_size},
        {".", "\".\"" + not_a_size},
        {"-5", "\"-5\"" + not_a_size},
        {"+5", "\"+5\"" + not_a_size},
        {"1.2.3", "\"1.2.3\"" + not_a_size},
        {"0." + std::string(19, '1'), "\"0." + std::string(19, '1') + "\"" + not_a_size},
        {"1K", "\"1K\" has an unknown size suffix \"K\"" + suffixes},
        {"1KiB", "\"1KiB\" has an unknown size suffix \"KiB\"" + suffixes},
        {"1kb", "\"1kb\" has an unknown size suffix \"kb\"" + suffixes},
        {"1 Gi", "\"1 Gi\" has an unknown size suffix \" Gi\"" + suffixes},
        {"16Ei", "\"16Ei\" is too large"},
        {"18446744073709551616", "\"18446744073709551616\" is too large"},
        {std::string(40, '9'), "\"" + std::string(40, '9') + "\" is too large"},
        {"a\"b", "\"a\\\"b\"" + not_a_size},
    };
    for (const auto& [text, want] : bad) {
        auto r = parse_size(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error(), want) << text;
    }
}

}  // namespace
}  // namespace orvek_fs::object_cache
