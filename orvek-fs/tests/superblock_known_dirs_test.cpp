// Directories the mount knows completely: which requests go out in them, how this mount's own
// changes keep them exact, and when the knowledge is dropped.

#include <algorithm>
#include <functional>

#include "orvek_fs/metablock/stat.hpp"
#include "superblock_write_fixture.hpp"

using namespace orvek_fs_test;
using orvek_client::S3RequestError;
using orvek_fs::metablock::InodeKind;
using orvek_fs::superblock::readdir::ReaddirEntry;

namespace {

class KnownDirsTest : public WriteTest {
protected:
    // A directory "d" holding "a" (3 bytes), "b" and the subdirectory "sub", listed whole.
    std::uint64_t listed_dir() {
        client->add_object("d/a", "abc");
        client->add_object("d/b", "b");
        client->add_object("d/sub/x", "x");
        const auto d = ino_of(1, "d");
        list_all(d);
        client->clear_requests();
        return d;
    }
    bool absent(std::uint64_t dir, std::string name) {
        auto l = lookup(dir, std::move(name));
        return !l && l.error().kind() == Kind::FileDoesNotExist;
    }
    // A lookup of a name the store never held reaches the store (a new name each time, so
    // that no remembered absence answers it).
    bool asks_store(std::uint64_t dir) {
        client->clear_requests();
        EXPECT_TRUE(absent(dir, "never-there-" + std::to_string(++probes_)));
        return client->count(Op::HeadObject) > 0;
    }
    // The kernel drops its references: the name leaves its parent's children.
    void forget_name(std::uint64_t dir, std::string name) {
        const auto ino = ino_of(dir, name);
        run(sb->forget(ino, inner().inodes.lookup_count(ino).value_or(0)));
    }
    std::vector<std::string> sorted_names(std::uint64_t dir) {
        auto n = names(list_all(dir));
        std::sort(n.begin(), n.end());
        return n;
    }

private:
    int probes_ = 0;
};

TEST_F(KnownDirsTest, AListedDirectoryAnswersItsNamesFromMemory) {
    client->add_object("d/sub/", "", {{std::string(orvek_fs::metablock::stat::kModeKey), "700"}});
    const auto d = listed_dir();

    // A name the listing did not give is absent, without a request, every time.
    EXPECT_TRUE(absent(d, "missing"));
    EXPECT_TRUE(absent(d, "missing"));
    EXPECT_EQ(sb->absence_validity(d, "missing"), 5s);
    // A name it gave is answered from the listing's size, entity tag and kind, without a HEAD,
    // also once its inode was forgotten.
    forget_name(d, "a");
    auto a = lookup(d, "a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->stat().size, 3u);
    EXPECT_TRUE(a->stat().etag);
    EXPECT_EQ(a->information.kind, InodeKind::File);
    EXPECT_EQ(requests(), 0u);
    // A subdirectory the listing gave only as a common prefix is asked of the store: its mode
    // and owner are on its marker, and defaults in their place would widen its access.
    forget_name(d, "sub");
    auto sub = lookup(d, "sub");
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->information.kind, InodeKind::Directory);
    EXPECT_EQ(sub->stat().mode, 0700u);
    EXPECT_GT(requests(), 0u);
    client->clear_requests();
    // Listing it again needs no request.
    EXPECT_EQ(sorted_names(d), (std::vector<std::string>{".", "..", "a", "b", "sub"}));
    EXPECT_EQ(requests(), 0u);

    // The subdirectory itself was not listed: its names are asked of the store.
    EXPECT_TRUE(asks_store(sub->ino()));
}

TEST_F(KnownDirsTest, ADirectoryMadeHereIsKnownEmptyAndItsChangesKeepItExact) {
    ASSERT_TRUE(run(sb->create_owned(1, "p", InodeKind::Directory, 0755, std::nullopt)));
    const auto p = ino_of(1, "p");
    client->clear_requests();

    // A new file: its name is known absent, so creating it asks nothing.
    auto created = run(sb->create_owned(p, "f", InodeKind::File, 0644, std::nullopt));
    ASSERT_TRUE(created);
    const auto f = created->ino();
    ASSERT_TRUE(open(f, 1, kWrOnly));
    ASSERT_TRUE(run(sb->extend_file_size(f, 5)));
    const auto tag = client->add_object("p/f", "hello");  // what the close-time upload left
    ASSERT_TRUE(run(sb->finish_writing(f, 1, tag)));
    ASSERT_TRUE(run(sb->release_writer(f, 1)));
    ASSERT_TRUE(run(sb->create_owned(p, "s", InodeKind::Directory, 0700, std::nullopt)));
    ASSERT_TRUE(run(sb->symlink(p, "l", "f")));
    EXPECT_EQ(request_log(), (std::vector<std::string>{"put_object_single p/s/", "put_object_single p/l"}));
    client->clear_requests();

    // Another client's object, after the knowledge was taken: unseen within its lifetime.
    client->add_object("p/g", "gg");
    EXPECT_TRUE(absent(p, "g"));
    ASSERT_TRUE(run(sb->rename(p, "f", p, "h", true, false)));
    ASSERT_TRUE(run(sb->unlink(p, "l", false)));
    EXPECT_EQ(request_log(), (std::vector<std::string>{"rename_object p/f", "delete_object p/l"}));
    client->clear_requests();

    EXPECT_EQ(sorted_names(p), (std::vector<std::string>{".", "..", "h", "s"}));
    for (const char* gone : {"f", "l"}) EXPECT_TRUE(absent(p, gone)) << gone;
    forget_name(p, "h");
    auto h = lookup(p, "h");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->stat().size, 5u);
    EXPECT_EQ(h->stat().etag, tag.as_str());
    auto s_entry = inner().known_name(p, "s");
    ASSERT_TRUE(s_entry && s_entry->entry);
    const auto* s_known = std::get_if<ReaddirEntry::Known>(&s_entry->entry->v);
    ASSERT_TRUE(s_known);
    EXPECT_EQ(s_known->remote.kind, InodeKind::Directory);
    EXPECT_EQ(s_known->remote.stat.mode, 0700u);
    // The new subdirectory is known empty too, yet its removal still asks the store: another
    // client's object under it must stop the removal.
    const auto s = ino_of(p, "s");
    EXPECT_TRUE(absent(s, "x"));
    ASSERT_TRUE(run(sb->rmdir(p, "s")));
    EXPECT_TRUE(absent(p, "s"));
    const auto log = request_log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(log[0].starts_with("list_objects")) << log[0];
    EXPECT_EQ(log[1], "delete_object_with_headers p/s/");
}

