// The filesystem's core, lookup and attributes, extended attributes and statistics, directory
// listing, node creation, directory removal, rename and unlink, through its own operations.

#include <climits>

#include "filesystem_fixture.hpp"

namespace orvek_fs_test {
namespace {

using orvek_fs::metablock::InodeInformation;
using orvek_fs::metablock::InodeKind;
using orvek_fs::metablock::InodeStat;
using orvek_fs::metablock::Owner;

using NamespaceTest = FilesystemTest;

// Builds the information by hand, so make_attr can be tested with inode numbers the superblock has
// never given out. An empty mode stands for an object that carries none, and explicit_mode marks a
// mode that the shared group must not widen.
InodeInformation file_info(std::uint64_t ino, std::uint64_t size, std::optional<std::uint32_t> mode = std::nullopt,
                           bool explicit_mode = false, bool readable = true) {
    InodeStat stat;
    stat.size = size;
    stat.mode = mode;
    stat.mode_explicit = explicit_mode;
    stat.is_readable = readable;
    return InodeInformation(ino, stat, InodeKind::File);
}

// Leaves mode_explicit and is_readable at the defaults of InodeStat; the cases vary just the mode,
// which a link's attributes ignore.
InodeInformation link_info(std::uint64_t ino, std::optional<std::uint32_t> mode) {
    InodeStat stat;
    stat.size = 6;
    stat.mode = mode;
    return InodeInformation(ino, stat, InodeKind::Symlink);
}

// ---- Core ----------------------------------------------------------------------------------

TEST_F(NamespaceTest, HandleNumbersStartAtOneAndSyntheticOnesCarryTheirTag) {
    auto opened = run(fs->opendir(orvek_dir, 0));
    ASSERT_TRUE(opened.has_value());
    // The top bit marks a synthetic handle and the rest is the count, here 1. Both sorts draw on
    // one counter, so the next plain handle is 2.
    EXPECT_EQ(opened->fh, 0x8000000000000001ull);
    EXPECT_EQ(fs->next_handle(), 2u);
}

TEST_F(NamespaceTest, MakeAttrPermissionsGroupsAndSizes) {
    struct Case {
        const char* name;
        InodeInformation info;
        std::optional<std::uint32_t> shared_gid;
        std::uint16_t perm;
        std::uint32_t gid;
    };
    // With a shared group the owner's digit is copied over the group's: 0640 becomes 0660. When
    // the mode is explicit the bits stay 0640 and only the gid changes. An object without a mode
    // gets 0644, or 0 if it is not readable.
    const std::vector<Case> cases = {
        {"default file mode", file_info(10, 3), std::nullopt, 0644, 1000},
        {"not readable, no mode", file_info(11, 3, std::nullopt, false, false), std::nullopt, 0, 1000},
        {"shared group copies owner bits", file_info(12, 3, 0640), 4242, 0660, 4242},
        {"explicit mode stays", file_info(13, 3, 0640, true), 4242, 0640, 4242},
        {"a link shows 0777", link_info(14, std::nullopt), std::nullopt, 0777, 1000},
        {"a link shows 0777 whatever its metadata says", link_info(15, 0600), 4242, 0777, 4242},
    };
    for (const auto& c : cases) {
        // The shared group is part of the configuration, so each case needs a filesystem of its
        // own. A new one also remembers no kind from an earlier case.
        fs = make_fs({.tweak = [&](auto& config) { config.shared_gid = c.shared_gid; }});
        const auto attr = fs->make_attr(c.info);
        EXPECT_EQ(attr.perm, c.perm) << c.name;
        EXPECT_EQ(attr.gid, c.gid) << c.name;
        EXPECT_EQ(attr.uid, 1000u) << c.name;
        EXPECT_EQ(attr.nlink, 1u) << c.name;
        EXPECT_EQ(attr.blksize, 4096u) << c.name;
    }
}

TEST_F(NamespaceTest, MakeAttrClampsSizesBeyondLlongMax) {
    auto info = file_info(20, static_cast<std::uint64_t>(LLONG_MAX));
    // The overlay's extra bytes are added to the stored size. LLONG_MAX plus 10 still fits an
    // unsigned 64-bit number, so the sum does not wrap, but it is beyond what a signed file size
    // can hold.
    info.stat.overlay_extra = 10;
    for (int i = 0; i < 2; ++i) {
        const auto attr = fs->make_attr(info);
        EXPECT_EQ(attr.size, static_cast<std::uint64_t>(LLONG_MAX));
        // Blocks are 512 bytes, rounded up: (2^63 - 1) / 512 gives 2^54, which is this number.
        EXPECT_EQ(attr.blocks, 18'014'398'509'481'984ull);
    }
    // Two calls give two messages: the warning is not limited to the first time.
    EXPECT_EQ(logs->find("attr size exceeds LLONG_MAX").size(), 2u);
}

TEST_F(NamespaceTest, AKindChangeOfALiveInodeWarnsUntilForgotten) {
    // The filesystem remembers the kind it last reported for inode 30, which is what the directory
    // below is compared with.
    fs->make_attr(file_info(30, 1));
    auto dir = InodeInformation(30, InodeStat{}, InodeKind::Directory);
    // The warning does not hold back the change: the new kind is what the caller gets.
    EXPECT_EQ(fs->make_attr(dir).kind, lodex::FileType::Directory);
    EXPECT_EQ(logs->find("reported type changed for a live inode").size(), 1u);
    // Forgetting drops the remembered kind, so reporting a file again under the same number is a
    // first report and adds no second warning.
    run(fs->forget(30, 1));
    fs->make_attr(file_info(30, 1));
    EXPECT_EQ(logs->find("reported type changed for a live inode").size(), 1u);
}

TEST_F(NamespaceTest, ReservedRootNames) {
    // Held beside the fixture's own filesystem, which has the synthetic tree. `.orvek` is reserved
    // only where that tree exists, while the lost-and-found name is refused either way.
    auto without_synthetic = make_fs({.synthetic = false});
    EXPECT_TRUE(without_synthetic->reject_reserved_root_name(kRoot, ".orvek").has_value());
    EXPECT_EQ(errno_of(without_synthetic->reject_reserved_root_name(kRoot, ".orvek-lostfound")), EEXIST);
    auto refused = fs->reject_reserved_root_name(kRoot, ".orvek");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "`.orvek` is a reserved orvek path and cannot be created");
    // Inode 5 stands for some directory other than the root, where both names are free to use.
    EXPECT_TRUE(fs->reject_reserved_root_name(5, ".orvek").has_value());
    EXPECT_TRUE(fs->reject_reserved_root_name(5, ".orvek-lostfound").has_value());
}

// ---- Lookup and getattr ----------------------------------------------------------------------

TEST_F(NamespaceTest, LookupOfTheSyntheticTree) {
    auto orvek = run(fs->lookup(kRoot, ".orvek"));
    ASSERT_TRUE(orvek.has_value());
    EXPECT_EQ(orvek->attr.ino, orvek_dir);
    // The synthetic tree does not change under a running mount, so its entries may be cached for
    // more than a year; the real root, reached by `..`, gets 60 seconds.
    EXPECT_GT(orvek->ttl, std::chrono::hours(24 * 365));

    // This name was not inserted into the synthetic tree. The filesystem answers it from the
    // annotation namespace, and just below `.orvek`: the same name under docs is missing, as the
    // loop further down shows.
    auto annot = run(fs->lookup(orvek_dir, "annot"));
    ASSERT_TRUE(annot.has_value());
    EXPECT_EQ(annot->attr.ino, orvek_fs::annotation_ns::kAnnotationRootIno);
    EXPECT_EQ(annot->attr.kind, lodex::FileType::Directory);

    auto up = run(fs->lookup(orvek_dir, ".."));
    ASSERT_TRUE(up.has_value());
    EXPECT_EQ(up->attr.ino, kRoot);
    EXPECT_EQ(up->ttl, std::chrono::seconds(60));
    EXPECT_EQ(up->attr.perm, 0755);

    // One level deeper, `..` stays within the synthetic tree.
    auto up_from_docs = run(fs->lookup(docs_dir, ".."));
    ASSERT_TRUE(up_from_docs.has_value());
    EXPECT_EQ(up_from_docs->attr.ino, orvek_dir);

    // The last name is not valid UTF-8. It is answered as a missing file, like the others, and not
    // as a malformed request.
    for (auto [parent, name] : {std::pair{docs_dir, std::string("annot")}, {orvek_dir, std::string("missing")},
                               {orvek_dir, std::string("\xff\xfe")}}) {
        auto missing = run(fs->lookup(parent, name));
        ASSERT_FALSE(missing.has_value()) << name;
        EXPECT_EQ(missing.error().to_errno(), ENOENT);
        EXPECT_EQ(missing.error().metadata().error_code, "error.fs.lookup_nonexistent");
    }
}

TEST_F(NamespaceTest, AnnotationRootNeedsTheAnnotationNamespace) {
    fs = make_fs({.annotations = false});
    // make_fs has built a new synthetic tree by now, so orvek_dir is the number within the
    // filesystem under test.
    EXPECT_EQ(errno_of(run(fs->lookup(orvek_dir, "annot"))), ENOENT);
}

TEST_F(NamespaceTest, LookupAndGetattrOfStoredObjects) {
    client->add_object("a.txt", "0123456789");
    auto entry = run(fs->lookup(kRoot, "a.txt"));
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->attr.size, 10u);
    EXPECT_EQ(entry->attr.kind, lodex::FileType::RegularFile);
    // The time to live comes from the file_ttl of the default configuration.
    EXPECT_EQ(entry->ttl, std::chrono::seconds(10));
    auto attr = run(fs->getattr(entry->attr.ino));
    ASSERT_TRUE(attr.has_value());
    EXPECT_EQ(attr->attr.size, 10u);

