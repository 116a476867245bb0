/*
 * Warms an object cache ahead of use. A run pulls objects from a source, drops those outside the
 * size limits, and hands the rest to a bounded number of workers, which download each object and
 * commit it to the cache. One run shares its metrics and a stop flag between the discovery loop,
 * the workers and an optional timer. The flag is looked at between objects, so a download under
 * way is finished, and the run waits for its workers before it reports.
 */
#include "orvek_fs/hydration/manager.hpp"

#include <algorithm>
#include <atomic>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "orvek_fs/checksums.hpp"
#include "orvek_base/async/mutex.hpp"
#include "orvek_base/log.hpp"

namespace orvek_fs::hydration {

namespace asio = boost::asio;
namespace oc = orvek_client::object_client;
using orvek_base::log::Display;
using Outcome = std::expected<HydrateOutcome, HydrationError>;

// Shared by the manager, its runs and their workers through a pointer to const, so a run can go on
// after the manager is gone.
struct HydrationManager::Inner {
    oc::SharedObjectClient client;
    object_cache::SharedObjectCache cache;
    std::string bucket;
    HydrationConfig config;
    orvek_base::Runtime runtime;
};

namespace {

constexpr std::string_view kTarget = "orvek_fs::hydration::manager";
using Cancelled = std::shared_ptr<std::atomic<bool>>;
using Inner = HydrationManager::Inner;

// A concurrency of 0 becomes 1; with no slots the first acquire would never be granted.
std::size_t worker_count(const HydrationConfig& c) { return std::max<std::size_t>(c.concurrency, 1); }

// Both limits are inclusive: with a minimum of 10 and a maximum of 100, sizes 10 and 100 pass
// while 9 and 101 do not. It judges the size the source stated.
bool should_hydrate(const HydrationConfig& c, const ObjectToHydrate& o) {
    if (o.size < c.min_object_size) return false;
    return !c.max_object_size || o.size <= *c.max_object_size;
}

// Gives plain words for the service errors named here; anything else falls through to the client's
// own text.
std::string get_failure_text(const oc::ObjectClientError<oc::GetObjectError>& e) {
    if (const auto* s = e.service_error()) {
        switch (s->kind()) {
            case oc::GetObjectError::NoSuchBucket:
                return "bucket not found";
            case oc::GetObjectError::NoSuchKey:
                return "object not found";
            case oc::GetObjectError::PreconditionFailed:
                return "object changed since its entity tag was read";
        }
    }
    return e.to_string();
}

// Logs and counts the result of one object, by the size its source stated.
void record(HydrationMetrics& metrics, const ObjectToHydrate& object, const Outcome& outcome) {
    if (!outcome) {
        ORVEK_WARN(kTarget, "Failed to cache object", {{"key", object.key}, {"error", Display{outcome.error().to_string()}}});
        metrics.record_failed(object.size);
        return;
    }
    switch (*outcome) {
        case HydrateOutcome::Cached:
            ORVEK_DEBUG(kTarget, "Object cached", {{"key", object.key}, {"size", object.size}});
            metrics.record_cached(object.size);
            break;
        case HydrateOutcome::Skipped:
            ORVEK_DEBUG(kTarget, "Object skipped (already cached)", {{"key", object.key}});
            metrics.record_skipped(object.size);
            break;
        // Arises when the source gave no entity tag and the size from the HEAD request exceeds the
        // maximum, although the stated size had passed.
        case HydrateOutcome::Filtered:
            ORVEK_DEBUG(kTarget, "Object filtered (exceeds max object size)", {{"key", object.key}});
            metrics.record_filtered();
            break;
    }
}

// One object on a worker; the permit keeps its place among the `concurrency` workers.
asio::awaitable<void> worker(std::shared_ptr<const Inner> inner, std::shared_ptr<HydrationMetrics> metrics,
                             Cancelled cancelled, ObjectToHydrate object,
                             [[maybe_unused]] orvek_base::async::AsyncSemaphore::Permit permit) {
    // An object dropped here was counted as discovered but gets no result in the metrics.
    // Returning frees the slot.
    if (cancelled->load()) co_return;
    const auto& c = inner->config;
    // The object is passed as a copy, because its key and stated size are still needed for the
    // record.
    auto outcome = co_await HydrationManager::hydrate_single_object(inner->client, inner->cache, inner->bucket,
                                                                    c.skip_cached, c.max_object_size, object);
    record(*metrics, object, outcome);
}

asio::awaitable<std::expected<void, HydrationError>> run_hydration(std::shared_ptr<const Inner> inner,
                                                                   std::shared_ptr<HydrationSource> source,
                                                                   std::shared_ptr<HydrationMetrics> metrics,
                                                                   Cancelled cancelled) {
    auto stream = co_await source->get_objects_to_hydrate();
    // A source that cannot start its listing fails the whole run, whereas a bad item later on is
    // counted and passed over.
    if (!stream) {
        metrics->record_source_error();
        co_return std::unexpected(std::move(stream.error()));
    }
    const auto& c = inner->config;
    const std::size_t workers = worker_count(c);
    auto slots = std::make_shared<orvek_base::async::AsyncSemaphore>(workers);
    std::uint64_t total_bytes_hydrated = 0;
    while (!cancelled->load()) {
        auto item = co_await (*stream)->next();
        if (!item) {
            ORVEK_DEBUG(kTarget, "Source exhausted");
            break;
        }
        if (!*item) {
            ORVEK_WARN(kTarget, "Error getting object from source", {{"error", Display{item->error().to_string()}}});
            metrics->record_source_error();
            continue;
        }
        metrics->record_discovered();
        // Tested before the object's size is added, so the object that crosses the limit is still
        // fetched. With a limit of 100 and objects of 60, 60 and 10, the first two start, the
        // total is 120, and the third ends the loop.
        if (c.max_bytes && total_bytes_hydrated >= *c.max_bytes) {
            ORVEK_DEBUG(kTarget, "Reached max_bytes limit, stopping hydration",
                        {{"total_bytes_hydrated", total_bytes_hydrated}, {"max_bytes", *c.max_bytes}});
            break;
        }
        if (!should_hydrate(c, **item)) {
            metrics->record_filtered();
            continue;
        }
        // Counts the stated size when the object is handed out, so one that is later skipped or
        // fails uses up the budget too.
        total_bytes_hydrated += (*item)->size;
        // Waits for a free slot, which also keeps the loop from reading the source far ahead of
        // the workers. The permit moves into the worker and is held until it ends.
        auto permit = co_await slots->acquire(1);
        auto task = worker(inner, metrics, cancelled, std::move(**item), std::move(permit));
        if (!inner->runtime.spawn(std::move(task), "warming an agent memory file into the cache")) break;
    }
    // Every worker holds a slot until its object is done.
    auto all = co_await slots->acquire(workers);
    // Failures of single objects do not fail the run; they show in the metrics. The source running
    // dry, the byte limit and the stop flag all end here.
    co_return std::expected<void, HydrationError>{};
}

// Raises the stop flag once the time is up. It does not break off downloads, so a run can last
// longer than its timeout.
asio::awaitable<void> timeout_watch(std::chrono::nanoseconds timeout, std::shared_ptr<HydrationMetrics> metrics,
                                    Cancelled cancelled) {
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    co_await timer.async_wait(asio::use_awaitable);
    ORVEK_WARN(kTarget, "Hydration timed out", {{"elapsed", Display{duration_text(metrics->elapsed())}}});
    cancelled->store(true);
}

asio::awaitable<HydrationResult> hydrate_run(std::shared_ptr<const Inner> inner,
                                             std::shared_ptr<HydrationSource> source) {
    auto metrics = std::make_shared<HydrationMetrics>();
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    // Whatever ends this run (also its cancellation) stops the workers before their next object.
    struct StopWorkers {
        Cancelled flag;
        // Set after run_hydration has returned, when no worker is left to stop.
        bool done = false;
        ~StopWorkers() {
            if (!done) flag->store(true);
        }
    } stop{cancelled};
    ORVEK_INFO(kTarget, "Starting cache hydration",
               {{"source", std::string(source->name())}, {"concurrency", inner->config.concurrency}});
    if (auto n = co_await source->estimated_object_count()) metrics->set_estimated_total_objects(*n);
    if (auto n = co_await source->estimated_total_size()) metrics->set_estimated_total_bytes(*n);

    // Holds nothing when no timeout is configured; otherwise it ends the timer with the run.
    orvek_base::ScopedTask watch;
    if (inner->config.timeout) {
        const asio::any_io_executor ex = co_await asio::this_coro::executor;
        watch = orvek_base::ScopedTask(
            orvek_base::spawn_abortable(ex, timeout_watch(*inner->config.timeout, metrics, cancelled),
                                        "timing the warm-up of agent memory files"));
    }
    auto run = co_await run_hydration(inner, source, metrics, cancelled);
    // Drops the timer before the flag is read, so that a run that is over is not called late.
    watch = orvek_base::ScopedTask();
    // At this point only the timer can have set the flag, as StopWorkers acts on leaving the
    // scope. A timeout during the wait for the last workers counts too.
    const bool timed_out = cancelled->load();
    stop.done = true;

    HydrationResult result;
    result.metrics = metrics->snapshot();
    // A recoverable error still counts as completed, so a result can be completed and carry an
    // error at once.
    result.completed = !timed_out && (run.has_value() || run.error().is_recoverable());
    if (!run) result.error = std::move(run.error());
    const auto& m = result.metrics;
    ORVEK_INFO(kTarget, "Hydration finished",
               {{"objects_cached", m.objects_cached},
                {"objects_skipped", m.objects_skipped},
                {"objects_failed", m.objects_failed},
                {"source_errors", m.source_errors},
                {"bytes_cached", m.bytes_cached},
                {"elapsed", Display{duration_text(m.elapsed)}},
                {"completed", result.completed}});
    co_return result;
}

}  // namespace

HydrationManager::HydrationManager(oc::SharedObjectClient client, object_cache::SharedObjectCache cache,
                                   std::string bucket, HydrationConfig config, orvek_base::Runtime runtime)
    : inner_(std::make_shared<const Inner>(
          Inner{std::move(client), std::move(cache), std::move(bucket), config, std::move(runtime)})) {}

const HydrationConfig& HydrationManager::config() const noexcept { return inner_->config; }

// Hands the run its own share of the state and of the source, so neither depends on the manager
// living on.
asio::awaitable<HydrationResult> HydrationManager::hydrate(std::unique_ptr<HydrationSource> source) const {
    return hydrate_run(inner_, std::shared_ptr<HydrationSource>(std::move(source)));
}

// Applies the size limits alone; the byte budget and what is already cached play no part.
bool HydrationManager::should_hydrate_object(const ObjectToHydrate& object) const {
    return should_hydrate(inner_->config, object);
}

// Settles the version and size, leaves early if the object is too large or already cached, then
// streams the body into a cache entry that is committed only when complete. The parameters are
// taken by value so that they live in the coroutine's frame across its waits.
asio::awaitable<Outcome> HydrationManager::hydrate_single_object(oc::SharedObjectClient client,
                                                                 object_cache::SharedObjectCache cache,
                                                                 std::string bucket, bool skip_cached,
                                                                 std::optional<std::uint64_t> max_object_size,
                                                                 ObjectToHydrate object) {
    const std::string& key = object.key;
    oc::ETag etag;
    std::uint64_t size = 0;
    // With an entity tag from the source, its stated size is used and the HEAD request is saved.
    // Without one, both come from the HEAD, so that they describe the same version.
    if (object.etag) {
        etag = oc::ETag::from(*object.etag);
        size = object.size;
    } else {
        auto head = co_await client->head_object(bucket, key, oc::HeadObjectParams{});
        if (!head) co_return std::unexpected(HydrationError::fetch_failed(key, "HEAD failed: " + head.error().to_string()));
        etag = head->etag;
        size = head->size;
    }
    if (max_object_size && size > *max_object_size) co_return HydrateOutcome::Filtered;
    const ObjectId id(key, etag);
    if (skip_cached && co_await cache->contains(id)) co_return HydrateOutcome::Skipped;

    // Only the version named by `etag` may be filed under it.
    oc::GetObjectParams params;
    params.if_match = etag;
    auto response = co_await client->get_object(bucket, key, std::move(params));
    // An object replaced since its tag was read fails the if_match condition and ends here.
    if (!response) co_return std::unexpected(HydrationError::fetch_failed(key, get_failure_text(response.error())));
    // The whole object in one go, however large the client's initial read window is.
    if (auto window = (*response)->backpressure_handle(); window && size > 0) window->ensure_read_window(size);

    auto handle = co_await cache->begin_put(id, size);
    if (!handle) co_return std::unexpected(HydrationError::cache_failed(key, "begin_put: " + handle.error().to_string()));
    // The cache gave no handle to write to, which is no error: the object counts as skipped.
    if (!*handle) co_return HydrateOutcome::Skipped;

    // Both the bytes written so far and the offset the next part must have. It never exceeds
    // `size`, so the subtraction below cannot wrap.
    std::uint64_t received = 0;
    for (;;) {
        auto item = co_await (*response)->next();
        if (!item) break;
        if (!*item) co_return std::unexpected(HydrationError::fetch_failed(key, "stream error: " + item->error().to_string()));
        const oc::GetBodyPart& part = **item;
        // Parts must follow one another without gap or overlap. With a size of 10 and 6 received,
        // a part of 4 bytes at offset 6 fits; 5 bytes there, or a part at offset 8, is refused.
        if (part.offset != received || part.data.size() > size - received) {
            co_return std::unexpected(HydrationError::fetch_failed(
                key, fmt::format("stream error: body part of {} bytes at offset {} does not fit the {} bytes expected",
                                 part.data.size(), part.offset, size)));
        }
        auto written = co_await (*handle)->write_at(part.offset, part.data.span());
        if (!written) co_return std::unexpected(HydrationError::cache_failed(key, "cache write error: " + written.error().to_string()));
        received += part.data.size();
    }
    // A body that stops early, say after 8 of 10 bytes, must not be committed as the whole object.
    // An empty object passes with 0 of 0.
    if (received != size) {
        co_return std::unexpected(
            HydrationError::fetch_failed(key, fmt::format("body ended after {} of {} bytes", received, size)));
    }
    auto committed = co_await (*handle)->commit();
    if (!committed) co_return std::unexpected(HydrationError::cache_failed(key, "commit: " + committed.error().to_string()));
    co_return HydrateOutcome::Cached;
}

}  // namespace orvek_fs::hydration
