// Request parsing and the request log text.
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "lodex/ll/request.hpp"
#include "wire.hpp"

namespace {

namespace abi = lodex::ll::fuse_abi;
namespace op = lodex::ll::request::op;
using lodex::ll::request::AnyRequest;
using lodex::ll::request::Operation;
using lodex::ll::request::RequestError;
using lodex_test::Wire;

// Parsed operations borrow from their buffer, which must outlive them (as the read buffer
// outlives dispatch): the buffers of a test are kept here.
std::deque<Wire> g_buffers;

// The Wire is taken by value and moved into the deque before parsing, so the returned operation
// borrows from storage that stays put. Appending to a deque's end leaves references to its earlier
// elements valid, which lets a test hold several parsed operations at once; a vector could
// relocate the buffers on growth. Entries are never removed, so the buffers also outlive the test
// that made them.
Operation parse_ok(Wire wire) {
    const Wire& w = g_buffers.emplace_back(std::move(wire));
    auto req = AnyRequest::try_from(w.bytes());
    EXPECT_TRUE(req.has_value());
    auto o = req->operation();
    EXPECT_TRUE(o.has_value()) << o.error().to_string();
    return *o;
}

// Folds both parsing stages into one string: the header error if the request itself is refused,
// otherwise the argument error. Input that gets through both yields "parsed", so a malformed
// request that is wrongly accepted shows up as a text mismatch. Only a string leaves the function,
// so the caller's Wire need not be kept afterwards.
std::string parse_error(const Wire& w) {
    auto req = AnyRequest::try_from(w.bytes());
    if (!req) return req.error().to_string();
    auto o = req->operation();
    return o ? "parsed" : o.error().to_string();
}

TEST(Parse, IllegalReads) {
    Wire w(abi::FUSE_GETATTR);
    w.rec(abi::fuse_getattr_in{});
    // One byte short of the 40-byte header, although the record behind it was built in full. The
    // message gives the bytes received first, then the bytes needed.
    auto r = AnyRequest::try_from(w.first(39));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Short read of FUSE request header (39 < 40)");

    Wire big(abi::FUSE_GETATTR);
    // The buffer holds 40 header bytes, the 16-byte record and 8 raw bytes, 64 in all, while len()
    // makes the header claim 100.
    big.rec(abi::fuse_getattr_in{}).raw(std::string(8, 'x')).len(100);
    r = AnyRequest::try_from(big.bytes());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Short read of FUSE request (64 < 100)");

    // A length below the header's own is no request either.
    Wire tiny(abi::FUSE_GETATTR);
    // The buffer is longer than a header here; it is the stated length of 12, below 40, that puts
    // this in the same error kind as a truncated header.
    tiny.rec(abi::fuse_getattr_in{}).len(12);
    r = AnyRequest::try_from(tiny.bytes());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, RequestError::Kind::ShortReadHeader);

    // Bytes past len are ignored.
    Wire extra(abi::FUSE_LOOKUP);
    // The name takes two bytes with its NUL, so a length of 40 + 2 = 42 ends the request just
    // before "trailing", and the arguments come to exactly 2 bytes.
    extra.name("a").raw("trailing");
    extra.len(42);
    auto ok = AnyRequest::try_from(extra.bytes());
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->arguments().size(), 2u);
}

