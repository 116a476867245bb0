/*
 * Pins down the observable behaviour of small value types: object identity, byte buffers that
 * carry a CRC32C, lifetimes and the cache settings built from them, flag formatting, and file
 * modes shared with a group. Most tests build a value, then compare its fields, its printed text
 * or its error. The checksum tests also depend on process-wide state: an environment variable
 * decides whether checksums are computed and verified, and it matters both when a value is made
 * and when it is read. ValidationSwitch sets that variable for a scope, so a test can make a value
 * under one setting and read it under another.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <unordered_set>

#include <fmt/format.h>

#include "orvek_fs/checksums.hpp"
#include "orvek_fs/fs/config.hpp"
#include "orvek_fs/fs/flags.hpp"
#include "orvek_fs/fs/time_to_live.hpp"
#include "orvek_fs/object.hpp"

namespace values_test {

using namespace orvek_fs;
using orvek_base::Bytes;
using orvek_client::object_client::ETag;
using namespace std::chrono_literals;

namespace {
// Sets or clears the validation switch for one test.
class ValidationSwitch {
public:
    explicit ValidationSwitch(const char* value) {
        if (value) ::setenv(kVar, value, 1);
        else ::unsetenv(kVar);
    }
    // Clears the variable instead of restoring its earlier value, so when an inner switch ends, an
    // outer one that is still alive no longer has any effect.
    ~ValidationSwitch() { ::unsetenv(kVar); }

private:
    static constexpr const char* kVar = "ORVEK_FORCE_DOWNLOAD_INTEGRITY_VALIDATION";
};

// A value whose buffer no longer matches its checksum. Call with validation on.
ChecksummedBytes corrupted() {
    // The bytes alias this string, so the write below reaches them after the checksum of "hello
    // world" was taken. The shared pointer keeps the string alive once the function has returned.
    auto data = std::make_shared<std::string>("hello world");
    auto v = ChecksummedBytes(Bytes::from_owner(data, reinterpret_cast<const std::uint8_t*>(data->data()), data->size()));
    (*data)[0] = 'J';
    return v;
}
}  // namespace

TEST(ObjectId, ValueEqualityAndHash) {
    ObjectId a("k", ETag::from("\"1\""));
    ObjectId b("k", ETag::from("\"1\""));
    ObjectId c("k", ETag::from("\"2\""));
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_EQ(std::hash<ObjectId>()(a), std::hash<ObjectId>()(b));
    std::unordered_set<ObjectId> set{a};
    EXPECT_TRUE(set.contains(b));
    EXPECT_FALSE(set.contains(c));
    // The quotes are part of the tag itself, so the debug form escapes them inside its own pair.
    EXPECT_EQ(fmt::format("{}", a), "ObjectId { key: \"k\", etag: ETag(\"\\\"1\\\"\") }");
    // One version's tag spelled another way (weak, upper-case hex) is the same identity; the tag
    // stays as spelled.
    ObjectId weak("k", ETag::from_str("W/\"AB12\""));
    EXPECT_EQ(weak, ObjectId("k", ETag::from_str("ab12")));
    EXPECT_EQ(std::hash<ObjectId>()(weak), std::hash<ObjectId>()(ObjectId("k", ETag::from_str("ab12"))));
    EXPECT_EQ(weak.etag().as_str(), "W/\"AB12\"");
    EXPECT_NE(weak, ObjectId("k2", ETag::from_str("ab12")));
}

TEST(ChecksummedBytes, ValidationFollowsTheSwitch) {
    // Optional so that the value can be made while the switch is on and still be there after that
    // scope ends, to be read under each later setting.
    std::optional<ChecksummedBytes> made;
    {
        ValidationSwitch on("1");
        made = corrupted();
    }
    auto bad = *made;
    {
        ValidationSwitch off(nullptr);
        // With validation off the altered bytes come back without an error, although the stored
        // checksum does not match them.
        EXPECT_EQ(bad.into_bytes().value(), "Jello world");
    }
    {
        ValidationSwitch on("");  // any value, the empty one included
        auto r = bad.into_bytes();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().expected(), bad.checksum());
        EXPECT_EQ(fmt::format("{}", r.error()),
                  fmt::format("Checksum mismatch. expected: Crc32c({}), actual: Crc32c({})", bad.checksum().value(),
                              orvek_base::checksums::crc32c(orvek_base::as_bytes("Jello world")).value()));
        // A whole-buffer range never needs shrinking, so it cannot fail there.
        EXPECT_TRUE(bad.shrink_to_fit());
        EXPECT_TRUE(ChecksummedBytes::trusted(Bytes::copy_from("x")).into_bytes());
    }
    {
        ValidationSwitch invalid("\xff");  // not UTF-8: off
        EXPECT_TRUE(bad.into_bytes());
    }
}

TEST(ChecksummedBytes, SplitShrinkAndExtend) {
    ValidationSwitch on("1");
    ChecksummedBytes v(Bytes::copy_from("hello world"));
    // The value keeps the first 6 bytes, "hello ", and the returned part holds the other 5,
    // "world".
    auto tail = v.split_off(6);
    EXPECT_EQ(v.len(), 6u);
    EXPECT_EQ(tail.len(), 5u);
    EXPECT_EQ(tail.checksum(), v.checksum());  // both still describe the whole buffer
    ASSERT_TRUE(tail.shrink_to_fit());
    EXPECT_EQ(tail.checksum(), orvek_base::checksums::crc32c(orvek_base::as_bytes("world")));
    // The result's checksum covers "hello there": the "world" that was split off no longer counts,
    // though it was part of the buffer the old checksum described.
    ASSERT_TRUE(v.extend(ChecksummedBytes::trusted(Bytes::copy_from("there"))));
    EXPECT_EQ(v.into_bytes().value(), "hello there");
    EXPECT_EQ(v.checksum(), orvek_base::checksums::crc32c(orvek_base::as_bytes("hello there")));

    // A corrupted side fails the join and the value keeps its bytes.
    auto bad = corrupted();
    // The altered byte is in the front part, "Jello", and the tail " world" is intact. The tail
    // still fails to join, because its checksum describes the whole buffer.
    auto bad_tail = bad.split_off(5);
    ChecksummedBytes good(Bytes::copy_from("ok"));
    EXPECT_FALSE(good.extend(std::move(bad_tail)));
    EXPECT_EQ(good.into_bytes().value(), "ok");
    // Now the value is 5 bytes of an 11-byte buffer, so shrinking has to verify the old checksum
    // before taking a new one, and fails. The length shows that the value was left as it was.
    EXPECT_FALSE(bad.shrink_to_fit());
    EXPECT_EQ(bad.len(), 5u);

    // Overrides the switch above for the rest of the test.
    ValidationSwitch off(nullptr);
    ChecksummedBytes a(Bytes::copy_from("ab"));
    // A value made with validation off carries a zero checksum, and joining two such values keeps
    // it zero.
    EXPECT_EQ(a.checksum().value(), 0u);
    ASSERT_TRUE(a.extend(ChecksummedBytes(Bytes::copy_from("cd"))));
    EXPECT_EQ(a.checksum().value(), 0u);
    EXPECT_EQ(a.into_bytes().value(), "abcd");
    EXPECT_TRUE(ChecksummedBytes().is_empty());
}

TEST(TimeToLive, ParseAndShow) {
    using fs::TimeToLive;
    // Each row sets exactly one of want and error; the loop dereferences error whenever want is
    // empty. The limit is inclusive: 3153600000 is 100 * 365 * 86400 and parses, one more is
    // TooLarge. The twenty nines exceed 64 bits, so they fail as a number before the limit
    // applies.
    struct Case {
        const char* text;
        std::optional<TimeToLive> want;
        std::optional<fs::TimeToLiveError::Kind> error;
    } cases[] = {
        {"minimal", TimeToLive::minimal(), std::nullopt},
        {"indefinite", TimeToLive::indefinite(), std::nullopt},
        {"0", TimeToLive::duration(0s), std::nullopt},
        {"+60", TimeToLive::duration(60s), std::nullopt},
        {"3153600000", TimeToLive::duration(3153600000s), std::nullopt},
        {"3153600001", std::nullopt, fs::TimeToLiveError::TooLarge},
        {"Minimal", std::nullopt, fs::TimeToLiveError::InvalidInt},
        {" 5", std::nullopt, fs::TimeToLiveError::InvalidInt},
        {"-5", std::nullopt, fs::TimeToLiveError::InvalidInt},
        {"1.5", std::nullopt, fs::TimeToLiveError::InvalidInt},
        {"", std::nullopt, fs::TimeToLiveError::InvalidInt},
        {"+", std::nullopt, fs::TimeToLiveError::InvalidInt},
        {"99999999999999999999", std::nullopt, fs::TimeToLiveError::InvalidInt},
    };
    for (const auto& c : cases) {
        auto r = TimeToLive::from_str(c.text);
        if (c.want) {
            ASSERT_TRUE(r) << c.text;
            EXPECT_EQ(*r, *c.want) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().kind(), *c.error) << c.text;
        }
    }
    EXPECT_EQ(TimeToLive::from_str("x").error().to_string(),
              "TTL must be a valid number of seconds, or 'indefinite', or 'minimal'");
    // A failed number parse carries an underlying cause; exceeding the limit has none.
    EXPECT_NE(TimeToLive::from_str("x").error().source(), nullptr);
    EXPECT_EQ(TimeToLive::from_str("3153600001").error().to_string(),
              "TTL must not be greater than 3153600000s (~100 years), or be 'indefinite', or 'minimal'");
    EXPECT_EQ(TimeToLive::from_str("3153600001").error().source(), nullptr);
    EXPECT_EQ(fmt::format("{}", TimeToLive::duration(60s)), "60s");
    EXPECT_EQ(fmt::format("{:?}", TimeToLive::duration(60s)), "Duration(60s)");
    EXPECT_EQ(fmt::format("{} {:?}", TimeToLive::minimal(), TimeToLive::indefinite()), "minimal Indefinite");
}

TEST(CacheConfig, FromLifetimes) {
    using fs::CacheConfig;
    using fs::TimeToLive;
    // Minimal does not mean zero: entries still get short lifetimes, but lookups are not served
    // from the cache.
    auto minimal = CacheConfig::make(TimeToLive::minimal());
    EXPECT_FALSE(minimal.serve_lookup_from_cache);
    EXPECT_FALSE(minimal.use_negative_cache);
    EXPECT_EQ(minimal.file_ttl, 100ms);
    EXPECT_EQ(minimal.dir_ttl, 1s);
    EXPECT_EQ(minimal.negative_cache_ttl, 100ms);
    EXPECT_EQ(minimal.negative_cache_size, 100000u);
    EXPECT_EQ(minimal.dir_listing_cache_size, 1000000u);
    EXPECT_FALSE(minimal.dir_listing_ttl);

    auto timed = CacheConfig::make(TimeToLive::duration(30s)).with_negative_metadata_ttl(TimeToLive::indefinite());
    EXPECT_TRUE(timed.serve_lookup_from_cache);
    EXPECT_EQ(timed.file_ttl, 30s);
    EXPECT_EQ(timed.dir_ttl, 30s);
    // An indefinite lifetime becomes the largest one the parser accepts, not a special value.
    EXPECT_EQ(timed.negative_cache_ttl, 3153600000s);
    auto no_neg = timed.with_negative_metadata_ttl(TimeToLive::minimal());
    EXPECT_FALSE(no_neg.use_negative_cache);
    EXPECT_EQ(timed.with_dir_listing_ttl(TimeToLive::duration(5s)).dir_listing_ttl, std::optional<fs::config::Duration>(5s));
    EXPECT_FALSE(timed.with_dir_listing_ttl(TimeToLive::minimal()).dir_listing_ttl);
    EXPECT_EQ(CacheConfig::make(TimeToLive::indefinite()).file_ttl, 3153600000s);
}

TEST(Flags, OpenFlagsAndRenameFlags) {
    // The bits are octal. O_SYNC includes the O_DSYNC bit, so 04010000 prints one name, not two.
    // An access mode of 0 prints nothing, and bits without a name are gathered in hex: 0100000 is
    // 0x8000.
    struct Case {
        std::int32_t bits;
        const char* text;
    } cases[] = {
        {0, ""},
        {01 | 0100 | 01000, "O_WRONLY | O_TRUNC | O_CREAT"},
        {04010000, "O_SYNC"},
        {010000, "O_DSYNC"},
        {02 | 0100000, "O_RDWR | 0x8000"},
        {0100000, "0x8000"},
        {02 | 02000 | 040000, "O_RDWR | O_APPEND | O_DIRECT"},
    };
    for (const auto& c : cases) EXPECT_EQ(fmt::format("{}", fs::OpenFlags{c.bits}), c.text) << c.bits;
    EXPECT_EQ(fmt::format("{}", fs::RenameFlags{5}), "101");
    EXPECT_EQ(fmt::format("{:#}", fs::RenameFlags{5}), "0b101");
}

TEST(S3FilesystemConfig, ShareWithGroup) {
    fs::S3FilesystemConfig c;
    // Without a shared group, mode and gid pass through unchanged.
    EXPECT_EQ(c.share_with_group(0640, 100), std::make_pair(0640u, 100u));
    c.shared_gid = 7;
    // The group gets the owner's permission bits and the others keep theirs: in 0640 the 4 becomes
    // 6, in 0755 the first 5 becomes 7.
    EXPECT_EQ(c.share_with_group(0640, 100), std::make_pair(0660u, 7u));
    EXPECT_EQ(c.share_with_group(0755, 100), std::make_pair(0775u, 7u));
}

}  // namespace values_test
