// Lookup by name, the merge of store answers, inode creation and attribute revalidation.

#include <atomic>

#include "orvek_base/text.hpp"

#include "superblock_fixture.hpp"

namespace superblock_lookup_test {

using namespace orvek_fs_test;
using orvek_client::S3RequestError;
using orvek_fs::metablock::InodeKind;
using orvek_fs::metablock::ValidName;
namespace oc = orvek_client::object_client;

namespace {

// The count constructor is needed here: built from the literal "\0", the string would stop at the
// terminator and be empty. The tests use this one-byte body for directory markers, links, fifos
// and sockets, whose meaning comes from the key or the metadata.
const std::string kZero(1, '\0');

// Stands in for the object cache and keeps each id it is told to evict, in order, so a test can
// check both how often eviction ran and for which key and tag. It finishes without waiting and
// reports success.
class RecordingCache final : public ObjectCache {
public:
    std::vector<orvek_fs::ObjectId> evicted;
    boost::asio::awaitable<std::expected<void, orvek_base::ErrorPtr>> evict(orvek_fs::ObjectId id) override {
        evicted.push_back(std::move(id));
        co_return std::expected<void, orvek_base::ErrorPtr>();
    }
};

// Reports extra bytes for one key and 0 for every other. The comparison is on the whole key,
// prefix included, so a target of "p/agent.md" matches neither "p/agent.md/" nor a bare
// "agent.md".
class FixedOverlay final : public SizeOverlay {
public:
    std::string target;
    // Read again on every call, so a test can change the figure after the superblock has been
    // given the overlay and see whether revalidation picks it up.
    std::atomic<std::uint64_t> extra{100};
    explicit FixedOverlay(std::string t) : target(std::move(t)) {}
    std::uint64_t overlay_extra(std::string_view full_key) const override { return full_key == target ? extra.load() : 0; }
    std::string debug_string() const override { return "FixedOverlay"; }
};

// ---- Requests and caches -------------------------------------------------------------------------

TEST_F(SuperblockTest, LookupAsksTheStoreInAFixedOrder) {
    // One store content and the requests a lookup of one name must make against it, in log order.
    // An empty kind means that the lookup must fail as absent.
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> objects;  // under the prefix "p/"
        std::string name;
        std::vector<std::string> requests;
        std::optional<InodeKind> kind;
    };
    // 255 bytes is the longest name accepted; InvalidNamesAndParents shows 256 refused. The limit
    // is on the name alone: with "p/" in front and the slash behind, the key asked for here has
    // 258 bytes.
    const std::string n255(255, 'n');
    const std::vector<Case> cases = {
        {"object", {{"a", "x"}, {"a/", kZero}}, "a", {"head_object p/a"}, InodeKind::File},
        // The marker and the listing are asked together once the file key is missing.
        {"marker",
         {{"a/", kZero}},
         "a",
         {"head_object p/a", "head_object p/a/", "list_objects p/a/"},
         InodeKind::Directory},
        {"prefix only",
         {{"a/b", "x"}},
         "a",
         {"head_object p/a", "head_object p/a/", "list_objects p/a/"},
         InodeKind::Directory},
        {"nothing", {{"ab", "x"}}, "a", {"head_object p/a", "head_object p/a/", "list_objects p/a/"}, std::nullopt},
        {"longest name",
         {{n255 + "/x", "x"}},
         n255,
         {"head_object p/" + n255, "head_object p/" + n255 + "/", "list_objects p/" + n255 + "/"},
         InodeKind::Directory},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets an empty store and then a new superblock, so neither logged requests nor
        // children and absent names learned in the previous case can change the expected sequence.
        client = FakeObjectClient::make();
        for (const auto& [k, v] : c.objects) client->add_object("p/" + k, v);
        sb = make(cached_config(), "s3://test-bucket/p/");
        auto l = lookup(1, c.name);
        EXPECT_EQ(request_log(), c.requests);
        if (c.kind) {
            ASSERT_TRUE(l) << l.error().to_string();
            EXPECT_EQ(l->kind(), *c.kind);
            // A directory's key ends in a slash even when no marker object exists, as in the
            // "prefix only" case, where the location is "p/a/" although the store holds just
            // "p/a/b".
            EXPECT_EQ(l->location->full_key().as_str(), "p/" + c.name + (*c.kind == InodeKind::Directory ? "/" : ""));
        } else {
            ASSERT_FALSE(l);
            EXPECT_EQ(l.error().kind(), Kind::FileDoesNotExist);
        }
    }
    // The listing asks for one key, without grouping.
    auto lists = client->requests_of(Op::ListObjects);
    // The client is still the one from the last case, "longest name", whose single lookup sent a
    // single listing.
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(*lists[0].param("delimiter"), "");
    // One key is enough to prove that something lives under the prefix; the names themselves are
    // not needed to answer a lookup.
    EXPECT_EQ(*lists[0].param("max_keys"), "1");
}

// The three first lookups fill the cache: "f" and "d" as children of the root, "missing" as a
// negative entry. Clearing the request log afterwards makes the later counts start at 0.
TEST_F(SuperblockTest, CachedChildrenAndAbsentNamesSaveRequests) {
    client->add_object("f", "x");
    client->add_object("d/x", "x");
    const auto f = ino_of(1, "f");
    const auto d = ino_of(1, "d");
    EXPECT_FALSE(lookup(1, "missing"));
    client->clear_requests();

    // Fresh children and the absent name: no request, one cache hit each.
    EXPECT_EQ(ino_of(1, "f"), f);
    EXPECT_EQ(ino_of(1, "d"), d);
    EXPECT_EQ(lookup(1, "missing").error().kind(), Kind::FileDoesNotExist);
    EXPECT_EQ(requests(), 0u);
    EXPECT_EQ(metrics->counter("metadata_cache.cache_hit"), 3u);
    EXPECT_FALSE(logs->find("lookup returned from cache: LookedUpInode").empty());

    // Past their lifetimes: a file costs one request, a marker-less directory three, and the
    // absent name is asked again; the numbers stay.
    clock->advance(kDirTtl + 1s);
    // The running total goes 1, 4, 7: one HeadObject finds "f", while "d" and "missing" each need
    // the file key, the marker key and the listing. The clock step has to outlast the file and
    // negative lifetimes as well as the directory one.
    EXPECT_EQ(ino_of(1, "f"), f);
    EXPECT_EQ(requests(), 1u);
    EXPECT_EQ(ino_of(1, "d"), d);
    EXPECT_EQ(requests(), 4u);
    EXPECT_FALSE(lookup(1, "missing"));
    EXPECT_EQ(requests(), 7u);
    EXPECT_EQ(metrics->counter("metadata_cache.cache_hit"), 3u);
    // The metric is recorded on misses too, with a value of 0. Nine lookups were made, three to
    // fill, three answered from the cache and three after expiry, so there are 9 calls but a sum
    // of 3.
    EXPECT_EQ(metrics->counter_calls("metadata_cache.cache_hit"), 9u);
    EXPECT_FALSE(logs->find("no lookup available from cache").empty());
}

TEST_F(SuperblockTest, WithoutTheCacheProbeEveryLookupAsksTheStoreButLocalFilesDoNot) {
    sb = make(uncached_config());
    client->add_object("f", "x");
    EXPECT_EQ(ino_of(1, "f"), ino_of(1, "f"));
    EXPECT_EQ(client->count(Op::HeadObject), 2u);

    add_local_file(1, "w");
    // The stored object has 26 bytes, so a size of 0 below proves that the answer came from the
    // local file and not from the store.
    client->add_object("w", "older content in the store");
    client->clear_requests();
    auto w = lookup(1, "w");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->stat().size, 0u);
    // Forcing revalidation makes no difference for a file that exists locally and is not yet
    // uploaded: asking the store would bring back the older object's attributes.
    auto forced = getattr(w->ino(), true);
    ASSERT_TRUE(forced);
    EXPECT_EQ(forced->stat().size, 0u);
    EXPECT_EQ(requests(), 0u);
    // With the probe turned off, lookups do not even record a miss, so the number of calls stays 0
    // and not just the sum.
    EXPECT_EQ(metrics->counter_calls("metadata_cache.cache_hit"), 0u);
}

