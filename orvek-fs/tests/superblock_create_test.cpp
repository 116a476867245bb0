// Node creation and file size changes.

#include "superblock_write_fixture.hpp"

namespace orvek_fs_test {
namespace {

using orvek_fs::metablock::InodeKind;
using orvek_fs::metablock::Owner;

// Drives the superblock's calls against the fixture's store client and compares three views of
// each result: what the call returns, what a later lookup or stat reports, and which requests and
// objects the store ends up with. Inode 1 is the mount's root, so a name made there has a key of
// just the prefix and the name. Zero-request checks depend on clear_requests being called after
// the setup, because lookups made while arranging a test are logged as well. Times are compared
// exactly, which works because the tests move the clock themselves.
class CreateTest : public WriteTest {
protected:
    // A missing object and a missing key come back as two different marker strings, so a failed
    // comparison shows which of the two was absent and callers need no null check.
    std::string meta(const std::string& key, const std::string& name) {
        auto o = client->object(key);
        if (!o) return "<no object>";
        auto it = o->user_metadata.find(name);
        return it == o->user_metadata.end() ? "<absent>" : it->second;
    }
};

TEST_F(CreateTest, DirectoryMarkerUnderThePrefix) {
    sb = make(cached_config(), "s3://test-bucket/p/");
    // The mode is stored as octal text exactly as passed, type bits included: 040755 becomes
    // "40755", while the plain 0755 used for b further down becomes "755".
    auto d = run(sb->create_owned(1, "a", InodeKind::Directory, 040755, Owner{7, 8}));
    ASSERT_TRUE(d) << d.error().to_string();
    EXPECT_EQ(d->kind(), InodeKind::Directory);
    // The order matters: the name is first looked for as an object, as a marker and as a prefix,
    // and the marker is put after all three come back empty.
    EXPECT_EQ(request_log(), (std::vector<std::string>{"head_object p/a", "head_object p/a/", "list_objects p/a/",
                                                       "put_object_single p/a/"}));
    auto o = client->object("p/a/");
    ASSERT_TRUE(o);
    // The marker's body is one NUL byte. The explicit length is needed because a view built from
    // the bare literal would stop at the NUL and be empty.
    EXPECT_EQ(o->data.view(), std::string_view("\0", 1));
    EXPECT_EQ(meta("p/a/", "orvek-mode"), "40755");
    EXPECT_EQ(meta("p/a/", "orvek-uid"), "7");
    EXPECT_EQ(meta("p/a/", "orvek-gid"), "8");
    ASSERT_TRUE(run(sb->create(1, "b", InodeKind::Directory, 0755)));
    EXPECT_EQ(meta("p/b/", "orvek-mode"), "755");
    // Both are found afterwards without asking the store.
    client->clear_requests();
    EXPECT_EQ(ino_of(1, "a"), d->ino());
    EXPECT_EQ(requests(), 0u);
}

// The name rule is the only limit on a name (255 bytes, whatever the kind); the store's limit
// of 1,024 bytes applies to the whole key, refused before the store is asked.
TEST_F(CreateTest, NamesUpTo255BytesAndKeysUpTo1024Bytes) {
    const std::string n(255, 'd');
    ASSERT_TRUE(run(sb->create(1, n, InodeKind::Directory, 0755)));
    // Replacing the superblock drops everything held in memory, so the lookup has to recognise the
    // directory from its marker in the store.
    sb = make(uncached_config());
    auto found = lookup(1, n);
    ASSERT_TRUE(found) << "a fresh mount finds it";
    EXPECT_EQ(found->kind(), InodeKind::Directory);

    // Each level adds 255 bytes and a slash, 256 in all, so the marker at level 4 has a key of 4 *
    // 256 = 1,024 bytes, exactly the limit. One more byte, the "x" below, makes 1,025 and must be
    // refused.
    auto deep = found->ino();
    for (int level = 2; level <= 4; ++level) {
        auto d = run(sb->create(deep, n, InodeKind::Directory, 0755));
        ASSERT_TRUE(d) << "level " << level << ": " << d.error().to_string();
        deep = d->ino();
    }
    EXPECT_TRUE(client->object(n + "/" + n + "/" + n + "/" + n + "/")) << "a marker key of 1,024 bytes";
    client->clear_requests();
    // The regular file is refused here too, although creating one puts no object: the key's length
    // is checked at creation, not left to fail at upload.
    for (auto kind : {InodeKind::File, InodeKind::Directory, InodeKind::Fifo}) {
        auto r = kind == InodeKind::Fifo ? run(sb->mknod_special(deep, "x", kind, 0644, std::nullopt))
                                         : run(sb->create(deep, "x", kind, 0644));
        ASSERT_FALSE(r) << fmt::format("{}", kind);
        EXPECT_EQ(r.error().kind(), Kind::NameTooLong);
        EXPECT_EQ(r.error().to_errno(), ENAMETOOLONG);
    }
    auto link = run(sb->symlink(deep, "x", "target"));
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().kind(), Kind::NameTooLong);
    EXPECT_EQ(requests(), 0u);
}

TEST_F(CreateTest, RegularFileIsLocalUntilUploaded) {
    auto f = run(sb->create(1, "f", InodeKind::File, 0640));
    ASSERT_TRUE(f);
    // These are the three existence checks and nothing else; no put follows, unlike for a
    // directory.
    EXPECT_EQ(request_log(), (std::vector<std::string>{"head_object f", "head_object f/", "list_objects f/"}));
    auto again = lookup(1, "f");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->ino(), f->ino());
    EXPECT_EQ(status(f->ino()), WriteStatus::LocalUnopened);
    EXPECT_EQ(again->stat().mode, 0640u);
    // The store has no object f at this point, so the refusal comes from the inode held in memory.
    EXPECT_EQ(run(sb->create(1, "f", InodeKind::File, 0640)).error().kind(), Kind::FileAlreadyExists);
    EXPECT_EQ(client->count(Op::PutObjectSingle), 0u);
}

