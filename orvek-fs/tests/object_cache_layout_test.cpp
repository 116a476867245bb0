// The on-disk names of cache entries and the last-seen attribute.

#include <gtest/gtest.h>

#include "object_cache/layout.hpp"
#include "object_cache/sweep.hpp"
#include "object_cache_fixture.hpp"

namespace orvek_fs::object_cache::test {
namespace {

TEST(ObjectCacheLayout, DigestInputFramesKeyAndTagWithTheirLengths) {
    const std::string in = layout::digest_input(id("notes/plan.md", "abc"));
    // 22 bytes of domain, then each field after its 8-byte big-endian length.
    ASSERT_EQ(in.size(), 22u + 8 + 13 + 8 + 3);
    EXPECT_EQ(in.substr(0, 22), std::string("orvek-object-cache-v2\0", 22));
    EXPECT_EQ(in.substr(22, 8), std::string("\0\0\0\0\0\0\0\x0d", 8));
    EXPECT_EQ(in.substr(30, 13), "notes/plan.md");
    EXPECT_EQ(in.substr(43, 8), std::string("\0\0\0\0\0\0\0\x03", 8));
    EXPECT_EQ(in.substr(51), "abc");
}

// One version names one entry however the store spelled its tag: quoted, weak, its hex in upper
// case. The tag as the store's answers are kept (lower-case hex, no quotes) names the entry it
// always named; a tag that is not hex keeps its case.
TEST(ObjectCacheLayout, OneVersionNamesOneEntryHoweverItsTagIsSpelled) {
    const std::string md5 = "9b2cf535f27731c974343645a3985328";
    const std::string kept = layout::entry_digest_hex(id("k", md5));
    const std::vector<std::string> spellings = {"\"" + md5 + "\"", "W/\"" + md5 + "\"",
                                                "\"9B2CF535F27731C974343645A3985328\"",
                                                "W/\"9B2CF535F27731C974343645A3985328\""};
    for (const auto& spelled : spellings)
        EXPECT_EQ(layout::entry_digest_hex(id("k", spelled)), kept) << spelled;
    EXPECT_NE(layout::entry_digest_hex(id("k", "\"9b2cf535f27731c974343645a3985329\"")), kept);
    EXPECT_NE(layout::entry_digest_hex(id("k", "\"Version\"")), layout::entry_digest_hex(id("k", "\"version\"")));
}

TEST(ObjectCacheLayout, KeyAndTagBoundariesNeverCollide) {
    // Joined without framing, these pairs would name the same entry.
    const std::vector<std::pair<ObjectId, ObjectId>> pairs = {
        {id("ab", "c"), id("a", "bc")},
        {id("a", ""), id("", "a")},
        {id("k\"", "x\""), id("k", "\"x\"")},
    };
    for (const auto& [a, b] : pairs) {
        EXPECT_NE(layout::entry_digest_hex(a), layout::entry_digest_hex(b)) << a.key() << " / " << b.key();
    }
}

TEST(ObjectCacheLayout, EntryPathDependsOnKeyTagAndRootCountOnly) {
    const std::vector<fs::path> one = {"/r"};
    const auto a = layout::locate(id("dir/a.md", "\"1\""), one);
    EXPECT_EQ(a.path, layout::locate(id("dir/a.md", "\"1\""), one).path);
    EXPECT_NE(a.path, layout::locate(id("dir/a.md", "\"2\""), one).path);
    const std::string hex = layout::entry_digest_hex(id("dir/a.md", "\"1\""));
    ASSERT_EQ(hex.size(), 64u);
    EXPECT_EQ(a.path, fs::path("/r") / hex.substr(0, 2) / (hex.substr(2) + ".data"));
    EXPECT_EQ(a.root, 0u);
    EXPECT_TRUE(layout::is_shard_name(a.path.parent_path().filename().string()));
    EXPECT_TRUE(layout::is_entry_name(a.path.filename().string()));

    // A long key with many slashes still maps to one fixed-length name.
    const auto deep = layout::locate(id(std::string(900, '/') + "x"), one);
    EXPECT_EQ(deep.path.filename().string().size(), 62u + 5);

    // Several roots: the first 8 digest bytes modulo their number choose.
    const std::vector<fs::path> three = {"/r0", "/r1", "/r2"};
    const auto b = layout::locate(id("dir/a.md", "\"1\""), three);
    EXPECT_EQ(b.root, std::stoull(hex.substr(0, 16), nullptr, 16) % 3);
    EXPECT_EQ(b.path.parent_path().parent_path(), three[b.root]);
}

TEST(ObjectCacheLayout, NameForms) {
    const std::string hex62(62, 'a');
    struct Case {
        std::string name;
        bool shard, entry, tmp;
    };
    const std::vector<Case> cases = {
        {"0f", true, false, false},
        {"0F", false, false, false},
        {"0", false, false, false},
        {"abc", false, false, false},
        {hex62 + ".data", false, true, false},
        {std::string(61, 'a') + ".data", false, false, false},
        {std::string(62, 'A') + ".data", false, false, false},
        {hex62 + ".dat", false, false, false},
        {hex62 + ".data.tmp.812.7", false, false, true},
        {hex62 + ".data.tmp.812.", false, false, false},
        {hex62 + ".data.tmp.x.7", false, false, false},
        {"notes.txt.tmp.1.2", false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(layout::is_shard_name(c.name), c.shard) << c.name;
        EXPECT_EQ(layout::is_entry_name(c.name), c.entry) << c.name;
        EXPECT_EQ(layout::is_tmp_name(c.name), c.tmp) << c.name;
    }
    const fs::path entry = fs::path("/r/ab") / (hex62 + ".data");
    EXPECT_EQ(layout::tmp_path_for(entry, 812, 7), fs::path("/r/ab") / (hex62 + ".data.tmp.812.7"));
    EXPECT_NE(layout::tmp_path_for(entry, 812, 7), layout::tmp_path_for(entry, 813, 7));
}

TEST(ObjectCacheLayout, LastSeenAttribute) {
    using namespace std::chrono;
    EXPECT_EQ(layout::last_seen_value(orvek_base::WallTime(seconds(1) + milliseconds(500))), 1'500'000'000u);
    EXPECT_EQ(layout::last_seen_value(orvek_base::WallTime(-seconds(5))), 0u);
    const orvek_base::WallTime t(nanoseconds(1'700'000'000'123'456'789));
    EXPECT_EQ(layout::last_seen_time(layout::last_seen_value(t)), t);

    TempDir dir;
    ORVEK_REQUIRE_XATTRS(dir.path());
    const fs::path p = dir.path() / "f";
    write_file(p, "x");
    set_last_seen(p, t);
    EXPECT_EQ(raw_last_seen(p), 1'700'000'000'123'456'789u);
    EXPECT_EQ(layout::read_last_seen(p), t);
    // Big-endian on disk.
    unsigned char raw[8];
    ASSERT_EQ(::getxattr(p.c_str(), "user.orvek.last_seen", raw, 8), 8);
    EXPECT_EQ(raw[0], 0x17);

    // Four bytes, or none at all, read as the Unix epoch.
    ASSERT_EQ(::setxattr(p.c_str(), "user.orvek.last_seen", "abcd", 4, 0), 0);
    EXPECT_FALSE(layout::read_last_seen(p));
    EXPECT_EQ(last_seen_or_epoch(p), orvek_base::WallTime{});
    const fs::path q = dir.path() / "g";
    write_file(q, "y");
    EXPECT_EQ(last_seen_or_epoch(q), orvek_base::WallTime{});
}

}  // namespace
}  // namespace orvek_fs::object_cache::test
