#include "orvek_fs/metablock/pending_upload.hpp"

#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "orvek_base/async/mutex.hpp"
#include "orvek_base/async/oneshot.hpp"
#include "orvek_base/runtime.hpp"
#include "fs/handles.hpp"
#include "orvek_fs/metablock.hpp"
#include "orvek_base/strand.hpp"

namespace orvek_fs::metablock::pending_upload {

namespace asio = boost::asio;

namespace detail {

struct HookState {
    // Waiters queue here while the upload runs, so one of them at a time watches it.
    orvek_base::async::AsyncMutex waiters;
    // Signalled once the upload has settled.
    orvek_base::async::Notify done;

    std::mutex mu;  // guards the fields below; never held across an await
    std::optional<asio::awaitable<UploadOutcome>> upload;  // until started
    bool started = false;
    std::optional<UploadOutcome> result;

    // Named in the failure reported when the upload task dies before the upload settled.
    std::string bucket;
    std::string key;

    void settle(UploadOutcome outcome) {
        {
            std::lock_guard lk(mu);
            if (result) return;
            result = std::move(outcome);
        }
        done.notify_one();
    }
};

}  // namespace detail

namespace {

using detail::HookState;

asio::awaitable<UploadOutcome> upload_task(SharedMetablock metablock, std::shared_ptr<fs::handles::FileHandle> handle,
                                           std::uint64_t ino, S3Location location, std::uint64_t fh) {
    auto state = co_await handle->state.lock();
    if (auto* writer = std::get_if<fs::handles::FileHandleState::Write>(&state->v)) {
        co_return co_await writer->state.complete_pending_upload(std::move(metablock), ino, std::move(location), fh);
    }
    co_return std::optional<Lookup>{};
}

// If the task is destroyed before the upload settled (its run time shut down underneath it),
// the waiters get a failure: never "success, nothing uploaded" for an upload that did not run.
struct SettleIfAbandoned {
    HookState& state;
    ~SettleIfAbandoned() {
        state.settle(std::unexpected(InodeError::upload_error(
            orvek_base::share_error(orvek_base::MessageError("the upload task ended before the upload finished")),
            state.bucket, state.key)));
    }
};

asio::awaitable<void> run_upload(std::shared_ptr<HookState> state, asio::awaitable<UploadOutcome> upload) {
    SettleIfAbandoned guard{*state};
    auto outcome = co_await orvek_base::catch_exception(std::move(upload));
    if (auto* failure = std::get_if<std::exception_ptr>(&outcome)) {
        // A failed upload, never a silent one: the waiters get an error naming the exception.
        orvek_base::log_task_exception("uploading " + state->key + " at close", *failure);
        state->settle(std::unexpected(InodeError::upload_error(
            orvek_base::share_error(orvek_base::MessageError("the upload task failed: " +
                                                             orvek_base::exception_text(*failure))),
            state->bucket, state->key)));
        co_return;
    }
    state->settle(std::move(std::get<0>(outcome)));
}

}  // namespace

PendingUploadHook::PendingUploadHook(std::shared_ptr<Metablock> metablock,
                                     std::shared_ptr<fs::handles::FileHandle> handle, std::uint64_t fh)
    : state_(std::make_shared<HookState>()) {
    auto ino = handle->ino;
    auto location = handle->location;
    state_->bucket = location.bucket_name();
    state_->key = location.full_key().as_str();
    state_->upload.emplace(upload_task(std::move(metablock), std::move(handle), ino, std::move(location), fh));
}

asio::awaitable<UploadOutcome> PendingUploadHook::wait_for_completion() const {
    auto state = state_;
    auto queued = co_await state->waiters.lock();
    std::optional<asio::awaitable<UploadOutcome>> to_start;
    {
        std::lock_guard lk(state->mu);
        if (state->result) co_return *state->result;
        if (!state->started) {
            state->started = true;
            to_start = std::move(state->upload);
            state->upload.reset();
        }
    }
    if (to_start) {
        // A task of its own, untouched by this waiter's cancellation.
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(orvek_base::task_strand(ex), run_upload(state, std::move(*to_start)), orvek_base::LogIfFailed{"uploading at close"});
    }
    co_await state->done.notified();
    std::lock_guard lk(state->mu);
    co_return *state->result;
}

std::string PendingUploadHook::debug_string() const {
    std::lock_guard lk(state_->mu);
    // Not settled yet; failed with an error; done without new attributes; done with them.
    std::string result = "pending";
    if (state_->result) {
        if (!state_->result->has_value()) result = "failed: " + state_->result->error().debug_string();
        else if (!state_->result->value()) result = "done, no lookup";
        else result = fmt::format("done: {}", *state_->result->value());
    }
    return "PendingUploadHookState { result: " + result + " }";
}

}  // namespace orvek_fs::metablock::pending_upload
