// Endpoint health checks: one probe per endpoint on the "health-check-worker" thread.

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "orvek_base/log.hpp"
#include "pool.hpp"
#include "zelto/http/client.hpp"

namespace orvek_client::multi_endpoint_client {

// One single-thread run time on its own thread; stopped and joined when dropped.
struct HealthCheckRuntime::Worker {
    // Declared first so that it is destroyed last: the work guard, the signals and the thread all
    // go before the context they refer to.
    asio::io_context io{1};
    // Keeps io.run() from returning when nothing is queued, for instance while all the probes
    // sleep on their wake-up signals.
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    // One per probe: cancelling ends a probe's frame on the worker thread, also one that
    // waits on its wake-up signal (which no run time would otherwise destroy).
    std::vector<std::unique_ptr<asio::cancellation_signal>> signals;
    // Assigned by start_health_checks only after all probes are spawned; until then nothing runs
    // `io`, so `signals` is filled without a lock.
    std::thread thread;

    // Blocks until the worker thread has ended, so it must not run on that thread. A Probe
    // therefore holds the flags and notifiers, but no share of the runtime.
    ~Worker() {
        // The signals are emitted on the worker thread because a cancellation signal must not be
        // used while the probe tied to it runs on another thread.
        asio::post(io, [this] {
            for (auto& s : signals) s->emit(asio::cancellation_type::terminal);
            // Stop once the cancelled probes have had their turn.
            asio::post(io, [this] { asio::post(io, [this] { io.stop(); }); });
        });
        // The handler above is already queued, so run() cannot return for lack of work before it
        // has run.
        work.reset();
        if (thread.joinable()) thread.join();
    }
};

// The notifiers member goes before the worker, yet sleeping probes keep a valid Notify, because
// each Probe holds its own share of the vector.
HealthCheckRuntime::~HealthCheckRuntime() = default;

namespace {

struct Probe {
    // Position of the endpoint in the pool's clients, in `flags` and in `notifiers` alike.
    std::size_t index = 0;
    std::string base_url;
    std::string url;
    zelto::http::HttpClient client;
    Duration interval{};
    std::shared_ptr<MultiEndpointS3Client::OnlineFlags> online;
    // Null outside optimistic mode; the probe then runs on its timer alone.
    std::shared_ptr<std::vector<std::unique_ptr<orvek_base::async::Notify>>> notifiers;
};

// Unreachable takes an endpoint offline at once, while Unhealthy, an answer outside 200 to 299,
// has to come three times in a row.
enum class Outcome : std::uint8_t { Healthy, Unreachable, Unhealthy };

// Borrows the Probe from run_probe's frame, which stays alive because run_probe awaits the result.
asio::awaitable<Outcome> probe_once(const Probe& p) {
    zelto::http::Request req;
    req.method = "GET";
    req.url = p.url;
    auto sending = p.client.send(std::move(req));
    auto answer = co_await std::move(sending);
    if (!answer) co_return Outcome::Unreachable;
    const auto status = answer->status();
    co_return status >= 200 && status <= 299 ? Outcome::Healthy : Outcome::Unhealthy;
}

// Takes the Probe by value so that the coroutine frame owns it after the spawning loop has gone
// on. The loop has no exit of its own: it ends by cancellation or an exception.
asio::awaitable<void> run_probe(Probe p) {
    using orvek_base::async::MonoTimer;
    MonoTimer timer(co_await asio::this_coro::executor);
    const auto start = orvek_base::mono_now();
    // The first probe comes one full interval after the start; until then the flag keeps its
    // initial true.
    auto next = start + p.interval;
    std::uint32_t consecutive_unhealthy = 0;
    std::atomic<bool>& flag = p.online->flags[p.index];
    for (;;) {
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
        // Ticks missed while a probe or a wait ran long are skipped, not made up.
        const auto now = orvek_base::mono_now();
        next += p.interval;
        // With start 0, a 5 s interval and a tick due at 10 that is handled at 23, `next` is first
        // 15, which has passed, so it becomes 5 * (23 / 5 + 1) = 25. The division needs a non-zero
        // interval.
        if (next <= now) next = start + p.interval * ((now - start) / p.interval + 1);

        auto probing = probe_once(p);
        const Outcome outcome = co_await std::move(probing);
        if (outcome == Outcome::Healthy) {
            consecutive_unhealthy = 0;
            if (!flag.exchange(true)) ORVEK_INFO(TARGET, fmt::format("endpoint {} is back online", p.base_url));
            // Optimistic: sleep until a request failure wakes this probe.
            if (p.notifiers) co_await p.notifiers->at(p.index)->async_wait(asio::use_awaitable);
            // After a long sleep `next` lies in the past, so the timer expires at once and the
            // woken probe checks the endpoint without waiting another interval.
            continue;
        }
        ++consecutive_unhealthy;
        // Answers of 503, 503, 200, 503 leave the endpoint online, as the 200 resets the count; a
        // third 503 in a row takes it out.
        if (outcome == Outcome::Unreachable || consecutive_unhealthy >= 3) {
            if (flag.exchange(false))
                ORVEK_WARN(TARGET, fmt::format("endpoint {} is now offline (health check failed)", p.base_url));
        }
    }
}

}  // namespace

std::expected<void, tls_options::TlsSetupError> MultiEndpointS3Client::start_health_checks(
    std::vector<std::string> base_urls, std::string health_path, Duration interval, Duration timeout, bool optimistic,
    const TlsOptions& tls) {
    // Probes, flags and clients are matched by index alone, so a list of another length would tie
    // URLs to the wrong endpoints.
    if (base_urls.size() != num_endpoints()) {
        std::fputs("base_urls length must match number of clients\n", stderr);
        std::abort();
    }
    struct Prepared {
        std::string url;
        zelto::http::HttpClient client;
    };
    // Every client is built before any member is touched, so an error return leaves the pool as it
    // was, without health checks.
    std::vector<Prepared> prepared;
    for (const auto& base : base_urls) {
        zelto::http::HttpClientBuilder builder;
        builder.timeout(std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
        auto url = tls.endpoint_client(base, builder);
        if (!url) return std::unexpected(std::move(url.error()));
        auto client = builder.build();
        if (!client)
            return std::unexpected(tls_options::TlsSetupError(tls_options::TlsSetupError::Kind::Transport,
                                                              client.error().to_string()));
        prepared.push_back({health_probe_url(*url, health_path), std::move(*client)});
    }
    // A zero interval would spin: the settings refuse it, and the probes never run with one.
    if (interval <= Duration::zero()) interval = std::chrono::seconds(1);

    // From here on next_client skips endpoints whose flag is false; all flags start as true.
    online_ = std::make_shared<OnlineFlags>(num_endpoints());
    auto rt = std::make_shared<HealthCheckRuntime>();
    if (optimistic) {
        rt->notifiers = std::make_shared<std::vector<std::unique_ptr<orvek_base::async::Notify>>>();
        for (std::size_t i = 0; i < num_endpoints(); ++i)
            rt->notifiers->push_back(std::make_unique<orvek_base::async::Notify>());
    }
    rt->worker = std::make_shared<HealthCheckRuntime::Worker>();
    for (std::size_t i = 0; i < prepared.size(); ++i) {
        Probe p{i, base_urls[i], std::move(prepared[i].url), std::move(prepared[i].client), interval, online_,
                rt->notifiers};
        // The signal lives on the heap, so its slot stays valid when the vector grows.
        auto& signal = rt->worker->signals.emplace_back(std::make_unique<asio::cancellation_signal>());
        asio::co_spawn(rt->worker->io, run_probe(std::move(p)), asio::bind_cancellation_slot(signal->slot(), asio::detached));
    }
    // A plain pointer, because a shared one held by the thread would keep Worker alive and its
    // destructor would never get to stop that thread.
    auto* io = &rt->worker->io;
    try {
        rt->worker->thread = std::thread([io] {
            // "health-check-worker", as far as the kernel's 15 characters go.
            pthread_setname_np(pthread_self(), std::string("health-check-worker").substr(0, 15).c_str());
            // An exception leaving the thread function would terminate the process; caught here,
            // it ends the probing instead.
            try {
                io->run();
            } catch (...) {
            }
        });
    } catch (const std::system_error&) {
        std::fputs("failed to spawn health check worker thread\n", stderr);
        std::abort();
    }
    health_check_runtime_ = std::move(rt);
    return {};
}

}  // namespace orvek_client::multi_endpoint_client