// Every case has a readable header, and the expected text comes from decoding the operation:
// either the opcode is unknown or its arguments do not fit what the records declare.
TEST(Parse, MalformedArgumentsAreRefused) {
    struct Case {
        const char* what;
        std::function<Wire()> make;
        const char* error;
    };
    // The declared size of 10 is sent once with 5 bytes of data and once with 12. Both are
    // refused, so the data must match the size exactly, not merely reach it.
    abi::fuse_write_in write{};
    write.size = 10;
    // Declares a 3-byte value; the case sends only the two bytes "xy" after the attribute name.
    abi::fuse_setxattr_in setx{};
    setx.size = 3;
    abi::fuse_ioctl_in ioc{};
    ioc.in_size = 64;
    // The flags field is 64 bits wide on the wire, and a bit above the low 32 is refused rather
    // than dropped by narrowing.
    abi::fuse_copy_file_range_in cfr{};
    cfr.flags = 1ull << 40;
    // Announces three entries, but the case below appends only two.
    abi::fuse_batch_forget_in bf{3, 0};
    // The lambdas capture the records above by reference and read them when make() runs in the
    // loop, so a record changed in between would alter its cases.
    std::vector<Case> cases = {
        {"opcode 7", [] { return Wire(7); }, "Unknown FUSE opcode (7)"},
        {"opcode 19", [] { return Wire(19); }, "Unknown FUSE opcode (19)"},
        {"opcode 48", [] { return Wire(48); }, "Unknown FUSE opcode (48)"},
        {"opcode 0", [] { return Wire(0); }, "Unknown FUSE opcode (0)"},
        {"lookup without NUL", [] { return std::move(Wire(abi::FUSE_LOOKUP).raw("abc")); }, "Insufficient argument data"},
        {"getattr without record", [] { return Wire(abi::FUSE_GETATTR); }, "Insufficient argument data"},
        {"rename missing new name",
         [] { return std::move(Wire(abi::FUSE_RENAME).rec(abi::fuse_rename_in{2}).name("a")); },
         "Insufficient argument data"},
        {"batch forget short",
         [&] {
             return std::move(Wire(abi::FUSE_BATCH_FORGET).rec(bf).rec(abi::fuse_forget_one{1, 1}).rec(abi::fuse_forget_one{2, 1}));
         },
         "Insufficient argument data"},
        {"write shorter than size", [&] { return std::move(Wire(abi::FUSE_WRITE).rec(write).raw("12345")); },
         "Insufficient argument data"},
        {"write longer than size", [&] { return std::move(Wire(abi::FUSE_WRITE).rec(write).raw("0123456789ab")); },
         "Insufficient argument data"},
        {"setxattr value size differs", [&] { return std::move(Wire(abi::FUSE_SETXATTR).rec(setx).name("user.a").raw("xy")); },
         "Insufficient argument data"},
        {"ioctl input past the end", [&] { return std::move(Wire(abi::FUSE_IOCTL).rec(ioc).raw("abc")); },
         "Insufficient argument data"},
        {"copy_file_range flags beyond 32 bits", [&] { return std::move(Wire(abi::FUSE_COPY_FILE_RANGE).rec(cfr)); },
         "Insufficient argument data"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.make()), c.error) << c.what;
}

