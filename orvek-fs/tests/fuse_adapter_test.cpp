// The adapter's frame driven without a kernel: failure reports, refused operations, trace
// records, the reply-task permits and the drain at unmount.

#include <gtest/gtest.h>

#include <fcntl.h>

#include <future>
#include <thread>

#include "filesystem_fixture.hpp"
#include "fuse/adapter.hpp"
#include "lodex/ll/fuse_abi.hpp"
#include "orvek_base/async/oneshot.hpp"
#include "orvek_fs/fuse/s3_fuse_filesystem.hpp"
#include "orvek_fs/logging/trace_logger.hpp"
#include "wire.hpp"

namespace orvek_fs_test {
namespace {

namespace abi = lodex::ll::fuse_abi;
using orvek_fs::fuse::S3FuseFilesystem;
using orvek_fs::logging::trace_logger::FuseTraceLogger;
using orvek_fs::logging::trace_logger::TraceEvent;

// Takes the same lock in both methods, because the adapter may record an event on a run-time
// thread while the test thread reads the list.
class RecordingTrace final : public FuseTraceLogger {
public:
    std::string debug_string() const override { return "RecordingTrace"; }
    void record(TraceEvent event) override {
        std::lock_guard lk(mu);
        events.push_back(std::move(event));
    }
    // Returns a copy made under the lock, so a test can index and iterate it while later events
    // are still being recorded.
    std::vector<TraceEvent> all() const {
        std::lock_guard lk(mu);
        return events;
    }
    mutable std::mutex mu;
    std::vector<TraceEvent> events;
};

// Keeps the three facts of a report that tests compare. The operation name is copied into a string
// because the view need not outlive the call, and the error is reduced to its errno.
class RecordingErrors final : public orvek_fs::fuse::ErrorLogger {
public:
    void report_error(const Error& e, std::string_view op, std::uint64_t unique) override {
        seen.emplace_back(std::string(op), e.to_errno(), unique);
    }
    std::vector<std::tuple<std::string, int, std::uint64_t>> seen;
};

class AdapterTest : public FilesystemTest {
protected:
    std::shared_ptr<lodex_test::CaptureSender> sender = std::make_shared<lodex_test::CaptureSender>();
    // Both raw pointers look into objects whose ownership moves to the adapter in SetUp. They must
    // not be used once TearDown has reset the adapter.
    RecordingTrace* trace = nullptr;
    RecordingErrors* errors = nullptr;
    std::unique_ptr<S3FuseFilesystem> adapter;
    // Held through unique_ptr so that growth of the vector moves pointers and not the wires
    // themselves: earlier requests still borrow their bytes.
    std::vector<std::unique_ptr<lodex_test::Wire>> wires;

    void SetUp() override {
        // The base fixture goes first because the adapter is built from its client and filesystem.
        FilesystemTest::SetUp();
        auto t = std::make_unique<RecordingTrace>();
        auto e = std::make_unique<RecordingErrors>();
        // The addresses have to be taken before the moves below, which leave both unique_ptrs
        // null.
        trace = t.get();
        errors = e.get();
        adapter = std::make_unique<S3FuseFilesystem>(client, fs, std::move(e), std::move(t));
    }
    void TearDown() override {
        // The adapter goes before the base fixture, in the reverse of the order of SetUp, so it
        // never outlives the fixture state it was built on.
        adapter.reset();
        FilesystemTest::TearDown();
    }

