// The file data path driven through the filesystem's own operations: create, write, flush,
// release and read back; readers that keep reading across rename, replacement and unlink;
// truncation racing a writer's close; errno of operations on released handles; two writers of
// one file, O_APPEND writes and fsync through a handle joined to another writer.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "filesystem_fixture.hpp"
#include "fs/handles.hpp"

namespace orvek_fs_test {
namespace {

using orvek_base::Bytes;
using orvek_fs::fs::OpenFlags;

class FilesTest : public FilesystemTest {
protected:
    const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());

    std::uint64_t create(const std::string& name) {
        auto e = run(fs->create_node_as(kRoot, name, S_IFREG | 0644, 0, 0, std::nullopt));
        EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().to_string());
        return e ? e->attr.ino : 0;
    }
    std::uint64_t open(std::uint64_t ino, int flags) {
        auto o = run(fs->open(ino, OpenFlags{flags}, pid));
        EXPECT_TRUE(o.has_value()) << (o ? "" : o.error().to_string());
        return o ? o->fh : 0;
    }
    void write(std::uint64_t ino, std::uint64_t fh, std::int64_t offset, std::string_view text) {
        auto n = run(fs->write(ino, fh, offset, Bytes::copy_from(text), 0, 0, std::nullopt));
        ASSERT_TRUE(n.has_value()) << n.error().to_string();
        EXPECT_EQ(*n, text.size());
    }
    void close(std::uint64_t ino, std::uint64_t fh) {
        auto flushed = run(fs->flush(ino, fh, 0, pid));
        EXPECT_TRUE(flushed.has_value()) << (flushed ? "" : flushed.error().to_string());
        auto released = run(fs->release(ino, fh, 0, std::nullopt, true));
        EXPECT_TRUE(released.has_value()) << (released ? "" : released.error().to_string());
    }
    std::string stored(const std::string& key) {
        auto object = client->object(key);
        return object ? object->data.to_string() : std::string("<absent>");
    }
    struct Writers {
        std::uint64_t ino = 0;
        std::uint64_t writer = 0;
        std::uint64_t joined = 0;
    };
    // A new file whose writer wrote "aaaa", and a second handle opened for writing that wrote
    // "bb" after it through the writer's staging file.
    Writers joined_writers(const std::string& name) {
        Writers w;
        w.ino = create(name);
        w.writer = open(w.ino, O_WRONLY);
        w.joined = open(w.ino, O_WRONLY);
        write(w.ino, w.writer, 0, "aaaa");
        write(w.ino, w.joined, 4, "bb");
        return w;
    }
    // Keys under the lost-and-found prefix.
    std::vector<std::string> lost_and_found() const {
        std::vector<std::string> out;
        for (auto& key : client->keys())
            if (key.starts_with(".orvek-lostfound/")) out.push_back(key);
        return out;
    }
    // Runs `task` on the filesystem's run time without waiting for it.
    template <typename T>
    std::future<T> start(asio::awaitable<T> task) {
        return asio::co_spawn(group.executor(), std::move(task), asio::use_future);
    }
    // A close of `fh` by process `closer` that waits: it has not ended 200 ms on, nor once
    // `meanwhile` ran. It ends with EINTR when its request gives way: for the opening process,
    // at its caller's death; for another (pid 0 is no process), at its interrupt.
    void close_waits_until_it_gives_way(std::uint64_t ino, std::uint64_t fh, std::uint32_t closer,
                                        const std::function<void()>& meanwhile = {}) {
        std::stop_source request;
        auto closing = closer == pid ? start(fs->flush(ino, fh, 0, closer, request.get_token()))
                                     : start(fs->flush(ino, fh, 0, closer, {}, request.get_token()));
        EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << "the close waits";
        if (meanwhile) meanwhile();
        request.request_stop();
        ASSERT_EQ(closing.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the close never ended";
        EXPECT_EQ(errno_of(closing.get()), EINTR);
    }
};

TEST_F(FilesTest, AWrittenFileIsStoredWithItsMetadataAndReadsBack) {
    const auto ino = create("a.txt");
    const auto fh = open(ino, O_WRONLY);
    write(ino, fh, 0, "hello ");
    write(ino, fh, 6, "world");
    close(ino, fh);

    auto object = client->object("a.txt");
    ASSERT_TRUE(object.has_value());
    EXPECT_EQ(object->data.to_string(), "hello world");
    EXPECT_TRUE(object->user_metadata.contains("orvek-mode")) << "the mode travels with the object";

    auto attr = run(fs->getattr(ino));
    ASSERT_TRUE(attr.has_value());
    EXPECT_EQ(attr->attr.size, 11u);
    EXPECT_EQ(list(kRoot).back(), ".orvek");
    auto names = list(kRoot);
    EXPECT_NE(std::find(names.begin(), names.end(), "a.txt"), names.end());

    const auto reader = open(ino, O_RDONLY);
    EXPECT_EQ(read_all(ino, reader, 4), "hello world");
    EXPECT_TRUE(run(fs->release(ino, reader, 0, std::nullopt, false)).has_value());
    EXPECT_EQ(metrics->gauge("fs.current_handles", {{"type", "write"}}), 0.0);
}

TEST_F(FilesTest, ACreatedFileClosedUnwrittenExistsEmpty) {
    const auto ino = create("empty");
    const auto fh = open(ino, O_RDWR);
    EXPECT_FALSE(client->object("empty").has_value());
    close(ino, fh);
    EXPECT_EQ(stored("empty"), "");
}

TEST_F(FilesTest, AFlushByAnotherProcessUploadsNothingUntilRelease) {
    const auto ino = create("late.txt");
    const auto fh = open(ino, O_WRONLY);
    write(ino, fh, 0, "data");
    // Pid 0 is no process: not the opener.
    EXPECT_TRUE(run(fs->flush(ino, fh, 0, 0)).has_value());
    EXPECT_FALSE(client->object("late.txt").has_value());
    EXPECT_TRUE(run(fs->release(ino, fh, 0, std::nullopt, true)).has_value());
    EXPECT_EQ(stored("late.txt"), "data");
}

TEST_F(FilesTest, AnotherHandleReadsTheWritersStagedBytes) {
    const auto ino = create("live.txt");
    const auto writer = open(ino, O_WRONLY);
    write(ino, writer, 0, "not yet uploaded");
    const auto reader = open(ino, O_RDONLY);
    EXPECT_EQ(read_all(ino, reader), "not yet uploaded");
    EXPECT_TRUE(run(fs->release(ino, reader, 0, std::nullopt, false)).has_value());
    close(ino, writer);
}

TEST_F(FilesTest, AReaderKeepsItsVersionAcrossRenameOverAndUnlink) {
    client->add_object("r.txt", "original content");
    client->add_object("w.txt", "replacement");
    const auto ino = ino_of(kRoot, "r.txt");
    const auto fh = open(ino, O_RDONLY);
    auto first = run(fs->read(ino, fh, 0, 9, 0, std::nullopt));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->to_string(), "original ");

