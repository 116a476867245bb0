// The preamble overlay of agent instruction files: overlaid reads of cached targets, rewrite
// buffers, and what INIT asks for with an object cache.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "filesystem_fixture.hpp"
#include "lodex/ll/fuse_abi.hpp"

namespace orvek_fs_test {
namespace {

using orvek_fs::agent_preamble::AgentPreamble;

// Mounts a test filesystem with an object cache and a preamble for two file names, then checks
// what callers see through it. SetUp builds the mount, so each test only has to add objects to the
// mock client and drive fs directly. The tests follow one rule from several sides: a read of a
// target yields the block followed by the stored bytes, getattr reports that same total, and a
// rewrite stores the text without the block. Request counts and log lines show which path served a
// call.
class PreambleTest : public FilesystemTest {
protected:
    // The fixture and the mount share this one object, so block() gives the same bytes that the
    // mount puts in front of a target.
    std::shared_ptr<const AgentPreamble> preamble =
        std::make_shared<AgentPreamble>("use the mount", std::unordered_set<std::string>{"CLAUDE.md", "AGENTS.md"});

    void SetUp() override {
        FsOptions options;
        options.object_cache = true;
        options.preamble = preamble;
        fs = make_fs(options);
    }
    std::string block() const { return preamble->block().to_string(); }
    // EXPECT rather than ASSERT, since gtest's ASSERT macros need a function returning void. A
    // failed open therefore records the failure and returns handle 0, and the test goes on.
    std::uint64_t open_read(std::uint64_t ino) {
        auto opened = run(fs->open(ino, orvek_fs::fs::OpenFlags{O_RDONLY}, 0));
        EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().to_string());
        return opened ? opened->fh : 0;
    }
    void release(std::uint64_t ino, std::uint64_t fh) {
        EXPECT_TRUE(run(fs->release(ino, fh, 0, std::nullopt, true)).has_value());
    }
};

TEST_F(PreambleTest, ATargetReadsWithTheBlockInFrontCachedOrNot) {
    client->add_object("notes.md", "plain\n");
    // Each pass uses its own target, so the cached case does not inherit state from the uncached
    // one.
    for (bool cached : {false, true}) {
        const std::string key = cached ? "AGENTS.md" : "CLAUDE.md";
        client->add_object(key, "stored content\n");
        if (cached) cache_object(key);
        const auto ino = ino_of(kRoot, key);
        const auto reported = run(fs->getattr(ino))->attr.size;
        // "stored content\n" is 15 bytes, so the reported size is the block plus 15.
        EXPECT_EQ(reported, 15 + preamble->block().size());
        // Cleared here so that the GetObject count below covers only this pass's open and reads.
        client->clear_requests();
        auto fh = open_read(ino);
        // Read on demand: the open keeps no copy of the file in memory.
        EXPECT_EQ(run(Core::synthetic_handle(*fs, fh)), nullptr);
        EXPECT_TRUE(Core::file_handle(*fs, fh).has_value());
        // Reads that start in the block, cross into the content and start past the block.
        const auto served = read_all(ino, fh, 100);
        EXPECT_EQ(served, block() + "stored content\n") << cached;
        EXPECT_EQ(served.size(), reported);
        // The offset is 7 bytes into the content, just past "stored ", so "content\n" must come
        // back. The overlay has to subtract the block length before it reads the object.
        EXPECT_EQ(run(fs->read(ino, fh, static_cast<std::int64_t>(block().size()) + 7, 100, 0, std::nullopt))
                      ->to_string(),
                  "content\n");
        // A cached version is read from its local copy.
        EXPECT_EQ(client->count(Op::GetObject) == 0, cached);
        release(ino, fh);
    }
    EXPECT_FALSE(logs->find("agent-preamble overlay read handle created").empty());

    // A file whose name is not a target gets no block, even when it is served from the cache.
    cache_object("notes.md");
    const auto notes = ino_of(kRoot, "notes.md");
    auto plain = open_read(notes);
    EXPECT_EQ(read_all(notes, plain), "plain\n");
    release(notes, plain);
}

// The content is read on demand, as any file's: however large, and whatever failed before,
// what a read serves agrees with the size reported.
TEST_F(PreambleTest, ALargeOrFailingTargetStillReadsWithItsBlock) {
    std::string body(16 * 1024 * 1024 + 3, '\0');
    // Neighbouring bytes differ and the pattern repeats every 26: 'a', 'f', 'k' and so on. 1 MiB
    // is not a multiple of 26, so a chunk served from the wrong place shows up in the comparison.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 31) % 26);
    client->add_object("CLAUDE.md", body);
    const auto ino = ino_of(kRoot, "CLAUDE.md");
    auto fh = open_read(ino);
    const auto served = read_all(ino, fh, 1024 * 1024);
    EXPECT_EQ(served.size(), run(fs->getattr(ino))->attr.size);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings of over 16 MiB on a
    // mismatch.
    EXPECT_TRUE(served == block() + body) << "the served bytes differ";
    release(ino, fh);

    client->add_object("CLAUDE.md", "small\n");
    clock->advance(11s);  // past the cached attributes
    const auto small = ino_of(kRoot, "CLAUDE.md");
    ASSERT_EQ(run(fs->getattr(small))->attr.size, 6 + block().size());
    // Exactly one GetObject fails, so the handle opened after it can read the whole file again.
    client->fail_next(Op::GetObject, 1,
                      orvek_client::S3RequestError::forbidden("denied", {403, "AccessDenied", "denied"}));
    fh = open_read(small);
    // This read ends exactly where the block does, so it needs no object data and succeeds despite
    // the failure that is set up.
    EXPECT_EQ(run(fs->read(small, fh, 0, static_cast<std::uint32_t>(block().size()), 0, std::nullopt))->to_string(),
              block());
    // The failed download fails the read of the content; it is never served short.
    EXPECT_NE(errno_of(run(fs->read(small, fh, static_cast<std::int64_t>(block().size()), 100, 0, std::nullopt))), 0);
    release(small, fh);
    fh = open_read(small);
    EXPECT_EQ(read_all(small, fh), block() + "small\n");
    release(small, fh);
}

// The object already begins with the block. Whatever the overlay makes of that, the bytes read and
// the size reported must agree in number.
TEST_F(PreambleTest, AStoredBlockStaysVisibleAndTheSizeStillMatches) {
    client->add_object("CLAUDE.md", block() + "body\n");
    cache_object("CLAUDE.md");
    const auto ino = ino_of(kRoot, "CLAUDE.md");
    auto fh = open_read(ino);
    EXPECT_EQ(read_all(ino, fh).size(), run(fs->getattr(ino))->attr.size);
    release(ino, fh);
}

TEST_F(PreambleTest, ARewriteIsBufferedAndItsSizeReported) {
    client->add_object("CLAUDE.md", "stored\n");
    client->add_object("notes.md", "plain\n");
    const auto ino = ino_of(kRoot, "CLAUDE.md");
    // Only preamble targets get a rewrite buffer; for another file the call yields nullopt.
    EXPECT_EQ(run(fs->open_preamble_write(ino_of(kRoot, "notes.md"))), std::nullopt);
    auto fh = run(fs->open_preamble_write(ino));
    ASSERT_TRUE(fh.has_value());
    // The top four bits of the handle number mark it as a rewrite buffer. The test of a rewrite
    // through open checks the same value.
    EXPECT_EQ(*fh >> 60, 0x9u);
    ASSERT_TRUE(run(fs->write(ino, *fh, 0, Bytes::copy_from("new body of 513 bytes?"), 0, 0, std::nullopt)));
    // One byte at offset 512 makes the buffer 513 bytes long, one more than a 512-byte block, so
    // the block count must round up to 2.
    ASSERT_TRUE(run(fs->write(ino, *fh, 512, Bytes::copy_from("z"), 0, 0, std::nullopt)));
    auto attr = run(fs->getattr(ino));
    // While the rewrite is open, the size comes from the buffer, with no block length added and
    // not from the 7 stored bytes.
    EXPECT_EQ(attr->attr.size, 513u);
    EXPECT_EQ(attr->attr.blocks, 2u);
    EXPECT_EQ(run(fs->lookup(kRoot, "CLAUDE.md"))->attr.size, 513u);
    EXPECT_EQ(run(fs->read(ino, *fh, 0, 8, 0, std::nullopt))->to_string(), "new body");

    // The limit applies to the end of a write. One byte at kLimit - 1 ends exactly on it and is
    // accepted; one at kLimit would pass it and gets EFBIG.
    constexpr std::int64_t kLimit = 16 * 1024 * 1024;
    EXPECT_TRUE(run(fs->write(ino, *fh, kLimit - 1, Bytes::copy_from("e"), 0, 0, std::nullopt)).has_value());
    EXPECT_EQ(errno_of(run(fs->write(ino, *fh, kLimit, Bytes::copy_from("x"), 0, 0, std::nullopt))), EFBIG);
    // After the EFBIG the whole rewrite is spoiled: even a write at offset 0, well within the
    // limit, gets EIO.
    EXPECT_EQ(errno_of(run(fs->write(ino, *fh, 0, Bytes::copy_from("y"), 0, 0, std::nullopt))), EIO);
    // A poisoned rewrite stores nothing.
    EXPECT_TRUE(run(fs->release(ino, *fh, 0, std::nullopt, true)).has_value());
    EXPECT_EQ(client->object("CLAUDE.md")->data, "stored\n");
    // The release has ended the handle, so its number is now unknown.
    EXPECT_EQ(errno_of(run(fs->write(ino, *fh, 0, Bytes::copy_from("y"), 0, 0, std::nullopt))), EBADF);
}

TEST_F(PreambleTest, ARewriteThroughOpenStoresTheFileWithoutTheBlock) {
    client->add_object("CLAUDE.md", "old\n");
    const auto ino = ino_of(kRoot, "CLAUDE.md");
    const auto pid = static_cast<std::uint32_t>(::getpid());
    auto opened = run(fs->open(ino, orvek_fs::fs::OpenFlags{O_WRONLY | O_TRUNC}, pid));
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    EXPECT_EQ(opened->fh >> 60, 0x9u);
    // The text carries the block, as it would if a program had read the file and written it back.
    // Storing strips the block and the next read puts it back, so the round trip gives the same
    // text.
    const auto text = block() + "new body\n";
    ASSERT_TRUE(run(fs->write(ino, opened->fh, 0, Bytes::copy_from(text), 0, 0, std::nullopt)).has_value());
    ASSERT_TRUE(run(fs->flush(ino, opened->fh, 0, pid)).has_value());
    ASSERT_TRUE(run(fs->release(ino, opened->fh, 0, std::nullopt, true)).has_value());
    EXPECT_EQ(client->object("CLAUDE.md")->data.to_string(), "new body\n");

    auto reading = run(fs->open(ino, orvek_fs::fs::OpenFlags{O_RDONLY}, pid));
    ASSERT_TRUE(reading.has_value());
    const auto served = read_all(ino, reading->fh);
    EXPECT_EQ(served, text);
    EXPECT_EQ(served.size(), run(fs->getattr(ino))->attr.size);
    ASSERT_TRUE(run(fs->release(ino, reading->fh, 0, std::nullopt, true)).has_value());
}

// A rename that is refused changes nothing: its source keeps its preamble block and a created,
// never written source is not stored (both are done only for a rename that goes ahead).
TEST_F(PreambleTest, ARefusedRenameLeavesItsSourceAsItWas) {
    client->add_object("CLAUDE.md", "current\n");
    client->add_object("draft.md", block() + "draft\n");
    cache_object("draft.md");
    ino_of(kRoot, "CLAUDE.md");
    ino_of(kRoot, "draft.md");
    const auto pid = static_cast<std::uint32_t>(::getpid());
    // Created and opened but never written, so new.md exists in the mount and not yet in the
    // store.
    auto created = run(fs->create_node_as(kRoot, "new.md", S_IFREG | 0644, 0, 0, std::nullopt));
    ASSERT_TRUE(created.has_value());
    auto opened = run(fs->open(created->attr.ino, orvek_fs::fs::OpenFlags{O_RDWR}, pid));
    ASSERT_TRUE(opened.has_value());
    // Cleared after the setup, so the loop over requests sees only what the renames sent.
    client->clear_requests();

    const orvek_fs::fs::RenameFlags no_replace{1};
    struct Case {
        const char* source;
        orvek_fs::fs::RenameFlags flags;
        int errno_value;
    };
    // The first two are refused because CLAUDE.md exists and replacing is not allowed, the third
    // because its source does not exist.
    const Case cases[] = {{"draft.md", no_replace, EEXIST}, {"new.md", no_replace, EEXIST}, {"gone.md", {}, ENOENT}};
    for (const auto& c : cases)
        EXPECT_EQ(errno_of(run(fs->rename(kRoot, c.source, kRoot, "CLAUDE.md", c.flags))), c.errno_value) << c.source;
    // Looking names up is allowed; a request of any other kind would mean that work was done for a
    // refused rename.
    for (const auto& r : client->requests())
        EXPECT_TRUE(r.op == Op::HeadObject || r.op == Op::ListObjects) << orvek_testing::operation_name(r.op) << " " << r.key;
    EXPECT_EQ(client->object("draft.md")->data.to_string(), block() + "draft\n");
    EXPECT_FALSE(client->contains("new.md"));
    EXPECT_EQ(client->object("CLAUDE.md")->data.to_string(), "current\n");
    // Released only after the checks, so that closing the handle cannot affect what they find for
    // new.md.
    ASSERT_TRUE(run(fs->release(created->attr.ino, opened->fh, 0, std::nullopt, true)).has_value());
}

TEST_F(PreambleTest, InitAsksForPassthroughWithAnObjectCache) {
    namespace flags = lodex::ll::fuse_abi::init_flags;
    lodex::KernelConfig config(flags::PASSTHROUGH, 128 * 1024);
    ASSERT_TRUE(run(fs->init(config)).has_value());
    EXPECT_NE(config.requested() & flags::PASSTHROUGH, 0u);
    EXPECT_EQ(config.max_stack_depth(), 1u);
    // A kernel that does not offer passthrough is no error: init still succeeds and only logs that
    // it was not negotiated.
    lodex::KernelConfig without(0, 128 * 1024);
    ASSERT_TRUE(run(fs->init(without)).has_value());
    EXPECT_FALSE(logs->find("kernel did not negotiate FUSE_PASSTHROUGH").empty());
}

}  // namespace
}  // namespace orvek_fs_test
