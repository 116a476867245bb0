// Readers and the writer of each inode, and the write life cycle.

#include "superblock_write_fixture.hpp"

namespace orvek_fs_test {
namespace {

using orvek_fs::metablock::ReadWriteMode;

class HandlesTest : public WriteTest {
protected:
    // Stores "old" as `name`, opens it with `flags` as handle 1; its number.
    std::uint64_t open_stored(const std::string& name, std::int32_t flags) {
        client->add_object(name, "old");
        const auto ino = ino_of(1, name);
        EXPECT_TRUE(open(ino, 1, flags));
        return ino;
    }
    orvek_fs::metablock::Result<void> chmod(std::uint64_t ino) {
        auto r = run(sb->setattr(ino, std::nullopt, std::nullopt, 0600, std::nullopt, std::nullopt));
        if (!r) return std::unexpected(std::move(r.error()));
        return {};
    }
    // The next copy onto itself stores its version under `tag`; its answer names it when `answered`.
    void next_copy_tagged(const char* tag, bool answered = true) {
        client->retag_next_copies(1, orvek_client::object_client::ETag::from_str(tag), answered);
    }
};

TEST_F(HandlesTest, RegistryKeepsOneWriterAndItsKeyCell) {
    const Inode inode = add_local_file(1, "f");
    auto& map = inner().open_handles;
    const auto ino = inode.ino();
    {
        auto l = inode.get_mut_inode_state().value();
        EXPECT_TRUE(map.try_add_reader(l, 10));
        map.remove_reader(l, 10);
    }
    EXPECT_FALSE(map.snapshot(ino)) << "the last reader leaves no entry";

    auto cell = std::make_shared<KeyCell>("k");
    {
        auto l = inode.get_mut_inode_state().value();
        ASSERT_TRUE(map.set_writer(l, 1));
        EXPECT_TRUE(map.writer_key_pending(ino));
        map.attach_writer_staged_key(l, 2, std::make_shared<KeyCell>("other"));  // not the writer: dropped
        EXPECT_TRUE(map.writer_key_pending(ino));
        map.attach_writer_staged_key(l, 1, cell);
        map.attach_writer_staging_path(l, 1, "/stage/1");
        EXPECT_FALSE(map.writer_key_pending(ino));
        EXPECT_EQ(map.set_writer(l, 2), std::unexpected(SetWriterError::ActiveWriter));
        EXPECT_EQ(map.active_writer(ino), 1u);

        // A flushed writer is displaced by a reader, but a rename can still reach its upload.
        EXPECT_TRUE(map.try_deactivate_writer(l, 1));
        EXPECT_FALSE(map.active_writer(ino));
        EXPECT_TRUE(map.try_add_reader(l, 3));
        EXPECT_EQ(map.writer_staged_key(l), cell);
        EXPECT_FALSE(map.snapshot(ino)->writer);

        // A new writer starts without the old cell and path.
        ASSERT_TRUE(map.set_writer(l, 4));
        EXPECT_EQ(map.writer_staged_key(l), nullptr);
        EXPECT_FALSE(map.snapshot(ino)->writer_staging_path);
        EXPECT_TRUE(map.writer_is_other_than(l, 1));
        EXPECT_FALSE(map.try_remove_writer(l, 1));
        EXPECT_TRUE(map.try_remove_writer(l, 4));
        EXPECT_EQ(map.snapshot(ino)->readers.size(), 1u);
    }
    EXPECT_TRUE(map.remove_inode(ino));
    EXPECT_FALSE(map.remove_inode(ino));
}

TEST_F(HandlesTest, OpenFlagsChooseTheMode) {
    client->add_object("f", "hello");
    const auto ino = ino_of(1, "f");
    struct Case {
        std::int32_t flags;
        ReadWriteMode mode;
    };
    const Case cases[] = {
        {kRdOnly, ReadWriteMode::read()},
        {kRdWr, ReadWriteMode::read()},
        {kWrOnly | kAppend, ReadWriteMode::write(false)},
        {kRdWr | kAppend, ReadWriteMode::write(false)},
        {kRdWr | kTrunc, ReadWriteMode::write(true)},
    };
    std::uint64_t fh = 100;
    for (const auto& c : cases) {
        auto h = open(ino, ++fh, c.flags);
        ASSERT_TRUE(h) << c.flags << ": " << h.error().to_string();
        EXPECT_EQ(h->mode, c.mode) << c.flags;
        if (c.mode.is_write()) ASSERT_TRUE(run(sb->release_writer(ino, fh)));
        else ASSERT_TRUE(run(sb->finish_reading(ino, fh)));
    }
    auto dir = run(sb->create(1, "d", orvek_fs::metablock::InodeKind::Directory, 0755));
    ASSERT_TRUE(dir);
    EXPECT_EQ(open(dir->ino(), 1, kRdOnly).error().kind(), Kind::IsDirectory);
}

TEST_F(HandlesTest, ReadersBesideAnActiveWriter) {
    client->add_object("f", "hello");
    const auto ino = ino_of(1, "f");
    auto w = open(ino, 1, kWrOnly | kTrunc);
    ASSERT_TRUE(w);
    EXPECT_FALSE(w->pending_write);
    EXPECT_EQ(w->lookup.stat().size, 0u);
    EXPECT_EQ(status(ino), WriteStatus::LocalOpenForWriting);

    EXPECT_EQ(open(ino, 2, kRdOnly).error().kind(), Kind::InodeNotReadableWhileWriting);
    ASSERT_TRUE(run(sb->attach_writer_staging_path(ino, 1, "/stage/f")));
    auto r = open(ino, 2, kRdOnly);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->mode, ReadWriteMode::staged_read("/stage/f"));
    EXPECT_FALSE(run(sb->try_reactivate_handle(ino, 2, r->mode)).value());
    EXPECT_FALSE(run(sb->try_reactivate_handle(ino, 2, ReadWriteMode::empty_read())).value());

