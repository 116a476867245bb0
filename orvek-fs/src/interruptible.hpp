#pragma once
// Waits that give way to a request's interrupt, for the filesystem's operations and the inode
// layer alike.

#include <optional>
#include <stop_token>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "lodex/interrupt.hpp"

namespace orvek_fs {

// The outcome of `wait`, or none when `interrupt` is stopped first (the wait is then
// cancelled). Only for waits that change nothing before they complete, such as taking a lock.
template <typename T>
boost::asio::awaitable<std::optional<T>> unless_interrupted(boost::asio::awaitable<T> wait, std::stop_token interrupt) {
    if (interrupt.stop_requested()) co_return std::nullopt;
    if (!interrupt.stop_possible()) co_return std::optional<T>(co_await std::move(wait));
    using namespace boost::asio::experimental::awaitable_operators;
    auto which = co_await (std::move(wait) || lodex::interrupted(std::move(interrupt)));
    if (which.index() == 1) co_return std::nullopt;
    co_return std::optional<T>(std::move(std::get<0>(which)));
}
// The same for a wait without a value: false when interrupted.
inline boost::asio::awaitable<bool> unless_interrupted(boost::asio::awaitable<void> wait, std::stop_token interrupt) {
    if (interrupt.stop_requested()) co_return false;
    if (!interrupt.stop_possible()) {
        co_await std::move(wait);
        co_return true;
    }
    using namespace boost::asio::experimental::awaitable_operators;
    auto which = co_await (std::move(wait) || lodex::interrupted(std::move(interrupt)));
    co_return which.index() == 0;
}

}  // namespace orvek_fs
