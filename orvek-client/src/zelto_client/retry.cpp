/*
 * Sets how often a request is tried, how long to wait in between and which errors merit another
 * try. sleep_for waits through the process-wide sleeper when a ScopedSleeper has installed one,
 * else on an Asio timer. g_sleeper_mu guards that shared pointer.
 */
#include "orvek_client/zelto_client/retry.hpp"

#include <cstdlib>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orvek_base/parse.hpp"
#include "orvek_base/text.hpp"
#include "zelto/s3/utils.hpp"

namespace orvek_client::zelto_client::retry {

namespace {

constexpr std::uint32_t kDefaultAttempts = 3;

std::mutex g_sleeper_mu;
std::shared_ptr<const Sleeper> g_sleeper;

// The shared copy keeps the sleeper alive through the co_await in sleep_for, after the lock is
// gone.
std::shared_ptr<const Sleeper> installed_sleeper() {
    std::lock_guard lk(g_sleeper_mu);
    return g_sleeper;
}

asio::awaitable<void> timer_sleep(Duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(d);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

// Missing, badly encoded, unparsable or zero values give 3; " 5 " is trimmed and gives 5.
std::uint32_t max_attempts_from(std::optional<std::string_view> value) {
    if (!value || !orvek_base::text::is_valid_utf8(*value)) return kDefaultAttempts;
    auto n = orvek_base::parse::parse_u32(zelto::s3::utils::trim_unicode(*value));
    if (!n || *n == 0) return kDefaultAttempts;
    return *n;
}

RetryConfig RetryConfig::from_env() {
    const char* v = std::getenv("ORVEK_MAX_ATTEMPTS");
    RetryConfig c;
    c.max_attempts = max_attempts_from(v ? std::optional<std::string_view>(v) : std::nullopt);
    return c;
}

// Doubles per attempt up to 64 times the base: 100 ticks give 100 for attempt 1, 400 for 3 and
// 6400 from 7 on. The check before the shift caps a result that would overflow.
Duration RetryConfig::backoff_delay(std::uint32_t attempt) const noexcept {
    std::uint32_t shift = attempt == 0 ? 0 : std::min<std::uint32_t>(attempt - 1, 6);
    auto base = base_delay.count();
    if (base > Duration::max().count() >> shift) return Duration::max();
    return Duration(base << shift);
}

bool is_retryable_error(const S3RequestError& e) noexcept {
    using K = S3RequestError::Kind;
    if (e.kind() == K::Throttled) return true;
    if (e.kind() != K::ResponseError) return false;
    auto code = e.stored_metadata().http_code;
    // A response error without an HTTP code is retried too, like 429 and 5xx.
    return !code || *code >= 500 || *code == 429;
}

asio::awaitable<bool> cancellation_requested() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<void> sleep_for(Duration d) {
    if (auto s = installed_sleeper()) {
        co_await (*s)(d);
        co_return;
    }
    co_await timer_sleep(d);
}

// Scopes must end in reverse order of their creation, since each puts back the sleeper it found.
ScopedSleeper::ScopedSleeper(Sleeper s) {
    auto next = std::make_shared<const Sleeper>(std::move(s));
    std::lock_guard lk(g_sleeper_mu);
    previous_ = std::exchange(g_sleeper, std::move(next));
}

ScopedSleeper::~ScopedSleeper() {
    std::lock_guard lk(g_sleeper_mu);
    g_sleeper = std::move(previous_);
}

}  // namespace orvek_client::zelto_client::retry