TEST_F(KnownDirsTest, KnowledgeIsDroppedWhenItCannotBeTrusted) {
    struct Case {
        const char* what;
        std::function<void(std::uint64_t)> event;
    };
    const std::vector<Case> cases{
        {"its lifetime ran out", [this](std::uint64_t) { clock->advance(5s + 1ns); }},
        {"a change failed",
         [this](std::uint64_t d) {
             client->fail_next(Op::DeleteObject, 1, S3RequestError::internal_text("reset"));
             EXPECT_FALSE(run(sb->unlink(d, "a", false)));
         }},
        {"an upload failed",
         [this](std::uint64_t d) {
             auto f = run(sb->create_owned(d, "new", InodeKind::File, 0644, std::nullopt)).value().ino();
             ASSERT_TRUE(open(f, 1, kWrOnly));
             ASSERT_TRUE(run(sb->finish_writing(f, 1, std::nullopt)));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        client = FakeObjectClient::make();
        sb = make(cached_config());
        const auto d = listed_dir();
        ASSERT_FALSE(asks_store(d));
        c.event(d);
        EXPECT_TRUE(asks_store(d));
    }
}

TEST_F(KnownDirsTest, ANameWhoseResultOnlyTheStoreCanTellIsAskedAloneAndLearned) {
    const auto d = listed_dir();
    const auto a = ino_of(d, "a");
    // A metadata change copies the object onto itself: a new version, which only the store can
    // name when the copy's answer names none.
    client->retag_next_copies(1, orvek_client::object_client::ETag::from_str("\"copied\""), false);
    ASSERT_TRUE(run(sb->setattr(a, std::nullopt, std::nullopt, 0600, std::nullopt, std::nullopt)));
    EXPECT_EQ(client->count(Op::CopyObject), 1u);
    client->clear_requests();

    // The rest of the directory stays known.
    EXPECT_FALSE(asks_store(d));
    // The name itself is asked of the store once; its answer is then known.
    forget_name(d, "a");
    ASSERT_TRUE(lookup(d, "a"));
    EXPECT_EQ(request_log(), (std::vector<std::string>{"head_object d/a"}));
    client->clear_requests();
    forget_name(d, "a");
    auto again = lookup(d, "a");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->stat().mode, 0600u);
    EXPECT_EQ(sorted_names(d), (std::vector<std::string>{".", "..", "a", "b", "sub"}));
    EXPECT_EQ(requests(), 0u);

    // A forced revalidation learns what the store says, another client's removal included.
    client->remove_object("d/b");
    EXPECT_FALSE(getattr(ino_of(d, "b"), true));
    EXPECT_TRUE(absent(d, "b"));
    EXPECT_EQ(sorted_names(d), (std::vector<std::string>{".", "..", "a", "sub"}));
    EXPECT_FALSE(asks_store(d));
}

// The version a copy answered with its tag is known as the record holds it: the name stays known.
TEST_F(KnownDirsTest, ACopyWhoseAnswerNamesItsVersionLeavesTheNameKnown) {
    const auto d = listed_dir();
    client->retag_next_copies(1, orvek_client::object_client::ETag::from_str("\"copied\""));
    ASSERT_TRUE(run(sb->setattr(ino_of(d, "a"), std::nullopt, std::nullopt, 0600, std::nullopt, std::nullopt)));
    client->clear_requests();
    forget_name(d, "a");
    auto again = lookup(d, "a");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->stat().mode, 0600u);
    EXPECT_EQ(again->stat().etag, std::optional<std::string>("\"copied\""));
    EXPECT_EQ(sorted_names(d), (std::vector<std::string>{".", "..", "a", "b", "sub"}));
    EXPECT_EQ(requests(), 0u);
}

