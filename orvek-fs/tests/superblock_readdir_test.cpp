// Directory handles, the remote listing and directory reading with its offsets.

#include <map>
#include <set>

#include "superblock_fixture.hpp"

namespace superblock_readdir_test {

using namespace orvek_fs_test;
using orvek_client::S3RequestError;
using orvek_fs::metablock::InodeKind;

namespace {

const std::string kZero(1, '\0');

orvek_testing::FakeObjectClientConfig page_size(std::size_t n) {
    orvek_testing::FakeObjectClientConfig c;
    c.max_list_page_size = n;
    return c;
}

// Every name exactly once.
std::multiset<std::string> as_multiset(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

TEST_F(SuperblockTest, ListsThousandsOfKeysOnceAcrossPagesBatchesAndRewinds) {
    client = FakeObjectClient::make(page_size(700));
    sb = make(uncached_config());
    std::multiset<std::string> expected{".", ".."};
    for (int i = 0; i < 2500; ++i) {
        const std::string name = fmt::format("k{:04}", i);
        if (i % 10 == 0) client->add_object("big/" + name + "/inner", "x");  // a subdirectory
        else client->add_object("big/" + name, "x");
        expected.insert(name);
    }
    client->add_object("big/", kZero);  // its own marker is not an entry
    const auto big = ino_of(1, "big");
    add_local_file(big, "k0005");  // also in the store: listed once
    add_local_file(big, "zz-local");
    expected.insert("zz-local");
    client->insert_empty_pages(2);

    // Small replies; every third request first re-asks for a position inside the previous
    // reply, which must be answered with the same entries.
    const auto fh = opendir(big);
    std::map<std::int64_t, std::string> by_offset;
    std::int64_t offset = 0;
    std::vector<Listed> last;
    for (int call = 0;; ++call) {
        if (call % 3 == 2 && last.size() > 2) {
            auto again = readdir(big, fh, last[1].offset, 7);
            ASSERT_TRUE(again);
            ASSERT_EQ(again->size(), last.size() - 2);
            for (std::size_t i = 0; i < again->size(); ++i) {
                EXPECT_EQ((*again)[i].name, last[i + 2].name);
                EXPECT_EQ((*again)[i].ino, last[i + 2].ino);
            }
        }
        auto part = readdir(big, fh, offset, 7);
        ASSERT_TRUE(part) << part.error().to_string();
        if (part->empty()) break;
        for (const auto& e : *part) {
            EXPECT_EQ(e.offset, static_cast<std::int64_t>(by_offset.size()) + 1);
            by_offset.emplace(e.offset, e.name);
        }
        last = *part;
        offset = part->back().offset;
    }
    std::vector<std::string> listed;
    for (const auto& [_, n] : by_offset) listed.push_back(n);
    EXPECT_EQ(as_multiset(listed), expected);
    EXPECT_EQ(listed.back(), "zz-local");
    // 2,500 keys in pages of 700, after two empty pages.
    EXPECT_EQ(client->count(Op::ListObjectsWithMetadata), 6u);

    // Rewinding to offset 0 in the middle of a listing starts a fresh pass.
    const auto fh2 = opendir(big);
    ASSERT_TRUE(readdir(big, fh2, 0, 100));
    auto restarted = readdir(big, fh2, 0, 1'000'000);
    ASSERT_TRUE(restarted);
    std::vector<std::string> again;
    for (const auto& e : *restarted) again.push_back(e.name);
    for (auto part = readdir(big, fh2, restarted->back().offset); part && !part->empty();
         part = readdir(big, fh2, part->back().offset))
        for (const auto& e : *part) again.push_back(e.name);
    EXPECT_EQ(as_multiset(again), expected);
}

TEST_F(SuperblockTest, EmptyPagesWithATokenDoNotEndTheListing) {
    for (const char* k : {"d/a", "d/b", "d/c"}) client->add_object(k, "x");
    const auto d = ino_of(1, "d");
    add_local_file(d, "w");
    client->insert_empty_pages(3);
    const auto fh = opendir(d);
    // "." and ".." fill the first reply; the next one must not come back empty.
    auto first = readdir(d, fh, 0, 2);
    ASSERT_TRUE(first);
    auto second = readdir(d, fh, 2, 2);
    ASSERT_TRUE(second);
    ASSERT_EQ(names(*second), (std::vector<std::string>{"a", "b"}));
    auto rest = readdir(d, fh, 4);
    ASSERT_TRUE(rest);
    // Local children come after every store entry, once.
    EXPECT_EQ(names(*rest), (std::vector<std::string>{"c", "w"}));
    auto end = readdir(d, fh, 6);
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->empty());
}

TEST_F(SuperblockTest, ReaddirOffsetsRepeatsAndRestarts) {
    for (int i = 0; i < 50; ++i) client->add_object(fmt::format("d/f{:02}", i), "x");
    const auto d = ino_of(1, "d");
    const auto fh = opendir(d);

    auto dot = readdir(d, fh, 0, 1);
    ASSERT_TRUE(dot);
    ASSERT_EQ(dot->size(), 1u);
    EXPECT_EQ((*dot)[0].name, ".");
    EXPECT_EQ((*dot)[0].offset, 1);
    EXPECT_EQ((*dot)[0].ino, d);

    auto next = readdir(d, fh, 1, 3);
    ASSERT_TRUE(next);
    ASSERT_EQ(names(*next), (std::vector<std::string>{"..", "f00", "f01"}));
    EXPECT_EQ((*next)[0].ino, 1u);
    EXPECT_EQ((*next)[2].offset, 4);

    // The same request again: the same reply, and the pass has not moved on.
    client->clear_requests();
    auto repeat = readdir(d, fh, 1, 3);
    ASSERT_TRUE(repeat);
    EXPECT_EQ(names(*repeat), names(*next));
    EXPECT_EQ((*repeat)[2].ino, (*next)[2].ino);
    // A position inside it: the rest of that reply only.
    auto tail = readdir(d, fh, 3, 10);
    ASSERT_TRUE(tail);
    EXPECT_EQ(names(*tail), (std::vector<std::string>{"f01"}));
    EXPECT_EQ(requests(), 0u);

    // Out of order: EBADF, and the handle stays usable.
    for (std::int64_t bad : {std::int64_t{9}, std::int64_t{40}}) {
        auto refused = readdir(d, fh, bad);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), Kind::OutOfOrderReadDir);
        EXPECT_EQ(refused.error().to_errno(), EBADF);
    }

