/*
 * Keeps memory use near a target by counting reserved bytes. MemoryLimiter holds one atomic total;
 * a new reservation is checked against that total, the pool's own reserved bytes and a fixed
 * headroom. reserve always succeeds, while try_reserve may refuse. Reservation remembers how much
 * it took for which area, so that it gives back exactly that amount.
 */
#include "orvek_fs/mem_limiter/mem_limiter.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "orvek_base/clock.hpp"
#include "orvek_base/log.hpp"
#include "orvek_base/metrics.hpp"
#include "orvek_base/numeric.hpp"

namespace orvek_fs::mem_limiter {

namespace metrics = orvek_base::metrics;

namespace {

constexpr const char* kTarget = "orvek_fs::mem_limiter";
constexpr std::uint64_t kMinHeadroom = 128ULL * 1024 * 1024;

using orvek_base::sat_add;
using orvek_base::sat_sub;

metrics::Labels area_label(BufferArea area) {
    switch (area) {
    case BufferArea::Prefetch: return {{"area", "prefetch"}};
    case BufferArea::Metadata: return {{"area", "metadata"}};
    case BufferArea::Upload: break;
    }
    return {{"area", "upload"}};
}

// Covers refusals as well as grants, including the time spent on retries.
void record_latency(BufferArea area, orvek_base::MonoTime start) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(orvek_base::mono_now() - start).count();
    metrics::histogram("mem.reserve_latency_us", area_label(area)).record(static_cast<double>(std::max<long>(us, 0)));
}

}  // namespace

std::string human_size(std::uint64_t bytes) {
    static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024) return fmt::format("{} B", bytes);
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    // 1536 bytes become 1.5 KiB. The last unit suffices, since 64 bits hold less than 16 EiB.
    while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
        value /= 1024.0;
        ++unit;
    }
    auto text = fmt::format("{:.2f}", value);
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
    return text + " " + kUnits[unit];
}

MemoryLimiter::MemoryLimiter(memory::PagedPool pool, std::uint64_t mem_limit)
    : mem_limit_(mem_limit), additional_mem_reserved_(std::max(mem_limit / 8, kMinHeadroom)), pool_(std::move(pool)) {
    // The headroom is an eighth of the limit but at least 128 MiB: a 512 MiB limit sets aside 128
    // MiB, a 2 GiB limit 256 MiB. A limit below 128 MiB makes try_reserve refuse every request.
    ORVEK_DEBUG(kTarget, fmt::format("target memory usage is {} with {} reserved memory", human_size(mem_limit_),
                                     human_size(additional_mem_reserved_)));
}

void MemoryLimiter::reserve(BufferArea area, std::uint64_t size) {
    mem_reserved_.fetch_add(size);
    metrics::gauge("mem.bytes_reserved", area_label(area)).increment(static_cast<double>(size));
}

Reservation& Reservation::operator=(Reservation&& o) noexcept {
    if (this != &o) {
        // Must come first, while limiter_ and area_ still describe the bytes being given back.
        release_all();
        limiter_ = std::move(o.limiter_);
        area_ = o.area_;
        bytes_ = std::exchange(o.bytes_, 0);
    }
    return *this;
}

void Reservation::grow(std::uint64_t size) {
    if (limiter_) limiter_->reserve(area_, size);
    bytes_ += size;
}

bool Reservation::try_grow(std::uint64_t size) {
    if (limiter_ && !limiter_->try_reserve(area_, size)) return false;
    bytes_ += size;
    return true;
}

void Reservation::shrink(std::uint64_t size) noexcept {
    // Clamped to what is held: shrinking 100 bytes by 150 releases 100. Without it the unsigned
    // totals would wrap.
    size = std::min(size, bytes_);
    if (limiter_ && size > 0) limiter_->release(area_, size);
    bytes_ -= size;
}

void Reservation::release_all() noexcept { shrink(bytes_); }

bool MemoryLimiter::try_reserve(BufferArea area, std::uint64_t size) {
    auto start = orvek_base::mono_now();
    auto current = mem_reserved_.load();
    for (;;) {
        auto new_reserved = sat_add(current, size);
        auto new_total = sat_add(sat_add(new_reserved, pool_mem_reserved()), additional_mem_reserved_);
        // Reaching the limit exactly is allowed. With a 1024 MiB limit, 128 headroom, 700 reserved
        // and 100 in the pool, 96 MiB more is granted and 97 refused.
        if (new_total > mem_limit_) {
            ORVEK_TRACE(kTarget, "not enough memory to reserve", {{"new_total_mem_usage", new_total}});
            record_latency(area, start);
            return false;
        }
        // On failure current is reloaded with the present total, so the limit is checked again
        // before the next attempt.
        if (mem_reserved_.compare_exchange_weak(current, new_reserved)) break;
    }
    metrics::gauge("mem.bytes_reserved", area_label(area)).increment(static_cast<double>(size));
    record_latency(area, start);
    return true;
}

void MemoryLimiter::release(BufferArea area, std::uint64_t size) {
    mem_reserved_.fetch_sub(size);
    metrics::gauge("mem.bytes_reserved", area_label(area)).decrement(static_cast<double>(size));
}

std::uint64_t MemoryLimiter::available_mem() const {
    // reserve ignores the limit, so the total may exceed it; plain unsigned subtraction would then
    // wrap to a huge value.
    return sat_sub(sat_sub(sat_sub(mem_limit_, mem_reserved_.load()), pool_mem_reserved()), additional_mem_reserved_);
}

std::uint64_t MemoryLimiter::pool_mem_reserved() const {
    return pool_.reserved_bytes(memory::BufferKind::PutObject) + pool_.reserved_bytes(memory::BufferKind::Other);
}

}  // namespace orvek_fs::mem_limiter