    // Builds a request that answers into the shared sender. Tests pick the unique number
    // themselves and use it to tell the answers apart; the node defaults to the root.
    lodex::Request request(std::uint32_t opcode, std::uint64_t unique, std::uint64_t nodeid = kRoot) {
        // A request borrows its bytes: the wire lives as long as the test.
        auto& w = *wires.emplace_back(std::make_unique<lodex_test::Wire>(opcode, unique, nodeid));
        auto parsed = lodex::Request::from_bytes(sender, w.bytes());
        // The ASSERT macros of gtest return without a value and so do not fit a function that
        // returns a Request.
        EXPECT_TRUE(parsed.has_value());
        return std::move(*parsed);
    }
    // The errno of the last answer (0 for success).
    int last_errno() const {
        auto m = sender->messages();
        // With no answer yet the result is -1, so a test that expects 0 also fails on a missing
        // answer. The FUSE header carries the errno negated: an error field of -2 comes back as 2,
        // ENOENT.
        return m.empty() ? -1 : -m.back().header().error;
    }
};

// One failed lookup must show up in five places: the reply, the log, the counter, the error logger
// and the trace. The setattr and statfs that follow vary the log level and the tracing.
TEST_F(AdapterTest, FailuresAreAnsweredLoggedAtTheirLevelCountedAndTraced) {
    auto req = request(abi::FUSE_LOOKUP, 11);
    adapter->lookup(req, kRoot, "missing", lodex::ReplyEntry(req.reply()));
    EXPECT_EQ(last_errno(), ENOENT);
    auto records = logs->find("lookup failed with errno 2: ", "orvek_fs::fuse");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, orvek_base::log::Level::Debug) << "a missing name is an ordinary answer";
    EXPECT_EQ(metrics->counter("fuse.request_errors", {{"fuse_request", "lookup"}}), 1u);
    ASSERT_EQ(errors->seen.size(), 1u);
    // The unique number of the request, 11, travels with the report, which ties a reported error
    // to one kernel request.
    EXPECT_EQ(errors->seen[0], std::make_tuple(std::string("lookup"), ENOENT, std::uint64_t{11}));
    auto events = trace->all();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].funcname, "lookup");
    EXPECT_EQ(events[0].errno_value, ENOENT);
    // The lookup found nothing, so the event has no inode to name and the searched name is what
    // identifies it.
    EXPECT_FALSE(events[0].resolved_inode.has_value());
    EXPECT_EQ(events[0].name, "missing");

    // A refusal that is no ordinary answer keeps the error's own level.
    auto set = request(abi::FUSE_SETATTR, 12, orvek_dir);
    lodex::SetAttrArgs args;
    args.mode = 0700;
    adapter->setattr(set, orvek_dir, args, lodex::ReplyAttr(set.reply()));
    EXPECT_EQ(last_errno(), EROFS);
    // The text after the errno comes from the error itself; 30 is EROFS on Linux.
    auto refused = logs->find("setattr failed with errno 30: synthetic namespace is read-only");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].level, orvek_base::log::Level::Warn);

    // statfs never traces.
    auto st = request(abi::FUSE_STATFS, 13);
    adapter->statfs(st, kRoot, lodex::ReplyStatfs(st.reply()));
    EXPECT_EQ(last_errno(), 0);
    // The failed lookup and the failed setattr left one event each; the statfs added no third.
    EXPECT_EQ(trace->all().size(), 2u);
}

