// Coverage for libFuzzer from g++: g++ instruments basic blocks with calls to
// __sanitizer_cov_trace_pc, which libFuzzer no longer counts itself (its own definition is
// weakened at build time). Each call bumps one of a fixed set of 8-bit counters, chosen by the
// caller's address, and libFuzzer reads those counters as its coverage. Comparisons reach
// libFuzzer directly through -fsanitize-coverage=trace-cmp.
#include <cstddef>
#include <cstdint>

namespace {
constexpr std::size_t kCounters = 1 << 16;
std::uint8_t g_counters[kCounters];
}  // namespace

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);

extern "C" __attribute__((no_sanitize("address", "undefined"), no_sanitize_coverage)) void
__sanitizer_cov_trace_pc() {
    auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    ++g_counters[(pc ^ (pc >> 16)) % kCounters];
}

__attribute__((constructor, no_sanitize_coverage)) static void register_counters() {
    __sanitizer_cov_8bit_counters_init(g_counters, g_counters + kCounters);
}