    ASSERT_TRUE(run(fs->rename(kRoot, "w.txt", kRoot, "r.txt", {})).has_value());
    EXPECT_EQ(stored("r.txt"), "replacement");
    auto after_rename = run(fs->read(ino, fh, 9, 64, 0, std::nullopt));
    ASSERT_TRUE(after_rename.has_value()) << after_rename.error().to_string();
    EXPECT_EQ(after_rename->to_string(), "content");

    ASSERT_TRUE(run(fs->unlink(kRoot, "r.txt")).has_value());
    EXPECT_FALSE(client->object("r.txt").has_value());
    EXPECT_EQ(read_all(ino, fh), "original content");
    EXPECT_TRUE(run(fs->release(ino, fh, 0, std::nullopt, false)).has_value());
}

TEST_F(FilesTest, AReaderOfAnUnlinkedFileKeepsReading) {
    client->add_object("gone.txt", "still readable");
    const auto ino = ino_of(kRoot, "gone.txt");
    const auto fh = open(ino, O_RDONLY);
    ASSERT_TRUE(run(fs->unlink(kRoot, "gone.txt")).has_value());
    EXPECT_FALSE(client->object("gone.txt").has_value());
    EXPECT_EQ(read_all(ino, fh), "still readable");
    EXPECT_TRUE(run(fs->release(ino, fh, 0, std::nullopt, false)).has_value());
}