TEST_F(SuperblockTest, ExpiredChildWithANegativeEntryIsAbsentWithoutARequest) {
    client->add_object("f", "x");
    ino_of(1, "f");
    clock->advance(kFileTtl + 1s);
    // Inserted after the clock has moved, so the negative entry is fresh while the child is
    // expired. The object is still in the store, so a lookup that sent a request would have found
    // it.
    inner().negative_cache.insert(1, "f");
    client->clear_requests();
    EXPECT_EQ(lookup(1, "f").error().kind(), Kind::FileDoesNotExist);
    EXPECT_EQ(requests(), 0u);
}

TEST_F(SuperblockTest, LostAndFoundIsHiddenOnlyInTheRoot) {
    client->add_object(".orvek-lostfound/m/2-1", "x");
    client->add_object("d/.orvek-lostfound", "x");
    auto hidden = lookup(1, ".orvek-lostfound");
    ASSERT_FALSE(hidden);
    EXPECT_EQ(hidden.error().kind(), Kind::FileDoesNotExist);
    // The name is refused before the store is asked, although a key below it exists. In "d" the
    // same name is an ordinary file.
    EXPECT_EQ(requests(), 0u);
    EXPECT_TRUE(lookup(ino_of(1, "d"), ".orvek-lostfound"));
}

