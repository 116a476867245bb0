// Rename of files and directories.

#include <algorithm>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "superblock_write_fixture.hpp"

namespace orvek_fs_test {
namespace {

using orvek_fs::metablock::InodeKind;
using orvek_fs::metablock::Removal;
using orvek_testing::FakeExtension;

// The helpers drive a coroutine to its end and hand back its result, so a test can compare success
// values and error kinds directly. Tests that must look at a rename halfway spawn `sb->rename`
// themselves.
class RenameTest : public WriteTest {
protected:
    // The defaults are a plain rename: an existing destination may be replaced and is not kept.
    // Pass `overwrite` false for a no-replace rename, and `preserve` true to have the replaced
    // file moved aside.
    orvek_fs::metablock::Result<Removal> rename(std::uint64_t sp, std::string sn, std::uint64_t dp, std::string dn,
                                                bool overwrite = true, bool preserve = false) {
        return run(sb->rename(sp, std::move(sn), dp, std::move(dn), overwrite, preserve));
    }
    // A failed create is recorded without stopping the test, and the caller then goes on with the
    // number 0. Later failures in the same test may therefore just follow from this one.
    std::uint64_t mkdir(std::uint64_t parent, std::string name) {
        auto d = run(sb->create(parent, std::move(name), InodeKind::Directory, 0755));
        EXPECT_TRUE(d);
        return d ? d->ino() : 0;
    }
};

TEST_F(RenameTest, StoredFileMovesInTheStoreAndKeepsItsNumber) {
    client->add_object("a", "hello");
    const auto ino = ino_of(1, "a");
    const auto d = mkdir(1, "d");
    // The absence of d/b is settled before the request log is cleared. The rename is then expected
    // to send rename_object and nothing else, so a lookup of its destination in the store would
    // fail the test.
    ASSERT_TRUE(lookup(d, "b").error().kind() == Kind::FileDoesNotExist);
    const auto gen1 = inner().current_dir_generation(1);
    const auto gen_d = inner().current_dir_generation(d);
    // An open reader must neither block the rename nor lose its handle. Handles are filed under
    // the inode number, which the rename keeps, so handle 7 can still be finished afterwards
    // through the same number.
    ASSERT_TRUE(open(ino, 7, kRdOnly));
    client->clear_requests();
    EXPECT_EQ(rename(1, "a", d, "b"), Removal::deleted());
    EXPECT_EQ(inner().open_handles.snapshot(ino)->readers.count(7), 1u) << "the reader stays attached";
    ASSERT_TRUE(run(sb->finish_reading(ino, 7)));
    EXPECT_FALSE(inner().open_handles.snapshot(ino));
    EXPECT_EQ(request_log(), (std::vector<std::string>{"rename_object a"}));
    EXPECT_EQ(*client->requests_of(Op::RenameObject)[0].param("dest_key"), "d/b");
    // An overwriting rename carries no condition, so the store may replace what is at the
    // destination. The no-replace rename sends `if_none_match` instead.
    EXPECT_FALSE(client->requests_of(Op::RenameObject)[0].param("if_none_match"));
    EXPECT_EQ(client->object("d/b")->data.view(), "hello");
    EXPECT_FALSE(client->contains("a"));

    client->clear_requests();
    EXPECT_EQ(ino_of(d, "b"), ino);
    EXPECT_EQ(lookup(1, "a").error().kind(), Kind::FileDoesNotExist);
    EXPECT_EQ(requests(), 0u) << "new name cached, old name negative";
    // One count comes from the lookup of "a" and one from the lookup of "d/b". The rename itself
    // adds none; a different sum would make the kernel's forgets drop the record too early or too
    // late.
    EXPECT_EQ(inner().inodes.lookup_count(ino), 2u);
    EXPECT_EQ(inner().get(ino).value().key(), "d/b");
    // Both directories changed, one losing a name and the other gaining one, so both generations
    // have to grow.
    EXPECT_GT(inner().current_dir_generation(1), gen1);
    EXPECT_GT(inner().current_dir_generation(d), gen_d);
}

// Records the cached copies that renames carry to their new keys.
class RekeyRecorder final : public orvek_fs::superblock::ObjectCache {
public:
    // Pairs of old and new id, in the order of the calls. Evictions are not recorded, so an empty
    // list means just that no copy was rekeyed.
    std::vector<std::pair<orvek_fs::ObjectId, orvek_fs::ObjectId>> moved;
    boost::asio::awaitable<std::expected<void, orvek_base::ErrorPtr>> evict(orvek_fs::ObjectId) override {
        co_return std::expected<void, orvek_base::ErrorPtr>();
    }
    // The ids arrive by value and are moved into the list, so they stay readable after the rename
    // has finished.
    boost::asio::awaitable<std::expected<void, orvek_base::ErrorPtr>> rekey(orvek_fs::ObjectId from,
                                                                            orvek_fs::ObjectId to) override {
        moved.emplace_back(std::move(from), std::move(to));
        co_return std::expected<void, orvek_base::ErrorPtr>();
    }
};

TEST_F(RenameTest, StoredFileTakesItsCachedCopyAlong) {
    auto cache = std::make_shared<RekeyRecorder>();
    // The cache has to be attached before the renames, since they are what calls `rekey` on it.
    sb->with_object_cache(cache);
    const auto etag = client->add_object("a", "hello");
    client->add_object("b", "2");
    ASSERT_TRUE(lookup(1, "a"));
    ASSERT_TRUE(lookup(1, "b"));
    // "b" exists and overwriting is off, so this rename ends in a refusal and the cached copy of
    // "a" must stay under its old id.
    EXPECT_FALSE(rename(1, "a", 1, "b", false));
    EXPECT_TRUE(cache->moved.empty()) << "a refused rename moves nothing";

    // One failure is queued and this rename uses it up, which is why the same rename succeeds when
    // repeated below. Rekeying before the store had agreed would leave the copy filed under a key
    // that does not exist.
    client->fail_next(Op::RenameObject, 1, orvek_client::S3RequestError::internal_text("down"));
    EXPECT_FALSE(rename(1, "a", 1, "c"));
    EXPECT_TRUE(cache->moved.empty()) << "nor does one the store failed";

    EXPECT_EQ(rename(1, "a", 1, "c"), Removal::deleted());
    ASSERT_EQ(cache->moved.size(), 1u);
    // An id is the key together with the etag. The content does not change in a rename, so the
    // etag is the same on both sides and just the key goes from "a" to "c".
    EXPECT_EQ(cache->moved[0].first, orvek_fs::ObjectId("a", etag));
    EXPECT_EQ(cache->moved[0].second, orvek_fs::ObjectId("c", etag));
}

// A no-replace rename is guarded twice: by the superblock's own lookup of the destination, and by
// a condition on the request for an object that the lookup did not see.
TEST_F(RenameTest, NoReplaceRenames) {
    client->add_object("a", "1");
    client->add_object("b", "2");
    ASSERT_TRUE(lookup(1, "a"));
    client->clear_requests();
    auto r = rename(1, "a", 1, "b", false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::RenameDestinationExists);
    EXPECT_EQ(client->count(Op::RenameObject), 0u);

    // A destination that appears after the lookup is refused by the store's condition.
    client->add_object("c", "late");
    client->clear_requests();
    auto late = rename(1, "a", 1, "new", false);
    ASSERT_TRUE(late);  // "new" is free
    // The condition "*" makes the store refuse if any object holds the destination key. It is sent
    // even though the lookup found the name free, because another client may write there in
    // between.
    EXPECT_EQ(*client->requests_of(Op::RenameObject)[0].param("if_none_match"), "*");
    ASSERT_TRUE(lookup(1, "new"));
    // A new superblock over the same store starts without the records of the old one, so "new" is
    // looked up again before it is renamed.
    sb = make(uncached_config());
    ASSERT_TRUE(lookup(1, "new"));
    client->add_object("c2", "x");
    // The lookup of c2 misses only because the store answers after it: inject the race.
    client->remove_object("c2");
    ASSERT_EQ(lookup(1, "c2").error().kind(), Kind::FileDoesNotExist);
    client->add_object("c2", "appeared");
    auto raced = rename(1, "new", 1, "c2", false);
    ASSERT_FALSE(raced);
    EXPECT_EQ(raced.error().kind(), Kind::RenameDestinationExists);
    EXPECT_EQ(client->object("c2")->data.view(), "appeared");

    // A destination lookup that fails for another reason fails the rename.
    client->fail_next(Op::HeadObject, 1, orvek_client::S3RequestError::internal_text("down"));
    auto unknown = rename(1, "new", 1, "other", false);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind(), Kind::ClientError);
    EXPECT_TRUE(client->contains("new"));
    EXPECT_EQ(status(ino_of(1, "new")), WriteStatus::Remote) << "the guard restored the status";
}

TEST_F(RenameTest, FileOntoDirectoryIsRefused) {
    client->add_object("f", "x");
    const auto d = mkdir(1, "d");
    ASSERT_TRUE(lookup(1, "f"));
    client->clear_requests();
    // Overwriting is allowed here, yet a file may not replace a directory. The kinds are compared
    // before a request is sent, and the directory keeps its number.
    auto r = rename(1, "f", 1, "d");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::IsDirectory);
    EXPECT_EQ(r.error().to_errno(), EISDIR);
    EXPECT_EQ(client->count(Op::RenameObject), 0u);
    EXPECT_EQ(ino_of(1, "d"), d);
}

