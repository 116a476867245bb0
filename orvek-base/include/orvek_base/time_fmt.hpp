#pragma once
// Date-time text forms used on the wire and in logs (g++ 12 has no chrono::parse).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvek_base::time_fmt {

using SysTime = std::chrono::system_clock::time_point;
using SysNanos = std::chrono::sys_time<std::chrono::nanoseconds>;

// RFC 3339 in UTC: 2024-01-02T03:04:05Z, or with `frac_digits` (1..9) fractional digits.
std::string rfc3339(SysNanos t, int frac_digits = 0);
// Accepts "Z" or a numeric offset, and any number of fractional digits (kept to ns).
std::optional<SysNanos> parse_rfc3339(std::string_view s);

// IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
std::string http_date(SysNanos t);
// IMF-fixdate, plus the obsolete RFC 850 and asctime forms that HTTP/1.1 readers must accept.
std::optional<SysNanos> parse_http_date(std::string_view s);

// ISO 8601 basic form used by request signing: 20130524T000000Z, and its date 20130524.
std::string amz_date(SysNanos t);
std::string amz_day(SysNanos t);

// Civil date helpers (proleptic Gregorian, UTC).
struct Civil {
    std::int64_t year;
    unsigned month, day, hour, minute, second;
    std::uint32_t nanos;
};
Civil to_civil(SysNanos t);
// Any instant given as seconds since the epoch, beyond the range of SysNanos.
Civil civil_from_unix(std::int64_t seconds, std::uint32_t nanos);
std::optional<SysNanos> from_civil(const Civil& c);

inline SysNanos to_nanos(SysTime t) { return std::chrono::time_point_cast<std::chrono::nanoseconds>(t); }

}  // namespace orvek_base::time_fmt
