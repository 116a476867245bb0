#pragma once
// Blocking work (local file I/O, digests) from a coroutine: the function runs on an executor
// for blocking work and the caller resumes on its own executor with the result. The function
// must not own what keeps that executor alive.

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orvek_base/runtime.hpp"

namespace orvek_fs {

namespace detail {
// co_spawn hands results over through a default-constructed value; results often have none.
template <typename F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> invoke_wrapped(F f) {
    co_return std::optional<std::invoke_result_t<F&>>(f());
}
}  // namespace detail

template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(boost::asio::any_io_executor ex, F f) {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        co_await boost::asio::co_spawn(ex, orvek_base::detail::invoke_as_coroutine(std::move(f)),
                                       orvek_base::await_spawned());
    } else {
        auto out = co_await boost::asio::co_spawn(ex, detail::invoke_wrapped(std::move(f)), orvek_base::await_spawned());
        co_return std::move(*out);
    }
}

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
