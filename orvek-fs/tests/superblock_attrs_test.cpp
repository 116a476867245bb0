// Attribute changes and their sync into object metadata, extended attributes, annotations
// and capacity.

#include "superblock_write_fixture.hpp"

namespace orvek_fs_test {
namespace {

using orvek_fs::metablock::InodeKind;
using orvek_fs::metablock::XattrValue;
using orvek_testing::FakeExtension;

// Each test changes attributes through the superblock and then looks at the fake client, to see
// both what was sent and what the stored object now holds.
class AttrsTest : public WriteTest {
protected:
    // Reads the stored object itself, not the superblock's view of it, so it shows what another
    // client of the bucket would find. The object must exist.
    orvek_client::object_client::Metadata metadata(const std::string& key) { return client->object(key).value().user_metadata; }
    static XattrValue bytes(std::string_view s) { return XattrValue(s.begin(), s.end()); }
    // Flags are those of the system call: 0 creates or replaces, 2 (XATTR_REPLACE) needs the name
    // to exist, and 3 adds XATTR_CREATE to that.
    orvek_fs::metablock::Result<void> setxattr(std::uint64_t ino, std::string name, std::string_view value, int flags = 0) {
        return run(sb->setxattr(ino, std::move(name), bytes(value), flags));
    }
};

// A stored file's attributes are changed by copying the object onto itself with new metadata. The
// object starts with keys of the file system and of other writers, to show which are replaced and
// which are carried over.
TEST_F(AttrsTest, ChmodOfAStoredFileMergesIntoItsMetadata) {
    client->add_object("f", "content",
                       {{"orvek-session-id", "s-1"}, {"color", "red"}, {"orvek-mode", "600"}, {"xattr-dXNlci5h", "MQ"}});
    const auto ino = ino_of(1, "f");
    const auto gen = inner().current_dir_generation(1);
    // Looking up the inode may have sent requests, so the log is emptied to count those of the
    // change alone.
    client->clear_requests();
    auto r = run(sb->setattr(ino, std::nullopt, std::nullopt, 0640, std::nullopt, std::nullopt));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->stat().mode, 0640u);
    EXPECT_EQ(client->count(Op::CopyObject), 1u);
    auto copy = client->requests_of(Op::CopyObject)[0];
    // With this directive the store drops all the old metadata and keeps what the request carries,
    // so every key to be preserved has to be read first and sent again.
    EXPECT_EQ(*copy.param("metadata_directive"), "Replace");
    EXPECT_EQ(*copy.param("destination_key"), "f");
    const auto m = metadata("f");
    EXPECT_EQ(m.at("orvek-mode"), "640");
    EXPECT_EQ(m.at("orvek-mode-explicit"), "1");
    EXPECT_TRUE(m.contains("orvek-mtime") && m.contains("orvek-atime"));
    EXPECT_EQ(m.at("xattr-dXNlci5h"), "MQ");
    // Keys of other writers keep their names; their views are not turned into attributes.
    EXPECT_EQ(m.at("orvek-session-id"), "s-1");
    EXPECT_EQ(m.at("color"), "red");
    // The colour and the session id can also be read as "user.s3.meta." attributes. Writing those
    // views back would store the same data twice under "xattr-" keys.
    for (const auto& [k, v] : m) EXPECT_FALSE(k.starts_with("xattr-") && k != "xattr-dXNlci5h") << k;
    EXPECT_EQ(client->object("f")->data.view(), "content");
    // The change must also raise the generation of the parent directory, here the root, inode 1.
    EXPECT_GT(inner().current_dir_generation(1), gen);
}

TEST_F(AttrsTest, DirectoriesLinksAndLocalFiles) {
    // The directory is backed by a marker object with a body of one zero byte and a foreign key.
    client->add_object("d/", std::string(1, '\0'), {{"other", "kept"}});
    const auto d = ino_of(1, "d");
    auto t = orvek_fs::metablock::UtcDateTime::from_unix(1000, 5);
    ASSERT_TRUE(run(sb->setattr(d, std::nullopt, t, std::nullopt, std::nullopt, std::nullopt)));
    // The marker is written anew with a single put, not copied, so the foreign key has to be
    // merged into that put.
    EXPECT_EQ(client->count(Op::PutObjectSingle), 1u);
    // 1000 seconds and 5 nanoseconds, written as one number of nanoseconds.
    EXPECT_EQ(metadata("d/").at("orvek-mtime"), "1000000000005");
    EXPECT_EQ(metadata("d/").at("other"), "kept");

    auto link = run(sb->symlink(1, "l", "target"));
    ASSERT_TRUE(link);
    // Changing the owner rewrites the link's metadata as a whole. The keys that make it a link
    // must be in it again, or it would come back as a plain file; its size is the 6 bytes of
    // "target".
    ASSERT_TRUE(run(sb->setattr(link->ino(), std::nullopt, std::nullopt, std::nullopt, 5, 6)));
    auto lm = metadata("l");
    EXPECT_EQ(lm.at("orvek-type"), "symlink");
    EXPECT_EQ(lm.at("orvek-symlink-target"), "target");
    EXPECT_EQ(lm.at("orvek-symlink-size"), "6");
    EXPECT_EQ(lm.at("orvek-uid"), "5");
    EXPECT_EQ(lm.at("orvek-gid"), "6");

    // A file not yet uploaded keeps its attributes for the upload.
    auto f = run(sb->create(1, "f", InodeKind::File, 0644));
    client->clear_requests();
    ASSERT_TRUE(run(sb->setattr(f->ino(), std::nullopt, std::nullopt, 0600, std::nullopt, std::nullopt)));
    ASSERT_TRUE(setxattr(f->ino(), "user.k", "v"));
    // Neither change may send anything, as there is no object yet whose metadata could be
    // rewritten.
    EXPECT_EQ(requests(), 0u);
    EXPECT_EQ(stat_of(f->ino()).mode, 0600u);
}

// A call that changes nothing is refused for a stored file but accepted for one that is still
// local, where it renews the validity and leaves ctime alone.
TEST_F(AttrsTest, EmptySetattr) {
    client->add_object("f", "x");
    const auto ino = ino_of(1, "f");
    auto r = run(sb->setattr(ino, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::SetAttrNotPermittedOnRemoteInode);
    EXPECT_EQ(r.error().to_errno(), EPERM);
    auto f = run(sb->create(1, "g", InodeKind::File, 0644));
    const auto before = stat_of(f->ino());
    // Without this step an unwanted new ctime would equal the old one and go unnoticed, and the
    // expiry could not grow.
    clock->advance(1s);
    ASSERT_TRUE(run(sb->setattr(f->ino(), std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt)));
    EXPECT_EQ(stat_of(f->ino()).ctime, before.ctime);
    EXPECT_GT(stat_of(f->ino()).expiry.instant(), before.expiry.instant());
}

// The new mode is not rolled back when the store refuses the copy: the caller gets EIO, the inode
// already shows 0700, and the object still has no mode key.
TEST_F(AttrsTest, RefusedCopyKeepsTheChangeInMemory) {
    client->add_object("f", "x");
    const auto ino = ino_of(1, "f");
    client->fail_next(Op::CopyObject, 1, orvek_client::S3RequestError::internal_text("refused"));
    auto r = run(sb->setattr(ino, std::nullopt, std::nullopt, 0700, std::nullopt, std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_errno(), EIO);
    EXPECT_NE(orvek_base::chain_string(r.error()).find("CopyObject metadata-replace failed: "), std::string::npos);
    EXPECT_FALSE(logs->find("metadata REPLACE via copy_object failed").empty());
    EXPECT_EQ(getattr(ino)->stat().mode, 0700u);
    EXPECT_FALSE(client->object("f")->user_metadata.contains("orvek-mode"));
}

TEST_F(AttrsTest, AnObjectReplacedWhileItsMetadataIsRewrittenKeepsItsContent) {
    client->add_object("f", "old", {{"color", "red"}});
    const auto ino = ino_of(1, "f");
    // Holds the copy after the metadata has been read, which opens the gap in which another writer
    // can replace the object.
    auto gate = client->pause(Op::CopyObject);
    auto done = spawn(sb->setxattr(ino, "user.k", bytes("v"), 0));
    poll();
    ASSERT_EQ(gate->waiting(), 1u) << "the metadata was read and the copy is on its way";
    // Replaces the object between the read and the copy. The returned ETag is that of the new
    // content.
    const auto replaced = client->add_object("f", "new", {{"color", "blue"}});
    gate->open();
    // An io_context that has run out of work returns from run() at once until it is restarted.
    io.restart();
    io.run();
    // The outer value says that the operation finished, the inner one that it failed.
    ASSERT_TRUE(*done);
    ASSERT_FALSE(**done);
    EXPECT_EQ((**done).error().to_errno(), EIO);
    EXPECT_FALSE(logs->find("object changed in the store while its metadata was rewritten; not rewriting it").empty());
    const auto now = client->object("f").value();
    EXPECT_EQ(now.data.view(), "new");
    EXPECT_EQ(now.etag, replaced);
    // Neither the new attribute nor the old colour may appear: merging metadata read from the old
    // object into the new one would undo the other writer's change.
    EXPECT_EQ(now.user_metadata, (orvek_client::object_client::Metadata{{"color", "blue"}}));
    const auto copy = client->requests_of(Op::CopyObject).back();
    ASSERT_TRUE(copy.param("if_source_match"));
    // The copy is conditional on the ETag seen when the metadata was read. As that differs from
    // the new one, the store refuses the copy.
    EXPECT_NE(*copy.param("if_source_match"), replaced.as_str());
}

TEST_F(AttrsTest, XattrFlagsAndOrder) {
    client->add_object("f", "x");
    const auto ino = ino_of(1, "f");
    for (auto name : {"b", "a", "user.x", "security.selinux"}) ASSERT_TRUE(setxattr(ino, name, "v"));
    // Names come back sorted, not in the order in which they were set.
    EXPECT_EQ(run(sb->listxattr(ino)).value(), (std::vector<std::string>{"a", "b", "security.selinux", "user.x"}));
    // With both flags set no call can succeed: an existing name fails the create half and a
    // missing name fails the replace half.
    EXPECT_EQ(setxattr(ino, "a", "w", 3).error().kind(), Kind::XattrAlreadyExists);
    EXPECT_EQ(setxattr(ino, "c", "w", 3).error().kind(), Kind::XattrDoesNotExist);
    EXPECT_EQ(setxattr(ino, "c", "w", 2).error().to_errno(), ENODATA);
    ASSERT_TRUE(setxattr(ino, "a", "w", 2));
    EXPECT_EQ(run(sb->getxattr(ino, "a")).value(), bytes("w"));
    // Reading a missing name is a success without a value, while removing one is an error.
    EXPECT_FALSE(run(sb->getxattr(ino, "c")).value());
    EXPECT_EQ(run(sb->removexattr(ino, "c")).error().to_errno(), ENODATA);

    const auto before = stat_of(ino);
    // Time has to move for the new ctime to differ. Removing an attribute changes ctime but not
    // mtime, since the content stays the same.
    clock->advance(1s);
    ASSERT_TRUE(run(sb->removexattr(ino, "b")));
    EXPECT_GT(stat_of(ino).ctime, before.ctime);
    EXPECT_EQ(stat_of(ino).mtime, before.mtime);
    // The store follows every change.
    auto m = metadata("f");
    // Names and values are stored as base64url without padding: "a" is YQ, "w" is dw, and the
    // removed "b" would be Yg.
    EXPECT_EQ(m.at("xattr-YQ"), "dw");
    EXPECT_FALSE(m.contains("xattr-Yg"));
}

// The names under "user.s3.meta." and "user.s3.tags." show the object's own metadata and tags, and
// changes to them are refused up front for stored and local files alike.
TEST_F(AttrsTest, StoreMetadataViewsAreReadOnly) {
    client->add_object("f", "x", {{"color", "red"}});
    const auto ino = ino_of(1, "f");
    ASSERT_EQ(run(sb->getxattr(ino, "user.s3.meta.color")).value(), bytes("red"));
    auto local = run(sb->create(1, "new", InodeKind::File, 0644));
    ASSERT_TRUE(local);
    client->clear_requests();
    const auto before = stat_of(ino);
    // Each change would be reported done and then lost at the next read of the object.
    for (auto target : {ino, local->ino()}) {
        // One name that exists and two that do not: the prefix decides, so a missing name gives
        // EPERM as well, not ENODATA.
        for (auto name : {"user.s3.meta.color", "user.s3.meta.other", "user.s3.tags.team"}) {
            auto set = setxattr(target, name, "blue");
            ASSERT_FALSE(set) << name;
            EXPECT_EQ(set.error().to_errno(), EPERM) << name;
            auto removed = run(sb->removexattr(target, name));
            ASSERT_FALSE(removed) << name;
            EXPECT_EQ(removed.error().to_errno(), EPERM) << name;
        }
    }
    // The refusal comes before any request, so the store cannot have been changed in part.
    EXPECT_EQ(requests(), 0u);
    EXPECT_EQ(run(sb->getxattr(ino, "user.s3.meta.color")).value(), bytes("red"));
    EXPECT_FALSE(run(sb->getxattr(ino, "user.s3.meta.other")).value());
    EXPECT_EQ(stat_of(ino).ctime, before.ctime);
    // Other names, "user.s3." itself among them, are attributes as before.
    ASSERT_TRUE(setxattr(ino, "user.s3.note", "kept"));
    // Setting the other attribute rewrote the object's metadata, and the colour must have survived
    // that.
    EXPECT_EQ(client->object("f")->user_metadata.at("color"), "red");
}

TEST_F(AttrsTest, XattrSizeLimit) {
    auto f = run(sb->create(1, "f", InodeKind::File, 0644));
    const auto ino = f->ino();
    ASSERT_TRUE(setxattr(ino, "user.keep", "old"));
    // The value alone would fit into 8192. With 6 bytes of prefix, 11 for the encoded name and the
    // base of 62 it reaches 8213 before the file's other attributes are added.
    auto big = setxattr(ino, "user.big", std::string(6100, 'x'));  // 8134 bytes of base64url
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().kind(), Kind::XattrLimitExceeded);
    EXPECT_EQ(big.error().limit(), 8192u);
    EXPECT_EQ(big.error().to_errno(), E2BIG);
    EXPECT_FALSE(run(sb->getxattr(ino, "user.big")).value());
    // The limit is checked before the old value is given up, so a failed replacement leaves "old"
    // in place.
    EXPECT_FALSE(setxattr(ino, "user.keep", std::string(6100, 'x')));
    EXPECT_EQ(run(sb->getxattr(ino, "user.keep")).value(), bytes("old"));

    // Exactly at the limit is accepted: fill up to 8192 with one value.
    const auto used = stat_of(ino).estimated_s3_metadata_size();
    const std::string name = "user.fill";  // 12 bytes base64url
    const std::uint64_t room = 8192 - used - 6 - 12;  // bytes left for the value's base64url
    // Rounded down, so the loop below can only need to raise it. The length of n bytes without
    // padding is (4n + 2) / 3 in whole numbers: 1 byte gives 2, 2 give 3, 3 give 4 and 6100 give
    // 8134.
    std::size_t value_len = static_cast<std::size_t>(room * 3 / 4);
    while ((value_len * 4 + 2) / 3 < room) ++value_len;
    // Some lengths cannot be reached: 3 bytes give 4 characters and 4 bytes give 6, so 5 never
    // occurs. If a change to the fixture's attributes leaves such a room, this stops the test
    // here.
    ASSERT_EQ((value_len * 4 + 2) / 3, room) << "a value that lands exactly on the limit";
    ASSERT_TRUE(setxattr(ino, name, std::string(value_len, 'y')));
    EXPECT_EQ(stat_of(ino).estimated_s3_metadata_size(), 8192u);
}

TEST_F(AttrsTest, Annotations) {
    client->add_object("obj", "x");
    ASSERT_TRUE(run(sb->put_annotation("obj", "note", orvek_base::Bytes::copy_from("hello"))));
    auto list = run(sb->list_annotations("obj"));
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].name, "note");
    EXPECT_EQ(run(sb->get_annotation("obj", "note")).value()->view(), "hello");
    // A missing note is a success without a value, so a caller can tell it from a failed request.
    EXPECT_FALSE(run(sb->get_annotation("obj", "none")).value());
    ASSERT_TRUE(run(sb->delete_annotation("obj", "note")));
    // Deleting is repeatable: a note already gone, or an object that does not exist, counts as
    // done.
    ASSERT_TRUE(run(sb->delete_annotation("obj", "note")));
    EXPECT_TRUE(run(sb->delete_annotation("absent", "note")));
    // That leniency must not hide a real failure, which is still reported as EIO.
    client->fail_next(Op::DeleteObjectAnnotation, 1, orvek_client::S3RequestError::internal_text("down"));
    EXPECT_EQ(run(sb->delete_annotation("obj", "note")).error().to_errno(), EIO);