    // The reply fills at the 40th child: it opens the next reply, with its own offset.
    auto more = readdir(d, fh, 4, 39);
    ASSERT_TRUE(more);
    EXPECT_EQ(more->back().name, "f40");
    auto after = readdir(d, fh, more->back().offset, 1);
    ASSERT_TRUE(after);
    ASSERT_EQ(after->size(), 1u);
    EXPECT_EQ((*after)[0].name, "f41");
    EXPECT_EQ((*after)[0].offset, more->back().offset + 1);

    // Offset 0 starts over with a fresh snapshot.
    client->add_object("d/new", "x");
    auto restarted = readdir(d, fh, 0);
    ASSERT_TRUE(restarted);
    EXPECT_EQ(restarted->size(), 53u);
    EXPECT_EQ((*restarted)[0].name, ".");

    EXPECT_TRUE(run(sb->releasedir(fh)));
    EXPECT_EQ(run(sb->releasedir(fh)).error().kind(), Kind::NoSuchDirHandle);
    EXPECT_EQ(readdir(d, fh, 0).error().to_errno(), EINVAL);
}

TEST_F(SuperblockTest, ReaddirPlusCountsEachDeliveredChild) {
    for (const char* k : {"d/a", "d/b", "d/c"}) client->add_object(k, "x");
    const auto d = ino_of(1, "d");
    const auto fh = opendir(d);
    auto first = readdir(d, fh, 0, 3, true);  // ".", "..", "a"; "b" did not fit
    ASSERT_TRUE(first);
    const auto a = first->back().ino;
    EXPECT_EQ(inner().inodes.lookup_count(a), 1u);
    EXPECT_EQ(inner().inodes.lookup_count(d), 1u);
    EXPECT_EQ(inner().inodes.lookup_count(1), 1u);
    ASSERT_TRUE(readdir(d, fh, 0 + 1, 3, true));  // a replay counts again
    EXPECT_EQ(inner().inodes.lookup_count(a), 2u);
    auto rest = readdir(d, fh, 3, 10, true);
    ASSERT_TRUE(rest);
    ASSERT_EQ(names(*rest), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(inner().inodes.lookup_count((*rest)[0].ino), 1u);
    // Without "plus", entries make inodes but no references.
    const auto fh2 = opendir(d);
    ASSERT_TRUE(readdir(d, fh2, 0));
    EXPECT_EQ(inner().inodes.lookup_count(a), 2u);
}

TEST_F(SuperblockTest, ListingHidesNamesAndMergesLocalChildren) {
    client->add_object(".orvek-lostfound/mount/2-1", "x");
    client->add_object("top", "x");
    client->add_object("d/", kZero);
    client->add_object("d/.orvek-lostfound", "x");
    client->add_object("d/gone", "x");
    client->add_object("d/both", "x");
    client->add_object("d//x", "x");  // a prefix with an empty name
    client->add_object("d/dup", "x");    // an object and a prefix of one name: the object shows
    client->add_object("d/dup/x", "x");
    client->add_object("d/bad-\xff", "x");  // not UTF-8: no lookup could reach it
    const auto d = ino_of(1, "d");
    const auto gone = ino_of(d, "gone");
    {
        auto dir = inner().get(d).value();
        dir.get_mut_inode_state().value()->kind_data.directory()->unlinked_open.emplace("gone", gone);
        inner().get(gone)->get_mut_inode_state().value()->is_orphaned = true;
    }
    add_local_file(d, "both");
    add_local_file(d, "new");

    EXPECT_EQ(names(list_all(1)), (std::vector<std::string>{".", "..", "d", "top"}));
    const auto listed = list_all(d);
    EXPECT_EQ(names(listed), (std::vector<std::string>{".", "..", ".orvek-lostfound", "both", "dup", "new"}));
    EXPECT_EQ(listed[4].ino, ino_of(d, "dup"));
    EXPECT_TRUE(inner().get(listed[4].ino)->kind() == InodeKind::File);
    EXPECT_EQ(listed[3].ino, ino_of(d, "both"));  // the local child, at the store's position
    auto warned = logs->find("has an invalid name and will be unavailable");
    ASSERT_FALSE(warned.empty());
    EXPECT_EQ(warned[0].message, "directory '' has an invalid name and will be unavailable");
    EXPECT_EQ(warned[0].level, orvek_base::log::Level::Warn);
    // Listed again, the same entry is not reported again.
    (void)list_all(d);
    EXPECT_EQ(logs->find("has an invalid name and will be unavailable").size(), warned.size());

    // A child being written that the table no longer holds fails the snapshot.
    {
        auto dir = inner().get(d).value();
        dir.get_mut_inode_state().value()->kind_data.directory()->writing_children.insert(999);
    }
    auto failed = run(sb->new_readdir_handle(d));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), Kind::InodeDoesNotExist);
    EXPECT_FALSE(logs->find("readdir failed listing local files").empty());
}