TEST_F(KnownDirsTest, AnUnsettledNameKeepsTheDirectoryFromBeingListedFromMemory) {
    const auto d = listed_dir();
    client->retag_next_copies(1, orvek_client::object_client::ETag::from_str("\"copied\""), false);
    ASSERT_TRUE(run(sb->setattr(ino_of(d, "a"), std::nullopt, std::nullopt, 0600, std::nullopt, std::nullopt)));
    client->clear_requests();
    // Listed from the store, which settles every name again.
    EXPECT_EQ(sorted_names(d), (std::vector<std::string>{".", "..", "a", "b", "sub"}));
    EXPECT_EQ(client->count(Op::ListObjectsWithMetadata), 1u);
    client->clear_requests();
    EXPECT_EQ(sorted_names(d), (std::vector<std::string>{".", "..", "a", "b", "sub"}));
    forget_name(d, "a");
    ASSERT_TRUE(lookup(d, "a"));
    EXPECT_EQ(requests(), 0u);
}

TEST_F(KnownDirsTest, OnlyAWholePassWithoutChangesMakesADirectoryKnown) {
    orvek_testing::FakeObjectClientConfig pages;
    pages.max_list_page_size = 2;
    client = FakeObjectClient::make(pages);
    sb = make(cached_config());
    for (const char* k : {"d/a", "d/b", "d/c", "d/e", "d/f"}) client->add_object(k, "x");
    const auto d = ino_of(1, "d");
    const auto read_to_end = [&](std::uint64_t fh, std::int64_t from) {
        for (auto p = readdir(d, fh, from); p && !p->empty(); p = readdir(d, fh, p->back().offset)) {
        }
        ASSERT_TRUE(run(sb->releasedir(fh)));
    };

    // Released before its last page.
    auto fh = opendir(d);
    ASSERT_TRUE(readdir(d, fh, 0, 4));
    ASSERT_TRUE(run(sb->releasedir(fh)));
    EXPECT_TRUE(asks_store(d));

    // A page failed on the way, though the pass was read to its end on the retry.
    fh = opendir(d);
    ASSERT_TRUE(readdir(d, fh, 0, 4));
    client->fail_next(Op::ListObjectsWithMetadata, 1, S3RequestError::throttled());
    EXPECT_FALSE(readdir(d, fh, 4));
    read_to_end(fh, 4);
    EXPECT_TRUE(asks_store(d));

    // The directory changed while the pass ran.
    fh = opendir(d);
    ASSERT_TRUE(readdir(d, fh, 0, 4));
    ASSERT_TRUE(run(sb->unlink(d, "a", false)));
    read_to_end(fh, 4);
    EXPECT_TRUE(asks_store(d));

    // A whole pass.
    list_all(d);
    EXPECT_FALSE(asks_store(d));
}