TEST_F(RenameTest, OntoItselfChangesNothing) {
    client->add_object("a", "1");
    const auto a = ino_of(1, "a");
    // This file has no object in the store, so the test covers a rename onto itself for a stored
    // file and for a local one. Each must keep its own status.
    auto local = run(sb->create(1, "new", InodeKind::File, 0644));
    ASSERT_TRUE(local);
    client->clear_requests();
    // `deleted()` is the plain success value. It is returned here although nothing was removed,
    // just as it is when the destination was free.
    EXPECT_EQ(rename(1, "a", 1, "a", true), Removal::deleted());
    EXPECT_EQ(rename(1, "new", 1, "new", true), Removal::deleted());
    EXPECT_EQ(requests(), 0u);
    EXPECT_EQ(client->object("a")->data.view(), "1");
    EXPECT_EQ(ino_of(1, "a"), a);
    EXPECT_EQ(ino_of(1, "new"), local->ino());
    EXPECT_EQ(status(a), WriteStatus::Remote);
    EXPECT_EQ(status(local->ino()), WriteStatus::LocalUnopened);
    // A no-replace rename finds its destination taken, as the kernel reports it.
    EXPECT_EQ(rename(1, "a", 1, "a", false).error().kind(), Kind::RenameDestinationExists);
    EXPECT_EQ(status(a), WriteStatus::Remote);
}

