#include "lodex/interrupt.hpp"

#include <memory>

#include "orvek_base/async/oneshot.hpp"

namespace lodex {

boost::asio::awaitable<void> interrupted(std::stop_token token) {
    if (token.stop_requested()) co_return;
    auto notify = std::make_shared<orvek_base::async::Notify>();
    // notify_one keeps a permit when the stop comes before the wait starts.
    std::stop_callback on_stop(token, [notify] { notify->notify_one(); });
    co_await notify->notified();
}

}  // namespace lodex