TEST_F(CreateTest, LinksAndSpecialFiles) {
    auto link = run(sb->symlink(1, "l", "../x"));
    ASSERT_TRUE(link);
    EXPECT_EQ(link->kind(), InodeKind::Symlink);
    EXPECT_EQ(meta("l", "orvek-type"), "symlink");
    EXPECT_EQ(meta("l", "orvek-symlink-target"), "../x");
    // The size is the target's length in bytes, not characters: "../x" gives 4, and the three
    // two-byte UTF-8 characters below give 6.
    EXPECT_EQ(meta("l", "orvek-symlink-size"), "4");
    EXPECT_EQ(meta("l", "orvek-mode"), "<absent>");
    ASSERT_TRUE(run(sb->symlink(1, "u", "\xc3\xa9\xc3\xa9\xc3\xa9")));
    EXPECT_EQ(meta("u", "orvek-symlink-size"), "6");
    client->clear_requests();
    // The target is answered from the inode that symlink made, and a number that is no symlink is
    // refused from its kind, so neither asks the store.
    EXPECT_EQ(run(sb->readlink(link->ino())).value(), "../x");
    EXPECT_EQ(run(sb->readlink(1)).error().kind(), Kind::NotASymlink);
    EXPECT_EQ(requests(), 0u);

    // For special files the type bits are cut off before the mode is stored: 010644 becomes "644".
    // A directory's mode keeps them.
    auto fifo = run(sb->mknod_special(1, "p", InodeKind::Fifo, 010644, Owner{1, 2}));
    ASSERT_TRUE(fifo);
    EXPECT_EQ(fifo->kind(), InodeKind::Fifo);
    EXPECT_EQ(meta("p", "orvek-type"), "fifo");
    EXPECT_EQ(meta("p", "orvek-mode"), "644");
    EXPECT_EQ(meta("p", "orvek-uid"), "1");
    ASSERT_TRUE(run(sb->mknod_special(1, "s", InodeKind::Socket, 0600, std::nullopt)));
    EXPECT_EQ(meta("s", "orvek-type"), "socket");

    client->clear_requests();
    logs->clear();
    // A regular file is not a special kind, so the call is turned down before any request is sent
    // and before anything is logged under its name.
    auto bad = run(sb->mknod_special(1, "x", InodeKind::File, 0644, std::nullopt));
    EXPECT_EQ(bad.error().kind(), Kind::InvalidFileName);
    EXPECT_EQ(requests(), 0u);
    EXPECT_TRUE(logs->find("mknod_special").empty());
}