// A rename locks two parent directories. Taking the ancestor first, and otherwise the lower
// number, gives two renames between the same directories the same order, so neither holds a lock
// the other waits for.
TEST_F(RenameTest, ParentsAreLockedAncestorFirst) {
    const auto a = mkdir(1, "a");
    const auto b = mkdir(1, "b");
    // The case depends on this order of numbers. If a is 2 and b is 3, then after the move the
    // child /b/a is 2 and its parent /b is 3, so going by number alone would lock the child first.
    ASSERT_LT(a, b);
    // After mv /a /b/a the child /b/a has the lower number than its parent /b.
    ASSERT_EQ(lookup(b, "a").error().kind(), Kind::FileDoesNotExist);
    EXPECT_EQ(rename(1, "a", b, "a"), Removal::deleted());
    ASSERT_EQ(ino_of(b, "a"), a);
    const auto& inodes = inner().inodes;
    const auto dir_b = inner().get(b).value();
    const auto dir_ba = inner().get(a).value();
    // The arguments are the source's parent, then the destination's. The result tells whether the
    // destination's is locked first, so swapping the two must flip the answer while the directory
    // locked first stays the same.
    EXPECT_FALSE(RenameLockGuard::destination_first(inodes, dir_b, dir_ba)) << "/b before its child /b/a";
    EXPECT_TRUE(RenameLockGuard::destination_first(inodes, dir_ba, dir_b)) << "/b before its child /b/a";
    const auto c = mkdir(1, "c");
    const auto dir_c = inner().get(c).value();
    EXPECT_TRUE(RenameLockGuard::destination_first(inodes, dir_c, dir_b)) << "unrelated: lower number first";
    EXPECT_FALSE(RenameLockGuard::destination_first(inodes, dir_b, dir_c));
    EXPECT_TRUE(RenameLockGuard::destination_first(inodes, dir_ba, inner().get(1).value())) << "the root first";

    // The rename of the report: /b/x to /b/a/x, with /b/x written by another client and seen
    // once what the mount knew of /b has run out.
    client->add_object("b/x", "x");
    clock->advance(5s + 1ns);
    ASSERT_TRUE(lookup(b, "x"));
    ASSERT_EQ(lookup(a, "x").error().kind(), Kind::FileDoesNotExist);
    // The source's parent /b is the ancestor here and has the higher number, which is the pair
    // checked above, now taken through a whole rename.
    EXPECT_EQ(rename(b, "x", a, "x"), Removal::deleted());
    EXPECT_EQ(client->object("b/a/x")->data.view(), "x");
    EXPECT_TRUE(lookup(a, "x"));
}

