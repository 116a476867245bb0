/*
 * Keeps the byte counts of a local storage budget shared by staged writes and cached objects, and
 * parses the size text such a limit is written in. A cache write first reserves bytes as inflight,
 * then commit_cache moves them to a root's cached count or abort_cache_to_staging gives them back.
 * Cache reservations stop at the high-water mark while staging may use the whole limit, so staging
 * keeps room that the cache cannot reserve. The counters share usage_mu_ and saturate, and
 * reservations are refused while measuring() is true.
 */
#include "orvek_fs/object_cache/budget.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "orvek_base/numeric.hpp"
#include "orvek_base/text.hpp"

namespace orvek_fs::object_cache {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

using orvek_base::sat_add;
using orvek_base::sat_sub;

}  // namespace

std::uint64_t Usage::cached_total() const noexcept {
    std::uint64_t n = 0;
    for (const auto& r : roots) n = sat_add(n, r.cached);
    return n;
}

// Saturation matters here: a wrapped sum would look small and let a reservation through.
std::uint64_t Usage::total() const noexcept {
    std::uint64_t other = 0;
    for (const auto& r : roots) other = sat_add(other, r.other);
    return sat_add(sat_add(sat_add(staged, inflight), cached_total()), other);
}

std::uint64_t percent_of(std::uint64_t limit, double pct) noexcept {
    if (!std::isnan(pct)) pct = std::clamp(pct, 0.0, 100.0);
    const double v = static_cast<double>(limit) * pct / 100.0;
    if (std::isnan(v) || v <= 0.0) return 0;
    // The constant is 2^64, the first double out of range; casting it or more to uint64_t would be
    // undefined.
    if (v >= 18446744073709551616.0) return kMax;
    return static_cast<std::uint64_t>(v);
}

LocalBudget::LocalBudget(std::uint64_t limit, double high_water_pct)
    : limit_(limit), high_water_(percent_of(limit, high_water_pct)) {}

Usage LocalBudget::usage() const {
    std::lock_guard lk(usage_mu_);
    return usage_;
}

// The caller holds usage_mu_. Growing the vector invalidates references from earlier calls, so use
// one before asking for another.
RootUsage& LocalBudget::root_locked(std::size_t root) {
    if (usage_.roots.size() <= root) usage_.roots.resize(root + 1);
    return usage_.roots[root];
}

bool LocalBudget::try_reserve_cache(std::uint64_t bytes) {
    if (measuring()) return false;
    std::lock_guard lk(usage_mu_);
    // Test and update share one lock, so two callers cannot both take the last bytes. With a mark
    // of 900 and a total of 850, 50 bytes fit and 51 do not.
    if (sat_add(usage_.total(), bytes) > high_water_) return false;
    usage_.inflight = sat_add(usage_.inflight, bytes);
    return true;
}

bool LocalBudget::try_transfer_staging_to_cache(std::uint64_t bytes, std::uint64_t from_staging) {
    if (measuring()) return false;
    std::lock_guard lk(usage_mu_);
    // Capping at the staged count keeps the subtraction below from wrapping. The moved bytes are
    // taken off the total before the test: at a mark of 900 and a total of 890, turning 100 staged
    // bytes into 100 cache bytes still fits.
    const std::uint64_t take = std::min(from_staging, usage_.staged);
    if (sat_add(sat_sub(usage_.total(), take), bytes) > high_water_) return false;
    usage_.staged -= take;
    usage_.inflight = sat_add(usage_.inflight, bytes);
    return true;
}

// Undoes a reservation or a transfer without testing any limit, so it cannot fail; pass 0 for
// to_staging when nothing came from staging.
void LocalBudget::abort_cache_to_staging(std::uint64_t bytes, std::uint64_t to_staging) {
    std::lock_guard lk(usage_mu_);
    usage_.inflight = sat_sub(usage_.inflight, bytes);
    usage_.staged = sat_add(usage_.staged, to_staging);
}

// Pass the amount that was reserved: both counters change under one lock, so the total then stays
// the same and no other reservation sees a gap.
void LocalBudget::commit_cache(std::size_t root, std::uint64_t bytes) {
    std::lock_guard lk(usage_mu_);
    usage_.inflight = sat_sub(usage_.inflight, bytes);
    auto& r = root_locked(root);
    r.cached = sat_add(r.cached, bytes);
}

void LocalBudget::release_cache(std::size_t root, std::uint64_t bytes) {
    std::lock_guard lk(usage_mu_);
    auto& r = root_locked(root);
    r.cached = sat_sub(r.cached, bytes);
}

bool LocalBudget::try_reserve_staging(std::uint64_t bytes) {
    if (measuring()) return false;
    std::lock_guard lk(usage_mu_);
    if (sat_add(usage_.total(), bytes) > limit_) return false;
    usage_.staged = sat_add(usage_.staged, bytes);
    return true;
}

void LocalBudget::release_staging(std::uint64_t bytes) {
    std::lock_guard lk(usage_mu_);
    usage_.staged = sat_sub(usage_.staged, bytes);
}

void LocalBudget::set_measured(std::size_t root, std::uint64_t cached, std::uint64_t files) {
    std::lock_guard lk(usage_mu_);
    // Staged bytes are already counted in usage_.staged, so for root 0 they are taken out of the
    // measured files: 500 bytes of files with 200 staged leave 300 as other.
    const std::uint64_t staged = root == 0 ? usage_.staged : 0;
    root_locked(root) = RootUsage{cached, sat_sub(files, staged)};
}

