// Open dispatch: ordinary files opened for reading and writing, writers beside writers and
// readers, the read-cache fill, kernel passthrough, annotation files and preamble targets.

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "handles_fixture.hpp"
#include "orvek_base/hand_over.hpp"

namespace orvek_fs_test {
namespace {

using orvek_fs::annotation_ns::AnnNode;
using orvek_fs::annotation_ns::AnnotationNamespace;
using orvek_fs::annotation_ns::kAnnotationRootIno;
using orvek_fs::fs::PopulateState;
using orvek_fs::object_cache::test::user_xattrs_supported;
namespace oc = orvek_client::object_client;

class OpenFilesTest : public OpenTest {
protected:
    // What the fill tests run their writers on, as a mount runs its fills.
    orvek_fs::fs::FillWriterPool fill_writers;

    std::vector<std::string> get_ranges() const {
        std::vector<std::string> out;
        for (const auto& r : client->requests_of(Op::GetObject)) out.push_back(*r.param("range"));
        return out;
    }
    // Reads a whole object through `fh` in 128 KiB reads.
    std::string read_all(std::uint64_t fh, std::size_t size) {
        std::string out;
        for (std::size_t off = 0; off < size; off += 128 * KiB) out += read(fh, off, 128 * KiB).value();
        return out;
    }
};

TEST_F(OpenFilesTest, SyntheticFilesAreReadOnlyMemory) {
    const auto missing = orvek_fs::synthetic::kSyntheticInoBase + 77;
    auto refused = try_open(missing, kWrOnly);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_errno(), EROFS) << "the write test comes before the lookup";
    EXPECT_EQ(try_open(missing, kRdOnly).error().message(), "no synthetic namespace attached");

    auto ns = std::make_shared<orvek_fs::synthetic::SyntheticNamespace>();
    orvek_fs::synthetic::SyntheticInode dir{ns->next_ino(), 1, ".orvek", orvek_fs::metablock::InodeKind::Directory, 0755, {}, {}};
    orvek_fs::synthetic::SyntheticInode doc{ns->next_ino(), dir.ino, "README", orvek_fs::metablock::InodeKind::File, 0444, {}, {'h', 'i'}};
    const auto dir_ino = dir.ino, doc_ino = doc.ino;
    ns->insert_root(std::move(dir));
    ns->insert_internal(std::move(doc));
    fs->with_synthetic_namespace(ns);
    EXPECT_EQ(try_open(dir_ino, kRdOnly).error().to_errno(), EISDIR);
    EXPECT_EQ(try_open(missing, kRdOnly).error().to_errno(), ENOENT);
    auto opened = try_open(doc_ino, kRdOnly);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->fh & 0xF000000000000000ull, 0x8000000000000000ull);
    EXPECT_EQ(drive(Core::synthetic_handle(*fs, opened->fh))->content, "hi");
}

TEST_F(OpenFilesTest, WriteOpensStageWhatTheirFlagsAsk) {
    client->add_object("big", pattern(1000));
    client->add_object("zero", "");
    struct Case {
        std::string name;
        std::int32_t flags;
        bool deferred;
    };
    for (const auto& c : std::vector<Case>{{"big", kWrOnly, true}, {"big", kRdWr | kAppend, true},
                                           {"zero", kWrOnly, false}, {"big", kWrOnly | kTrunc, false}}) {
        auto fh = open(ino(c.name), c.flags);
        auto* request = staged(fh);
        ASSERT_NE(request, nullptr) << c.name;
        EXPECT_EQ(request->deferred().has_value(), c.deferred) << c.name << " " << c.flags;
        if (c.deferred) {
            EXPECT_EQ(request->original_etag(), client->object(c.name)->etag);
        }
        ASSERT_TRUE(release(fh));
    }
    EXPECT_EQ(client->count(Op::GetObject), 0u) << "opening downloads nothing";

    // A second writer waits for the slot; with O_TRUNC it truncates and joins the active one.
    const auto f = create("f");
    auto first = open(f, kWrOnly);
    ASSERT_TRUE(write(first, 0, "abcdef"));
    auto pending = open(f, kWrOnly);
    const auto* p = std::get_if<UploadState::PendingWrite>(&upload_state(pending)->v);
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(p->joined);
    auto truncating = open(f, kWrOnly | kTrunc);
    const auto* j = std::get_if<UploadState::PendingWrite>(&upload_state(truncating)->v);
    ASSERT_NE(j, nullptr);
    ASSERT_TRUE(j->joined);
    EXPECT_EQ(j->joined->fh, first);
    EXPECT_EQ(staged(first)->size(), 0u) << "the active writer's file was truncated";
    EXPECT_EQ(drive(sb->getattr(f, false))->stat().size, 0u);
}

TEST_F(OpenFilesTest, OverwriteAppendAndTruncateFetchOnlyWhatTheyKeep) {
    const std::string old = pattern(100);
    client->add_object("o", old);
    const auto o = ino("o");
    client->clear_requests();
    // conv=notrunc: the first 20 bytes are rewritten, the other 80 come from the store.
    put_file(o, kWrOnly, std::string(20, 'N'));
    EXPECT_EQ(get_ranges(), std::vector<std::string>{"20-100"});
    EXPECT_EQ(stored("o"), std::string(20, 'N') + old.substr(20));

    client->clear_requests();
    auto a = open(o, kWrOnly | kAppend);
    ASSERT_TRUE(write(a, 0, "tail"));  // lands at the end whatever the offset
    ASSERT_TRUE(flush(a));
    ASSERT_TRUE(release(a));
    EXPECT_EQ(stored("o"), std::string(20, 'N') + old.substr(20) + "tail");

    client->clear_requests();
    put_file(o, kWrOnly | kTrunc, "short");
    EXPECT_EQ(client->count(Op::GetObject), 0u);
    EXPECT_EQ(stored("o"), "short");
}