TEST_F(RenameTest, LocalFilesMoveWithoutRequests) {
    // The file is created but not opened, so it has neither an object to move nor a writer to
    // redirect. The rename changes records alone, and logs that no key cell was attached.
    auto created = run(sb->create(1, "new", InodeKind::File, 0644));
    ASSERT_TRUE(created);
    const auto d = mkdir(1, "d");
    ASSERT_EQ(lookup(d, "moved").error().kind(), Kind::FileDoesNotExist);
    client->clear_requests();
    logs->clear();
    EXPECT_EQ(rename(1, "new", d, "moved"), Removal::deleted());
    EXPECT_EQ(requests(), 0u);
    EXPECT_EQ(status(created->ino()), WriteStatus::LocalUnopened);
    EXPECT_FALSE(logs->find("staged rename: no writer key cell attached").empty());
    // It stays a local child of its new directory, and the old one can be removed.
    EXPECT_EQ(ino_of(d, "moved"), created->ino());
    // The moved file has no object in the store, so a listing of the store would show d as empty.
    // The refusal has to come from the local child recorded in the directory.
    ASSERT_TRUE(run(sb->rmdir(1, "d")).error().kind() == Kind::DirectoryNotEmpty);

    // A file being written: its upload lands at the new name.
    auto w = run(sb->create(1, "w", InodeKind::File, 0644));
    ASSERT_TRUE(open(w->ino(), 5, kWrOnly));
    auto [hook, upload] = hook_for(inner().get(w->ino()).value(), 5, "content");
    // The upload and the superblock share this cell. The rename writes the new key into it, and
    // the upload that finishes later goes to "w2" instead of bringing "w" back.
    auto cell = upload->key;
    ASSERT_TRUE(run(sb->attach_writer_staged_key(w->ino(), 5, cell)));
    ASSERT_EQ(lookup(1, "w2").error().kind(), Kind::FileDoesNotExist);
    client->clear_requests();
    EXPECT_EQ(rename(1, "w", 1, "w2"), Removal::deleted());
    EXPECT_EQ(requests(), 0u);
    EXPECT_EQ(cell->get(), "w2");
    EXPECT_EQ(status(w->ino()), WriteStatus::LocalOpenForWriting);
    ASSERT_TRUE(run(sb->flush_writer(w->ino(), 5, hook)).value());
    ASSERT_TRUE(run(hook.wait_for_completion()));
    EXPECT_EQ(client->object("w2")->data.view(), "content");
    EXPECT_FALSE(client->contains("w"));
}

// Two things have to move: the stored object, and the key that the open writer will upload to.
// Without the second, the finished upload would recreate "f" beside "g".
TEST_F(RenameTest, StoredFileBeingWrittenMovesAndRedirectsItsUpload) {
    client->add_object("f", "old");
    const auto ino = ino_of(1, "f");
    ASSERT_TRUE(open(ino, 5, kWrOnly));
    auto cell = std::make_shared<KeyCell>("f");
    ASSERT_TRUE(run(sb->attach_writer_staged_key(ino, 5, cell)));
    EXPECT_EQ(rename(1, "f", 1, "g"), Removal::deleted());
    // Nothing has been flushed yet, so the object at the new name still has the old content.
    EXPECT_EQ(client->object("g")->data.view(), "old");
    EXPECT_EQ(cell->get(), "g");
    EXPECT_EQ(status(ino), WriteStatus::LocalOpenForWriting);
}