TEST_F(SuperblockTest, InvalidNamesAndParents) {
    EXPECT_EQ(lookup(1, "").error().kind(), Kind::InvalidFileName);
    EXPECT_EQ(lookup(1, "..").error().kind(), Kind::InvalidFileName);
    EXPECT_EQ(lookup(1, "a/b").error().kind(), Kind::InvalidFileName);
    // A lone 0xff byte is not valid UTF-8.
    EXPECT_EQ(lookup(1, "\xff").error().kind(), Kind::InvalidFileName);
    EXPECT_EQ(lookup(1, std::string(256, 'n')).error().kind(), Kind::NameTooLong);
    EXPECT_EQ(lookup(99, "a").error().kind(), Kind::InodeDoesNotExist);
    client->add_object("f", "x");
    EXPECT_EQ(lookup(ino_of(1, "f"), "a").error().kind(), Kind::NotADirectory);
    // The one request is the HeadObject that found "f". Bad names, an unknown parent and a parent
    // that is a file are all turned down without contacting the store.
    EXPECT_EQ(requests(), 1u);
}

TEST_F(SuperblockTest, StoreFailuresFailTheLookupAndAreNotRemembered) {
    client->fail_next(Op::HeadObject, 1, S3RequestError::throttled());
    auto failed = lookup(1, "a");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), Kind::ClientError);
    EXPECT_EQ(failed.error().to_errno(), EIO);
    EXPECT_EQ(failed.error().source()->to_string(), "HeadObject failed");
    // The error carries the key of the probe that failed: "a" for the file probe here, "a/" for
    // the listing below. That tells the two failures apart in a report.
    EXPECT_EQ(failed.error().metadata().s3_object_key, "a");

    client->fail_next(Op::ListObjects, 1, S3RequestError::throttled());
    auto list_failed = lookup(1, "a");
    EXPECT_EQ(list_failed.error().source()->to_string(), "ListObjectsV2 failed");
    EXPECT_EQ(list_failed.error().metadata().s3_object_key, "a/");
    // A failure says nothing about whether the name exists. Had it been stored as a negative
    // entry, the object added next would stay hidden until that entry expired.
    EXPECT_EQ(inner().negative_cache.len(), 0u);

    client->add_object("a", "x");
    EXPECT_TRUE(lookup(1, "a"));
}

