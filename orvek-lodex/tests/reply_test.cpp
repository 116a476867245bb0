// Reply messages as they go to the kernel.
#include <gtest/gtest.h>

#include "lodex/reply.hpp"
#include "orvek_base/log.hpp"
#include "wire.hpp"

namespace {

namespace abi = lodex::ll::fuse_abi;
namespace lg = orvek_base::log;
using lodex_test::CaptureSender;
using namespace std::chrono_literals;

// Each test gets a fresh sender and log capture. Members are built in declaration order and
// destroyed in reverse, so scoped must stay after logs: it is given the subscriber and goes away
// before it.
struct ReplyTest : ::testing::Test {
    std::shared_ptr<CaptureSender> sender = std::make_shared<CaptureSender>();
    std::shared_ptr<lg::CaptureSubscriber> logs = std::make_shared<lg::CaptureSubscriber>();
    lg::ScopedSubscriber scoped{logs};

    // Builds any reply type over the shared capturing sender; extra arguments, such as a directory
    // buffer's size, go on to its constructor.
    template <typename R, typename... A>
    R make(std::uint64_t unique = 7, A... extra) {
        return R(lodex::reply::ReplyRaw(sender, unique), extra...);
    }
    // Expects exactly one message since the last clear() and returns a copy, so the result
    // survives the next clear(). It does not clear by itself, and with nothing sent it yields an
    // empty message instead of indexing past the end.
    CaptureSender::Message only() {
        auto m = sender->messages();
        EXPECT_EQ(m.size(), 1u);
        return m.empty() ? CaptureSender::Message{} : m[0];
    }
};

lodex::FileAttr file_attr() {
    lodex::FileAttr a;
    a.ino = 42;
    a.size = 5;
    a.kind = lodex::FileType::RegularFile;
    a.perm = 0644;
    a.nlink = 1;
    a.mtime = lodex::WallTime(-1250ms);
    return a;
}

TEST_F(ReplyTest, Headers) {
    make<lodex::reply::ReplyEmpty>(7).ok();
    auto m = only();
    ASSERT_EQ(m.bytes.size(), 16u);
    EXPECT_EQ(m.header().len, 16u);
    EXPECT_EQ(m.header().error, 0);
    EXPECT_EQ(m.header().unique, 7u);

    sender->clear();
    // Callers pass a positive errno; the header carries it negated.
    make<lodex::reply::ReplyEmpty>().error(2);
    EXPECT_EQ(only().header().error, -2);

    // An empty payload still goes as a second, empty slice of the one write.
    sender->clear();
    make<lodex::reply::ReplyData>().data(std::span<const std::uint8_t>());
    m = only();
    EXPECT_EQ(m.header().len, 16u);
    EXPECT_EQ(m.slices, 2u);

    sender->clear();
    std::string a = "hello ", b = "world";
    // The header and the two parts make three slices, and the length covers them all: 16 + 6 + 5 =
    // 27.
    std::span<const std::uint8_t> parts[] = {orvek_base::as_bytes(a), orvek_base::as_bytes(b)};
    make<lodex::reply::ReplyData>().data_parts(parts);
    m = only();
    EXPECT_EQ(m.slices, 3u);
    EXPECT_EQ(m.header().len, 27u);
    EXPECT_EQ(std::string(m.payload().begin(), m.payload().end()), "hello world");
}

TEST_F(ReplyTest, EntryAndAttributes) {
    // The one lifetime of 1.5 s fills both the entry and the attribute validity, split into 1 s
    // and 500,000,000 ns. The node id is taken from the attributes' ino.
    make<lodex::reply::ReplyEntry>().entry(1500ms, file_attr(), 3);
    auto e = only().as<abi::fuse_entry_out>();
    EXPECT_EQ(e.nodeid, 42u);
    EXPECT_EQ(e.generation, 3u);
    EXPECT_EQ(e.entry_valid, 1u);
    EXPECT_EQ(e.entry_valid_nsec, 500'000'000u);
    EXPECT_EQ(e.attr_valid, 1u);
    EXPECT_EQ(e.attr_valid_nsec, 500'000'000u);
    EXPECT_EQ(e.attr.mode, 0100644u);
    // 1.25 s before the epoch is (-2 s, +0.75 s) for the kernel.
    EXPECT_EQ(e.attr.mtime, -2);
    EXPECT_EQ(e.attr.mtimensec, 750'000'000u);

    sender->clear();
    make<lodex::reply::ReplyCreate>().created(1s, file_attr(), 0, 99, 0x2);
    auto c = only();
    // The entry record of 128 bytes is followed directly by the 16-byte open record.
    EXPECT_EQ(c.payload().size(), 144u);
    auto out = c.as<abi::fuse_create_out>();
    EXPECT_EQ(out.open.fh, 99u);
    EXPECT_EQ(out.open.open_flags, 0x2u);
    EXPECT_EQ(out.entry.nodeid, 42u);
}

// add() returns true when the entry no longer fits; that entry is left out whole, and those
// already stored are still sent by ok().
TEST_F(ReplyTest, DirectoryBuffer) {
    auto dir = make<lodex::reply::ReplyDirectory>(7, std::size_t{48});
    EXPECT_FALSE(dir.add(5, 1, lodex::FileType::Directory, "abcde"));  // 24 + 5 -> 32
    EXPECT_TRUE(dir.add(6, 2, lodex::FileType::RegularFile, "fghij"));  // 32 + 32 > 48
    dir.ok();
    auto m = only();
    ASSERT_EQ(m.payload().size(), 32u);
    auto d = m.as<abi::fuse_dirent>();
    EXPECT_EQ(d.ino, 5u);
    EXPECT_EQ(d.off, 1);
    // The length excludes the padding, which lets the reader find the end of the name; the first
    // padding byte is at 24 + 5 = 29.
    EXPECT_EQ(d.namelen, 5u);
    EXPECT_EQ(d.typ, 4u);
    EXPECT_EQ(m.payload()[29], 0);  // padding

    sender->clear();
    auto eight = make<lodex::reply::ReplyDirectory>(7, std::size_t{4096});
    // 24 + 8 is already a multiple of 8, so no padding is added.
    EXPECT_FALSE(eight.add(5, 1, lodex::FileType::Symlink, "12345678"));
    eight.ok();
    EXPECT_EQ(only().payload().size(), 32u);

    sender->clear();
    auto plus = make<lodex::reply::ReplyDirectoryPlus>(7, std::size_t{4096});
    // The inode argument is 0, but the dirent must carry 42 from the attributes. The size is 128
    // for the entry, 24 for the dirent and 1 for the name, 153, rounded up to 160.
    EXPECT_FALSE(plus.add(0, 1, "f", 1s, file_attr(), 0));
    plus.ok();
    auto p = only();
    ASSERT_EQ(p.payload().size(), 160u);
    auto dp = p.as<abi::fuse_direntplus>();
    EXPECT_EQ(dp.dirent.ino, 42u);
    EXPECT_EQ(dp.dirent.typ, 8u);
}

TEST_F(ReplyTest, OpenFlags) {
    make<lodex::reply::ReplyOpen>().opened(5, abi::fopen_flags::PASSTHROUGH);
    // Refused: the request still gets an answer, an error.
    EXPECT_EQ(only().header().error, -EIO);
    EXPECT_FALSE(logs->find("FOPEN_PASSTHROUGH").empty());

    sender->clear();
    // The weak pointer is empty, so this id has no live descriptor behind it; the reply needs only
    // the number 7.
    lodex::passthrough::BackingId id(std::weak_ptr<lodex::OwnedFd>(), 7);
    make<lodex::reply::ReplyOpen>().opened_passthrough(5, 0x1, id);
    auto o = only().as<abi::fuse_open_out>();
    EXPECT_EQ(o.fh, 5u);
    // The caller's 0x1 is kept and the passthrough bit, 0x80, is added by the reply itself.
    EXPECT_EQ(o.open_flags, 0x81u);
    EXPECT_EQ(o.backing_id, 7u);
}

// Destroying a reply that was never answered sends -EIO under its own request number, so the
// kernel's caller is not left waiting.
TEST_F(ReplyTest, UnansweredReplySendsEio) {
    { auto r = make<lodex::reply::ReplyAttr>(11); }
    auto m = only();
    EXPECT_EQ(m.header().error, -EIO);
    EXPECT_EQ(m.header().unique, 11u);
    auto warn = logs->find("Reply not sent for operation 11, replying with I/O error", "lodex::reply");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].level, lg::Level::Warn);

    // Moved replies answer once, from where they end up.
    sender->clear();
    auto a = make<lodex::reply::ReplyEmpty>(12);
    auto b = std::move(a);
    b.ok();
    EXPECT_EQ(sender->messages().size(), 1u);
}

