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

#include "metablock_stub.hpp"
#include "orvek_base/async/oneshot.hpp"
#include "orvek_base/log.hpp"
#include "fs/handles.hpp"
#include "orvek_fs/metablock/pending_upload.hpp"

namespace asio = boost::asio;
using namespace orvek_fs_test;
using namespace std::chrono_literals;
using orvek_fs::fs::handles::FileHandle;
using orvek_fs::fs::handles::FileHandleState;
using orvek_fs::fs::handles::UploadState;
using orvek_fs::upload::StagedUploadOutcome;
using orvek_fs::upload::StagedUploadRequest;

namespace {

// Records what the upload hand-off asked of the inode layer.
class RecordingMetablock : public StubMetablock {
public:
    std::vector<std::optional<ETag>> finished;  // etag of each finish_writing
    int unchanged = 0;
    bool orphaned = false;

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
    boost::asio::awaitable<bool> is_orphaned(std::uint64_t) override { co_return orphaned; }
};

// What the staged request answers, and when.
struct Script {
    int calls = 0;
    bool started = false;
    std::optional<orvek_base::ErrorPtr> fail;
    bool nothing_to_upload = false;
    orvek_base::async::Notify gate;  // complete() waits for it when `gated`
    bool gated = false;
    bool hang_on_timer = false;  // waits on a long timer of its own executor instead
    bool throws = false;
};

class ScriptedRequest : public StagedUploadRequest {
public:
    explicit ScriptedRequest(std::shared_ptr<Script> s) : s_(std::move(s)) {}
    asio::awaitable<std::expected<std::optional<StagedUploadOutcome>, orvek_base::ErrorPtr>> complete() override {
        auto s = s_;
        ++s->calls;
        s->started = true;
        if (s->hang_on_timer) {
            asio::steady_timer t(co_await asio::this_coro::executor, 1h);
            co_await t.async_wait(asio::use_awaitable);
        }
        if (s->gated) co_await s->gate.notified();
        if (s->throws) throw std::runtime_error("staging file vanished");
        if (s->fail) co_return std::unexpected(*s->fail);
        if (s->nothing_to_upload) co_return std::optional<StagedUploadOutcome>{};
        StagedUploadOutcome out;
        out.result.etag = ETag::from("\"etag-1\"");
        out.size = 3;
        co_return out;
    }

private:
    std::shared_ptr<Script> s_;
};

struct HookFixture : ::testing::Test {
    asio::io_context io;
    std::shared_ptr<RecordingMetablock> metablock = std::make_shared<RecordingMetablock>();
    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::shared_ptr<FileHandle> handle;

    void SetUp() override {
        script = std::make_shared<Script>();
        auto path = std::make_shared<const orvek_fs::s3::S3Path>(orvek_fs::s3::S3Path::parse_s3_uri("s3://mem/p/").value());
        auto key = ValidKey::root().new_child(ValidName::parse_str("f").value(), InodeKind::File).value();
        FileHandleState state{FileHandleState::Write{UploadState{UploadState::Staged{std::make_unique<ScriptedRequest>(script)}}}};
        handle = std::make_shared<FileHandle>(42, S3Location(path, key), std::move(state));
    }

    PendingUploadHook hook() { return PendingUploadHook(metablock, handle, 9); }

    // Spawns a waiter that stores its outcome.
    std::shared_ptr<std::optional<UploadOutcome>> wait(const PendingUploadHook& h,
                                                       asio::cancellation_slot slot = {}) {
        auto out = std::make_shared<std::optional<UploadOutcome>>();
        auto waiter = [](PendingUploadHook h, std::shared_ptr<std::optional<UploadOutcome>> out) -> asio::awaitable<void> {
            *out = co_await h.wait_for_completion();
        };
        asio::co_spawn(io, waiter(h, out), asio::bind_cancellation_slot(slot, asio::detached));
        return out;
    }

    void run() {
        io.restart();
        io.run_for(2s);
    }
    void poll() {
        io.restart();
        io.poll();
    }

    const UploadState& upload_state() {
        return std::get<FileHandleState::Write>(handle->state.try_lock().value()->v).state;
    }
};

}  // namespace

TEST_F(HookFixture, NobodyWaitingMeansNoUpload) {
    { auto h = hook(); }
    run();
    EXPECT_EQ(script->calls, 0);
    EXPECT_TRUE(metablock->finished.empty());
}