TEST_F(OpenFilesTest, ReadersBesideAWriterSeeItsBytes) {
    const std::string old = pattern(100);
    client->add_object("o", old);
    const auto o = ino("o");
    auto w = open(o, kWrOnly);
    ASSERT_TRUE(write(w, 0, "HELLO"));
    auto r = open(o, kRdOnly);
    EXPECT_TRUE(std::holds_alternative<FileHandleState::StagedRead>(handle(r)->state.try_lock().value()->v));
    EXPECT_EQ(read(r, 0, 200).value(), "HELLO" + old.substr(5)) << "the writer's file was completed for the reader";
    ASSERT_TRUE(write(w, 5, "!"));
    EXPECT_EQ(read(r, 0, 6).value(), "HELLO!");
    EXPECT_EQ(gauge("staged_read"), 1.0);
    ASSERT_TRUE(release(r));
    ASSERT_TRUE(release(w));

    // A writer whose old bytes cannot be fetched refuses the reader with EAGAIN.
    client->add_object("p", pattern(100));
    const auto p = ino("p");
    auto pw = open(p, kWrOnly);
    ASSERT_TRUE(write(pw, 0, "x"));
    client->fail_next(Op::GetObject, 3, orvek_client::S3RequestError::throttled());
    auto refused = try_open(p, kRdOnly);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_errno(), EAGAIN);
    EXPECT_EQ(refused.error().message(), "deferred staging backfill for concurrent reader failed");
    ASSERT_TRUE(release(pw));
}

// Opens read through the kernel's pages, writers and readers beside them too (the pages a read
// fills with bytes older than a write on its way are dropped as the write lands); a write-only
// open, which reads nothing, writes with direct I/O.
TEST_F(OpenFilesTest, OpensReadThroughTheKernelsPagesAndWriteOnlyOpensWriteDirect) {
    client->add_object("o", pattern(100));
    const auto o = ino("o");
    constexpr auto kDirectIo = orvek_fs::fs::handles::kFopenDirectIo;
    for (int flags : {kWrOnly, kRdWr, kRdWr | kTrunc}) {
        auto w = try_open(o, flags);
        ASSERT_TRUE(w) << flags;
        EXPECT_EQ(w->flags, flags == kWrOnly ? kDirectIo : 0u) << flags;
        auto r = try_open(o, kRdOnly);
        ASSERT_TRUE(r) << flags;
        EXPECT_EQ(r->flags, 0u) << "a reader beside a writer, flags " << flags;
        ASSERT_TRUE(release(r->fh));
        ASSERT_TRUE(release(w->fh));
        auto alone = try_open(o, kRdOnly);
        ASSERT_TRUE(alone) << flags;
        EXPECT_EQ(alone->flags, 0u) << "a reader once the writer closed, flags " << flags;
        ASSERT_TRUE(release(alone->fh));
    }
}

TEST_F(OpenFilesTest, AFailedHandleBuildLeavesNoRegistration) {
    const auto f = create("f");
    // The staging directory cannot be used (a file stands in its place).
    TempDir elsewhere;
    auto blocked = elsewhere.path() / "blocked";
    write_file(blocked, "x");
    make_fs(true, std::nullopt, blocked / "sub");
    auto refused = try_open(f, kWrOnly);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_errno(), EIO);
    EXPECT_EQ(refused.error().message(), "staged upload failed to start");
    EXPECT_EQ(Core::open_file_handles(*fs), 0u);
    EXPECT_EQ(sb->active_writer(f), std::nullopt) << "the writer registration was rolled back";
    EXPECT_EQ(gauge("write"), 0.0);
    make_fs(true);
    put_file(f, kWrOnly, "fine");
    EXPECT_EQ(stored("f"), "fine");
}

TEST_F(OpenFilesTest, DirectIoAndSyncFlags) {
    client->add_object("o", "data");
    const auto o = ino("o");
    auto direct = try_open(o, kRdOnly | kDirect);
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct->flags, orvek_fs::fs::handles::kFopenDirectIo);
    auto sync = try_open(o, kRdOnly | 0x101000);
    ASSERT_TRUE(sync);
    EXPECT_EQ(sync->flags, 0u);
    EXPECT_EQ(logs->find("O_SYNC/O_DSYNC accepted with default durability semantics").size(), 1u);
    ASSERT_TRUE(release(direct->fh));
    ASSERT_TRUE(release(sync->fh));
}

// The kernel keeps the size it last took for an inode, and a look that takes another version in
// place may not reach it: an open of a version shorter than a size it may hold reads with direct
// I/O, whose reads end at the version's end. A reader of one as long as any it held, or longer,
// keeps the kernel's pages, as does an open that truncates (it sets the size itself).
TEST_F(OpenFilesTest, AVersionShorterThanASizeTheKernelMayHoldIsReadDirect) {
    make_fs(false);
    client->add_object("o", std::string(64 * KiB, 'a'));
    const auto o = ino("o");
    struct Step {
        std::size_t size;
        std::int32_t flags;
        bool direct;
    };
    const Step steps[] = {
        {64 * KiB, kRdOnly, false}, {32 * KiB, kRdOnly, true}, {48 * KiB, kRdOnly, true},
        {48 * KiB, kRdWr, true},    {64 * KiB, kRdOnly, false}, {80 * KiB, kRdOnly, false},
        {16 * KiB, kRdOnly, true},  {16 * KiB, kRdWr | kTrunc, false},
    };
    char c = 'a';
    for (const auto& step : steps) {
        const std::string body(step.size, c++);
        client->add_object("o", body);
        auto opened = try_open(o, step.flags);
        ASSERT_TRUE(opened) << step.size << ": " << opened.error().to_string();
        EXPECT_EQ(ino_of_fh(opened->fh), o) << "the version is taken in place";
        EXPECT_EQ(opened->flags, step.direct ? orvek_fs::fs::handles::kFopenDirectIo : 0u)
            << step.size << " bytes, flags " << step.flags;
        if (!(step.flags & kTrunc)) {
            EXPECT_EQ(read(opened->fh, 0, 128 * KiB).value(), body);
        }
        ASSERT_TRUE(release(opened->fh));
    }
}