TEST_F(SuperblockTest, OpeningSomethingElseThanADirectoryFails) {
    client->add_object("f", "x");
    const auto f = ino_of(1, "f");
    auto refused = run(sb->new_readdir_handle(f));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_errno(), ENOTDIR);
    EXPECT_EQ(run(sb->new_readdir_handle(77)).error().kind(), Kind::InodeDoesNotExist);
    EXPECT_EQ(inner().next_dir_handle_id.load(), 1u);
}

TEST_F(SuperblockTest, AFailedPageIsAskedForAgain) {
    client = FakeObjectClient::make(page_size(2));
    sb = make(uncached_config());
    for (const char* k : {"d/a", "d/b", "d/c", "d/e", "d/f", "d/g"}) client->add_object(k, "x");
    const auto d = ino_of(1, "d");
    const auto fh = opendir(d);
    auto first = readdir(d, fh, 0, 5);  // ".", "..", "a", "b", "c"; "e" did not fit
    ASSERT_TRUE(first);
    client->fail_next(Op::ListObjectsWithMetadata, 1, S3RequestError::throttled());
    // "e" is taken, then the third page fails; "e" stays delivered.
    auto failed = readdir(d, fh, 5);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), Kind::ClientError);
    EXPECT_EQ(failed.error().metadata().s3_object_key, "d/");
    auto retried = readdir(d, fh, 6);
    ASSERT_TRUE(retried);
    EXPECT_EQ(names(*retried), (std::vector<std::string>{"f", "g"}));
    auto pages = client->requests_of(Op::ListObjectsWithMetadata);
    ASSERT_EQ(pages.size(), 4u);
    ASSERT_TRUE(pages[2].param("continuation_token"));
    EXPECT_EQ(*pages[2].param("continuation_token"), *pages[3].param("continuation_token"));
    EXPECT_EQ(*pages[0].param("delimiter"), "/");
    EXPECT_EQ(*pages[0].param("max_keys"), "1000");
}

