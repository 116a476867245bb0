// Inode records, the inode table and the kernel's lookup counts.

#include <functional>
#include <map>
#include <regex>

#include "orvek_base/checksums.hpp"
#include "superblock_fixture.hpp"

namespace superblock_records_test {

using namespace orvek_fs_test;
using orvek_fs::metablock::InodeKind;
using orvek_fs::metablock::InodeStat;
using orvek_fs::metablock::ValidKey;
using orvek_fs::metablock::ValidName;

namespace {

ValidKey key_of(std::initializer_list<std::pair<const char*, InodeKind>> parts) {
    ValidKey k = ValidKey::root();
    for (auto [name, kind] : parts) k = *k.new_child(*ValidName::parse_str(name), kind);
    return k;
}

InodeState file_state(std::uint64_t size = 0) {
    return InodeState(InodeStat::for_file(size, {}, std::nullopt, std::nullopt, std::nullopt, kFileTtl), InodeKind::File,
                      WriteStatus::Remote);
}

TEST_F(SuperblockTest, FreshSuperblockHoldsOnlyTheRoot) {
    auto root = inner().get(1);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->key(), "");
    EXPECT_EQ(root->parent(), 1u);
    EXPECT_EQ(root->name(), "");
    EXPECT_EQ(inner().inodes.len(), 1u);
    EXPECT_EQ(inner().inodes.lookup_count(1), 1u);
    EXPECT_EQ(inner().next_ino.load(), 2u);
    EXPECT_EQ(inner().next_dir_handle_id.load(), 1u);
    EXPECT_EQ(metrics->gauge("fs.inodes"), 1.0);
    EXPECT_EQ(metrics->gauge("fs.inode_kinds", {{"kind", "directory"}}), 1.0);
    EXPECT_EQ(inner().get(2).error().kind(), Kind::InodeDoesNotExist);
    EXPECT_TRUE(client->requests().empty());

    EXPECT_TRUE(std::regex_match(inner().mount_id, std::regex("[0-9a-f]{32}")));
    EXPECT_NE(make(cached_config())->inner()->mount_id, inner().mount_id);
}

TEST_F(SuperblockTest, ChecksumBindsNumberPrefixAndKey) {
    // CRC-32C over the big-endian number, the prefix and the key, in one run.
    std::string bytes("\0\0\0\0\0\0\0\x07p/a/b", 13);
    EXPECT_EQ(Inode::compute_checksum(7, "p/", "a/b"),
              orvek_base::checksums::crc32c(orvek_base::checksums::as_span(bytes)).value());

    auto prefix = *orvek_fs::s3::Prefix::make("p/");
    Inode rec(7, 1, key_of({{"a", InodeKind::File}}), prefix, file_state());
    EXPECT_TRUE(rec.verify_inode(7, prefix));
    EXPECT_EQ(rec.verify_inode(8, prefix).error().kind(), Kind::CorruptedMetadata);
    // A record of another mount does not pass in this one.
    EXPECT_EQ(rec.verify_inode(7, orvek_fs::s3::Prefix()).error().kind(), Kind::CorruptedMetadata);
    EXPECT_TRUE(rec.verify_child(1, "a", prefix));
    EXPECT_EQ(rec.verify_child(2, "a", prefix).error().kind(), Kind::CorruptedMetadata);
    EXPECT_EQ(rec.verify_child(1, "b", prefix).error().kind(), Kind::CorruptedMetadata);

    // Such a record in the table is refused by number.
    inner().inodes.insert(rec, 1);
    auto got = inner().get(7);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), Kind::CorruptedMetadata);
    EXPECT_EQ(got.error().info().ino, 7u);
}

TEST_F(SuperblockTest, NamesOfKeys) {
    const auto prefix = orvek_fs::s3::Prefix();
    EXPECT_EQ(Inode(2, 1, key_of({{"a", InodeKind::Directory}, {"b", InodeKind::Directory}}), prefix, file_state()).name(),
              "b");
    EXPECT_EQ(Inode(2, 1, key_of({{"a", InodeKind::Directory}, {"b", InodeKind::File}}), prefix, file_state()).name(),
              "b");
}