TEST_F(RenameTest, WriterWithoutKeyCellHoldsTheRenameThenBusy) {
    client->add_object("f", "old");
    const auto ino = ino_of(1, "f");
    ASSERT_TRUE(open(ino, 5, kWrOnly));
    client->clear_requests();
    // The rename is spawned because it has to be seen while it waits. No cell is attached for
    // handle 5, so the rename cannot redirect that writer's upload and must not go ahead.
    auto renaming = spawn(sb->rename(1, "f", 1, "g", true, false));
    io.restart();
    // Twenty steps are ample to reach the wait. A rename that kept rescheduling itself would still
    // have a handler ready afterwards, and the check for zero below would catch it.
    for (int i = 0; i < 20; ++i) io.poll_one();
    EXPECT_FALSE(*renaming) << "waits for the key cell";
    EXPECT_EQ(io.poll_one(), 0u) << "it sleeps instead of polling";
    EXPECT_EQ(status(ino), WriteStatus::LocalOpenForWriting) << "the status is not held while it waits";
    // The wait is bounded, and this takes the clock past its end. The rename then gives up with
    // WriterBusy, before any rename request has been sent.
    clock->advance(5s + 1ns);
    io.restart();
    io.run();
    ASSERT_TRUE(*renaming);
    // The outer optional tells whether the coroutine has ended, the inner result whether the
    // rename succeeded.
    ASSERT_FALSE(**renaming);
    EXPECT_EQ((**renaming).error().kind(), Kind::WriterBusy);
    EXPECT_EQ(status(ino), WriteStatus::LocalOpenForWriting);
    EXPECT_EQ(client->count(Op::RenameObject), 0u);
}

TEST_F(RenameTest, WriterAttachingItsKeyCellWakesTheRename) {
    client->add_object("f", "old");
    const auto ino = ino_of(1, "f");
    ASSERT_TRUE(open(ino, 5, kWrOnly));
    auto renaming = spawn(sb->rename(1, "f", 1, "g", true, false));
    poll();
    ASSERT_FALSE(*renaming);
    auto cell = std::make_shared<KeyCell>("f");
    // Attaching the cell is what the waiting rename needs: it can now redirect the upload, so it
    // goes on at once rather than at its time limit.
    ASSERT_TRUE(run(sb->attach_writer_staged_key(ino, 5, cell)));
    poll();
    ASSERT_TRUE(*renaming) << "woken without the clock moving";
    EXPECT_EQ(**renaming, Removal::deleted());
    EXPECT_EQ(cell->get(), "g");
    EXPECT_EQ(client->object("g")->data.view(), "old");

    // A writer that leaves wakes it too; a rename abandoned while it waits changes nothing.
    client->add_object("h", "h");
    const auto h = ino_of(1, "h");
    ASSERT_TRUE(open(h, 7, kWrOnly));
    asio::cancellation_signal cancel;
    bool ended = false;
    // `co_spawn` takes its cancellation from the slot bound to the completion handler. The handler
    // sets `ended` whatever the outcome, so the state checks below are what show that nothing was
    // renamed.
    asio::co_spawn(io, sb->rename(1, "h", 1, "i", true, false),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, auto) { ended = true; }));
    poll();
    ASSERT_FALSE(ended);
    cancel.emit(asio::cancellation_type::terminal);
    poll();
    EXPECT_TRUE(ended);
    // Handle 7 is still open after the cancelled rename, so the next rename of "h" meets the same
    // writer and has to wait again.
    EXPECT_EQ(status(h), WriteStatus::LocalOpenForWriting);
    EXPECT_TRUE(client->contains("h"));
    EXPECT_FALSE(client->contains("i"));

    auto again = spawn(sb->rename(1, "h", 1, "i", true, false));
    poll();
    ASSERT_FALSE(*again);
    // No cell was attached for this writer. Once it is gone there is no upload left to redirect,
    // and the rename proceeds as for a stored file that nobody writes.
    ASSERT_TRUE(run(sb->release_writer(h, 7)));
    poll();
    ASSERT_TRUE(*again);
    EXPECT_EQ(**again, Removal::deleted());
    EXPECT_EQ(client->object("i")->data.view(), "h");
}

