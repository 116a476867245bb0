// Local cache operations on real files: put, read, adopt, open, evict and their budget.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <future>
#include <thread>

#include "logging_support.hpp"
#include "object_cache_fixture.hpp"
#include "object_cache/sweep.hpp"
#include "orvek_base/clock.hpp"
#include "orvek_base/log.hpp"

namespace orvek_fs::object_cache::test {
namespace {

using namespace std::chrono_literals;
using orvek_base::log::CaptureSubscriber;

// Runs the local cache against real directories and compares what its operations return with the
// files on disk and, where a cap is set, with the budget's account. A put reserves the declared
// size and holds a temporary file until its commit renames it into place; an adoption links or
// copies a file written elsewhere, at once or later in the background. Expectations build on the
// calls before them, so the order within a test matters. Operations are coroutines that the
// harness runs to their end, and background work is awaited by polling.
class LocalCacheTest : public ::testing::Test {
protected:
    // Not created here: opening the cache makes the directory, which lets a test check the mode it
    // is given.
    fs::path root() const { return dir.path() / "local"; }
    ino_t inode_of(const fs::path& p) const {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_ino;
    }
    // A directory that does not exist lists as empty instead of throwing; sorting makes the result
    // independent of directory order.
    std::vector<std::string> names_in(const fs::path& d) const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(d, ec)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    // Declared before the harness, and so destroyed after it: the cache closes before its files
    // are deleted.
    TempDir dir;
    CacheHarness h;
};

TEST_F(LocalCacheTest, PutAndReadFollowTheLayoutWithPrivateModes) {
    const mode_t old_mask = ::umask(0);  // the modes must not depend on the caller's mask
    // The clock is replaced before the cache opens, so the last-seen stamp is known to the
    // nanosecond.
    auto clock = std::make_shared<orvek_base::ManualClock>();
    const orvek_base::WallTime t(std::chrono::seconds(1'700'000'000));
    clock->set_wall(t);
    orvek_base::ScopedClock scoped(clock);

    h.open_on(root());
    const auto k = id("notes/plan.md", "\"abc\"");
    ASSERT_TRUE(h.put(k, "hello world"));
    ::umask(old_mask);

    const fs::path entry = h.entry_path(k);
    EXPECT_EQ(read_file(entry), "hello world");
    EXPECT_EQ(mode_of(root()), 0700u);
    EXPECT_EQ(mode_of(entry.parent_path()), 0700u);
    EXPECT_EQ(mode_of(entry), 0600u);
    if (user_xattrs_supported(root())) {
        EXPECT_EQ(raw_last_seen(entry), 1'700'000'000'000'000'000u);
    }
    // The entry is alone in its shard directory, so the commit left no temporary name.
    EXPECT_EQ(names_in(entry.parent_path()), std::vector<std::string>{entry.filename().string()});

    EXPECT_EQ(h.read(k, 0, 5), "hello");
    // The length is clipped at the end of the data: from offset 6 of 11 bytes, 100 wanted give 5.
    EXPECT_EQ(h.read(k, 6, 100), "world");
    EXPECT_EQ(h.read(k, 11, 10), "");  // at the end: empty, not a miss
    EXPECT_EQ(h.read(k, 50, 10), "");
    EXPECT_EQ(h.read(id("notes/plan.md", "\"other\"")), std::nullopt);
    EXPECT_TRUE(h.run(h.cache->contains(k)));
    EXPECT_EQ(h.cache->preferred_read_size(), 1024u * 1024);
    EXPECT_TRUE(h.run(h.cache->reserve_staging(UINT64_MAX)));  // no cap: always room
    h.cache->release_staging(5);
}

TEST_F(LocalCacheTest, ARunOfChunksIsWrittenBackToBack) {
    h.open_on(root());
    // More chunks than one system call takes, of uneven sizes, some empty.
    std::vector<std::string> chunks;
    std::string whole;
    // Of 2500 chunks 358 are empty, which leaves 2142; at Linux's limit of 1024 buffers for one
    // vectored write that takes three calls. Chunk 8, for one, is 9 bytes of 'i'.
    for (int i = 0; i < 2500; ++i) {
        chunks.push_back(std::string(static_cast<std::size_t>(i % 7 == 0 ? 0 : 1 + i % 300), static_cast<char>('a' + i % 26)));
        whole += chunks.back();
    }
    std::vector<std::span<const std::uint8_t>> run;
    // Spans are taken after the last push_back: a growing vector moves its strings, and short ones
    // keep their characters inside the object, where a span would be left dangling.
    for (const auto& c : chunks) run.push_back(orvek_base::as_bytes(c));
    const auto k = id("run");
    auto put = h.run(h.cache->begin_put(k, whole.size() + 3));
    ASSERT_TRUE(put && *put);
    ASSERT_TRUE((*put)->write_at_blocking(0, orvek_base::as_bytes(std::string_view("xyz"))));
    ASSERT_TRUE((*put)->write_run_blocking(3, run));
    ASSERT_TRUE((*put)->commit_blocking());
    EXPECT_EQ(read_file(h.entry_path(k)), "xyz" + whole);
}

TEST_F(LocalCacheTest, EmptyEntries) {
    h.open_on(root());
    const auto k = id("empty");
    const fs::path entry = h.entry_path(k);
    fs::create_directories(entry.parent_path());
    write_file(entry, "");

    EXPECT_TRUE(h.run(h.cache->contains(k)));
    EXPECT_EQ(h.read(k, 10, 5), "");
    EXPECT_EQ(h.read(k, 0, 0), "");
    EXPECT_TRUE(fs::exists(entry));
    // Asking for bytes at offset 0 of an empty entry is a miss and removes the file, whereas a
    // read past the end or of no bytes leaves it alone.
    EXPECT_EQ(h.read(k, 0, 5), std::nullopt);
    EXPECT_FALSE(fs::exists(entry));

    write_file(entry, "");
    EXPECT_FALSE(h.run(h.cache->open_local(k)));
    EXPECT_FALSE(fs::exists(entry));

    ASSERT_TRUE(h.put(k, "data"));
    auto f = h.run(h.cache->open_local(k));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->size().value_or(0), 4u);
}

TEST_F(LocalCacheTest, ReadsAndServingOpensRefreshLastSeenOncePerInterval) {
    auto clock = std::make_shared<orvek_base::ManualClock>();
    orvek_base::ScopedClock scoped(clock);
    h.open_on(root());
    // Asked after the open, which creates the directory the probe file needs.
    ORVEK_REQUIRE_XATTRS(root());
    const std::vector<std::pair<std::string, std::function<bool(const ObjectId&)>>> uses = {
        {"read", [&](const ObjectId& k) { return h.read(k).has_value(); }},
        // How the mount serves a cached file (a passthrough open, a local read).
        {"open", [&](const ObjectId& k) { return h.run(h.cache->open_local(k)).has_value(); }},
    };
    for (const auto& [name, use] : uses) {
        SCOPED_TRACE(name);
        // A separate key for each use, so that a refresh by the first does not hold back the
        // second.
        const auto k = id("seen-by-" + name);
        ASSERT_TRUE(h.put(k, "abc"));
        const fs::path entry = h.entry_path(k);

        // Set back to the epoch behind the cache's back, so that a refresh shows in the attribute.
        // The stamp from the put does not count as one: the use right after it still refreshes.
        set_last_seen(entry, orvek_base::WallTime{});
        ASSERT_TRUE(use(k));
        EXPECT_EQ(raw_last_seen(entry), layout::last_seen_value(clock->wall_now()));

        set_last_seen(entry, orvek_base::WallTime{});
        clock->advance(30min);
        ASSERT_TRUE(use(k));
        EXPECT_EQ(raw_last_seen(entry), 0u);  // refreshed less than an hour ago

        // 30 and 31 minutes make 61 since the first refresh, just past the interval.
        clock->advance(31min);
        ASSERT_TRUE(use(k));
        EXPECT_EQ(raw_last_seen(entry), layout::last_seen_value(clock->wall_now()));
    }
}

TEST_F(LocalCacheTest, OneWriterPerVersion) {
    h.open_on(root());
    const auto k = id("doc");
    ASSERT_TRUE(h.put(k, "old"));

    auto first = h.run(h.cache->begin_put(k, 3));
    ASSERT_TRUE(first && *first);
    auto second = h.run(h.cache->begin_put(k, 3));
    ASSERT_TRUE(second);
    // A declined put is a success holding a null handle, not an error, so both levels are checked.
    EXPECT_EQ(*second, nullptr);
    write_file(dir.path() / "src", "src");
    // The open handle blocks adoption as well: 0 bytes are taken over, and 99 would tell a failed
    // call apart from that.
    EXPECT_EQ(h.run(h.cache->adopt_local(k, dir.path() / "src", 0)).value_or(99), 0u);
    EXPECT_EQ(read_file(h.entry_path(k)), "old");
    // Another version of the key is written in parallel.
    auto other = h.run(h.cache->begin_put(id("doc", "\"e2\""), 1));
    ASSERT_TRUE(other && *other);

    // Dropped without commit: no file left behind, and the version is free again.
    first->reset();
    other->reset();
    EXPECT_EQ(names_in(h.entry_path(k).parent_path()), std::vector<std::string>{h.entry_path(k).filename().string()});
    auto third = h.run(h.cache->begin_put(k, 3));
    ASSERT_TRUE(third && *third);
    ASSERT_TRUE(h.run((*third)->write_at(0, orvek_base::as_bytes("new"))));
    ASSERT_TRUE(h.run((*third)->commit()));
    EXPECT_EQ(h.read(k), "new");
    // A spent handle refuses further work.
    auto late = h.run((*third)->write_at(0, orvek_base::as_bytes("x")));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind(), ObjectCacheError::Kind::Aborted);
}

TEST_F(LocalCacheTest, ReservationsFollowTheHandle) {
    h.open_on(root(), 1'000'000);
    auto budget = h.cache->budget();
    ASSERT_TRUE(budget);
    auto handle = h.run(h.cache->begin_put(id("a"), 1000));
    ASSERT_TRUE(handle && *handle);
    // The declared size is reserved at begin_put, before a byte is written, and the handle carries
    // it until commit or drop.
    EXPECT_EQ(budget->usage().inflight, 1000u);
    handle->reset();
    EXPECT_EQ(budget->usage().inflight, 0u);

    // The committed size is the one declared.
    auto h2 = h.run(h.cache->begin_put(id("b"), 1000));
    ASSERT_TRUE(h2 && *h2);
    // Ten bytes are written where 1000 were declared; the account still moves 1000 from inflight
    // to cached.
    ASSERT_TRUE(h.run((*h2)->write_at(0, orvek_base::as_bytes("0123456789"))));
    ASSERT_TRUE(h.run((*h2)->commit()));
    EXPECT_EQ(budget->usage().inflight, 0u);
    EXPECT_EQ(budget->usage().roots.at(0).cached, 1000u);
}

TEST_F(LocalCacheTest, BudgetHoldsUnderConcurrentPuts) {
    h.open_on(root(), 1'000'000);  // high-water mark 950,000
    // 950,000 / 50,000 = 19 of the 40 writers fit.
    constexpr int kWriters = 40;
    constexpr std::uint64_t kSize = 50'000;
    // Sized up front, so that a thread writes to its own slot without a lock or a reallocation.
    std::vector<std::unique_ptr<ObjectPutHandle>> handles(kWriters);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; ++i) {
        threads.emplace_back([&, i] {
            auto r = h.run(h.cache->begin_put(id("k" + std::to_string(i)), kSize));
            if (r) handles[i] = std::move(*r);
        });
    }
    for (auto& t : threads) t.join();
    // The admitted handles are still open here, so no reservation has been returned and the count
    // is 19 whatever order the threads ran in.
    const auto admitted = std::count_if(handles.begin(), handles.end(), [](auto& p) { return p != nullptr; });
    EXPECT_EQ(admitted, 19);
    EXPECT_EQ(h.cache->budget()->usage().inflight, 19 * kSize);

