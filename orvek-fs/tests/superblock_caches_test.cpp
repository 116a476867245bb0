// The negative cache, the directory-listing cache and the known directories.

#include "orvek_fs/mem_limiter/mem_limiter.hpp"
#include "orvek_fs/superblock/entries_by_dir.hpp"
#include "superblock_fixture.hpp"

namespace superblock_caches_test {

using namespace orvek_fs_test;
using orvek_fs::mem_limiter::MemoryLimiter;
using orvek_fs::superblock::EntriesByDir;
using orvek_fs::superblock::Kept;
using orvek_fs::superblock::KeptNumbers;
using orvek_fs::superblock::readdir::ReaddirEntry;

namespace {

constexpr std::string_view kEvicted = "metadata_cache.negative_cache.entries_evicted_before_expiry";
constexpr std::string_view kEntries = "metadata_cache.negative_cache.entries";

TEST_F(SuperblockTest, NegativeNamesExpireAndAreKeyedByDirectory) {
    NegativeCache cache(5s, 10);
    cache.insert(1, "x");
    EXPECT_TRUE(cache.contains(1, "x"));
    EXPECT_FALSE(cache.contains(2, "x"));
    clock->advance(5s);
    EXPECT_TRUE(cache.contains(1, "x"));  // expiring exactly now is still absent
    clock->advance(1ns);
    EXPECT_FALSE(cache.contains(1, "x"));

    EXPECT_EQ(metrics->counter("metadata_cache.negative_cache.cache_hit"), 2u);
    EXPECT_EQ(metrics->counter_calls("metadata_cache.negative_cache.cache_hit"), 4u);
    const auto op = [&](const char* name) {
        return metrics->histogram("metadata_cache.negative_cache.operation_duration_us", {{"op", name}}).size();
    };
    EXPECT_EQ(op("contains"), 4u);
    EXPECT_EQ(op("insert"), 1u);
    cache.remove(1, "x");
    EXPECT_EQ(op("remove"), 1u);
    EXPECT_EQ(metrics->gauge(kEntries), 0.0);
}

TEST_F(SuperblockTest, NegativeCacheBoundEvictsByFirstInsertion) {
    // A refreshed name keeps its place: a goes first.
    NegativeCache cache(5s, 2);
    cache.insert(1, "a");
    cache.insert(1, "b");
    cache.insert(1, "a");
    cache.insert(1, "c");
    EXPECT_FALSE(cache.contains(1, "a"));
    EXPECT_TRUE(cache.contains(1, "b"));
    EXPECT_TRUE(cache.contains(1, "c"));
    EXPECT_EQ(metrics->counter(kEvicted), 1u);
    EXPECT_EQ(metrics->gauge(kEntries), 2.0);

    // Removed and inserted again: the old queue pair is stale and evicts nothing.
    cache.remove(1, "b");
    cache.insert(1, "b");
    cache.insert(1, "d");
    EXPECT_FALSE(cache.contains(1, "c"));
    EXPECT_TRUE(cache.contains(1, "b"));
    EXPECT_TRUE(cache.contains(1, "d"));
    EXPECT_EQ(metrics->counter(kEvicted), 2u);

    // Expired names at the front go without counting as evictions.
    clock->advance(6s);
    cache.insert(1, "e");
    EXPECT_EQ(cache.len(), 1u);
    EXPECT_EQ(metrics->counter(kEvicted), 2u);

    NegativeCache none(5s, 0);
    none.insert(1, "a");
    EXPECT_FALSE(none.contains(1, "a"));
    EXPECT_EQ(none.len(), 0u);
}

std::vector<ReaddirEntry> listing(std::size_t n) {
    std::vector<ReaddirEntry> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(ReaddirEntry{ReaddirEntry::RemotePrefix{std::to_string(i)}});
    return out;
}

TEST_F(SuperblockTest, ListingCacheServesOnlyFreshListingsOfTheSameGeneration) {
    DirListingCache cache(10s, 5);
    cache.put(1, listing(2), 0);
    ASSERT_TRUE(cache.get(1, 0));
    EXPECT_EQ(cache.get(1, 0)->size(), 2u);
    EXPECT_FALSE(cache.get(1, 1));
    EXPECT_FALSE(cache.get(2, 0));
    clock->advance(10s + 1ns);
    EXPECT_FALSE(cache.get(1, 0));

    // Over the bound: never stored. At the bound: stored, and pushes every other out.
    cache.put(2, listing(1), 0);
    cache.put(3, listing(6), 0);
    EXPECT_FALSE(cache.get(3, 0));
    EXPECT_TRUE(cache.get(2, 0));
    cache.put(3, listing(5), 0);
    EXPECT_TRUE(cache.get(3, 0));
    EXPECT_FALSE(cache.get(2, 0));
    EXPECT_EQ(cache.total_entries(), 5u);
    cache.remove(3);
    EXPECT_EQ(cache.total_entries(), 0u);

    // Without a listing lifetime nothing is served once any time has passed.
    DirListingCache zero(0s, 5);
    zero.put(1, listing(0), 0);
    EXPECT_TRUE(zero.get(1, 0));
    clock->advance(1ns);
    EXPECT_FALSE(zero.get(1, 0));
}

TEST_F(SuperblockTest, InvalidatingAListingMovesTheGenerationAndDropsIt) {
    inner().dir_listing_cache.put(1, listing(1), 0);
    inner().invalidate_dir_listing(1);
    EXPECT_EQ(inner().current_dir_generation(1), 1u);
    EXPECT_FALSE(inner().dir_listing_cache.get(1, 0));
    EXPECT_FALSE(inner().dir_listing_cache.get(1, 1));

    // A number that is not in the table still loses its listing.
    inner().dir_listing_cache.put(77, listing(1), 0);
    inner().invalidate_dir_listing(77);
    EXPECT_FALSE(inner().dir_listing_cache.get(77, 0));
    EXPECT_FALSE(inner().current_dir_generation(77));
}

orvek_fs::superblock::known_dirs::Names known(std::initializer_list<const char*> names) {
    orvek_fs::superblock::known_dirs::Names out;
    for (const char* n : names) out.emplace(n, ReaddirEntry{ReaddirEntry::RemotePrefix{n}});
    return out;
}

// The bytes a directory holding `names` takes in the known directories.
std::size_t bytes_of(orvek_fs::superblock::known_dirs::Names names) {
    KnownDirs probe(10s, SIZE_MAX);
    probe.put(1, 0, std::move(names), probe.until_from_now());
    return probe.total_bytes();
}

TEST_F(SuperblockTest, KnownDirectoriesFollowTheirGenerationTheirLifetimeAndTheBound) {
    const std::size_t two = bytes_of(known({"a", "b"}));
    const std::size_t three = bytes_of(known({"a", "b", "c"}));
    // Room for the names a listing keeps beside the changed ones.
    KnownDirs dirs(10s, two + 2 * three);
    dirs.put(1, 0, known({"a", "b"}), dirs.until_from_now());
    ASSERT_TRUE(dirs.find(1, 0, "a"));
    EXPECT_TRUE(dirs.find(1, 0, "a")->entry);
    EXPECT_FALSE(dirs.find(1, 0, "c")->entry) << "known absent";
    EXPECT_FALSE(dirs.find(1, 1, "a")) << "another generation";
    EXPECT_FALSE(dirs.find(2, 0, "a")) << "not known";

    // An edit at the stored generation moves it on; a listing served before keeps its names.
    auto before = dirs.names(1, 0);
    ASSERT_TRUE(before);
    dirs.edit(1, 0, 1, "c", ReaddirEntry{ReaddirEntry::RemotePrefix{"c"}});
    dirs.edit(1, 1, 2, "a", std::nullopt);
    EXPECT_EQ(before->first->size(), 2u);
    EXPECT_EQ(dirs.names(1, 2)->first->size(), 2u);
    EXPECT_FALSE(dirs.find(1, 2, "a")->entry);
    EXPECT_TRUE(dirs.find(1, 2, "c")->entry);
    // An edit at another generation: a change the knowledge did not see; it goes.
    dirs.edit(1, 5, 6, "d", std::nullopt);
    EXPECT_FALSE(dirs.names(1, 6));
    EXPECT_FALSE(dirs.names(1, 2));

    // The bound counts bytes over all directories, the oldest go first; a directory whose
    // names take more is not kept.
    KnownDirs bounded(10s, two + three - 1);
    bounded.put(1, 0, known({"a", "b"}), bounded.until_from_now());
    bounded.put(2, 0, known({"a", "b"}), bounded.until_from_now());
    EXPECT_EQ(bounded.total_bytes(), 2 * two);
    bounded.edit(2, 0, 1, "c", ReaddirEntry{ReaddirEntry::RemotePrefix{"c"}});
    EXPECT_FALSE(bounded.names(1, 0));
    EXPECT_EQ(bounded.total_bytes(), three);
    bounded.put(2, 1, known({"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"}), bounded.until_from_now());
    EXPECT_FALSE(bounded.names(2, 1));
    EXPECT_EQ(bounded.total_bytes(), 0u);

    // Past its lifetime nothing is served, and an edit drops it.
    dirs.put(3, 0, {}, dirs.until_from_now());
    clock->advance(10s);
    EXPECT_TRUE(dirs.names(3, 0)) << "holding exactly until then";
    clock->advance(1ns);
    EXPECT_FALSE(dirs.names(3, 0));

    // An unsettled name is not answered, and no listing is served until the store's answer
    // for it is learned under the knowledge it was asked under.
    dirs.put(4, 0, known({"a"}), dirs.until_from_now());
    dirs.unsettle(4, 0, 1, "a");
    EXPECT_FALSE(dirs.find(4, 1, "a"));
    EXPECT_FALSE(dirs.find(4, 1, "b")->entry);
    EXPECT_FALSE(dirs.names(4, 1));
    auto asked = dirs.ask(4, 1);
    ASSERT_TRUE(asked);
    EXPECT_FALSE(dirs.ask(4, 0));
    dirs.learn(4, *asked, "a", ReaddirEntry{ReaddirEntry::RemotePrefix{"a"}});
    EXPECT_TRUE(dirs.find(4, 1, "a")->entry);
    EXPECT_EQ(dirs.names(4, 1)->first->size(), 1u);
    // An answer to a question asked before a change here, or before the knowledge was taken
    // again, is not learned: it may be older.
    auto before_change = dirs.ask(4, 1);
    dirs.edit(4, 1, 2, "b", ReaddirEntry{ReaddirEntry::RemotePrefix{"b"}});
    dirs.learn(4, *before_change, "b", std::nullopt);
    EXPECT_TRUE(dirs.find(4, 2, "b")->entry);
    auto before_retake = dirs.ask(4, 2);
    dirs.put(4, 2, known({"a", "b"}), dirs.until_from_now());
    dirs.learn(4, *before_retake, "b", std::nullopt);
    EXPECT_TRUE(dirs.find(4, 2, "b")->entry);

    KnownDirs off(std::nullopt, SIZE_MAX);
    off.put(1, 0, known({"a"}), off.until_from_now());
    EXPECT_FALSE(off.enabled());
    EXPECT_FALSE(off.names(1, 0));
}

TEST_F(SuperblockTest, AKnownNameWeighsWhatItsEntryHolds) {
    // An object with its metadata and tags, as a listing with metadata gives it.
    const auto with_metadata = [](std::size_t keys) {
        ReaddirEntry::RemoteObject o{"a", "d/a", 1, {}, std::nullopt, std::nullopt, "\"0123456789abcdef\"", {}, {}};
        o.user_metadata.emplace();
        for (std::size_t i = 0; i < keys; ++i) o.user_metadata->emplace("key-" + std::to_string(i), std::string(100, 'v'));
        orvek_fs::superblock::known_dirs::Names names;
        names.emplace("a", ReaddirEntry{std::move(o)});
        return bytes_of(std::move(names));
    };
    EXPECT_GE(with_metadata(100), with_metadata(0) + 100 * 100);

    // A directory that holds more than the bound is not kept; the names of one with room are.
    KnownDirs dirs(10s, with_metadata(50));
    orvek_fs::superblock::known_dirs::Names light;
    light.emplace("a", ReaddirEntry{ReaddirEntry::RemotePrefix{"a"}});
    dirs.put(1, 0, std::move(light), dirs.until_from_now());
    EXPECT_TRUE(dirs.names(1, 0));
    ReaddirEntry::RemoteObject heavy{"a", "d/a", 1, {}, std::nullopt, std::nullopt, "\"tag\"", {}, {}};
    heavy.user_metadata.emplace();
    for (int i = 0; i < 100; ++i) heavy.user_metadata->emplace("key-" + std::to_string(i), std::string(100, 'v'));
    dirs.edit(1, 0, 1, "a", ReaddirEntry{std::move(heavy)});
    EXPECT_FALSE(dirs.names(1, 1));
    EXPECT_EQ(dirs.total_bytes(), 0u);
}

TEST_F(SuperblockTest, KnownDirectoriesAreCountedInTheMemoryBudgetWithinAShareOfIt) {
    const std::size_t one = bytes_of(known({"a"}));
    // An eighth of this budget holds two such directories. It is smaller than the headroom the
    // budget keeps back, so it never has room for reads beyond their minimum.
    auto budget = MemoryLimiter::make(orvek_fs::memory::PagedPool::new_with_candidate_sizes({}), 8 * 2 * one);
    const auto counted = [&] { return budget->mem_reserved(); };
    KnownDirs dirs(10s, SIZE_MAX);

    // What is held before the budget is given is counted from then on; every change follows.
    dirs.put(1, 0, known({"a"}), dirs.until_from_now());
    dirs.count_in(budget);
    EXPECT_EQ(counted(), one);
    dirs.put(2, 0, known({"a"}), dirs.until_from_now());
    EXPECT_EQ(counted(), 2 * one);
    EXPECT_EQ(metrics->gauge("mem.bytes_reserved", {{"area", "metadata"}}), static_cast<double>(2 * one));

    // Beyond its share the oldest go first.
    dirs.put(3, 0, known({"a"}), dirs.until_from_now());
    EXPECT_FALSE(dirs.names(1, 0));
    EXPECT_TRUE(dirs.names(2, 0));
    EXPECT_TRUE(dirs.names(3, 0));
    EXPECT_EQ(counted(), 2 * one);
    dirs.edit(3, 0, 1, "b", ReaddirEntry{ReaddirEntry::RemotePrefix{"b"}});
    EXPECT_FALSE(dirs.names(2, 0));
    EXPECT_EQ(counted(), dirs.total_bytes());
    dirs.remove(3);
    EXPECT_EQ(counted(), 0u);
}

// A listing served from the names of a known directory keeps the ones it began with when a
// change here replaces them: those stay counted in the budget until the listing ends, beside
// the changed names, and when both would pass the bound the knowledge goes instead.
TEST_F(SuperblockTest, NamesAListingKeepsAcrossAChangeStayCountedWithinTheBound) {
    const std::size_t one = bytes_of(known({"a"}));
    const std::size_t two = bytes_of(known({"a", "b"}));
    const auto b = [] { return ReaddirEntry{ReaddirEntry::RemotePrefix{"b"}}; };
    struct Case {
        std::size_t share;
        bool kept;
    };
    for (const Case c : {Case{one + two, true}, Case{one + two - 1, false}}) {
        SCOPED_TRACE(c.share);
        auto budget = MemoryLimiter::make(orvek_fs::memory::PagedPool::new_with_candidate_sizes({}), 8 * c.share);
        KnownDirs dirs(10s, SIZE_MAX);
        dirs.count_in(budget);
        dirs.put(1, 0, known({"a"}), dirs.until_from_now());
        auto listing = dirs.names(1, 0);
        ASSERT_TRUE(listing);
        dirs.edit(1, 0, 1, "b", b());
        EXPECT_EQ(listing->first->size(), 1u);
        EXPECT_EQ(dirs.names(1, 1).has_value(), c.kept);
        EXPECT_EQ(dirs.total_bytes(), c.kept ? two : 0u);
        EXPECT_EQ(budget->mem_reserved(), one + dirs.total_bytes());
        listing.reset();
        EXPECT_EQ(budget->mem_reserved(), dirs.total_bytes());
    }
}

// The numbers of forgotten names: the oldest go first, a directory's going takes the names kept
// under its number along (they could never be found under it again) and is told, and the bytes
// stay within a share of the memory budget.
TEST(KeptNumbers, TheOldestGoFirstAndADirectoryTakesItsNamesAlong) {
    using orvek_fs::metablock::InodeKind;
    std::vector<std::uint64_t> gone;
    KeptNumbers kept(SIZE_MAX, [&](std::uint64_t dir) { gone.push_back(dir); });
    // Directory 10 in the root holds file 11 and directory 12, which holds file 13.
    kept.keep(12, "f13", Kept{13, InodeKind::File});
    kept.keep(10, "f11", Kept{11, InodeKind::File});
    kept.keep(10, "d12", Kept{12, InodeKind::Directory, 7});
    kept.keep(1, "d10", Kept{10, InodeKind::Directory, 3});
    kept.keep(1, "other", Kept{20, InodeKind::Symlink});
    EXPECT_EQ(kept.size(), 5u);
    const auto per_name = kept.total_bytes() / 5;

    // Taken back, a number leaves what is kept under it for its names.
    auto d10 = kept.take(1, "d10");
    ASSERT_TRUE(d10);
    EXPECT_EQ(d10->ino, 10u);
    EXPECT_EQ(d10->generation, 3u);
    EXPECT_FALSE(kept.find(1, "d10"));
    EXPECT_EQ(kept.find(10, "d12")->generation, 7u);
    // Let go instead, its names go, its subdirectories' too.
    kept.let_go(*d10);
    EXPECT_EQ(gone, (std::vector<std::uint64_t>{10, 12}));
    EXPECT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept.find(1, "other")->ino, 20u);