TEST_F(RenameTest, PreservedDestinationIsMovedAsideAndBackOnFailure) {
    client->add_object("a", "src");
    client->add_object("b", "dst");
    const auto b = ino_of(1, "b");
    ASSERT_TRUE(open(b, 9, kRdOnly));
    ASSERT_TRUE(lookup(1, "a"));
    auto r = rename(1, "a", 1, "b", true, true);
    ASSERT_TRUE(r);
    // The result names the key under which the replaced object now lives. The caller needs it to
    // reach the old content, since "b" already holds the source's.
    auto* moved = std::get_if<Removal::MovedAside>(&r->v);
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(client->object(moved->orphan.key)->data.view(), "dst");
    EXPECT_EQ(client->object("b")->data.view(), "src");
    // The replaced record keeps its status, without a name.
    EXPECT_EQ(status(b), WriteStatus::Remote);
    EXPECT_TRUE(run(sb->is_orphaned(b)));

    // Now the store refuses the rename itself (the source vanished): the destination comes back.
    client->add_object("c", "src2");
    ASSERT_TRUE(lookup(1, "c"));
    // The object goes behind the superblock's back while the record of "c" remains. The rename
    // therefore gets as far as moving "b" aside before the store reports the source missing, and
    // the move has to be undone.
    client->remove_object("c");
    auto failed = run(sb->rename(1, "c", 1, "b", true, true));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), Kind::InodeDoesNotExist);
    // The content is "src" and not "dst", because "b" has been the former "a" since the first
    // rename.
    EXPECT_EQ(client->object("b")->data.view(), "src");
    EXPECT_EQ(client->count(Op::RenameObject), 5u) << "two for the first rename; move aside, rename, move back";
    client->add_object("c", "src2");
    EXPECT_EQ(status(ino_of(1, "c")), WriteStatus::Remote);
}

TEST_F(RenameTest, StoreWithoutRename) {
    client->set_extension_supported(FakeExtension::Rename, false);
    client->add_object("a", "1");
    client->add_object("b", "2");
    ASSERT_TRUE(lookup(1, "a"));
    // The second attempt shows that the first leaves nothing behind that changes the answer.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(rename(1, "a", 1, "x").error().kind(), Kind::RenameNotSupported);
    EXPECT_FALSE(inner().rename_unsupported) << "rename does not record it";
    ASSERT_TRUE(lookup(1, "b"));
    // Preserving needs a rename to move the destination aside, so this fails before the source is
    // touched. `not_preserved()` is a successful result, but no rename took place: both objects
    // keep their names and content.
    EXPECT_EQ(rename(1, "a", 1, "b", true, true), Removal::not_preserved());
    EXPECT_TRUE(inner().rename_unsupported);
    EXPECT_EQ(client->object("a")->data.view(), "1");
    EXPECT_EQ(client->object("b")->data.view(), "2");
    EXPECT_EQ(status(ino_of(1, "a")), WriteStatus::Remote);
    EXPECT_EQ(status(ino_of(1, "b")), WriteStatus::Remote);
    // The directory rename reports the same.
    client->add_object("d/x", "1");
    ASSERT_TRUE(lookup(1, "d"));
    // `rename_unsupported` is already set at this point, by the preserving rename above.
    EXPECT_EQ(rename(1, "d", 1, "e").error().kind(), Kind::RenameNotSupported);
}

TEST_F(RenameTest, DestinationKeyTooLong) {
    client->add_object("a", "1");
    ASSERT_TRUE(lookup(1, "a"));
    const auto d = mkdir(1, "d");
    // The key "d/last" is short, so the store's refusal is injected. The error must name the whole
    // destination key, not just its last part, and the source must get its status back.
    client->fail_next_service(Op::RenameObject, 1, orvek_client::object_client::RenameObjectError(
                                                        orvek_client::object_client::RenameObjectError::KeyTooLong));
    auto r = rename(1, "a", d, "last");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::NameTooLong);
    EXPECT_EQ(r.error().name(), "d/last");
    EXPECT_EQ(status(ino_of(1, "a")), WriteStatus::Remote);
}

// ---- Directories ----------------------------------------------------------------------------------

