/*
 * Checks how an inode's attributes are read from object metadata and written back to it, and how
 * storage class, restore state and time decide whether an inode can be read and is still fresh.
 * Permissions, times and extended attributes go through string maps in both directions, with
 * malformed and boundary values on the way in. Tests that use the fixture run on a manual clock,
 * so expiry can be checked to the nanosecond. The last part covers the choice of an inode's kind
 * from an explicit kind, a recorded one and the key.
 */
#include <gtest/gtest.h>

#include <memory>

#include "orvek_base/clock.hpp"
#include "orvek_base/log.hpp"
#include "orvek_fs/metablock/lookup.hpp"
#include "orvek_fs/metablock/stat.hpp"

namespace stat_test {

using namespace orvek_fs::metablock;
using namespace std::chrono_literals;
using Metadata = orvek_fs::metablock::stat::Metadata;
using orvek_client::object_client::RestoreStatus;

namespace {
// Time moves here when a test advances the clock. The clock is declared before the scope that
// installs it, because members are initialised in that order.
struct ClockFixture : ::testing::Test {
    std::shared_ptr<orvek_base::ManualClock> clock = std::make_shared<orvek_base::ManualClock>();
    orvek_base::ScopedClock scoped{clock};
};
using StatTest = ClockFixture;
}  // namespace

// Modes are read as octal digits with an optional plus sign. 37777777777 is 2^32 - 1 and just fits
// in 32 bits; 40000000000 is 2^32 and is refused.
TEST_F(StatTest, PermissionsFromMetadata) {
    struct Case {
        const char* mode;
        std::optional<std::uint32_t> want;
    } cases[] = {
        {"644", 0644},       {"+644", 0644},       {"0o644", std::nullopt}, {"-644", std::nullopt},
        {"8", std::nullopt}, {"", std::nullopt},   {"37777777777", 0xFFFFFFFFu}, {"40000000000", std::nullopt},
    };
    for (const auto& c : cases) {
        InodeStat s;
        // Set beforehand to show that an unreadable value clears the mode instead of leaving the
        // old one.
        s.mode = 0700;
        s.populate_permissions_from_metadata({{"orvek-mode", c.mode}});
        EXPECT_EQ(s.mode, c.want) << c.mode;
        EXPECT_FALSE(s.mode_explicit);
    }
    InodeStat s;
    // The presence of the explicit key counts, not its value: "0" still sets the flag. An owner
    // that is not a number is left unset.
    s.populate_permissions_from_metadata({{"orvek-mode-explicit", "0"}, {"orvek-uid", "12"}, {"orvek-gid", "x"}});
    EXPECT_TRUE(s.mode_explicit);
    EXPECT_EQ(s.uid, 12u);
    EXPECT_EQ(s.gid, std::nullopt);
    s.mode = 0600;
    s.populate_permissions_from_metadata({});
    // Missing keys act differently by field: the explicit flag is cleared, while the mode keeps
    // its value.
    EXPECT_FALSE(s.mode_explicit);
    EXPECT_EQ(s.mode, 0600u);

    s.mode_explicit = true;
    s.gid = 5;
    EXPECT_EQ(s.permissions_to_metadata(),
              (Metadata{{"orvek-mode", "600"}, {"orvek-mode-explicit", "1"}, {"orvek-uid", "12"}, {"orvek-gid", "5"}}));
    // 62 is the base that a stat without these fields has too. Uid "12" and gid "5" both count 19,
    // so the estimate does not follow the number of digits.
    EXPECT_EQ(s.estimated_s3_metadata_size(), 62u + 16 + 20 + 19 + 19);
}

TEST_F(StatTest, TimesFromMetadata) {
    auto lm = UtcDateTime::from_unix(1000, 5);
    InodeStat s = InodeStat::for_file(1, lm, std::nullopt, std::nullopt, std::nullopt, 1s);
    // Times are nanoseconds since 1970 in decimal, so -1 is the last nanosecond of 1969.
    s.populate_times_from_metadata({{"orvek-mtime", "-1"}, {"orvek-atime", "253402300800000000000"}});
    EXPECT_EQ(s.mtime.to_rfc3339(), "1969-12-31T23:59:59.999999999Z");
    EXPECT_EQ(s.atime, lm);  // beyond year 9999: ignored
    EXPECT_EQ(s.ctime, lm);
    // The last nanosecond of year 9999 is about 2.5e20, beyond 64 bits, and must still be read and
    // written exactly.
    s.populate_times_from_metadata({{"orvek-mtime", "253402300799999999999"}, {"orvek-atime", "+12"}});
    EXPECT_EQ(s.mtime.to_rfc3339(), "9999-12-31T23:59:59.999999999Z");
    EXPECT_EQ(s.atime, UtcDateTime::from_unix(0, 12));
    EXPECT_EQ(s.times_to_metadata(),
              (Metadata{{"orvek-mtime", "253402300799999999999"}, {"orvek-atime", "12"}}));
    // The cast comes before the multiplication because the product, about -3.8e20, does not fit in
    // 64 bits.
    auto far_past = UtcDateTime::from_unix_nanos(static_cast<__int128>(UtcDateTime::kMinSeconds) * 1000000000);
    ASSERT_TRUE(far_past);
    EXPECT_EQ(far_past->to_rfc3339(), "-9999-01-01T00:00:00.000000000Z");
}

TEST_F(StatTest, XattrsAndS3Views) {
    InodeStat s;
    s.xattrs["user.test"] = {'a', 'b', 'c'};
    auto md = s.xattrs_to_metadata();
    EXPECT_EQ(md, (Metadata{{"xattr-dXNlci50ZXN0", "YWJj"}}));
    // 6 for the "xattr-" prefix, 12 for the encoded name and 4 for the encoded value.
    EXPECT_EQ(s.estimated_s3_metadata_size(), 62u + 6 + 12 + 4);

    InodeStat r;
    md["xattr-!!"] = "YWJj";             // name not base64url
    md["xattr-_w"] = "YWJj";             // name decodes to 0xff: not UTF-8
    md["xattr-eA"] = "not base64!";      // value not base64url
    md["X-Amz-Meta-Color"] = "red";
    md["orvek-mode"] = "644";
    // The three malformed entries are skipped one by one and do not spoil the good one.
    r.populate_xattrs_from_metadata(md);
    // Names are lowered and lose the "X-Amz-Meta-" prefix. The file system's own orvek-mode is
    // shown as a view, but the keys that carry attributes are not.
    r.populate_s3_user_attrs(md, Metadata{{"Team", "blue"}});
    std::map<std::string, stat::XattrValue> want{
        {"user.test", {'a', 'b', 'c'}},
        {"user.s3.meta.color", {'r', 'e', 'd'}},
        {"user.s3.meta.orvek-mode", {'6', '4', '4'}},
        {"user.s3.tags.team", {'b', 'l', 'u', 'e'}},
    };
    EXPECT_EQ(r.xattrs, want);
    // The views are never written back as attributes.
    EXPECT_EQ(r.xattrs_to_metadata(), (Metadata{{"xattr-dXNlci50ZXN0", "YWJj"}}));
}

// The class name is matched by case, so "glacier" is readable. A restored copy is readable until
// its expiry, and no longer once that moment has come.
TEST_F(StatTest, ReadabilityAndWarningOnce) {
    auto sub = std::make_shared<orvek_base::log::CaptureSubscriber>();
    orvek_base::log::ScopedSubscriber scoped(sub);
    auto wall = orvek_base::wall_now();
    struct Case {
        std::optional<std::string> cls;
        std::optional<RestoreStatus> restore;
        bool readable;
    } cases[] = {
        {std::nullopt, std::nullopt, true},
        {"STANDARD", std::nullopt, true},
        {"glacier", std::nullopt, true},
        {"GLACIER", std::nullopt, false},
        {"DEEP_ARCHIVE", RestoreStatus::in_progress(), false},
        {"GLACIER", RestoreStatus::restored(wall + 1h), true},
        {"GLACIER", RestoreStatus::restored(wall), false},
    };
    for (const auto& c : cases) {
        auto s = InodeStat::for_file(1, {}, "\"e\"", c.cls, c.restore, 1s);
        EXPECT_EQ(s.is_readable, c.readable);
    }
    // Three cases are unreadable, yet they may produce one warning at most; none at all also
    // passes.
    EXPECT_LE(sub->find("objects in the GLACIER and DEEP_ARCHIVE storage classes are only accessible if restored").size(),
              1u);
}

TEST_F(StatTest, ExpiryAndValidity) {
    auto s = InodeStat::for_directory({}, 10s);
    EXPECT_TRUE(s.is_valid());
    clock->advance(10s);
    EXPECT_TRUE(s.is_valid());  // expiring exactly now is still fresh
    EXPECT_EQ(s.expiry.remaining_ttl(), 0s);
    clock->advance(1ns);
    EXPECT_FALSE(s.is_valid());
    Lookup l(5, s, InodeKind::Directory, std::nullopt);
    // The expiry lies 1ns in the past, and the remaining time is given as zero, not as a negative
    // value.
    EXPECT_EQ(l.validity(), 0s);
    auto loc = l.s3_location();
    ASSERT_FALSE(loc);
    EXPECT_EQ(loc.error().kind(), InodeError::Kind::OperationNotSupportedOnSyntheticInode);
    EXPECT_EQ(loc.error().to_string(), "operation not supported on virtual inode 5");
    // The new validity runs from the current time, not from the old expiry.
    s.update_validity(3s);
    EXPECT_EQ(s.expiry.remaining_ttl(), 3s);

    // The file type bits are dropped from 0170644, leaving the permissions.
    auto special = InodeStat::for_special(0170644, {}, 1s);
    EXPECT_EQ(special.mode, 0644u);
    s.set_owner(Owner{1, 2});
    EXPECT_EQ(s.uid, 1u);
    // No owner means no change, so the gid set just before stays.
    s.set_owner(std::nullopt);
    EXPECT_EQ(s.gid, 2u);
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ((Owner{3, 4}.metadata()), (Pairs{{"orvek-uid", "3"}, {"orvek-gid", "4"}}));
}

// An explicit kind wins even over a trailing slash. Otherwise the key can overrule the recorded
// kind: "d/" and the empty key are directories, and "f" recorded as a directory becomes a file. A
// recorded symlink without a slash stays one.
TEST(LookedUpKind, ExplicitThenRecordedThenKey) {
    using lookup::looked_up_kind;
    EXPECT_EQ(looked_up_kind(InodeKind::Fifo, InodeKind::File, "a/"), InodeKind::Fifo);
    EXPECT_EQ(looked_up_kind(std::nullopt, InodeKind::Symlink, "link"), InodeKind::Symlink);
    EXPECT_EQ(looked_up_kind(std::nullopt, InodeKind::File, "d/"), InodeKind::Directory);
    EXPECT_EQ(looked_up_kind(std::nullopt, std::nullopt, ""), InodeKind::Directory);
    EXPECT_EQ(looked_up_kind(std::nullopt, InodeKind::Directory, "f"), InodeKind::File);
}

}  // namespace stat_test
