/*
 * Adapts the object cache to the interface the superblock code calls, forwarding evict and rekey
 * and wrapping their errors as shared ErrorPtr values.
 */
#include "orvek_fs/object_cache/inode_layer.hpp"

namespace orvek_fs::object_cache {

namespace {

class InodeLayerCache final : public superblock::ObjectCache {
public:
    explicit InodeLayerCache(SharedObjectCache cache) : cache_(std::move(cache)) {}
    boost::asio::awaitable<std::expected<void, orvek_base::ErrorPtr>> evict(ObjectId id) override {
        // The copy lives in the coroutine frame, so resuming after the await does not depend on
        // cache_, even if this adapter is destroyed in the meantime.
        auto cache = cache_;
        auto r = co_await cache->evict(std::move(id));
        if (!r) co_return std::unexpected(orvek_base::share_error(std::move(r.error())));
        co_return std::expected<void, orvek_base::ErrorPtr>{};
    }
    boost::asio::awaitable<std::expected<void, orvek_base::ErrorPtr>> rekey(ObjectId from, ObjectId to) override {
        auto cache = cache_;
        auto r = co_await cache->rekey(std::move(from), std::move(to));
        if (!r) co_return std::unexpected(orvek_base::share_error(std::move(r.error())));
        co_return std::expected<void, orvek_base::ErrorPtr>{};
    }

private:
    SharedObjectCache cache_;
};

}  // namespace

std::shared_ptr<superblock::ObjectCache> for_inode_layer(SharedObjectCache cache) {
    return std::make_shared<InodeLayerCache>(std::move(cache));
}

}  // namespace orvek_fs::object_cache
