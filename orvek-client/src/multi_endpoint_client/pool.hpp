#pragma once
// What the pool's operations share: its shared records and the fail-over loop.

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orvek_base/async/mutex.hpp"
#include "orvek_base/async/oneshot.hpp"
#include "orvek_base/async/timer.hpp"
#include "orvek_base/clock.hpp"
#include "orvek_client/multi_endpoint_client.hpp"

namespace orvek_client::multi_endpoint_client {

namespace asio = boost::asio;

struct MultiEndpointS3Client::Endpoints {
    explicit Endpoints(std::vector<ZeltoClient> c) : clients(std::move(c)) {}
    const std::vector<ZeltoClient> clients;
    std::atomic<std::uint64_t> counter{0};
};

// One probe of the extensions and the callers waiting for its answer (extensions.cpp).
struct ProbeRound;

struct MultiEndpointS3Client::Extensions {
    std::array<std::atomic<store_extensions::Offer>, store_extensions::kAll.size()> offers{};  // Unknown
    std::mutex mu;
    std::optional<store_extensions::ProbeSite> site;  // under mu
    // Under mu: per extension, not probed again before then, after a probe that could not tell.
    std::array<std::optional<orvek_base::MonoTime>, store_extensions::kAll.size()> probe_again;
    // Under mu: the probe whose answer is awaited, until it is given (one at a time).
    std::shared_ptr<ProbeRound> round;
    std::vector<std::string> left;  // under mu: probe objects stored and not deleted
};

struct MultiEndpointS3Client::OnlineFlags {
    explicit OnlineFlags(std::size_t n) : flags(n) {
        for (auto& f : flags) f.store(true);
    }
    std::vector<std::atomic<bool>> flags;
};

// The running health checks; the worker thread stops when the last pool copy drops this.
struct HealthCheckRuntime {
    struct Worker;
    std::shared_ptr<Worker> worker;
    // One wake-up per endpoint, in optimistic mode only.
    std::shared_ptr<std::vector<std::unique_ptr<orvek_base::async::Notify>>> notifiers;
    ~HealthCheckRuntime();
};

template <typename T, typename E>
oc::ObjectClientError<E> backend_down() {
    return oc::ObjectClientError<E>(S3RequestError::backend_down());
}

// Lower-case hexadecimal MD5: the entity tag a store gives the bytes of a single PUT.
std::string md5_hex(std::span<const std::uint8_t> data);

// No check of an outcome.
struct NoVerify {};

// One attempt on `client`, raced against the time-out when there is one; nothing when the
// time-out won (the request is then cancelled and dropped).
template <typename R, typename Make>
asio::awaitable<std::optional<R>> attempt_on(Make make, ZeltoClient client, std::optional<Duration> timeout) {
    auto requesting = make(client);
    if (!timeout) co_return co_await std::move(requesting);
    using namespace asio::experimental::awaitable_operators;
    orvek_base::async::MonoTimer timer(co_await asio::this_coro::executor, orvek_base::mono_now() + *timeout);
    auto expiring = timer.async_wait(asio::use_awaitable);
    auto which = co_await (std::move(requesting) || std::move(expiring));
    if (which.index() == 0) co_return std::move(std::get<0>(which));
    co_return std::nullopt;
}

// The fail-over loop of every forwarded operation. `make(ZeltoClient&)` starts the
// operation's request on one endpoint client. When an earlier attempt may have taken effect
// (it timed out or failed on the way) and a later one fails with a service error, `verify`
// (client, error) -> awaitable<optional<T>> checks whether the operation did happen after all.
template <typename T, typename E, typename Make, typename Verify = NoVerify>
oc::Task<T, E> failover(MultiEndpointS3Client pool, Make make, Verify verify = {}) {
    using R = oc::Result<T, E>;
    const std::size_t n = pool.num_endpoints();
    bool may_have_happened = false;
    for (std::size_t attempt = 0; attempt < n; ++attempt) {
        auto chosen = pool.next_client();
        if (!chosen) co_return std::unexpected(backend_down<T, E>());
        const std::size_t index = chosen->first;
        ZeltoClient client = std::move(chosen->second);
        auto trying = attempt_on<R>(make, client, pool.request_timeout());
        std::optional<R> outcome = co_await std::move(trying);
        if (!outcome) {
            pool.mark_timed_out(index);
            may_have_happened = true;
            if (attempt + 1 < n) continue;
            co_return std::unexpected(backend_down<T, E>());
        }
        if (*outcome) co_return std::move(*outcome);
        if (const S3RequestError* c = outcome->error().client_error()) {
            pool.mark_offline_on_error(index, *c);
            if (pool.should_retry(*c) && attempt + 1 < n) {
                may_have_happened = true;
                continue;
            }
            co_return std::move(*outcome);
        }
        if constexpr (!std::is_same_v<Verify, NoVerify>) {
            if (may_have_happened) {
                auto checking = verify(client, outcome->error());
                std::optional<T> done = co_await std::move(checking);
                if (done) co_return std::move(*done);
            }
        }
        co_return std::move(*outcome);
    }
    co_return std::unexpected(backend_down<T, E>());
}

// The operation `op` when the store offers the extension; else (lacking, or not known yet)
// `lacking` (the store's "NotImplemented"), and `op` is never started.
template <typename T, typename E>
oc::Task<T, E> gated(MultiEndpointS3Client pool, store_extensions::Extension extension, E lacking, oc::Task<T, E> op) {
    const bool offered = co_await pool.extension_gate(extension);
    if (!offered) co_return std::unexpected(oc::ObjectClientError<E>(std::move(lacking)));
    co_return co_await std::move(op);
}

}  // namespace orvek_client::multi_endpoint_client
