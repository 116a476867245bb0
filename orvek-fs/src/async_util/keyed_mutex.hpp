#pragma once
// One asynchronous mutex per 64-bit key; the filesystem's per-inode operation lock.

#include "orvek_base/async/keyed_mutex.hpp"

namespace orvek_fs::async_util::keyed_mutex {
using KeyedMutex = orvek_base::async::KeyedMutex;
using KeyedMutexGuard = orvek_base::async::KeyedMutex::Guard;
}  // namespace orvek_fs::async_util::keyed_mutex

namespace orvek_fs::async_util {
using keyed_mutex::KeyedMutex;
using keyed_mutex::KeyedMutexGuard;
}  // namespace orvek_fs::async_util
