/*
 * Gives the default estimates: both answer none, so a source without figures need not override
 * them.
 */
#include "orvek_fs/hydration/source.hpp"

namespace orvek_fs::hydration {

boost::asio::awaitable<std::optional<std::uint64_t>> HydrationSource::estimated_object_count() {
    co_return std::nullopt;
}

boost::asio::awaitable<std::optional<std::uint64_t>> HydrationSource::estimated_total_size() {
    co_return std::nullopt;
}

}  // namespace orvek_fs::hydration