std::uint64_t LocalBudget::over_high_water() const {
    std::lock_guard lk(usage_mu_);
    return sat_sub(usage_.total(), high_water_);
}

std::uint64_t LocalBudget::cache_excess_for_staging(std::uint64_t bytes) const {
    std::lock_guard lk(usage_mu_);
    // With a limit of 1000, a total of 950 and 100 bytes wanted, 50 must go; if only 30 are cached
    // the answer is 30, as evicting cannot free more.
    return std::min(sat_sub(sat_add(usage_.total(), bytes), limit_), usage_.cached_total());
}

// This mutex is separate from usage_mu_, so the counters stay usable while a caller holds it. The
// returned lock releases it on destruction.
std::unique_lock<std::mutex> LocalBudget::make_room_lock() { return std::unique_lock(make_room_); }

// ---- parse_size ------------------------------------------------------------------------------

namespace {

using u128 = unsigned __int128;

// True for empty text, which lets parse_size accept "5." and ".5".
bool only_digits(std::string_view s) noexcept {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Decimal digits as u128; nothing on overflow.
std::optional<u128> decimal(std::string_view digits) noexcept {
    u128 v = 0;
    const u128 max = ~u128(0);
    for (char c : digits) {
        const unsigned d = static_cast<unsigned>(c - '0');
        if (v > (max - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::optional<u128> checked_mul(u128 a, u128 b) noexcept {
    if (a != 0 && b > ~u128(0) / a) return std::nullopt;
    return a * b;
}

// Matching is exact and case-sensitive: "k" is 1000, "Ki" is 1024, and "K" or "KB" is unknown. No
// suffix means a factor of 1.
std::optional<u128> multiplier(std::string_view suffix) noexcept {
    struct Entry {
        std::string_view suffix;
        u128 mult;
    };
    static constexpr u128 k10 = 1000;
    static constexpr Entry table[] = {
        {"", 1},
        {"k", k10},
        {"M", k10 * k10},
        {"G", k10 * k10 * k10},
        {"T", k10 * k10 * k10 * k10},
        {"P", k10 * k10 * k10 * k10 * k10},
        {"E", k10 * k10 * k10 * k10 * k10 * k10},
        {"Ki", u128(1) << 10},
        {"Mi", u128(1) << 20},
        {"Gi", u128(1) << 30},
        {"Ti", u128(1) << 40},
        {"Pi", u128(1) << 50},
        {"Ei", u128(1) << 60},
    };
    for (const auto& e : table)
        if (e.suffix == suffix) return e.mult;
    return std::nullopt;
}

}  // namespace

// Works in 128-bit integers to avoid floating-point rounding. "1.5Ki" becomes n = 15 with scale
// 10, then 15 * 1024 / 10 = 1536.
std::expected<std::uint64_t, std::string> parse_size(std::string_view text) {
    using orvek_base::text::quote;
    const std::string_view t = orvek_base::text::trim_unicode_space(text);
    auto not_a_size = [&] {
        return std::unexpected(quote(t) + " is not a size: expected bytes, or a number with a suffix such as 10Gi");
    };
    auto too_large = [&] { return std::unexpected(quote(t) + " is too large"); };

    const std::size_t num_len = t.find_first_not_of("0123456789.");
    const std::string_view number = t.substr(0, num_len);
    const std::string_view suffix = num_len == std::string_view::npos ? std::string_view{} : t.substr(num_len);
    const std::size_t dot = number.find('.');
    const std::string_view whole = number.substr(0, dot);
    const std::string_view fraction = dot == std::string_view::npos ? std::string_view{} : number.substr(dot + 1);
    // A second dot lands in fraction and fails the digit test, so "1.2.3" is refused. The 18-digit
    // cap keeps scale at 10^18 or below.
    if ((whole.empty() && fraction.empty()) || !only_digits(whole) || !only_digits(fraction) || fraction.size() > 18)
        return not_a_size();

    u128 scale = 1;
    for (std::size_t i = 0; i < fraction.size(); ++i) scale *= 10;
    const auto w = decimal(whole);
    const auto f = decimal(fraction);
    if (!w || !f) return too_large();
    const auto scaled = checked_mul(*w, scale);
    if (!scaled || *scaled > ~u128(0) - *f) return too_large();
    const u128 n = *scaled + *f;

    const auto mult = multiplier(suffix);
    if (!mult) {
        return std::unexpected(quote(t) + " has an unknown size suffix " + quote(suffix) +
                               ": use k, M, G, T, P, E or Ki, Mi, Gi, Ti, Pi, Ei");
    }
    const auto product = checked_mul(n, *mult);
    if (!product) return too_large();
    u128 bytes = *product / scale;
    // Part of a byte rounds up, so "0.1" gives 1 rather than 0.
    if (*product % scale != 0) bytes += 1;
    // The 64-bit bound is tested only on the final result: "15Ei" fits, while "16Ei" is exactly
    // 2^64 and does not.
    if (bytes > kMax) return too_large();
    return static_cast<std::uint64_t>(bytes);
}

}  // namespace orvek_fs::object_cache
