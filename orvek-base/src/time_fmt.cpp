/*
 * Converts between nanosecond time points and UTC calendar fields, and writes or reads those
 * fields as RFC 3339, HTTP and compact dates. Formatting splits the time point into days and
 * seconds, then into a broken-down date. Parsing moves a cursor over the text, fills the same
 * broken-down date and hands it to one validating conversion, so range checks live in a single
 * place. The parsers must consume the whole input and report failure as an empty optional.
 */
#include "orvek_base/time_fmt.hpp"

#include <array>
#include <cctype>

#include <fmt/format.h>

namespace orvek_base::time_fmt {

namespace {

using namespace std::chrono;

// Sunday is index 0, which the weekday arithmetic in http_date relies on. Months are indexed from
// 0 here but numbered from 1 in the calendar fields.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a civil date (Howard Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // January and February are counted with the previous year, so that years start in March and
    // the leap day comes last.
    y -= m <= 2;
    // Rounds down for negative years too: for -1 it computes -400 / 400 = -1, where plain division
    // would give 0.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year: 1 March gives 0 and 1 January gives (153 * 10 + 2) / 5 = 306.
    // The -3 wraps as unsigned, and the sum wraps back to m - 3.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // A 400-year era has 146097 days. For 1970-01-01, era 4 and day 135080 within it give 584388 +
    // 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365, so that the last day of a leap year does not
    // spill into the next. Day 135080 gives (135080 - 92 + 3 - 0) / 365 = 369.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // `mp` counts months from March = 0. Day 306 gives mp = 10, hence d = 1 and m = 1, and the
    // last line then moves the year forward for January and February.
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, because it indexes the table unchecked; from_civil tests the month first
// and relies on short-circuiting.
unsigned days_in_month(std::int64_t y, unsigned m) {
    static constexpr unsigned kLen[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : kLen[m - 1];
}

// A read position that advances only when a match succeeds. Callers can therefore try alternatives
// one after another from the same place without saving and restoring it.
struct Cursor {
    std::string_view s;
    std::size_t i = 0;
    bool done() const { return i >= s.size(); }
    bool eat(char c) {
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    }
    bool eat(std::string_view w) {
        // `substr` shortens the piece at the end of the text, so a word that does not fit simply
        // compares unequal.
        if (s.substr(i, w.size()) == w) {
            i += w.size();
            return true;
        }
        return false;
    }
    // Needs exactly `n` ASCII digits, with no sign or padding, and moves only after all of them
    // have been checked.
    std::optional<unsigned> digits(std::size_t n) {
        if (i + n > s.size()) return std::nullopt;
        unsigned v = 0;
        for (std::size_t k = 0; k < n; ++k) {
            char c = s[i + k];
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + static_cast<unsigned>(c - '0');
        }
        i += n;
        return v;
    }
    std::optional<unsigned> month_name() {
        for (unsigned m = 0; m < 12; ++m)
            if (eat(kMonths[m])) return m + 1;
        return std::nullopt;
    }
};

}  // namespace

Civil to_civil(SysNanos t) {
    auto ns = t.time_since_epoch().count();
    std::int64_t secs = ns / 1'000'000'000;
    std::int64_t frac = ns % 1'000'000'000;
    // Division truncates toward zero, so times before 1970 need a borrow: -1 ns becomes second -1
    // with 999999999 ns, not second 0 with a negative fraction.
    if (frac < 0) {
        frac += 1'000'000'000;
        --secs;
    }
    return civil_from_unix(secs, static_cast<std::uint32_t>(frac));
}

Civil civil_from_unix(std::int64_t seconds, std::uint32_t nanos) {
    std::int64_t days = seconds / 86400;
    std::int64_t rem = seconds % 86400;
    // The same borrow for days: second -1 becomes day -1 with 86399 seconds, which is 23:59:59 on
    // 31 December 1969.
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    Civil c{};
    civil_from_days(days, c.year, c.month, c.day);
    c.hour = static_cast<unsigned>(rem / 3600);
    c.minute = static_cast<unsigned>(rem % 3600 / 60);
    c.second = static_cast<unsigned>(rem % 60);
    c.nanos = nanos;
    return c;
}

std::optional<SysNanos> from_civil(const Civil& c) {
    if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > days_in_month(c.year, c.month) || c.hour > 23 ||
        c.minute > 59 || c.second > 60 || c.nanos >= 1'000'000'000)
        return std::nullopt;
    std::int64_t days = days_from_civil(c.year, c.month, c.day);
    // Second 60 passes the check above but is folded into 59, so a leap second never spills into
    // the next minute.
    std::int64_t secs = days * 86400 + c.hour * 3600 + c.minute * 60 + std::min<unsigned>(c.second, 59);
    // Nanoseconds since 1970 reach only the years 1677 to 2262; later dates are not times here.
    std::int64_t ns = 0;
    if (__builtin_mul_overflow(secs, std::int64_t{1'000'000'000}, &ns) ||
        __builtin_add_overflow(ns, static_cast<std::int64_t>(c.nanos), &ns))
        return std::nullopt;
    return SysNanos(nanoseconds(ns));
}

std::string rfc3339(SysNanos t, int frac_digits) {
    Civil c = to_civil(t);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute,
                                  c.second);
    // The fraction is cut, not rounded: 999999999 ns with three digits prints .999. Zero or
    // negative counts leave it out, and counts above 9 print nine digits.
    if (frac_digits > 0) {
        std::string f = fmt::format("{:09}", c.nanos);
        out += '.';
        out += f.substr(0, static_cast<std::size_t>(std::min(frac_digits, 9)));
    }
    out += 'Z';
    return out;
}

std::optional<SysNanos> parse_rfc3339(std::string_view s) {
    Cursor cur{s};
    Civil c{};
    auto y = cur.digits(4);
    if (!y || !cur.eat('-')) return std::nullopt;
    auto mo = cur.digits(2);
    if (!mo || !cur.eat('-')) return std::nullopt;
    auto d = cur.digits(2);
    if (!d) return std::nullopt;
    if (!cur.eat('T') && !cur.eat('t') && !cur.eat(' ')) return std::nullopt;
    auto h = cur.digits(2);
    if (!h || !cur.eat(':')) return std::nullopt;
    auto mi = cur.digits(2);
    if (!mi || !cur.eat(':')) return std::nullopt;
    auto se = cur.digits(2);
    if (!se) return std::nullopt;
    c.year = *y;
    c.month = *mo;
    c.day = *d;
    c.hour = *h;
    c.minute = *mi;
    c.second = *se;
    if (cur.eat('.')) {
        std::uint32_t nanos = 0;
        int n = 0;
        // Digits after the ninth are consumed but ignored, so finer fractions are truncated
        // instead of refused.
        while (!cur.done() && std::isdigit(static_cast<unsigned char>(cur.s[cur.i]))) {
            if (n < 9) {
                nanos = nanos * 10 + static_cast<std::uint32_t>(cur.s[cur.i] - '0');
                ++n;
            }
            ++cur.i;
        }
        if (n == 0) return std::nullopt;
        // Scales a short fraction to nanoseconds: ".25" reads as 25 and is multiplied by ten seven
        // times, giving 250000000.
        for (; n < 9; ++n) nanos *= 10;
        c.nanos = nanos;
    }
    std::int64_t offset_secs = 0;
    if (cur.eat('Z') || cur.eat('z')) {
    } else if (!cur.done() && (cur.s[cur.i] == '+' || cur.s[cur.i] == '-')) {
        bool neg = cur.s[cur.i] == '-';
        ++cur.i;
        auto oh = cur.digits(2);
        if (!oh || !cur.eat(':')) return std::nullopt;
        auto om = cur.digits(2);
        if (!om || *oh > 23 || *om > 59) return std::nullopt;
        offset_secs = (*oh * 3600 + *om * 60) * (neg ? -1 : 1);
    } else {
        return std::nullopt;
    }
    if (!cur.done()) return std::nullopt;
    auto t = from_civil(c);
    if (!t) return std::nullopt;
    std::int64_t ns = 0;
    // Applying the offset can leave the nanosecond range even when the written fields fit, so this
    // step has its own overflow check.
    if (__builtin_sub_overflow(t->time_since_epoch().count(), offset_secs * 1'000'000'000, &ns)) return std::nullopt;
    return SysNanos(nanoseconds(ns));
}

std::string http_date(SysNanos t) {
    Civil c = to_civil(t);
    std::int64_t days = days_from_civil(c.year, c.month, c.day);
    // Adding 7 keeps the remainder of negative day counts from going below zero: day -1 gives (-1
    // + 7 + 4) % 7 = 3, a Wednesday.
    std::int64_t wd = (days % 7 + 7 + 4) % 7;  // 1970-01-01 was a Thursday
    return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[static_cast<std::size_t>(wd)], c.day,
                       kMonths[c.month - 1], c.year, c.hour, c.minute, c.second);
}

// Tries three layouts in turn, each with a fresh cursor. The weekday name has to be present but is
// not compared with the date. Once a layout matches as text, an impossible date returns empty
// without trying the others.
std::optional<SysNanos> parse_http_date(std::string_view s) {
    Civil c{};
    // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
    {
        Cursor cur{s};
        bool ok = false;
        for (auto d : kDays)
            if (cur.eat(d)) ok = true;
        // For a full name such as "Sunday, " the short name matches first and this separator then
        // fails on "day", which passes the text on to the next layout.
        if (ok && cur.eat(", ")) {
            auto day = cur.digits(2);
            // Each field is read only if the one before it succeeded, so a filled `se` proves that
            // all the earlier optionals are filled and may be dereferenced.
            auto mon = (day && cur.eat(' ')) ? cur.month_name() : std::nullopt;
            auto year = (mon && cur.eat(' ')) ? cur.digits(4) : std::nullopt;
            auto h = (year && cur.eat(' ')) ? cur.digits(2) : std::nullopt;
            auto mi = (h && cur.eat(':')) ? cur.digits(2) : std::nullopt;
            auto se = (mi && cur.eat(':')) ? cur.digits(2) : std::nullopt;
            if (se && cur.eat(" GMT") && cur.done()) {
                c = {static_cast<std::int64_t>(*year), *mon, *day, *h, *mi, *se, 0};
                return from_civil(c);
            }
        }
    }
    // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
    {
        static constexpr std::array<std::string_view, 7> kLong = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                                 "Thursday", "Friday", "Saturday"};
        Cursor cur{s};
        bool ok = false;
        for (auto d : kLong)
            if (cur.eat(d)) ok = true;
        if (ok && cur.eat(", ")) {
            auto day = cur.digits(2);
            auto mon = (day && cur.eat('-')) ? cur.month_name() : std::nullopt;
            auto year = (mon && cur.eat('-')) ? cur.digits(2) : std::nullopt;
            auto h = (year && cur.eat(' ')) ? cur.digits(2) : std::nullopt;
            auto mi = (h && cur.eat(':')) ? cur.digits(2) : std::nullopt;
            auto se = (mi && cur.eat(':')) ? cur.digits(2) : std::nullopt;
            if (se && cur.eat(" GMT") && cur.done()) {
                // Two-digit years pivot at 70: 94 becomes 1994, 70 becomes 1970 and 69 becomes
                // 2069.
                std::int64_t y = *year < 70 ? 2000 + *year : 1900 + *year;
                c = {y, *mon, *day, *h, *mi, *se, 0};
                return from_civil(c);
            }
        }
    }
    // asctime: Sun Nov  6 08:49:37 1994
    {
        Cursor cur{s};
        bool ok = false;
        for (auto d : kDays)
            if (cur.eat(d)) ok = true;
        if (ok && cur.eat(' ')) {
            auto mon = cur.month_name();
            if (mon && cur.eat(' ')) {
                // A one-digit day is padded with a second space, so this one is optional and its
                // result is ignored. On "6 08" the two-digit read fails without moving, and the
                // one-digit read then takes the 6.
                cur.eat(' ');
                std::optional<unsigned> day = cur.digits(2);
                if (!day) day = cur.digits(1);
                auto h = (day && cur.eat(' ')) ? cur.digits(2) : std::nullopt;
                auto mi = (h && cur.eat(':')) ? cur.digits(2) : std::nullopt;
                auto se = (mi && cur.eat(':')) ? cur.digits(2) : std::nullopt;
                auto year = (se && cur.eat(' ')) ? cur.digits(4) : std::nullopt;
                if (year && cur.done()) {
                    c = {static_cast<std::int64_t>(*year), *mon, *day, *h, *mi, *se, 0};
                    return from_civil(c);
                }
            }
        }
    }
    return std::nullopt;
}

std::string amz_date(SysNanos t) {
    Civil c = to_civil(t);
    return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

// Matches the first eight characters of amz_date for the same time, since both take their fields
// from to_civil.
std::string amz_day(SysNanos t) {
    Civil c = to_civil(t);
    return fmt::format("{:04}{:02}{:02}", c.year, c.month, c.day);
}

}  // namespace orvek_base::time_fmt
