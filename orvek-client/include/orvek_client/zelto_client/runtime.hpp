#pragma once
// The S3 client's own run time: worker threads named "orvek-s3" (one per processor) and a pool
// for blocking work. Copies of a group share it; the last copy stops it and drops the tasks
// that have not finished. Safe to use from any thread.

#include <expected>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "orvek_base/runtime.hpp"

namespace orvek_client::zelto_client::runtime {

class EventLoopGroup {
public:
    // A new group with its own run time.
    static EventLoopGroup make();

    // Where to spawn a task whose result the caller awaits later.
    boost::asio::any_io_executor handle() const;
    // The pool for blocking work (file reads).
    boost::asio::thread_pool::executor_type blocking_executor() const;
    // Runs `task` to its end, unobserved.
    void spawn_detached(boost::asio::awaitable<void> task) const;
    // The generic spawning interface: always accepted while a handle exists.
    std::expected<void, orvek_base::SpawnError> spawn_obj(boost::asio::awaitable<void> task) const;
    // Always ready.
    bool status() const noexcept { return true; }
    // As a filesystem run time.
    orvek_base::Runtime as_runtime() const;
    // The group itself, for the parts that take one.
    const orvek_base::EventLoopGroup& base_group() const;

    struct RuntimeHolder;

private:
    explicit EventLoopGroup(std::shared_ptr<RuntimeHolder> h) : holder_(std::move(h)) {}
    std::shared_ptr<RuntimeHolder> holder_;
};

}  // namespace orvek_client::zelto_client::runtime
