// The annotation tree and the contents of note files, through the filesystem's operations.

#include <fcntl.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "filesystem_fixture.hpp"

namespace orvek_fs_test {
namespace {

using orvek_fs::annotation_ns::kAnnotationRootIno;
using orvek_fs::fs::OpenFlags;

// Fixture with one stored object, docs/plan.md, whose notes appear as @name files in the directory
// .orvek/annot/docs/plan.md. The helpers work on two levels: put_note and note talk to the fake
// store directly, while open_note, write and close go through the filesystem. Tests compare the
// two to see when a change reaches the store.
class AnnotationsTest : public FilesystemTest {
protected:
    std::uint64_t annot = 0;
    std::uint64_t plan_dir = 0;  // .orvek/annot/docs/plan.md

    // The base SetUp goes first because the lines after it use the inherited client and orvek_dir.
    // The inode numbers found here belong to the current fs, so a test that replaces fs must look
    // them up again.
    void SetUp() override {
        FilesystemTest::SetUp();
        client->add_object("docs/plan.md", "the plan");
        annot = ino_of(orvek_dir, "annot");
        plan_dir = ino_of(ino_of(annot, "docs"), "plan.md");
    }

    // Bypasses the filesystem. A failed ASSERT leaves only this helper, and the test itself runs
    // on.
    void put_note(const std::string& key, const std::string& name, const std::string& payload) {
        ASSERT_TRUE(run(client->put_object_annotation(client->default_bucket(), key, name, Bytes::copy_from(payload))));
    }
    std::optional<std::string> note(const std::string& key, const std::string& name) {
        auto r = run(client->get_object_annotation(client->default_bucket(), key, name));
        // A failed request also gives nullopt, so this result alone does not tell a missing note
        // from a store error.
        if (!r) return std::nullopt;
        return r->to_string();
    }
    // Opens a note file of `dir` (creating its entry when asked) and returns (ino, fh).
    std::pair<std::uint64_t, std::uint64_t> open_note(std::uint64_t dir, const std::string& file, int flags,
                                                      bool create = false) {
        std::uint64_t ino = 0;
        // The create argument decides whether mknod_as runs; O_CREAT in flags is merely handed to
        // annotation_open. The checks are EXPECT because ASSERT cannot be used in a function that
        // returns a value, so after a failure the pair holds 0 in place of the missing number.
        if (create) {
            auto made = run(fs->mknod_as(dir, file, 0100644, 0, 0, std::nullopt));
            EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().to_string());
            ino = made ? made->attr.ino : 0;
        } else {
            ino = ino_of(dir, file);
        }
        auto opened = run(fs->annotation_open(ino, OpenFlags{flags}));
        EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().to_string());
        return {ino, opened ? opened->fh : 0};
    }
    void write(std::uint64_t ino, std::uint64_t fh, std::int64_t offset, const std::string& data) {
        auto n = run(fs->write(ino, fh, offset, Bytes::copy_from(data), 0, 0, std::nullopt));
        ASSERT_TRUE(n.has_value()) << n.error().to_string();
        EXPECT_EQ(*n, data.size());
    }
    void close(std::uint64_t ino, std::uint64_t fh) {
        // Flush comes before release, as the kernel sends them for a close. The commit happens at
        // flush, where its failure can still reach the caller; release reports success even if the
        // commit failed.
        ASSERT_TRUE(run(fs->flush(ino, fh, 0, 1)).has_value());
        ASSERT_TRUE(run(fs->release(ino, fh, 0, std::nullopt, true)).has_value());
    }
};