TEST_F(RenameTest, DirectoryMovesWithItsCachedSubtree) {
    client->add_object("src/", std::string(1, '\0'));
    client->add_object("src/f", "1");
    client->add_object("src/sub/g", "2");
    // This object is not looked up before the rename. It shows that the store moves the whole
    // prefix, not just the children the superblock has records for.
    client->add_object("src/uncached", "3");
    const auto src = ino_of(1, "src");
    const auto f = ino_of(src, "f");
    const auto sub = ino_of(src, "sub");
    const auto g = ino_of(sub, "g");
    const auto dst_parent = mkdir(1, "p");
    ASSERT_EQ(lookup(dst_parent, "moved").error().kind(), Kind::FileDoesNotExist);
    client->clear_requests();
    // One recursive request moves the objects; the records are then rewritten one by one with the
    // new prefix. For example "src/sub/g" loses "src/" and gains "p/moved/", giving
    // "p/moved/sub/g", while its number stays.
    EXPECT_EQ(rename(1, "src", dst_parent, "moved"), Removal::deleted());
    auto renames = client->requests_of(Op::RenameObject);
    ASSERT_EQ(renames.size(), 1u);
    EXPECT_EQ(renames[0].key, "src/");
    EXPECT_EQ(*renames[0].param("dest_key"), "p/moved/");
    EXPECT_EQ(*renames[0].param("recursive"), "true");
    EXPECT_EQ(client->keys(), (std::vector<std::string>{"p/", "p/moved/", "p/moved/f", "p/moved/sub/g", "p/moved/uncached"}));

    EXPECT_EQ(inner().get(src).value().key(), "p/moved/");
    EXPECT_EQ(inner().get(f).value().key(), "p/moved/f");
    EXPECT_EQ(inner().get(sub).value().key(), "p/moved/sub/");
    EXPECT_EQ(inner().get(g).value().key(), "p/moved/sub/g");
    client->clear_requests();
    EXPECT_EQ(ino_of(dst_parent, "moved"), src);
    EXPECT_EQ(ino_of(src, "f"), f);
    EXPECT_EQ(lookup(1, "src").error().kind(), Kind::FileDoesNotExist);
    EXPECT_EQ(requests(), 0u);
    // The key looked up is built from the directory's record, so a record left with the old prefix
    // would miss here.
    EXPECT_TRUE(lookup(src, "uncached")) << "found under the new prefix";
}

// A file made in a directory and never uploaded has no object for the store's rename to move:
// it moves with the directory, is listed there, keeps the directory from being removed and is
// uploaded under the new name.
TEST_F(RenameTest, DirectoryTakesItsFilesNotUploadedYetAlong) {
    const auto d = mkdir(1, "d");
    const auto sub = mkdir(d, "sub");
    auto made = run(sb->create(d, "f", InodeKind::File, 0100644));
    ASSERT_TRUE(made);
    auto deep = run(sb->create(sub, "g", InodeKind::File, 0100644));
    ASSERT_TRUE(deep);
    ASSERT_EQ(lookup(1, "e").error().kind(), Kind::FileDoesNotExist);
    EXPECT_EQ(rename(1, "d", 1, "e"), Removal::deleted());

    const auto listed = readdir(d, opendir(d), 0);
    ASSERT_TRUE(listed);
    auto listed_names = names(*listed);
    // The order of "f" and "sub" in the listing is not part of what is tested, so the names are
    // sorted before they are compared.
    std::sort(listed_names.begin(), listed_names.end());
    EXPECT_EQ(listed_names, (std::vector<std::string>{".", "..", "f", "sub"}));
    const auto sub_listed = readdir(sub, opendir(sub), 0);
    ASSERT_TRUE(sub_listed);
    EXPECT_EQ(names(*sub_listed), (std::vector<std::string>{".", "..", "g"}));
    EXPECT_EQ(run(sb->rmdir(d, "sub")).error().kind(), Kind::DirectoryNotEmpty);
    EXPECT_EQ(run(sb->rmdir(1, "e")).error().kind(), Kind::DirectoryNotEmpty);
    EXPECT_EQ(status(made->ino()), WriteStatus::LocalUnopened);
    EXPECT_EQ(inner().get(made->ino()).value().key(), "e/f");
    EXPECT_EQ(inner().get(deep->ino()).value().key(), "e/sub/g");

    ASSERT_TRUE(open(made->ino(), 5, kWrOnly));
    // The hook is built from the record as it stands after the rename, so the upload goes to "e/f"
    // without a key cell having to be redirected.
    auto [hook, upload] = hook_for(inner().get(made->ino()).value(), 5, "content");
    ASSERT_TRUE(run(sb->flush_writer(made->ino(), 5, hook)).value());
    ASSERT_TRUE(run(hook.wait_for_completion()));
    EXPECT_EQ(client->object("e/f")->data.view(), "content");
}