    auto missing = run(fs->lookup(kRoot, "b.txt"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().to_errno(), ENOENT);
    EXPECT_EQ(missing.error().message(), "file does not exist");
    EXPECT_EQ(missing.error().metadata().error_code, "error.fs.lookup_nonexistent");

    // One second past the ten of the time to live, so the attributes kept from the lookup no
    // longer count as fresh; the object is unchanged and getattr must still succeed.
    clock->advance(std::chrono::seconds(11));
    auto expired = run(fs->getattr(entry->attr.ino));
    ASSERT_TRUE(expired.has_value());
    // The README text is 21 bytes long with its newline. The number 100 further on belongs to no
    // node of the tree.
    EXPECT_EQ(run(fs->getattr(readme_ino))->attr.size, 21u);
    EXPECT_EQ(errno_of(run(fs->getattr(readme_ino + 100))), ENOENT);
}

// ---- Extended attributes and statistics -------------------------------------------------------

TEST_F(NamespaceTest, ExtendedAttributesFollowTheSizeProtocol) {
    client->add_object("a.txt", "x");
    const auto ino = ino_of(kRoot, "a.txt");
    ASSERT_TRUE(run(fs->setxattr(ino, "user.tag", {'a', 'b', 'c'}, 0)).has_value());

    // A size of 0 asks how large the value is and gets a Size; another size is the room in the
    // caller's buffer. Three bytes fit exactly into 3, and a buffer of 2 is answered with ERANGE
    // rather than a cut value.
    auto size = run(fs->getxattr(ino, "user.tag", 0));
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(std::get<orvek_fs::fs::XattrReply::Size>(size->v).size, 3u);
    auto data = run(fs->getxattr(ino, "user.tag", 3));
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(std::get<std::vector<std::uint8_t>>(data->v), (std::vector<std::uint8_t>{'a', 'b', 'c'}));
    EXPECT_EQ(errno_of(run(fs->getxattr(ino, "user.tag", 2))), ERANGE);
    EXPECT_EQ(errno_of(run(fs->getxattr(ino, "user.none", 0))), ENODATA);

    auto names = run(fs->listxattr(ino, 100));
    ASSERT_TRUE(names.has_value());
    const auto& list = std::get<std::vector<std::uint8_t>>(names->v);
    // Names are listed with a NUL after each, so user.tag takes 9 bytes. The length has to be
    // given here, since a string built from the literal alone would end before the NUL.
    EXPECT_EQ(std::string(list.begin(), list.end()), std::string("user.tag\0", 9));
    EXPECT_EQ(std::get<orvek_fs::fs::XattrReply::Size>(run(fs->listxattr(ino, 0))->v).size, 9u);
    EXPECT_EQ(errno_of(run(fs->listxattr(ino, 4))), ERANGE);

    ASSERT_TRUE(run(fs->removexattr(ino, "user.tag")).has_value());
    EXPECT_EQ(std::get<orvek_fs::fs::XattrReply::Size>(run(fs->listxattr(ino, 0))->v).size, 0u);
}

// POSIX ACLs are not supported: tools that preserve modes fall back to chmod on EOPNOTSUPP.
// Their names are never stored, and what an object carries under them is not served.
TEST_F(NamespaceTest, PosixAclNamesAreRefusedAndNeverServed) {
    client->add_object("a.txt", "x",
                       {{"xattr-c3lzdGVtLnBvc2l4X2FjbF9hY2Nlc3M", "AgAAAAEABgD_____BAAEAP____8gAAQA_____w"},
                        {"xattr-c3lzdGVtLnBvc2l4X2FjbF9kZWZhdWx0", "AgAAAAEABgD_____BAAEAP____8gAAQA_____w"},
                        {"xattr-dXNlci54", "dg"}});
    const auto ino = ino_of(kRoot, "a.txt");
    // Three metadata entries are stored, but the list holds one name: user.x and its NUL make 7
    // bytes. The size query must leave out the same names, or a caller would reserve room for
    // names it never gets.
    auto names = run(fs->listxattr(ino, 100));
    ASSERT_TRUE(names.has_value());
    const auto& list = std::get<std::vector<std::uint8_t>>(names->v);
    EXPECT_EQ(std::string(list.begin(), list.end()), std::string("user.x\0", 7));
    EXPECT_EQ(std::get<orvek_fs::fs::XattrReply::Size>(run(fs->listxattr(ino, 0))->v).size, 7u);
    EXPECT_EQ(run(fs->getxattr(ino, "user.x", 0)).has_value(), true);

    // Cleared here so that the check after the loop covers the ACL calls alone: they are answered
    // without a request to the store.
    client->clear_requests();
    for (const char* name : {"system.posix_acl_access", "system.posix_acl_default"}) {
        // Reading says the attribute is absent, whereas setting and removing say it is
        // unsupported. A refused set is logged at debug level.
        EXPECT_EQ(errno_of(run(fs->getxattr(ino, name, 0))), ENODATA) << name;
        auto set = run(fs->setxattr(ino, name, {2, 0, 0, 0}, 0));
        ASSERT_FALSE(set.has_value()) << name;
        EXPECT_EQ(set.error().to_errno(), EOPNOTSUPP) << name;
        EXPECT_EQ(set.error().log_level(), orvek_base::log::Level::Debug) << name;
        EXPECT_EQ(errno_of(run(fs->removexattr(ino, name))), EOPNOTSUPP) << name;
    }
    EXPECT_TRUE(client->requests().empty());
}

TEST_F(NamespaceTest, SyntheticFilesHaveNoExtendedAttributes) {
    // As for a stored object without attributes: a size query answers 0 and a buffer of 10 gets an
    // empty list. Reading a name is ENODATA, while a change is refused with EROFS, in the
    // annotation tree too.
    EXPECT_EQ(std::get<orvek_fs::fs::XattrReply::Size>(run(fs->listxattr(readme_ino, 0))->v).size, 0u);
    EXPECT_TRUE(std::get<std::vector<std::uint8_t>>(run(fs->listxattr(readme_ino, 10))->v).empty());
    EXPECT_EQ(errno_of(run(fs->getxattr(readme_ino, "user.x", 0))), ENODATA);
    EXPECT_EQ(errno_of(run(fs->setxattr(readme_ino, "user.x", {1}, 0))), EROFS);
    EXPECT_EQ(errno_of(run(fs->removexattr(orvek_fs::annotation_ns::kAnnotationRootIno, "user.x"))), EROFS);
}

TEST_F(NamespaceTest, StatfsReportsThePublishedCapacity) {
    // Reported while the store publishes no capacity. In blocks of 512 bytes this stays just below
    // 2^63 bytes, so a caller that multiplies the two does not overflow a signed 64-bit number.
    constexpr std::uint64_t kUnknown = (1ull << 54) - 1;
    auto unknown = run(fs->statfs(kRoot));
    EXPECT_EQ(unknown.total_blocks, kUnknown);
    EXPECT_EQ(unknown.available_blocks, kUnknown);
    EXPECT_EQ(unknown.free_inodes, kUnknown);
    EXPECT_EQ(unknown.block_size, 512u);
    EXPECT_EQ(unknown.maximum_name_length, 255u);

    struct Case {
        std::uint64_t total, free, blocks, free_blocks;
    };
    // Bytes are rounded up to blocks: 1000 and 600 both give 2. Free space is capped at the total,
    // so 5000 bytes free, which would be 10 blocks, count as 2 in a store of 1024. Nothing free
    // stays 0.
    for (auto c : {Case{1000, 600, 2, 2}, Case{1024, 5000, 2, 2}, Case{512, 0, 1, 0}}) {
        client->set_capacity(orvek_client::object_client::BucketCapacity{c.total, 0, c.free});
        // The filesystem is made after the capacity is set, so it starts out with this case's
        // numbers.
        fs = make_fs();
        auto st = run(fs->statfs(kRoot));
        EXPECT_EQ(st.total_blocks, c.blocks) << c.total;
        EXPECT_EQ(st.free_blocks, c.free_blocks) << c.total;
        EXPECT_EQ(st.available_blocks, c.free_blocks) << c.total;
        EXPECT_EQ(st.total_inodes, kUnknown);
    }
}

// ---- Directory listing ---------------------------------------------------------------------

TEST_F(NamespaceTest, TheRootListingEndsWithTheSyntheticEntries) {
    client->add_object("a.txt", "a");
    client->add_object("b.txt", "b");
    // The synthetic entry comes after the stored ones even though `.orvek` would sort before
    // a.txt.
    EXPECT_EQ(list(kRoot), (std::vector<std::string>{".", "..", "a.txt", "b.txt", ".orvek"}));
    // Replies of two entries: the synthetic entry comes in a later call.
    EXPECT_EQ(list(kRoot, 2), (std::vector<std::string>{".", "..", "a.txt", "b.txt", ".orvek"}));

    auto opened = run(fs->opendir(kRoot, 0));
    ASSERT_TRUE(opened.has_value());
    auto reply = std::make_shared<CollectingReplier>();
    client->clear_requests();
    // This offset stands for the place behind the synthetic entries. A caller that resumes there
    // gets an empty reply, and the end of the listing costs no request.
    ASSERT_TRUE(run(fs->readdir(kRoot, opened->fh, S3Filesystem::kSyntheticRootOffset, reply)).has_value());
    EXPECT_TRUE(reply->entries.empty());
    EXPECT_TRUE(client->requests().empty());
    ASSERT_TRUE(run(fs->releasedir(kRoot, opened->fh, 0)).has_value());
}

// What the mount knows of a directory listed whole is memory like a read's: it counts in the
// same budget. The kernel forgetting the directory is no news from the store: the knowledge
// holds again when the directory is found under its number, counted once all along; the
// numbers kept for its names count beside it until they are back.
TEST_F(NamespaceTest, WhatIsKnownOfListedDirectoriesCountsInTheMemoryBudget) {
    // Entries must not expire during the test, or what is known of the directory could drop out of
    // the budget by itself.
    fs = make_fs({.tweak = [](orvek_fs::fs::S3FilesystemConfig& c) {
        c.cache_config = orvek_fs::fs::CacheConfig::make(orvek_fs::fs::TimeToLive::indefinite());
    }});
    client->add_object("d/a.txt", "a");
    client->add_object("d/b.txt", "b");
    const auto& budget = Core::memory_budget(*fs);
    ASSERT_TRUE(budget);
    // Taken before the directory is looked up, as what the filesystem holds at rest already counts
    // here.
    const auto before = budget->mem_reserved();
    const auto d = ino_of(kRoot, "d");
    EXPECT_EQ(list(d), (std::vector<std::string>{".", "..", "a.txt", "b.txt"}));
    const auto known = budget->mem_reserved();
    EXPECT_GT(known, before);
    // Gives back the single lookup made by ino_of, so the kernel holds no reference to the
    // directory any more.
    run(fs->forget(d, 1));
    const auto kept = sb_inner.lock()->kept_numbers.total_bytes();
    EXPECT_GT(kept, 0u);
    // The knowledge of the directory is still counted once, and the numbers kept for its names
    // come on top.
    EXPECT_EQ(budget->mem_reserved(), known + kept);
    client->clear_requests();
    // The directory comes back under its old number. After the listing below, the names have their
    // numbers again, so nothing is left in kept_numbers and the budget is back at the earlier
    // figure.
    EXPECT_EQ(ino_of(kRoot, "d"), d);
    EXPECT_EQ(list(d), (std::vector<std::string>{".", "..", "a.txt", "b.txt"}));
    EXPECT_EQ(budget->mem_reserved(), known);
}

// Listings the mount keeps count in the same budget for as long as anything holds them, also
// after the cache let go of them while a pass still lists from one, and take at most a share
// of it: a listing past that share is not kept.
TEST_F(NamespaceTest, KeptListingsCountInTheMemoryBudgetWithinAShareOfIt) {
    // Keeps listings for 60 seconds and turns off the separate knowledge of directories, so that a
    // change in the budget comes from the kept listing.
    const auto keep_listings = [](std::uint64_t mem_limit) {
        return FsOptions{.tweak = [mem_limit](orvek_fs::fs::S3FilesystemConfig& c) {
            c.cache_config.dir_listing_ttl = 60s;
            c.cache_config.known_dir_ttl = std::nullopt;
            c.mem_limit = mem_limit;
        }};
    };
    // Each object carries a 200-byte note as metadata. The listing keeps it, so 50 objects must
    // account for more than 10000 bytes.
    for (int i = 0; i < 50; ++i) client->add_object("d/f" + std::to_string(i), "x", {{"note", std::string(200, 'n')}});
    fs = make_fs(keep_listings(256ull << 20));
    const auto& budget = Core::memory_budget(*fs);
    ASSERT_TRUE(budget);
    const auto before = budget->mem_reserved();
    const auto d = ino_of(kRoot, "d");
    // The 50 files plus `.` and `..`.
    EXPECT_EQ(list(d).size(), 52u);
    const auto listed = budget->mem_reserved() - before;
    EXPECT_GT(listed, 50u * 200);

    auto opened = run(fs->opendir(d, 0));
    ASSERT_TRUE(opened.has_value());
    // With room for three entries the pass stops partway, and the open handle goes on holding the
    // listing.
    auto reply = std::make_shared<CollectingReplier>(3);
    ASSERT_TRUE(run(fs->readdir(d, opened->fh, 0, reply)).has_value());
    // A change in the directory makes the cache let go of the listing. The handle still holds it,
    // so the amount counted must not fall until the handle is released.
    ASSERT_TRUE(run(fs->unlink(d, "f0")).has_value());
    EXPECT_EQ(budget->mem_reserved() - before, listed);
    ASSERT_TRUE(run(fs->releasedir(d, opened->fh, 0)).has_value());
    EXPECT_EQ(budget->mem_reserved(), before);

    // An eighth of this budget holds no such listing: every pass asks the store.
    fs = make_fs(keep_listings(8 * 4096));
    // An eighth of 8 * 4096 is 4096 bytes, and the notes of the 49 files left after the unlink
    // already take 9800.
    const auto d2 = ino_of(kRoot, "d");
    list(d2);
    client->clear_requests();
    // The first pass would have filled the cache if the listing fitted; that this one sends a list
    // request shows it was not kept.
    list(d2);
    EXPECT_EQ(client->count(Op::ListObjectsWithMetadata), 1u);
}

TEST_F(NamespaceTest, SyntheticDirectoryListing) {
    auto opened = run(fs->opendir(orvek_dir, 0));
    ASSERT_TRUE(opened.has_value());
    // Reads from a given offset on the same handle. The position comes from the caller, so the
    // calls below may jump back and forth.
    auto from = [&](std::int64_t offset, bool plus) {
        auto reply = std::make_shared<CollectingReplier>();
        auto r = plus ? run(fs->readdirplus(orvek_dir, opened->fh, offset, reply))
                      : run(fs->readdir(orvek_dir, opened->fh, offset, reply));
        EXPECT_TRUE(r.has_value());
        return reply;
    };
    auto all = from(0, true);
    // The annotation directory is not listed, although a lookup of its name succeeds.
    EXPECT_EQ(all->names(), (std::vector<std::string>{".", "..", "README.md", "docs"}));
    EXPECT_EQ(all->entries[1].ino, kRoot);
    EXPECT_EQ(all->entries[1].ttl, std::chrono::seconds(60));
    // An entry's offset is where the next call resumes: the fourth entry has 4. Starting at 2
    // skips the two dot entries, and an offset past the end gives an empty reply rather than an
    // error.
    EXPECT_EQ(all->entries[3].offset, 4);
    EXPECT_EQ(from(2, false)->names(), (std::vector<std::string>{"README.md", "docs"}));
    EXPECT_TRUE(from(5, false)->entries.empty());

    ASSERT_TRUE(run(fs->releasedir(orvek_dir, opened->fh, 0)).has_value());
    // The first release removed the handle, so a second one is an error and not a silent success.
    auto again = run(fs->releasedir(orvek_dir, opened->fh, 0));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().to_errno(), EBADF);
    EXPECT_EQ(again.error().message(), "invalid synthetic dir handle");

