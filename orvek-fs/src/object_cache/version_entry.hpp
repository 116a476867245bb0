#pragma once
// A version's entry of the local cache, for a reader that needs that version's bytes exactly.

#include <cstdint>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "orvek_base/file.hpp"
#include "orvek_fs/object_cache/object_cache.hpp"

namespace orvek_fs::object_cache {

// The entry of `id` opened read-only, only when it holds the version's `size` bytes: an entry
// of another length is no copy of it. Its length is taken on `blocking`.
boost::asio::awaitable<std::optional<orvek_base::File>> open_version_entry(SharedObjectCache cache, ObjectId id,
                                                                          std::uint64_t size,
                                                                          boost::asio::any_io_executor blocking);

}  // namespace orvek_fs::object_cache