    // A second writer is deferred and cannot write while the first is active.
    auto second = open(ino, 3, kWrOnly);
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->pending_write);
    EXPECT_EQ(sb->active_writer(ino), 1u);
    EXPECT_EQ(run(sb->promote_pending_writer(ino, 3, false, {})).error().kind(), Kind::WriterBusy);
    // Once the first flushed, it can.
    auto [hook, upload] = hook_for(inner().get(ino).value(), 1, "new");
    ASSERT_TRUE(run(sb->flush_writer(ino, 1, hook)).value());
    ASSERT_TRUE(run(sb->promote_pending_writer(ino, 3, false, {})));
    EXPECT_EQ(sb->active_writer(ino), 3u);
}

TEST_F(HandlesTest, ReadAfterFlushWaitsForTheUploadAndSeesIt) {
    client->add_object("f", "old");
    const auto ino = ino_of(1, "f");
    ASSERT_TRUE(open(ino, 1, kWrOnly | kTrunc));
    ASSERT_TRUE(run(sb->extend_file_size(ino, 3)));
    auto [hook, upload] = hook_for(inner().get(ino).value(), 1, "new", true);
    auto attached = run(sb->flush_writer(ino, 1, hook));
    ASSERT_TRUE(attached && *attached);
    EXPECT_TRUE(attached.value()->same_as(hook));

    auto reading = spawn(sb->open_handle(ino, 2, orvek_fs::fs::OpenFlags{kRdOnly}, {}));
    poll();
    EXPECT_FALSE(*reading) << "the open waits for the upload";
    EXPECT_TRUE(upload->started());
    EXPECT_EQ(status(ino), WriteStatus::Remote) << "the reader displaced the flushed writer";
    upload->release();
    io.restart();
    io.run();
    ASSERT_TRUE(*reading && **reading && ***reading);
    const auto& opened = (**reading)->value();
    EXPECT_EQ(opened.mode, ReadWriteMode::read());
    EXPECT_EQ(opened.lookup.stat().etag, client->object("f")->etag.as_str());
    EXPECT_EQ(client->object("f")->data.view(), "new");
    EXPECT_EQ(sb->cached_etag(ino), client->object("f")->etag.as_str());
    EXPECT_FALSE(sb->cached_etag(999));
}

// Whether a claim that gives way to an interrupt went through.
template <typename T>
asio::awaitable<orvek_fs::metablock::Result<bool>> went_through(
    asio::awaitable<orvek_fs::metablock::Result<std::optional<T>>> claim) {
    auto claimed = co_await std::move(claim);
    if (!claimed) co_return std::unexpected(std::move(claimed.error()));
    co_return claimed->has_value();
}