    auto docs = run(fs->opendir(docs_dir, 0));
    ASSERT_TRUE(docs.has_value());
    auto reply = std::make_shared<CollectingReplier>();
    ASSERT_TRUE(run(fs->readdir(docs_dir, docs->fh, 0, reply)).has_value());
    EXPECT_EQ(reply->names(), (std::vector<std::string>{".", ".."}));
    // The parent is the directory that holds docs, not the root of the mount.
    EXPECT_EQ(reply->entries[1].ino, orvek_dir);
}

// ---- Node creation and removal ---------------------------------------------------------------

TEST_F(NamespaceTest, MknodPassesTheModeWithoutTheUmask) {
    struct Case {
        const char* name;
        std::uint32_t mode;
        std::uint32_t umask;
        lodex::FileType kind;
        std::uint16_t perm;
    };
    // The leading digits of the mode give the type: 0100000 a regular file, 0010000 a pipe,
    // 0140000 a socket. The bits set in the umask are taken away, so 0644 under 0077 becomes 0600.
    for (auto c : {Case{"f1", 0100644, 0022, lodex::FileType::RegularFile, 0644},
                   Case{"f2", 0100644, 0077, lodex::FileType::RegularFile, 0600},
                   Case{"p", 0010644, 0022, lodex::FileType::NamedPipe, 0644},
                   Case{"s", 0140755, 0022, lodex::FileType::Socket, 0755}}) {
        auto e = run(fs->mknod_as(kRoot, c.name, c.mode, c.umask, 0, std::nullopt));
        ASSERT_TRUE(e.has_value()) << c.name << ": " << e.error().to_string();
        EXPECT_EQ(e->attr.kind, c.kind) << c.name;
        EXPECT_EQ(e->attr.perm, c.perm) << c.name;
    }
    EXPECT_EQ(logs->find("new inode created").size(), 4u);
    // The store knows plain objects alone, so the type of a pipe is kept in the object's metadata.
    EXPECT_EQ(client->object("p")->user_metadata.at("orvek-type"), "fifo");
}

TEST_F(NamespaceTest, CreatorRecordsIdsOtherThanTheMountOwners) {
    // Nothing is recorded when both ids are the mount's own 1000. If one of them differs, the pair
    // is recorded whole.
    EXPECT_EQ(fs->creator(1000, 1000), std::nullopt);
    EXPECT_EQ(fs->creator(1000, 5), (Owner{1000, 5}));
    EXPECT_EQ(fs->creator(7, 8), (Owner{7, 8}));
    auto dir = run(fs->mkdir_as(kRoot, "d", 0755, 0022, fs->creator(7, 8)));
    ASSERT_TRUE(dir.has_value());
    EXPECT_EQ(dir->attr.uid, 7u);
    EXPECT_EQ(dir->attr.gid, 8u);
    // A directory is stored as an object whose key ends in a slash. The owner goes into its
    // metadata as decimal text.
    ASSERT_TRUE(client->contains("d/"));
    EXPECT_EQ(client->object("d/")->user_metadata.at("orvek-uid"), "7");
}

TEST_F(NamespaceTest, SymlinksAreStoredAndReadBack) {
    auto link = run(fs->symlink(kRoot, "l", "target/file"));
    ASSERT_TRUE(link.has_value());
    EXPECT_EQ(link->attr.kind, lodex::FileType::Symlink);
    auto target = run(fs->readlink(link->attr.ino));
    ASSERT_TRUE(target.has_value());
    // The target comes back as it was given; it need not exist.
    EXPECT_EQ(*target, "target/file");
    EXPECT_FALSE(client->contains("m"));
}

TEST_F(NamespaceTest, RmdirDeletesTheMarkerWithAPlainDelete) {
    // The mount's client keeps the contract's default for extra delete headers: the store
    // sees a plain DELETE of the marker key.
    orvek_testing::FakeObjectClientConfig pool_like;
    pool_like.forward_delete_headers = false;
    client = FakeObjectClient::make(pool_like);
    // The fixture's filesystem still works on the client it was built with, so it has to be made
    // again after the swap.
    fs = make_fs();
    ASSERT_TRUE(run(fs->mkdir_as(kRoot, "d", 0755, 0, std::nullopt)).has_value());
    // Drops the requests of mkdir, so the counts below are those of rmdir.
    client->clear_requests();
    ASSERT_TRUE(run(fs->rmdir(kRoot, "d")).has_value());
    EXPECT_FALSE(client->contains("d/"));
    EXPECT_EQ(client->count(Op::DeleteObjectWithHeaders), 0u);
    ASSERT_EQ(client->count(Op::DeleteObject), 1u);
    const auto del = client->requests_of(Op::DeleteObject).front();
    EXPECT_EQ(del.key, "d/");
    // A null pointer means that the request carried no such header.
    EXPECT_EQ(del.param("header.x-zelto-force-delete"), nullptr);
}

TEST_F(NamespaceTest, RmdirRefusesFilesAndNonEmptyDirectories) {
    // The directory has both its marker and a child. The refusal must come before anything is
    // deleted, so the marker is checked as well as the errno.
    client->add_object("d/", "");
    client->add_object("d/f", "x");
    client->add_object("f", "x");
    EXPECT_EQ(errno_of(run(fs->rmdir(kRoot, "d"))), ENOTEMPTY);
    EXPECT_TRUE(client->contains("d/"));
    EXPECT_EQ(errno_of(run(fs->rmdir(kRoot, "f"))), ENOTDIR);
    EXPECT_TRUE(client->contains("f"));
}

// ---- Rename and unlink ---------------------------------------------------------------------

TEST_F(NamespaceTest, RenameMovesTheObject) {
    client->add_object("a.txt", "content");
    ASSERT_TRUE(run(fs->rename(kRoot, "a.txt", kRoot, "b.txt", {})).has_value());
    EXPECT_FALSE(client->contains("a.txt"));
    ASSERT_TRUE(client->contains("b.txt"));
    EXPECT_EQ(client->object("b.txt")->data, "content");
    EXPECT_FALSE(logs->find("rename complete").empty());

    // Put straight into the store, so the filesystem has not seen the name before the rename.
    client->add_object("c.txt", "other");
    // Flag 1 is RENAME_NOREPLACE: an existing target is an error and keeps its content.
    EXPECT_EQ(errno_of(run(fs->rename(kRoot, "b.txt", kRoot, "c.txt", {1}))), EEXIST);
    EXPECT_EQ(client->object("c.txt")->data, "other");
}

TEST_F(NamespaceTest, UnlinkRemovesTheObject) {
    client->add_object("a.txt", "content");
    ASSERT_TRUE(run(fs->unlink(kRoot, "a.txt")).has_value());
    EXPECT_FALSE(client->contains("a.txt"));
    // The name must be gone for the mount as well as in the store.
    EXPECT_EQ(errno_of(run(fs->lookup(kRoot, "a.txt"))), ENOENT);
}

// Every refusal of the filesystem and the errno it answers with.
TEST_F(NamespaceTest, RefusalsAnswerTheirErrno) {
    client->add_object("d/", "");
    client->add_object("d/f", "x");
    client->add_object("f", "x");
    const auto ann_root = orvek_fs::annotation_ns::kAnnotationRootIno;
    // Makes sure the annotation tree is there, so that the refusals below are about changing it
    // and not about a missing directory.
    ASSERT_NE(ino_of(orvek_dir, "annot"), 0u);
    // A number that was a valid synthetic handle and has been released, so the EBADF cases use a
    // handle with the right tag that is no longer open.
    const auto synthetic_fh = run(fs->opendir(orvek_dir, 0))->fh;
    ASSERT_TRUE(run(fs->releasedir(orvek_dir, synthetic_fh, 0)).has_value());
    // Longer than the 255 bytes that statfs reports as the limit.
    const std::string long_name(300, 'n');

    struct Case {
        const char* what;
        std::function<int()> op;
        int expected;
    };
    // The operations run in this order on one filesystem and are expected to change nothing, so f
    // and d stay available for later cases. Modes without a supported type are refused: 0020644 is
    // a character device and 0644 has no type bits. Rename flags 2 and 4 are exchange and
    // whiteout.
    const std::vector<Case> cases = {
        {"mkdir in the synthetic tree", [&] { return errno_of(run(fs->mkdir_as(orvek_dir, "x", 0755, 0, {}))); }, EROFS},
        {"mkdir in the annotation tree", [&] { return errno_of(run(fs->mkdir_as(ann_root, "x", 0755, 0, {}))); }, EROFS},
        {"mkdir .orvek", [&] { return errno_of(run(fs->mkdir_as(kRoot, ".orvek", 0755, 0, {}))); }, EEXIST},
        {"mkdir lost-and-found", [&] { return errno_of(run(fs->mkdir_as(kRoot, ".orvek-lostfound", 0755, 0, {}))); },
         EEXIST},
        {"mkdir of an existing name", [&] { return errno_of(run(fs->mkdir_as(kRoot, "d", 0755, 0, {}))); }, EEXIST},
        {"mknod of a device", [&] { return errno_of(run(fs->mknod_as(kRoot, "dev", 0020644, 0, 0, {}))); }, EPERM},
        {"mknod without a type", [&] { return errno_of(run(fs->mknod_as(kRoot, "none", 0644, 0, 0, {}))); }, EPERM},
        {"symlink to invalid UTF-8", [&] { return errno_of(run(fs->symlink(kRoot, "l", "\xff"))); }, EINVAL},
        {"symlink in the synthetic tree", [&] { return errno_of(run(fs->symlink(orvek_dir, "l", "t"))); }, EROFS},
        {"readlink of a file", [&] { return errno_of(run(fs->readlink(ino_of(kRoot, "f")))); }, EINVAL},
        {"rmdir of a non-empty directory", [&] { return errno_of(run(fs->rmdir(kRoot, "d"))); }, ENOTEMPTY},
        {"rmdir in the synthetic tree", [&] { return errno_of(run(fs->rmdir(orvek_dir, "docs"))); }, EROFS},
        {"rmdir in the annotation tree", [&] { return errno_of(run(fs->rmdir(ann_root, "x"))); }, EROFS},
        {"unlink in the synthetic tree", [&] { return errno_of(run(fs->unlink(orvek_dir, "README.md"))); }, EROFS},
        {"unlink of a missing name", [&] { return errno_of(run(fs->unlink(kRoot, "missing"))); }, ENOENT},
        {"rename out of the synthetic tree",
         [&] { return errno_of(run(fs->rename(orvek_dir, "README.md", kRoot, "r", {}))); }, EROFS},
        {"rename with RENAME_EXCHANGE", [&] { return errno_of(run(fs->rename(kRoot, "f", kRoot, "g", {2}))); }, EINVAL},
        {"rename with RENAME_WHITEOUT", [&] { return errno_of(run(fs->rename(kRoot, "f", kRoot, "g", {4}))); }, EINVAL},
        {"rename onto .orvek", [&] { return errno_of(run(fs->rename(kRoot, "f", kRoot, ".orvek", {}))); }, EEXIST},
        {"rename of a missing name", [&] { return errno_of(run(fs->rename(kRoot, "missing", kRoot, "g", {}))); }, ENOENT},
        {"lookup of a name too long", [&] { return errno_of(run(fs->lookup(kRoot, long_name))); }, ENAMETOOLONG},
        {"setattr in the synthetic tree",
         [&] {
             return errno_of(run(fs->setattr(readme_ino, {}, {}, {}, {}, 0600, {}, {}, {})));
         },
         EROFS},
        {"opendir of a synthetic file", [&] { return errno_of(run(fs->opendir(readme_ino, 0))); }, ENOTDIR},
        {"opendir of the annotation root", [&] { return errno_of(run(fs->opendir(ann_root, 0))); }, EOPNOTSUPP},
        {"readdir of a released synthetic handle",
         [&] {
             return errno_of(run(fs->readdir(orvek_dir, synthetic_fh, 0, std::make_shared<CollectingReplier>())));
         },
         EBADF},
        {"read of an unknown file handle", [&] { return errno_of(run(fs->read(kRoot, 77, 0, 10, 0, {}))); }, EBADF},
        {"read of an unknown synthetic handle",
         [&] { return errno_of(run(fs->read(readme_ino, synthetic_fh, 0, 10, 0, {}))); }, EBADF},
        {"release of an unknown synthetic handle",
         [&] { return errno_of(run(fs->release(readme_ino, synthetic_fh, 0, {}, false))); }, EBADF},
        {"write to an unknown file handle", [&] { return errno_of(run(fs->write(kRoot, 77, 0, Bytes::copy_from("x"), 0, 0, {}))); },
         EBADF},
        {"fallocate with punch hole", [&] { return errno_of(run(fs->fallocate(ino_of(kRoot, "f"), 0, 0, 1, 3))); },
         EOPNOTSUPP},
        {"lseek with SEEK_SET", [&] { return errno_of(run(fs->lseek(ino_of(kRoot, "f"), 0, 0, 0))); }, EINVAL},
    };
    // The text of the case is printed on a mismatch. A result of 0 means that an operation went
    // through which should have been refused.
    for (const auto& c : cases) EXPECT_EQ(c.op(), c.expected) << c.what;
}

// ---- fallocate and lseek ------------------------------------------------------------------

TEST_F(NamespaceTest, FallocateAndLseekWorkOnTheSize) {
    client->add_object("ten", "0123456789");
    client->add_object("empty", "");
    const auto ten = ino_of(kRoot, "ten");
    const auto empty = ino_of(kRoot, "empty");

    // A range within the file needs no work, as an object has no unallocated parts: 0 to 10 ends
    // exactly at the size. Mode 1, which keeps the size, is accepted for 4 to 6.
    EXPECT_TRUE(run(fs->fallocate(ten, 0, 0, 10, 0)).has_value());
    EXPECT_TRUE(run(fs->fallocate(ten, 0, 4, 2, 1)).has_value());
    // A length of zero and a negative offset are invalid in themselves, whatever the size of the
    // file.
    EXPECT_EQ(errno_of(run(fs->fallocate(ten, 0, 0, 0, 0))), EINVAL);
    EXPECT_EQ(errno_of(run(fs->fallocate(ten, 0, -1, 5, 0))), EINVAL);
    // Mode 3 is punch hole together with keep size, which an object in the store cannot do.
    auto punch = run(fs->fallocate(ten, 0, 0, 1, 3));
    ASSERT_FALSE(punch.has_value());
    EXPECT_EQ(punch.error().message(), "fallocate mode 0x3 needs a local store (--local)");
    // 8 plus 4 ends at 12, two bytes past the end, and the file is not grown.
    auto grow = run(fs->fallocate(ten, 0, 8, 4, 0));
    ASSERT_FALSE(grow.has_value());
    EXPECT_EQ(grow.error().to_errno(), EOPNOTSUPP);
    EXPECT_EQ(grow.error().message(), "fallocate beyond EOF (end 12 > size 10) needs a local store (--local)");

    // The file counts as data throughout, with one hole at its end. From 0 the next hole (4) is
    // thus at 10, and from 4 the next data (3) is at 4 itself.
    EXPECT_EQ(run(fs->lseek(ten, 0, 0, 4)).value_or(-1), 10);
    EXPECT_EQ(run(fs->lseek(ten, 0, 4, 3)).value_or(-1), 4);
    // An offset equal to the size is already past the last byte, so neither data nor a hole is
    // found there. In an empty file this holds for offset 0.
    EXPECT_EQ(errno_of(run(fs->lseek(ten, 0, 10, 3))), ENXIO);
    EXPECT_EQ(errno_of(run(fs->lseek(ten, 0, 10, 4))), ENXIO);
    EXPECT_EQ(errno_of(run(fs->lseek(ten, 0, -1, 3))), EINVAL);
    EXPECT_EQ(errno_of(run(fs->lseek(empty, 0, 0, 3))), ENXIO);
}

}  // namespace
}  // namespace orvek_fs_test