TEST_F(ReplyTest, MisuseIsAnsweredOnce) {
    auto r = make<lodex::reply::ReplyEmpty>(13);
    r.ok();
    r.ok();
    EXPECT_EQ(sender->messages().size(), 1u);
    EXPECT_FALSE(logs->find("already sent").empty());

    sender->clear();
    // An error of 0 would read as success in the header, so EIO goes out instead.
    make<lodex::reply::ReplyEmpty>(14).error(0);
    EXPECT_EQ(only().header().error, -EIO);
}

// ENODEV means the connection has ended, which is normal at unmount and logged only at debug
// level; another failure, here EBADF, is logged as an error.
TEST_F(ReplyTest, SendFailuresAreLogged) {
    sender->fail_with(ENODEV);
    make<lodex::reply::ReplyEmpty>(21).ok();
    auto gone = logs->find("FUSE reply for request 21 dropped; connection gone: ");
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].level, lg::Level::Debug);
    EXPECT_TRUE(logs->find("Failed to send FUSE reply").empty());

    sender->fail_with(EBADF);
    make<lodex::reply::ReplyEmpty>(22).ok();
    auto failed = logs->find("Failed to send FUSE reply: ");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, lg::Level::Error);
}

TEST_F(ReplyTest, SmallRecords) {
    make<lodex::reply::ReplyWrite>().written(4096);
    EXPECT_EQ(only().as<abi::fuse_write_out>().size, 4096u);
    sender->clear();
    make<lodex::reply::ReplyXattr>().size(17);
    auto x = only();
    EXPECT_EQ(x.payload().size(), 8u);
    EXPECT_EQ(x.as<abi::fuse_getxattr_out>().size, 17u);
    sender->clear();
    // Eight different values make a swapped pair of arguments visible in the fields checked.
    make<lodex::reply::ReplyStatfs>().statfs(1, 2, 3, 4, 5, 6, 7, 8);
    auto st = only().as<abi::fuse_statfs_out>().st;
    EXPECT_EQ(only().payload().size(), 80u);
    EXPECT_EQ(st.bavail, 3u);
    EXPECT_EQ(st.frsize, 8u);
    sender->clear();
    make<lodex::reply::ReplyLock>().locked(1, 2, 3, 4);
    EXPECT_EQ(only().as<abi::fuse_lk_out>().lk.pid, 4u);
    sender->clear();
    // The offset is signed and passes through unchanged.
    make<lodex::reply::ReplyLseek>().offset(-3);
    EXPECT_EQ(only().as<abi::fuse_lseek_out>().offset, -3);
}

}  // namespace