// A claim interrupted while the upload of a closed writer it starts from is pending leaves the
// handle as it was (a reader open registers nothing, a writer leaves the slot and its truncation,
// a reader's first write leaves a reader) and the file as after any other open; the upload goes
// on and settles the file.
TEST_F(HandlesTest, AClaimInterruptedWhileACloseUploadsIsWithdrawn) {
    struct Case {
        const char* name;
        std::int32_t flags;
        bool first_write;  // of handle 2, an O_RDWR reader from before the writer's open
    };
    const Case cases[] = {{"reader", kRdOnly, false}, {"writer", kWrOnly | kTrunc, false}, {"upgrade", kRdWr, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client->add_object(c.name, "old");
        const auto ino = ino_of(1, c.name);
        if (c.first_write) {
            ASSERT_TRUE(open(ino, 2, c.flags));
        }
        ASSERT_TRUE(open(ino, 1, kWrOnly | kTrunc));
        ASSERT_TRUE(run(sb->extend_file_size(ino, 3)));
        auto [hook, upload] = hook_for(inner().get(ino).value(), 1, "new", true);
        ASSERT_TRUE(run(sb->flush_writer(ino, 1, hook)).value());

        std::stop_source interrupt;
        auto claimed =
            c.first_write
                ? spawn(went_through(sb->upgrade_reader_to_writer(ino, 2, interrupt.get_token())))
                : spawn(went_through(sb->open_handle(ino, 2, orvek_fs::fs::OpenFlags{c.flags}, interrupt.get_token())));
        poll();
        ASSERT_FALSE(*claimed) << "the claim waits for the upload";
        interrupt.request_stop();
        poll();
        ASSERT_TRUE(*claimed && **claimed);
        EXPECT_FALSE(***claimed);
        EXPECT_TRUE(upload->started());
        EXPECT_FALSE(sb->active_writer(ino));
        const auto entry = inner().open_handles.snapshot(ino);
        EXPECT_EQ(entry && entry->readers.count(2) == 1, c.first_write);
        EXPECT_FALSE(entry && entry->writer);
        EXPECT_EQ(stat_of(ino).size, 3u);
        EXPECT_EQ(status(ino), WriteStatus::Remote);

        upload->release();
        io.restart();
        io.run();
        EXPECT_EQ(client->object(c.name)->data.view(), "new");
        EXPECT_EQ(sb->cached_etag(ino), client->object(c.name)->etag.as_str());
        EXPECT_EQ(stat_of(ino).size, 3u);
        // Nothing of the claim holds the file: its handle, or another, takes the slot at once.
        if (c.first_write) {
            auto writer = run(sb->upgrade_reader_to_writer(ino, 2, {}));
            ASSERT_TRUE(writer && *writer);
            EXPECT_EQ((*writer)->stat().size, 3u);
        } else {
            auto writer = open(ino, 3, kWrOnly);
            ASSERT_TRUE(writer);
            EXPECT_FALSE(writer->pending_write);
        }
    }
}

// A claim whose wait for the upload of a closed writer ends in that upload's failure: a writer
// open and a deferred writer's first write fail with it and leave the slot free, a reader's
// first write fails and leaves a reader; a reader open has nothing to upload and opens what the
// store holds. The file is asked of the store again, and another handle takes the slot at once.
TEST_F(HandlesTest, AClaimWhoseCloseUploadFailsIsWithdrawnButAReaderOpensTheStoresVersion) {
    enum class Claim { open, promotion, upgrade };
    struct Case {
        const char* name;
        std::int32_t flags;  // of handle 2
        Claim claim;
    };
    const Case cases[] = {{"reader", kRdOnly, Claim::open},
                          {"writer", kWrOnly | kTrunc, Claim::open},
                          {"deferred", kWrOnly, Claim::promotion},
                          {"upgrade", kRdWr, Claim::upgrade}};
    orvek_client::ClientErrorMetadata forbidden;
    forbidden.http_code = 403;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool reader = c.flags == kRdOnly;
        client->add_object(c.name, "older");
        const auto ino = ino_of(1, c.name);
        if (c.claim == Claim::upgrade) {
            ASSERT_TRUE(open(ino, 2, c.flags));
        }
        ASSERT_TRUE(open(ino, 1, kWrOnly | kTrunc));
        if (c.claim == Claim::promotion) {
            auto deferred = open(ino, 2, c.flags);
            ASSERT_TRUE(deferred && deferred->pending_write);
        }
        ASSERT_TRUE(run(sb->extend_file_size(ino, 3)));
        auto [hook, upload] = hook_for(inner().get(ino).value(), 1, "new");
        ASSERT_TRUE(run(sb->flush_writer(ino, 1, hook)).value());
        client->fail_next(Op::PutObjectFromFile, 1, orvek_client::S3RequestError::response_error(forbidden));

        bool failed = false;
        switch (c.claim) {
            case Claim::open: {
                auto opened = run(sb->open_handle(ino, 2, orvek_fs::fs::OpenFlags{c.flags}, {}));
                failed = !opened;
                if (reader) {
                    ASSERT_TRUE(opened && *opened) << (opened ? "interrupted" : opened.error().to_string());
                    const auto& handle = **opened;
                    EXPECT_EQ(handle.mode, ReadWriteMode::read());
                    EXPECT_EQ(handle.lookup.stat().etag, client->object(c.name)->etag.as_str());
                    EXPECT_EQ(handle.lookup.stat().size, 5u) << "the store's length";
                }
                break;
            }
            case Claim::promotion: failed = !run(sb->promote_pending_writer(ino, 2, false, {})); break;
            case Claim::upgrade: failed = !run(sb->upgrade_reader_to_writer(ino, 2, {})); break;
        }
        EXPECT_EQ(failed, !reader);
        EXPECT_TRUE(upload->started());
        EXPECT_EQ(client->object(c.name)->data.view(), "older");
        EXPECT_FALSE(sb->active_writer(ino));
        const auto entry = inner().open_handles.snapshot(ino);
        EXPECT_EQ(entry && entry->readers.count(2) == 1, reader || c.claim == Claim::upgrade);
        EXPECT_FALSE(entry && entry->writer);
        EXPECT_EQ(status(ino), WriteStatus::Remote);
        EXPECT_EQ(run(sb->getattr(ino, true)).value().stat().size, 5u) << "the store's length";

        auto writer = open(ino, 3, kWrOnly);
        ASSERT_TRUE(writer);
        EXPECT_FALSE(writer->pending_write);
        EXPECT_EQ(sb->active_writer(ino), 3u);
    }
}

