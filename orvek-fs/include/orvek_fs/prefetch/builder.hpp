#pragma once
// How the mount makes its prefetcher: the mount runner picks a builder for its object client,
// and the filesystem builds the prefetcher from it with its task run time, its memory limiter
// and its read-ahead settings.
//
// Thread safety: a builder is used once, by one thread.

#include <memory>

#include "orvek_base/runtime.hpp"
#include "orvek_client/object_client.hpp"
#include "orvek_fs/prefetch/config.hpp"

namespace orvek_fs::mem_limiter {
class MemoryLimiter;
}

namespace orvek_fs::prefetch {

class Prefetcher;

namespace builder {

class PrefetcherBuild {
public:
    virtual ~PrefetcherBuild() = default;
    // Called once; the builder is spent afterwards.
    virtual Prefetcher build(orvek_base::Runtime runtime, std::shared_ptr<mem_limiter::MemoryLimiter> mem_limiter,
                             PrefetcherConfig config) = 0;
};

using PrefetcherBuilder = std::unique_ptr<PrefetcherBuild>;

// Readers of `client`'s objects, with one request task per in-flight request.
PrefetcherBuilder default_builder(orvek_client::object_client::SharedObjectClient client);

}  // namespace builder

using builder::default_builder;
using builder::PrefetcherBuild;
using builder::PrefetcherBuilder;

}  // namespace orvek_fs::prefetch