TEST_F(HookFixture, ConcurrentWaitersShareOneUpload) {
    script->gated = true;
    auto h = hook();
    auto a = wait(h);
    auto b = wait(h);
    poll();
    EXPECT_TRUE(script->started);
    script->gate.notify_one();
    run();
    ASSERT_TRUE(a->has_value() && b->has_value());
    ASSERT_TRUE(**a && ***a);
    ASSERT_TRUE(**b && ***b);
    EXPECT_EQ((***a)->stat().etag, "\"etag-1\"");
    EXPECT_EQ((***b)->stat().etag, "\"etag-1\"");
    EXPECT_EQ(script->calls, 1);
    EXPECT_EQ(metablock->finished.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<UploadState::Completed>(upload_state().v));

    // A later waiter gets the stored outcome; nothing runs again.
    auto c = wait(h);
    run();
    ASSERT_TRUE(c->has_value() && **c && ***c);
    EXPECT_EQ(script->calls, 1);
    EXPECT_EQ(metablock->finished.size(), 1u);
    EXPECT_NE(h.debug_string().find("Lookup {"), std::string::npos) << "the stored outcome is shown";
}

TEST_F(HookFixture, FailureReachesEveryWaiterAndTheHandle) {
    script->fail = orvek_base::share_error(orvek_base::MessageError("put request failed"));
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
    EXPECT_EQ(ea.client_source(), eb.client_source());  // one shared chain
    EXPECT_EQ(orvek_base::chain_string(ea), "error from ObjectClient: upload error: put request failed");
    EXPECT_EQ(ea.metadata().s3_object_key, "p/f");
    EXPECT_EQ(ea.metadata().s3_bucket_name, "mem");
    auto* failed = std::get_if<UploadState::Failed>(&upload_state().v);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->errno_value, EIO);
    // The writer was ended with no new version.
    ASSERT_EQ(metablock->finished.size(), 1u);
    EXPECT_FALSE(metablock->finished[0]);
}

TEST_F(HookFixture, NothingPendingMeansSuccessWithoutLookup) {
    handle->state.try_lock().value()->v = FileHandleState::Write{UploadState{UploadState::Completed{}}};
    auto h = hook();
    auto a = wait(h);
    run();
    ASSERT_TRUE(a->has_value() && **a);
    EXPECT_FALSE(***a);
    EXPECT_EQ(script->calls, 0);

    // A clean request reports the write unchanged; an orphaned inode discards the upload.
    SetUp();
    script->nothing_to_upload = true;
    auto clean = wait(hook());
    run();
    ASSERT_TRUE(clean->has_value() && **clean && ***clean);
    EXPECT_EQ(metablock->unchanged, 1);

    SetUp();
    metablock->orphaned = true;
    auto orphan = wait(hook());
    run();
    ASSERT_TRUE(orphan->has_value() && **orphan);
    EXPECT_EQ(script->calls, 0);
    EXPECT_FALSE(metablock->finished.back());
}

TEST_F(HookFixture, AbandonedFirstWaiterDoesNotLoseTheOutcome) {
    script->gated = true;
    auto h = hook();
    asio::cancellation_signal cancel;
    auto first = wait(h, cancel.slot());
    poll();
    ASSERT_TRUE(script->started);
    cancel.emit(asio::cancellation_type::terminal);
    poll();
    EXPECT_FALSE(first->has_value());  // the first waiter went away

    auto second = wait(h);
    poll();
    script->gate.notify_one();
    run();
    ASSERT_TRUE(second->has_value() && **second && ***second);
    EXPECT_EQ((***second)->stat().etag, "\"etag-1\"");
    EXPECT_EQ(script->calls, 1);
    EXPECT_EQ(metablock->finished.size(), 1u);
}

TEST_F(HookFixture, UploadTaskDestroyedGivesFailureNotSuccess) {
    script->hang_on_timer = true;
    auto h = hook();
    {
        asio::io_context doomed;
        asio::cancellation_signal cancel;
        auto waiter = [](PendingUploadHook h) -> asio::awaitable<void> { (void)co_await h.wait_for_completion(); };
        asio::co_spawn(doomed, waiter(h), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
        doomed.poll();
        ASSERT_TRUE(script->started);
        cancel.emit(asio::cancellation_type::terminal);
        doomed.poll();
    }  // the run time goes away with the upload in flight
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
    script->throws = true;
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