TEST_F(HandlesTest, CreatedFileOpens) {
    auto created = run(sb->create(1, "new", orvek_fs::metablock::InodeKind::File, 0644));
    ASSERT_TRUE(created);
    const auto ino = created->ino();
    auto r = open(ino, 1, kRdOnly);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->mode, ReadWriteMode::empty_read());
    EXPECT_TRUE(run(sb->is_unopened_and_linked(ino)).value());
    ASSERT_TRUE(run(sb->finish_reading(ino, 1)));

    // O_RDWR reads first and becomes the writer at its first write.
    auto rw = open(ino, 2, kRdWr);
    ASSERT_TRUE(rw);
    auto upgraded = run(sb->upgrade_reader_to_writer(ino, 2, {}));
    ASSERT_TRUE(upgraded && *upgraded);
    EXPECT_EQ((*upgraded)->stat().size, 0u);
    EXPECT_EQ(status(ino), WriteStatus::LocalOpenForWriting);
    EXPECT_TRUE(inner().open_handles.snapshot(ino)->readers.empty());
    EXPECT_FALSE(run(sb->is_unopened_and_linked(ino)).value());

    // A failed first write puts the never-uploaded file back, and the handle reads again.
    ASSERT_TRUE(run(sb->abort_writer(ino, 2, true)));
    EXPECT_EQ(status(ino), WriteStatus::LocalUnopened);
    EXPECT_EQ(inner().open_handles.snapshot(ino)->readers.count(2), 1u);
    EXPECT_TRUE(run(sb->try_reactivate_handle(ino, 2, ReadWriteMode::read())).value());
    EXPECT_EQ(requests(), 3u) << "only the lookup of the new name";
}

TEST_F(HandlesTest, FinishWritingSettlesTheFileAndItsLocalDirectories) {
    // a/b/ exist only in memory, as after a mkdir whose marker the test leaves out.
    auto a = add_local_dir(1, "a");
    auto b = add_local_dir(a.ino(), "b");
    const Inode f = add_local_file(b.ino(), "f");
    ASSERT_TRUE(open(f.ino(), 1, kWrOnly));
    auto done = run(sb->finish_writing(f.ino(), 1, orvek_fs::metablock::ETag::from_str("\"t1\"")));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->stat().etag, "\"t1\"");
    EXPECT_EQ(status(f.ino()), WriteStatus::Remote);
    for (const Inode* d : {&a, &b}) {
        auto st = d->get_inode_state().value();
        EXPECT_EQ(st->write_status, WriteStatus::Remote);
        EXPECT_TRUE(st->kind_data.directory()->writing_children.empty());
    }
    EXPECT_FALSE(inner().open_handles.snapshot(f.ino()));
}

// The kernel may forget a file and its directory while the file's upload still runs: both
// records stay, found by number and by name at a count of 0, and go once the upload ends.
TEST_F(HandlesTest, ForgottenRecordsWithLocalContentStayUntilTheirUploadEnds) {
    const Inode a = add_local_dir(1, "a");
    const Inode f = add_local_file(a.ino(), "f");
    ASSERT_TRUE(open(f.ino(), 1, kWrOnly));
    run(sb->forget(f.ino(), inner().inodes.lookup_count(f.ino()).value()));
    run(sb->forget(a.ino(), inner().inodes.lookup_count(a.ino()).value()));
    for (const Inode* r : {&a, &f}) {
        EXPECT_EQ(inner().inodes.lookup_count(r->ino()), 0u);
        EXPECT_TRUE(inner().get(r->ino()));
    }
    {
        auto st = a.get_inode_state().value();
        const auto& children = st->kind_data.directory()->children;
        ASSERT_TRUE(children.contains("f"));
        EXPECT_EQ(children.at("f").ino(), f.ino());
    }
    EXPECT_EQ(metrics->gauge("fs.inodes"), 3.0);

    ASSERT_TRUE(run(sb->finish_writing(f.ino(), 1, orvek_fs::metablock::ETag::from_str("\"t1\""))));
    for (const Inode* r : {&a, &f}) {
        EXPECT_FALSE(inner().inodes.lookup_count(r->ino()));
        EXPECT_EQ(inner().get(r->ino()).error().kind(), Kind::InodeDoesNotExist);
    }
    EXPECT_EQ(metrics->gauge("fs.inodes"), 1.0);
}