TEST_F(AnnotationsTest, WriteReadListAndRemoveANote) {
    auto [ino, fh] = open_note(plan_dir, "@review", O_WRONLY | O_CREAT, true);
    // The top four bits of a handle number tell its kind: 0xC for a note open for writing, 0x8
    // below for one open for reading. For example, 0xC000000000000001 >> 60 is 0xC.
    EXPECT_EQ(fh >> 60, 0xCu);
    write(ino, fh, 0, "x\n");
    // The size of a note being written is its buffer.
    EXPECT_EQ(run(fs->getattr(ino))->attr.size, 2u);
    // The bytes are still in the handle's buffer; the store has no such note until the close.
    EXPECT_EQ(note("docs/plan.md", "review"), std::nullopt);
    close(ino, fh);
    EXPECT_EQ(note("docs/plan.md", "review"), "x\n");
    EXPECT_FALSE(logs->find("annotation committed on close").empty());

    auto [read_ino, read_fh] = open_note(plan_dir, "@review", O_RDONLY);
    EXPECT_EQ(read_fh >> 60, 0x8u);
    EXPECT_EQ(read_all(read_ino, read_fh), "x\n");
    ASSERT_TRUE(run(fs->release(read_ino, read_fh, 0, std::nullopt, true)).has_value());
    // The first release removed the handle, so its number is unknown now.
    EXPECT_EQ(errno_of(run(fs->release(read_ino, read_fh, 0, std::nullopt, true))), EBADF);

    // @all is not stored by anyone: it shows up once the object has a note, and is listed after
    // the notes.
    EXPECT_EQ(list(plan_dir), (std::vector<std::string>{".", "..", "@review", "@all"}));

    ASSERT_TRUE(run(fs->unlink(plan_dir, "@review")).has_value());
    EXPECT_EQ(note("docs/plan.md", "review"), std::nullopt);
    EXPECT_EQ(errno_of(run(fs->lookup(plan_dir, "@review"))), ENOENT);
    // Removing a note that does not exist succeeds.
    EXPECT_TRUE(run(fs->unlink(plan_dir, "@review")).has_value());
}

TEST_F(AnnotationsTest, TheRollUpShowsEveryNoteButOneNamedAll) {
    put_note("docs/plan.md", "b", "two");
    put_note("docs/plan.md", "a", "one\n");
    put_note("docs/plan.md", "all", "hidden");
    auto entry = run(fs->lookup(plan_dir, "@all"));
    ASSERT_TRUE(entry.has_value());
    // Each header line takes 11 bytes: 11 + 4 for "one\n", 1 for the blank line between notes,
    // then 11 + 4 for "two" and the LF it lacked, 31 in all. Notes come in name order, although b
    // was stored first.
    EXPECT_EQ(entry->attr.size, 31u);

    auto [ino, fh] = open_note(plan_dir, "@all", O_RDONLY);
    EXPECT_EQ(read_all(ino, fh), "=== @a ===\none\n\n=== @b ===\ntwo\n");
    // The roll-up is put together from the notes, so it cannot be opened for writing.
    EXPECT_EQ(errno_of(run(fs->annotation_open(ino, OpenFlags{O_RDWR}))), EROFS);
    EXPECT_EQ(list(plan_dir), (std::vector<std::string>{".", "..", "@a", "@b", "@all"}));

    auto opened = run(fs->opendir(plan_dir, 0));
    ASSERT_TRUE(opened.has_value());
    auto reply = std::make_shared<CollectingReplier>();
    // The offset counts entries already delivered: 3 skips ".", ".." and "@a", so the reply
    // resumes at "@b".
    ASSERT_TRUE(run(fs->readdirplus(plan_dir, opened->fh, 3, reply)).has_value());
    EXPECT_EQ(reply->names(), (std::vector<std::string>{"@b", "@all"}));
    EXPECT_EQ(reply->entries.back().attr.size, 31u);
}

