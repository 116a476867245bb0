#pragma once
// The warm-up ("hydration") of agent memory files: objects pulled from a hydration source are
// downloaded by several workers and written into the local object cache, within a byte budget.
// Best effort: failures are logged and counted, nothing is retried, and `hydrate` never fails.
//
// Each object is fetched with If-Match on the entity tag its bytes are filed under, and only
// a body of exactly the expected size is committed, so an entry never holds another version's
// bytes. The read window of the response is opened to the object's size, so an object larger
// than the client's initial window is fetched whole.
//
// Thread safety: a manager is immutable; `hydrate` may run several times, each run with its
// own counters. The manager may be destroyed while a run it started goes on.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "orvek_base/runtime.hpp"
#include "orvek_client/object_client.hpp"
#include "orvek_fs/hydration/metrics.hpp"
#include "orvek_fs/hydration/source.hpp"
#include "orvek_fs/object_cache/object_cache.hpp"

namespace orvek_fs::hydration {

// The defaults are the values the mount uses.
struct HydrationConfig {
    // Worker tasks; at least 1 (0 counts as 1).
    std::size_t concurrency = 4;
    // Once the sizes of the objects handed to workers add up to this, no more are handed out.
    std::optional<std::uint64_t> max_bytes = 512ULL * 1024 * 1024;
    // Carried only: the cache's own admission decides whether an entry fits.
    double cache_reserve_ratio = 0.1;
    // Time limit of a run; when it passes, no further object is started.
    std::optional<std::chrono::nanoseconds> timeout;
    bool skip_cached = true;
    std::uint64_t min_object_size = 0;
    std::optional<std::uint64_t> max_object_size = 16ULL * 1024 * 1024;
};

enum class HydrateOutcome : std::uint8_t { Cached = 0, Skipped = 1, Filtered = 2 };

struct HydrationResult {
    HydrationMetricsSnapshot metrics;
    // The run ended without error, or with the error of one object only (not after a timeout).
    bool completed = false;
    std::optional<HydrationError> error;
};

class HydrationManager {
public:
    HydrationManager(orvek_client::object_client::SharedObjectClient client, object_cache::SharedObjectCache cache,
                     std::string bucket, HydrationConfig config, orvek_base::Runtime runtime);

    const HydrationConfig& config() const noexcept;
    boost::asio::awaitable<HydrationResult> hydrate(std::unique_ptr<HydrationSource> source) const;
    bool should_hydrate_object(const ObjectToHydrate& object) const;

    // One object, as a worker runs it.
    static boost::asio::awaitable<std::expected<HydrateOutcome, HydrationError>> hydrate_single_object(
        orvek_client::object_client::SharedObjectClient client, object_cache::SharedObjectCache cache,
        std::string bucket, bool skip_cached, std::optional<std::uint64_t> max_object_size, ObjectToHydrate object);

    struct Inner;

private:
    std::shared_ptr<const Inner> inner_;
};

}  // namespace orvek_fs::hydration