TEST_F(HandlesTest, FinishWritingOfASupersededWriter) {
    client->add_object("f", "old");
    const auto ino = ino_of(1, "f");
    ASSERT_TRUE(open(ino, 1, kWrOnly));
    ASSERT_TRUE(open(ino, 2, kRdOnly).error().kind() == Kind::InodeNotReadableWhileWriting);
    auto [hook, upload] = hook_for(inner().get(ino).value(), 1, "v1");
    ASSERT_TRUE(run(sb->flush_writer(ino, 1, hook)).value());
    // Flushing twice keeps the first upload.
    auto [hook2, upload2] = hook_for(inner().get(ino).value(), 1, "v2");
    auto again = run(sb->flush_writer(ino, 1, hook2));
    ASSERT_TRUE(again && *again);
    EXPECT_TRUE(again.value()->same_as(hook));
    ASSERT_TRUE(open(ino, 3, kWrOnly));  // takes over from the flushed writer

    auto done = run(sb->finish_writing(ino, 1, orvek_fs::metablock::ETag::from_str("\"t1\"")));
    ASSERT_TRUE(done);
    EXPECT_EQ(stat_of(ino).etag, "\"t1\"");
    EXPECT_EQ(status(ino), WriteStatus::LocalOpenForWriting);
    EXPECT_EQ(sb->active_writer(ino), 3u);

    // Without a tag the whole registration goes and the attributes turn stale.
    ASSERT_TRUE(run(sb->finish_writing(ino, 3, std::nullopt)));
    EXPECT_EQ(status(ino), WriteStatus::Remote);
    EXPECT_FALSE(inner().open_handles.snapshot(ino));
    clock->advance(1ns);
    EXPECT_FALSE(stat_of(ino).is_valid());
    EXPECT_EQ(run(sb->finish_writing(ino, 3, std::nullopt)).has_value(), true) << "Remote: settles again";
}

// Another client's version of a file open here comes as a new number: the open number keeps its
// version and size for the opens made before, new opens of it are sent back to the name, and what
// they write is no longer the name's (kept in the lost-and-found at the last close, unlike an
// unlinked file's). A file without open handles keeps its number.
TEST_F(HandlesTest, AnotherClientsVersionOfAnOpenFileComesAsANewNumber) {
    client->add_object("f", "old");
    const auto ino = ino_of(1, "f");
    ASSERT_TRUE(open(ino, 1, kRdWr));
    client->add_object("f", "newer");
    clock->advance(kFileTtl + 1s);
    const auto now = ino_of(1, "f");
    ASSERT_NE(now, ino);
    clock->advance(kFileTtl + 1s);
    auto held = getattr(ino);
    ASSERT_TRUE(held) << held.error().to_string();
    EXPECT_EQ(held->stat().size, 3u);
    EXPECT_EQ(getattr(ino, true).error().kind(), Kind::StaleInode) << "the store's side is the name's record";
    EXPECT_EQ(open(ino, 2, kRdOnly).error().kind(), Kind::StaleInode);
    EXPECT_TRUE(run(sb->is_orphaned(ino)));
    const auto aside = run(sb->key_aside(ino));
    ASSERT_TRUE(aside);
    EXPECT_TRUE(aside->starts_with(".orvek-lostfound/kept/" + inner().mount_id + "/" + std::to_string(ino) + "-"))
        << *aside;
    EXPECT_EQ(ino_of(1, "f"), now);
    EXPECT_EQ(stat_of(now).size, 5u);

    client->add_object("f", "newest");
    clock->advance(kFileTtl + 1s);
    EXPECT_EQ(ino_of(1, "f"), now);
    EXPECT_EQ(stat_of(now).size, 6u);
}

