#pragma once
// What the management commands share: running one request on a current-thread event loop,
// writing results and notices, and the indented JSON of their --json forms.
//
// For the main thread of a command; nothing here is shared between threads.

#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json_fwd.hpp>

#include "orvek_base/error.hpp"

namespace orvek::cmd_util {

// Declined (false), ran (true), or failed: what a command gives the entry.
using CommandResult = std::expected<bool, orvek_base::ErrorPtr>;

namespace detail {
template <typename T>
boost::asio::awaitable<std::optional<T>> wrap_optional(boost::asio::awaitable<T> task) {
    co_return co_await std::move(task);
}
orvek_base::ErrorPtr exception_error(const std::exception_ptr& e);
}  // namespace detail

// Runs `task` to completion on an event loop of its own, on the calling thread. Work the task
// hands to the blocking pool runs there meanwhile. An exception that ends the task comes back
// as an error.
template <typename T>
std::expected<T, orvek_base::ErrorPtr> block_on(boost::asio::awaitable<std::expected<T, orvek_base::ErrorPtr>> task) {
    boost::asio::io_context io(1);
    auto result = boost::asio::co_spawn(io, detail::wrap_optional(std::move(task)), boost::asio::use_future);
    io.run();
    try {
        return std::move(*result.get());
    } catch (...) {
        return std::unexpected(detail::exception_error(std::current_exception()));
    }
}

// A result on standard output (buffered; the entry flushes it and reports a failed write).
void print(std::string_view text);
// A notice, warning or prompt on standard error, after what standard output holds so far.
void notice(std::string_view text);

// A --json result: two spaces per level, one member per line, then a line feed. Text that is
// not UTF-8 is written with U+FFFD in its place.
std::string json_document(const nlohmann::ordered_json& value);

// Text from the server or the user shown in a text form: C0 controls and DEL as \xNN.
std::string shown(std::string_view text);

// A value as one shell word: unchanged when it is only A-Z a-z 0-9 and %+,-./:=@_, else in
// single quotes with each ' written as '\''.
std::string shell_quote(std::string_view value);

// The error of a command: one message.
orvek_base::ErrorPtr message_error(std::string message);
// `context` (what was being done) in front of the error that made it fail.
orvek_base::ErrorPtr context_error(std::string context, orvek_base::ErrorPtr inner);

}  // namespace orvek::cmd_util
