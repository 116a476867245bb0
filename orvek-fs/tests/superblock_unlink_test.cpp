// Unlink, moving open objects aside, the orphan sweep and directory removal.

#include <algorithm>

#include "superblock_write_fixture.hpp"

namespace orvek_fs_test {
namespace {

using orvek_fs::metablock::InodeKind;
using orvek_fs::metablock::Removal;
using orvek_testing::FakeExtension;

// Removes names through a superblock whose client is a fake store, and checks the returned
// Removal, the keys left in the store and the requests it took. A test adds objects directly or
// creates files through the superblock, resolves them to inode numbers, opens some of them, and
// then unlinks, sweeps or removes directories. clear_requests comes after the preparation, so that
// the counts cover just the step under test. Steps that have to overlap are started with spawn and
// advanced with poll and io, while the others run to their end before the next begins.
class UnlinkTest : public WriteTest {
protected:
    // With preserve set, the object is to be moved aside for its readers and not deleted. The
    // parent defaults to inode 1, the root.
    orvek_fs::metablock::Result<Removal> unlink(std::string name, bool preserve = false, std::uint64_t parent = 1) {
        return run(sb->unlink(parent, std::move(name), preserve));
    }
    // Matches keys at the top of the bucket, so it finds nothing for a superblock mounted on a
    // prefix: under "p/" the same area starts with "p/.orvek-lostfound/".
    std::vector<std::string> lost_and_found() const {
        std::vector<std::string> out;
        for (auto& k : client->keys())
            if (k.starts_with(".orvek-lostfound/")) out.push_back(k);
        return out;
    }
    // The kernel drops its references: the name leaves its parent's children.
    void forget_name(std::uint64_t dir, std::string name) {
        // The inode is resolved before its lookup count is read, so a count added by resolving it
        // is given back as well. An inode without a count forgets zero.
        const auto ino = ino_of(dir, name);
        run(sb->forget(ino, inner().inodes.lookup_count(ino).value_or(0)));
    }
    // Gives the time in the form that ends a moved object's key: decimal nanoseconds since the
    // epoch, 19 digits for present-day times.
    static std::string nanos_text(orvek_base::WallTime t) {
        return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
    }
};

TEST_F(UnlinkTest, LocalFilesNeedNoRequest) {
    auto f = run(sb->create(1, "f", InodeKind::File, 0644));
    ASSERT_TRUE(f);
    client->clear_requests();
    EXPECT_EQ(unlink("f"), Removal::deleted());
    // The file was created but never uploaded, so there is no object to delete and the answer
    // comes from memory alone.
    EXPECT_EQ(requests(), 0u);
    EXPECT_EQ(unlink("f").error().kind(), Kind::FileDoesNotExist);
    EXPECT_FALSE(run(sb->is_unopened_and_linked(f->ino())).value());
}

TEST_F(UnlinkTest, FileBeingWrittenIsOrphanedAndNeverUploaded) {
    auto f = run(sb->create(1, "f", InodeKind::File, 0644));
    ASSERT_TRUE(f);
    ASSERT_TRUE(open(f->ino(), 1, kWrOnly));
    client->clear_requests();
    EXPECT_EQ(unlink("f"), Removal::deleted());
    EXPECT_EQ(requests(), 0u);
    EXPECT_EQ(lookup(1, "f").error().kind(), Kind::FileDoesNotExist);
    // The name is gone but the inode lives on, marked as orphaned, because its writer still has it
    // open.
    EXPECT_TRUE(run(sb->is_orphaned(f->ino())));
    EXPECT_FALSE(run(sb->key_aside(f->ino()))) << "an unlinked file's bytes are not kept";

    // The close-time upload discards the staged data.
    auto [hook, upload] = hook_for(inner().get(f->ino()).value(), 1, "data");
    // Closing must still succeed for the writer: the hook completes without an error although its
    // upload was never started.
    ASSERT_TRUE(run(sb->flush_writer(f->ino(), 1, hook)).value());
    ASSERT_TRUE(run(hook.wait_for_completion()));
    EXPECT_FALSE(upload->started());
    EXPECT_FALSE(client->contains("f"));
}

TEST_F(UnlinkTest, StoredFileOpenForWritingIsRemovedFromTheStore) {
    client->add_object("f", "old");
    const auto ino = ino_of(1, "f");
    ASSERT_TRUE(open(ino, 1, kWrOnly));
    EXPECT_EQ(unlink("f"), Removal::deleted());
    EXPECT_FALSE(client->contains("f")) << "the old version must not come back";
    // Another mount sees the removal too.
    sb = make(cached_config());
    EXPECT_EQ(lookup(1, "f").error().kind(), Kind::FileDoesNotExist);
}

TEST_F(UnlinkTest, StoredFileOpenForWritingIsMovedAsideForReaders) {
    client->add_object("f", "old");
    const auto ino = ino_of(1, "f");
    ASSERT_TRUE(open(ino, 1, kWrOnly));
    // A writer's handle does not rule out preserving: the stored version "old" is moved and leaves
    // the name free.
    auto r = unlink("f", true);
    ASSERT_TRUE(r);
    ASSERT_TRUE(std::holds_alternative<Removal::MovedAside>(r->v));
    EXPECT_FALSE(client->contains("f"));
    EXPECT_EQ(lost_and_found().size(), 1u);
}

TEST_F(UnlinkTest, UnlinkWaitsForARunningUploadThenDeletes) {
    auto f = run(sb->create(1, "f", InodeKind::File, 0644));
    ASSERT_TRUE(open(f->ino(), 1, kWrOnly));
    auto [hook, upload] = hook_for(inner().get(f->ino()).value(), 1, "data", true);
    ASSERT_TRUE(run(sb->flush_writer(f->ino(), 1, hook)).value());
    auto removing = spawn(sb->unlink(1, "f", false));
    // poll runs whatever is ready without blocking. The unlink must then still be pending, held up
    // by the upload that it started itself.
    poll();
    EXPECT_FALSE(*removing);
    EXPECT_TRUE(upload->started()) << "the unlink carries the upload out";
    upload->release();
    // An io_context that has run out of work stays stopped until restart, and run would return at
    // once without it.
    io.restart();
    io.run();
    ASSERT_TRUE(*removing && **removing);
    EXPECT_FALSE(client->contains("f"));
    // The delete has to follow the finished upload; sent earlier, it would let the upload put the
    // object back.
    EXPECT_EQ(client->requests_of(Op::DeleteObject).size(), 1u);
}

TEST_F(UnlinkTest, MoveAsideKeepsReadersAttached) {
    sb = make(cached_config(), "s3://test-bucket/p/");
    client->add_object("p/f", "hello");
    const auto ino = ino_of(1, "f");
    auto reader = open(ino, 7, kRdOnly);
    ASSERT_TRUE(reader);
    client->clear_requests();
    auto r = unlink("f", true);
    ASSERT_TRUE(r) << r.error().to_string();
    auto* moved = std::get_if<Removal::MovedAside>(&r->v);
    ASSERT_NE(moved, nullptr);
    const std::string expected_prefix = "p/.orvek-lostfound/moved/" + inner().mount_id + "/" + std::to_string(ino) + "-";
    EXPECT_TRUE(moved->orphan.key.starts_with(expected_prefix)) << moved->orphan.key;
    // The 19 characters after the prefix are the nanosecond time of the move, which the sweep
    // later reads as the object's age.
    EXPECT_EQ(moved->orphan.key.size(), expected_prefix.size() + 19);
    EXPECT_EQ(moved->orphan.size, 5u);
    EXPECT_EQ(moved->orphan.bucket, "test-bucket");
    EXPECT_EQ(client->object(moved->orphan.key)->etag, moved->orphan.etag);
    // One rename and one HEAD on the new key suffice: the bytes are not copied through the client,
    // and no delete is sent for the old name.
    EXPECT_EQ(request_log(), (std::vector<std::string>{"rename_object p/f", "head_object " + moved->orphan.key}));
    EXPECT_EQ(lookup(1, "f").error().kind(), Kind::FileDoesNotExist);
    // Reader 7 stays registered under the same inode after the move. It finishes before the orphan
    // is deleted, since its bytes now live under the moved key.
    EXPECT_EQ(inner().open_handles.snapshot(ino)->readers.count(7), 1u);
    ASSERT_TRUE(run(sb->finish_reading(ino, 7)));
    ASSERT_TRUE(run(sb->delete_orphan(moved->orphan.key)));
    EXPECT_FALSE(client->contains(moved->orphan.key));
}

TEST_F(UnlinkTest, PreservingOnAStoreWithoutRename) {
    client->set_extension_supported(FakeExtension::Rename, false);
    client->add_object("f", "x");
    ASSERT_TRUE(lookup(1, "f"));
    client->clear_requests();
    // Without rename the unlink is refused, not turned into a delete: both the object and the name
    // stay, and the caller decides whether to ask again without preserve.
    EXPECT_EQ(unlink("f", true), Removal::not_preserved());
    EXPECT_TRUE(inner().rename_unsupported);
    EXPECT_TRUE(client->contains("f"));
    EXPECT_TRUE(lookup(1, "f"));
    client->clear_requests();
    // The first refusal set rename_unsupported, so the second is answered without a request.
    EXPECT_EQ(unlink("f", true), Removal::not_preserved());
    EXPECT_EQ(requests(), 0u);
    EXPECT_EQ(unlink("f", false), Removal::deleted());
    EXPECT_FALSE(client->contains("f"));
}

TEST_F(UnlinkTest, PreservingAnObjectAlreadyGone) {
    client->add_object("f", "x");
    ASSERT_TRUE(lookup(1, "f"));
    client->remove_object("f");
    client->clear_requests();
    // The object vanished behind the mount's back, so there is nothing to move. The unlink counts
    // as done and sends no delete.
    EXPECT_EQ(unlink("f", true), Removal::deleted());
    EXPECT_EQ(client->count(Op::DeleteObject), 0u);
}

TEST_F(UnlinkTest, MoveAsideFailures) {
    client->add_object("f", "x");
    const auto ino = ino_of(1, "f");
    // The rename succeeds and the HEAD after it fails. The move is then undone, which leaves "f"
    // in place and nothing in the area.
    client->fail_next(Op::HeadObject, 1, orvek_client::S3RequestError::internal_text("down"));
    auto r = run(sb->move_object_aside(ino));
    ASSERT_FALSE(r);
    EXPECT_NE(orvek_base::chain_string(r.error()).find("HeadObject failed on an object moved aside"),
              std::string::npos);
    EXPECT_TRUE(client->contains("f")) << "moved back";
    EXPECT_TRUE(lost_and_found().empty());

    // When the delete fails the name must stay, otherwise the mount would hide an object that is
    // still stored.
    client->fail_next(Op::DeleteObject, 1, orvek_client::S3RequestError::internal_text("down"));
    auto d = unlink("f");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind(), Kind::ClientError);
    EXPECT_FALSE(logs->find("DeleteObject failed for unlink").empty());
    EXPECT_TRUE(lookup(1, "f")) << "the name stays";

