/*
 * Turns running hydration counters into plain values and renders them as text. A snapshot copies
 * the atomic counters and works out the elapsed time; the text is then made from that copy, either
 * as a short summary or as a dump of the fields. The summary scales its byte count to a readable
 * unit, while the dump keeps raw byte numbers.
 */
#include "orvek_fs/hydration/metrics.hpp"

#include <fmt/format.h>

namespace orvek_fs::hydration {

// Units step by 1024, so 1536 gives "1.50 KB". The unit is chosen before rounding, so 1048575
// prints as "1024.00 KB".
std::string bytes_text(std::uint64_t n) {
    const double v = static_cast<double>(n);
    if (n < 1024) return fmt::format("{} B", n);
    if (n < (1ULL << 20)) return fmt::format("{:.2f} KB", v / 1024.0);
    if (n < (1ULL << 30)) return fmt::format("{:.2f} MB", v / static_cast<double>(1ULL << 20));
    if (n < (1ULL << 40)) return fmt::format("{:.2f} GB", v / static_cast<double>(1ULL << 30));
    return fmt::format("{:.2f} TB", v / static_cast<double>(1ULL << 40));
}

std::string duration_text(std::chrono::nanoseconds d) {
    // A negative duration counts as zero; otherwise the unsigned cast below would wrap it to a
    // huge number.
    if (d.count() < 0) d = {};
    const auto secs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    if (secs < 60) {
        // Tenths are cut, not rounded: 1.97 s leaves 970,000,000 ns, which divides to 9 and prints
        // "1.9s".
        const auto tenths = (d - std::chrono::seconds(secs)).count() / 100'000'000;
        return fmt::format("{}.{}s", secs, tenths);
    }
    if (secs < 3600) return fmt::format("{}m {}s", secs / 60, secs % 60);
    // 3725 seconds gives "1h 2m 5s".
    return fmt::format("{}h {}m {}s", secs / 3600, (secs % 3600) / 60, secs % 60);
}

std::string HydrationMetricsSnapshot::to_string() const {
    std::string line = fmt::format("{} objects cached ({} skipped, {} failed), {} in {}", objects_cached,
                                   objects_skipped, objects_failed, bytes_text(bytes_cached), duration_text(elapsed));
    if (source_errors != 0) line += fmt::format(", {} source errors", source_errors);
    return line;
}

std::string HydrationMetricsSnapshot::debug_string() const {
    return fmt::format(
        "HydrationMetricsSnapshot {{ objects_discovered: {}, objects_cached: {}, objects_skipped: {}, "
        "objects_failed: {}, objects_filtered: {}, source_errors: {}, bytes_cached: {}, bytes_skipped: {}, "
        "bytes_failed: {}, elapsed: {}, estimated_total_objects: {}, estimated_total_bytes: {} }}",
        objects_discovered, objects_cached, objects_skipped, objects_failed, objects_filtered, source_errors,
        bytes_cached, bytes_skipped, bytes_failed, duration_text(elapsed), estimated_total_objects,
        estimated_total_bytes);
}

std::chrono::nanoseconds HydrationMetrics::elapsed() const {
    const auto now = orvek_base::mono_now();
    // Yields zero when the clock does not read later than the start.
    return now > start_ ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_) : std::chrono::nanoseconds{};
}

HydrationMetricsSnapshot HydrationMetrics::snapshot() const {
    // Relaxed loads read each counter whole but set no order between counters, so values taken
    // during a run may not add up with one another.
    auto r = [](const std::atomic<std::uint64_t>& a) { return a.load(std::memory_order_relaxed); };
    HydrationMetricsSnapshot s;
    s.objects_discovered = r(objects_discovered_);
    s.objects_cached = r(objects_cached_);
    s.objects_skipped = r(objects_skipped_);
    s.objects_failed = r(objects_failed_);
    s.objects_filtered = r(objects_filtered_);
    s.source_errors = r(source_errors_);
    s.bytes_cached = r(bytes_cached_);
    s.bytes_skipped = r(bytes_skipped_);
    s.bytes_failed = r(bytes_failed_);
    s.elapsed = elapsed();
    s.estimated_total_objects = r(estimated_total_objects_);
    s.estimated_total_bytes = r(estimated_total_bytes_);
    return s;
}

}  // namespace orvek_fs::hydration