// So for a writer of a stored version (write-only, truncating, or a read-write open that wrote):
// another client's version found by a look once the attributes expire, or by a listing with or
// without metadata, takes the name from the writer, which keeps its size and its local state,
// and what it writes is kept aside at its close. The version it started from, found again, and
// the name gone from the store leave the name its writer.
TEST_F(HandlesTest, AnotherClientsVersionTakesTheNameFromAWriter) {
    enum class Found { look, listing, listing_without_metadata };
    struct Case {
        const char* name;
        std::int32_t flags;
        Found found;
    };
    const Case cases[] = {
        {"write-only, a look", kWrOnly, Found::look},
        {"write-only, a listing", kWrOnly, Found::listing},
        {"write-only, a listing without metadata", kWrOnly, Found::listing_without_metadata},
        {"truncating, a look", kWrOnly | kTrunc, Found::look},
        {"read-write that wrote, a listing", kRdWr, Found::listing},
    };
    // The number the name has once the store was asked again.
    const auto named = [&](const std::string& name, Found found) -> std::uint64_t {
        client->set_extension_supported(orvek_testing::FakeExtension::MetadataListing,
                                        found != Found::listing_without_metadata);
        if (found == Found::look) return ino_of(1, name);
        for (const auto& e : list_all(1))
            if (e.name == name) return e.ino;
        return 0;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.name;
        clock->advance(kDirTtl + 1s);  // what an earlier listing told of the directory is old
        const auto ino = open_stored(name, c.flags);
        if (c.flags == kRdWr) {
            ASSERT_TRUE(run(sb->upgrade_reader_to_writer(ino, 1, {})));
        }
        ASSERT_TRUE(run(sb->extend_file_size(ino, 7)));
        ASSERT_EQ(status(ino), WriteStatus::LocalOpenForWriting);

        clock->advance(kFileTtl + 1s);
        EXPECT_EQ(named(name, c.found), ino) << "its own version leaves the writer the name";
        client->remove_object(name);
        clock->advance(kFileTtl + 1s);
        EXPECT_EQ(ino_of(1, name), ino) << "nor does the name gone from the store take it";

        client->add_object(name, "newer");
        clock->advance(kFileTtl + 1s);
        const auto now = named(name, c.found);
        EXPECT_NE(now, ino);
        EXPECT_EQ(ino_of(1, name), now);
        EXPECT_EQ(status(ino), WriteStatus::LocalOpenForWriting);
        EXPECT_EQ(stat_of(ino).size, 7u);
        EXPECT_TRUE(run(sb->is_orphaned(ino)));
        EXPECT_TRUE(run(sb->key_aside(ino)));
        EXPECT_EQ(open(ino, 2, kRdOnly).error().kind(), Kind::StaleInode) << "new opens go to the name";
    }
}