// ---- Read-cache fill and passthrough -------------------------------------------------------

TEST_F(OpenFilesTest, ReadingFillsTheCacheAndTheNextOpenMakesNoRequest) {
    // Metadata cached as a mount would keep it, so that the re-open needs no revalidation.
    sb = make(cached_config());
    make_fs(true);
    const std::string body = pattern(3 * MiB + 123);
    auto etag = client->add_object("o", body);
    const auto o = ino("o");
    auto r = open(o, kRdOnly);
    EXPECT_EQ(read_all(r, body.size()), body);
    ASSERT_TRUE(release(r));
    auto entry = drive(cache->open_local(ObjectId("o", etag)));
    ASSERT_TRUE(entry) << "release waited for the committed entry";
    EXPECT_EQ(entry->size().value(), body.size());

    client->clear_requests();
    auto again = try_open(o, kRdOnly);
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->passthrough_file) << "served from the local copy";
    std::string local_bytes(body.size(), '\0');
    ASSERT_TRUE(again->passthrough_file->read_exact_at({reinterpret_cast<std::uint8_t*>(local_bytes.data()), body.size()}, 0));
    EXPECT_EQ(local_bytes, body);
    EXPECT_EQ(client->count(Op::GetObject), 0u);
    EXPECT_EQ(client->count(Op::HeadObject), 0u);
    ASSERT_TRUE(release(again->fh));

    // Half a read fills nothing.
    auto other_etag = client->add_object("h", pattern(2 * MiB));
    auto h = open(ino("h"), kRdOnly);
    ASSERT_TRUE(read(h, 0, 128 * KiB));
    ASSERT_TRUE(release(h));
    EXPECT_FALSE(drive(cache->open_local(ObjectId("h", other_etag))));
    EXPECT_EQ(logs->find("populate incomplete; dropping").size(), 1u);
}

// A put handle that records its writes and can hold them.
struct RecordingPut final : orvek_fs::object_cache::ObjectPutHandle {
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        bool hold = false;
        bool record = true;  // false: only the byte count is kept
        std::uint64_t bytes = 0;
        int running = 0;
        int peak = 0;
        std::vector<std::pair<std::uint64_t, std::string>> writes;
        bool committed = false;
    };
    std::shared_ptr<Shared> s;
    explicit RecordingPut(std::shared_ptr<Shared> shared) : s(std::move(shared)) {}

    orvek_fs::object_cache::CacheResult<void> write_at_blocking(std::uint64_t offset, std::span<const std::uint8_t> data) override {
        std::unique_lock lk(s->mu);
        s->peak = std::max(s->peak, ++s->running);
        s->cv.wait(lk, [&] { return !s->hold; });
        --s->running;
        s->bytes += data.size();
        if (s->record) s->writes.emplace_back(offset, std::string(orvek_base::as_chars(data)));
        return {};
    }
    orvek_fs::object_cache::CacheResult<void> commit_blocking() override {
        std::lock_guard lk(s->mu);
        s->committed = true;
        return {};
    }
    orvek_fs::object_cache::CacheTask<void> write_at(std::uint64_t o, std::span<const std::uint8_t> d) override {
        co_return write_at_blocking(o, d);
    }
    orvek_fs::object_cache::CacheTask<void> commit() override { co_return commit_blocking(); }
};

TEST_F(OpenFilesTest, TheFillFollowsReadsInOrderWithinItsWindow) {
    using orvek_fs::fs::tee_chunk;
    auto bytes = [](std::size_t n, char c) { return orvek_base::Bytes::copy_from(std::string(n, c)); };
    struct Step {
        std::uint64_t offset;
        std::size_t len;
        bool keep;
    };
    struct Case {
        std::string name;
        std::uint64_t size;
        std::vector<Step> steps;
        std::uint64_t expected_after;
        bool commits;
    };
    const std::uint64_t M = MiB;
    std::vector<Case> cases = {
        {"in order", 8192, {{0, 4096, true}, {4096, 4096, true}}, 8192, true},
        {"ahead then the gap", M, {{4096, 4096, true}, {0, 4096, true}}, 8192, false},
        {"beyond the window", 100 * M, {{20 * M, 4096, false}}, 0, false},
        {"re-read", M, {{0, 8192, true}, {0, 4096, false}}, 8192, false},
        {"buffered overlap", M, {{4096, 4096, true}, {0, 8192, false}}, 8192, false},
        {"re-read after the end", 8192, {{0, 8192, true}, {0, 4096, false}}, 8192, true},
        {"same offset twice", M, {{4096, 10, true}, {4096, 4096, true}, {0, 4096, true}}, 8192, false},
    };
    for (const auto& c : cases) {
        auto shared = std::make_shared<RecordingPut::Shared>();
        auto state = orvek_fs::fs::start_populate(std::make_unique<RecordingPut>(shared), c.size, fill_writers);
        bool kept = true;
        for (const auto& s : c.steps) kept = tee_chunk(state, s.offset, bytes(s.len, 'a')) && kept;
        EXPECT_EQ(kept, c.steps.back().keep) << c.name;
        EXPECT_EQ(state.expected_offset, c.expected_after) << c.name;
        EXPECT_EQ(state.bytes_written, c.expected_after) << c.name;
        auto task = state.task;
        std::optional<PopulateState> owned(std::move(state));
        if (!kept) owned.reset();  // as the read path drops an abandoned fill
        drive(orvek_fs::fs::finish_populate(std::move(owned), 1));
        // A dropped fill (abandoned or incomplete) is not awaited: the writer sees the end of
        // its input and decides on its own thread.
        run_until([&] { return task.is_finished(); });
        ASSERT_TRUE(task.is_finished()) << c.name;
        EXPECT_EQ(shared->committed, c.commits) << c.name;
    }
}

