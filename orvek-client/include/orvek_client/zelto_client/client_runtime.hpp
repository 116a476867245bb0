#pragma once
// The run time an endpoint client owns: an event-loop group of its own (worker threads named
// "orvek-s3") with its pool for blocking work. Copies share it; when the last copy goes the
// group is stopped, even where copies of the group itself are still held elsewhere, and the
// tasks that have not finished are dropped. Safe to use from any thread.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "orvek_base/runtime.hpp"

namespace orvek_client::zelto_client {

class ClientRuntime {
public:
    // A new run time with its own group.
    static ClientRuntime make();

    // Where to spawn a task whose result the caller awaits later.
    boost::asio::any_io_executor handle() const;
    // The pool for blocking work (file reads).
    boost::asio::thread_pool::executor_type blocking_executor() const;
    // Runs `task` to its end, unobserved.
    void spawn_detached(boost::asio::awaitable<void> task) const;
    // The group itself, for the parts that take one.
    const orvek_base::EventLoopGroup& group() const;

    struct Holder;

private:
    explicit ClientRuntime(std::shared_ptr<Holder> h) : holder_(std::move(h)) {}
    std::shared_ptr<Holder> holder_;
};

}  // namespace orvek_client::zelto_client