    // Writing needs the object to exist, and the error names the key. Listing the same absent
    // object gives an empty list instead.
    auto missing = run(sb->put_annotation("absent", "n", orvek_base::Bytes::copy_from("x")));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_errno(), EIO);
    EXPECT_EQ(missing.error().metadata().s3_object_key, "absent");
    EXPECT_TRUE(run(sb->list_annotations("absent")).value().empty());

    // A failed listing is an error too, not an empty list.
    client->fail_next(Op::ListObjectAnnotations, 1, orvek_client::S3RequestError::internal_text("down"));
    EXPECT_EQ(run(sb->list_annotations("obj")).error().to_errno(), EIO);
}

TEST_F(AttrsTest, AnnotationsOnAStoreWithoutThem) {
    client->set_extension_supported(FakeExtension::Annotations, false);
    client->add_object("obj", "x");
    // Listing is the exception: a store without annotations has none to show, so the list is empty
    // and the call succeeds.
    EXPECT_TRUE(run(sb->list_annotations("obj")).value().empty());
    // Reading or removing a note on such a store is refused, never "absent" or "done".
    auto get = run(sb->get_annotation("obj", "n"));
    ASSERT_FALSE(get);
    EXPECT_EQ(get.error().to_errno(), EOPNOTSUPP);
    auto del = run(sb->delete_annotation("obj", "n"));
    ASSERT_FALSE(del);
    EXPECT_EQ(del.error().to_errno(), EOPNOTSUPP);
    auto put = run(sb->put_annotation("obj", "n", orvek_base::Bytes::copy_from("x")));
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().kind(), Kind::AnnotationsNotSupported);
    EXPECT_EQ(put.error().to_errno(), EOPNOTSUPP);
}

