// File handles and the upload state: which process's flush uploads, when writes, fsync,
// flush and release upload, the local size cap, and failed uploads.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <thread>

#include "fs/holders.hpp"
#include "handles_fixture.hpp"

namespace orvek_fs_test {
namespace {

using orvek_fs::fs::handles::are_from_same_process;
using orvek_fs::fs::handles::get_tgid;
using orvek_fs::fs::handles::parse_tgid;

// The parser is tried on fixed text first, then the lookups on real tasks: this process, a running
// thread, an exited thread and an id that cannot exist.
TEST(ProcessIdentity, ThreadGroupsDecideWhatIsOneProcess) {
    struct Case {
        std::string status;
        std::optional<std::uint32_t> tgid;
    };
    // The first case has different Tgid and Pid values, so reading the wrong line would show. A
    // plus sign and a trailing carriage return are accepted, while a value that is missing or not
    // a number gives nullopt instead of 0.
    for (const auto& c : std::vector<Case>{
             {"Name:\tcat\nTgid:\t4242\nPid:\t4243\n", 4242},
             {"Tgid:\t+17\r\n", 17},
             {"Tgid:\tabc\n", std::nullopt},
             {"Tgid:\t\n", std::nullopt},
             {"Pid:\t1\n", std::nullopt},
         })
        EXPECT_EQ(parse_tgid(c.status), c.tgid) << c.status;

    const auto self = static_cast<std::uint32_t>(::getpid());
    EXPECT_EQ(get_tgid(self), self);
    std::uint32_t thread_id = 0;
    // Joining at once makes sure that the id is written and the thread is finished before the id
    // is compared below.
    std::thread([&] { thread_id = static_cast<std::uint32_t>(::syscall(SYS_gettid)); }).join();
    // The thread has exited by now; one that still runs is part of the process.
    std::atomic<bool> stop{false};
    // Zero means that the thread has not reported yet, as no thread has that id. The test waits
    // for another value before it compares.
    std::atomic<std::uint32_t> live_id{0};
    std::thread t([&] {
        live_id = static_cast<std::uint32_t>(::syscall(SYS_gettid));
        while (!stop) std::this_thread::sleep_for(1ms);
    });
    while (live_id == 0) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(are_from_same_process(live_id, self));
    // The thread loops until this is set, so it must come before the join. The check above is an
    // EXPECT, which does not return on failure, so the thread is joined either way.
    stop = true;
    t.join();
    EXPECT_FALSE(are_from_same_process(thread_id, self)) << "an exited task counts as another process";
    EXPECT_TRUE(are_from_same_process(999999999, 999999999)) << "equal ids need no /proc";
    // Linux never hands out ids this high (the limit is 4194304), so the lookup finds no task, and
    // an unknown task does not match a live one.
    EXPECT_FALSE(are_from_same_process(999999999, self));
}

// Who holds a file is read from /proc: the descriptors of a process, by inode and mount.
TEST(ProcessIdentity, ADescriptorIsHeldWhereProcNamesItsInodeOnTheMount) {
    namespace holders = orvek_fs::fs::holders;
    EXPECT_EQ(holders::field_number("pos:\t0\nflags:\t0100001\nmnt_id:\t45\nino:\t2\n", "ino"), 2u);
    EXPECT_EQ(holders::field_number("pos:\t0\nmnt_id:\t45\n", "mnt_id"), 45u);
    EXPECT_EQ(holders::field_number("mnt_id:\t45\n", "ino"), std::nullopt);
    // The whole field name has to match: `inode` begins with `ino` but is a different field.
    EXPECT_EQ(holders::field_number("inode:\t7\n", "ino"), std::nullopt);
    EXPECT_EQ(holders::field_number("Tgid:\tx\n", "Tgid"), std::nullopt);
    const std::string mountinfo =
        "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
        "45 27 0:40 / /tmp/m rw,nosuid,nodev - fuse orvek rw,user_id=0\n";
    // The first field of a line is the mount id and the third is the device as major:minor, so
    // mount 45 gives (0, 40).
    EXPECT_EQ(holders::mount_device(mountinfo, 45), std::make_optional(std::pair<std::uint32_t, std::uint32_t>(0, 40)));
    EXPECT_EQ(holders::mount_device(mountinfo, 27), std::make_optional(std::pair<std::uint32_t, std::uint32_t>(254, 0)));
    // Id 4 is a prefix of 45 and must not match it.
    EXPECT_EQ(holders::mount_device(mountinfo, 4), std::nullopt);

    const auto self = static_cast<std::uint32_t>(::getpid());
    const auto me = holders::process_of(self);
    ASSERT_TRUE(me.has_value());
    EXPECT_EQ(me->tgid, self);
    EXPECT_EQ(me->ppid, static_cast<std::uint32_t>(::getppid()));
    EXPECT_EQ(holders::process_of(999999999), std::nullopt);

    TempDir dir;
    const auto path = dir.path() / "held";
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    // Without a device number, the inode number alone decides.
    EXPECT_EQ(holders::holds(self, st.st_ino, std::nullopt), holders::Holding::yes);
    // Another mount's file of the same number is not this mount's.
    if (::major(st.st_dev) == 0) {
        // The last argument is the minor number of a device whose major is 0. With the right minor
        // the descriptor counts, and with the next one it does not, although the inode is the
        // same.
        EXPECT_EQ(holders::holds(self, st.st_ino, ::minor(st.st_dev)), holders::Holding::yes);
        EXPECT_EQ(holders::holds(self, st.st_ino, ::minor(st.st_dev) + 1), holders::Holding::no);
    } else {
        // The temporary directory is on a device with a nonzero major here, so no minor passed in
        // can match it.
        EXPECT_EQ(holders::holds(self, st.st_ino, 1), holders::Holding::no);
    }
    ::close(fd);
    // The file still exists at its path; only the descriptor is gone, and that is what counts. A
    // process that does not exist holds nothing, and asking about it is not an error.
    EXPECT_EQ(holders::holds(self, st.st_ino, std::nullopt), holders::Holding::no);
    EXPECT_EQ(holders::holds(999999999, st.st_ino, std::nullopt), holders::Holding::no);
}

class HandlesTest : public OpenTest {};

TEST_F(HandlesTest, WriteThenReadBack) {
    const auto f = create("f");
    auto fh = open(f, kWrOnly);
    ASSERT_EQ(write(fh, 0, "hello ").value(), 6u);
    ASSERT_TRUE(write(fh, 6, "world"));
    EXPECT_EQ(read(fh, 0, 64).value(), "hello world") << "a writer reads its own staging file";
    EXPECT_EQ(client->count(Op::PutObjectFromFile), 0u) << "nothing goes up before the close";
    ASSERT_TRUE(flush(fh));
    EXPECT_EQ(stored("f"), "hello world");
    ASSERT_TRUE(release(fh));
    EXPECT_EQ(staging_files(), 0u);

    // The staging file is gone by now, so this handle cannot be answered from it and shows what
    // was really uploaded.
    auto r = open(f, kRdOnly);
    EXPECT_EQ(read(r, 0, 64).value(), "hello world");
    ASSERT_TRUE(release(r));
}

TEST_F(HandlesTest, OnlyTheOpeningProcessUploadsAtFlush) {
    auto fh = open(create("f"), kWrOnly);
    ASSERT_TRUE(write(fh, 0, "data"));
    // A forked child that inherited the descriptor closes it first.
    int gate[2];
    // The pipe keeps the child alive: it blocks in its read until the parent writes a byte, so its
    // id belongs to a running process while the flush looks it up.
    ASSERT_EQ(::pipe(gate), 0);
    const pid_t child = ::fork();
    // The child must not return into the test runner, or it would run the remaining tests a second
    // time. `_exit` also skips the exit handlers and buffers copied from the parent.
    if (child == 0) {
        char c;
        (void)!::read(gate[0], &c, 1);
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    // A flush from another process reports success and leaves the upload to the opener.
    EXPECT_TRUE(flush(fh, static_cast<std::uint32_t>(child)));
    EXPECT_EQ(client->count(Op::PutObjectFromFile), 0u);
    EXPECT_NE(staged(fh), nullptr) << "still staged";
    (void)!::write(gate[1], "x", 1);
    ::waitpid(child, nullptr, 0);
    ::close(gate[0]);
    ::close(gate[1]);

    ASSERT_TRUE(flush(fh));
    EXPECT_EQ(stored("f"), "data");
    EXPECT_TRUE(std::holds_alternative<UploadState::Completed>(upload_state(fh)->v));
    // Written again after its upload, the handle takes the writer slot once more.
    ASSERT_TRUE(write(fh, 4, "more"));
    EXPECT_NE(staged(fh), nullptr);
    // There is no flush after the second write, so it is the release that uploads. Offset 4 is the
    // end of "data", which gives "datamore".
    ASSERT_TRUE(release(fh));
    EXPECT_EQ(stored("f"), "datamore");
}

TEST_F(HandlesTest, FsyncDefersTheUploadAndCleanFilesWaitForRelease) {
    // Created, synced, flushed: uploaded at the flush although nothing was written since.
    auto a = open(create("a"), kWrOnly);
    // Nothing has been written, so it is the fsync that makes the next flush upload; the handle of
    // `b` below skips it and its flush uploads nothing.
    ASSERT_TRUE(fsync(a));
    EXPECT_TRUE(staged(a)->is_synced());
    EXPECT_EQ(client->count(Op::PutObjectFromFile), 0u) << "fsync never uploads";
    ASSERT_TRUE(flush(a));
    EXPECT_EQ(stored("a"), "");
    ASSERT_TRUE(release(a));

    // Created and closed without a write: the empty object appears at release.
    auto b = open(create("b"), kWrOnly);
    ASSERT_TRUE(flush(b));
    EXPECT_FALSE(client->contains("b"));
    ASSERT_TRUE(release(b));
    EXPECT_EQ(stored("b"), "");

    // An existing object opened for writing and closed untouched is not uploaded at all.
    client->add_object("c", "old");
    const auto c_ino = ino("c");
    // The uploads of `a` and `b` are already recorded. Clearing them after the lookup leaves only
    // the requests of this open, flush and release to be counted.
    client->clear_requests();
    auto c = open(c_ino, kWrOnly);
    ASSERT_TRUE(flush(c));
    ASSERT_TRUE(release(c));
    EXPECT_EQ(client->count(Op::PutObjectFromFile), 0u);
    EXPECT_EQ(client->count(Op::GetObject), 0u);
    EXPECT_EQ(stored("c"), "old");
}

TEST_F(HandlesTest, TheLocalSizeCapRefusesAWriteButNotTheHandle) {
    // The cap is 262144 bytes and the first write brings 524288, so it cannot fit however empty
    // the cache is.
    make_fs(true, 256 * 1024);
    auto fh = open(create("f"), kWrOnly);
    auto big = write(fh, 0, std::string(512 * 1024, 'x'));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().to_errno(), ENOSPC);
    EXPECT_EQ(big.error().message(), "no room under the local directory's size cap for key f (bucket: test-bucket)");
    ASSERT_NE(staged(fh), nullptr) << "the handle stays writable";
    // This write starts at 0 again, and the stored object is exactly "small", so the refused write
    // left nothing behind.
    ASSERT_TRUE(write(fh, 0, "small"));
    ASSERT_TRUE(flush(fh));
    EXPECT_EQ(stored("f"), "small");
    ASSERT_TRUE(release(fh));
}

TEST_F(HandlesTest, AnUploadThatFailsForGoodReachesTheWriterAndKeepsItsBytesUntilRelease) {
    const auto f = create("f");
    auto fh = open(f, kRdWr | kTrunc);
    ASSERT_TRUE(write(fh, 0, "precious"));
    orvek_client::ClientErrorMetadata forbidden;
    forbidden.http_code = 403;
    // One failure is enough, because a 403 is not tried again.
    client->fail_next(Op::PutObjectFromFile, 1, orvek_client::S3RequestError::response_error(forbidden));
    auto flushed = flush(fh);
    ASSERT_FALSE(flushed);
    EXPECT_EQ(flushed.error().to_errno(), EIO);

    // This points into the handle's own state, so it must not be used after the release. The path
    // below is a copy and can be checked afterwards.
    const auto* state = upload_state(fh);
    const auto* failed = std::get_if<UploadState::Failed>(&state->v);
    ASSERT_NE(failed, nullptr);
    ASSERT_NE(failed->retained, nullptr);
    const auto path = failed->retained->staging_path();
    EXPECT_TRUE(std::filesystem::exists(path)) << "the staged bytes are still there";
    auto reread = read(fh, 0, 64);
    ASSERT_FALSE(reread) << "a failed writer is not open for reads";
    EXPECT_EQ(reread.error().to_errno(), EBADF);
    EXPECT_EQ(reread.error().message(), "file handle is not open for reads");
    // The calls run in the order listed, and each gets the abort error again; none of them starts
    // a new upload or clears the failure.
    for (auto r : {write(fh, 8, "x").error(), fsync(fh).error(), flush(fh).error()}) {
        EXPECT_EQ(r.to_errno(), EIO);
        EXPECT_NE(r.message().find("upload already aborted for key"), std::string::npos) << r.message();
    }
    // The flush has already reported the failure, so the release succeeds. The handle for `g`
    // below has no flush, and there the release has to report it.
    ASSERT_TRUE(release(fh));
    EXPECT_FALSE(std::filesystem::exists(path)) << "the handle's release lets them go";
    EXPECT_FALSE(client->contains("f"));

    // Without a flush by the writer, the failure comes back from the release. (The file above
    // never reached the store, so it is gone with its writer.)
    auto again = open(create("g"), kWrOnly | kTrunc);
    ASSERT_TRUE(write(again, 0, "second"));
    client->fail_next(Op::PutObjectFromFile, 1, orvek_client::S3RequestError::response_error(forbidden));
    auto released = release(again);
    ASSERT_FALSE(released);
    EXPECT_EQ(released.error().to_errno(), EIO);
}

TEST_F(HandlesTest, EveryHandleIsCountedByItsKind) {
    client->add_object("o", "old");
    const auto o = ino("o");
    auto r = open(o, kRdOnly);
    auto w = open(create("w"), kWrOnly);
    // A file that was created but never stored has no object to stream from, so its reader is
    // counted under a kind of its own.
    auto e = open(create("e"), kRdOnly);
    EXPECT_EQ(gauge("read"), 1.0);
    EXPECT_EQ(gauge("write"), 1.0);
    EXPECT_EQ(gauge("empty_read"), 1.0);
    for (auto fh : {r, w, e}) ASSERT_TRUE(release(fh));
    EXPECT_EQ(gauge("read") + gauge("write") + gauge("empty_read"), 0.0);
}

TEST_F(HandlesTest, AReaderThatStartsWritingCountsAsAWriterOnly) {
    client->add_object("o", "old bytes");
    const struct {
        const char* name;
        std::uint64_t ino;
        const char* opened_as;
    } cases[] = {
        {"object in the store", ino("o"), "read"},
        {"file not stored yet", create("n"), "empty_read"},
    };
    // One handle is open at a time, so the gauges show this case alone. If the first write added a
    // writer without taking the reader away, the reader's gauge would still be 1.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fh = open(c.ino, kRdWr);
        EXPECT_EQ(gauge(c.opened_as), 1.0);
        ASSERT_TRUE(write(fh, 0, "new"));
        EXPECT_EQ(gauge(c.opened_as), 0.0);
        EXPECT_EQ(gauge("write"), 1.0);
        ASSERT_TRUE(flush(fh));
        ASSERT_TRUE(release(fh));
        EXPECT_EQ(gauge("read") + gauge("write") + gauge("empty_read"), 0.0);
    }
}

TEST_F(HandlesTest, AWriterWhoseBackfillKeepsFailingAnswersEioFromThenOn) {
    const std::string old = pattern(4096);
    client->add_object("o", old);
    auto fh = open(ino("o"), kWrOnly);
    // A write past the written prefix needs the old bytes, and the store keeps failing.
    orvek_client::ClientErrorMetadata unavailable;
    unavailable.http_code = 503;
    // The three failures are all used up by the first write, as the count below shows. A fourth
    // request would succeed, so any later attempt would change the results.
    client->fail_next(Op::GetObject, 3, orvek_client::S3RequestError::response_error(unavailable));
    // Nothing has been written yet, so bytes 0 to 99 have to come from the old object.
    auto first = write(fh, 100, "x");
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().to_errno(), EIO) << "the handle cannot recover: no retry on EAGAIN";
    EXPECT_EQ(client->count(Op::GetObject), 3u);
    // A write at 0 leaves no gap in front of it, yet it fails as well: the error belongs to the
    // handle, not to the offset.
    auto again = write(fh, 0, "y");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_errno(), EIO);
    auto flushed = flush(fh);
    ASSERT_FALSE(flushed);
    EXPECT_EQ(flushed.error().to_errno(), EIO);
    EXPECT_EQ(client->count(Op::GetObject), 3u) << "nothing more is tried";
    // The release succeeds and uploads nothing, so the old object stays whole.
    ASSERT_TRUE(release(fh));
    EXPECT_EQ(stored("o"), old);
}

TEST_F(HandlesTest, StagingHoldsTakeRoomUnderTheCapAndGiveItBack) {
    using orvek_fs::fs::handles::StagingHold;
    // The result has two levels: the outer one tells whether the request was granted, the inner
    // one whether anything is held. With no cache, or with zero bytes, it is granted but holds
    // nothing.
    EXPECT_FALSE(*drive(StagingHold::take(nullptr, 100)));
    make_fs(true, 1000);
    EXPECT_FALSE(*drive(StagingHold::take(cache, 0)));
    {
        auto hold = drive(StagingHold::take(cache, 600));
        ASSERT_TRUE(hold && *hold);
        EXPECT_EQ(cache->budget()->usage().staged, 600u);
        // 600 bytes are already held, and another 600 would make 1200 against a cap of 1000, so
        // the outer level is empty this time.
        EXPECT_FALSE(drive(StagingHold::take(cache, 600))) << "no room";
    }
    // Leaving the block gives the 600 bytes back, and a usage of 0 shows that the refused request
    // had reserved nothing.
    EXPECT_EQ(cache->budget()->usage().staged, 0u);
}

}  // namespace
}  // namespace orvek_fs_test
