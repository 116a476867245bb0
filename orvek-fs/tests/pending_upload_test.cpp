/*
 * Runs PendingUploadHook over an in-memory object client and a recording metablock, and checks who
 * sees the outcome of an upload and how often it runs. The fixture stages a small file in a write
 * handle. A test then builds a hook on that handle, spawns waiters on one event loop and drives
 * the loop by hand, so nothing moves between the driving calls. Copies of a hook share one upload
 * and one outcome. Each waiter stores what it got in its own optional, which stays empty until
 * that waiter finishes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "blocking.hpp"
#include "logging_support.hpp"
#include "metablock_stub.hpp"
#include "orvek_base/async/oneshot.hpp"
#include "orvek_base/log.hpp"
#include "fs/handles.hpp"
#include "orvek_fs/metablock/pending_upload.hpp"
#include "orvek_fs/upload/staged.hpp"
#include "orvek_testing/fake_object_client.hpp"
#include "orvek_testing/run.hpp"

namespace pending_upload_test {

namespace asio = boost::asio;
using namespace orvek_fs_test;
using namespace std::chrono_literals;
using orvek_fs::fs::handles::FileHandle;
using orvek_fs::fs::handles::FileHandleState;
using orvek_fs::fs::handles::UploadState;
using orvek_fs::upload::StagedUploadRequest;
using orvek_testing::FakeObjectClient;
using Op = orvek_testing::FakeOperation;

namespace {

// Records what the upload hand-off asked of the inode layer.
class RecordingMetablock : public StubMetablock {
public:
    std::vector<std::optional<ETag>> finished;  // etag of each finish_writing
    int unchanged = 0;
    bool orphaned = false;
    bool throws = false;

    // An empty etag here means the writer was ended without a new version. The etag is also echoed
    // in the returned Lookup, which lets a test compare what a waiter received with what the
    // client really stored.
    Task<Lookup> finish_writing(std::uint64_t ino, std::uint64_t, std::optional<ETag> etag) override {
        finished.push_back(etag);
        auto stat = InodeStat::for_file(3, {}, etag ? std::optional(etag->as_str()) : std::nullopt, std::nullopt,
                                        std::nullopt, 1s);
        co_return Lookup(ino, std::move(stat), InodeKind::File, std::nullopt);
    }
    Task<Lookup> finish_writing_unchanged(std::uint64_t ino, std::uint64_t) override {
        ++unchanged;
        co_return Lookup(ino, InodeStat::for_file(3, {}, std::nullopt, std::nullopt, std::nullopt, 1s), InodeKind::File,
                         std::nullopt);
    }
    // The throw sits inside a coroutine, so it surfaces where the upload awaits the result and not
    // at the call itself.
    boost::asio::awaitable<bool> is_orphaned(std::uint64_t) override {
        if (throws) throw std::runtime_error("staging file vanished");
        co_return orphaned;
    }
};

struct HookFixture : ::testing::Test {
    asio::io_context io;
    std::shared_ptr<RecordingMetablock> metablock = std::make_shared<RecordingMetablock>();
    std::shared_ptr<FakeObjectClient> client;
    TempDir staging;
    orvek_fs::BlockingPool pool{2};
    std::shared_ptr<FileHandle> handle;

    // A handle whose staged file holds "new", or (deferred) one that wrote nothing over a
    // stored object.
    void SetUp() override { make_handle(false); }
    // Replaces the client as well as the handle, so put counts restart at zero and the object is
    // back to "old". The metablock is kept, so its records add up over repeated calls within one
    // test.
    void make_handle(bool deferred) {
        client = FakeObjectClient::make();
        client->create_bucket("mem");
        // "old" and "new" are both three bytes long, matching the size given to the deferred
        // request and to the stub's stat. Size therefore can't tell the versions apart; tests
        // compare data or etags.
        auto old = client->add_object_in("mem", "p/f", "old");
        orvek_fs::upload::StagingContext ctx{client, std::nullopt, std::nullopt, nullptr, {pool.executor(), pool.keepalive()}};
        auto request =
            deferred ? orvek_testing::run(io, StagedUploadRequest::new_deferred_from_existing(ctx, "mem", "p/f", staging.path(), 3, old))
                     : orvek_testing::run(io, StagedUploadRequest::new_empty(ctx, "mem", "p/f", staging.path()));
        // A fatal assertion only leaves this function. Called from SetUp it also makes gtest skip
        // the test body, but after a direct call from a test the body carries on.
        ASSERT_TRUE(request);
        if (!deferred) {
            ASSERT_TRUE(orvek_testing::run(io, (*request)->write(0, orvek_base::as_bytes("new"))));
        }
        auto path = std::make_shared<const orvek_fs::s3::S3Path>(orvek_fs::s3::S3Path::parse_s3_uri("s3://mem/p/").value());
        auto key = ValidKey::root().new_child(ValidName::parse_str("f").value(), InodeKind::File).value();
        // The handle's state takes ownership of the staged request; from here on the upload can
        // reach it only through the handle.
        FileHandleState state{FileHandleState::Write{UploadState{UploadState::Staged{std::move(*request)}}}};
        handle = std::make_shared<FileHandle>(42, S3Location(path, key), std::move(state));
    }
    // A put counts from the moment the client receives it, so one that is paused or delayed is
    // already included.
    std::size_t puts() const { return client->count(Op::PutObjectFromFile); }
    std::string stored_etag() const { return client->object_in("mem", "p/f")->etag.as_str(); }

    PendingUploadHook hook() { return PendingUploadHook(metablock, handle, 9); }

    // Spawns a waiter that stores its outcome.
    std::shared_ptr<std::optional<UploadOutcome>> wait(const PendingUploadHook& h,
                                                       asio::cancellation_slot slot = {}) {
        // Three layers to unwrap: *out is empty while the waiter is unfinished, **out tells
        // success from failure, and ***out is the Lookup, which may be empty even on success.
        auto out = std::make_shared<std::optional<UploadOutcome>>();
        // The lambda captures nothing and takes its arguments by value, so the coroutine frame
        // owns copies. Captures would live in the lambda object, which is gone once wait()
        // returns, before the coroutine has run.
        auto waiter = [](PendingUploadHook h, std::shared_ptr<std::optional<UploadOutcome>> out) -> asio::awaitable<void> {
            *out = co_await h.wait_for_completion();
        };
        // Nothing runs until the loop is driven. Because the completion is detached, a waiter that
        // is cancelled or throws shows up only as an outcome that stays empty.
        asio::co_spawn(io, waiter(h, out), asio::bind_cancellation_slot(slot, asio::detached));
        return out;
    }

    void run() {
        // A loop that ran out of work stays stopped, and running it again would return at once
        // without this restart.
        io.restart();
        // Returns early when no work is left. The limit turns a stuck waiter into a failed
        // assertion instead of a hang.
        io.run_for(2s);
    }
    void poll() {
        io.restart();
        // Runs only handlers that are ready now; it waits for neither timers nor the pool's
        // threads.
        io.poll();
    }
    // Runs the loop until `done` holds (staging I/O completes on other threads).
    template <typename F>
    void run_until(F done) {
        // Up to 2000 rounds of 1 ms, so it gives up after about two seconds.
        for (int i = 0; i < 2000 && !done(); ++i) {
            io.restart();
            io.run_for(1ms);
        }
        ASSERT_TRUE(done());
    }

    // Call this only while the loop is not being driven: the lock is held just for the return
    // expression, not for as long as the caller uses the reference. It throws if the handle is not
    // in the Write state.
    const UploadState& upload_state() {
        return std::get<FileHandleState::Write>(handle->state.try_lock().value()->v).state;
    }
};

}  // namespace

// Creating a hook starts nothing. The inner block destroys it before the loop first runs, so an
// upload could only come from the constructor or destructor.
TEST_F(HookFixture, NobodyWaitingMeansNoUpload) {
    { auto h = hook(); }
    run();
    EXPECT_EQ(puts(), 0u);
    EXPECT_TRUE(metablock->finished.empty());
}

TEST_F(HookFixture, ConcurrentWaitersShareOneUpload) {
    // Holding the put keeps the upload in flight while both waiters are attached, so the count of
    // one below proves sharing rather than lucky timing.
    auto gate = client->pause(Op::PutObjectFromFile);
    auto h = hook();
    auto a = wait(h);
    auto b = wait(h);
    run_until([&] { return gate->waiting() > 0; });
    EXPECT_EQ(puts(), 1u);
    gate->open();
    run();
    ASSERT_TRUE(a->has_value() && b->has_value());
    ASSERT_TRUE(**a && ***a);
    ASSERT_TRUE(**b && ***b);
    EXPECT_EQ((***a)->stat().etag, stored_etag());
    EXPECT_EQ((***b)->stat().etag, stored_etag());
    EXPECT_EQ(client->object_in("mem", "p/f")->data.view(), "new");
    EXPECT_EQ(puts(), 1u);
    EXPECT_EQ(metablock->finished.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<UploadState::Completed>(upload_state().v));

    // A later waiter gets the stored outcome; nothing runs again.
    auto c = wait(h);
    run();
    ASSERT_TRUE(c->has_value() && **c && ***c);
    EXPECT_EQ(puts(), 1u);
    EXPECT_EQ(metablock->finished.size(), 1u);
    EXPECT_NE(h.debug_string().find("Lookup {"), std::string::npos) << "the stored outcome is shown";
}

TEST_F(HookFixture, FailureReachesEveryWaiterAndTheHandle) {
    client->fail_next_service(Op::PutObjectFromFile, 1,
                              orvek_client::object_client::PutObjectError(orvek_client::object_client::PutObjectError::PreconditionFailed));
    auto h = hook();
    auto a = wait(h);
    auto b = wait(h);
    run();
    ASSERT_TRUE(a->has_value() && b->has_value());
    ASSERT_FALSE(**a);
    ASSERT_FALSE(**b);
    const auto& ea = (*a)->error();
    const auto& eb = (*b)->error();
    EXPECT_EQ(ea.kind(), InodeError::Kind::ClientError);
    EXPECT_EQ(ea.to_string(), eb.to_string());
    // Compares the sources themselves and not their text: equal messages could also come from two
    // separate failures.
    EXPECT_EQ(ea.client_source(), eb.client_source());  // one shared chain
    EXPECT_EQ(orvek_base::chain_string(ea),
              "error from ObjectClient: upload error: put request failed: Service error: At least one of the "
              "pre-conditions you specified did not hold");
    EXPECT_EQ(ea.metadata().s3_object_key, "p/f");
    EXPECT_EQ(ea.metadata().s3_bucket_name, "mem");
    // The failed state keeps an errno for later calls on the handle and still owns the staged
    // request, so its file must still exist on disk.
    auto* failed = std::get_if<UploadState::Failed>(&upload_state().v);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->errno_value, EIO);
    ASSERT_NE(failed->retained, nullptr) << "the staged bytes stay with the handle";
    EXPECT_TRUE(std::filesystem::exists(failed->retained->staging_path()));
    // The writer was ended with no new version.
    ASSERT_EQ(metablock->finished.size(), 1u);
    EXPECT_FALSE(metablock->finished[0]);
}

TEST_F(HookFixture, NothingPendingMeansSuccessWithoutLookup) {
    // Swaps the staged request for a finished upload before the hook exists, so the waiter finds
    // nothing to send.
    handle->state.try_lock().value()->v = FileHandleState::Write{UploadState{UploadState::Completed{}}};
    auto h = hook();
    auto a = wait(h);
    run();
    ASSERT_TRUE(a->has_value() && **a);
    EXPECT_FALSE(***a);
    EXPECT_EQ(puts(), 0u);

    // A clean request reports the write unchanged; an orphaned inode discards the upload.
    make_handle(true);
    // The hook is a temporary here; the copy inside the waiter's frame keeps it alive until the
    // outcome is stored.
    auto clean = wait(hook());
    run();
    ASSERT_TRUE(clean->has_value() && **clean && ***clean);
    EXPECT_EQ(metablock->unchanged, 1);

    make_handle(false);
    metablock->orphaned = true;
    auto orphan = wait(hook());
    run();
    ASSERT_TRUE(orphan->has_value() && **orphan);
    // make_handle(false) brought a new client, so this zero covers the orphan case alone. It also
    // shows that the orphan check comes before the put.
    EXPECT_EQ(puts(), 0u);
    EXPECT_FALSE(metablock->finished.back());
}

TEST_F(HookFixture, AbandonedFirstWaiterDoesNotLoseTheOutcome) {
    auto gate = client->pause(Op::PutObjectFromFile);
    auto h = hook();
    asio::cancellation_signal cancel;
    auto first = wait(h, cancel.slot());
    run_until([&] { return gate->waiting() > 0; });
    // Cancels the waiter while the put is still held at the gate. Its coroutine unwinds without
    // assigning an outcome, yet the upload itself must go on.
    cancel.emit(asio::cancellation_type::terminal);
    poll();
    EXPECT_FALSE(first->has_value());  // the first waiter went away

    auto second = wait(h);
    // Lets the second waiter attach before the gate opens, so it joins the running upload instead
    // of reading a stored result.
    poll();
    gate->open();
    run();
    ASSERT_TRUE(second->has_value() && **second && ***second);
    EXPECT_EQ((***second)->stat().etag, stored_etag());
    EXPECT_EQ(puts(), 1u);
    EXPECT_EQ(metablock->finished.size(), 1u);
}

TEST_F(HookFixture, UploadTaskDestroyedGivesFailureNotSuccess) {
    client->set_latency(Op::PutObjectFromFile, 1h);  // a timer of the doomed loop
    auto h = hook();
    {
        // A second loop lets the test destroy the upload's suspended coroutine while the hook, the
        // handle and the fixture's own loop live on.
        asio::io_context doomed;
        asio::cancellation_signal cancel;
        auto waiter = [](PendingUploadHook h) -> asio::awaitable<void> { (void)co_await h.wait_for_completion(); };
        asio::co_spawn(doomed, waiter(h), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
        for (int i = 0; i < 1000 && puts() == 0; ++i) {
            doomed.restart();
            doomed.run_for(1ms);
        }
        ASSERT_EQ(puts(), 1u);
        // Ends the waiter first, so that only the upload task is left when the loop is destroyed.
        cancel.emit(asio::cancellation_type::terminal);
        doomed.poll();
    }  // the run time goes away with the upload in flight
    // This waiter runs on the fixture's loop and must neither hang nor start a second put: the
    // destroyed task has to leave a failure behind in the shared state.
    auto later = wait(h);
    run();
    ASSERT_TRUE(later->has_value());
    ASSERT_FALSE(**later);
    EXPECT_EQ((*later)->error().kind(), InodeError::Kind::ClientError);
    EXPECT_EQ(orvek_base::chain_string((*later)->error()),
              "error from ObjectClient: upload error: the upload task ended before the upload finished");
}

TEST_F(HookFixture, UploadThatThrowsIsAFailureThatIsLogged) {
    auto logs = std::make_shared<orvek_base::log::CaptureSubscriber>();
    orvek_base::log::ScopedSubscriber scoped(logs);
    // Makes is_orphaned throw, which happens before any put. The exception must become an ordinary
    // failure carrying its text, not escape into the loop.
    metablock->throws = true;
    auto h = hook();
    auto a = wait(h);
    run();
    ASSERT_TRUE(a->has_value());
    ASSERT_FALSE(**a);
    EXPECT_EQ(orvek_base::chain_string((*a)->error()),
              "error from ObjectClient: upload error: the upload task failed: staging file vanished");
    auto records = logs->find("task ended with an exception");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, orvek_base::log::Level::Error);
    EXPECT_NE(records[0].field("task")->find("p/f"), std::string::npos) << "names the upload";
}

}  // namespace pending_upload_test