TEST_F(SuperblockTest, RecreatingUnderANewKeyKeepsIdentityAndAttributes) {
    const auto prefix = orvek_fs::s3::Prefix();
    InodeState state = file_state(42);
    state.stat.etag = "\"e\"";
    state.stat.xattrs["user.x"] = {1, 2};
    state.stat.mtime = orvek_fs::metablock::UtcDateTime::from_unix(1000, 0);
    state.write_status = WriteStatus::LocalOpenForWriting;
    Inode old(5, 1, key_of({{"a", InodeKind::File}}), prefix, std::move(state));
    clock->advance(1s);

    const ValidKey new_key = key_of({{"d", InodeKind::Directory}, {"b", InodeKind::File}});
    auto moved = old.try_clone_with_new_key(new_key, prefix, kFileTtl, 9);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->ino(), 5u);
    EXPECT_EQ(moved->parent(), 9u);
    EXPECT_EQ(moved->key(), "d/b");
    EXPECT_TRUE(moved->verify_child(9, "b", prefix));
    {
        auto st = moved->get_inode_state().value();
        EXPECT_EQ(st->stat.size, 42u);
        EXPECT_EQ(st->stat.etag, "\"e\"");
        EXPECT_EQ(st->stat.mtime.unix_seconds(), 1000);
        EXPECT_EQ(st->stat.xattrs.size(), 1u);
        EXPECT_GT(st->stat.ctime.unix_seconds(), 1000);
        EXPECT_EQ(st->write_status, WriteStatus::Remote);
        EXPECT_FALSE(st->pending_upload_hook);
    }
    auto kept = old.try_clone_with_new_key_preserving_write_status(new_key, prefix, kFileTtl, 9);
    EXPECT_EQ(kept->get_inode_state().value()->write_status, WriteStatus::LocalOpenForWriting);

    Inode dir(6, 1, key_of({{"d", InodeKind::Directory}}), prefix,
              InodeState(InodeStat::for_directory({}, kDirTtl), InodeKind::Directory, WriteStatus::Remote));
    EXPECT_EQ(dir.try_clone_with_new_key(new_key, prefix, kFileTtl, 1).error().kind(), Kind::IsDirectory);
}

TEST_F(SuperblockTest, RemovedDirectoryRefusesStateAccess) {
    client->add_object("d/", std::string(1, '\0'));
    auto dir = inner().get(ino_of(1, "d")).value();
    dir.get_mut_inode_state().value()->kind_data.directory()->deleted = true;
    EXPECT_EQ(dir.get_inode_state().error().kind(), Kind::InodeDoesNotExist);
    EXPECT_EQ(dir.get_mut_inode_state().error().kind(), Kind::InodeDoesNotExist);
    EXPECT_TRUE(dir.get_mut_inode_state_no_check()->kind_data.directory()->deleted);
}