TEST_F(SuperblockTest, AFoundMarkerMakesADirectoryWhateverTheListingAnswered) {
    // The listing goes out with the marker probe; asked in turn it would not have been sent.
    client->add_object("m/", kZero, {{"orvek-mode", "700"}});
    client->fail_next(Op::ListObjects, 1, S3RequestError::throttled());
    auto m = lookup(1, "m");
    // The listing matters just when the marker is missing, so its error is dropped here. In
    // StoreFailuresFailTheLookupAndAreNotRemembered there is no marker, and the same listing error
    // fails the lookup.
    ASSERT_TRUE(m) << m.error().to_string();
    EXPECT_EQ(m->kind(), InodeKind::Directory);
    EXPECT_EQ(m->stat().mode, 0700u);
}

TEST_F(SuperblockTest, InADirectoryMadeHereTheThreeProbesGoTogetherAndKeepTheirOrder) {
    // The directory must be created through the mount: that is what makes lookups in it send all
    // three probes at once, unlike in "e" further down, which was found in the store.
    auto made = run(sb->create_owned(1, "d", InodeKind::Directory, 0755, std::nullopt));
    ASSERT_TRUE(made) << made.error().to_string();
    const auto d = made->ino();
    // Names that came from elsewhere: an object that also has a marker and children, a
    // marker-less directory, and one name that does not exist.
    client->add_object("d/f", "x");
    client->add_object("d/f/", kZero);
    client->add_object("d/f/x", "x");
    client->add_object("d/s/x", "x");
    // They are seen once what the mount knew of its new directory has run out.
    clock->advance(5s + 1ns);
    client->clear_requests();

    auto f = lookup(d, "f");
    ASSERT_TRUE(f) << f.error().to_string();
    // The object wins over the marker and the children of the same name, although all three probes
    // succeed. The order of precedence does not depend on which answer arrives first.
    EXPECT_EQ(f->kind(), InodeKind::File);
    auto sub = lookup(d, "s");
    ASSERT_TRUE(sub) << sub.error().to_string();
    EXPECT_EQ(sub->kind(), InodeKind::Directory);
    auto missing = lookup(d, "n");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), Kind::FileDoesNotExist);
    // Three lookups with three probes each. Asking for the file key first would have taken 1 + 3 +
    // 3 = 7 requests, as "f" would have been settled by its first probe.
    EXPECT_EQ(requests(), 9u);

    // A failed file probe still fails the lookup, whatever the other two found.
    client->fail_next(Op::HeadObject, 1, S3RequestError::throttled());
    // The file key is the first HeadObject sent, so it is the one that takes the single failure.
    // Without its answer the lookup cannot tell a file from a directory or an absent name.
    auto failed = lookup(d, "s2");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), Kind::ClientError);

    // Elsewhere the file key is asked alone first.
    client->add_object("e/x", "x");
    const auto e = ino_of(1, "e");
    client->add_object("e/f", "x");
    client->clear_requests();
    EXPECT_TRUE(lookup(e, "f"));
    EXPECT_EQ(request_log(), (std::vector<std::string>{"head_object e/f"}));
}

// ---- Store contents --------------------------------------------------------------------------------

