// Saturating arithmetic on byte counts and budgets: a sum or product past the type's range
// stays at its largest value, a difference below zero at zero. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <limits>

namespace orvek_base {

constexpr std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

constexpr std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }

constexpr std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) noexcept {
    return a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a ? std::numeric_limits<std::uint64_t>::max() : a * b;
}

}  // namespace orvek_base
