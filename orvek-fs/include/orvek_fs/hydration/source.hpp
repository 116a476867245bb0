#pragma once
// What the warm-up of agent memory files fetches: a hydration source produces, on request, a
// stream of objects to warm up (or errors, which the warm-up counts and skips).
//
// Thread safety: a source and its streams may move between threads but are pulled by one
// consumer at a time. A stream may refer to its source, which must outlive it.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "orvek_client/object_client.hpp"
#include "orvek_fs/hydration/error.hpp"

namespace orvek_fs::hydration {

using DateTime = orvek_client::object_client::DateTime;

enum class HydrationPriority : std::uint8_t { Low = 0, Medium = 1, High = 2, Critical = 3 };

struct ObjectToHydrate {
    // Full object key in the bucket.
    std::string key;
    // Size in bytes as the source states it.
    std::uint64_t size = 0;
    // The version to cache; absent: the warm-up asks the store.
    std::optional<std::string> etag;
    std::optional<DateTime> last_access;
    std::optional<DateTime> last_modified;
    HydrationPriority priority = HydrationPriority::Medium;

    friend bool operator==(const ObjectToHydrate&, const ObjectToHydrate&) = default;
};

using HydrationItem = std::expected<ObjectToHydrate, HydrationError>;

class HydrationStream {
public:
    virtual ~HydrationStream() = default;
    // The next object or error; nullopt at the end.
    virtual boost::asio::awaitable<std::optional<HydrationItem>> next() = 0;
};

class HydrationSource {
public:
    virtual ~HydrationSource() = default;
    virtual boost::asio::awaitable<std::expected<std::unique_ptr<HydrationStream>, HydrationError>>
    get_objects_to_hydrate() = 0;
    // The kind of source ("prefix", "manifest", "composite").
    virtual std::string_view name() const = 0;
    // Estimates, when the source knows them; none by default.
    virtual boost::asio::awaitable<std::optional<std::uint64_t>> estimated_object_count();
    virtual boost::asio::awaitable<std::optional<std::uint64_t>> estimated_total_size();
};

}  // namespace orvek_fs::hydration