// An open keeps the version it opened when another client replaces the object: a read that
// meets the newer version fails (ESTALE) rather than go on in it, as the mount holds no copy of
// the old one here. An open of the name made afterwards reads the new version.
TEST_F(FilesTest, AReaderOfAnObjectReplacedInTheStoreNeverReadsTheNewVersion) {
    client->add_object("v.txt", "version one");
    const auto ino = ino_of(kRoot, "v.txt");
    const auto fh = open(ino, O_RDONLY);
    client->add_object("v.txt", "version two!");
    auto old = run(fs->read(ino, fh, 0, 64, 0, std::nullopt));
    EXPECT_EQ(errno_of(old), ESTALE) << (old ? old->to_string() : "");
    clock->advance(11s);
    const auto now = ino_of(kRoot, "v.txt");
    EXPECT_NE(now, ino);
    const auto fresh = open(now, O_RDONLY);
    EXPECT_EQ(read_all(now, fresh), "version two!");
    EXPECT_TRUE(run(fs->release(now, fresh, 0, std::nullopt, false)).has_value());
    EXPECT_TRUE(run(fs->release(ino, fh, 0, std::nullopt, false)).has_value());
}

// A read whose GET is still out when a rename replaces its file: the GET meets the replaced
// object, and the read must go on in the object moved aside for the handle, not in the file
// that now has the name.
TEST_F(FilesTest, AReadRacingARenameOverItsFileReturnsTheOldBytes) {
    client->add_object("r.txt", "original content");
    client->add_object("w.txt", "replacement");
    const auto ino = ino_of(kRoot, "r.txt");
    const auto fh = open(ino, O_RDONLY);
    auto gate = client->pause(Op::GetObject);
    auto reading = start(fs->read(ino, fh, 0, 64, 0, std::nullopt));
    for (int i = 0; i < 2000 && gate->waiting() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(gate->waiting(), 1u) << "the read's GET is held";
    ASSERT_TRUE(run(fs->rename(kRoot, "w.txt", kRoot, "r.txt", {})).has_value());
    gate->open();
    ASSERT_EQ(reading.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto bytes = reading.get();
    ASSERT_TRUE(bytes.has_value()) << bytes.error().to_string();
    EXPECT_EQ(bytes->to_string(), "original content");
    EXPECT_EQ(read_all(ino, fh), "original content");
    EXPECT_TRUE(run(fs->release(ino, fh, 0, std::nullopt, false)).has_value());
    EXPECT_EQ(stored("r.txt"), "replacement");
}

// A moved-aside object is deleted with the last reference to it, whichever way that goes: the
// release of the last reader, a release the inode layer refuses (the inode was forgotten), or
// a write that turns the last reader into the file's writer.
TEST_F(FilesTest, AMovedAsideObjectGoesWithItsLastReader) {
    enum class Last { Release, ReleaseOfAForgottenInode, Write };
    struct Case {
        Last last;
        bool replaced;  // by a rename over it, else unlinked
        const char* what;
    };
    const Case cases[] = {{Last::Release, true, "release"},
                          {Last::ReleaseOfAForgottenInode, true, "release of a forgotten inode"},
                          {Last::Write, false, "write"}};
    for (const auto& [last, replaced, what] : cases) {
        SCOPED_TRACE(what);
        const std::string name = fmt::format("kept-{}.txt", static_cast<int>(last));
        client->add_object(name, "original content");
        client->add_object("new.txt", "replacement");
        const auto ino = ino_of(kRoot, name);
        const auto first = open(ino, O_RDONLY);
        const auto second = open(ino, O_RDWR);
        if (replaced) {
            ASSERT_TRUE(run(fs->rename(kRoot, "new.txt", kRoot, name, {})).has_value());
        } else {
            ASSERT_TRUE(run(fs->unlink(kRoot, name)).has_value());
        }
        ASSERT_EQ(lost_and_found().size(), 1u) << "the old object is moved aside for its readers";
        EXPECT_EQ(read_all(ino, first), "original content");
        EXPECT_TRUE(run(fs->release(ino, first, 0, std::nullopt, false)).has_value());
        EXPECT_EQ(lost_and_found().size(), 1u) << "the other reader still holds it";
        switch (last) {
            case Last::Release:
                EXPECT_TRUE(run(fs->release(ino, second, 0, std::nullopt, false)).has_value());
                break;
            case Last::ReleaseOfAForgottenInode:
                run(fs->forget(ino, 1));
                (void)run(fs->release(ino, second, 0, std::nullopt, false));
                EXPECT_FALSE(Core::file_handle(*fs, second).has_value());
                break;
            case Last::Write:
                (void)run(fs->write(ino, second, 0, Bytes::copy_from("x"), 0, 0, std::nullopt));
                EXPECT_TRUE(lost_and_found().empty()) << "the writer gave it up";
                (void)run(fs->release(ino, second, 0, std::nullopt, false));
                break;
        }
        EXPECT_TRUE(lost_and_found().empty()) << fmt::format("{}", fmt::join(lost_and_found(), ", "));
        EXPECT_EQ(stored(name), replaced ? "replacement" : "<absent>");
    }
}

// What an open wrote over a version another client replaced is kept for a person: the start-up
// sweep of a later mount, a day and more on, leaves it, and takes what a mount moved aside for a
// reader it served no longer.
TEST_F(FilesTest, BytesKeptAsideOutliveTheSweepOfALaterMount) {
    client->add_object("read.txt", "being read");
    const auto read_ino = ino_of(kRoot, "read.txt");
    const auto reader = open(read_ino, O_RDONLY);
    ASSERT_TRUE(run(fs->unlink(kRoot, "read.txt")).has_value());
    const auto moved = lost_and_found();
    ASSERT_EQ(moved.size(), 1u);

    client->add_object("f", "old");
    const auto ino = ino_of(kRoot, "f");
    const auto rw = open(ino, O_RDWR);
    client->add_object("f", "theirs");
    clock->advance(11s);
    ASSERT_NE(ino_of(kRoot, "f"), ino) << "the name takes the other client's version";
    write(ino, rw, 0, "mine");
    close(ino, rw);
    EXPECT_EQ(stored("f"), "theirs");
    auto kept = lost_and_found();
    std::erase(kept, moved[0]);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(stored(kept[0]), "mine");

    // This mount ended with the reader open; the next one starts a day and an hour later.
    clock->advance(25h);
    auto later = make_fs();
    lodex::KernelConfig config(0, 128 * 1024);
    ASSERT_TRUE(run(later->init(config)).has_value());
    for (int i = 0; i < 1000 && logs->find("removed orphans left by an earlier mount").empty(); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(logs->find("removed orphans left by an earlier mount").size(), 1u) << "the sweep ran";
    EXPECT_FALSE(client->contains(moved[0])) << "what was moved aside goes";
    EXPECT_EQ(stored(kept[0]), "mine") << "what was kept stays";
    (void)run(fs->release(read_ino, reader, 0, std::nullopt, false));
}

// A flushed writer keeps the writer slot until its release, which needs the inode's operation
// lock; a truncate through another read-write handle meanwhile is refused the slot (EBUSY) and
// must let the release through instead of retrying under the lock.
TEST_F(FilesTest, TruncateRacingAWritersCloseEndsInBothOrders) {
    for (const bool release_first : {false, true}) {
        SCOPED_TRACE(release_first ? "release first" : "truncate first");
        const std::string name = release_first ? "race-b.txt" : "race-a.txt";
        const auto ino = create(name);
        const auto rdwr = open(ino, O_RDWR);
        const auto writer = open(ino, O_WRONLY);
        write(ino, writer, 0, "0123456789");
        ASSERT_TRUE(run(fs->flush(ino, writer, 0, pid)).has_value());

        std::future<orvek_fs::fs::FsResult<void>> released;
        if (release_first) released = start(fs->release(ino, writer, 0, std::nullopt, true));
        auto truncated = start(fs->setattr(ino, std::nullopt, std::nullopt, 4, std::nullopt, std::nullopt, std::nullopt,
                                           std::nullopt, rdwr));
        if (!release_first) released = start(fs->release(ino, writer, 0, std::nullopt, true));

        ASSERT_EQ(truncated.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "truncate never ended";
        ASSERT_EQ(released.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "release never ended";
        auto attr = truncated.get();
        ASSERT_TRUE(attr.has_value()) << attr.error().to_string();
        EXPECT_EQ(attr->attr.size, 4u);
        EXPECT_TRUE(released.get().has_value());
        close(ino, rdwr);
        EXPECT_EQ(stored(name), "0123");
    }
}

TEST_F(FilesTest, OperationsOnAReleasedHandleFailWithEbadf) {
    client->add_object("x.txt", "x");
    const auto ino = ino_of(kRoot, "x.txt");
    const auto fh = open(ino, O_RDONLY);
    ASSERT_TRUE(run(fs->release(ino, fh, 0, std::nullopt, false)).has_value());
    EXPECT_EQ(errno_of(run(fs->read(ino, fh, 0, 1, 0, std::nullopt))), EBADF);
    EXPECT_EQ(errno_of(run(fs->write(ino, fh, 0, Bytes::copy_from("y"), 0, 0, std::nullopt))), EBADF);
    EXPECT_EQ(errno_of(run(fs->flush(ino, fh, 0, pid))), EBADF);
    EXPECT_EQ(errno_of(run(fs->fsync(ino, fh, false))), EBADF);
    EXPECT_EQ(errno_of(run(fs->release(ino, fh, 0, std::nullopt, false))), EBADF);

    const auto reader = open(ino, O_RDONLY);
    auto refused = run(fs->write(ino, reader, 0, Bytes::copy_from("y"), 0, 0, std::nullopt));
    EXPECT_EQ(errno_of(refused), EBADF);
    EXPECT_EQ(refused.error().message(), "file handle is not open for writes");
    EXPECT_TRUE(run(fs->release(ino, reader, 0, std::nullopt, false)).has_value());
}

// ---- Writers of one file ---------------------------------------------------------------------

// A second open for writing while another handle is the file's writer writes into that
// writer's staging file and joins it: whichever of the two closes first, what both wrote is
// stored, and the one left open can write on.
TEST_F(FilesTest, JoinedWritersStoreWhatBothWrote) {
    struct Case {
        const char* name;
        bool writer_closes_first;
        bool last_writes_on;  // the handle closed last writes "cc" at 6 first
    };
    const std::vector<Case> cases{
        {"writer closes first, the joined handle writes on", true, true},
        {"writer closes first, the joined handle only closes", true, false},
        {"joined handle closes first, the writer writes on", false, true},
        {"joined handle closes first, the writer only closes", false, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string name = "joined-" + std::to_string(i);
        const auto [ino, writer, joined] = joined_writers(name);
        EXPECT_EQ(stored(name), "<absent>");

        const auto first = c.writer_closes_first ? writer : joined;
        const auto last = c.writer_closes_first ? joined : writer;
        close(ino, first);
        EXPECT_EQ(stored(name), "aaaabb");
        if (c.last_writes_on) write(ino, last, 6, "cc");
        close(ino, last);
        const std::string expected = c.last_writes_on ? "aaaabbcc" : "aaaabb";
        EXPECT_EQ(stored(name), expected);
        EXPECT_EQ(run(fs->getattr(ino))->attr.size, expected.size());
    }
    EXPECT_EQ(metrics->gauge("fs.current_handles", {{"type", "write"}}), 0.0);
}

// A writer flushed by its own process (a duplicated descriptor closed) stays open; another
// handle's write must not wait for its release.
TEST_F(FilesTest, AWriteBesideAFlushedWriterGoesOnTheStoredFile) {
    const auto ino = create("flushed.txt");
    const auto writer = open(ino, O_WRONLY);
    const auto second = open(ino, O_WRONLY);
    write(ino, writer, 0, "aaaa");
    ASSERT_TRUE(run(fs->flush(ino, writer, 0, pid)).has_value());
    EXPECT_EQ(stored("flushed.txt"), "aaaa");

    auto written = start(fs->write(ino, second, 4, Bytes::copy_from("bb"), 0, 0, std::nullopt));
    ASSERT_EQ(written.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the write waits for a release";
    ASSERT_TRUE(written.get().has_value());
    close(ino, second);
    EXPECT_EQ(stored("flushed.txt"), "aaaabb");
    write(ino, writer, 6, "cc");
    close(ino, writer);
    EXPECT_EQ(stored("flushed.txt"), "aaaabbcc");
}

// Writes and truncations that find another handle holding the writer slot try again after a
// pause of 1 ms that doubles up to 50 ms, so that a long wait keeps no thread busy.
TEST_F(FilesTest, RetriesForTheWriterSlotPauseLongerEachTime) {
    orvek_fs::fs::WriterSlotBackoff backoff;
    const auto begun = std::chrono::steady_clock::now();
    for (int i = 0; i < 8; ++i) run(backoff.pause());
    EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(1 + 2 + 4 + 8 + 16 + 32 + 50 + 50));
}

// A close that finds its handle's upload running, started at the next open after a close that
// wrote nothing past its truncation and left by that open's interrupt, waits for it without the
// inode: the inode's other calls go on meanwhile. A close by another process gives way to its
// request's interrupt; the upload goes on and stores the file.
TEST_F(FilesTest, ACloseWaitingForItsHandlesUploadLeavesTheInodeFree) {
    client->add_object("lazy.txt", "before");
    const auto ino = ino_of(kRoot, "lazy.txt");
    const auto writer = open(ino, O_WRONLY | O_TRUNC);
    ASSERT_TRUE(run(fs->flush(ino, writer, 0, pid)).has_value());
    auto gate = client->pause(Op::PutObjectFromFile);
    std::stop_source open_request;
    auto opening = start(fs->open(ino, OpenFlags{O_RDONLY}, pid, open_request.get_token()));
    for (int i = 0; i < 2000 && gate->waiting() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(gate->waiting(), 1u) << "the open started the upload";
    open_request.request_stop();
    ASSERT_EQ(opening.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the open never ended";
    EXPECT_EQ(errno_of(opening.get()), EINTR);

    // The inode's other calls go on meanwhile.
    std::future<bool> taken;
    close_waits_until_it_gives_way(ino, writer, 0, [&] {
        const auto take_inode = [](orvek_fs::fs::S3Filesystem& filesystem, std::uint64_t node) -> asio::awaitable<bool> {
            (void)co_await filesystem.lock_inode(node);
            co_return true;
        };
        taken = start(take_inode(*fs, ino));
        EXPECT_EQ(taken.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the close holds the inode";
    });
    gate->open();
    ASSERT_EQ(taken.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(run(fs->release(ino, writer, 0, std::nullopt, true)).has_value());
    EXPECT_EQ(stored("lazy.txt"), "");
}

// A write that waits for another handle's writer ends with EINTR once its request is
// interrupted: while that writer's close uploads, and while the slot stays taken; so does a
// close that waits for that upload, and another process's close of the uploading handle. A
// slot that nothing on the inode is about to free ends the wait with EBUSY after a bound.
TEST_F(FilesTest, AWriteWaitingForAnotherWriterEndsOnInterruptOrAfterABound) {
    const auto ino = create("held.txt");
    const auto writer = open(ino, O_WRONLY);
    const auto second = open(ino, O_WRONLY);
    write(ino, writer, 0, "aaaa");
    const auto interrupted_write = [&](std::uint64_t file, std::uint64_t fh) {
        std::stop_source request;
        auto waiting = start(fs->write(file, fh, 4, Bytes::copy_from("bb"), 0, 0, std::nullopt, request.get_token()));
        EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << "the write waits";
        request.request_stop();
        ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the write never ended";
        EXPECT_EQ(errno_of(waiting.get()), EINTR);
    };

    // The writer's close holds its staging file while the upload is out.
    auto gate = client->pause(Op::PutObjectFromFile);
    auto closing = start(fs->flush(ino, writer, 0, pid));
    for (int i = 0; i < 2000 && gate->waiting() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(gate->waiting(), 1u) << "the close's upload is held";
    interrupted_write(ino, second);
    // The other handle's close waits for it the same way, and gives way the same way; so does
    // another process's close of the uploading handle (a forked child's), which has no upload
    // of its own to report, at its request's interrupt.
    close_waits_until_it_gives_way(ino, second, pid);
    close_waits_until_it_gives_way(ino, writer, 0);
    gate->open();
    ASSERT_EQ(closing.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(closing.get().has_value());
    EXPECT_EQ(stored("held.txt"), "aaaa");

    // A writer the filesystem lost track of keeps the inode's slot for good.
    auto other = create("lost.txt");
    const auto lost_writer = open(other, O_WRONLY);
    const auto waiter = open(other, O_WRONLY);
    write(other, lost_writer, 0, "aaaa");
    auto lost = Core::take_file_handle(*fs, lost_writer);
    ASSERT_TRUE(lost.has_value());
    interrupted_write(other, waiter);
    fs->writer_slot_idle_limit = std::chrono::milliseconds(300);
    auto bounded = start(fs->write(other, waiter, 4, Bytes::copy_from("bb"), 0, 0, std::nullopt));
    ASSERT_EQ(bounded.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the write never ended";
    EXPECT_EQ(errno_of(bounded.get()), EBUSY);

    Core::restore_file_handle(*fs, lost_writer, std::move(*lost));
    close(ino, writer);
    close(ino, second);
    close(other, waiter);
    close(other, lost_writer);
}

// O_APPEND writes land at the end of the file whatever offset they carry, through every way a
// handle comes to write.
TEST_F(FilesTest, AppendWritesGoToTheEnd) {
    struct Case {
        const char* name;
        std::optional<std::string> stored_before;  // none: a newly created file
        int flags;
        bool read_first;
        bool flush_between;
    };
    const std::vector<Case> cases{
        {"a stored file", "abc", O_WRONLY | O_APPEND, false, false},
        {"a read-write handle that read first", "abc", O_RDWR | O_APPEND, true, false},
        {"writing on after a flush", "abc", O_WRONLY | O_APPEND, false, true},
        {"a new file, writing on after a flush", std::nullopt, O_WRONLY | O_APPEND, false, true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string name = "append-" + std::to_string(i);
        std::uint64_t ino = 0;
        if (c.stored_before) {
            client->add_object(name, *c.stored_before);
            ino = ino_of(kRoot, name);
        } else {
            ino = create(name);
        }
        const auto fh = open(ino, c.flags);
        if (c.read_first) {
            EXPECT_EQ(read_all(ino, fh), *c.stored_before);
        }
        write(ino, fh, 0, "de");
        if (c.flush_between) {
            ASSERT_TRUE(run(fs->flush(ino, fh, 0, pid)).has_value());
        }
        write(ino, fh, 0, "XY");
        close(ino, fh);
        EXPECT_EQ(stored(name), c.stored_before.value_or("") + "deXY");
    }

    // Through another handle's writer: at the end of that writer's file.
    const auto ino = create("append-joined");
    const auto writer = open(ino, O_WRONLY);
    const auto appender = open(ino, O_WRONLY | O_APPEND);
    write(ino, writer, 0, "1234");
    write(ino, appender, 0, "xy");
    close(ino, appender);
    close(ino, writer);
    EXPECT_EQ(stored("append-joined"), "1234xy");
}

TEST_F(FilesTest, FsyncThroughAJoinedHandleSyncsTheWritersFile) {
    const auto [ino, writer, joined] = joined_writers("synced.txt");
    ASSERT_TRUE(run(fs->fsync(ino, joined, false)).has_value());
    {
        auto state = Core::file_handle(*fs, writer).value()->state.try_lock();
        ASSERT_TRUE(state);
        auto* w = std::get_if<orvek_fs::fs::FileHandleState::Write>(&(*state)->v);
        ASSERT_NE(w, nullptr);
        ASSERT_NE(w->state.staged_request(), nullptr);
        EXPECT_TRUE(w->state.staged_request()->is_synced());
    }
    EXPECT_EQ(stored("synced.txt"), "<absent>") << "fsync never uploads";
    close(ino, joined);
    close(ino, writer);
    EXPECT_EQ(stored("synced.txt"), "aaaabb");
}

// Which thread-group a pid belongs to is read from /proc, a blocking read that must stay off
// the run time's threads; the close of a handle joined to another writer asks it too.
std::atomic<const orvek_base::EventLoopGroup*> g_run_time{nullptr};
std::atomic<int> g_tgid_reads{0};
std::atomic<int> g_tgid_reads_on_run_time{0};

TEST_F(FilesTest, AJoinedHandlesCloseReadsProcOffTheRunTime) {
    g_run_time = &group;
    orvek_fs::fs::handles::set_tgid_source([](std::uint32_t) -> std::optional<std::uint32_t> {
        ++g_tgid_reads;
        if (g_run_time.load()->running_in_this_thread()) ++g_tgid_reads_on_run_time;
        return 4242;  // every pid in one process
    });
    struct Restore {
        ~Restore() { orvek_fs::fs::handles::set_tgid_source(nullptr); }
    } restore;
    const auto [ino, writer, joined] = joined_writers("other-pid.txt");
    // Another thread of the opener's process closes the joined handle.
    ASSERT_TRUE(run(fs->flush(ino, joined, 0, pid + 1)).has_value());
    EXPECT_EQ(stored("other-pid.txt"), "aaaabb") << "the same process: committed through the writer";
    ASSERT_TRUE(run(fs->flush(ino, writer, 0, pid + 2)).has_value());
    EXPECT_GT(g_tgid_reads.load(), 0);
    EXPECT_EQ(g_tgid_reads_on_run_time.load(), 0);
    EXPECT_TRUE(run(fs->release(ino, joined, 0, std::nullopt, true)).has_value());
    EXPECT_TRUE(run(fs->release(ino, writer, 0, std::nullopt, true)).has_value());
}

TEST_F(FilesTest, AFailedUploadReachesTheHandleJoinedToIt) {
    const auto [ino, writer, joined] = joined_writers("lost.txt");
    orvek_client::ClientErrorMetadata forbidden;
    forbidden.http_code = 403;
    client->fail_next(Op::PutObjectFromFile, 1, orvek_client::S3RequestError::response_error(forbidden));
    EXPECT_EQ(errno_of(run(fs->flush(ino, writer, 0, pid))), EIO);

    auto synced = run(fs->fsync(ino, joined, false));
    EXPECT_EQ(errno_of(synced), EIO);
    auto flushed = run(fs->flush(ino, joined, 0, pid));
    ASSERT_EQ(errno_of(flushed), EIO);
    EXPECT_NE(flushed.error().message().find("the upload this handle wrote into failed for key"), std::string::npos)
        << flushed.error().message();
    EXPECT_TRUE(run(fs->release(ino, joined, 0, std::nullopt, true)).has_value());
    EXPECT_TRUE(run(fs->release(ino, writer, 0, std::nullopt, true)).has_value());
    EXPECT_FALSE(client->object("lost.txt").has_value());
}

}  // namespace
}  // namespace orvek_fs_test
