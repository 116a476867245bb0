#pragma once
// The mount's pool of byte buffers, grouped by size class, with a background thread that
// frees pages no buffer of which is in use. Nothing in the system takes buffers from it yet:
// its counters stay zero and the memory limiter reads them as one more term of its budget.
//
// Thread safety: a PagedPool is a cheap handle; copies share one pool and may be used from
// any thread at the same time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <vector>

namespace orvek_fs::memory {

// What a buffer is used for; the pool counts reserved bytes per kind.
enum class BufferKind : std::uint8_t { GetObject = 0, PutObject = 1, Other = 2 };

namespace pool {

class PagedPoolInner;

class PagedPool {
public:
    // Size classes from the candidates between 1 byte and 64 MiB (duplicates merged); a
    // single 8 MiB class when none qualifies.
    static PagedPool new_with_candidate_sizes(std::vector<std::size_t> candidate_sizes);

    // Starts the thread that frees empty pages every `recurring_time`, the first time one
    // period from now. It holds the pool weakly and ends once every handle is gone, without
    // another trim. The future becomes ready when the thread has ended.
    std::shared_future<void> schedule_trim(std::chrono::nanoseconds recurring_time) const;

    // Bytes of the buffers of `kind` in use.
    std::size_t reserved_bytes(BufferKind kind) const;
    // The size classes, ascending.
    std::vector<std::size_t> buffer_sizes() const;

    const std::shared_ptr<PagedPoolInner>& inner() const noexcept { return inner_; }

private:
    explicit PagedPool(std::shared_ptr<PagedPoolInner> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<PagedPoolInner> inner_;
};

}  // namespace pool

using pool::PagedPool;

}  // namespace orvek_fs::memory