// The fill of a version read at random sends several fetches' pieces, each at its place: what
// landed is known range by range (a read waits only for its own bytes), and the entry is
// committed only once the ranges make the whole version.
TEST_F(OpenFilesTest, PiecesOfAFillLandWhereTheyGoAndCommitOnlyWhole) {
    const std::uint64_t M = MiB;
    const auto piece = [&](char c) { return orvek_base::Bytes::copy_from(std::string(M, c)); };
    for (const bool gap : {false, true}) {
        SCOPED_TRACE(gap ? "a range left out" : "every range");
        auto shared = std::make_shared<RecordingPut::Shared>();
        auto state = orvek_fs::fs::start_populate(std::make_unique<RecordingPut>(shared), 3 * M, fill_writers);
        const auto& landed = state.task;
        state.tx.expect(2 * M);
        EXPECT_TRUE(landed.landing_within(2 * M + 4096, 2 * M + 8192, 16 * M)) << "a fetch is on its way there";
        EXPECT_FALSE(landed.landing_within(M, M + 4096, 16 * M)) << "nothing lands below it";
        ASSERT_TRUE(drive(state.tx.send(2 * M, piece('c'))));
        run_until([&] { return landed.landed(2 * M, 3 * M); });
        EXPECT_TRUE(landed.landed(2 * M + 10, 2 * M + 20));
        EXPECT_FALSE(landed.landed(0, 1)) << "the range before it is still missing";
        EXPECT_FALSE(landed.landing_within(M, M + 4096, 0));
        ASSERT_TRUE(drive(state.tx.send(0, piece('a'))));
        if (!gap) {
            ASSERT_TRUE(drive(state.tx.send(M, piece('b'))));
        }
        EXPECT_TRUE(drive(landed.wait_landed(0, M)));
        state.tx.close();
        drive(landed.join());
        EXPECT_EQ(drive(landed.wait_landed(0, 3 * M)), !gap) << "a wait for what never comes ends with the fill";
        std::lock_guard lk(shared->mu);
        EXPECT_EQ(shared->committed, !gap);
        std::string file(3 * M, '\0');
        for (const auto& [offset, bytes] : shared->writes) file.replace(offset, bytes.size(), bytes);
        EXPECT_EQ(file.substr(0, M), std::string(M, 'a'));
        EXPECT_EQ(file.substr(2 * M), std::string(M, 'c'));
        if (!gap) {
            EXPECT_EQ(file.substr(M, M), std::string(M, 'b'));
        }
    }
}

