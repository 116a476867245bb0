#pragma once
// Runs one coroutine to completion on a caller's event loop, together with every task it
// spawns there, for tests and benchmarks. Not for use on a loop that is already running.

#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace orvek_testing {

namespace detail {
// The future of co_spawn needs a default-constructible value; results often are not.
template <typename T>
boost::asio::awaitable<std::optional<T>> wrap_optional(boost::asio::awaitable<T> task) {
    co_return co_await std::move(task);
}
}  // namespace detail

// The task's value, or its exception rethrown.
template <typename T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
    io.restart();
    if constexpr (std::is_void_v<T>) {
        auto f = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
        io.run();
        f.get();
    } else {
        auto f = boost::asio::co_spawn(io, detail::wrap_optional(std::move(task)), boost::asio::use_future);
        io.run();
        return std::move(*f.get());
    }
}

}  // namespace orvek_testing