TEST_F(CreateTest, CreationClearsTheNegativeEntry) {
    // Every kind of creation: the name remembered as absent is found afterwards.
    struct Case {
        const char* name;
        // A callable rather than a started call, so that the creation runs after the lookup that
        // records the name as absent.
        std::function<asio::awaitable<orvek_fs::metablock::Result<Lookup>>()> create;
    };
    const Case cases[] = {
        {"file", [&] { return sb->create(1, "file", InodeKind::File, 0644); }},
        {"dir", [&] { return sb->create(1, "dir", InodeKind::Directory, 0755); }},
        {"link", [&] { return sb->symlink(1, "link", "t"); }},
        {"fifo", [&] { return sb->mknod_special(1, "fifo", InodeKind::Fifo, 0644, std::nullopt); }},
    };
    for (const auto& c : cases) {
        // This failed lookup is what puts the name into the negative cache; without it the check
        // after the creation would pass trivially. The regular file is the sharpest case, since no
        // object in the store could correct a stale entry.
        EXPECT_EQ(lookup(1, c.name).error().kind(), Kind::FileDoesNotExist);
        EXPECT_TRUE(inner().negative_cache.contains(1, c.name));
        auto made = run(c.create());
        ASSERT_TRUE(made) << c.name;
        EXPECT_FALSE(inner().negative_cache.contains(1, c.name)) << c.name;
        EXPECT_EQ(ino_of(1, c.name), made->ino()) << c.name;
    }
}

TEST_F(CreateTest, ExistingNamesAndFailures) {
    client->add_object("there", "x");
    // The object was added behind the superblock's back and never looked up, so the creation
    // itself has to ask the store to find the clash.
    EXPECT_EQ(run(sb->create(1, "there", InodeKind::File, 0644)).error().kind(), Kind::FileAlreadyExists);
    EXPECT_EQ(run(sb->create(1, "a/b", InodeKind::File, 0644)).error().kind(), Kind::InvalidFileName);
    EXPECT_EQ(run(sb->create(999, "x", InodeKind::File, 0644)).error().kind(), Kind::InodeDoesNotExist);
    client->fail_next(Op::PutObjectSingle, 1, orvek_client::S3RequestError::internal_text("boom"));
    auto failed = run(sb->create(1, "d", InodeKind::Directory, 0755));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), Kind::ClientError);
    EXPECT_NE(orvek_base::chain_string(failed.error()).find("PutObjectSingle failed for directory marker"), std::string::npos);
    // The error carries the marker's key with its trailing slash, not the bare name that was
    // passed in.
    EXPECT_EQ(failed.error().metadata().s3_object_key, "d/");
}

TEST_F(CreateTest, MkdirInvalidatesTheParentListing) {
    // A cached listing is served only for the generation it was stored under, so a higher number
    // keeps listings taken before the mkdir from hiding the new directory.
    auto gen = inner().current_dir_generation(1);
    ASSERT_TRUE(run(sb->create(1, "d", InodeKind::Directory, 0755)));
    EXPECT_GT(inner().current_dir_generation(1), gen);
}