TEST_F(SuperblockTest, ListingCacheServesCompleteListingsUntilTheDirectoryChanges) {
    CacheConfig cfg = cached_config();
    cfg.dir_listing_ttl = 60s;
    sb = make(cfg);
    for (const char* k : {"d/a", "d/b"}) client->add_object(k, "x");
    const auto d = ino_of(1, "d");

    EXPECT_EQ(names(list_all(d)), (std::vector<std::string>{".", "..", "a", "b"}));
    client->clear_requests();
    EXPECT_EQ(names(list_all(d)), (std::vector<std::string>{".", "..", "a", "b"}));
    EXPECT_EQ(client->count(Op::ListObjectsWithMetadata), 0u);

    // A new directory made by this mount shows at once: its creation invalidates the listing.
    client->add_object("d/new/", kZero);
    inner().invalidate_dir_listing(d);
    // Subdirectories come first in a page.
    EXPECT_EQ(names(list_all(d)), (std::vector<std::string>{".", "..", "new", "a", "b"}));
    EXPECT_EQ(client->count(Op::ListObjectsWithMetadata), 1u);

    // A change while a pass runs keeps that pass out of the cache.
    clock->advance(61s);
    const auto fh = opendir(d);
    ASSERT_TRUE(readdir(d, fh, 0, 3));
    inner().invalidate_dir_listing(d);
    for (auto p = readdir(d, fh, 3); p && !p->empty(); p = readdir(d, fh, p->back().offset)) {
    }
    client->clear_requests();
    list_all(d);
    EXPECT_EQ(client->count(Op::ListObjectsWithMetadata), 1u);

    // Expired listings are not served.
    clock->advance(61s);
    client->clear_requests();
    list_all(d);
    EXPECT_EQ(client->count(Op::ListObjectsWithMetadata), 1u);
}

// A listing that carries no metadata (from a store that cannot list it, and for a directory,
// whose metadata is on its marker) says nothing of mode, owner, times or kind: it replaces
// none of what the mount knows, and a name it gives first is looked up in the store before its
// attributes are used, also in a directory that the listing made known.
TEST_F(SuperblockTest, AListingWithoutMetadataLeavesAttributesToTheStore) {
    namespace st = orvek_fs::metablock::stat;
    client->add_object("d/script", "#!/bin/sh\n", {{std::string(st::kModeKey), "750"}});
    client->add_object("d/link", "t", {{std::string(st::kTypeKey), "symlink"}, {std::string(st::kSymlinkTargetKey), "target"}});
    client->add_object("d/private/", "", {{std::string(st::kModeKey), "700"}});
    client->add_object("d/private/x", "x");
    client->set_extension_supported(orvek_testing::FakeExtension::MetadataListing, false);
    const auto d = ino_of(1, "d");
    const auto script = ino_of(d, "script");
    const auto priv = ino_of(d, "private");

    auto listed = list_all(d);
    EXPECT_EQ(names(listed), (std::vector<std::string>{".", "..", "private", "link", "script"}));
    EXPECT_EQ(getattr(script)->stat().mode, 0750u);
    EXPECT_EQ(getattr(priv)->stat().mode, 0700u);

    client->clear_requests();
    auto link = lookup(d, "link");
    ASSERT_TRUE(link) << link.error().to_string();
    EXPECT_EQ(link->information.kind, InodeKind::Symlink);
    EXPECT_GT(client->count(Op::HeadObject), 0u);
    // Names the store lists with metadata are answered from the listing as before.
    client->set_extension_supported(orvek_testing::FakeExtension::MetadataListing, true);
    client->add_object("e/f", "x", {{std::string(st::kModeKey), "600"}});
    const auto e = ino_of(1, "e");
    list_all(e);
    client->clear_requests();
    auto f = lookup(e, "f");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->stat().mode, 0600u);
    EXPECT_EQ(requests(), 0u);
}

}  // namespace

}  // namespace superblock_readdir_test
