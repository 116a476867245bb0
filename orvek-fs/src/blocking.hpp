#pragma once
// Blocking work (local file I/O, digests) from a coroutine: orvek_base::run_blocking onto a
// pool of the filesystem's own; run_blocking_apart for a whole file copied or digested, which
// never runs on a FUSE worker.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "orvek_base/runtime.hpp"

namespace orvek_fs {

using orvek_base::run_blocking;
using orvek_base::run_blocking_apart;

// A pool of threads for blocking work, shared by reference count. Whoever holds the last
// reference must not be one of its threads.
class BlockingPool {
public:
    explicit BlockingPool(std::size_t threads) : pool_(std::make_shared<boost::asio::thread_pool>(threads)) {}
    boost::asio::any_io_executor executor() const { return pool_->get_executor(); }
    // Keeps the threads alive while held.
    std::shared_ptr<void> keepalive() const { return pool_; }

private:
    std::shared_ptr<boost::asio::thread_pool> pool_;
};

}  // namespace orvek_fs