TEST_F(SuperblockTest, DirectoriesTakeTheMountTimeOrTheirMarkersMetadata) {
    client->add_object("a/b", "x");
    client->add_object("m/", kZero, {{"orvek-mtime", "1000000000000"}, {"orvek-mode", "700"}});
    auto a = lookup(1, "a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->stat().mtime, inner().mount_time);
    EXPECT_EQ(a->stat().ctime, inner().mount_time);
    EXPECT_EQ(a->stat().atime, inner().mount_time);
    // Without a marker there is no metadata, so the mode is left unset instead of being filled
    // with a default at this level.
    EXPECT_FALSE(a->stat().mode);
    auto m = lookup(1, "m");
    ASSERT_TRUE(m);
    // The stored time is in nanoseconds: 1000000000000 / 1000000000 = 1000 seconds. The mode text
    // "700" is read as octal.
    EXPECT_EQ(m->stat().mtime.unix_seconds(), 1000);
    EXPECT_EQ(m->stat().mode, 0700u);
}

TEST_F(SuperblockTest, ObjectTypesFromMetadata) {
    // The body is five bytes in each case, so the expected size shows its source: 0 for a fifo or
    // socket, 3 from the link's own size field, and 5 from the object when that field does not
    // parse as a number. A type value in capitals is not recognised, which leaves a plain file.
    struct Case {
        oc::Metadata metadata;
        InodeKind kind;
        std::uint64_t size;
        std::optional<std::string> target;
    };
    const std::vector<Case> cases = {
        {{{"orvek-type", "fifo"}}, InodeKind::Fifo, 0, std::nullopt},
        {{{"orvek-type", "socket"}}, InodeKind::Socket, 0, std::nullopt},
        {{{"orvek-type", "symlink"}, {"orvek-symlink-target", "x/y"}, {"orvek-symlink-size", "3"}},
         InodeKind::Symlink,
         3,
         "x/y"},
        {{{"orvek-type", "symlink"}, {"orvek-symlink-size", "abc"}}, InodeKind::Symlink, 5, ""},
        {{{"orvek-type", "FIFO"}}, InodeKind::File, 5, std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const std::string name = "n" + std::to_string(i);
        const auto etag = client->add_object(name, "12345", c.metadata);
        auto l = lookup(1, name);
        ASSERT_TRUE(l);
        EXPECT_EQ(l->kind(), c.kind) << i;
        EXPECT_EQ(l->stat().size, c.size) << i;
        EXPECT_EQ(l->stat().etag, etag.as_str()) << i;
        auto st = inner().get(l->ino())->get_inode_state().value();
        if (c.target) {
            // A link without a target in its metadata is still a link, with an empty target; the
            // lookup does not fail.
            EXPECT_EQ(std::get<InodeKindData::Symlink>(st->kind_data.v).target, *c.target);
        }
    }
}

// ---- Merge ---------------------------------------------------------------------------------------------

TEST_F(SuperblockTest, ConcurrentLookupsOfOneNameYieldOneInode) {
    client->add_object("f", "x");
    client->add_object("l", kZero, {{"orvek-type", "symlink"}, {"orvek-symlink-target", "f"}});
    for (const char* name : {"f", "l"}) {
        // Holding back HeadObject keeps both lookups in flight before either has merged its
        // answer, so the second merge has to find the inode that the first one made.
        auto gate = client->pause(Op::HeadObject);
        auto a = asio::co_spawn(io, sb->lookup(1, name), asio::use_future);
        auto b = asio::co_spawn(io, sb->lookup(1, name), asio::use_future);
        // An earlier run that ran out of work leaves the io_context stopped, and poll would then
        // return without running a handler. The poll brings both coroutines to the gate without
        // blocking.
        io.restart();
        io.poll();
        EXPECT_EQ(gate->waiting(), 2u);
        gate->open();
        io.run();
        // These futures are ready because run has returned. Waiting on them earlier would block
        // the very thread that drives the lookups.
        auto x = a.get(), y = b.get();
        ASSERT_TRUE(x && y);
        EXPECT_EQ(x->ino(), y->ino()) << name;
    }
}

TEST_F(SuperblockTest, UnchangedLinksAndSpecialFilesKeepTheirNumbers) {
    client->add_object("l", kZero, {{"orvek-type", "symlink"}, {"orvek-symlink-target", "old"}});
    client->add_object("p", kZero, {{"orvek-type", "fifo"}});
    client->add_object("s", kZero, {{"orvek-type", "socket"}});
    for (const char* name : {"l", "p", "s"}) {
        SCOPED_TRACE(name);
        const auto ino = ino_of(1, name);
        // Lets the entry expire, so that the next lookup must ask the store and merge the answer
        // into the existing inode.
        clock->advance(kFileTtl + 1s);
        EXPECT_EQ(ino_of(1, name), ino);
        auto attrs = getattr(ino, true);
        ASSERT_TRUE(attrs) << attrs.error().to_string();
        EXPECT_EQ(attrs->ino(), ino);
        // A listing revalidates them as well.
        for (const auto& e : list_all(1))
            if (e.name == name) {
                EXPECT_EQ(e.ino, ino);
            }
    }
    // A link whose target changed keeps its number and shows the new target.
    const auto l = ino_of(1, "l");
    client->add_object("l", kZero, {{"orvek-type", "symlink"}, {"orvek-symlink-target", "new"}});
    ASSERT_TRUE(getattr(l, true));
    EXPECT_EQ(std::get<InodeKindData::Symlink>(inner().get(l)->get_inode_state().value()->kind_data.v).target, "new");
    // A change of kind gives a new number, and the old one is stale.
    client->add_object("p", kZero, {{"orvek-type", "socket"}});
    // The entry was revalidated in the loop and is still fresh, so this lookup returns the old
    // fifo's number although the store already holds a socket. The new kind is seen once the
    // lifetime has passed.
    const auto p = lookup(1, "p");
    clock->advance(kFileTtl + 1s);
    const auto p2 = lookup(1, "p");
    ASSERT_TRUE(p && p2);
    EXPECT_NE(p2->ino(), p->ino());
    EXPECT_EQ(p2->kind(), InodeKind::Socket);
}

TEST_F(SuperblockTest, AFileReplacedByADirectoryGetsANewNumber) {
    client->add_object("f", "x");
    const auto old_ino = ino_of(1, "f");
    client->remove_object("f");
    client->add_object("f/", kZero);
    // The file key is gone, but the name now answers as a directory. An inode cannot change kind
    // in place, so the old number becomes stale, and the next lookup hands out a new one.
    auto stale = getattr(old_ino, true);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().kind(), Kind::StaleInode);
    EXPECT_EQ(stale.error().to_errno(), ESTALE);
    auto now = lookup(1, "f");
    ASSERT_TRUE(now);
    EXPECT_NE(now->ino(), old_ino);
    EXPECT_EQ(now->kind(), InodeKind::Directory);
}

TEST_F(SuperblockTest, AVanishedObjectIsDroppedAndItsCachedCopyEvicted) {
    auto cache = std::make_shared<RecordingCache>();
    sb->with_object_cache(cache);
    const auto etag = client->add_object("f", "x");
    const auto ino = ino_of(1, "f");
    client->remove_object("f");
    clock->advance(kFileTtl + 1s);

    EXPECT_EQ(lookup(1, "f").error().kind(), Kind::FileDoesNotExist);
    EXPECT_FALSE(inner().get(1)->get_inode_state().value()->kind_data.directory()->children.contains("f"));
    ASSERT_EQ(cache->evicted.size(), 1u);
    // The id pairs the key with the tag seen at lookup, so what is evicted is that version of the
    // object.
    EXPECT_EQ(cache->evicted[0], orvek_fs::ObjectId("f", etag));
    // The table keeps the record until the kernel forgets it; the name is now known absent.
    EXPECT_TRUE(inner().get(ino));
    client->clear_requests();
    EXPECT_EQ(lookup(1, "f").error().kind(), Kind::FileDoesNotExist);
    EXPECT_EQ(requests(), 0u);

    // Directories and files without a tag have nothing to evict.
    auto dir = inner().get(1).value();
    inner().evict_local_entry(dir, io.get_executor());
    EXPECT_EQ(cache->evicted.size(), 1u);
}

TEST_F(SuperblockTest, SizeOverlayAppliesToTheFilesItConcerns) {
    // The target is the full key, with the mount's prefix. The lookups below use names relative to
    // the mount.
    auto overlay = std::make_shared<FixedOverlay>("p/agent.md");
    sb = make(cached_config(), "s3://test-bucket/p/", overlay);
    client->add_object("p/agent.md", "12345");
    client->add_object("p/other", "12345");
    client->add_object("p/agent.md/x", "x");  // a directory of the same name does not count
    client->add_object("p/l", kZero, {{"orvek-type", "symlink"}});

    auto a = lookup(1, "agent.md");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->stat().overlay_extra, 100u);
    // The extra bytes are reported beside the size and not added to it: 5 stays the object's own
    // length, with 100 next to it.
    EXPECT_EQ(a->stat().size, 5u);
    EXPECT_EQ(lookup(1, "other")->stat().overlay_extra, 0u);
    EXPECT_EQ(lookup(1, "l")->stat().overlay_extra, 0u);

    overlay->extra = 7;
    // Revalidation asks the overlay again, so the figure moves from 100 to 7 while the unchanged
    // object keeps its inode number.
    auto again = getattr(a->ino(), true);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->ino(), a->ino());
    EXPECT_EQ(again->stat().overlay_extra, 7u);
}

