#pragma once
// Counters of one warm-up run, shared between the run, its workers and the caller. Every
// update is one atomic operation.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "orvek_base/clock.hpp"

namespace orvek_fs::hydration {

struct HydrationMetricsSnapshot {
    std::uint64_t objects_discovered = 0;
    std::uint64_t objects_cached = 0;
    std::uint64_t objects_skipped = 0;
    std::uint64_t objects_failed = 0;
    std::uint64_t objects_filtered = 0;
    std::uint64_t source_errors = 0;
    std::uint64_t bytes_cached = 0;
    std::uint64_t bytes_skipped = 0;
    std::uint64_t bytes_failed = 0;
    std::chrono::nanoseconds elapsed{};
    std::uint64_t estimated_total_objects = 0;
    std::uint64_t estimated_total_bytes = 0;

    // The one-line summary: "3 objects cached (1 skipped, 0 failed), 1.50 KB in 4.2s", with
    // ", N source errors" when there were any.
    std::string to_string() const;
    std::string debug_string() const;
};

// "512 B", "1.50 KB", "3.00 MB", ... (powers of 1024, two decimals).
std::string bytes_text(std::uint64_t n);
// "4.2s" below a minute, "1m 30s" below an hour, else "1h 2m 5s".
std::string duration_text(std::chrono::nanoseconds d);

class HydrationMetrics {
public:
    HydrationMetrics() : start_(orvek_base::mono_now()) {}

    void record_discovered() { objects_discovered_.fetch_add(1, std::memory_order_relaxed); }
    void record_filtered() { objects_filtered_.fetch_add(1, std::memory_order_relaxed); }
    void record_cached(std::uint64_t size) {
        objects_cached_.fetch_add(1, std::memory_order_relaxed);
        bytes_cached_.fetch_add(size, std::memory_order_relaxed);
    }
    void record_skipped(std::uint64_t size) {
        objects_skipped_.fetch_add(1, std::memory_order_relaxed);
        bytes_skipped_.fetch_add(size, std::memory_order_relaxed);
    }
    void record_failed(std::uint64_t size) {
        objects_failed_.fetch_add(1, std::memory_order_relaxed);
        bytes_failed_.fetch_add(size, std::memory_order_relaxed);
    }
    void record_source_error() { source_errors_.fetch_add(1, std::memory_order_relaxed); }
    void set_estimated_total_objects(std::uint64_t n) { estimated_total_objects_.store(n, std::memory_order_relaxed); }
    void set_estimated_total_bytes(std::uint64_t n) { estimated_total_bytes_.store(n, std::memory_order_relaxed); }
    std::chrono::nanoseconds elapsed() const;
    HydrationMetricsSnapshot snapshot() const;

private:
    std::atomic<std::uint64_t> objects_discovered_{0}, objects_cached_{0}, objects_skipped_{0}, objects_failed_{0},
        objects_filtered_{0}, source_errors_{0}, bytes_cached_{0}, bytes_skipped_{0}, bytes_failed_{0};
    orvek_base::MonoTime start_;
    std::atomic<std::uint64_t> estimated_total_objects_{0}, estimated_total_bytes_{0};
};

}  // namespace orvek_fs::hydration