// Checks accessors whose result depends on more than one raw field, mostly optional values that
// count only when a flag bit says so.
TEST(Parse, DerivedValues) {
    // CUSE_INIT parses; ordinals follow the opcode order.
    auto cuse = parse_ok(std::move(Wire(abi::CUSE_INIT).rec(abi::fuse_init_in{})));
    EXPECT_TRUE(std::holds_alternative<op::CuseInit>(cuse));
    // The index is the position in the variant, not the opcode: LOOKUP comes first at 0, and 45
    // alternatives precede CuseInit.
    EXPECT_EQ(cuse.index(), 45u);
    EXPECT_EQ(parse_ok(std::move(Wire(abi::FUSE_LOOKUP).name("x"))).index(), 0u);

    // A requested size of 0 asks how large the value is; from 1 upwards it is the caller's limit.
    // Both requests share one opcode, so size() has to tell them apart.
    abi::fuse_getxattr_in gx{};
    EXPECT_TRUE(std::get<op::GetXAttr>(parse_ok(std::move(Wire(abi::FUSE_GETXATTR).rec(gx).name("user.a")))).size().get_size);
    gx.size = 1;
    auto sized = std::get<op::GetXAttr>(parse_ok(std::move(Wire(abi::FUSE_GETXATTR).rec(gx).name("user.a")))).size();
    EXPECT_FALSE(sized.get_size);
    EXPECT_EQ(sized.size, 1u);

    // The owner is filled in from the start but is reported only once FUSE_READ_LOCKOWNER is set.
    // Without the flag, the 77 in the record must not leak out as an owner.
    abi::fuse_read_in rd{};
    rd.lock_owner = 77;
    EXPECT_FALSE(std::get<op::Read>(parse_ok(std::move(Wire(abi::FUSE_READ).rec(rd)))).lock_owner());
    rd.read_flags = abi::FUSE_READ_LOCKOWNER;
    EXPECT_EQ(std::get<op::Read>(parse_ok(std::move(Wire(abi::FUSE_READ).rec(rd)))).lock_owner()->value, 77u);

    // The two release flags are independent: FLUSH turns on flush() without revealing the owner,
    // and FLOCK_UNLOCK reveals the owner without a flush. RELEASEDIR decodes the same record by
    // the same rules.
    abi::fuse_release_in rel{};
    rel.lock_owner = 9;
    rel.release_flags = abi::FUSE_RELEASE_FLUSH;
    auto r1 = std::get<op::Release>(parse_ok(std::move(Wire(abi::FUSE_RELEASE).rec(rel))));
    EXPECT_TRUE(r1.flush());
    EXPECT_FALSE(r1.lock_owner());
    rel.release_flags = abi::FUSE_RELEASE_FLOCK_UNLOCK;
    auto r2 = std::get<op::ReleaseDir>(parse_ok(std::move(Wire(abi::FUSE_RELEASEDIR).rec(rel))));
    EXPECT_FALSE(r2.flush());
    EXPECT_EQ(r2.lock_owner()->value, 9u);

    // flags2 carries capability bits 32 to 63 and counts only when INIT_EXT is set in flags.
    // Without it the result is plain 0x21 and the 0x20 is ignored; with it, 0x20 moves up by 32
    // bits and INIT_EXT's own bit, 0x40000000, stays in the low half.
    abi::fuse_init_in init{};
    init.major = 7;
    init.minor = 40;
    init.flags = 0x21;
    init.flags2 = 0x20;
    EXPECT_EQ(std::get<op::Init>(parse_ok(std::move(Wire(abi::FUSE_INIT).rec(init)))).capabilities(), 0x21u);
    init.flags |= abi::init_flags::INIT_EXT;
    EXPECT_EQ(std::get<op::Init>(parse_ok(std::move(Wire(abi::FUSE_INIT).rec(init)))).capabilities(),
              0x40000021ull | (0x20ull << 32));

    abi::fuse_batch_forget_in bf{2, 0};
    auto forgets = std::get<op::BatchForget>(parse_ok(std::move(
        Wire(abi::FUSE_BATCH_FORGET).rec(bf).rec(abi::fuse_forget_one{5, 1}).rec(abi::fuse_forget_one{6, 2}))));
    ASSERT_EQ(forgets.nodes.size(), 2u);
    EXPECT_EQ(forgets.nodes[1].nodeid, 6u);

    abi::fuse_write_in wr{};
    wr.size = 3;
    auto write = std::get<op::Write>(parse_ok(std::move(Wire(abi::FUSE_WRITE).rec(wr).raw("abc"))));
    EXPECT_EQ(std::string(write.data.begin(), write.data.end()), "abc");

    // Two inodes are involved: the record names the existing file, 42, while the header's node, 7,
    // is the directory that receives the new name. Distinct numbers catch a swap.
    abi::fuse_link_in ln{42};
    auto link = std::get<op::Link>(parse_ok(std::move(Wire(abi::FUSE_LINK, 1, 7).rec(ln).name("new"))));
    EXPECT_EQ(link.inode_no().value, 42u);
    EXPECT_EQ(link.dest().dir.value, 7u);
}