// What open note files and roll-ups keep in memory counts against the memory limit as readers'
// buffers do: given back at release, and an open the budget has no room for is refused with
// ENOMEM, a small note as much as a large one.
TEST_F(AnnotationsTest, OpenNotesAndRollUpsCountAgainstTheMemoryLimit) {
    // Room for 1 MiB beyond the limiter's headroom of 128 MiB.
    fs.reset();
    // 129 MiB less the headroom of 128 MiB leaves 1 MiB, or 1048576 bytes. The sizes below are
    // chosen against that number.
    fs = make_fs(FsOptions{.tweak = [](orvek_fs::fs::S3FilesystemConfig& c) { c.mem_limit = 129ull * 1024 * 1024; }});
    // The inode numbers from SetUp came from the mount just dropped, so they are looked up afresh.
    annot = ino_of(orvek_dir, "annot");
    plan_dir = ino_of(ino_of(annot, "docs"), "plan.md");
    const auto& limiter = Core::memory_budget(*fs);
    ASSERT_TRUE(limiter);
    const auto before = limiter->mem_reserved();
    ASSERT_EQ(limiter->available_mem(), 1024u * 1024);
    put_note("docs/plan.md", "a", std::string(600 * 1024, 'a'));
    put_note("docs/plan.md", "b", "small");
    auto [all_ino, all_fh] = open_note(plan_dir, "@all", O_RDONLY);
    // The view has 614430 bytes: 11 + 614400 + 1 for a, 1 for the blank line, 11 + 6 for b. That
    // leaves 434146 bytes free, too few for the 614400 of @a alone.
    const auto view = read_all(all_ino, all_fh).size();
    EXPECT_EQ(limiter->mem_reserved(), before + view);
    const auto a_ino = ino_of(plan_dir, "@a");
    EXPECT_EQ(errno_of(run(fs->annotation_open(a_ino, OpenFlags{O_RDONLY}))), ENOMEM) << "no room for a second copy";
    // A refused open must leave no reservation behind, or the budget would shrink with each
    // refusal.
    EXPECT_EQ(limiter->mem_reserved(), before + view);
    ASSERT_TRUE(run(fs->release(all_ino, all_fh, 0, std::nullopt, true)).has_value());
    EXPECT_EQ(limiter->mem_reserved(), before);
    auto [note_ino, note_fh] = open_note(plan_dir, "@a", O_RDONLY);
    EXPECT_EQ(limiter->mem_reserved(), before + 600 * 1024);
    ASSERT_TRUE(run(fs->release(note_ino, note_fh, 0, std::nullopt, true)).has_value());
    EXPECT_EQ(limiter->mem_reserved(), before);

    put_note("docs/plan.md", "b", std::string(600 * 1024, 'b'));
    // Either note would fit alone, but the roll-up now needs 2 * 614412 + 1 = 1228825 bytes, more
    // than the 1048576 available.
    EXPECT_EQ(errno_of(run(fs->annotation_open(all_ino, OpenFlags{O_RDONLY}))), ENOMEM);
    EXPECT_EQ(limiter->mem_reserved(), before);

    // A budget that readers have taken whole leaves no room even for a few bytes.
    put_note("docs/plan.md", "c", "tiny");
    const auto taken = limiter->available_mem();
    limiter->reserve(orvek_fs::mem_limiter::BufferArea::Prefetch, taken);
    EXPECT_EQ(errno_of(run(fs->annotation_open(ino_of(plan_dir, "@c"), OpenFlags{O_RDONLY}))), ENOMEM);
    // This reservation was made by hand and belongs to no handle, so no release of a file would
    // give it back.
    limiter->release(orvek_fs::mem_limiter::BufferArea::Prefetch, taken);
}