// Making, removing or renaming an entry moves the mtime and ctime of its directory (both, for
// a rename) to now, in memory: no request names the directory's marker, and a later look at
// the store keeps the times.
TEST_F(CreateTest, EntryChangesMoveTheirDirectorysTimes) {
    for (const char* key : {"d/", "e/", "d/sub/"}) client->add_object(key, std::string_view("\0", 1));
    client->add_object("d/gone", "x");
    client->add_object("d/moved", "x");
    const auto d = ino_of(1, "d");
    const auto e = ino_of(1, "e");
    const auto ok = [](const auto& r) { return r.has_value(); };
    struct Case {
        const char* what;
        std::function<bool()> change;
        std::vector<std::uint64_t> dirs;
    };
    // The rename has to stay last: it touches both d and e, which lets the single time taken after
    // the loop hold for both directories.
    const Case cases[] = {
        {"create", [&] { return ok(run(sb->create(d, "f", InodeKind::File, 0644))); }, {d}},
        {"mkdir", [&] { return ok(run(sb->create(d, "made", InodeKind::Directory, 0755))); }, {d}},
        {"symlink", [&] { return ok(run(sb->symlink(d, "l", "f"))); }, {d}},
        {"mknod", [&] { return ok(run(sb->mknod_special(d, "p", InodeKind::Fifo, 010644, std::nullopt))); }, {d}},
        {"unlink", [&] { return ok(run(sb->unlink(d, "gone", false))); }, {d}},
        {"rmdir", [&] { return ok(run(sb->rmdir(d, "sub"))); }, {d}},
        {"rename into another directory", [&] { return ok(run(sb->rename(d, "moved", e, "moved", true, false))); },
         {d, e}},
    };
    for (const auto& c : cases) {
        // Each case gets its own second. Without the step, the time left by the case before would
        // satisfy the checks even if this change moved nothing.
        clock->set_wall(clock->wall_now() + 1s);
        const auto now = utc_now();
        client->clear_requests();
        ASSERT_TRUE(c.change()) << c.what;
        for (auto dir : c.dirs) {
            auto st = getattr(dir).value().stat();
            EXPECT_EQ(st.mtime, now) << c.what;
            EXPECT_EQ(st.ctime, now) << c.what;
        }
        // The leading space makes the suffix match a whole key. Without it "e/" would also match
        // the request for "d/made/", which mkdir sends rightly.
        for (const auto& r : request_log()) EXPECT_FALSE(r.ends_with(" d/") || r.ends_with(" e/")) << c.what << ": " << r;
    }
    const auto last = utc_now();
    // Moves past the directory lifetime so that the attributes have to be refreshed; the markers
    // carry no such times, and the refresh must not replace the ones in memory.
    clock->advance(kDirTtl + 1s);
    for (auto dir : {d, e}) {
        auto st = getattr(dir, true).value().stat();
        EXPECT_EQ(st.mtime, last) << "after a look at the store";
        EXPECT_EQ(st.ctime, last) << "after a look at the store";
    }
}

TEST_F(CreateTest, SizeOfAFileBeingWritten) {
    client->add_object("f", "hello");
    const auto ino = ino_of(1, "f");
    ASSERT_TRUE(open(ino, 1, kWrOnly));
    const auto before = stat_of(ino);
    clock->advance(1s);
    // Asking for 3 bytes leaves the 5 there are and returns 5, yet the call still moves mtime and
    // ctime.
    EXPECT_EQ(run(sb->extend_file_size(ino, 3)).value(), 5u) << "never shrinks";
    const auto after = stat_of(ino);
    EXPECT_GT(after.mtime, before.mtime);
    EXPECT_EQ(after.ctime, after.mtime);
    EXPECT_EQ(after.expiry, before.expiry) << "extend does not renew validity";
    EXPECT_EQ(run(sb->extend_file_size(ino, 9)).value(), 9u);
    clock->advance(1s);
    // Unlike extending, setting the size may shrink the file, here from 9 to 2, and it renews the
    // validity.
    auto set = run(sb->set_file_size(ino, 2));
    ASSERT_TRUE(set);
    EXPECT_EQ(set->stat().size, 2u);
    EXPECT_GT(stat_of(ino).expiry.instant(), before.expiry.instant());
    EXPECT_EQ(requests(), 1u) << "no store request beyond the lookup";
}

