/*
 * Gives a reader a cached copy of an object version, or nothing when the cache cannot supply one
 * of the right length. The entry is opened first and its length is taken from the open file, so
 * the check applies to the very file that is returned.
 */
#include "object_cache/version_entry.hpp"

#include <memory>
#include <utility>

#include "orvek_base/log.hpp"
#include "orvek_base/runtime.hpp"

namespace orvek_fs::object_cache {

namespace {
constexpr std::string_view kEntryTarget = "orvek_fs::object_cache";
}  // namespace

boost::asio::awaitable<std::optional<orvek_base::File>> open_version_entry(SharedObjectCache cache, ObjectId id,
                                                                          std::uint64_t size,
                                                                          boost::asio::any_io_executor blocking) {
    if (!cache) co_return std::nullopt;
    auto file = co_await cache->open_local(id);
    if (!file) co_return std::nullopt;
    // Shared ownership keeps the file open for the blocking job even if this coroutine is
    // destroyed while the job runs.
    auto shared = std::make_shared<orvek_base::File>(std::move(*file));
    auto job = [shared] { return shared->size(); };
    auto len = co_await orvek_base::run_blocking(std::move(blocking), std::move(job));
    if (!len) {
        ORVEK_WARN(kEntryTarget, "local entry stat failed; ignoring it",
                   {{"key", id.key()}, {"e", orvek_base::log::Display{len.error().message()}}});
        co_return std::nullopt;
    }
    if (*len != size) {
        ORVEK_WARN(kEntryTarget, "local entry is not the object's length; ignoring it",
                   {{"key", id.key()}, {"len", *len}, {"expected", size}});
        co_return std::nullopt;
    }
    // The file leaves the shared holder here, so the caller becomes its owner.
    co_return orvek_base::File(shared->release());
}

}  // namespace orvek_fs::object_cache