    // No inode has the number 999: it does not count as orphaned, and marking it must return
    // normally.
    EXPECT_FALSE(run(sb->is_orphaned(999)));
    run(sb->mark_orphaned(999));
    ASSERT_TRUE(run(sb->create(1, "d", InodeKind::Directory, 0755)));
    client->clear_requests();
    EXPECT_EQ(unlink("d").error().kind(), Kind::IsDirectory);
    EXPECT_EQ(requests(), 0u);
}

// The sweep removes what a mount moved aside once the move its key records is a day old, and
// the probes' leftovers by their age; nothing else: not bytes kept for a person, nor what earlier
// versions kept aside (in a shape they also moved objects aside in), nor keys of other shapes.
TEST_F(UnlinkTest, OrphanSweepRemovesOnlyWhatWasMovedAsideADayAgo) {
    // All ages are taken from this one instant. The row aged exactly 24h is therefore at least a
    // day old when the sweep reads its own clock.
    const auto now = orvek_base::wall_now();
    const std::string area = ".orvek-lostfound/";
    const std::string mount = "0123456789abcdef0123456789abcdef";
    const auto at = [&](std::chrono::hours age) { return nanos_text(now - age); };
    struct Case {
        std::string key;
        std::chrono::hours last_modified_age;
        bool swept;
    };
    // The first and third rows set the two times against each other. The key moved 48h ago goes
    // although it was modified just now, and the one moved 1h ago stays although it was modified
    // 100h ago. Probe keys carry no time, so their last-modified age decides.
    const Case cases[] = {
        {area + "moved/" + mount + "/5-" + at(48h), 0h, true},
        {area + "moved/" + mount + "/6-" + at(24h), 0h, true},
        // Moved an hour ago; the rename kept the object's old time.
        {area + "moved/" + mount + "/7-" + at(1h), 100h, false},
        {area + "moved/" + mount + "/notes.txt", 100h, false},
        {area + "moved/not-a-mount/8-" + at(100h), 100h, false},
        {area + "kept/" + mount + "/9-" + at(100h), 100h, false},
        {area + mount + "/10-" + at(100h), 100h, false},
        {area + "mapped/11-" + at(100h), 100h, false},
        {area + "probe-" + mount + ".moved", 48h, true},
        {area + "probe-" + mount, 1h, false},
        {"kept", 100h, false},
    };
    for (const auto& c : cases) {
        client->add_object(c.key, "bytes");
        client->set_last_modified(c.key, orvek_base::time_fmt::to_nanos(now - c.last_modified_age));
    }
    // Moved aside just now, but the rename kept its old last-modified time.
    client->add_object("live", "read by someone");
    client->set_last_modified("live", orvek_base::time_fmt::to_nanos(now - 72h));
    const auto live = ino_of(1, "live");
    ASSERT_TRUE(open(live, 1, kRdOnly));
    auto moved = unlink("live", true);
    ASSERT_TRUE(moved && std::holds_alternative<Removal::MovedAside>(moved->v));

    auto swept = run(sb->sweep_orphans(24h));
    ASSERT_TRUE(swept) << swept.error().to_string();
    // The three are the moves of 48h and 24h ago and the probe's 48h old ".moved" key.
    EXPECT_EQ(*swept, 3u);
    for (const auto& c : cases) EXPECT_EQ(client->contains(c.key), !c.swept) << c.key;
    EXPECT_TRUE(client->contains(std::get<Removal::MovedAside>(moved->v).orphan.key));
}

TEST_F(UnlinkTest, OrphanSweepPagesAndSurvivesFailures) {
    const auto old = orvek_base::wall_now() - 48h;
    // S3 lists at most 1000 keys a page, so 2500 keys take three listings of 1000, 1000 and 500.
    for (int i = 0; i < 2500; ++i)
        client->add_object(fmt::format(".orvek-lostfound/moved/{}/{}-{}", inner().mount_id, i, nanos_text(old)), "");
    client->fail_next(Op::DeleteObject, 1, orvek_client::S3RequestError::internal_text("down"));
    client->clear_requests();
    auto swept = run(sb->sweep_orphans(24h));
    ASSERT_TRUE(swept);
    // One failed delete is logged and skipped, and the other 2499 still go. A failed listing,
    // tested below, ends the sweep with an error instead.
    EXPECT_EQ(*swept, 2499u);
    EXPECT_EQ(client->count(Op::ListObjects), 3u);
    EXPECT_EQ(logs->find("could not sweep a stale orphan").size(), 1u);

    client->fail_next(Op::ListObjects, 1, orvek_client::S3RequestError::internal_text("down"));
    auto failed = run(sb->sweep_orphans(24h));
    ASSERT_FALSE(failed);
    EXPECT_NE(orvek_base::chain_string(failed.error()).find("ListObjectsV2 failed"), std::string::npos);
}

// What an unlinked file's writer uploaded is deleted at its end, and nothing else: not a file
// that took the name since (known to the mount or already forgotten by it, or stored by another
// client while the delete is on its way), nor an object the writer never uploaded.
TEST_F(UnlinkTest, UploadOfAnUnlinkedFileIsDeletedUnlessTheNameCameBack) {
    struct Case {
        const char* name;
        bool recreate;
        bool forget_successor;
        bool uploaded;
        bool kept;
        bool written_meanwhile = false;
    };
    // Each case gets a name of its own, so cached state from one case cannot answer for the next.
    int n = 0;
    for (const Case c : {Case{"uploaded", false, false, true, false}, Case{"name came back", true, false, true, true},
                         Case{"name came back, forgotten", true, true, true, true},
                         Case{"nothing uploaded", false, false, false, true},
                         Case{"another client's version before the delete", false, false, true, true, true}}) {
        SCOPED_TRACE(c.name);
        const std::string name = fmt::format("f-{}", n++);
        auto f = run(sb->create(1, name, InodeKind::File, 0644));
        ASSERT_TRUE(f);
        ASSERT_TRUE(open(f->ino(), 1, kWrOnly));
        // The upload is under way when the name goes.
        auto put = run(client->put_object_single("test-bucket", name, {}, orvek_base::Bytes::copy_from("v")));
        ASSERT_TRUE(put);
        EXPECT_EQ(unlink(name), Removal::deleted());
        if (c.recreate) {
            // A successor stored under the name.
            ASSERT_TRUE(run(sb->create(1, name, InodeKind::File, 0644)));
            put = run(client->put_object_single("test-bucket", name, {}, orvek_base::Bytes::copy_from("new")));
            ASSERT_TRUE(put);
            if (c.forget_successor) forget_name(1, name);
        } else if (!c.uploaded) {
            // Another client's object under the name; the writer's upload was discarded.
            put = run(client->put_object_single("test-bucket", name, {}, orvek_base::Bytes::copy_from("other")));
            ASSERT_TRUE(put);
        }
        std::optional<orvek_fs::metablock::ETag> etag;
        // The ETag tells finish_writing which version is the writer's, and an empty one says that
        // nothing was uploaded. After a recreate, put holds the successor's ETag, so a made-up one
        // that matches no stored object is used.
        if (c.uploaded && !c.recreate) etag = put->etag;
        if (c.uploaded && c.recreate) etag = orvek_fs::metablock::ETag::from_str("\"the writer's\"");
        if (c.written_meanwhile) {
            // The pause holds the delete after it was sent. The object is replaced before the gate
            // opens, so the delete must be tied to the writer's ETag to spare the new version.
            auto gate = client->pause(Op::DeleteObject);
            auto done = spawn(sb->finish_writing(f->ino(), 1, etag));
            poll();
            ASSERT_EQ(gate->waiting(), 1u) << "the delete is on its way";
            client->add_object(name, "other");
            gate->open();
            io.restart();
            io.run();
            ASSERT_TRUE(*done && **done);
        } else {
            ASSERT_TRUE(run(sb->finish_writing(f->ino(), 1, etag)));
        }
        EXPECT_EQ(client->contains(name), c.kept);
        client->remove_object(name);
        // The mount still knows this successor, so its name is unlinked too. Its object was
        // removed just above, and the result is still deleted.
        if (c.recreate && !c.forget_successor) {
            EXPECT_EQ(unlink(name), Removal::deleted());
        }
    }
}

// ---- rmdir ------------------------------------------------------------------------------------------

TEST_F(UnlinkTest, RmdirOfAnEmptyStoredDirectory) {
    // A key ending in a slash is the directory's marker object, here with a single zero byte as
    // its body.
    client->add_object("d/", std::string(1, '\0'));
    const auto ino = ino_of(1, "d");
    client->clear_requests();
    ASSERT_TRUE(run(sb->rmdir(1, "d")));
    // The listing comes first, because it is what shows that the directory has no children in the
    // store.
    EXPECT_EQ(request_log(), (std::vector<std::string>{"list_objects d/", "delete_object_with_headers d/"}));
    EXPECT_EQ(*client->requests_of(Op::DeleteObjectWithHeaders)[0].param("header.x-zelto-force-delete"), "true");
    EXPECT_FALSE(client->contains("d/"));
    client->clear_requests();
    EXPECT_EQ(lookup(1, "d").error().kind(), Kind::FileDoesNotExist);
    EXPECT_EQ(requests(), 0u) << "answered from the negative cache";
    EXPECT_EQ(getattr(ino).error().kind(), Kind::InodeDoesNotExist);
    EXPECT_EQ(run(sb->rmdir(1, "d")).error().kind(), Kind::FileDoesNotExist);
}

TEST_F(UnlinkTest, RmdirOfAnImplicitDirectory) {
    client->add_object("d/f", "x");
    ASSERT_TRUE(lookup(1, "d"));
    client->remove_object("d/f");
    ASSERT_TRUE(run(sb->rmdir(1, "d")));
    // No "d/" marker was ever stored, yet the delete is sent and its success does not depend on
    // one being there.
    EXPECT_EQ(client->count(Op::DeleteObjectWithHeaders), 1u);
}

TEST_F(UnlinkTest, RmdirRefusals) {
    client->add_object("full/f", "x");
    client->add_object("file", "x");
    ASSERT_TRUE(lookup(1, "full"));
    client->clear_requests();
    // The listing finds "full/f", and the refusal must come before any delete is sent.
    EXPECT_EQ(run(sb->rmdir(1, "full")).error().kind(), Kind::DirectoryNotEmpty);
    EXPECT_EQ(client->count(Op::DeleteObjectWithHeaders), 0u);
    EXPECT_EQ(run(sb->rmdir(1, "file")).error().kind(), Kind::NotADirectory);

    // A child being written: refused before the store is asked.
    auto w = run(sb->create(1, "w", InodeKind::Directory, 0755));
    ASSERT_TRUE(w);
    // The new file exists only in memory, so a listing would show "w" as empty. The check of local
    // children has to come first.
    ASSERT_TRUE(run(sb->create(w->ino(), "f", InodeKind::File, 0644)));
    client->clear_requests();
    EXPECT_EQ(run(sb->rmdir(1, "w")).error().kind(), Kind::DirectoryNotEmpty);
    EXPECT_EQ(requests(), 0u);

    client->fail_next(Op::ListObjects, 1, orvek_client::S3RequestError::internal_text("down"));
    // Without a listing it is unknown whether the directory is empty, so the error is passed on as
    // EIO.
    EXPECT_EQ(run(sb->rmdir(1, "full")).error().to_errno(), EIO);
}

TEST_F(UnlinkTest, RmdirOfADirectoryOnlyInMemory) {
    auto local = add_local_dir(1, "m");
    client->clear_requests();
    ASSERT_TRUE(run(sb->rmdir(1, "m")));
    EXPECT_EQ(requests(), 0u);
    // The root must drop the directory both from its children and from its set of children not yet
    // stored.
    auto root = inner().get(1).value().get_inode_state().value();
    EXPECT_FALSE(root->kind_data.directory()->children.contains("m"));
    EXPECT_FALSE(root->kind_data.directory()->writing_children.contains(local.ino()));
}

}  // namespace
}  // namespace orvek_fs_test