TEST_F(OpenFilesTest, ReadAheadHeldForAFillIsBoundedAndBorrowedFromTheMemoryBudget) {
    using orvek_fs::fs::tee_chunk;
    using orvek_fs::mem_limiter::MemoryLimiter;
    const std::uint64_t M = MiB;
    struct Step {
        std::uint64_t offset;
        std::uint64_t len;
        bool keep;
        std::uint64_t borrowed_after;  // of the budget, while the fill goes on
    };
    struct Case {
        std::string name;
        std::uint64_t budget_limit;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        // Direct reads at ever new offsets overlap one another: each is inside the window, but
        // together they would pin far more than it.
        {"overlapping reads ahead", 1024 * M,
         {{4096, 8 * M, true, 8 * M}, {2 * 4096, 8 * M, true, 16 * M}, {3 * 4096, 8 * M, false, 0}}},
        {"a budget without room", 8 * M, {{4096, 7 * M, false, 0}}},
        {"the gap filled gives the bytes back", 1024 * M, {{4096, M, true, M}, {0, 4096, true, 0}}},
        {"a chunk replaced at its offset", 1024 * M, {{4096, 2 * M, true, 2 * M}, {4096, M, true, M}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto budget = MemoryLimiter::make(orvek_fs::memory::PagedPool::new_with_candidate_sizes({}), c.budget_limit);
        auto shared = std::make_shared<RecordingPut::Shared>();
        shared->record = false;
        auto state = orvek_fs::fs::start_populate(std::make_unique<RecordingPut>(shared), 64 * M, fill_writers,
                                                  budget);
        bool kept = true;
        for (const auto& step : c.steps) {
            kept = tee_chunk(state, step.offset, orvek_base::Bytes::copy_from(std::string(step.len, 'r')));
            EXPECT_EQ(kept, step.keep) << "at " << step.offset;
            if (!kept) break;
            EXPECT_LE(state.pending.bytes(), orvek_fs::fs::kPopulateReorderWindow);
            EXPECT_EQ(budget->mem_reserved(), step.borrowed_after) << "at " << step.offset;
        }
        auto task = state.task;
        {
            std::optional<PopulateState> dropped(std::move(state));
        }
        run_until([&] { return task.is_finished(); });
        EXPECT_EQ(budget->mem_reserved(), 0u) << "everything borrowed is given back";
    }
}

TEST_F(OpenFilesTest, FillWritersShareABoundedPool) {
    // Eight handles fill at once while the disk is stuck.
    auto shared = std::make_shared<RecordingPut::Shared>();
    shared->hold = true;
    std::vector<PopulateState> fills;
    for (int i = 0; i < 8; ++i) {
        fills.push_back(orvek_fs::fs::start_populate(std::make_unique<RecordingPut>(shared), 8192, fill_writers));
        ASSERT_TRUE(orvek_fs::fs::tee_chunk(fills.back(), 0, orvek_base::Bytes::copy_from(std::string(4096, 'x'))));
    }
    run_until([&] {
        std::lock_guard lk(shared->mu);
        return shared->running == static_cast<int>(orvek_fs::fs::FillWriterPool::kDefaultThreads);
    });
    // The cache's own blocking work still runs: a staging reservation is answered.
    EXPECT_TRUE(drive(cache->reserve_staging(4096)));
    cache->release_staging(4096);
    {
        std::lock_guard lk(shared->mu);
        EXPECT_EQ(shared->peak, static_cast<int>(orvek_fs::fs::FillWriterPool::kDefaultThreads));
        shared->hold = false;
    }
    shared->cv.notify_all();
    for (auto& f : fills) ASSERT_TRUE(orvek_fs::fs::tee_chunk(f, 4096, orvek_base::Bytes::copy_from(std::string(4096, 'y'))));
    for (auto& f : fills) drive(orvek_fs::fs::finish_populate(std::move(f), 1));
    std::lock_guard lk(shared->mu);
    EXPECT_EQ(shared->writes.size(), 16u);
    EXPECT_EQ(shared->peak, static_cast<int>(orvek_fs::fs::FillWriterPool::kDefaultThreads));
}

TEST_F(OpenFilesTest, AFillFarBehindBorrowsFromTheMemoryBudgetOrGivesUp) {
    using orvek_fs::mem_limiter::MemoryLimiter;
    const std::uint64_t M = MiB;
    const auto chunk = orvek_base::Bytes::copy_from(std::string(M, 'c'));
    struct Case {
        std::string name;
        std::optional<std::uint64_t> budget_limit;  // none: no budget
        std::size_t chunks;
        std::size_t accepted;
    };
    // A budget of 128 MiB is all headroom: nothing to borrow.
    const std::vector<Case> cases = {
        {"no budget", std::nullopt, 65, 64},
        {"no room in the budget", 128 * M, 65, 64},
        {"room in the budget", 1024 * M, 96, 96},
    };
    for (const auto& c : cases) {
        std::shared_ptr<MemoryLimiter> budget;
        if (c.budget_limit)
            budget = MemoryLimiter::make(orvek_fs::memory::PagedPool::new_with_candidate_sizes({}), *c.budget_limit);
        auto shared = std::make_shared<RecordingPut::Shared>();
        shared->hold = true;  // the disk is stuck
        shared->record = false;
        auto state = orvek_fs::fs::start_populate(std::make_unique<RecordingPut>(shared), c.chunks * M,
                                                  fill_writers, budget);
        std::size_t accepted = 0;
        for (std::size_t i = 0; i < c.chunks; ++i)
            if (orvek_fs::fs::tee_chunk(state, i * M, chunk)) ++accepted;
        EXPECT_EQ(accepted, c.accepted) << c.name;
        if (budget && accepted > 64) {
            EXPECT_GT(budget->mem_reserved(), 0u) << c.name;
        }
        {
            std::lock_guard lk(shared->mu);
            shared->hold = false;
        }
        shared->cv.notify_all();
        auto task = state.task;
        std::optional<PopulateState> owned(std::move(state));
        if (accepted < c.chunks) owned.reset();
        drive(orvek_fs::fs::finish_populate(std::move(owned), 1));
        run_until([&] { return task.is_finished(); });
        ASSERT_TRUE(task.is_finished()) << c.name;
        std::lock_guard lk(shared->mu);
        EXPECT_EQ(shared->committed, accepted == c.chunks) << c.name;
        EXPECT_EQ(shared->bytes, accepted * M) << c.name;
        if (budget) {
            EXPECT_EQ(budget->mem_reserved(), 0u) << c.name << ": everything borrowed is given back";
        }
    }
}

class PassthroughTest : public OpenFilesTest {
protected:
    // Caches `key` by reading it through a handle.
    void warm(const std::string& key, std::size_t size) {
        auto fh = open(ino(key), kRdOnly);
        EXPECT_EQ(read_all(fh, size).size(), size);
        ASSERT_TRUE(release(fh));
    }
    int registrations = 0;
    orvek_fs::fs::RegisterBacking registrar(bool ok = true) {
        return [this, ok]() -> std::expected<orvek_fs::fs::SharedBackingId, lodex::IoError> {
            if (!ok) return std::unexpected(lodex::IoError::os(EPERM));
            ++registrations;
            return std::make_shared<lodex::passthrough::BackingId>(std::weak_ptr<lodex::OwnedFd>(), registrations);
        };
    }
    // The inode of a stored object "o" of 4096 bytes whose copy is in the local cache.
    std::uint64_t cached_object() {
        client->add_object("o", pattern(4096));
        const auto o = ino("o");
        warm("o", 4096);
        return o;
    }
    orvek_fs::fs::InodeCopy io_mode(std::uint64_t ino) { return Core::io_mode(*fs, ino).value_or(orvek_fs::fs::InodeCopy{}); }
};

TEST_F(PassthroughTest, PassthroughOpensOfAnInodeShareOneBacking) {
    const auto o = cached_object();
    auto first = try_open(o, kRdOnly);
    ASSERT_TRUE(first && first->passthrough_file);
    EXPECT_EQ(first->flags, 0u);
    auto id1 = drive(fs->attach_or_register_backing(o, first->fh, registrar()));
    ASSERT_TRUE(id1);
    auto second = try_open(o, kRdOnly | kDirect);
    ASSERT_TRUE(second && second->passthrough_file);
    EXPECT_EQ(second->flags, 0u) << "no direct I/O for a passthrough open";
    auto id2 = drive(fs->attach_or_register_backing(o, second->fh, registrar()));
    ASSERT_TRUE(id2);
    EXPECT_EQ(*id1, *id2);
    EXPECT_EQ(registrations, 1);
    EXPECT_EQ(io_mode(o).passthrough(), 2u);

    // The kernel refuses any open but a passthrough one with the same backing while these are
    // open: a writer beside them is handed that backing with direct I/O, so that its reads and
    // writes come to the filesystem, and it is counted as the passthrough open it is to the kernel.
    const auto copy = ObjectId("o", client->object("o")->etag);
    for (int flags : {kWrOnly | kTrunc, kRdWr}) {
        auto beside = try_open(o, flags);
        ASSERT_TRUE(beside) << flags;
        ASSERT_TRUE(beside->passthrough_file) << flags;
        EXPECT_EQ(beside->flags, orvek_fs::fs::handles::kFopenDirectIo) << flags;
        auto id = drive(fs->attach_or_register_backing(o, beside->fh, registrar()));
        ASSERT_TRUE(id);
        EXPECT_EQ(*id, *id1) << "the readers' backing";
        EXPECT_EQ(io_mode(o).passthrough(), 3u);
        EXPECT_EQ(io_mode(o).cached(), 0u);
        ASSERT_TRUE(release(beside->fh));
    }
    EXPECT_EQ(registrations, 1);
    // A read-write open could have changed the cached copy through a shared mapping: it is gone.
    EXPECT_FALSE(drive(cache->contains(copy)));
    for (auto fh : {first->fh, second->fh}) ASSERT_TRUE(release(fh));
    EXPECT_FALSE(Core::io_mode(*fs, o)) << "the last release forgets the inode";

    // A read-write open is a cached open: a reader beside it gets no passthrough.
    auto cached = try_open(o, kRdWr);
    auto blocked = try_open(o, kRdOnly);
    ASSERT_TRUE(cached && blocked);
    EXPECT_FALSE(cached->passthrough_file);
    EXPECT_FALSE(blocked->passthrough_file);
    EXPECT_EQ(logs->find("passthrough-probe: skip (inode has cached handles)").size(), 1u);
    ASSERT_TRUE(release(blocked->fh));
    ASSERT_TRUE(release(cached->fh));
    EXPECT_FALSE(Core::io_mode(*fs, o));
}

// The kernel keeps one backing file per inode while passthrough opens last: another client's
// version never reaches the readers' backing file. It comes as a new inode, whose opens have a
// backing file of their own with the new version; the old inode's readers read theirs, and a new
// open of the old inode is sent back to the name (ESTALE).
TEST_F(PassthroughTest, ANewVersionGetsABackingFileOfItsOwnBesideTheReaders) {
    const auto o = cached_object();
    auto old_reader = try_open(o, kRdOnly);
    ASSERT_TRUE(old_reader && old_reader->passthrough_file);
    auto id = drive(fs->attach_or_register_backing(o, old_reader->fh, registrar()));
    ASSERT_TRUE(id);

    // The object changes in the store.
    client->add_object("o", pattern(4096, 9));
    EXPECT_EQ(drive(sb->getattr(o, true)).error().kind(), orvek_fs::metablock::InodeError::Kind::StaleInode);
    EXPECT_EQ(try_open(o, kRdOnly).error().to_errno(), ESTALE);
    const auto now = ino("o");
    ASSERT_NE(now, o);
    warm("o", 4096);
    auto fresh = try_open(now, kRdOnly);
    ASSERT_TRUE(fresh && fresh->passthrough_file);
    EXPECT_EQ(fresh->flags, 0u);
    const auto bytes_of = [](const orvek_base::File& file) {
        std::string bytes(4096, '\0');
        EXPECT_TRUE(file.read_exact_at({reinterpret_cast<std::uint8_t*>(bytes.data()), 4096}, 0));
        return bytes;
    };
    EXPECT_EQ(bytes_of(*fresh->passthrough_file), pattern(4096, 9));
    EXPECT_EQ(bytes_of(*old_reader->passthrough_file), pattern(4096));
    auto other = drive(fs->attach_or_register_backing(now, fresh->fh, registrar()));
    ASSERT_TRUE(other);
    EXPECT_NE(*other, *id) << "a registration of its own";
    EXPECT_EQ(registrations, 2);
    ASSERT_TRUE(release(fresh->fh));
    ASSERT_TRUE(release(old_reader->fh));
}

// Whole-file work of an open beside passthrough readers (here the digest of the readers' copy a
// read-write open's watch starts from) is done on the blocking pool, never by the thread that
// runs the open until it first waits (a FUSE worker, which the kernel needs for other requests):
// while the pool is busy, that thread is back and the open waits.
TEST_F(PassthroughTest, WholeFileWorkOfAnOpenBesideReadersLeavesTheCallingThread) {
    const auto o = cached_object();
    auto reader = try_open(o, kRdOnly);
    ASSERT_TRUE(reader && reader->passthrough_file);

    std::promise<void> free;
    auto freed = free.get_future().share();
    auto busy = std::make_shared<std::atomic<std::size_t>>(0);
    for (std::size_t i = 0; i < S3Filesystem::kLocalIoThreads; ++i)
        asio::post(Core::local_io(*fs), [freed, busy] {
            ++*busy;
            freed.wait();
        });
    while (busy->load() < S3Filesystem::kLocalIoThreads) std::this_thread::yield();

    auto opened = std::make_shared<std::promise<FsResult<Opened>>>();
    auto done = opened->get_future();
    auto open_rw = [](S3Filesystem* fs, std::uint64_t ino, std::shared_ptr<std::promise<FsResult<Opened>>> out)
        -> asio::awaitable<void> { out->set_value(co_await fs->open(ino, orvek_fs::fs::OpenFlags{kRdWr}, ::getpid())); };
    const bool ended_here = orvek_base::run_here_then_hand_over(io.get_executor(), open_rw(fs.get(), o, opened), "an open");
    EXPECT_FALSE(ended_here) << "the open ran its digest on the calling thread";
    free.set_value();
    auto rw = finish(std::move(done));
    ASSERT_TRUE(rw && rw->passthrough_file) << (rw ? "" : rw.error().to_string());
    EXPECT_EQ(Core::watches(*fs, o), 1u);
    ASSERT_TRUE(release(rw->fh));
    ASSERT_TRUE(release(reader->fh));
}

TEST_F(PassthroughTest, UnderPressureTheLeastRecentlyServedEntryGoesFirst) {
    ORVEK_REQUIRE_XATTRS(local.path());
    const std::uint64_t limit = 9000;  // room for two entries of 4 KiB below the high-water mark
    make_fs(true, limit);
    const auto a_etag = client->add_object("a", pattern(4096));
    const auto a = ino("a");
    warm("a", 4096);
    clock->advance(2h);
    const auto b_etag = client->add_object("b", pattern(4096, 1));
    warm("b", 4096);
    clock->advance(2h);
    // "a" was written first but is the one read since.
    auto served = try_open(a, kRdOnly);
    ASSERT_TRUE(served && served->passthrough_file);
    ASSERT_TRUE(release(served->fh));

    // A staging reservation that needs one entry's room evicts the least recently seen.
    ASSERT_TRUE(drive(cache->reserve_staging(limit - 2 * 4096 + 1)));
    EXPECT_TRUE(drive(cache->contains(ObjectId("a", a_etag))));
    EXPECT_FALSE(drive(cache->contains(ObjectId("b", b_etag))));
}

// A read-write open beside passthrough readers brings their copy to the file's version, here
// one this mount wrote that no longer is in the local cache. The store replaced that version
// meanwhile: the open fails with ESTALE, its error whole, and the file opens once the store
// answers again.
TEST_F(PassthroughTest, AnOpenWhoseVersionTheStoreReplacedDuringItsDownloadFailsWhole) {
    const auto o = cached_object();
    auto reader = try_open(o, kRdOnly);
    ASSERT_TRUE(reader && reader->passthrough_file);
    ASSERT_TRUE(drive(fs->attach_or_register_backing(o, reader->fh, registrar())));

    // A writer that finds the copy being brought to a version past its wait writes a staging
    // file of its own: the copy stays as it was while the file takes the writer's version.
    Core::hold_copy_rewrite(*fs, o, true);
    auto writing = start(fs->open(o, orvek_fs::fs::OpenFlags{kWrOnly | kTrunc}, ::getpid()));
    run_until([&] {
        clock->advance(61s);
        return writing.wait_for(0s) == std::future_status::ready;
    });
    auto writer = finish(std::move(writing)).value();
    ASSERT_TRUE(writer) << writer.error().to_string();
    Core::hold_copy_rewrite(*fs, o, false);
    const auto written = pattern(4096, 3);
    ASSERT_TRUE(write(writer->fh, 0, written));
    ASSERT_TRUE(flush(writer->fh));
    ASSERT_TRUE(release(writer->fh));
    ASSERT_EQ(stored("o"), written);
    const ObjectId version("o", client->object("o")->etag);
    ASSERT_TRUE(cached_eventually(version));
    ASSERT_TRUE(drive(cache->evict(version)));
    ASSERT_NE(io_mode(o).version(), std::optional<ObjectId>(version)) << "the copy holds another version";

    client->fail_next_service(Op::GetObject, 2, oc::GetObjectError(oc::GetObjectError::PreconditionFailed));
    auto failed = try_open(o, kRdWr);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_errno(), ESTALE);
    EXPECT_FALSE(failed.error().to_string().empty());

    auto rw = try_open(o, kRdWr);
    ASSERT_TRUE(rw) << rw.error().to_string();
    EXPECT_EQ(read(rw->fh, 0, 8192).value(), written);
    ASSERT_TRUE(release(rw->fh));
    ASSERT_TRUE(release(reader->fh));
}

TEST_F(PassthroughTest, AFailedRegistrationTurnsPassthroughOffForTheMount) {
    const auto o = cached_object();
    auto opened = try_open(o, kRdOnly);
    ASSERT_TRUE(opened && opened->passthrough_file);
    auto attached = drive(fs->attach_or_register_backing(o, opened->fh, registrar(false)));
    ASSERT_FALSE(attached);
    EXPECT_TRUE(drive(fs->demote_passthrough_open(o, opened->fh)));
    EXPECT_TRUE(Core::passthrough_unavailable(*fs));
    EXPECT_EQ(io_mode(o).passthrough(), 0u);
    EXPECT_EQ(io_mode(o).cached(), 1u);
    EXPECT_FALSE(io_mode(o).backing()) << "the last passthrough open took the backing with it";
    logs->clear();
    auto later = try_open(o, kRdOnly);
    ASSERT_TRUE(later);
    EXPECT_FALSE(later->passthrough_file);
    EXPECT_TRUE(logs->find("passthrough-probe").empty()) << "the probe says nothing any more";
    ASSERT_TRUE(release(opened->fh));
    ASSERT_TRUE(release(later->fh));
}

// ---- Annotation files and preamble targets -------------------------------------------------

class SpecialOpenTest : public OpenFilesTest {
protected:
    std::shared_ptr<AnnotationNamespace> ann = std::make_shared<AnnotationNamespace>();
    std::uint64_t file_node(const std::string& object, const std::string& name) {
        auto dir = ann->intern(kAnnotationRootIno, object, AnnNode{AnnNode::Dir{object}}).value();
        return ann->intern(dir, "@" + name, AnnNode{AnnNode::File{object, name}}).value();
    }
    void annotate(const std::string& object, const std::string& name, const std::string& payload) {
        ASSERT_TRUE(drive(client->put_object_annotation(client->default_bucket(), object, name,
                                                        orvek_base::Bytes::copy_from(payload))));
    }
    std::string content(std::uint64_t fh) { return drive(Core::synthetic_handle(*fs, fh))->content.to_string(); }
};

TEST_F(SpecialOpenTest, AnnotationFilesOpenAsTheirNotes) {
    EXPECT_EQ(try_open(kAnnotationRootIno + 5, kRdOnly).error().message(), "no annotation namespace attached");
    fs->with_annotation_namespace(ann);
    client->add_object("o", "data");
    EXPECT_EQ(try_open(kAnnotationRootIno, kRdOnly).error().to_errno(), EISDIR);
    EXPECT_EQ(try_open(kAnnotationRootIno + 999, kRdOnly).error().to_errno(), ENOENT);

    const auto all = file_node("o", "all");
    EXPECT_EQ(try_open(all, kRdWr).error().to_errno(), EROFS);
    annotate("o", "all", "ignored");
    auto nothing = try_open(all, kRdOnly);
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().message(), "no annotations on o");
    annotate("o", "b", "x\n");
    annotate("o", "a", "y");
    auto rollup = try_open(all, kRdOnly);
    ASSERT_TRUE(rollup);
    EXPECT_EQ(content(rollup->fh), "=== @a ===\ny\n=== @b ===\nx\n\n");

    const auto a = file_node("o", "a");
    auto r = try_open(a, kRdOnly);
    ASSERT_TRUE(r);
    EXPECT_EQ(content(r->fh), "y");
    const auto missing = file_node("o", "zzz");
    EXPECT_EQ(try_open(missing, kRdOnly).error().message(), "annotation zzz not found on o");

    struct Case {
        std::uint64_t node;
        std::int32_t flags;
        std::string buf;
        bool dirty;
    };
    for (const auto& c : std::vector<Case>{{a, kWrOnly, "y", false}, {missing, kWrOnly, "", false}, {a, kWrOnly | kTrunc, "", true}}) {
        auto w = try_open(c.node, c.flags);
        ASSERT_TRUE(w);
        EXPECT_EQ(w->fh & 0xF000000000000000ull, 0xC000000000000000ull);
        auto h = drive(Core::annotation_write_handle(*fs, w->fh));
        EXPECT_EQ(std::string(h->buf.begin(), h->buf.end()), c.buf);
        EXPECT_EQ(h->dirty.load(), c.dirty);
    }
}