TEST_F(SuperblockTest, NamesUnlinkedWhileOpenStayHiddenUntilRecreated) {
    client->add_object("f", "x");
    const auto ino = ino_of(1, "f");
    {
        // Sets up by hand the state of a file that was unlinked while still open. The block ends
        // before the lookup, so the references to the root's and the file's state are released
        // before the lookup needs them.
        auto root = inner().get(1).value();
        auto st = root.get_mut_inode_state().value();
        st->kind_data.directory()->unlinked_open.emplace("f", ino);
        inner().get(ino)->get_mut_inode_state().value()->is_orphaned = true;
    }
    client->clear_requests();
    EXPECT_EQ(lookup(1, "f").error().kind(), Kind::FileDoesNotExist);
    // The object is still in the store, so any probe would bring the name back. The entry in
    // unlinked_open has to answer before a request is made.
    EXPECT_EQ(requests(), 0u);

    const auto created = add_local_file(1, "f");
    EXPECT_EQ(ino_of(1, "f"), created.ino());
    // Creating the name again must remove the old entry, otherwise the new file would be hidden by
    // its predecessor's unlink.
    EXPECT_TRUE(inner().get(1)->get_inode_state().value()->kind_data.directory()->unlinked_open.empty());
}

TEST_F(SuperblockTest, CreatingOverAChildReplacesItsLocalBookkeeping) {
    const auto first = add_local_file(1, "w");
    const auto second = add_local_file(1, "w");
    auto st = inner().get(1)->get_inode_state().value();
    const auto& dir = *st->kind_data.directory();
    EXPECT_EQ(dir.children.at("w").ino(), second.ino());
    // The replaced number must leave writing_children as well as children. Opening a directory
    // handle fails with InodeDoesNotExist when that set names an inode the table no longer holds.
    EXPECT_FALSE(dir.writing_children.contains(first.ino()));
    EXPECT_TRUE(dir.writing_children.contains(second.ino()));
}