TEST_F(RenameTest, DirectoryRenameRefusals) {
    const auto a = mkdir(1, "a");
    const auto inside = mkdir(a, "inside");
    client->add_object("full/x", "1");
    client->add_object("file", "1");
    ASSERT_TRUE(lookup(1, "full"));
    client->clear_requests();
    EXPECT_EQ(rename(1, "a", 1, "a"), Removal::deleted());
    // Moving a directory beneath itself would cut it off from the root. The superblock sees this
    // from its own records, so neither a rename nor a listing is requested.
    EXPECT_EQ(rename(1, "a", inside, "x").error().kind(), Kind::InvalidFileName);
    EXPECT_EQ(rename(1, "a", a, "x").error().kind(), Kind::InvalidFileName);
    EXPECT_EQ(client->count(Op::RenameObject) + client->count(Op::ListObjects), 0u);

    EXPECT_EQ(rename(1, "a", 1, "full").error().kind(), Kind::DirectoryNotEmpty);
    EXPECT_EQ(rename(1, "a", 1, "file").error().kind(), Kind::NotADirectory);
    // The same destination gives another error than above: with overwriting off its existence is
    // enough for a refusal, whether it is empty or not.
    EXPECT_EQ(rename(1, "a", 1, "full", false).error().kind(), Kind::RenameDestinationExists);

    // A file being written beneath it.
    auto f = run(sb->create(inside, "f", InodeKind::File, 0644));
    ASSERT_TRUE(open(f->ino(), 1, kWrOnly));
    // The writer is two levels down, at "a/inside/f", so the check has to cover the whole subtree.
    // Unlike a rename of the file itself, this one is refused rather than held.
    EXPECT_EQ(rename(1, "a", 1, "b").error().kind(), Kind::RenameNotPermittedWhileWriting);
}

TEST_F(RenameTest, DirectoryOntoAnEmptyDirectory) {
    const auto a = mkdir(1, "a");
    client->add_object("a/f", "1");  // by another client, seen once the new directory's knowledge ran out
    const auto empty = mkdir(1, "empty");
    clock->advance(5s + 1ns);
    const auto f = ino_of(a, "f");
    // The replaced directory's number stops working, while the source brings its own number and
    // its child along: "a/f" becomes "empty/f".
    EXPECT_EQ(rename(1, "a", 1, "empty"), Removal::deleted());
    EXPECT_EQ(getattr(empty).error().kind(), Kind::InodeDoesNotExist);
    EXPECT_EQ(ino_of(1, "empty"), a);
    EXPECT_EQ(inner().get(f).value().key(), "empty/f");
    EXPECT_TRUE(client->contains("empty/f"));
}

// A destination whose key the store could not hold is refused before the store is asked: a
// name is at most 255 bytes and a key at most 1,024, however the two add up.
TEST_F(RenameTest, DestinationsBeyondTheKeyLimitAreRefusedUpFront) {
    const std::string n(255, 'n');
    const auto deep = mkdir(mkdir(mkdir(1, n), n), n);  // a key of 768 bytes
    const auto full = mkdir(deep, n);                   // a key of 1,024 bytes
    client->add_object("a", "1");
    ASSERT_TRUE(lookup(1, "a"));
    mkdir(1, "d");
    client->clear_requests();
    for (const char* name : {"a", "d"}) {
        // Under the full directory the file would need 1,024 + 1 = 1,025 bytes, and the directory
        // 1,026 with its closing slash. Both are past the limit, although the name itself is a
        // single byte.
        auto r = rename(1, name, full, "x");
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().kind(), Kind::NameTooLong) << name;
        EXPECT_EQ(r.error().to_errno(), ENAMETOOLONG) << name;
    }
    EXPECT_EQ(client->count(Op::RenameObject), 0u);
    // The sum is 768 + 255 + 1 for the slash. This name is already taken by the directory `full`,
    // which is empty and so may be replaced. A file has no slash and comes to 1,023.
    EXPECT_EQ(rename(1, "d", deep, n), Removal::deleted()) << "a directory key of 1,024 bytes fits";
    EXPECT_EQ(rename(1, "a", deep, std::string(255, 'f')), Removal::deleted()) << "a file key of 1,023 bytes fits";
}

TEST_F(RenameTest, DirectoryPrefixTooLong) {
    client->add_object("d/x", "1");
    ASSERT_TRUE(lookup(1, "d"));
    client->fail_next_service(Op::RenameObject, 1, orvek_client::object_client::RenameObjectError(
                                                        orvek_client::object_client::RenameObjectError::KeyTooLong));
    auto r = rename(1, "d", 1, "e");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::NameTooLong);
    // The name in the error is the destination prefix with its closing slash, where a file's error
    // gives the plain key.
    EXPECT_EQ(r.error().name(), "e/");
}

}  // namespace
}  // namespace orvek_fs_test
