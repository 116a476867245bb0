#pragma once
// The client's own tasks: how they are spawned, and how one whose result another task awaits
// always hands one over.

#include <string>
#include <variant>

#include "inner.hpp"
#include "orvek_base/runtime.hpp"
#include "orvek_client/zelto_client/errors.hpp"

namespace orvek_client::zelto_client {

// Spawns one of the client's own tasks (a part upload, a part fetch) on a strand of its own
// over `ex`. Its abort is terminal: the HTTP exchange it waits in reads through Beast, which
// lets only terminal cancellation through. Work it would start afterwards checks
// retry::cancellation_requested first.
inline orvek_base::AbortHandle spawn_client_task(const asio::any_io_executor& ex, asio::awaitable<void> task) {
    return orvek_base::spawn_abortable(ex, std::move(task), "a task of the S3 client",
                                       asio::cancellation_type::terminal);
}

// The result of `task`, or InternalError "<what> failed: <exception>" when it throws: a task
// whose result another one waits for must always hand one over, or the waiter never returns.
template <typename T, typename E>
asio::awaitable<object_client::Result<T, E>> result_or_internal(object_client::Task<T, E> task, std::string what) {
    auto outcome = co_await orvek_base::catch_exception(std::move(task));
    if (auto* failure = std::get_if<std::exception_ptr>(&outcome)) {
        orvek_base::log_task_exception(what, *failure);
        co_return std::unexpected(object_client::ObjectClientError<E>(
            S3RequestError::internal_text(what + " failed: " + orvek_base::exception_text(*failure))));
    }
    co_return std::move(std::get<0>(outcome));
}

}  // namespace orvek_client::zelto_client