TEST_F(AnnotationsTest, AnObjectWithoutNotesListsNothing) {
    EXPECT_EQ(list(plan_dir), (std::vector<std::string>{".", ".."}));
    EXPECT_EQ(errno_of(run(fs->lookup(plan_dir, "@all"))), ENOENT);
    auto missing = run(fs->lookup(plan_dir, "@review"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "no annotation `review` on `docs/plan.md`");
    // A note named "all" is left out of the roll-up. With no other note there is nothing to show,
    // so @all stays absent.
    put_note("docs/plan.md", "all", "only this");
    EXPECT_EQ(errno_of(run(fs->lookup(plan_dir, "@all"))), ENOENT);
}

TEST_F(AnnotationsTest, NoteNamesAreValidatedAtCreation) {
    // The name after the @ may have 512 characters but not 513. The reserved name "all" is matched
    // by case, so @ALL passes, while the prefixes aws and s3 are refused in either case. A name
    // without the @ is no note at all and gets EPERM instead of EINVAL.
    const std::vector<std::pair<std::string, int>> cases = {
        {"@ok-name_1.v2", 0},       {"@ALL", 0},           {"@" + std::string(512, 'n'), 0},
        {"@all", EINVAL},           {"@", EINVAL},         {"@.", EINVAL},
        {"@..", EINVAL},            {"@awsnote", EINVAL},  {"@S3x", EINVAL},
        {"@AwS", EINVAL},           {"@with space", EINVAL}, {"@" + std::string(513, 'n'), EINVAL},
        {"plain", EPERM},           {"@\xff", EINVAL},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(errno_of(run(fs->mknod_as(plan_dir, name, 0100644, 0, 0, std::nullopt))), expected) << name;
    // The root of the annotation tree stands for no object, so even a well-formed note name can be
    // neither created nor removed there.
    auto refused = run(fs->mknod_as(annot, "@x", 0100644, 0, 0, std::nullopt));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_errno(), EPERM);
    EXPECT_EQ(errno_of(run(fs->unlink(annot, "@x"))), EPERM);
    EXPECT_EQ(errno_of(run(fs->unlink(plan_dir, "plain"))), EPERM);
}

// On a store without notes the create is refused, not the close after the writes: the first
// note of a mount as every later one.
TEST_F(AnnotationsTest, AStoreWithoutNotesRefusesTheCreate) {
    client->set_extension_supported(orvek_testing::FakeExtension::Annotations, false);
    for (const char* name : {"@first", "@second"})
        EXPECT_EQ(errno_of(run(fs->mknod_as(plan_dir, name, 0100644, 0, 0, std::nullopt))), EOPNOTSUPP) << name;
    // The refusal is not remembered: once the store supports notes, the same mount accepts @first.
    client->set_extension_supported(orvek_testing::FakeExtension::Annotations, true);
    auto [ino, fh] = open_note(plan_dir, "@first", O_WRONLY, true);
    write(ino, fh, 0, "note");
    close(ino, fh);
    EXPECT_EQ(note("docs/plan.md", "first"), "note");
}

TEST_F(AnnotationsTest, AnOversizeWritePoisonsTheHandle) {
    put_note("docs/plan.md", "big", "before");
    auto [ino, fh] = open_note(plan_dir, "@big", O_WRONLY | O_TRUNC);
    const std::string mib(1024 * 1024, 'm');
    write(ino, fh, 0, mib);
    // The buffer is exactly full at 1048576 bytes, so a single byte more at that offset goes over
    // the limit.
    auto over = run(fs->write(ino, fh, 1024 * 1024, Bytes::copy_from("x"), 0, 0, std::nullopt));
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().to_errno(), EFBIG);
    // This write would fit, yet it fails too: after an oversize write the handle takes no more
    // data, so a cut-off note cannot be stored as if it were whole.
    EXPECT_EQ(errno_of(run(fs->write(ino, fh, 0, Bytes::copy_from("y"), 0, 0, std::nullopt))), EIO);
    close(ino, fh);
    // The close succeeded but committed nothing, so not even the O_TRUNC of the open has touched
    // the stored note.
    EXPECT_EQ(note("docs/plan.md", "big"), "before");
    // The handle is looked up before the offset is checked: a released one gives EBADF, where an
    // open one gives EINVAL for -1.
    EXPECT_EQ(errno_of(run(fs->write(ino, fh, -1, Bytes::copy_from("y"), 0, 0, std::nullopt))), EBADF);
}

TEST_F(AnnotationsTest, TruncatingAndPartialRewrites) {
    put_note("docs/plan.md", "keep", "abcdef");
    // Without O_TRUNC the buffer starts with the stored "abcdef", so writing two bytes keeps the
    // other four.
    auto [ino, fh] = open_note(plan_dir, "@keep", O_WRONLY);
    write(ino, fh, 0, "XY");
    // A negative read offset counts as 0, while a negative write offset is refused. Reading also
    // works on a handle opened with O_WRONLY.
    EXPECT_EQ(run(fs->read(ino, fh, -5, 3, 0, std::nullopt))->to_string(), "XYc");
    EXPECT_EQ(errno_of(run(fs->write(ino, fh, -1, Bytes::copy_from("z"), 0, 0, std::nullopt))), EINVAL);
    close(ino, fh);
    // The refused write at -1 did not poison the handle, unlike an oversize one: the close still
    // commits.
    EXPECT_EQ(note("docs/plan.md", "keep"), "XYcdef");

    auto [tino, tfh] = open_note(plan_dir, "@keep", O_WRONLY | O_TRUNC);
    // Nothing was written after the truncation, so the close deletes the note instead of storing
    // an empty one.
    close(tino, tfh);
    EXPECT_EQ(note("docs/plan.md", "keep"), std::nullopt);
    EXPECT_FALSE(logs->find("annotation emptied on close -> deleted").empty());
}