// Drives four operations that are refused outright. Each must raise two counters, the general one
// for failed requests and the one for unimplemented operations, and write one log record at its
// own level.
TEST_F(AdapterTest, RefusedOperationsAnswerTheirErrnoAndCountBoth) {
    struct Case {
        const char* op;
        std::function<void()> call;
        int errno_value;
        orvek_base::log::Level level;
    };
    using orvek_base::log::Level;
    // The requests are made before the table because its lambdas capture them by reference and run
    // later, in the loop.
    auto link = request(abi::FUSE_LINK, 20);
    auto bmap = request(abi::FUSE_BMAP, 21);
    auto ioctl = request(abi::FUSE_IOCTL, 22);
    auto copy = request(abi::FUSE_COPY_FILE_RANGE, 23);
    std::vector<Case> cases{
        // git tries a hard link before each rename: an expected refusal.
        {"link", [&] { adapter->link(link, 5, kRoot, "x", lodex::ReplyEntry(link.reply())); }, EPERM, Level::Debug},
        {"bmap", [&] { adapter->bmap(bmap, 5, 4096, 0, lodex::ReplyBmap(bmap.reply())); }, ENOSYS, Level::Warn},
        {"ioctl", [&] { adapter->ioctl(ioctl, 5, 1, 0, 0x5401, {}, 0, lodex::ReplyIoctl(ioctl.reply())); }, ENOSYS,
         Level::Debug},
        {"copy_file_range",
         [&] { adapter->copy_file_range(copy, 5, 1, 0, 5, 1, 0, 10, 0, lodex::ReplyWrite(copy.reply())); }, EOPNOTSUPP,
         Level::Debug},
    };
    for (const auto& c : cases) {
        // Called inside the loop, so that the last answer belongs to this case when its errno is
        // checked.
        c.call();
        EXPECT_EQ(last_errno(), c.errno_value) << c.op;
        EXPECT_EQ(metrics->counter("fuse.request_errors", {{"fuse_request", c.op}}), 1u) << c.op;
        EXPECT_EQ(metrics->counter("fuse.op_unimplemented", {{"op", c.op}}), 1u) << c.op;
        // Unlike the failures of the first test, the message holds no errno, so the same text fits
        // each case after the operation name.
        auto refused = logs->find(std::string(c.op) + " failed: operation not supported by Orvek");
        ASSERT_EQ(refused.size(), 1u) << c.op;
        EXPECT_EQ(refused[0].level, c.level) << c.op;
    }
    // An outright refusal reaches neither the trace nor the error logger, while the failed lookup
    // of the first test reached both.
    EXPECT_TRUE(trace->all().empty());
    EXPECT_TRUE(errors->seen.empty());
}

TEST_F(AdapterTest, ExtendedAttributeNamesMustBeTextAndMissingValuesAreQuiet) {
    auto bad = request(abi::FUSE_GETXATTR, 30);
    // The byte 0xff occurs in no valid UTF-8 text, so this name is refused as an argument error
    // before it matters whether the attribute exists.
    adapter->getxattr(bad, kRoot, "user.\xff", 0, lodex::ReplyXattr(bad.reply()));
    EXPECT_EQ(last_errno(), EINVAL);
    auto missing = request(abi::FUSE_GETXATTR, 31, readme_ino);
    adapter->getxattr(missing, readme_ino, "user.x", 0, lodex::ReplyXattr(missing.reply()));
    EXPECT_EQ(last_errno(), ENODATA);
    auto ro = request(abi::FUSE_SETXATTR, 32, readme_ino);
    adapter->setxattr(ro, readme_ino, "user.x", {}, 0, 0, lodex::ReplyEmpty(ro.reply()));
    EXPECT_EQ(last_errno(), EROFS);
    // Neither EINVAL for the bad name nor ENODATA for the absent value counts as a request error.
    // The refused setxattr does, which shows that the counter is working in this test.
    EXPECT_EQ(metrics->counter("fuse.request_errors", {{"fuse_request", "getxattr"}}), 0u);
    EXPECT_EQ(metrics->counter("fuse.request_errors", {{"fuse_request", "setxattr"}}), 1u);
}

TEST_F(AdapterTest, SetIdBitsFromMetadataAreWithheldUnlessAllowed) {
    // The mode is stored as octal text: "4755" is the set-user-ID bit 04000 plus the permissions
    // 0755.
    client->add_object("tool", "x", {{"orvek-mode", "4755"}});
    for (bool allowed : {false, true}) {
        // The setting is given at construction, so each pass builds its own adapter over the same
        // filesystem. It passes null for both loggers.
        auto a = std::make_unique<S3FuseFilesystem>(client, fs, nullptr, nullptr,
                                                    orvek_fs::fuse::FuseAdapterConfig{allowed});
        // Drops the answer of the previous pass; otherwise the second pass would find two
        // messages.
        sender->clear();
        auto req = request(abi::FUSE_LOOKUP, 40);
        a->lookup(req, kRoot, "tool", lodex::ReplyEntry(req.reply()));
        auto m = sender->messages();
        ASSERT_EQ(m.size(), 1u);
        ASSERT_EQ(m[0].header().error, 0);
        abi::fuse_entry_out out{};
        out = m[0].as<abi::fuse_entry_out>();
        // The mask 07777 removes the file type and keeps the permissions with the set-ID and
        // sticky bits. When the bits are withheld, 04755 becomes 0755: the ordinary permissions
        // survive.
        EXPECT_EQ(out.attr.mode & 07777, allowed ? 04755u : 0755u) << "allowed " << allowed;
    }
}