    threads.clear();
    const std::string data(kSize, 'x');
    for (auto& handle : handles) {
        if (!handle) continue;
        threads.emplace_back([&] {
            EXPECT_TRUE(h.run(handle->write_at(0, orvek_base::as_bytes(data))));
            EXPECT_TRUE(h.run(handle->commit()));
        });
    }
    for (auto& t : threads) t.join();
    // (A sweep woken by the refusals may measure the root while entries are renamed into
    // place, so the cached count is checked against the disk, not to the byte.)
    EXPECT_EQ(h.cache->budget()->usage().inflight, 0u);
    const auto scan = scan_root(root());
    EXPECT_EQ(scan.entries.size(), 19u);
    EXPECT_EQ(scan.cached_bytes(), 19 * kSize);
}

TEST_F(LocalCacheTest, AdmissionUpToTheHighWaterMarkExactly) {
    auto capture = std::make_shared<CaptureSubscriber>();
    orvek_base::log::ScopedSubscriber sub(capture);
    h.open_on(root(), 1'000'000);
    // This handle stays alive to the end: dropping it would free its 950,000 bytes and let the
    // second put in.
    auto full = h.run(h.cache->begin_put(id("a"), 950'000));
    ASSERT_TRUE(full && *full);
    auto refused = h.run(h.cache->begin_put(id("b"), 1));
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, nullptr);
    const auto denied = capture->find("cache admission denied: size cap");
    ASSERT_EQ(denied.size(), 1u);
    EXPECT_EQ(*denied[0].field("size"), "1");
}

TEST_F(LocalCacheTest, AdoptsAFileOfTheSameFilesystemByHardLink) {
    h.open_on(root(), 10'000);
    ASSERT_TRUE(h.run(h.cache->reserve_staging(500)));
    const fs::path src = root() / "staging-1";
    write_file(src, std::string(400, 's'));
    ::chmod(src.c_str(), 0644);

    const auto k = id("adopted");
    auto moved = h.run(h.cache->adopt_local(k, src, 500));
    ASSERT_TRUE(moved) << moved.error().to_string();
    EXPECT_EQ(*moved, 400u);
    // The call reports the staged bytes it took over (400, the file's size); the caller gives back
    // the other 100, and staged ends at 0.
    h.cache->release_staging(500 - *moved);

    const fs::path entry = h.entry_path(k);
    EXPECT_EQ(inode_of(entry), inode_of(src));
    EXPECT_EQ(read_file(src), std::string(400, 's'));
    EXPECT_EQ(mode_of(entry), 0600u);  // the shared file became private
    // The attribute belongs to the inode, so it can be read through the source's name too.
    if (user_xattrs_supported(root())) {
        EXPECT_TRUE(raw_last_seen(src));
    }
    const auto u = h.cache->budget()->usage();
    EXPECT_EQ(u.staged, 0u);
    EXPECT_EQ(u.inflight, 0u);
    EXPECT_EQ(u.roots.at(0).cached, 400u);
}

// Holds adoptions taken by adopt_local_later at their start until opened.
struct AdoptionGate {
    // A gate that goes out of scope unopened still lets waiters go, because destroying the promise
    // makes its future ready; a test that stops early does not leave the adoption stuck.
    std::promise<void> open;
    // Shared so that the hook can hold its own copy. It is initialised from the promise and has to
    // stay declared after it.
    std::shared_future<void> opened = open.get_future().share();
    // Opens `h`'s cache on `root` with a size cap, its later adoptions held by the gate.
    void open_on(CacheHarness& h, const fs::path& root) const {
        auto c = LocalObjectCacheConfig::with_roots({root});
        c.size_limit = 10'000;
        c.eviction_tick = std::chrono::hours(1);
        c.before_later_adoption = [f = opened] { f.wait(); };
        auto opened_cache = h.open(std::move(c));
        ASSERT_TRUE(opened_cache) << opened_cache.error().to_string();
        h.cache = std::move(*opened_cache);
    }
    // A written file of `n` bytes `c` at `src`, its staging reserved, adopted later as `k`; the
    // writer then lets go of its name at once, as a close does.
    static void adopt_later(CacheHarness& h, const fs::path& src, const ObjectId& k, std::size_t n, char c) {
        ASSERT_TRUE(h.run(h.cache->reserve_staging(n)));
        write_file(src, std::string(n, c));
        auto moved = h.run(h.cache->adopt_local_later(k, src, n));
        ASSERT_TRUE(moved) << moved.error().to_string();
        EXPECT_EQ(*moved, n);
        // By now the bytes have to hang on a name of the cache's own, or removing this one would
        // lose them.
        fs::remove(src);
    }
};

TEST_F(LocalCacheTest, AnAdoptionLaterIsPlacedAfterTheCallerWentOn) {
    AdoptionGate gate;
    gate.open_on(h, root());
    // A failed ASSERT in a helper leaves just the helper, so the test checks for itself before
    // going on.
    ASSERT_TRUE(h.cache);
    const auto k = id("later");
    AdoptionGate::adopt_later(h, root() / "staging-later", k, 400, 'l');
    ASSERT_FALSE(HasFatalFailure());

    // Not an entry yet, and its bytes still count; it is read from its own file meanwhile.
    EXPECT_FALSE(h.run(h.cache->contains(k)));
    EXPECT_EQ(h.read(k), std::string(400, 'l'));
    auto early = h.run(h.cache->open_local(k));
    ASSERT_TRUE(early);
    EXPECT_EQ(early->size().value_or(0), 400u);
    EXPECT_EQ(h.cache->budget()->usage().inflight, 400u);
    EXPECT_EQ(h.cache->budget()->usage().staged, 0u);

    gate.open.set_value();
    // Placing runs in the background and is polled for; the account is settled in a separate step,
    // which is why inflight is polled as well.
    ASSERT_TRUE(orvek_fs_test::eventually([&] { return h.run(h.cache->contains(k)); }));
    EXPECT_EQ(h.read(k), std::string(400, 'l'));
    EXPECT_EQ(names_in(h.entry_path(k).parent_path()), std::vector<std::string>{h.entry_path(k).filename().string()});
    ASSERT_TRUE(orvek_fs_test::eventually([&] { return h.cache->budget()->usage().inflight == 0; }));
    EXPECT_EQ(h.cache->budget()->usage().roots.at(0).cached, 400u);
    EXPECT_EQ(h.cache->budget()->usage().staged, 0u);
}

// A file renamed right after it was written (an editor's or git's temporary name): the
// entry waiting to be placed goes under the new name, and nothing stays under the old.
TEST_F(LocalCacheTest, APendingAdoptionMovesWithItsFile) {
    AdoptionGate gate;
    gate.open_on(h, root());
    ASSERT_TRUE(h.cache);
    const auto from = id("tmp_obj");
    const auto to = id("objects/ab");
    AdoptionGate::adopt_later(h, root() / "staging-moved", from, 300, 'm');
    ASSERT_FALSE(HasFatalFailure());

    // Renaming puts the entry in place at once: contains says yes with the gate still shut, where
    // it says no for a pending adoption that was not moved.
    ASSERT_TRUE(h.run(h.cache->rekey(from, to)));
    EXPECT_TRUE(h.run(h.cache->contains(to)));
    EXPECT_EQ(h.read(to), std::string(300, 'm'));
    gate.open.set_value();
    // Once the gate opens, the held adoption has to find that its entry moved, or it would place a
    // second one under the old name.
    ASSERT_TRUE(orvek_fs_test::eventually([&] { return h.cache->budget()->usage().inflight == 0; }));
    EXPECT_FALSE(h.run(h.cache->contains(from)));
    EXPECT_FALSE(h.run(h.cache->open_local(from)));
    EXPECT_FALSE(fs::exists(h.entry_path(from)));
    for (const auto& name : names_in(h.entry_path(from).parent_path())) EXPECT_EQ(name.find(".tmp"), std::string::npos);
    EXPECT_EQ(h.cache->budget()->usage().roots.at(0).cached, 300u);
}

TEST_F(LocalCacheTest, APendingAdoptionThatIsCancelledLeavesNoEntry) {
    struct Case {
        const char* name;
        std::function<void(CacheHarness&, const ObjectId&)> cancel;
    };
    const std::vector<Case> cases = {
        {"the cache closes", [](CacheHarness& h, const ObjectId&) { h.cache.reset(); }},
        {"the version is evicted", [](CacheHarness& h, const ObjectId& k) { ASSERT_TRUE(h.run(h.cache->evict(k))); }},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        CacheHarness harness;
        // Declared after the harness and so destroyed first: a case that ends early opens the gate
        // before the harness shuts its threads down.
        AdoptionGate gate;
        const fs::path r = root() / tc.name;
        gate.open_on(harness, r);
        ASSERT_TRUE(harness.cache);
        // Kept apart from the cache, because one case destroys the cache and the account is
        // checked afterwards.
        const auto budget = harness.cache->budget();
        // Worked out from the layout, not by entry_path, which needs an open cache.
        const fs::path shard = layout::locate(id("doomed"), {r}).path.parent_path();
        const fs::path entry = layout::locate(id("doomed"), {r}).path;

        AdoptionGate::adopt_later(harness, r / "staging", id("doomed"), 300, 'd');
        ASSERT_FALSE(HasFatalFailure());

        tc.cancel(harness, id("doomed"));
        if (harness.cache) {
            EXPECT_FALSE(harness.run(harness.cache->open_local(id("doomed"))));
        }
        gate.open.set_value();
        // The temporary name goes and the bytes leave the account; no entry appears.
        ASSERT_TRUE(orvek_fs_test::eventually([&] { return names_in(shard).empty() && budget->usage().inflight == 0; }))
            << ::testing::PrintToString(names_in(shard));
        EXPECT_FALSE(fs::exists(entry));
        EXPECT_EQ(budget->usage().staged, 0u);
        EXPECT_EQ(budget->usage().roots.at(0).cached, 0u);
    }
}

TEST_F(LocalCacheTest, AdoptionWithoutBudgetTakesNothingOver) {
    h.open_on(root());
    const fs::path src = root() / "staging-2";
    write_file(src, "abc");
    // Without a cap there is no staging account to move bytes from, so the result is 0 although
    // the file was linked in; 99 would mean an error.
    EXPECT_EQ(h.run(h.cache->adopt_local(id("x"), src, 3)).value_or(99), 0u);
    EXPECT_EQ(inode_of(h.entry_path(id("x"))), inode_of(src));
}

TEST_F(LocalCacheTest, AdoptsAFileOfAnotherFilesystemByCopy) {
    TmpfsMount other;
    ORVEK_REQUIRE_TMPFS(other);
    h.open_on(root(), 10'000);
    ASSERT_TRUE(h.run(h.cache->reserve_staging(500)));
    const fs::path src = other.path() / "staging";
    write_file(src, std::string(400, 'c'));

    const auto k = id("copied");
    auto moved = h.run(h.cache->adopt_local(k, src, 500));
    ASSERT_TRUE(moved) << moved.error().to_string();
    // A copy takes disk space of its own while the source remains, so 400 bytes are counted as
    // cached and the 500 staged stay reserved.
    EXPECT_EQ(*moved, 0u);
    EXPECT_EQ(read_file(h.entry_path(k)), std::string(400, 'c'));
    EXPECT_NE(inode_of(h.entry_path(k)), inode_of(src));
    EXPECT_EQ(mode_of(h.entry_path(k)), 0600u);
    EXPECT_TRUE(fs::exists(src));
    const auto u = h.cache->budget()->usage();
    EXPECT_EQ(u.staged, 500u);  // still the caller's
    EXPECT_EQ(u.roots.at(0).cached, 400u);
    EXPECT_EQ(u.inflight, 0u);
}

TEST_F(LocalCacheTest, AdoptionCopiesWhenTheTemporaryNameIsTaken) {
    h.open_on(root());
    const auto k = id("taken");
    const fs::path entry = h.entry_path(k);
    fs::create_directories(entry.parent_path());
    // A fresh cache's first temporary name.
    write_file(layout::tmp_path_for(entry, static_cast<std::uint64_t>(::getpid()), 0), "junk");
    const fs::path src = root() / "staging-3";
    write_file(src, "payload");
    // The source shares the filesystem, so a link would be usual, but link() fails on an existing
    // name. The differing inodes below show that a copy was made instead.
    auto moved = h.run(h.cache->adopt_local(k, src, 0));
    ASSERT_TRUE(moved) << moved.error().to_string();
    EXPECT_EQ(read_file(entry), "payload");
    EXPECT_NE(inode_of(entry), inode_of(src));
}

TEST_F(LocalCacheTest, SymbolicLinksInsideTheRootAreNeverFollowed) {
    h.open_on(root());
    const fs::path secret = dir.path() / "secret";
    write_file(secret, "not for the cache");

    // A link planted at an entry's name.
    const auto k = id("planted");
    const fs::path entry = h.entry_path(k);
    fs::create_directories(entry.parent_path());
    fs::create_symlink(secret, entry);
    // An error, not a miss: a miss would be a success with nothing in it.
    EXPECT_FALSE(h.run(h.cache->read_at(k, 0, 100)));
    EXPECT_FALSE(h.run(h.cache->open_local(k)));
    EXPECT_FALSE(h.run(h.cache->contains(k)));

    // A shard directory replaced by a link to another directory.
    const auto k2 = id("redirected");
    const fs::path shard = h.entry_path(k2).parent_path();
    const fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_directories(elsewhere);
    // Two keys can hash to the same shard; then the directory already exists and the link could
    // not be created, so the step is left out.
    if (shard != entry.parent_path()) {
        fs::create_symlink(elsewhere, shard);
        auto put = h.run(h.cache->begin_put(k2, 10));
        ASSERT_FALSE(put);
        EXPECT_EQ(put.error().kind(), ObjectCacheError::Kind::IoFailure);
        EXPECT_TRUE(fs::is_empty(elsewhere));
    }

    // A link given for adoption.
    const fs::path link = root() / "link";
    fs::create_symlink(secret, link);
    EXPECT_FALSE(h.run(h.cache->adopt_local(id("via-link"), link, 0)));
}

TEST_F(LocalCacheTest, EvictRemovesOneVersion) {
    h.open_on(root(), 1'000'000);
    const auto a = id("k", "\"1\"");
    const auto b = id("k", "\"2\"");
    ASSERT_TRUE(h.put(a, "aaaa"));
    ASSERT_TRUE(h.put(b, "bb"));
    EXPECT_EQ(h.cache->budget()->usage().roots.at(0).cached, 6u);
    EXPECT_EQ(h.read(a), "aaaa");
    EXPECT_EQ(h.read(a), "aaaa");  // served from the entry kept open
    // An unlinked file stays readable through an open descriptor, so evicting has to drop the one
    // the cache keeps, or the read below would still succeed.
    ASSERT_TRUE(h.run(h.cache->evict(a)));
    EXPECT_FALSE(h.run(h.cache->contains(a)));
    EXPECT_EQ(h.read(a), std::nullopt);
    EXPECT_EQ(h.read(b), "bb");
    EXPECT_EQ(h.cache->budget()->usage().roots.at(0).cached, 2u);
    EXPECT_TRUE(h.run(h.cache->evict(a)));  // missing: no error
}

TEST_F(LocalCacheTest, RekeyMovesTheEntryToTheRenamedKey) {
    h.open_on(root(), 1'000'000);
    const auto from = id("dir/tmp_1", "\"7\"");
    const auto to = id("dir/final", "\"7\"");
    ASSERT_TRUE(h.put(from, "payload"));
    EXPECT_EQ(h.read(from), "payload");  // its descriptor is kept open
    ASSERT_TRUE(h.run(h.cache->rekey(from, to)));
    EXPECT_FALSE(h.run(h.cache->contains(from)));
    // The descriptor kept from the earlier read must not answer for the old key.
    EXPECT_EQ(h.read(from), std::nullopt);
    EXPECT_EQ(h.read(to), "payload");
    EXPECT_EQ(h.cache->budget()->usage().roots.at(0).cached, 7u);

    // An entry already under the new key holds the same bytes and is counted once.
    ASSERT_TRUE(h.put(from, "payload"));
    // Two entries of 7 bytes become one; the account drops from 14 to 7.
    ASSERT_TRUE(h.run(h.cache->rekey(from, to)));
    EXPECT_EQ(h.read(to), "payload");
    EXPECT_EQ(h.cache->budget()->usage().roots.at(0).cached, 7u);

    // Nothing to move: no error, nothing appears.
    const auto other = id("dir/other", "\"7\"");
    EXPECT_TRUE(h.run(h.cache->rekey(from, other)));
    EXPECT_FALSE(h.run(h.cache->contains(other)));
}

TEST_F(LocalCacheTest, ARootThatCannotBeCreatedFailsTheOpen) {
    write_file(dir.path() / "file", "x");
    // The root's parent is a regular file, so no directory can be made below it, whatever the
    // user's rights.
    auto r = h.open(LocalObjectCacheConfig::with_roots({dir.path() / "file" / "root"}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ObjectCacheError::Kind::IoFailure);
    // An empty list of roots is refused earlier, by an exception when the configuration is built.
    EXPECT_THROW(LocalObjectCacheConfig::with_roots({}), std::invalid_argument);
}

TEST_F(LocalCacheTest, WithoutACapAdmissionStopsAtTheFilesystemHighWaterMark) {
    // Unmounted before the fixture closes the cache; the mount is detached lazily, so files still
    // open then do not block that.
    TmpfsMount small("4m");
    ORVEK_REQUIRE_TMPFS(small);
    auto capture = std::make_shared<CaptureSubscriber>();
    orvek_base::log::ScopedSubscriber sub(capture);
    const fs::path r = small.path() / "local";
    auto config = LocalObjectCacheConfig::with_roots({r});  // the default high-water mark, 95 %
    config.eviction_tick = std::chrono::hours(1);
    auto opened = h.open(std::move(config));
    ASSERT_TRUE(opened) << opened.error().to_string();
    h.cache = std::move(*opened);
    const auto fill = statfs_fill(r, 95.0);
    ASSERT_TRUE(fill);
    ASSERT_GT(fill->ceiling, fill->used);
    // The space left below the ceiling, read after the open because creating the root may itself
    // use some.
    const std::uint64_t room = fill->ceiling - fill->used;

    auto fits = h.run(h.cache->begin_put(id("fits"), room));
    ASSERT_TRUE(fits && *fits);
    fits->reset();
    auto over = h.run(h.cache->begin_put(id("over"), room + 1));
    ASSERT_TRUE(over);
    EXPECT_EQ(*over, nullptr);
    EXPECT_EQ(capture->find("cache admission denied").size(), 1u);
}

TEST_F(LocalCacheTest, AFullFilesystemFailsTheWriteAndLeavesNothingBehind) {
    TmpfsMount small("1m");
    ORVEK_REQUIRE_TMPFS(small);
    const fs::path r = small.path() / "local";
    h.open_on(r);
    const auto k = id("big");
    // 1000 declared bytes pass admission; the 2 MiB written after that exceed the 1 MiB mount, so
    // the failure comes from the write itself.
    auto handle = h.run(h.cache->begin_put(k, 1000));
    ASSERT_TRUE(handle && *handle);
    const std::string big(2 * 1024 * 1024, 'b');
    auto w = h.run((*handle)->write_at(0, orvek_base::as_bytes(big)));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind(), ObjectCacheError::Kind::IoFailure);
    ASSERT_NE(w.error().io_error(), nullptr);
    EXPECT_EQ(w.error().io_error()->code().value(), ENOSPC);
    // A failed write does not use up the handle, as a commit does.
    EXPECT_TRUE(h.run((*handle)->write_at(0, orvek_base::as_bytes("small"))));  // still usable
    handle->reset();
    // Dropping the handle removes the temporary file, partial data included.
    EXPECT_TRUE(fs::is_empty(h.entry_path(k).parent_path()));
}

}  // namespace
}  // namespace orvek_fs::object_cache::test