TEST_F(SpecialOpenTest, PreambleTargetsOpenOverlaid) {
    auto preamble = std::make_shared<orvek_fs::agent_preamble::AgentPreamble>("Be careful.\n",
                                                                              std::unordered_set<std::string>{"CLAUDE.md"});
    sb = make(uncached_config(), "s3://test-bucket", preamble);
    make_fs(true);
    fs->with_agent_preamble(preamble);
    client->add_object("CLAUDE.md", "# rules\n");
    const auto target = ino("CLAUDE.md");

    // A read is an ordinary read handle that puts the block in front of the file's bytes; they
    // are read on demand, from the cached copy of the version when there is one.
    for (bool cached : {false, true}) {
        if (cached) {
            // Read once without the overlay, which fills the cache.
            auto plain = drive(fs->open_inner(target, orvek_fs::fs::OpenFlags{kRdOnly}, ::getpid(), false));
            ASSERT_TRUE(plain);
            EXPECT_EQ(read_all(plain->fh, 8), "# rules\n");
            ASSERT_TRUE(release(plain->fh));
        }
        auto overlaid = try_open(target, kRdOnly);
        ASSERT_TRUE(overlaid);
        EXPECT_EQ(overlaid->fh & 0xF000000000000000ull, 0u);
        EXPECT_FALSE(overlaid->passthrough_file) << "the block is served here";
        auto handle = Core::file_handle(*fs, overlaid->fh);
        ASSERT_TRUE(handle);
        EXPECT_EQ((*handle)->preamble.to_string(), preamble->block().to_string());
        EXPECT_EQ((*handle)->preamble_local != nullptr, cached);
        ASSERT_TRUE(release(overlaid->fh));
    }

    auto rewrite = try_open(target, kWrOnly | kTrunc);
    ASSERT_TRUE(rewrite);
    EXPECT_EQ(rewrite->fh & 0xF000000000000000ull, 0x9000000000000000ull);
    auto internal = drive(fs->open_inner(target, orvek_fs::fs::OpenFlags{kWrOnly | kTrunc}, ::getpid(), false));
    ASSERT_TRUE(internal);
    EXPECT_EQ(internal->fh & 0xF000000000000000ull, 0u) << "the overlay is off for internal opens";
    ASSERT_TRUE(release(internal->fh));
    auto in_place = try_open(target, kWrOnly);
    ASSERT_TRUE(in_place);
    EXPECT_EQ(in_place->fh & 0xF000000000000000ull, 0u);
    ASSERT_TRUE(release(in_place->fh));
}

}  // namespace
}  // namespace orvek_fs_test