TEST_F(SuperblockTest, ForgetCountsDownAndLeavesTheTable) {
    client->add_object("f", "x");
    const auto ino = ino_of(1, "f");
    EXPECT_EQ(ino_of(1, "f"), ino);
    EXPECT_EQ(inner().inodes.lookup_count(ino), 2u);
    EXPECT_EQ(metrics->gauge("fs.inodes"), 2.0);
    EXPECT_EQ(metrics->gauge("fs.inode_kinds", {{"kind", "file"}}), 1.0);

    run(sb->forget(ino, 1));
    EXPECT_EQ(inner().inodes.lookup_count(ino), 1u);
    // More than the count removes it; fresh attributes count as forgotten before expiry.
    run(sb->forget(ino, 5));
    EXPECT_FALSE(inner().inodes.lookup_count(ino));
    EXPECT_EQ(inner().get(ino).error().kind(), Kind::InodeDoesNotExist);
    EXPECT_TRUE(inner().get(1)->get_inode_state().value()->kind_data.directory()->children.empty());
    EXPECT_EQ(metrics->gauge("fs.inodes"), 1.0);
    EXPECT_EQ(metrics->gauge("fs.inode_kinds", {{"kind", "file"}}), 0.0);
    EXPECT_EQ(metrics->counter("metadata_cache.inode_forgotten_before_expiry"), 1u);

    // Expired attributes count 0. Found again, the name has its number back.
    const auto again = ino_of(1, "f");
    EXPECT_EQ(again, ino);
    clock->advance(kFileTtl + 1s);
    run(sb->forget(again, 1));
    EXPECT_EQ(metrics->counter("metadata_cache.inode_forgotten_before_expiry"), 1u);
    EXPECT_EQ(metrics->counter_calls("metadata_cache.inode_forgotten_before_expiry"), 2u);

    // An unknown number changes nothing and is reported.
    run(sb->forget(ino, 1));
    auto errors = logs->find(fmt::format("forget called on inode {} already removed from the superblock", ino));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, orvek_base::log::Level::Error);
    EXPECT_EQ(errors[0].target, "orvek_fs::superblock");
}

// A lookup's answer and its count are two steps; a forget of the last reference may come
// between them on another thread. Whatever the order, a counted record is named by its parent,
// and the table holds the record its parent names.
TEST_F(SuperblockTest, ALookupAndAForgetOfOneInodeKeepItNamed) {
    client->add_object("f", "x");
    const auto ino = ino_of(1, "f");
    const auto child = [&]() -> std::optional<Inode> {
        auto st = inner().get(1)->get_inode_state().value();
        const auto& children = st->kind_data.directory()->children;
        auto it = children.find("f");
        if (it == children.end()) return std::nullopt;
        return it->second;
    };
    const auto counted_as_named = [&] {
        auto named = child();
        auto counted = inner().inodes.get_inode(ino);
        return named && counted && named->same_record(*counted);
    };

    // The forget first: the name keeps its number, and the answer gets its name back.
    auto found = run(inner().lookup_by_name(1, "f", true));
    ASSERT_TRUE(found);
    ASSERT_EQ(found->inode.ino(), ino);
    run(sb->forget(ino, 1));
    EXPECT_FALSE(inner().inodes.lookup_count(ino));
    EXPECT_FALSE(child());
    EXPECT_TRUE(inner().remember_named(found->inode));
    EXPECT_EQ(inner().inodes.lookup_count(ino), 1u);
    EXPECT_TRUE(counted_as_named());

    // The forget, another lookup of the name, then the count of the first answer: the name's
    // record is counted, not the older one.
    auto older = run(inner().lookup_by_name(1, "f", true));
    ASSERT_TRUE(older);
    run(sb->forget(ino, 1));
    EXPECT_EQ(ino_of(1, "f"), ino);
    EXPECT_FALSE(child()->same_record(older->inode));
    EXPECT_TRUE(inner().remember_named(older->inode));
    EXPECT_EQ(inner().inodes.lookup_count(ino), 2u);
    EXPECT_TRUE(counted_as_named());
    clock->advance(kFileTtl + 1s);
    EXPECT_TRUE(getattr(ino, true));

    // The count first: the forget leaves the record where it is.
    auto counted = run(inner().lookup_by_name(1, "f", true));
    ASSERT_TRUE(counted);
    EXPECT_TRUE(inner().remember_named(counted->inode));
    run(sb->forget(ino, 2));
    EXPECT_EQ(inner().inodes.lookup_count(ino), 1u);
    EXPECT_TRUE(counted_as_named());

    // An unlinked name is not counted either.
    auto unlinked = run(inner().lookup_by_name(1, "f", true));
    ASSERT_TRUE(unlinked);
    inner().get(1)->get_mut_inode_state().value()->kind_data.directory()->children.erase("f");
    EXPECT_FALSE(inner().remember_named(unlinked->inode));
    EXPECT_EQ(inner().inodes.lookup_count(ino), 1u);
}