// Only the bits in valid decide which attributes are present. The mode of 0644 stays in the record
// throughout, yet mode() is empty because FATTR_MODE is not set.
TEST(Parse, SetAttrFields) {
    abi::fuse_setattr_in sa{};
    sa.valid = abi::fattr::FATTR_ATIME | abi::fattr::FATTR_ATIME_NOW;
    sa.mode = 0644;
    auto a = std::get<op::SetAttr>(parse_ok(std::move(Wire(abi::FUSE_SETATTR).rec(sa))));
    ASSERT_TRUE(a.atime());
    EXPECT_TRUE(a.atime()->is_now());
    EXPECT_FALSE(a.mode() || a.uid() || a.gid() || a.size() || a.mtime() || a.ctime() || a.file_handle());

    sa.valid = abi::fattr::FATTR_CTIME;
    auto c = std::get<op::SetAttr>(parse_ok(std::move(Wire(abi::FUSE_SETATTR).rec(sa))));
    EXPECT_TRUE(c.ctime());
    EXPECT_FALSE(c.atime() || c.mtime() || c.mode());
    EXPECT_FALSE(c.kill_suidgid());

    // A truncate by a caller that may not keep the set-id bits.
    sa.valid = abi::fattr::FATTR_SIZE | abi::fattr::FATTR_KILL_SUIDGID;
    auto k = std::get<op::SetAttr>(parse_ok(std::move(Wire(abi::FUSE_SETATTR).rec(sa))));
    EXPECT_TRUE(k.kill_suidgid());
    EXPECT_TRUE(k.size());

    // The kernel's (-5 s, 0.3 s) is 4.7 s before the epoch.
    sa.valid = abi::fattr::FATTR_MTIME;
    sa.mtime = -5;
    sa.mtimensec = 300'000'000;
    auto m = std::get<op::SetAttr>(parse_ok(std::move(Wire(abi::FUSE_SETATTR).rec(sa))));
    EXPECT_EQ(m.mtime()->time.time_since_epoch(), std::chrono::milliseconds(-4700));
    // Far-off times saturate instead of overflowing.
    sa.mtime = std::numeric_limits<std::int64_t>::min() / 2;
    // mtimensec still holds the 0.3 s from the case above; the result must nevertheless be exactly
    // the earliest WallTime.
    auto far = std::get<op::SetAttr>(parse_ok(std::move(Wire(abi::FUSE_SETATTR).rec(sa))));
    EXPECT_EQ(far.mtime()->time, lodex::ll::WallTime::min());
}

// The seconds are rounded down, not towards zero: -1.25 s becomes -2 s plus 0.75 s. Truncation
// would give -1 s and a remainder of -0.25 s, which the unsigned nanoseconds cannot hold.
// Converting back must return the same time.
TEST(Parse, TimeToKernelKeepsNanosecondsPositive) {
    using namespace std::chrono;
    auto t = lodex::ll::WallTime(milliseconds(-1250));
    auto [s, ns] = lodex::ll::time_to_kernel(t);
    EXPECT_EQ(s, -2);
    EXPECT_EQ(ns, 750'000'000u);
    EXPECT_EQ(lodex::ll::time_from_kernel(s, ns), t);
}