TEST_F(SuperblockTest, AFileBeingWrittenIsNeverReplacedByTheStore) {
    const auto w = add_local_file(1, "w");
    client->add_object("w", "older");
    // Through the merge directly, as a listing would.
    auto merged = inner().update_from_remote(1, *ValidName::parse_str("w"),
                                             RemoteLookup{InodeKind::File,
                                                          InodeStat::for_file(5, {}, "\"e\"", std::nullopt,
                                                                              std::nullopt, kFileTtl),
                                                          std::nullopt},
                                             true);
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->inode.ino(), w.ino());
    // The offered answer had 5 bytes; the local file's 0 is kept, along with its number and write
    // status.
    EXPECT_EQ(merged->stat.size, 0u);
    EXPECT_EQ(merged->write_status, WriteStatus::LocalUnopened);
    // Nothing in the store yet: kept, with its validity refreshed.
    clock->advance(kFileTtl + 1s);
    // An empty answer means that the store has no such name. For a file known from the store that
    // drops the child, but one still being written has not been uploaded yet, so its absence is
    // expected.
    auto kept = inner().update_from_remote(1, *ValidName::parse_str("w"), std::nullopt, true);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->inode.ino(), w.ino());
    // The clock has just passed the file lifetime, so this holds only because the merge set a new
    // expiry.
    EXPECT_TRUE(kept->stat.is_valid());
}

