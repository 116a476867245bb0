#pragma once
// The object cache as the inode layer takes it: the inode layer only evicts the entries of
// objects that the store no longer has. Thread safety: as the cache it wraps.

#include <memory>

#include "orvek_fs/object_cache/object_cache.hpp"
#include "orvek_fs/superblock/superblock.hpp"

namespace orvek_fs::object_cache {

std::shared_ptr<superblock::ObjectCache> for_inode_layer(SharedObjectCache cache);

}  // namespace orvek_fs::object_cache
