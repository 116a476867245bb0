#pragma once
// The library's pool for blocking work (file reads, hashing large bodies, name resolution), so
// that such work never stalls an event-loop thread.

#include <exception>
#include <expected>
#include <string>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orvek_base/runtime.hpp"

namespace zelto::s3 {

namespace asio = boost::asio;

asio::thread_pool& blocking_pool();

// Runs `f` on the blocking pool; the caller resumes on its own executor. An exception of `f`
// or a cancelled task comes back as the text "task panicked" or "task was cancelled".
template <typename F>
asio::awaitable<std::expected<std::invoke_result_t<F&>, std::string>> run_blocking(F f) {
    using T = std::invoke_result_t<F&>;
    try {
        T v = co_await asio::co_spawn(blocking_pool().get_executor(), orvek_base::detail::invoke_as_coroutine(std::move(f)),
                                      orvek_base::await_spawned());
        co_return std::expected<T, std::string>(std::move(v));
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) co_return std::unexpected(std::string("task was cancelled"));
        co_return std::unexpected(std::string("task panicked"));
    } catch (...) {
        co_return std::unexpected(std::string("task panicked"));
    }
}

}  // namespace zelto::s3