TEST_F(SuperblockTest, GetattrAnswersFromMemoryWhileFresh) {
    client->add_object("f", "x");
    const auto f = ino_of(1, "f");
    client->clear_requests();
    EXPECT_TRUE(getattr(f));
    EXPECT_EQ(requests(), 0u);
    EXPECT_TRUE(getattr(f, true));
    // The forced call also renews the lifetime, which is why the clock is moved after it to make
    // the plain call below ask the store again.
    EXPECT_EQ(requests(), 1u);
    clock->advance(kFileTtl + 1s);
    EXPECT_TRUE(getattr(f));
    EXPECT_EQ(requests(), 2u);

    // The root is answered from memory, also when revalidation is forced.
    auto root = getattr(1, true);
    ASSERT_TRUE(root) << root.error().to_string();
    EXPECT_EQ(root->kind(), InodeKind::Directory);
    EXPECT_EQ(requests(), 2u);
    EXPECT_EQ(getattr(42).error().kind(), Kind::InodeDoesNotExist);
}

// ---- Log records -----------------------------------------------------------------------------------

TEST_F(SuperblockTest, LookupAndMergeLogRecords) {
    namespace lg = orvek_base::log;
    const auto etag = client->add_object("f", "x");
    client->add_object("p", kZero, {{"orvek-type", "fifo"}});
    // The lookups are arranged to pass through each branch of the merge: the first ones create
    // inodes, the second lookup of "f" after expiry updates in place, and "p" turning from fifo to
    // socket forces a new inode.
    const auto f = ino_of(1, "f");
    ino_of(1, "p");
    clock->advance(kFileTtl + 1s);
    ino_of(1, "f");
    client->add_object("p", kZero, {{"orvek-type", "socket"}});
    ino_of(1, "p");

    struct Expect {
        const char* message;
        lg::Level level;
        // Fields that must be present on the first matching record; their values are not compared
        // in the loop.
        std::vector<const char*> fields;
    };
    const std::vector<Expect> expected = {
        {"lookup", lg::Level::Trace, {"parent", "name"}},
        {"found object in S3", lg::Level::Trace, {"parent", "name", "etag", "kind"}},
        {"created new inode", lg::Level::Trace, {"parent", "name", "kind", "new_ino", "key"}},
        {"updating inode in place", lg::Level::Trace, {"parent", "name", "ino"}},
        {"inode could not be updated in place",
         lg::Level::Trace,
         {"ino", "same_kind", "same_etag", "existing_has_local_state", "remote_is_dir"}},
        {"inode needs to be recreated", lg::Level::Debug, {"parent", "name", "ino"}},
        {"inserting inode", lg::Level::Trace, {"ino", "lookup_count"}},
        {"incremented lookup count", lg::Level::Trace, {"ino", "lookup_count"}},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.message);
        const auto found = logs->find(e.message, "orvek_fs::superblock");
        ASSERT_FALSE(found.empty());
        EXPECT_EQ(found[0].level, e.level);
        for (const char* field : e.fields) EXPECT_TRUE(found[0].field(field)) << field;
    }
    const auto found = logs->find("found object in S3");
    // The first match belongs to "f", which was looked up first. Its tag is rendered as quoted
    // text, while the kind is written as a bare word.
    EXPECT_EQ(*found[0].field("etag"), orvek_base::text::quote(etag.as_str()));
    EXPECT_EQ(*found[0].field("kind"), "File");

    // Attribute revalidation names the inode in the request's span.
    auto span = lg::span(lg::Level::Info, "orvek_fs::fuse", "getattr", {{"name", lg::Empty{}}});
    {
        auto entered = span.enter();
        // "f" was refreshed after the last clock step, so this is answered from memory, and the
        // name is still filled into the field that the span declared empty.
        ASSERT_TRUE(getattr(f));
    }
    bool named = false;
    for (const auto& field : span.data()->fields())
        if (field.name == "name") named = field.value.render() == orvek_base::text::quote("f");
    EXPECT_TRUE(named);
}

}  // namespace

}  // namespace superblock_lookup_test
