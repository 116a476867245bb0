#pragma once
// Where the part tasks of one upload leave their results, in the order they finish, for the
// upload that drains them. Shared (by shared_ptr) between the tasks and the upload; any thread.

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "orvek_base/async/oneshot.hpp"

namespace orvek_client::zelto_client {

template <typename T>
class FinishedParts {
public:
    void push(T result) {
        {
            std::lock_guard lk(mu_);
            results_.push_back(std::move(result));
        }
        ready_.notify_one();
    }

    // The next result, waiting for one. The caller keeps this object alive meanwhile.
    boost::asio::awaitable<T> next() {
        for (;;) {
            std::optional<T> r;
            {
                std::lock_guard lk(mu_);
                if (!results_.empty()) {
                    r = std::move(results_.front());
                    results_.pop_front();
                }
            }
            if (r) co_return std::move(*r);
            co_await ready_.notified();
        }
    }

private:
    std::mutex mu_;
    std::deque<T> results_;
    orvek_base::async::Notify ready_;
};

}  // namespace orvek_client::zelto_client