// The kernel forgets whatever it is short of memory for: a name found again keeps its number
// while it names the same kind of thing, as a look would have kept it in place. What is another
// file gets a new number: another kind under the name, the name gone from the store and back, a
// removal or a rename over it here. A rename here takes the number along. What the store told of
// the forgotten record answers while it holds, as the record would have: other clients' changes
// show once it expired.
TEST_F(SuperblockTest, ANameFoundAgainAfterAForgetKeepsItsNumberUnlessItIsAnotherFile) {
    const auto file = [this] { client->add_object("n", "x"); };
    const auto expire = [this] { clock->advance(kFileTtl + 1ns); };
    const auto link = [this] {
        client->add_object("n", std::string(1, '\0'), {{"orvek-type", "symlink"}, {"orvek-symlink-target", "t"}});
    };
    struct Case {
        const char* what;
        std::function<void()> make;       // the name in the store
        std::function<void()> meanwhile;  // after the kernel forgot it
        const char* found_as;             // the name looked up again
        bool same;
    };
    const std::vector<Case> cases{
        {"a file", file, [] {}, "n", true},
        {"a directory marker", [this] { client->add_object("n/", ""); }, [] {}, "n", true},
        {"a directory of objects", [this] { client->add_object("n/x", "x"); }, [] {}, "n", true},
        {"a symbolic link", link, [] {}, "n", true},
        {"a fifo", [this] { client->add_object("n", "", {{"orvek-type", "fifo"}}); }, [] {}, "n", true},
        {"another client's version", file, [this] { client->add_object("n", "other"); }, "n", true},
        {"a link whose target another client changed", link,
         [this] {
             client->add_object("n", std::string(1, '\0'), {{"orvek-type", "symlink"}, {"orvek-symlink-target", "u"}});
         },
         "n", true},
        {"a file renamed here", file, [this] { ASSERT_TRUE(run(sb->rename(1, "n", 1, "m", true, false))); }, "m", true},
        {"a file that became a directory, within its attributes' lifetime", file,
         [this] {
             client->remove_object("n");
             client->add_object("n/", "");
         },
         "n", true},
        {"a file that became a directory", file,
         [&] {
             client->remove_object("n");
             client->add_object("n/", "");
             expire();
         },
         "n", false},
        {"a file that became a link", file,
         [&] {
             link();
             expire();
         },
         "n", false},
        {"a file the store said was gone", file,
         [&] {
             client->remove_object("n");
             expire();
             const auto gone = lookup(1, "n");
             ASSERT_FALSE(gone.has_value());
             EXPECT_EQ(gone.error().kind(), Kind::FileDoesNotExist);
             clock->advance(5s + 1ns);  // past the remembered absence
             client->add_object("n", "x");
         },
         "n", false},
        {"a file removed here and made again", file,
         [this] {
             ASSERT_TRUE(run(sb->unlink(1, "n", false)));
             ASSERT_TRUE(run(sb->create_owned(1, "n", InodeKind::File, 0644, std::nullopt)));
         },
         "n", false},
        {"a name another file was renamed onto here", file,
         [this] {
             client->add_object("src", "y");
             ASSERT_TRUE(run(sb->rename(1, "src", 1, "n", true, false)));
         },
         "n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        client = FakeObjectClient::make();
        sb = make(cached_config());
        c.make();
        const auto ino = ino_of(1, "n");
        run(sb->forget(ino, inner().inodes.lookup_count(ino).value_or(0)));
        ASSERT_FALSE(inner().inodes.lookup_count(ino)) << "forgotten";
        c.meanwhile();
        const auto again = ino_of(1, c.found_as);
        EXPECT_EQ(again == ino, c.same) << ino << " then " << again;
        // Never a number the table holds for another record.
        EXPECT_TRUE(inner().get(again)->verify_child(1, c.found_as, inner().prefix()));
    }
}

// A forgotten directory keeps its number and its children theirs, the children that only a
// plain listing numbered (the kernel never counted them) too. The kernel's forgets of a
// directory and of its children come in any order: a directory forgotten first stays, named,
// until its last counted child goes.
TEST_F(SuperblockTest, AForgottenDirectoryKeepsItsNumberAndItsChildrenTheirs) {
    for (const bool directory_first : {false, true}) {
        SCOPED_TRACE(directory_first ? "the directory forgotten first" : "its child forgotten first");
        client = FakeObjectClient::make();
        sb = make(cached_config());
        client->add_object("d/a", "a");
        client->add_object("d/sub/x", "x");
        const auto d = ino_of(1, "d");
        const auto a = ino_of(d, "a");
        const auto numbers = [&] {
            std::map<std::string, std::uint64_t> out;
            for (const auto& e : list_all(d)) out[e.name] = e.ino;
            return out;
        };
        const auto listed = numbers();
        ASSERT_EQ(listed.at("a"), a);
        const auto forget_all = [&](std::uint64_t n) { run(sb->forget(n, inner().inodes.lookup_count(n).value_or(0))); };
        forget_all(directory_first ? d : a);
        if (directory_first) {
            EXPECT_EQ(inner().inodes.lookup_count(d), 0u) << "stays for its child";
            EXPECT_TRUE(inner().get(1)->get_inode_state().value()->kind_data.directory()->children.contains("d"));
        }
        forget_all(directory_first ? a : d);
        ASSERT_FALSE(inner().inodes.lookup_count(d));
        ASSERT_FALSE(inner().inodes.lookup_count(a));
        EXPECT_EQ(inner().kept_numbers.size(), 3u);

        EXPECT_EQ(ino_of(1, "d"), d);
        EXPECT_EQ(ino_of(d, "sub"), listed.at("sub"));
        EXPECT_EQ(numbers(), listed);
        EXPECT_EQ(inner().kept_numbers.size(), 0u) << "every number is back with its name";
    }
}

TEST_F(SuperblockTest, ForgettingAReplacedChildKeepsTheNewerOne) {
    client->add_object("f", "x");
    const auto old_ino = ino_of(1, "f");
    // The object turns into a directory: the name gets a new inode.
    client->remove_object("f");
    client->add_object("f/", std::string(1, '\0'));
    clock->advance(kFileTtl + 1s);
    const auto new_ino = ino_of(1, "f");
    ASSERT_NE(new_ino, old_ino);

    run(sb->forget(old_ino, 1));
    auto root = inner().get(1).value();
    auto st = root.get_inode_state().value();
    ASSERT_TRUE(st->kind_data.directory()->children.contains("f"));
    EXPECT_EQ(st->kind_data.directory()->children.at("f").ino(), new_ino);
}

TEST_F(SuperblockTest, TableKeepsTheStoredRecordAndReplacesOnRename) {
    const auto prefix = orvek_fs::s3::Prefix();
    Inode a(5, 1, key_of({{"a", InodeKind::File}}), prefix, file_state());
    Inode b(5, 1, key_of({{"b", InodeKind::File}}), prefix, file_state());
    inner().inodes.increase_lookup_count(a);
    inner().inodes.increase_lookup_count(b);
    EXPECT_TRUE(inner().inodes.get_inode(5)->same_record(a));
    EXPECT_EQ(inner().inodes.lookup_count(5), 2u);

    const double before = metrics->gauge("fs.inodes");
    inner().inodes.replace_or_insert(5, b);
    EXPECT_TRUE(inner().inodes.get_inode(5)->same_record(b));
    EXPECT_EQ(inner().inodes.lookup_count(5), 2u);
    EXPECT_EQ(metrics->gauge("fs.inodes"), before);

    inner().inodes.replace_or_insert(6, Inode(6, 1, key_of({{"c", InodeKind::File}}), prefix, file_state()));
    EXPECT_EQ(inner().inodes.lookup_count(6), 1u);
    EXPECT_EQ(metrics->gauge("fs.inodes"), before + 1);
}

}  // namespace

}  // namespace superblock_records_test