TEST_F(AnnotationsTest, NotesOfAPathWithoutAnObject) {
    // Lookups in the tree succeed for paths that match no object, and so does creating the note
    // entry. The store has its say when the note is committed.
    const auto nowhere = ino_of(ino_of(annot, "nothing"), "here");
    auto made = run(fs->mknod_as(nowhere, "@review", 0100644, 0, 0, std::nullopt));
    ASSERT_TRUE(made.has_value());
    auto read_only = run(fs->annotation_open(made->attr.ino, OpenFlags{O_RDONLY}));
    ASSERT_FALSE(read_only.has_value());
    EXPECT_EQ(read_only.error().message(), "annotation review not found on nothing/here");

    auto opened = run(fs->annotation_open(made->attr.ino, OpenFlags{O_WRONLY}));
    ASSERT_TRUE(opened.has_value());
    write(made->attr.ino, opened->fh, 0, "note");
    // Flush is where the caller learns that the commit failed. The release after it succeeds and
    // leaves just a log line, so this test cannot use close(), which requires flush to succeed.
    EXPECT_FALSE(run(fs->flush(made->attr.ino, opened->fh, 0, 1)).has_value());
    EXPECT_TRUE(run(fs->release(made->attr.ino, opened->fh, 0, std::nullopt, true)).has_value());
    EXPECT_FALSE(logs->find("annotation commit failed during release (not surfaced to caller)").empty());
}

TEST_F(AnnotationsTest, TreeEntriesAreReadOnlyAttributesAndDirectories) {
    auto attr = run(fs->setattr(plan_dir, {}, {}, 0, {}, 0700, {}, {}, {}));
    // The change of mode to 0700 is accepted but has no effect: the reply still carries 0755.
    ASSERT_TRUE(attr.has_value());
    EXPECT_EQ(attr->attr.kind, lodex::FileType::Directory);
    EXPECT_EQ(attr->attr.perm, 0755);
    EXPECT_EQ(errno_of(run(fs->annotation_open(plan_dir, OpenFlags{O_RDONLY}))), EISDIR);
    EXPECT_EQ(run(fs->lookup(plan_dir, ".."))->attr.ino, ino_of(annot, "docs"));
    EXPECT_EQ(run(fs->lookup(annot, ".."))->attr.ino, orvek_dir);
}

// Releasing a note file commits it after it left the table: a slow store holds up no other
// open or release of note files.
TEST_F(AnnotationsTest, AReleaseCommitsOutsideTheTableLock) {
    auto [ino, fh] = open_note(plan_dir, "@slow", O_WRONLY, true);
    write(ino, fh, 0, "payload");
    auto gate = client->pause(Op::PutObjectAnnotation);
    // Runs the release on the group's executor while the test thread goes on; the gate holds it
    // inside the store call.
    auto slow_release = asio::co_spawn(group.executor(), fs->release(ino, fh, 0, std::nullopt, true), asio::use_future);
    // Waits up to 500 * 10 ms = 5 s for the release to reach the store. Without this the second
    // note could finish before the first was stuck, and the test would prove nothing.
    for (int i = 0; i < 500 && gate->waiting() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(gate->waiting(), 1u);

    auto other = asio::co_spawn(
        group.executor(),
        [](std::shared_ptr<S3Filesystem> fs, std::uint64_t dir) -> asio::awaitable<bool> {
            // fs and dir are parameters, not captures: a coroutine keeps copies of its parameters,
            // while captures would be gone with the temporary lambda.
            auto made = co_await fs->mknod_as(dir, "@quick", 0100644, 0, 0, std::nullopt);
            if (!made) co_return false;
            auto opened = co_await fs->annotation_open(made->attr.ino, OpenFlags{O_RDONLY | O_WRONLY});
            if (!opened) co_return false;
            co_return (co_await fs->release(made->attr.ino, opened->fh, 0, std::nullopt, true)).has_value();
        }(fs, plan_dir),
        asio::use_future);
    ASSERT_EQ(other.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(other.get());
    // The slow release must still be pending here; otherwise the quick one might merely have
    // waited for it.
    EXPECT_EQ(slow_release.wait_for(0s), std::future_status::timeout);
    // The gate has to open before the wait below, because the release cannot finish while its
    // store call is held.
    gate->open();
    ASSERT_EQ(slow_release.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(slow_release.get().has_value());
    EXPECT_EQ(note("docs/plan.md", "slow"), "payload");
}

}  // namespace
}  // namespace orvek_fs_test