TEST_F(AttrsTest, CapacityIsAskedAtMostEveryThirtySeconds) {
    client->set_capacity(orvek_client::object_client::BucketCapacity{1000, 300, 700});
    // The pair holds the first and the third of the three numbers; the 300 is not passed on.
    EXPECT_EQ(run(sb->bucket_capacity()), (std::pair<std::uint64_t, std::uint64_t>{1000, 700}));
    clock->advance(29s);
    EXPECT_TRUE(run(sb->bucket_capacity()));
    // At 29 seconds the remembered answer still serves, so the count stays at one. One second
    // later the full 30 have passed and the store is asked again.
    EXPECT_EQ(client->count(Op::GetBucketCapacity), 1u);
    clock->advance(1s);
    client->set_capacity(orvek_client::object_client::BucketCapacity{0, 0, 0});
    EXPECT_FALSE(run(sb->bucket_capacity())) << "capacity 0 is no answer";
    EXPECT_EQ(client->count(Op::GetBucketCapacity), 2u);

    struct Case {
        const char* what;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"no capacity object", [&] { client->set_capacity(std::nullopt); }},
        {"no extension", [&] { client->set_extension_supported(FakeExtension::Capacity, false); }},
        {"failing request",
         [&] { client->fail_next(Op::GetBucketCapacity, 1, orvek_client::S3RequestError::internal_text("down")); }},
    };
    for (const auto& c : cases) {
        // A new superblock for each case, as one that remembered an earlier answer might not ask
        // the store at all.
        sb = make(cached_config());
        // Restores a store that would answer properly, so that the one thing each case breaks is
        // the reason for the missing answer.
        client->set_capacity(orvek_client::object_client::BucketCapacity{10, 1, 9});
        client->set_extension_supported(FakeExtension::Capacity, true);
        c.arrange();
        EXPECT_FALSE(run(sb->bucket_capacity())) << c.what;
    }
}

}  // namespace
}  // namespace orvek_fs_test