// A change of a file's attributes stores a version of this mount's own (a copy of the object onto
// itself), whose tag the copy's answer gives: another client's version after it comes as a new
// number, as after any version the record holds, and the opens keep theirs. So also for a change
// made from that other version (it landed unseen), a change the store refused, a copy the store
// gave a tag of its own, and one whose answer named no tag.
TEST_F(HandlesTest, AnotherClientsVersionAfterAnAttributeChangeComesAsANewNumber) {
    using orvek_fs::metablock::Result;
    const auto chmod = [&](std::uint64_t ino) { return HandlesTest::chmod(ino); };
    const auto utime = [&](std::uint64_t ino) -> Result<void> {
        const auto t = orvek_fs::metablock::UtcDateTime::from_unix(1000, 0);
        auto r = run(sb->setattr(ino, t, t, std::nullopt, std::nullopt, std::nullopt));
        if (!r) return std::unexpected(std::move(r.error()));
        return {};
    };
    const auto setxattr = [&](std::uint64_t ino) -> Result<void> {
        return run(sb->setxattr(ino, "user.k", orvek_fs::metablock::XattrValue{'v'}, 0));
    };
    struct Case {
        const char* name;
        std::function<Result<void>(std::uint64_t)> change;
        bool after_other = false;  // the other version lands before the change
        std::function<void()> steer = [] {};
        bool refused = false;
    };
    const Case cases[] = {
        {"chmod", chmod},
        {"utime", utime},
        {"setxattr", setxattr},
        {"chmod after the other version", chmod, true},
        {"refused chmod", chmod, false,
         [&] {
             client->fail_next_service(Op::CopyObject, 1,
                                       orvek_client::object_client::CopyObjectError(
                                           orvek_client::object_client::CopyObjectError::PreconditionFailed));
         },
         true},
        {"chmod without an answer", chmod, false,
         [&] { client->fail_next(Op::CopyObject, 1, orvek_client::S3RequestError::internal_text("no answer")); }, true},
        {"chmod tagged anew", chmod, false, [&] { next_copy_tagged("\"own\""); }},
        {"chmod answered without a tag", chmod, false, [&] { next_copy_tagged("\"unnamed\"", false); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.name;
        const auto ino = open_stored(name, kRdWr);
        if (c.after_other) client->add_object(name, "newer");
        c.steer();
        EXPECT_EQ(c.change(ino).has_value(), !c.refused);
        if (!c.after_other) client->add_object(name, "newer");
        clock->advance(kFileTtl + 1s);
        EXPECT_NE(ino_of(1, name), ino);
        EXPECT_TRUE(run(sb->is_orphaned(ino)));
        EXPECT_TRUE(run(sb->key_aside(ino)));
        EXPECT_EQ(client->object(name)->data.view(), "newer");
    }
}

// The version an attribute change of this mount stores is its own: a look that finds it leaves
// the open file its number, also where the store gave the copy a tag of its own or named none.
TEST_F(HandlesTest, AnAttributeChangesOwnVersionKeepsTheNumber) {
    struct Case {
        const char* name;
        std::function<void()> steer;
    };
    const Case cases[] = {
        {"same tag", [] {}},
        {"tagged anew", [&] { next_copy_tagged("\"own\""); }},
        {"without a tag", [&] { next_copy_tagged("\"unnamed\"", false); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.name;
        const auto ino = open_stored(name, kRdWr);
        c.steer();
        ASSERT_TRUE(chmod(ino));
        clock->advance(kFileTtl + 1s);
        EXPECT_EQ(ino_of(1, name), ino);
        EXPECT_FALSE(run(sb->is_orphaned(ino)));
        EXPECT_EQ(stat_of(ino).etag, client->object(name)->etag.as_str());
        EXPECT_EQ(stat_of(ino).mode, 0600u);
    }
}

// A record no name reaches any more (another client's version took the name, or it was unlinked
// while open and the name made anew) keeps an attribute change to itself: its key names the
// other file now, whose metadata stays as it is.
TEST_F(HandlesTest, AnAttributeChangeOfARecordNoNameReachesLeavesTheStoreAlone) {
    struct Case {
        const char* name;
        std::function<void(const std::string& name, std::uint64_t ino_held)> part_from_name;
    };
    const Case cases[] = {
        {"superseded",
         [&](const std::string& name, std::uint64_t) {
             client->add_object(name, "newer");
             clock->advance(kFileTtl + 1s);
             (void)ino_of(1, name);
         }},
        {"unlinked",
         [&](const std::string& name, std::uint64_t ino_held) {
             ASSERT_TRUE(run(sb->unlink(1, name, false)));
             run(sb->mark_orphaned(ino_held));  // as the filesystem does for an open file
             client->add_object(name, "newer");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.name;
        const auto ino = open_stored(name, kRdOnly);
        c.part_from_name(name, ino);
        ASSERT_TRUE(run(sb->is_orphaned(ino)));
        const auto copies = client->count(Op::CopyObject);
        auto changed = chmod(ino);
        ASSERT_TRUE(changed) << changed.error().to_string();
        EXPECT_EQ(stat_of(ino).mode, 0600u);
        EXPECT_EQ(client->count(Op::CopyObject), copies);
        EXPECT_FALSE(client->object(name)->user_metadata.contains("orvek-mode"));
    }
}

// A listing pass is as old as its start: a size change this mount stored while the pass ran is
// newer than the pass's entry for the file, which neither takes the record back to the older
// version nor counts it as another client's (the open file would get a new number).
TEST_F(HandlesTest, AListingOlderThanASizeChangeLeavesTheOpenFileItsNumberAndSize) {
    client->add_object("d/a", "x");
    client->add_object("d/f", "old");
    const auto d = ino_of(1, "d");
    const auto f = ino_of(d, "f");
    ASSERT_TRUE(open(f, 1, kRdWr));
    const auto fh = opendir(d);
    // ".", "..": the page naming "a" and "f" is read, "f" is not taken yet.
    ASSERT_TRUE(readdir(d, fh, 0, 2));
    ASSERT_TRUE(run(sb->truncate_to(f, 8)));
    auto rest = readdir(d, fh, 2);
    ASSERT_TRUE(rest) << rest.error().to_string();
    ASSERT_EQ(names(*rest), (std::vector<std::string>{"a", "f"}));
    EXPECT_EQ((*rest)[1].ino, f);
    EXPECT_EQ(ino_of(d, "f"), f);
    EXPECT_EQ(stat_of(f).size, 8u);
    EXPECT_FALSE(run(sb->is_orphaned(f)));
}

// A look on one thread may ask the store before a size change on another lands, and merge its
// answer after the change took the record: an answer asked before this mount's own version
// landed is older than it and leaves the record (and the open file's number) as it is. An
// answer asked after the landing is the store's word: another client's version.
TEST_F(HandlesTest, AnAnswerAskedBeforeThisMountsOwnVersionLandedLeavesTheRecord) {
    client->add_object("f", "old");
    const auto f = ino_of(1, "f");
    ASSERT_TRUE(open(f, 1, kRdWr));
    const auto name = *orvek_fs::metablock::ValidName::parse_str("f");
    const auto asked = orvek_base::mono_now();
    clock->advance(1ms);
    ASSERT_TRUE(run(sb->truncate_to(f, 8)));
    // What the store said before the size change landed.
    const auto before = client->add_object("f", "old");
    RemoteLookup answer{InodeKind::File,
                        InodeStat::for_file(3, {}, before.as_str(), std::nullopt, std::nullopt, kFileTtl), std::nullopt};
    answer.asked = asked;
    auto merged = inner().update_from_remote(1, name, answer, true);
    ASSERT_TRUE(merged) << merged.error().to_string();
    EXPECT_EQ(merged->inode.ino(), f);
    EXPECT_EQ(stat_of(f).size, 8u);
    EXPECT_FALSE(run(sb->is_orphaned(f)));

    clock->advance(1ms);
    answer.asked = orvek_base::mono_now();
    auto later = inner().update_from_remote(1, name, answer, true);
    ASSERT_TRUE(later);
    EXPECT_NE(later->inode.ino(), f);
    EXPECT_EQ(later->stat.size, 3u);
}

// A write of this mount that ends without the store naming its version (an upload that gave no
// tag, a writer let go or given up) leaves the record's tag behind: the next version a look finds
// may be that write's, and the readers open beside it (tail -f beside an appender) follow it on
// the same number. A version after that one is another client's again.
TEST_F(HandlesTest, AWriteThatEndsWithoutATagKeepsItsReadersOnTheNumber) {
    struct Case {
        const char* name;
        std::function<bool(std::uint64_t ino, std::uint64_t fh)> end;
    };
    const Case cases[] = {
        {"untagged upload", [&](auto ino, auto fh) { return run(sb->finish_writing(ino, fh, std::nullopt)).has_value(); }},
        {"writer let go", [&](auto ino, auto fh) { return run(sb->release_writer(ino, fh)).has_value(); }},
        {"writer given up", [&](auto ino, auto fh) { return run(sb->abort_writer(ino, fh, false)).has_value(); }},
    };
    for (const auto& c : cases) {
        const std::string name = c.name;
        client->add_object(name, "old");
        const auto ino = ino_of(1, name);
        ASSERT_TRUE(open(ino, 1, kRdOnly)) << c.name;
        ASSERT_TRUE(open(ino, 2, kWrOnly | kAppend)) << c.name;
        client->add_object(name, "old+appended");
        ASSERT_TRUE(c.end(ino, 2)) << c.name;
        clock->advance(kFileTtl + 1s);
        EXPECT_EQ(ino_of(1, name), ino) << c.name;
        EXPECT_EQ(stat_of(ino).size, 12u) << c.name;

        client->add_object(name, "another client's");
        clock->advance(kFileTtl + 1s);
        EXPECT_NE(ino_of(1, name), ino) << c.name;
        EXPECT_EQ(stat_of(ino).size, 12u) << c.name << ": the reader keeps its version";
        ASSERT_TRUE(run(sb->finish_reading(ino, 1))) << c.name;
    }
}

// A size change rewrites the object in the store without the writer slot: a handle that takes
// the slot meanwhile would start from the version it replaces, and the size change's end would
// take the writer's status away.
TEST_F(HandlesTest, NoWriterStartsWhileASizeChangeRewritesTheStore) {
    client->add_object("f", "hello");
    const auto ino = ino_of(1, "f");
    ASSERT_TRUE(open(ino, 1, kRdWr));
    client->fail_next(Op::PutObjectAppend, 1, orvek_client::S3RequestError::throttled());
    ASSERT_FALSE(run(sb->truncate_to(ino, 8)));

    auto gate = client->pause(Op::PutObjectAppend);
    auto resized = spawn(sb->truncate_to(ino, 8));
    poll();
    ASSERT_EQ(gate->waiting(), 1u) << "the store's rewrite is on its way";
    auto early = spawn(sb->upgrade_reader_to_writer(ino, 1, {}));
    poll();
    ASSERT_TRUE(*early);
    ASSERT_FALSE(**early);
    EXPECT_EQ((**early).error().kind(), Kind::WriterBusy);
    gate->open();
    io.restart();
    io.run();
    ASSERT_TRUE(*resized && **resized);
    EXPECT_EQ(status(ino), WriteStatus::Remote);

    auto writer = run(sb->upgrade_reader_to_writer(ino, 1, {}));
    ASSERT_TRUE(writer) << writer.error().to_string();
    ASSERT_TRUE(*writer);
    EXPECT_EQ((*writer)->stat().size, 8u);
    EXPECT_EQ((*writer)->stat().etag, stat_of(ino).etag);
    EXPECT_EQ(status(ino), WriteStatus::LocalOpenForWriting);
}

TEST_F(HandlesTest, WriteStatusErrors) {
    const Inode f = add_local_file(1, "f");
    EXPECT_EQ(run(sb->finish_writing(f.ino(), 1, std::nullopt)).error().kind(), Kind::InodeInvalidWriteStatus);
    EXPECT_EQ(run(sb->extend_file_size(f.ino(), 5)).error().kind(), Kind::InodeInvalidWriteStatus);
    EXPECT_EQ(run(sb->set_file_size(f.ino(), 5)).error().kind(), Kind::SetAttrNotPermittedOnRemoteInode);
    EXPECT_EQ(run(sb->truncate_to(f.ino(), 5)).error().kind(), Kind::InodeInvalidWriteStatus);
    EXPECT_EQ(run(sb->truncate_to(1, 5)).error().kind(), Kind::IsDirectory);
    {
        auto st = f.get_mut_inode_state().value();
        st->write_status = WriteStatus::PendingRename;
    }
    EXPECT_EQ(open(f.ino(), 1, kWrOnly).error().kind(), Kind::InodeAlreadyWriting);
    EXPECT_EQ(run(sb->promote_pending_writer(f.ino(), 1, false, {})).error().kind(), Kind::WriterBusy);
    EXPECT_EQ(run(sb->open_handle(999, 1, {}, {})).error().kind(), Kind::InodeDoesNotExist);
}

}  // namespace
}  // namespace orvek_fs_test
