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

class PreambleTest : public FilesystemTest {
protected:
    std::shared_ptr<const AgentPreamble> preamble =
        std::make_shared<AgentPreamble>("use the mount", std::unordered_set<std::string>{"CLAUDE.md"});

    void SetUp() override {
        FsOptions options;
        options.object_cache = true;
        options.preamble = preamble;
        fs = make_fs(options);
    }
    std::string block() const { return preamble->block().to_string(); }
};

TEST_F(PreambleTest, ACachedTargetReadsWithTheBlockInFront) {
    client->add_object("CLAUDE.md", "stored content\n");
    client->add_object("notes.md", "plain\n");
    const auto ino = ino_of(kRoot, "CLAUDE.md");
    const auto reported = run(fs->getattr(ino))->attr.size;
    EXPECT_EQ(reported, 15 + preamble->block().size());
    // Not cached: the stored content comes from the store, with the block all the same.
    auto uncached = run(fs->open_preamble_read(ino));
    ASSERT_TRUE(uncached.has_value());
    EXPECT_EQ(read_all(ino, *uncached, 100), block() + "stored content\n");
    ASSERT_TRUE(run(fs->release(ino, *uncached, 0, std::nullopt, true)).has_value());

    cache_object("CLAUDE.md");
    auto fh = run(fs->open_preamble_read(ino));
    ASSERT_TRUE(fh.has_value());
    const auto served = read_all(ino, *fh, 100);
    EXPECT_EQ(served, block() + "stored content\n");
    EXPECT_EQ(served.size(), reported);
    EXPECT_FALSE(logs->find("agent-preamble overlay read handle created").empty());
    ASSERT_TRUE(run(fs->release(ino, *fh, 0, std::nullopt, true)).has_value());

    cache_object("notes.md");
    EXPECT_EQ(run(fs->open_preamble_read(ino_of(kRoot, "notes.md"))), std::nullopt);
}

TEST_F(PreambleTest, AStoredBlockStaysVisibleAndTheSizeStillMatches) {
    client->add_object("CLAUDE.md", block() + "body\n");
    cache_object("CLAUDE.md");
    const auto ino = ino_of(kRoot, "CLAUDE.md");
    auto fh = run(fs->open_preamble_read(ino));
    ASSERT_TRUE(fh.has_value());
    EXPECT_EQ(read_all(ino, *fh).size(), run(fs->getattr(ino))->attr.size);
}

TEST_F(PreambleTest, ARewriteIsBufferedAndItsSizeReported) {
    client->add_object("CLAUDE.md", "stored\n");
    client->add_object("notes.md", "plain\n");
    const auto ino = ino_of(kRoot, "CLAUDE.md");
    EXPECT_EQ(run(fs->open_preamble_write(ino_of(kRoot, "notes.md"))), std::nullopt);
    auto fh = run(fs->open_preamble_write(ino));
    ASSERT_TRUE(fh.has_value());
    EXPECT_EQ(*fh >> 60, 0x9u);
    ASSERT_TRUE(run(fs->write(ino, *fh, 0, Bytes::copy_from("new body of 513 bytes?"), 0, 0, std::nullopt)));
    ASSERT_TRUE(run(fs->write(ino, *fh, 512, Bytes::copy_from("z"), 0, 0, std::nullopt)));
    auto attr = run(fs->getattr(ino));
    EXPECT_EQ(attr->attr.size, 513u);
    EXPECT_EQ(attr->attr.blocks, 2u);
    EXPECT_EQ(run(fs->lookup(kRoot, "CLAUDE.md"))->attr.size, 513u);
    EXPECT_EQ(run(fs->read(ino, *fh, 0, 8, 0, std::nullopt))->to_string(), "new body");

    constexpr std::int64_t kLimit = 16 * 1024 * 1024;
    EXPECT_TRUE(run(fs->write(ino, *fh, kLimit - 1, Bytes::copy_from("e"), 0, 0, std::nullopt)).has_value());
    EXPECT_EQ(errno_of(run(fs->write(ino, *fh, kLimit, Bytes::copy_from("x"), 0, 0, std::nullopt))), EFBIG);
    EXPECT_EQ(errno_of(run(fs->write(ino, *fh, 0, Bytes::copy_from("y"), 0, 0, std::nullopt))), EIO);
    // A poisoned rewrite stores nothing.
    EXPECT_TRUE(run(fs->release(ino, *fh, 0, std::nullopt, true)).has_value());
    EXPECT_EQ(client->object("CLAUDE.md")->data, "stored\n");
    EXPECT_EQ(errno_of(run(fs->write(ino, *fh, 0, Bytes::copy_from("y"), 0, 0, std::nullopt))), EBADF);
}

TEST_F(PreambleTest, ARewriteThroughOpenStoresTheFileWithoutTheBlock) {
    client->add_object("CLAUDE.md", "old\n");
    const auto ino = ino_of(kRoot, "CLAUDE.md");
    const auto pid = static_cast<std::uint32_t>(::getpid());
    auto opened = run(fs->open(ino, orvek_fs::fs::OpenFlags{O_WRONLY | O_TRUNC}, pid));
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    EXPECT_EQ(opened->fh >> 60, 0x9u);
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
    auto created = run(fs->mknod_as(kRoot, "new.md", S_IFREG | 0644, 0, 0, std::nullopt));
    ASSERT_TRUE(created.has_value());
    auto opened = run(fs->open(created->attr.ino, orvek_fs::fs::OpenFlags{O_RDWR}, pid));
    ASSERT_TRUE(opened.has_value());
    client->clear_requests();

    const orvek_fs::fs::RenameFlags no_replace{1};
    struct Case {
        const char* source;
        orvek_fs::fs::RenameFlags flags;
        int errno_value;
    };
    const Case cases[] = {{"draft.md", no_replace, EEXIST}, {"new.md", no_replace, EEXIST}, {"gone.md", {}, ENOENT}};
    for (const auto& c : cases)
        EXPECT_EQ(errno_of(run(fs->rename(kRoot, c.source, kRoot, "CLAUDE.md", c.flags))), c.errno_value) << c.source;
    for (const auto& r : client->requests())
        EXPECT_TRUE(r.op == Op::HeadObject || r.op == Op::ListObjects) << orvek_testing::operation_name(r.op) << " " << r.key;
    EXPECT_EQ(client->object("draft.md")->data.to_string(), block() + "draft\n");
    EXPECT_FALSE(client->contains("new.md"));
    EXPECT_EQ(client->object("CLAUDE.md")->data.to_string(), "current\n");
    ASSERT_TRUE(run(fs->release(created->attr.ino, opened->fh, 0, std::nullopt, true)).has_value());
}

TEST_F(PreambleTest, InitAsksForPassthroughWithAnObjectCache) {
    namespace flags = lodex::ll::fuse_abi::init_flags;
    lodex::KernelConfig config(flags::PASSTHROUGH, 128 * 1024);
    ASSERT_TRUE(run(fs->init(config)).has_value());
    EXPECT_NE(config.requested() & flags::PASSTHROUGH, 0u);
    EXPECT_EQ(config.max_stack_depth(), 1u);
    lodex::KernelConfig without(0, 128 * 1024);
    ASSERT_TRUE(run(fs->init(without)).has_value());
    EXPECT_FALSE(logs->find("kernel did not negotiate FUSE_PASSTHROUGH").empty());
}

}  // namespace
}  // namespace orvek_fs_test