TEST_F(CreateTest, TruncateRewritesTheObject) {
    client->add_object("f", "hello world",
                       {{"orvek-mode", "600"}, {"xattr-dXNlci5h", "dg"}, {"orvek-session-id", "s-1"}, {"reviewer", "ann"}});
    const auto ino = ino_of(1, "f");
    const auto gen = inner().current_dir_generation(1);
    // What the inode layer does not write (the session stamp, another client's key) stays.
    const auto kept = [&] {
        EXPECT_EQ(meta("f", "orvek-mode"), "600");
        EXPECT_EQ(meta("f", "xattr-dXNlci5h"), "dg");
        EXPECT_EQ(meta("f", "orvek-session-id"), "s-1");
        EXPECT_EQ(meta("f", "reviewer"), "ann");
    };

    // The same size: the bytes stay, and the times it moves are stored.
    client->clear_requests();
    auto same = run(sb->truncate_to(ino, 11));
    ASSERT_TRUE(same);
    // No PutObjectWrite means no data was sent, yet the new mtime must reach the object's
    // metadata.
    EXPECT_EQ(client->requests_of(Op::PutObjectWrite).size(), 0u);
    EXPECT_EQ(client->object("f")->data.view(), "hello world");
    EXPECT_EQ(meta("f", "orvek-mtime"), same->stat().times_to_metadata().at("orvek-mtime"));
    kept();

    auto shrunk = run(sb->truncate_to(ino, 5));
    ASSERT_TRUE(shrunk) << shrunk.error().to_string();
    EXPECT_EQ(client->object("f")->data.view(), "hello");
    EXPECT_EQ(shrunk->stat().size, 5u);
    // The inode must take on the rewritten object's etag, or it would go on describing the object
    // that was replaced.
    EXPECT_EQ(shrunk->stat().etag, client->object("f")->etag.as_str());
    kept();
    EXPECT_GT(inner().current_dir_generation(1), gen);

    auto grown = run(sb->truncate_to(ino, 5 + 8 * 1024 * 1024 + 1));
    ASSERT_TRUE(grown);
    auto writes = client->requests_of(Op::PutObjectWrite);
    // Growth of 8 MiB + 1 byte is sent in pieces of at most 8 MiB, hence one full piece and one of
    // a single byte. The count runs from the clear above, so it also shows that shrinking wrote no
    // pieces.
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(*writes[0].param("length"), std::to_string(8 * 1024 * 1024));
    EXPECT_EQ(*writes[1].param("length"), "1");
    EXPECT_EQ(client->object("f")->data.size(), 5u + 8 * 1024 * 1024 + 1);
    kept();

    ASSERT_TRUE(run(sb->truncate_to(ino, 0)));
    EXPECT_EQ(client->object("f")->data.size(), 0u);
    kept();
}

TEST_F(CreateTest, TruncateGrowthPartLimit) {
    client->add_object("f", "");
    const auto ino = ino_of(1, "f");
    client->clear_requests();
    // 9,999 pieces of 8 MiB are 83,877,691,392 bytes; the file is empty, so the whole size is
    // growth. The ull suffix keeps the product in 64 bits.
    const std::uint64_t limit = 9'999ull * 8 * 1024 * 1024;
    auto r = run(sb->truncate_to(ino, limit + 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::FileTooLarge);
    EXPECT_EQ(r.error().to_errno(), EFBIG);
    EXPECT_EQ(requests(), 0u);
    // The limit itself passes the check (the append is refused here only to keep the test small).
    client->fail_next(Op::PutObjectAppend, 1, orvek_client::S3RequestError::internal_text("stop"));
    auto at = run(sb->truncate_to(ino, limit));
    ASSERT_FALSE(at);
    // Failing in the append, not with FileTooLarge, shows that the size check let the limit
    // through. The inode then keeps its size of 0, as nothing was added.
    EXPECT_NE(orvek_base::chain_string(at.error()).find("put_object_append failed for grow"), std::string::npos);
    EXPECT_EQ(stat_of(ino).size, 0u);
}

}  // namespace
}  // namespace orvek_fs_test