// Pins the log text exactly. The request number is padded to three places but may grow wider, as
// 12345 does, and control characters in names are escaped so that a newline cannot split the line.
// The GETATTR case lacks its record, so its arguments do not parse and only the header part is
// printed.
TEST(RequestText, Forms) {
    struct Case {
        std::function<Wire()> make;
        const char* text;
    };
    abi::fuse_mkdir_in md{0755, 022};
    // A small mode shows the zero padding to three octal digits, 0o007.
    abi::fuse_mkdir_in md7{07, 0};
    abi::fuse_release_in rel{3, 0x8000, abi::FUSE_RELEASE_FLOCK_UNLOCK, 12};
    abi::fuse_batch_forget_in bf{1, 0};
    abi::fuse_setattr_in sa{};
    sa.valid = abi::fattr::FATTR_MODE | abi::fattr::FATTR_SIZE | abi::fattr::FATTR_MTIME | abi::fattr::FATTR_MTIME_NOW;
    // SETATTR prints the mode in decimal with the file type bits included: 0100000 is 32768 and
    // 0644 is 420, together 33188.
    sa.mode = 0100644;
    sa.size = 5;
    abi::fuse_getxattr_in gx{};
    // The record has no source inode; the "src ino 1" in the text is the header's node, which Wire
    // sets to 1 unless told otherwise.
    abi::fuse_copy_file_range_in cfr{1, 2, 3, 4, 5, 6, 0};
    std::vector<Case> cases = {
        {[] { return std::move(Wire(abi::FUSE_LOOKUP, 2, 1).name("a b")); },
         "FUSE(  2) ino 0x0000000000000001 LOOKUP name \"a b\""},
        {[] { return std::move(Wire(abi::FUSE_LOOKUP, 12345, 0xabc).name("x\ny")); },
         "FUSE(12345) ino 0x0000000000000abc LOOKUP name \"x\\ny\""},
        {[&] { return std::move(Wire(abi::FUSE_MKDIR, 3).rec(md).name("d")); },
         "FUSE(  3) ino 0x0000000000000001 MKDIR name \"d\", mode 0o755"},
        {[&] { return std::move(Wire(abi::FUSE_MKDIR, 3).rec(md7).name("d")); },
         "FUSE(  3) ino 0x0000000000000001 MKDIR name \"d\", mode 0o007"},
        {[] { return Wire(abi::FUSE_GETATTR, 4); }, "FUSE(  4) ino 0x0000000000000001"},
        {[&] { return std::move(Wire(abi::FUSE_RELEASE, 5).rec(rel)); },
         "FUSE(  5) ino 0x0000000000000001 RELEASE fh 3, flags 0x8000, flush false, lock owner 12"},
        {[&] { return std::move(Wire(abi::FUSE_BATCH_FORGET, 6).rec(bf).rec(abi::fuse_forget_one{9, 2})); },
         "FUSE(  6) ino 0x0000000000000001 BATCHFORGET nodes 9 (nlookup 2)"},
        {[&] { return std::move(Wire(abi::FUSE_SETATTR, 7).rec(sa)); },
         "FUSE(  7) ino 0x0000000000000001 SETATTR mode: 33188, uid: none, gid: none, size: 5, atime: none, "
         "mtime: now, ctime: none, file_handle: none, crtime: none, chgtime: none, bkuptime: none, flags: none"},
        {[&] { return std::move(Wire(abi::FUSE_GETXATTR, 8).rec(gx).name("user.k")); },
         "FUSE(  8) ino 0x0000000000000001 GETXATTR name \"user.k\", size 0 (size query)"},
        {[] { return std::move(Wire(abi::FUSE_RENAME, 9).rec(abi::fuse_rename_in{2}).name("a").name("b")); },
         "FUSE(  9) ino 0x0000000000000001 RENAME src \"a\" in 1, dest \"b\" in 2"},
        {[&] { return std::move(Wire(abi::FUSE_COPY_FILE_RANGE, 10).rec(cfr)); },
         "FUSE( 10) ino 0x0000000000000001 COPY_FILE_RANGE src ino 1 fh 1 offset 2, dest ino 3 fh 4 offset 5, len 6"},
    };
    for (const auto& c : cases) {
        // The request borrows the bytes, so the Wire needs a name that lives until to_string() is
        // done.
        auto w = c.make();
        auto req = AnyRequest::try_from(w.bytes());
        ASSERT_TRUE(req);
        EXPECT_EQ(req->to_string(), c.text);
    }
}

}  // namespace