TEST_F(KnownDirsTest, AnotherClientsNewFileIsSeenOnceTheLifetimeRunsOut) {
    struct Case {
        const char* what;
        CacheConfig config;
        std::chrono::seconds lifetime;  // from when the listing began
    };
    const Case cases[] = {
        {"the shortest of the lifetimes (absences: 5 s)", cached_config(), 5s},
        // Every metadata lifetime indefinite, no listing lifetime: still a minute at most.
        {"the mount's defaults", CacheConfig::make(orvek_fs::fs::TimeToLive::indefinite()), 60s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        client = FakeObjectClient::make();
        sb = make(c.config);
        const auto d = listed_dir();
        clock->advance(c.lifetime - 2s);
        client->add_object("d/theirs", "t");  // another client
        EXPECT_TRUE(absent(d, "theirs"));
        EXPECT_EQ(sb->absence_validity(d, "theirs"), 2s);
        EXPECT_EQ(sorted_names(d), (std::vector<std::string>{".", "..", "a", "b", "sub"}));
        EXPECT_EQ(requests(), 0u);

        // Once it has run out the store is asked again, by name and by a listing.
        clock->advance(2s + 1ns);
        EXPECT_TRUE(lookup(d, "theirs"));
        EXPECT_EQ(sb->absence_validity(d, "theirs"), 0ns);
        EXPECT_EQ(sorted_names(d), (std::vector<std::string>{".", "..", "a", "b", "sub", "theirs"}));
    }
}

// Knowledge is as old as the listing that gave it: a look or a listing served from it on one
// thread may merge after a size change on another landed and before that change edited the
// knowledge, or after a look asked the store for a newer version. Its entry is then older than
// the record, which keeps its number and size (taken for another client's version, an open file
// would get a new number and its opens ESTALE; a closed one would go back to the older version).
TEST_F(KnownDirsTest, KnowledgeOlderThanTheRecordsVersionLeavesTheRecord) {
    struct Case {
        const char* what;
        bool open;
        // Gives the record of `a` in directory `name` a version of 8 bytes, newer than the listing.
        std::function<void(const std::string& name, std::uint64_t a)> newer;
        std::function<void(std::uint64_t dir)> serve;
    };
    const auto own_size_change = [&](const std::string&, std::uint64_t a) { ASSERT_TRUE(run(sb->truncate_to(a, 8))); };
    const auto store_gave = [&](const std::string& name, std::uint64_t a) {
        client->add_object(name + "/a", "abcdefgh");  // another client's
        ASSERT_TRUE(getattr(a, true));
    };
    const auto look = [&](std::uint64_t dir) { EXPECT_TRUE(lookup(dir, "a")); };
    const auto listing = [&](std::uint64_t dir) { list_all(dir); };
    const Case cases[] = {
        {"this mount's size change, a look of the open file", true, own_size_change, look},
        {"this mount's size change, a listing, the file closed", false, own_size_change, listing},
        {"a version a look took, a look", false, store_gave, look},
        {"a version a look took, a listing", false, store_gave, listing},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "d" + std::to_string(++n);
        client->add_object(name + "/a", "abc");
        const auto d = ino_of(1, name);
        list_all(d);
        const auto a = ino_of(d, "a");
        if (c.open) {
            ASSERT_TRUE(open(a, 1, kRdWr));
        }
        const auto generation = inner().current_dir_generation(d);
        ASSERT_TRUE(generation);
        auto known = inner().known_dirs.names(d, *generation);
        ASSERT_TRUE(known);
        const auto before = known->first;
        const auto listed = orvek_base::mono_now();
        clock->advance(1ms);
        c.newer(name, a);
        EXPECT_EQ(stat_of(a).size, 8u);
        // The knowledge as it stood before, still holding once the record's attributes ran out.
        const auto now_at = inner().current_dir_generation(d);
        ASSERT_TRUE(now_at);
        inner().known_dirs.put(d, *now_at, *before, orvek_base::mono_now() + 1h, listed);
        clock->advance(kFileTtl + 1s);
        client->clear_requests();
        c.serve(d);
        EXPECT_EQ(requests(), 0u) << "served from the knowledge";
        EXPECT_EQ(ino_of(d, "a"), a);
        EXPECT_EQ(stat_of(a).size, 8u);
        EXPECT_FALSE(run(sb->is_orphaned(a)));
    }
}

TEST_F(KnownDirsTest, ADirectoryTheKernelForgotIsKnownAsBeforeWhenFoundAgain) {
    // The kernel lets go of directories whenever it is short of memory: that is no news from
    // the store. Found again, under its number, the directory is known as before, unless its
    // knowledge ran out meanwhile; a change elsewhere in its parent is no news of it either.
    struct Case {
        const char* what;
        std::function<void()> meanwhile;
        bool known;
    };
    const std::vector<Case> cases{
        {"nothing else happened", [] {}, true},
        {"its lifetime ran out", [this] { clock->advance(5s + 1ns); }, false},
        {"its parent changed",
         [this] { ASSERT_TRUE(run(sb->create_owned(1, "p", InodeKind::Directory, 0755, std::nullopt))); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        client = FakeObjectClient::make();
        sb = make(cached_config());
        const auto before = listed_dir();
        forget_name(1, "d");
        client->add_object("d/theirs", "t");  // another client
        c.meanwhile();
        const auto d = ino_of(1, "d");
        EXPECT_EQ(d, before);
        EXPECT_EQ(asks_store(d), !c.known);
        EXPECT_EQ(absent(d, "theirs"), c.known);
        if (c.known) {
            EXPECT_EQ(sorted_names(d), (std::vector<std::string>{".", "..", "a", "b", "sub"}));
            EXPECT_EQ(requests(), 0u);
        }
    }
}

// At the mount's defaults (every metadata lifetime indefinite), what the store told of a name
// is trusted within the listing bound, a minute: another client's new version of a name looked
// up once, and a file where a look found none, are seen after it, by the mount and the kernel
// alike. What this mount stored itself keeps the metadata lifetime: it costs no request.
TEST_F(KnownDirsTest, WhatTheStoreToldIsTrustedWithinTheListingBoundAndWhatThisMountStoredLonger) {
    sb = make(CacheConfig::make(orvek_fs::fs::TimeToLive::indefinite()));
    client->add_object("theirs", "v1");
    const auto theirs = lookup(1, "theirs");
    ASSERT_TRUE(theirs);
    EXPECT_EQ(theirs->validity(), 60s);
    EXPECT_TRUE(absent(1, "later"));
    EXPECT_EQ(sb->absence_validity(1, "later"), 60s);
    auto made = run(sb->create_owned(1, "mine", InodeKind::File, 0644, std::nullopt));
    ASSERT_TRUE(made);
    ASSERT_TRUE(open(made->ino(), 1, kWrOnly));
    ASSERT_TRUE(run(sb->finish_writing(made->ino(), 1, orvek_fs::metablock::ETag::from_str("\"m1\""))));

    client->add_object("theirs", "version 2");
    client->add_object("later", "there now");
    clock->advance(60s + 1ns);
    client->clear_requests();
    auto mine = lookup(1, "mine");
    ASSERT_TRUE(mine);
    EXPECT_GT(mine->validity(), 1h);
    EXPECT_EQ(requests(), 0u);
    auto again = lookup(1, "theirs");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->ino(), theirs->ino());
    EXPECT_EQ(again->stat().size, 9u);
    EXPECT_TRUE(lookup(1, "later"));
}

// A listing of a directory from the store settles what the mount serves of its names, whatever
// their records still say: a name it lacks is gone (an open of it keeps its version), a name it
// shows with another version is that version, and a name found absent before is there.
TEST_F(KnownDirsTest, AListingFromTheStoreSettlesTheNamesItHasAndLacks) {
    sb = make(CacheConfig::make(orvek_fs::fs::TimeToLive::indefinite()));
    for (const char* key : {"d/kept", "d/changed", "d/gone", "d/gone-open"}) client->add_object(key, "v1");
    const auto d = ino_of(1, "d");
    const auto kept = ino_of(d, "kept");
    const auto changed = ino_of(d, "changed");
    const auto gone_open = ino_of(d, "gone-open");
    EXPECT_TRUE(lookup(d, "gone"));
    EXPECT_TRUE(absent(d, "new"));
    ASSERT_TRUE(open(gone_open, 1, kRdOnly));
    // Another client, while every record is still trusted.
    client->add_object("d/changed", "version 2");
    client->remove_object("d/gone");
    client->remove_object("d/gone-open");
    client->add_object("d/new", "n");
    clock->advance(10s);

    EXPECT_EQ(sorted_names(d), (std::vector<std::string>{".", "..", "changed", "kept", "new"}));
    client->clear_requests();
    EXPECT_TRUE(absent(d, "gone"));
    EXPECT_TRUE(absent(d, "gone-open"));
    EXPECT_EQ(ino_of(d, "kept"), kept);
    auto now_changed = lookup(d, "changed");
    ASSERT_TRUE(now_changed);
    EXPECT_EQ(now_changed->ino(), changed);
    EXPECT_EQ(now_changed->stat().size, 9u);
    EXPECT_TRUE(lookup(d, "new"));
    EXPECT_EQ(requests(), 0u) << "all from the listing";
    // The open reads on what it opened.
    auto held = getattr(gone_open);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->stat().size, 2u);
}

TEST_F(KnownDirsTest, WithoutLookupsFromMemoryNothingIsKnown) {
    sb = make(uncached_config());
    const auto d = listed_dir();
    EXPECT_TRUE(asks_store(d));
    EXPECT_TRUE(asks_store(d));
    EXPECT_EQ(sb->absence_validity(d, "never-there-1"), 0ns);
    ASSERT_TRUE(run(sb->create_owned(1, "p", InodeKind::Directory, 0755, std::nullopt)));
    EXPECT_TRUE(asks_store(ino_of(1, "p")));
}

}  // namespace
