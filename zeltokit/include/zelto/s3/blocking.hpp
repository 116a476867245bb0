#pragma once
// The library's pool for blocking work (file reads, hashing large bodies, name resolution), so
// that such work never stalls an event-loop thread.

#include <exception>
#include <expected>
#include <string>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/system_error.hpp>

#include "orvek_base/runtime.hpp"

namespace zelto::s3 {

namespace asio = boost::asio;

asio::thread_pool& blocking_pool();

// orvek_base::run_blocking on the library's pool, with its failure as the library reports one:
// an exception of `f` or a cancelled task comes back as the text "task panicked" or "task was
// cancelled".
template <typename F>
asio::awaitable<std::expected<std::invoke_result_t<F&>, std::string>> run_on_blocking_pool(F f) {
    using T = std::invoke_result_t<F&>;
    try {
        T v = co_await orvek_base::run_blocking(blocking_pool().get_executor(), std::move(f));
        co_return std::expected<T, std::string>(std::move(v));
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) co_return std::unexpected(std::string("task was cancelled"));
        co_return std::unexpected(std::string("task panicked"));
    } catch (...) {
        co_return std::unexpected(std::string("task panicked"));
    }
}

}  // namespace zelto::s3