    // Another number kept under a name takes its place: the directory it replaces goes.
    gone.clear();
    kept.keep(30, "x", Kept{31, InodeKind::File});
    kept.keep(1, "d", Kept{30, InodeKind::Directory});
    kept.keep(1, "d", Kept{40, InodeKind::Directory});
    EXPECT_EQ(gone, (std::vector<std::uint64_t>{30}));
    EXPECT_FALSE(kept.find(30, "x"));
    kept.drop_number(1, "d", 41);
    EXPECT_TRUE(kept.find(1, "d")) << "another number";
    kept.drop(1, "d");
    EXPECT_FALSE(kept.find(1, "d"));

    // Within a budget, at most an eighth of it: the oldest go, a directory with its names.
    for (const std::size_t names : {std::size_t{4}, std::size_t{7}}) {
        SCOPED_TRACE(names);
        gone.clear();
        auto budget = MemoryLimiter::make(orvek_fs::memory::PagedPool::new_with_candidate_sizes({}), 8 * names * per_name);
        KeptNumbers bounded(SIZE_MAX, [&](std::uint64_t dir) { gone.push_back(dir); });
        bounded.keep(50, "a", Kept{51, InodeKind::File});
        bounded.keep(1, "dir", Kept{50, InodeKind::Directory});
        for (std::uint64_t i = 0; i < 5; ++i) bounded.keep(1, "f" + std::to_string(i), Kept{60 + i, InodeKind::File});
        bounded.count_in(budget);
        EXPECT_LE(bounded.size(), names);
        EXPECT_EQ(budget->mem_reserved(), bounded.total_bytes());
        EXPECT_TRUE(bounded.find(1, "f4")) << "the newest stays";
        EXPECT_EQ(bounded.find(1, "dir").has_value(), names == 7);
        EXPECT_EQ(bounded.find(50, "a").has_value(), names == 7);
        EXPECT_EQ(gone, names == 7 ? std::vector<std::uint64_t>{} : std::vector<std::uint64_t>{50});
        bounded.keep(1, "g", Kept{70, InodeKind::File});
        EXPECT_LE(bounded.total_bytes(), names * per_name);
        EXPECT_EQ(budget->mem_reserved(), bounded.total_bytes());
    }
}

TEST(EntriesByDir, StalePairsStayFewWhateverComesAndGoes) {
    struct Value {
        std::uint64_t seq = 0;
        std::size_t cost() const noexcept { return 1; }
    };
    EntriesByDir<Value> held;
    // Directories made and removed (mkdir and rmdir), and one listed over and over.
    for (std::uint64_t dir = 10; dir < 100'000; ++dir) {
        held.store(dir, Value{}, 1'000'000);
        held.forget(dir);
        held.store(1, Value{}, 1'000'000);
    }
    EXPECT_LT(held.order.size(), 100u);
    EXPECT_EQ(held.map.size(), 1u);

    // Past the stale ones, the oldest value still goes first.
    held.store(2, Value{}, 3);
    held.store(3, Value{}, 3);
    for (std::uint64_t dir = 200'000; dir < 200'100; ++dir) {
        held.store(dir, Value{}, 1'000'000);
        held.forget(dir);
    }
    held.store(4, Value{}, 3);
    EXPECT_FALSE(held.map.contains(1));
    for (std::uint64_t dir : {2, 3, 4}) EXPECT_TRUE(held.map.contains(dir)) << dir;
    EXPECT_EQ(held.total, 3u);
}

}  // namespace

}  // namespace superblock_caches_test
