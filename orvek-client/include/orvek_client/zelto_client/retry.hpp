#pragma once
// The client retry rule: an operation is run up to `max_attempts` times while it fails with a
// client error that may pass (throttling, a server-side 5xx or 429, a failure that never got
// an HTTP answer), with an exponential delay between attempts. Values are copied freely;
// concurrent operations retry independently.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "orvek_client/object_client/errors.hpp"

namespace orvek_client::zelto_client::retry {

namespace asio = boost::asio;
using Duration = std::chrono::nanoseconds;

struct RetryConfig {
    std::uint32_t max_attempts = 3;  // including the first; at least 1
    Duration base_delay = std::chrono::milliseconds(500);

    // "ORVEK_MAX_ATTEMPTS" (3 when unset or unusable), base delay 500 ms.
    static RetryConfig from_env();
    // base_delay x 2^min(attempt - 1, 6), saturating.
    Duration backoff_delay(std::uint32_t attempt) const noexcept;
};

// The attempt count a setting's text gives: surrounding white space ignored, an optional "+"
// and decimal digits that fit 32 bits; 3 for anything else and for 0.
std::uint32_t max_attempts_from(std::optional<std::string_view> value);

// Throttled, or ResponseError whose status is absent, 429 or at least 500.
bool is_retryable_error(const S3RequestError& e) noexcept;

template <typename T, typename E>
bool is_retryable_result(const std::expected<T, object_client::ObjectClientError<E>>& r) noexcept {
    if (r) return false;
    auto* c = r.error().client_error();
    return c && is_retryable_error(*c);
}

// Waits `d` on the caller's executor, honouring cancellation. Tests install their own
// sleeper (ScopedSleeper) to see the delays without waiting for them.
asio::awaitable<void> sleep_for(Duration d);

using Sleeper = std::function<asio::awaitable<void>(Duration)>;
class ScopedSleeper {
public:
    explicit ScopedSleeper(Sleeper s);
    ~ScopedSleeper();
    ScopedSleeper(const ScopedSleeper&) = delete;
    ScopedSleeper& operator=(const ScopedSleeper&) = delete;

private:
    std::shared_ptr<const Sleeper> previous_;
};

// Whether the calling task was asked to stop (its work that starts later would not notice).
asio::awaitable<bool> cancellation_requested();

// Runs `op()` (each call builds and sends its request afresh) under the rule; the last
// failure is returned unchanged.
template <typename Op, typename Pred>
auto retry(RetryConfig cfg, Op op, Pred retryable) -> std::invoke_result_t<Op&> {
    for (std::uint32_t attempt = 1;; ++attempt) {
        auto result = co_await op();
        if (attempt >= cfg.max_attempts || !retryable(result) || co_await cancellation_requested()) co_return result;
        co_await sleep_for(cfg.backoff_delay(attempt));
    }
}

template <typename Op>
auto retry(RetryConfig cfg, Op op) -> std::invoke_result_t<Op&> {
    using R = typename std::invoke_result_t<Op&>::value_type;
    return retry(cfg, std::move(op), [](const R& r) { return is_retryable_result(r); });
}

}  // namespace orvek_client::zelto_client::retry

namespace orvek_client::zelto_client {
using retry::RetryConfig;
}