TEST_F(AdapterTest, ReplyTasksHoldAPermitAndUnmountDrainsThem) {
    auto& s = *adapter->shared();
    // Both kinds of listing are paused, so the readdir stops at the store whichever of them it
    // uses.
    auto gate = client->pause(orvek_testing::FakeOperation::ListObjects);
    auto gate_meta = client->pause(orvek_testing::FakeOperation::ListObjectsWithMetadata);
    // A listing that waits on the store holds its permit and the in-flight count.
    auto opened = run(fs->opendir(kRoot, 0));
    ASSERT_TRUE(opened.has_value());
    auto req = request(abi::FUSE_READDIR, 50);
    adapter->readdir(req, kRoot, opened->fh, 0, lodex::ReplyDirectory(req.reply(), 4096));
    EXPECT_EQ(s.inflight->count(), 1u);
    // One permit is out for the one waiting listing. The handler has already returned, so the
    // permit belongs to the task that will reply, not to the call.
    EXPECT_EQ(s.handler_permits->available(), S3FuseFilesystem::kHandlerPermits - 1);
    // Must time out: the gates are still closed, so the count cannot fall to zero within the 50
    // ms.
    EXPECT_FALSE(s.inflight->wait_idle(std::chrono::milliseconds(50)));
    gate->open();
    gate_meta->open();
    EXPECT_TRUE(s.inflight->wait_idle(std::chrono::seconds(30)));
    // The in-flight entry ends first, then the permit goes back.
    for (int i = 0; i < 200 && s.handler_permits->available() < S3FuseFilesystem::kHandlerPermits; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The loop above polls for about a second at most, 200 times 5 ms, and this check gives the
    // verdict. Comparing right after wait_idle could fail in the short time between the two steps.
    EXPECT_EQ(s.handler_permits->available(), S3FuseFilesystem::kHandlerPermits);
    EXPECT_EQ(last_errno(), 0);
    auto entries = metrics->histogram("fuse.readdir.entries");
    // One readdir gives one sample, whose value is the number of entries in its answer.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_GE(entries[0], 2.0) << "\".\" and \"..\" at least";
    // Everything has finished by now, so the drain at unmount has nothing to wait for and must not
    // log a timeout.
    adapter->destroy();
    EXPECT_TRUE(logs->find("timed out draining").empty());
}

// A read runs on the worker until it has to wait: one that waits for the store comes back to
// the worker at once, stays counted, and is stopped at the end of the mount, not waited for.
TEST_F(AdapterTest, AReadWaitingForTheStoreIsHandedOverAndStoppedAtTheEnd) {
    client->add_object("data.bin", std::string(64 * 1024, 'x'));
    const auto ino = ino_of(kRoot, "data.bin");
    auto opened = run(fs->open(ino, orvek_fs::fs::OpenFlags{O_RDONLY}, 0));
    ASSERT_TRUE(opened.has_value());
    // Closed after the file is open, so it is the read below that meets the paused GetObject.
    auto gate = client->pause(orvek_testing::FakeOperation::GetObject);
    auto& s = *adapter->shared();
    auto req = request(abi::FUSE_READ, 60, ino);
    adapter->read(req, ino, opened->fh, 0, 4096, 0, std::nullopt, lodex::ReplyData(req.reply()));
    EXPECT_EQ(s.inflight->count(), 1u);
    // The gate is still closed here, so the read cannot have finished with data. A drain that
    // succeeds must have stopped it.
    EXPECT_TRUE(s.inflight->drain(std::chrono::seconds(20), std::chrono::seconds(20)));
    EXPECT_EQ(s.inflight->count(), 0u);
    // Opened after the checks on purpose: opening it earlier would let the read complete and the
    // test would no longer show that it was stopped.
    gate->open();
}

// A listing that fails after it put entries into its answer gives their lookups back: the
// kernel never got them, and would never forget them.
TEST_F(AdapterTest, AFailedListingGivesBackTheLookupsOfEntriesTheKernelNeverGot) {
    using Op = orvek_testing::FakeOperation;
    // With two keys a page the store is listed as "a", "b" and then "c", "d".
    for (const char* name : {"a", "b", "c", "d"}) client->add_object(name, "x");
    // Two keys a page: the second answer starts with "b", left from the first page, then lists.
    const auto inner = sb_inner.lock();
    auto fh = run(inner->new_readdir_handle_with_pagesize(kRoot, 2));
    ASSERT_TRUE(fh.has_value());
    // Reads the lookup count of a child of the root. A child that is unknown and an inode without
    // a count both give 0. The children are copied first, so the iterator stays valid while the
    // inode table is asked.
    const auto count_of = [&](const char* name) -> std::uint64_t {
        auto child = inner->get(kRoot).value().get_inode_state().value()->kind_data.directory()->children;
        auto it = child.find(name);
        return it == child.end() ? 0 : inner->inodes.lookup_count(it->second.ino()).value_or(0);
    };
    // Room for ".", ".." and "a" (one entry is 160 bytes here).
    auto first = request(abi::FUSE_READDIRPLUS, 60);
    // The handler may return before its answer is sent, so the test polls for n messages, for
    // about 6 seconds at most.
    const auto answers = [&](std::size_t n) {
        for (int i = 0; i < 600 && sender->messages().size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return sender->messages().size() >= n;
    };
    // 480 bytes are exactly three entries of 160, so "b" has come from the store with "a" but has
    // no room in this answer.
    adapter->readdirplus(first, kRoot, *fh, 0, lodex::ReplyDirectoryPlus(first.reply(), 480));
    ASSERT_TRUE(answers(1));
    ASSERT_EQ(last_errno(), 0);
    // A READDIRPLUS entry counts as a lookup by the kernel, which owes a forget for it later.
    EXPECT_EQ(count_of("a"), 1u);
    orvek_client::ClientErrorMetadata forbidden;
    forbidden.http_code = 403;
    // The failure is armed for both kinds of listing, once each, and after the first page is in.
    // So it hits the fetch of the second page.
    for (Op op : {Op::ListObjects, Op::ListObjectsWithMetadata})
        client->fail_next(op, 1, orvek_client::S3RequestError::response_error(forbidden));
    auto second = request(abi::FUSE_READDIRPLUS, 61);
    // Offset 3 resumes after the three entries already delivered. "b" goes into the answer first,
    // then the store is needed for more and refuses.
    adapter->readdirplus(second, kRoot, *fh, 3, lodex::ReplyDirectoryPlus(second.reply(), 4096));
    ASSERT_TRUE(answers(2));
    ASSERT_NE(last_errno(), 0);
    // The counts are read once the task has ended, so whatever it still does after sending the
    // error is finished.
    EXPECT_TRUE(adapter->shared()->inflight->wait_idle(std::chrono::seconds(30)));
    // "a" was delivered by the first answer, so its lookup stays. "b" was counted when it was put
    // into the failed answer, and that one must be taken back to 0.
    EXPECT_EQ(count_of("a"), 1u);
    EXPECT_EQ(count_of("b"), 0u);
}

// Operations waiting for the store leave their worker at once, however many wait: the
// handler returns unanswered, and the run time answers each once the store does.
TEST_F(AdapterTest, WaitingOperationsNeverHoldTheirWorker) {
    using namespace std::chrono_literals;
    auto gate = client->pause(orvek_testing::FakeOperation::GetBucketCapacity);
    const auto answered = [&](std::uint64_t unique) {
        // Searched by unique number rather than position, because the waiting requests may be
        // answered in any order.
        for (const auto& m : sender->messages())
            if (m.header().unique == unique) return true;
        return false;
    };
    constexpr std::uint64_t kWaiting = 40;
    for (std::uint64_t unique = 70; unique < 70 + kWaiting; ++unique) {
        // This request goes out of scope at the end of each pass while its operation still waits,
        // so the operation may not refer to it after the handler returns.
        auto req = request(abi::FUSE_STATFS, unique);
        adapter->statfs(req, kRoot, lodex::ReplyStatfs(req.reply()));
        // A handler that blocked would stop the loop at the first request, since the gate is
        // opened after all 40 have been sent.
        EXPECT_FALSE(answered(unique));
    }
    gate->open();
    const auto all_answered = [&] {
        for (std::uint64_t unique = 70; unique < 70 + kWaiting; ++unique)
            if (!answered(unique)) return false;
        return true;
    };
    // Gives the run time up to about 30 seconds, 600 times 50 ms, and ends as soon as the last
    // answer is there.
    for (int i = 0; i < 600 && !all_answered(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(all_answered());
}

// An operation that ends but leaves work it started running (a probe of the store it waited
// for no longer) is answered, and that work goes on by itself rather than wait for its
// worker's next request.
TEST_F(AdapterTest, WorkAnOperationLeavesRunningGoesOnAfterItsAnswer) {
    using namespace std::chrono_literals;
    namespace asio = boost::asio;
    auto [go, gone] = orvek_base::async::oneshot<bool>();
    // Shared with the coroutine, which is detached and may still hold the flag after the test body
    // has ended.
    auto ran = std::make_shared<std::atomic<bool>>(false);
    // Takes what it needs as parameters, not captures: parameters are moved into the coroutine
    // frame, while captures would stay in the lambda object.
    auto left_running = [](orvek_base::async::Receiver<bool> until,
                           std::shared_ptr<std::atomic<bool>> ran) -> asio::awaitable<void> {
        (void)co_await until.receive();
        ran->store(true);
    };
    auto operation = [&](orvek_base::async::Receiver<bool> until) -> asio::awaitable<std::expected<int, Error>> {
        // Spawned on the executor that runs the operation itself. The work therefore advances
        // after co_return only if something keeps driving that executor.
        asio::co_spawn(co_await asio::this_coro::executor, left_running(std::move(until), ran), asio::detached);
        co_return 0;
    };
    auto req = request(abi::FUSE_UNLINK, 90);
    // Calls the frame directly with an operation made for the test, so the moment at which the
    // left-over work may continue is under the test's control.
    orvek_fs::fuse::handed_off_frame<int>(
        adapter->shared(), "unlink", req, orvek_fs::fuse::Give::when_dying, kRoot, operation(std::move(gone)), lodex::ReplyEmpty(req.reply()),
        [](lodex::ReplyEmpty& r, const int&) { r.ok(); }, orvek_fs::fuse::NoFill{});
    // Answered while the spawned work is still waiting for its signal: the reply does not wait for
    // detached work.
    EXPECT_EQ(last_errno(), 0);
    go.send(true);
    // No further request is sent during this wait of up to 20 seconds, so the flag can be set only
    // if the work goes on without one.
    for (int i = 0; i < 400 && !ran->load(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(ran->load());
}

TEST_F(AdapterTest, AWaitingRecordLockIsAnsweredByTheUnlockWithoutHoldingTheWorker) {
    auto take = request(abi::FUSE_SETLK, 60, 5);
    // Owner 100 takes a write lock on bytes 0 to 9, with both ends included. That makes byte 9,
    // asked for by owner 200 below, part of the range.
    adapter->setlk(take, 5, 1, 100, 0, 9, orvek_fs::fuse::kWriteLock, 1, false, false, lodex::ReplyEmpty(take.reply()));
    EXPECT_EQ(last_errno(), 0);
    auto refused = request(abi::FUSE_SETLK, 61, 5);
    adapter->setlk(refused, 5, 1, 200, 9, 9, orvek_fs::fuse::kReadLock, 2, false, false,
                   lodex::ReplyEmpty(refused.reply()));
    EXPECT_EQ(last_errno(), EAGAIN) << "the last byte of the range is locked";

    // The waiting request returns at once, unanswered.
    auto wait = request(abi::FUSE_SETLKW, 62, 5);
    // The same lock as the refused one, but with the last flag true: the conflict now parks the
    // request instead of answering EAGAIN.
    adapter->setlk(wait, 5, 1, 200, 9, 9, orvek_fs::fuse::kReadLock, 2, false, true, lodex::ReplyEmpty(wait.reply()));
    EXPECT_EQ(sender->messages().size(), 2u);
    EXPECT_EQ(adapter->shared()->lock_manager->waiting(), 1u);

    // The holder's unlock answers it.
    auto unlock = request(abi::FUSE_SETLK, 63, 5);
    adapter->setlk(unlock, 5, 1, 100, 0, 9, orvek_fs::fuse::kUnlock, 1, false, false, lodex::ReplyEmpty(unlock.reply()));
    auto m = sender->messages();
    ASSERT_EQ(m.size(), 4u);
    // The grant is sent from within the unlock call, before the unlock's own reply, so answer 62
    // comes ahead of 63.
    EXPECT_EQ(m[2].header().unique, 62u);
    EXPECT_EQ(m[2].header().error, 0);
    EXPECT_EQ(m[3].header().unique, 63u);

    auto probe = request(abi::FUSE_GETLK, 64, 5);
    // A third owner asks about byte 9 and is told of the read lock of owner 200. So the grant
    // really entered the lock in the table and did not just send a reply.
    adapter->getlk(probe, 5, 1, 300, 9, 9, orvek_fs::fuse::kWriteLock, 3, lodex::ReplyLock(probe.reply()));
    auto out = sender->messages().back().as<abi::fuse_lk_out>();
    EXPECT_EQ(out.lk.start, 9u);
    EXPECT_EQ(out.lk.end, 9u);
    EXPECT_EQ(out.lk.typ, static_cast<std::uint32_t>(orvek_fs::fuse::kReadLock));
}

// Record locks as the handlers take them from the kernel (both ends of a range included): a
// write lock on one byte against locks of other owners around it, and GETLK reporting it.
TEST_F(AdapterTest, OneByteRecordLocksThroughTheHandlers) {
    constexpr std::uint64_t kFile = 5;
    std::uint64_t unique = 70;
    // Passes the owner as the process id too, so that a GETLK answer can be traced back to the
    // holder. Each call uses a fresh unique number.
    auto setlk = [&](std::uint64_t owner, std::uint64_t start, std::uint64_t end, std::int32_t typ) {
        auto req = request(abi::FUSE_SETLK, ++unique, kFile);
        adapter->setlk(req, kFile, 1, owner, start, end, typ, static_cast<std::uint32_t>(owner), false, false,
                       lodex::ReplyEmpty(req.reply()));
        return last_errno();
    };
    ASSERT_EQ(setlk(100, 5, 5, orvek_fs::fuse::kWriteLock), 0);
    struct Case {
        std::uint64_t start, end;
        std::int32_t typ;
        bool refused;
    };
    // Byte 5 is held. The ranges 5-5, 0-5 and 5-9 contain it and are refused, even for reading;
    // 4-4, 6-6 and 0-4 stop right beside it and are granted.
    const Case cases[] = {{5, 5, orvek_fs::fuse::kWriteLock, true}, {0, 5, orvek_fs::fuse::kReadLock, true},
                          {5, 9, orvek_fs::fuse::kReadLock, true},  {4, 4, orvek_fs::fuse::kWriteLock, false},
                          {6, 6, orvek_fs::fuse::kWriteLock, false}, {0, 4, orvek_fs::fuse::kWriteLock, false}};
    std::uint64_t owner = 200;
    for (const auto& c : cases) {
        // Each case asks as a new owner, from 201 on, because locks of the same owner do not
        // conflict with each other.
        EXPECT_EQ(setlk(++owner, c.start, c.end, c.typ), c.refused ? EAGAIN : 0) << c.start << "-" << c.end;
        if (!c.refused) {
            // A granted lock is given back at once: otherwise the write lock on 4-4 would refuse
            // the later case 0-4.
            ASSERT_EQ(setlk(owner, c.start, c.end, orvek_fs::fuse::kUnlock), 0);
        }
    }

    // GETLK over the whole file reports the holder of the one byte; its own owner sees none.
    auto getlk = [&](std::uint64_t asking) {
        auto req = request(abi::FUSE_GETLK, ++unique, kFile);
        adapter->getlk(req, kFile, 1, asking, 0, UINT64_MAX, orvek_fs::fuse::kWriteLock, 3,
                       lodex::ReplyLock(req.reply()));
        return sender->messages().back().as<abi::fuse_lk_out>().lk;
    };
    auto other = getlk(300);
    EXPECT_EQ(other.start, 5u);
    EXPECT_EQ(other.end, 5u);
    EXPECT_EQ(other.typ, static_cast<std::uint32_t>(orvek_fs::fuse::kWriteLock));
    // The process id is that of the holder, 100, and not the 3 sent by the one who asks.
    EXPECT_EQ(other.pid, 100u);
    auto own = getlk(100);
    // Type unlock is how GETLK says that nothing stands in the way; the range is then zero and not
    // the one asked about.
    EXPECT_EQ(own.typ, static_cast<std::uint32_t>(orvek_fs::fuse::kUnlock));
    EXPECT_EQ(own.start, 0u);
    EXPECT_EQ(own.end, 0u);
}

// Pages reads filled while writes of the file are in flight: each write, landing in whatever
// order, drops the pages of its range that reads filled since before it started.
TEST(PageFillsTest, AWriteThatLandsAfterALaterOneStillDropsWhatReadsFilledSinceItStarted) {
    using Range = orvek_fs::fuse::PageFills::Range;
    struct Case {
        const char* name;
        bool earlier_lands_first;
    };
    for (const Case c : {Case{"in order", true}, Case{"the later write first", false}}) {
        SCOPED_TRACE(c.name);
        orvek_fs::fuse::PageFills fills(4096);
        fills.opened_for_writing(1, 7);
        fills.opened_for_writing(2, 7);
        // A start names the file but no range. The range becomes known when the write lands.
        fills.write_started(7);  // [0, 4096) through open 1
        fills.write_started(7);  // [8192, 12288) through open 2
        // Arrives after both writes started, so all of its 16384 bytes may be older than either of
        // them and have to be remembered for both.
        fills.read_received(7, 0, 16384);
        const auto land = [&](std::uint64_t at) { return fills.write_landed(7, at, 4096); };
        // A Range is a start and an end, not a length: {8192, 12288} covers the 4096 bytes from
        // 8192.
        const std::vector<Range> earlier_page{{0, 4096}}, later_page{{8192, 12288}};
        if (c.earlier_lands_first) {
            EXPECT_EQ(land(0), earlier_page);
            EXPECT_EQ(land(8192), later_page);
        } else {
            // The later write drops its own page and nothing else. The note about page 0 must
            // survive, because the earlier write is still in flight and needs it when it lands.
            EXPECT_EQ(land(8192), later_page);
            EXPECT_EQ(land(0), earlier_page);
        }
        // Nothing in flight: what was noted is forgotten.
        fills.write_started(7);
        // This write started after the read, and the notes went when the last earlier write
        // landed, so there is nothing left for it to drop.
        EXPECT_TRUE(land(0).empty());
    }
}

}  // namespace
}  // namespace orvek_fs_test
