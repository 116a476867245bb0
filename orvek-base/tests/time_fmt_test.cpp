/*
 * Checks timestamps against fixed instants in both directions, formatting and parsing, for RFC
 * 3339, HTTP and compact forms.
 */
#include <gtest/gtest.h>

#include "orvek_base/time_fmt.hpp"

namespace tf = orvek_base::time_fmt;
using namespace std::chrono;

// A signed 64-bit nanosecond count ends at 2262-04-11T23:47:16.854775807Z, so 23:47:17 is the
// first whole second refused.
TEST(TimeFmt, Rfc3339RoundTrip) {
    auto t = tf::SysNanos(nanoseconds(1'700'000'000'123'456'789LL));
    EXPECT_EQ(tf::rfc3339(t), "2023-11-14T22:13:20Z");
    EXPECT_EQ(tf::rfc3339(t, 9), "2023-11-14T22:13:20.123456789Z");
    EXPECT_EQ(tf::parse_rfc3339("2023-11-14T22:13:20.123456789Z"), t);
    EXPECT_EQ(tf::parse_rfc3339("2023-11-14T23:13:20.123456789+01:00"), t);
    // Before 1970 the seconds must round down: -1 ns is second -1 plus 999999999 ns.
    EXPECT_EQ(tf::rfc3339(tf::SysNanos(nanoseconds(-1)), 9), "1969-12-31T23:59:59.999999999Z");
    // Dates past what nanoseconds since 1970 hold are refused, not wrapped.
    for (auto bad : {"2023-02-29T00:00:00Z", "2023-11-14 22:13Z", "2023-11-14T22:13:20", "x", "2023-11-14T22:13:20.Z",
                     "9999-12-31T23:59:59Z", "2262-04-11T23:47:17Z", "1000-01-01T00:00:00Z"})
        EXPECT_FALSE(tf::parse_rfc3339(bad)) << bad;
}

TEST(TimeFmt, HttpDates) {
    auto t = tf::parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT");
    // Stops the test here on failure, because the lines below dereference t.
    ASSERT_TRUE(t);
    EXPECT_EQ(tf::http_date(*t), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(tf::parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT"), t);
    EXPECT_EQ(tf::parse_http_date("Sun Nov  6 08:49:37 1994"), t);
    EXPECT_FALSE(tf::parse_http_date("Sun, 06 Nov 1994 08:49:37"));
    EXPECT_EQ(tf::amz_date(*t), "19941106T084937Z");
    EXPECT_EQ(tf::amz_day(*t), "19941106");
}
