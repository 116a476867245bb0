// Real mounts whose filesystem keeps a local object cache: read-only opens of cached objects
// served by kernel passthrough, every other open of such a file beside them, and opens of a
// version that another client replaced, which the cache may still hold.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "fuse_mount_fixture.hpp"

namespace orvek_fs_test {
namespace {

// A mount whose filesystem keeps a local object cache, so that read-only opens of a cached
// object are served by kernel passthrough where the kernel supports it.
class PassthroughMountTest : public AdapterMountTest {
protected:
    void SetUp() override {
        FilesystemTest::SetUp();
        fs.reset();
        cache.reset();
        FsOptions options;
        options.object_cache = true;
        options.local_size = local_size;
        options.tweak = [ttl = file_ttl, caching = caching, rename = allow_rename](orvek_fs::fs::S3FilesystemConfig& c) {
            if (caching) c.cache_config = *caching;
            else c.cache_config.file_ttl = ttl;
            c.allow_rename = rename;
        };
        fs = make_fs(options);
        mount();
    }
    // How long the mount trusts what it knows of a file.
    std::chrono::nanoseconds file_ttl = std::chrono::seconds(10);
    // What the mount remembers of names, in place of `file_ttl` alone.
    std::optional<orvek_fs::fs::CacheConfig> caching;
    // Off: what open readers of an unlinked or replaced file read is a private copy.
    bool allow_rename = true;
    // The size cap of the local directory, if any.
    std::optional<std::uint64_t> local_size;
    orvek_fs::fs::InodeCopy io_mode(std::uint64_t ino) { return Core::io_mode(*fs, ino).value_or(orvek_fs::fs::InodeCopy{}); }
    // Releases reach the filesystem after close() has returned.
    bool settles(const std::function<bool()>& done, int rounds = 500) {
        for (int i = 0; i < rounds; ++i) {
            if (done()) return true;
            ::usleep(10'000);
        }
        return done();
    }
    // Stores `data` as `name` as another client would; whether the mount soon sees its length.
    bool store_and_see(const std::string& name, const std::string& data) {
        client->add_object(name, data);
        return settles([&] {
            struct stat st {};
            return ::stat(path(name).c_str(), &st) == 0 && st.st_size == static_cast<off_t>(data.size());
        }, 3000);
    }
    // Stores `body` as `name` and waits until read-only opens of it are served by passthrough
    // (its first read fills the local cache once released); false when they are not. The inode
    // is held in the kernel: forgotten under memory pressure, the name would come back as
    // another inode, with a cache fill of its own.
    bool passthrough_ready(const std::string& name, const std::string& body, std::uint64_t& ino) {
        client->add_object(name, body);
        hold(name);
        struct stat st {};
        if (HasFatalFailure() || ::fstat(held.back(), &st) != 0 || sh("cat " + name + " > /dev/null").status != 0)
            return false;
        ino = st.st_ino;
        return settles([&] {
            if (Core::io_mode(*fs, ino)) return false;
            int fd = ::open(path(name).c_str(), O_RDONLY);
            const bool pt = io_mode(ino).passthrough() > 0;
            ::close(fd);
            settles([&] { return !Core::io_mode(*fs, ino); });
            return pt;
        });
    }
    // `passthrough_ready` for "f", skipping the test when the kernel refuses passthrough; the
    // test returns when IsSkipped() or HasFatalFailure().
    void passthrough_or_skip(const std::string& body, std::uint64_t& ino) {
        const bool ready = passthrough_ready("f", body, ino);
        if (!ready && Core::passthrough_unavailable(*fs)) GTEST_SKIP() << "the kernel refuses passthrough";
        ASSERT_TRUE(ready);
    }
    // The same, with "f" then open in a reader and in a read-write open beside it.
    void open_beside_reader(const std::string& body, std::uint64_t& ino, int& reader, int& rw) {
        passthrough_or_skip(body, ino);
        if (IsSkipped() || HasFatalFailure()) return;
        reader = ::open(path("f").c_str(), O_RDONLY);
        ASSERT_GE(reader, 0) << std::strerror(errno);
        rw = ::open(path("f").c_str(), O_RDWR);
        ASSERT_GE(rw, 0) << std::strerror(errno);
    }
    // `len` bytes of `fd` at `offset`.
    static std::string pread_fd(int fd, std::size_t offset, std::size_t len) {
        std::string out(len, '\0');
        ssize_t n = ::pread(fd, out.data(), len, static_cast<off_t>(offset));
        out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
        return out;
    }
    // Whether a shared read-only mapping of `fd` shows `want` from its start; checked in a
    // child process, which a page past the end of the mapped file kills with SIGBUS.
    static ::testing::AssertionResult maps_as(int fd, const std::string& want) {
        const pid_t child = ::fork();
        if (child < 0) return ::testing::AssertionFailure() << "fork: " << std::strerror(errno);
        if (child == 0) {
            void* p = ::mmap(nullptr, want.size(), PROT_READ, MAP_SHARED, fd, 0);
            if (p == MAP_FAILED) ::_exit(2);
            ::_exit(std::memcmp(p, want.data(), want.size()) == 0 ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        if (WIFSIGNALED(status)) return ::testing::AssertionFailure() << "killed by signal " << WTERMSIG(status);
        if (WEXITSTATUS(status) == 2) return ::testing::AssertionFailure() << "mmap failed";
        if (WEXITSTATUS(status) != 0) return ::testing::AssertionFailure() << "the mapping shows other bytes";
        return ::testing::AssertionSuccess();
    }
    std::string read_fd(int fd) {
        std::string out(1 << 20, '\0');
        ssize_t n = ::pread(fd, out.data(), out.size(), 0);
        out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
        return out;
    }
    // The first `len` bytes of a shared read-only mapping of `fd`.
    std::string mapped_bytes(int fd, std::size_t len) {
        if (len == 0) return {};
        void* p = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) return "mmap: " + std::string(std::strerror(errno));
        std::string out(static_cast<const char*>(p), len);
        ::munmap(p, len);
        return out;
    }
    // Writes `byte` at `offset` through a shared mapping of `fd`.
    bool write_mapped(int fd, std::size_t offset, char byte) {
        void* p = ::mmap(nullptr, offset + 1, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) return false;
        static_cast<char*>(p)[offset] = byte;
        const bool synced = ::msync(p, offset + 1, MS_SYNC) == 0;
        ::munmap(p, offset + 1);
        return synced;
    }
    // `tail -c 0 -f name` in a process of its own, its output into `out`, until the guard goes.
    struct Follower {
        pid_t pid;
        ~Follower() {
            if (pid <= 0) return;
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    };
    Follower follow(const std::string& name, const std::string& out) {
        const std::string file = path(name);
        const pid_t pid = ::fork();
        if (pid == 0) {
            int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::execlp("tail", "tail", "-c", "0", "-f", file.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return Follower{pid};
    }
    std::vector<std::string> lost_and_found() {
        std::vector<std::string> out;
        for (auto& key : client->keys())
            if (key.starts_with(".orvek-lostfound/")) out.push_back(key);
        return out;
    }
    // Whether the store holds `data` as `key`.
    bool object_is(const std::string& key, const std::string& data) {
        auto object = client->object(key);
        return object && object->data.view() == data;
    }
    // A shared writable mapping of an open file, kept until it goes.
    struct SharedMapping {
        SharedMapping(int fd, std::size_t n) : len(n) {
            void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            bytes = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
        }
        ~SharedMapping() {
            if (bytes) ::munmap(bytes, len);
        }
        SharedMapping(const SharedMapping&) = delete;
        SharedMapping& operator=(const SharedMapping&) = delete;
        char* bytes;
        std::size_t len;
    };
};

TEST_F(PassthroughMountTest, WritersAndNewerVersionsOpenBesidePassthroughReaders) {
    const std::string body(64 * 1024, 'p');
    std::uint64_t ino = 0;
    passthrough_or_skip(body, ino);
    if (IsSkipped() || HasFatalFailure()) return;

    {
        // `tail -f f` reads through passthrough while another process appends to the file.
        const std::string f = path("f");
        auto tail = follow("f", "/dev/null");
        ASSERT_GT(tail.pid, 0);
        ASSERT_TRUE(settles([&] { return io_mode(ino).passthrough() == 1; }));
        auto appended = sh("printf 'more\\n' >> f");
        EXPECT_EQ(appended.status, 0) << appended.err;
        EXPECT_EQ(client->object("f")->data.size(), body.size() + 5);

        // Readers of the new version beside the reader of the old one, and a truncating writer.
        int new_reader = ::open(f.c_str(), O_RDONLY);
        ASSERT_GE(new_reader, 0) << std::strerror(errno);
        EXPECT_TRUE(read_fd(new_reader) == body + "more\n");
        auto fresh = sh("cat f");
        EXPECT_EQ(fresh.status, 0) << fresh.err;
        EXPECT_TRUE(fresh.out == body + "more\n") << fresh.out.size();
        {
            std::ofstream out(f, std::ios::trunc);
            out << "rewritten";
        }
        EXPECT_EQ(client->object("f")->data.view(), "rewritten");
        EXPECT_EQ(sh("cat f").out, "rewritten");
        ::close(new_reader);
    }
    ASSERT_TRUE(settles([&] { return !Core::io_mode(*fs, ino); }));

    // While a cached open is there, readers are served cached and read the file.
    int rw = ::open(path("f").c_str(), O_RDWR);
    ASSERT_GE(rw, 0);
    int beside = ::open(path("f").c_str(), O_RDONLY);
    ASSERT_GE(beside, 0) << std::strerror(errno);
    EXPECT_EQ(io_mode(ino).passthrough(), 0u);
    EXPECT_EQ(read_fd(beside), "rewritten");
    ::close(beside);
    ::close(rw);
}

// An open of a file that an unlink or a rename over it took away writes its own nameless file,
// as on a local filesystem: at once, read back through the open, and never stored under the
// name that another file holds now.
TEST_F(PassthroughMountTest, AnOpenOfAFileTakenAwayWritesANamelessFile) {
    const std::string body(64 * 1024, 'p');
    std::uint64_t ino = 0;
    passthrough_or_skip(body, ino);
    if (IsSkipped() || HasFatalFailure()) return;
    let_go();
    struct Case {
        const char* name;
        const char* take_away;
    };
    const std::vector<Case> cases{
        {"unlink, then a new file", "rm f; printf 'new file' > f"},
        {"rename over it", "printf 'new file' > g; mv g f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client->add_object("f", body);
        ASSERT_EQ(sh("cat f > /dev/null").status, 0);
        const int reader = ::open(path("f").c_str(), O_RDONLY);
        ASSERT_GE(reader, 0) << std::strerror(errno);
        const int rw = ::open(path("f").c_str(), O_RDWR);
        ASSERT_GE(rw, 0) << std::strerror(errno);
        EXPECT_EQ(pread_fd(reader, 0, 4), "pppp");
        auto taken = sh(c.take_away);
        ASSERT_EQ(taken.status, 0) << taken.err;
        const std::string more(4096, 'w');
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(::pwrite(rw, more.data(), more.size(), 0), static_cast<ssize_t>(more.size())) << std::strerror(errno);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
        const auto back = pread_fd(rw, 0, body.size());
        const auto want = more + body.substr(more.size());
        const auto differ = std::mismatch(back.begin(), back.end(), want.begin(), want.end());
        EXPECT_TRUE(back == want) << "read " << back.size() << " bytes, first difference at "
                                  << (differ.first - back.begin());
        ::close(rw);
        ::close(reader);
        EXPECT_EQ(sh("cat f").out, "new file");
        ::usleep(200'000);
        ASSERT_TRUE(client->object("f").has_value());
        EXPECT_EQ(client->object("f")->data.view(), "new file");
        EXPECT_TRUE(settles([&] { return lost_and_found().empty(); }, 3000));
        ASSERT_EQ(sh("rm f").status, 0);
    }
}

// The kernel maps a shared mapping of an open beside passthrough readers onto their backing
// file, the cached copy: what it writes is stored at the close, every open beside sees it as
// it would in a local file, and no open after them reads that copy as the old version.
TEST_F(PassthroughMountTest, WritesThroughAMappingBesidePassthroughReadersAreStored) {
    const std::string body(64 * 1024, 'p');
    std::uint64_t ino = 0;
    int reader = -1, rw = -1;
    open_beside_reader(body, ino, reader, rw);
    if (IsSkipped() || HasFatalFailure()) return;
    std::string changed = body;
    changed[0] = 'Z';
    changed[5000] = 'Y';

    ASSERT_TRUE(write_mapped(rw, 0, 'Z'));
    int later = ::open(path("f").c_str(), O_RDONLY);
    ASSERT_GE(later, 0) << std::strerror(errno);
    ASSERT_TRUE(write_mapped(rw, 5000, 'Y'));
    const auto seen = read_fd(later);
    EXPECT_TRUE(seen == changed) << seen.substr(0, 8);
    EXPECT_TRUE(mapped_bytes(later, seen.size()) == seen);
    EXPECT_TRUE(read_fd(reader) == changed);
    ::close(later);
    ::close(rw);
    // Stored at the close of the writer, as any written file is.
    ASSERT_TRUE(client->object("f").has_value());
    EXPECT_TRUE(client->object("f")->data.view() == changed);
    ::close(reader);
    ASSERT_TRUE(settles([&] { return !Core::io_mode(*fs, ino); }));
    auto again = sh("cat f");
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(again.out == changed) << again.out.substr(0, 8);
    EXPECT_TRUE(lost_and_found().empty());
}

// A handle that writes with write() and through a mapping beside passthrough readers writes
// one file, as on a local disk: its flushes store all of it, in whichever order it came.
TEST_F(PassthroughMountTest, OwnWritesAndMappingWritesOfOneOpenAreAllStored) {
    std::string body(64 * 1024, 'p');
    std::uint64_t ino = 0;
    int reader = -1, rw = -1;
    open_beside_reader(body, ino, reader, rw);
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(::pwrite(rw, "W", 1, 100), 1);
    ASSERT_TRUE(write_mapped(rw, 0, 'Z'));
    ::close(::dup(rw));  // a flush
    body[100] = 'W';
    body[0] = 'Z';
    EXPECT_TRUE(client->object("f")->data.view() == body);
    ASSERT_TRUE(write_mapped(rw, 5000, 'Y'));
    ASSERT_EQ(::pwrite(rw, "X", 1, 200), 1);
    ::close(rw);
    body[5000] = 'Y';
    body[200] = 'X';
    EXPECT_TRUE(client->object("f")->data.view() == body);
    EXPECT_TRUE(read_fd(reader) == body);
    EXPECT_TRUE(lost_and_found().empty());
    ::close(reader);
    ASSERT_TRUE(settles([&] { return !Core::io_mode(*fs, ino); }));
}

// A shared mapping of an open with O_APPEND writes where it maps, as on a local disk: appending is
// write()'s. The same calls on a file of a local directory leave the bytes that the store holds
// once the close returns, for an open of the file as it is and one that truncates it, beside
// nothing and beside a passthrough reader, with a write() after the mapping's or none; nothing is
// kept aside.
TEST_F(PassthroughMountTest, AMappingOfAnAppendingOpenWritesWhereItMaps) {
    const std::string body(10000, 'p');
    struct Case {
        const char* name;
        int flags;
        bool write_after;
        bool beside_reader;
    };
    // The calls of `c` on `file` holding `body`: 0, or the errno of the first that failed.
    const auto calls = [&](const std::string& file, const Case& c) {
        const int fd = ::open(file.c_str(), c.flags, 0644);
        if (fd < 0) return errno;
        if ((c.flags & O_TRUNC) && ::write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) return errno;
        {
            SharedMapping map(fd, body.size());
            if (!map.bytes) return errno;
            std::memcpy(map.bytes, "HELLO", 5);
            std::memcpy(map.bytes + 5000, "WORLD", 5);
            if (::msync(map.bytes, map.len, MS_SYNC) != 0) return errno;
        }
        if (c.write_after && ::write(fd, "tail\n", 5) != 5) return errno;
        return ::close(fd) == 0 ? 0 : errno;
    };
    const std::vector<Case> cases{
        {"a+b", O_RDWR | O_APPEND | O_CREAT, true, false},
        {"w+b-append", O_RDWR | O_CREAT | O_TRUNC | O_APPEND, true, false},
        {"a+b-beside", O_RDWR | O_APPEND | O_CREAT, false, true},
        {"w+b-append-beside", O_RDWR | O_CREAT | O_TRUNC | O_APPEND, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string local_file = dir.path() + "/" + c.name;
        {
            std::ofstream out(local_file, std::ios::binary);
            out << body;
        }
        ASSERT_EQ(calls(local_file, c), 0);
        std::ifstream in(local_file, std::ios::binary);
        const std::string want{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};

        std::uint64_t ino = 0;
        const bool ready = passthrough_ready(c.name, body, ino);
        if (c.beside_reader && !ready && Core::passthrough_unavailable(*fs)) GTEST_SKIP() << "the kernel refuses passthrough";
        ASSERT_TRUE(ready);
        int reader = -1;
        if (c.beside_reader) {
            reader = ::open(path(c.name).c_str(), O_RDONLY);
            ASSERT_GE(reader, 0) << std::strerror(errno);
        }
        EXPECT_EQ(calls(path(c.name), c), 0);
        const auto stored = client->object(c.name);
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->data.size(), want.size());
        EXPECT_TRUE(stored->data.view() == want) << "the store holds other bytes than the local file";
        if (reader >= 0) ::close(reader);
        EXPECT_TRUE(lost_and_found().empty());
    }
}

// What this process has read through read(2) and its kind so far (the mount runs in it).
std::uint64_t bytes_read_here() {
    std::ifstream io("/proc/self/io");
    std::string name;
    std::uint64_t value = 0;
    while (io >> name >> value)
        if (name == "rchar:") return value;
    return 0;
}

// Descriptors of this process on files once under `dir` that have no name any more: their
// space stays taken while they are held.
std::vector<std::string> deleted_files_held(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        auto target = std::filesystem::read_symlink(fd.path(), ec);
        struct stat st {};
        if (ec || ::stat(fd.path().c_str(), &st) != 0) continue;
        if (target.string().starts_with(dir.string()) && st.st_nlink == 0) out.push_back(target.string());
    }
    return out;
}

// A read-write open beside passthrough readers is watched for what its mappings write while a
// writable mapping of it may be left, and no longer: after its close (and, mapped, after the
// mapping's end and one look that stores what it wrote) opening and closing the file reads
// none of it, and the mount holds no descriptor of the cached copy it dropped.
TEST_F(PassthroughMountTest, OpensAfterTheLastWritableMappingReadNoneOfTheFile) {
    std::string body(16 << 20, 'w');
    std::uint64_t ino = 0;
    int reader = -1, rw = -1;
    open_beside_reader(body, ino, reader, rw);
    if (IsSkipped() || HasFatalFailure()) return;
    const auto quiet = [&] { return adapter->inflight->wait_idle(std::chrono::seconds(60)); };
    // What opens and closes of the file read of it.
    const auto read_by_opens = [&](int flags) {
        const auto before = bytes_read_here();
        for (int i = 0; i < 3; ++i) ::close(::open(path("f").c_str(), flags));
        EXPECT_TRUE(quiet());
        return bytes_read_here() - before;
    };
    constexpr std::uint64_t kLittle = 1 << 20;

    ::close(rw);
    ASSERT_TRUE(settles([&] { return Core::watches(*fs, ino) == 0; })) << "the watch of the copy ends at the release";
    ASSERT_TRUE(quiet());
    EXPECT_LT(read_by_opens(O_RDONLY), kLittle) << "after an unmapped read-write open";

    rw = ::open(path("f").c_str(), O_RDWR);
    ASSERT_GE(rw, 0) << std::strerror(errno);
    {
        SharedMapping map(rw, body.size());
        ASSERT_NE(map.bytes, nullptr) << std::strerror(errno);
        ::close(rw);
        map.bytes[7] = 'M';
        body[7] = 'M';
    }
    // The first look after the mapping's end stores what it wrote.
    ::close(::open(path("f").c_str(), O_RDONLY));
    ASSERT_TRUE(settles([&] { return Core::watches(*fs, ino) == 0; }));
    ASSERT_TRUE(quiet());
    auto stored = client->object("f");
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(stored->data.view() == body);
    EXPECT_LT(read_by_opens(O_RDONLY), kLittle) << "after a mapping's end";
    EXPECT_LT(read_by_opens(O_WRONLY), kLittle) << "opens that can write but not map";

    ::close(reader);
    ASSERT_TRUE(settles([&] { return !Core::io_mode(*fs, ino); }));
    ASSERT_TRUE(quiet());
    EXPECT_EQ(deleted_files_held(local.path()), std::vector<std::string>{});
    EXPECT_TRUE(lost_and_found().empty());
}

// What is uploaded from a watched copy is a private snapshot of it, which the cache adopts as
// the new version's entry: the next reader after the passthrough readers is served from it.
TEST_F(PassthroughMountTest, AVersionStoredFromAMappedCopyIsCachedForTheNextReader) {
    std::string body(64 * 1024, 'p');
    std::uint64_t ino = 0;
    int reader = -1, rw = -1;
    open_beside_reader(body, ino, reader, rw);
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(write_mapped(rw, 10, 'S'));
    ::close(rw);
    body[10] = 'S';
    auto stored = client->object("f");
    ASSERT_TRUE(stored.has_value());
    ASSERT_TRUE(stored->data.view() == body);
    const orvek_fs::ObjectId id("f", stored->etag);
    EXPECT_TRUE(settles([&] { return run(cache->contains(id)); }));
    ::close(reader);
    ASSERT_TRUE(settles([&] { return !Core::io_mode(*fs, ino); }));
    const auto gets = client->count(Op::GetObject);
    int next = ::open(path("f").c_str(), O_RDONLY);
    ASSERT_GE(next, 0) << std::strerror(errno);
    EXPECT_EQ(io_mode(ino).passthrough(), 1u);
    EXPECT_TRUE(read_fd(next) == body);
    ::close(next);
    EXPECT_EQ(client->count(Op::GetObject), gets) << "the next reader downloaded the version";
}

// A mount whose local directory has room for one copy of the file and a half.
class TightLocalSizeTest : public PassthroughMountTest {
protected:
    static constexpr std::size_t kSize = 1 << 20;
    void SetUp() override {
        local_size = kSize * 3 / 2;
        PassthroughMountTest::SetUp();
    }
};

// The snapshot of a watched copy takes as much local space again as the file: beyond the size
// cap it is refused as any staging is, and the close whose upload needed it fails.
TEST_F(TightLocalSizeTest, ASnapshotBeyondTheSizeCapIsRefused) {
    const std::string body(kSize, 'p');
    std::uint64_t ino = 0;
    int reader = -1, rw = -1;
    open_beside_reader(body, ino, reader, rw);
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(write_mapped(rw, 10, 'S'));
    EXPECT_EQ(::close(rw), -1);
    auto stored = client->object("f");
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(stored->data.view() == body);
    ::close(reader);
}

// Opens made before another client stored a new version of the file, with no passthrough reader
// beside them; the mount sees such a version at the next look soon.
class ReplacedVersionTest : public PassthroughMountTest {
protected:
    void SetUp() override {
        file_ttl = std::chrono::milliseconds(100);
        PassthroughMountTest::SetUp();
    }
    // 64 KiB whose every KiB is a letter of its own: bytes from another place show.
    static std::string old_body() {
        std::string body;
        for (int k = 0; k < 64; ++k) body += std::string(1024, static_cast<char>('a' + k % 26));
        return body;
    }
    // Stores `body` as `name`, read once through the mount when `cached`; whether the local cache
    // then holds that version exactly when asked (its entry comes after the reader's release).
    bool stored(const std::string& name, const std::string& body, bool cached) {
        client->add_object(name, body);
        const orvek_fs::ObjectId id(name, client->object(name)->etag);
        if (cached && sh("cat " + name + " > /dev/null").status != 0) return false;
        return settles([&] { return run(cache->contains(id)) == cached; }, 3000);
    }
    // Drops the kernel's clean pages of the file, so that the next read of `fd` asks the mount.
    static void drop_pages(int fd) { ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED); }
};

// A read-write open of a version that another client has since replaced writes that version: the
// bytes it did not write, which the store no longer holds, come from the local cache's copy of the
// version, for its reads as for the whole file that its close keeps in the lost-and-found. The name
// keeps the newer version. Without that copy the open's file cannot be made whole: the close
// reports it, and nothing is stored.
TEST_F(ReplacedVersionTest, AnOpenOfAReplacedVersionTakesWhatItDidNotWriteFromTheLocalCache) {
    const std::string body = old_body();
    const std::string newer(8192, 'n');
    struct Case {
        const char* name;
        bool cached;
        std::size_t at;  // where the open writes
        bool read;       // whether it reads the file back before its close
    };
    const Case cases[] = {
        {"written in the middle, read back", true, 30000, true},
        {"written at the start, closed unread", true, 0, false},
        {"not in the local cache", false, 30000, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "f" + std::to_string(++n);
        ASSERT_TRUE(stored(name, body, c.cached));
        const int rw = ::open(path(name).c_str(), O_RDWR);
        ASSERT_GE(rw, 0) << std::strerror(errno);
        ASSERT_TRUE(store_and_see(name, newer));
        const auto aside_before = lost_and_found().size();

        std::string written = body;
        written.replace(c.at, 2, "WW");
        const bool wrote = ::pwrite(rw, "WW", 2, static_cast<off_t>(c.at)) == 2;
        const int write_errno = errno;
        std::string read_back;
        if (wrote && c.read) {
            drop_pages(rw);
            read_back = pread_fd(rw, 0, body.size() + 1);
        }
        const int closed = ::close(rw);
        const int close_errno = errno;
        EXPECT_TRUE(object_is(name, newer));
        const auto aside = lost_and_found();
        if (c.cached) {
            EXPECT_TRUE(wrote) << std::strerror(write_errno);
            if (c.read) {
                EXPECT_TRUE(read_back == written) << read_back.size();
            }
            EXPECT_EQ(closed, 0) << std::strerror(close_errno);
            EXPECT_EQ(aside.size(), aside_before + 1);
            EXPECT_EQ(std::count_if(aside.begin(), aside.end(), [&](const auto& key) { return object_is(key, written); }), 1);
        } else {
            EXPECT_EQ(closed, -1) << "the close reports that the open's file could not be made whole";
            EXPECT_EQ(aside.size(), aside_before) << "nothing of it is stored";
        }
        EXPECT_EQ(sh("cat " + name).out, newer);
    }
}

// A reader of a version that another client has since replaced, served through the mount (a
// read-write open beside it keeps it off passthrough) and that read nothing of it before, reads
// that version whole from the local cache's copy of it, without asking the store again once it
// said the version is gone. Without that copy it is told that the version is gone (ESTALE),
// never given the newer version's bytes.
TEST_F(ReplacedVersionTest, AReaderOfAReplacedVersionReadsItFromTheLocalCache) {
    const std::string body = old_body();
    const std::string newer(8192, 'n');
    for (const bool cached : {true, false}) {
        SCOPED_TRACE(cached ? "in the local cache" : "not in the local cache");
        const std::string name = cached ? "cached" : "uncached";
        ASSERT_TRUE(stored(name, body, cached));
        const int rw = ::open(path(name).c_str(), O_RDWR);
        ASSERT_GE(rw, 0) << std::strerror(errno);
        const int reader = ::open(path(name).c_str(), O_RDONLY);
        ASSERT_GE(reader, 0) << std::strerror(errno);
        struct stat st {};
        ASSERT_EQ(::fstat(reader, &st), 0);
        EXPECT_EQ(io_mode(st.st_ino).passthrough(), 0u);
        ASSERT_TRUE(store_and_see(name, newer));

        drop_pages(reader);
        std::string got(body.size() + 1, '\0');
        const ssize_t len = ::pread(reader, got.data(), got.size(), 0);
        const int read_errno = errno;
        if (cached) {
            EXPECT_GE(len, 0) << std::strerror(read_errno);
            got.resize(static_cast<std::size_t>(std::max<ssize_t>(len, 0)));
            EXPECT_TRUE(got == body) << got.size();
            // Once the store said the version is gone, the reads after go to the cache alone.
            client->clear_requests();
            for (const std::size_t at : {std::size_t{0}, body.size() / 2}) {
                drop_pages(reader);
                EXPECT_EQ(pread_fd(reader, at, 4096), body.substr(at, 4096)) << at;
            }
            EXPECT_EQ(client->count(Op::GetObject), 0u);
        } else {
            EXPECT_EQ(len, -1);
            EXPECT_EQ(read_errno, ESTALE) << std::strerror(read_errno);
        }
        ::close(reader);
        ::close(rw);
        EXPECT_TRUE(object_is(name, newer));
    }
}

// The same mount with its local cache on disk or, with the parameter, on a tmpfs, where nothing
// writes a page back and a mapping moves the file's times only at the first write to a page.
class CacheOnDiskOrTmpfsTest : public PassthroughMountTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        if (GetParam()) {
            const auto dir = local.path() / "cache";
            std::filesystem::create_directories(dir);
            if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64m") != 0)
                GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
            tmpfs = dir;
        }
        PassthroughMountTest::SetUp();
    }
    void TearDown() override {
        PassthroughMountTest::TearDown();
        if (!tmpfs.empty()) ::umount2(tmpfs.c_str(), MNT_DETACH);
    }
    std::filesystem::path tmpfs;
};

std::string disk_or_tmpfs(const ::testing::TestParamInfo<bool>& info) { return info.param ? "tmpfs" : "disk"; }

// A mapping of a read-write open beside passthrough readers is moved by the kernel onto their
// backing file and outlives the open's close. Each test starts with "f" open in a passthrough
// reader and mapped by a read-write open that wrote 'A' and closed.
class MappingOutlivesCloseTest : public CacheOnDiskOrTmpfsTest {
protected:
    void SetUp() override {
        CacheOnDiskOrTmpfsTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        const bool ready = map_and_close();
        if (!ready && Core::passthrough_unavailable(*fs)) GTEST_SKIP() << "the kernel refuses passthrough";
        ASSERT_TRUE(ready);
        body[0] = 'A';
        ASSERT_TRUE(settles([&] { return object_is("f", body); }, 3000));
    }
    void TearDown() override {
        map.reset();
        if (reader >= 0) ::close(reader);
        CacheOnDiskOrTmpfsTest::TearDown();
    }
    bool map_and_close() {
        if (!passthrough_ready("f", body, ino)) return false;
        reader = ::open(path("f").c_str(), O_RDONLY);
        int rw = ::open(path("f").c_str(), O_RDWR);
        if (reader < 0 || rw < 0) return false;
        map = std::make_unique<SharedMapping>(rw, body.size());
        if (!map->bytes) return false;
        map->bytes[0] = 'A';  // taken at the close
        ::close(rw);
        return true;
    }
    // Writes `byte` at `offset` through the mapping; `body` follows.
    void write_through_map(std::size_t offset, char byte) {
        map->bytes[offset] = byte;
        body[offset] = byte;
    }
    // Closes the reader and waits until its release has ended, looks included.
    bool close_reader() {
        ::close(std::exchange(reader, -1));
        return settles([&] { return !Core::io_mode(*fs, ino); }) &&
               adapter->inflight->wait_idle(std::chrono::seconds(60));
    }
    std::string body = std::string(64 * 1024, 'p');
    std::uint64_t ino = 0;
    int reader = -1;
    std::unique_ptr<SharedMapping> map;
};

INSTANTIATE_TEST_SUITE_P(CacheOnDiskOrTmpfs, MappingOutlivesCloseTest, ::testing::Values(false, true), disk_or_tmpfs);

TEST_P(MappingOutlivesCloseTest, WritesAfterTheCloseAreStoredAtTheNextOpenOrClose) {
    struct Step {
        const char* then;
        std::size_t offset;
        char byte;
        std::function<void()> act;
    };
    const std::vector<Step> steps{
        // The page written before the close: a second write to it moves no times by itself.
        {"a later open and close", 1, 'B', [&] { ::close(::open(path("f").c_str(), O_RDONLY)); }},
        {"the reader's close", 3 * 4096, 'C', [&] { ::close(std::exchange(reader, -1)); }},
    };
    for (const auto& step : steps) {
        write_through_map(step.offset, step.byte);
        step.act();
        EXPECT_TRUE(settles([&] { return object_is("f", body); }, 3000)) << step.then;
    }
    EXPECT_TRUE(lost_and_found().empty());
    map.reset();
    ASSERT_TRUE(settles([&] { return !Core::io_mode(*fs, ino); }));
    auto again = sh("cat f");
    EXPECT_TRUE(again.out == body) << again.out.substr(0, 8);
}

// Beside the passthrough reader another writer rewrites the mapped file itself, and what the
// mapping writes afterwards lands in what it wrote. Once the readers have left, the mapped file
// is no longer the file's: what the mapping writes after another writer's close is kept aside.
TEST_P(MappingOutlivesCloseTest, WritesAfterAnotherWritersCloseLandInItsFile) {
    {
        std::ofstream out(path("f"), std::ios::trunc);
        out << "replaced";
    }
    ASSERT_TRUE(settles([&] { return object_is("f", "replaced"); }, 3000));
    write_through_map(2, 'Z');
    ::close(std::exchange(reader, -1));
    EXPECT_TRUE(settles([&] { return object_is("f", "reZlaced"); }, 3000));
    EXPECT_TRUE(lost_and_found().empty());
}

TEST_P(MappingOutlivesCloseTest, WritesAfterAnotherWritersCloseOnceTheReadersLeftAreKeptAside) {
    ASSERT_TRUE(close_reader());
    {
        std::ofstream out(path("f"), std::ios::trunc);
        out << "replaced";
    }
    ASSERT_TRUE(settles([&] { return object_is("f", "replaced"); }, 3000));
    write_through_map(2, 'Z');
    ::close(::open(path("f").c_str(), O_RDONLY));
    ASSERT_TRUE(settles([&] { return lost_and_found().size() == 1; }, 3000));
    EXPECT_TRUE(object_is(lost_and_found()[0], body));
    EXPECT_TRUE(object_is("f", "replaced"));
}

// The kernel forgets the inode of an unlinked file when its last mapping goes: what the mapping
// wrote is kept aside then, as the name holds no object to store it over.
TEST_P(MappingOutlivesCloseTest, WritesAfterAnUnlinkAreKeptAsideWhenTheInodeIsForgotten) {
    ASSERT_TRUE(close_reader());
    let_go();
    ASSERT_EQ(::unlink(path("f").c_str()), 0) << std::strerror(errno);
    write_through_map(2, 'Z');
    map.reset();
    ASSERT_TRUE(settles([&] { return lost_and_found().size() == 1; }, 3000));
    EXPECT_TRUE(object_is(lost_and_found()[0], body));
    EXPECT_FALSE(client->contains("f"));
}

TEST_P(MappingOutlivesCloseTest, WritesBeforeAnUnmountAreStoredByIt) {
    ASSERT_TRUE(close_reader());
    write_through_map(1, 'U');
    // The mapping keeps the mount busy: it is detached, and the session ends all the same.
    ASSERT_TRUE(unmount());
    EXPECT_TRUE(object_is("f", body));
}

// Every open of a file beside passthrough readers, on one mount: what one of them writes, by
// write() or through a mapping, the others read at once, by read() and through mappings, and
// what is stored is the file as they all see it.
class BesidePassthroughTest : public CacheOnDiskOrTmpfsTest {
protected:
    void SetUp() override {
        // A change by another client shows at the next open soon.
        file_ttl = std::chrono::milliseconds(100);
        CacheOnDiskOrTmpfsTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        passthrough_or_skip(body, ino);
        if (IsSkipped() || HasFatalFailure()) return;
        reader = ::open(path("f").c_str(), O_RDONLY);
        ASSERT_GE(reader, 0) << std::strerror(errno);
        ASSERT_TRUE(settles([&] { return io_mode(ino).passthrough() == 1; }));
    }
    void TearDown() override {
        for (int fd : {reader, rw}) {
            if (fd >= 0) ::close(fd);
        }
        CacheOnDiskOrTmpfsTest::TearDown();
    }
    // Holds every upload until the gates open.
    std::vector<std::shared_ptr<orvek_testing::FakeGate>> pause_uploads() {
        std::vector<std::shared_ptr<orvek_testing::FakeGate>> gates;
        for (auto op : {Op::PutObject, Op::PutObjectFromFile, Op::PutObjectFromFileStreaming, Op::PutObjectSingle})
            gates.push_back(client->pause(op));
        return gates;
    }
    static bool any_waiting(const std::vector<std::shared_ptr<orvek_testing::FakeGate>>& gates) {
        return std::any_of(gates.begin(), gates.end(), [](const auto& g) { return g->waiting() > 0; });
    }
    static void open_all(const std::vector<std::shared_ptr<orvek_testing::FakeGate>>& gates) {
        for (const auto& g : gates) g->open();
    }
    // A child process that runs `step` once told to, so that it can be killed while it waits in
    // the mount. `before` runs first, then the child tells and waits for the word.
    struct Child {
        pid_t pid = -1;
        int go = -1;
        Child(pid_t p, int g) : pid(p), go(g) {}
        Child(Child&& other) noexcept : pid(std::exchange(other.pid, -1)), go(std::exchange(other.go, -1)) {}
        Child& operator=(Child&&) = delete;
        ~Child() {
            if (go >= 0) ::close(go);
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
        void start() { (void)!::write(go, "g", 1); }
        // Whether the child is inside system call `nr` (it blocks there in the mount).
        bool in_syscall(long nr) const {
            std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
            long at = -1;
            return (in >> at) && at == nr;
        }
        // Kills the child and whether it is gone before `limit`.
        bool killed_within(std::chrono::milliseconds limit) {
            ::kill(pid, SIGKILL);
            return exited_within(limit);
        }
        // Whether the child ends before `limit`, and how into `status`.
        bool exited_within(std::chrono::milliseconds limit, int* status = nullptr) {
            const auto end = std::chrono::steady_clock::now() + limit;
            while (std::chrono::steady_clock::now() < end) {
                if (::waitpid(pid, status, WNOHANG) == pid) {
                    pid = -1;
                    return true;
                }
                ::usleep(10'000);
            }
            return false;
        }
    };
    static Child spawn_child(const std::function<void()>& before, const std::function<void()>& step) {
        int ready[2], go[2];
        if (::pipe(ready) != 0 || ::pipe(go) != 0) return Child(-1, -1);
        const pid_t pid = ::fork();
        if (pid == 0) {
            before();
            char c = 0;
            (void)!::write(ready[1], "r", 1);
            if (::read(go[0], &c, 1) != 1) ::_exit(3);
            step();
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(go[0]);
        char c = 0;
        const bool up = pid > 0 && ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
        if (!up) {
            ::close(go[1]);
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
            return Child(-1, -1);
        }
        return Child(pid, go[1]);
    }
    // A writer of the file in a child: `step` (after `before`) waits in system call `syscall`
    // for the readers' copy while an open brings it to a version.
    struct Writer {
        const char* name;
        long syscall;
        std::function<void()> before;
        std::function<void()> step;
    };
    // Starts `writer` while the copy is held as an open that brings it does (the caller lets it
    // go): whether it then waits in the mount.
    bool start_held_for_copy(const Writer& writer, Child& child) {
        Core::hold_copy_rewrite(*fs, ino, true);
        child.start();
        const bool waiting = settles([&] { return child.in_syscall(writer.syscall); }, 3000);
        ::usleep(200'000);  // its request reaches the mount
        return waiting;
    }
    std::string body = std::string(64 * 1024, 'p');
    std::uint64_t ino = 0;
    // A passthrough reader of "f", open from the start.
    int reader = -1;
    int rw = -1;
};

INSTANTIATE_TEST_SUITE_P(CacheOnDiskOrTmpfs, BesidePassthroughTest, ::testing::Values(false, true), disk_or_tmpfs);

// A size change by path is made in the store from the version the store holds: a copy of an
// older version, which a read-write open may map, is not cut in its place. Later opens read the
// new version cut, and the read-write open's close stores nothing of the older one.
TEST_P(BesidePassthroughTest, ASizeChangeByPathOverAnotherClientsVersionLeavesTheOlderCopyAlone) {
    rw = ::open(path("f").c_str(), O_RDWR);
    ASSERT_GE(rw, 0) << std::strerror(errno);
    const std::string other(body.size(), 'q');
    client->add_object("f", other);
    ASSERT_EQ(::truncate(path("f").c_str(), 1000), 0) << std::strerror(errno);
    const std::string cut = other.substr(0, 1000);
    EXPECT_TRUE(object_is("f", cut));
    const int later = ::open(path("f").c_str(), O_RDONLY);
    ASSERT_GE(later, 0) << std::strerror(errno);
    const auto seen = read_fd(later);
    EXPECT_TRUE(seen == cut) << seen.size() << " bytes from " << seen.substr(0, 4);
    ::close(later);
    ::close(std::exchange(rw, -1));
    ::close(std::exchange(reader, -1));
    ASSERT_TRUE(settles([&] { return !Core::io_mode(*fs, ino); }));
    EXPECT_TRUE(object_is("f", cut));
}

TEST_P(BesidePassthroughTest, AReaderReadsWhatAnotherOpenAppends) {
    int appender = ::open(path("f").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(appender, 0) << std::strerror(errno);
    ASSERT_EQ(::write(appender, "more\n", 5), 5);
    EXPECT_EQ(pread_fd(reader, body.size(), 64), "more\n") << "before the writer's close";
    ::close(appender);
    EXPECT_EQ(pread_fd(reader, body.size(), 64), "more\n") << "after it";
    EXPECT_TRUE(object_is("f", body + "more\n"));
}

TEST_P(BesidePassthroughTest, TailFollowsEveryAppend) {
    const auto out = local.path() / "tail.out";
    auto tail = follow("f", out.string());
    ASSERT_GT(tail.pid, 0);
    const auto followed = [&] {
        std::ifstream in(out);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    ASSERT_TRUE(settles([&] { return io_mode(ino).passthrough() == 2; }));
    std::string appended;
    for (const char* line : {"one", "two", "three"}) {
        auto r = sh(std::string("printf '%s\\n' ") + line + " >> f");
        ASSERT_EQ(r.status, 0) << r.err;
        appended += std::string(line) + "\n";
        EXPECT_TRUE(settles([&] { return followed() == appended; }, 3000)) << followed();
    }
}

TEST_P(BesidePassthroughTest, AReadWriteOpenAfterAnAppendReadsAndMapsTheAppendedFile) {
    auto appended = sh("printf more >> f");
    ASSERT_EQ(appended.status, 0) << appended.err;
    const std::string now = body + "more";
    rw = ::open(path("f").c_str(), O_RDWR);
    ASSERT_GE(rw, 0) << std::strerror(errno);
    EXPECT_TRUE(pread_fd(rw, 0, now.size() + 1) == now);
    EXPECT_TRUE(maps_as(rw, now));
    ASSERT_TRUE(write_mapped(rw, 1, 'E'));
    ::close(std::exchange(rw, -1));
    std::string edited = now;
    edited[1] = 'E';
    EXPECT_TRUE(object_is("f", edited));
    EXPECT_TRUE(pread_fd(reader, 0, edited.size() + 1) == edited);
    EXPECT_TRUE(lost_and_found().empty());
}

TEST_P(BesidePassthroughTest, AVersionFromAnotherClientIsReadAndMappedWhole) {
    const std::string newer = std::string(3 * 4096 + 100, 'n') + "end";
    client->add_object("f", newer);
    int fresh = -1;
    // Once the mount has seen the change, an open reads the new version.
    ASSERT_TRUE(settles([&] {
        if (fresh >= 0) ::close(fresh);
        fresh = ::open(path("f").c_str(), O_RDONLY);
        return fresh >= 0 && pread_fd(fresh, 0, newer.size() + 1) == newer;
    }, 3000));
    EXPECT_TRUE(maps_as(fresh, newer));
    ::close(fresh);
    // A read-write open of it maps it too, and what its mapping writes is stored over it.
    rw = ::open(path("f").c_str(), O_RDWR);
    ASSERT_GE(rw, 0) << std::strerror(errno);
    EXPECT_TRUE(maps_as(rw, newer));
    ASSERT_TRUE(write_mapped(rw, newer.size() - 1, 'D'));
    ::close(std::exchange(rw, -1));
    std::string edited = newer;
    edited.back() = 'D';
    EXPECT_TRUE(object_is("f", edited));
    EXPECT_TRUE(lost_and_found().empty());
}

TEST_P(BesidePassthroughTest, AMappingShowsAndKeepsWhatAnotherOpenWrites) {
    rw = ::open(path("f").c_str(), O_RDWR);
    ASSERT_GE(rw, 0) << std::strerror(errno);
    SharedMapping map(rw, body.size());
    ASSERT_NE(map.bytes, nullptr) << std::strerror(errno);
    int writer = ::open(path("f").c_str(), O_WRONLY);
    ASSERT_GE(writer, 0) << std::strerror(errno);
    ASSERT_EQ(::pwrite(writer, "W", 1, 100), 1);
    EXPECT_EQ(map.bytes[100], 'W');
    map.bytes[0] = 'Z';
    EXPECT_EQ(pread_fd(reader, 0, 1), "Z");
    ::close(writer);
    ::close(std::exchange(rw, -1));
    std::string both = body;
    both[0] = 'Z';
    both[100] = 'W';
    EXPECT_TRUE(object_is("f", both));
    EXPECT_TRUE(lost_and_found().empty());
}

TEST_P(BesidePassthroughTest, AReaderReadsAFileCutByItsPath) {
    auto cut = sh("truncate -s 10 f");
    ASSERT_EQ(cut.status, 0) << cut.err;
    EXPECT_EQ(pread_fd(reader, 0, body.size()), body.substr(0, 10));
    EXPECT_TRUE(object_is("f", body.substr(0, 10)));
}

// A read-write open made before another client stored a new version writes the version it
// opened, as the passthrough readers beside it read it: the new version is a new inode, which new
// opens read, and what the old open writes is no longer the name's. Written over a version the
// store no longer holds, it is kept in the lost-and-found at its close, never dropped.
TEST_P(BesidePassthroughTest, AnOpenBesideReadersOfAVersionAnotherClientReplacedWritesThatVersionAside) {
    rw = ::open(path("f").c_str(), O_RDWR);
    ASSERT_GE(rw, 0) << std::strerror(errno);
    const std::string newer(8192, 'n');
    ASSERT_TRUE(store_and_see("f", newer));
    ASSERT_EQ(::pwrite(rw, "W", 1, 0), 1) << std::strerror(errno);
    const std::string written = "W" + body.substr(1);
    EXPECT_EQ(pread_fd(rw, 0, body.size() + 1), written);
    EXPECT_EQ(pread_fd(reader, 0, body.size() + 1), written);
    struct stat st {};
    ASSERT_EQ(::fstat(rw, &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(body.size()));
    const int fresh = ::open(path("f").c_str(), O_RDONLY);
    ASSERT_GE(fresh, 0) << std::strerror(errno);
    EXPECT_EQ(pread_fd(fresh, 0, newer.size() + 1), newer);
    ::close(fresh);
    ASSERT_EQ(::close(std::exchange(rw, -1)), 0) << std::strerror(errno);
    EXPECT_TRUE(object_is("f", newer));
    const auto aside = lost_and_found();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(object_is(aside[0], written));
}

// An upload that reads the readers' copy as it is (here a writer's upload run by the first
// waiter for it, which holds no lock of the inode) goes on to its end before a read-write open
// starts a watch of the copy: no mapping changes the copy while the store reads it, and the
// watch starts from the version the upload stored.
TEST_P(BesidePassthroughTest, AReadWriteOpenWaitsForAnUploadReadingTheCopy) {
    // A writer that cannot map: no watch of the copy yet.
    rw = ::open(path("f").c_str(), O_WRONLY);
    ASSERT_GE(rw, 0) << std::strerror(errno);
    ASSERT_EQ(::pwrite(rw, "W", 1, 0), 1);
    const auto writer = io_mode(ino).writer();
    ASSERT_TRUE(writer.has_value()) << "the writer writes the readers' copy";
    auto handle = Core::file_handle(*fs, *writer);
    ASSERT_TRUE(handle.has_value());
    auto gates = pause_uploads();
    orvek_fs::metablock::PendingUploadHook hook(Core::metablock(*fs), *handle, *writer);
    std::thread uploading([&] { (void)run(hook.wait_for_completion()); });
    const bool held = settles([&] { return any_waiting(gates); }, 3000);
    std::atomic<int> opened{-2};
    std::thread opener([&] { opened = ::open(path("f").c_str(), O_RDWR); });
    const bool early = settles([&] { return opened != -2; }, 50);
    open_all(gates);
    uploading.join();
    opener.join();
    ASSERT_TRUE(held);
    EXPECT_FALSE(early) << "a watch started while an upload read the copy";
    ASSERT_GE(opened, 0);
    std::string want = body;
    want[0] = 'W';
    EXPECT_TRUE(object_is("f", want));
    // The watch starts from the version that upload stored: what a mapping writes once both
    // opens closed is the file's, stored at the next open, not kept aside as written over
    // another version.
    SharedMapping map(opened, body.size());
    ASSERT_TRUE(map.bytes);
    ::close(opened);
    ::close(std::exchange(rw, -1));
    map.bytes[100] = 'M';
    want[100] = 'M';
    ::close(::open(path("f").c_str(), O_RDONLY));
    EXPECT_TRUE(settles([&] { return object_is("f", want); }, 3000));
    EXPECT_TRUE(lost_and_found().empty());
}

// A read-write open beside passthrough readers reads what they read: it fills no cache entry,
// and holds no fill of the version.
TEST_P(BesidePassthroughTest, AReadWriteOpenHoldsNoCacheFill) {
    rw = ::open(path("f").c_str(), O_RDWR);
    ASSERT_GE(rw, 0) << std::strerror(errno);
    EXPECT_TRUE(pread_fd(rw, 0, body.size()) == body);
    auto object = client->object("f");
    ASSERT_TRUE(object.has_value());
    auto put = run(cache->begin_put(orvek_fs::ObjectId("f", object->etag), body.size()));
    ASSERT_TRUE(put.has_value());
    EXPECT_NE(*put, nullptr) << "a fill of the version is refused";
}

// Mapping writes while the mount looks at the mapped file, over and over: what is stored at the
// end is what the mapping holds.
TEST_P(MappingOutlivesCloseTest, MappingWritesInATightLoopAreAllStored) {
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (std::uint32_t i = 0; !stop.load(); ++i) map->bytes[8 + i % 64] = static_cast<char>('a' + i % 26);
    });
    for (int i = 0; i < 40; ++i) ::close(::open(path("f").c_str(), O_RDONLY));
    stop.store(true);
    writer.join();
    const std::string mapped(map->bytes, map->len);
    ::close(::open(path("f").c_str(), O_RDONLY));
    EXPECT_TRUE(settles([&] { return object_is("f", mapped); }, 3000));
}

// Storing what a mapping wrote takes the writer slot or leaves the bytes to the handle that
// holds it: a handle that takes the slot meanwhile keeps its own writes, and the mapping's
// bytes, no longer over the file's, are kept aside.
TEST_P(MappingOutlivesCloseTest, StoringAMappingsBytesKeepsAnotherWritersBytes) {
    ASSERT_TRUE(close_reader());
    int first = ::open(path("f").c_str(), O_WRONLY);
    ASSERT_GE(first, 0) << std::strerror(errno);
    int second = ::open(path("f").c_str(), O_WRONLY);  // waits for the slot
    ASSERT_GE(second, 0) << std::strerror(errno);
    ::close(first);
    ASSERT_TRUE(settles([&] { return io_mode(ino).cached() == 1; }));
    ASSERT_TRUE(adapter->inflight->wait_idle(std::chrono::seconds(60)));
    const std::string mapped = body;
    write_through_map(2, 'M');
    // The next open looks at the mapping and asks the store about the file before storing.
    auto heads = client->pause(Op::HeadObject);
    std::thread look([&] { ::close(::open(path("f").c_str(), O_RDONLY)); });
    const bool held = settles([&] { return heads->waiting() > 0; }, 3000);
    // Meanwhile the waiting handle takes the slot with a write.
    const bool wrote = held && ::pwrite(second, "W", 1, 100) == 1;
    heads->open();
    look.join();
    ASSERT_TRUE(held);
    ASSERT_TRUE(wrote) << std::strerror(errno);
    ::close(second);
    std::string written = mapped;
    written[100] = 'W';
    EXPECT_TRUE(settles([&] { return object_is("f", written); }, 3000));
    ASSERT_TRUE(settles([&] { return lost_and_found().size() == 1; }, 3000));
    EXPECT_TRUE(object_is(lost_and_found()[0], body));
}


// A close whose mapping wrote waits, to store those bytes, for another writer's upload: a kill
// ends it at once, and its release stores them once that upload is done.
TEST_P(BesidePassthroughTest, AKilledCloseWaitingToStoreAMappingsBytesEnds) {
    const std::string file = path("f");
    const std::size_t len = body.size();
    int mapped_fd = -1;  // the child's own
    auto closer = spawn_child(
        [&] {
            mapped_fd = ::open(file.c_str(), O_RDWR);
            void* p = mapped_fd < 0 ? MAP_FAILED : ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, mapped_fd, 0);
            if (p == MAP_FAILED) ::_exit(2);
            static_cast<char*>(p)[1] = 'M';
            ::msync(p, len, MS_SYNC);
        },
        [&] { ::close(mapped_fd); });
    ASSERT_GT(closer.pid, 0);
    int appender = ::open(file.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(appender, 0) << std::strerror(errno);
    ASSERT_EQ(::write(appender, "more", 4), 4);
    auto gates = pause_uploads();
    std::thread append_close([&] { ::close(appender); });
    const bool uploading = settles([&] { return any_waiting(gates); }, 3000);
    closer.start();
    const bool closing = settles([&] { return closer.in_syscall(SYS_close); }, 3000);
    ::usleep(200'000);  // its flush reaches the mount
    const bool gone = closer.killed_within(std::chrono::seconds(10));
    open_all(gates);
    append_close.join();
    ASSERT_TRUE(uploading);
    ASSERT_TRUE(closing);
    EXPECT_TRUE(gone) << "the killed close waited for the other upload";
    std::string want = body + "more";
    want[1] = 'M';
    EXPECT_TRUE(settles([&] { return object_is("f", want); }, 3000)) << "what the mapping wrote is stored";
}

// An open or a truncate by path that waits for the inode while another close uploads ends at a
// kill.
TEST_P(BesidePassthroughTest, AKilledOpenOrTruncateWaitingForTheInodeEnds) {
    struct Case {
        const char* name;
        long syscall;
        std::function<void(const std::string&)> step;
    };
    const std::vector<Case> cases{
        {"open", SYS_openat, [](const std::string& f) { ::open(f.c_str(), O_RDONLY); }},
        {"truncate", SYS_truncate, [](const std::string& f) { (void)!::truncate(f.c_str(), 10); }},
    };
    const std::string file = path("f");
    std::string want = body;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int appender = ::open(file.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(appender, 0) << std::strerror(errno);
        ASSERT_EQ(::write(appender, "more", 4), 4);
        want += "more";
        auto gates = pause_uploads();
        std::thread append_close([&] { ::close(appender); });
        const bool uploading = settles([&] { return any_waiting(gates); }, 3000);
        auto child = spawn_child([] {}, [&] { c.step(file); });
        child.start();
        const bool waiting = settles([&] { return child.in_syscall(c.syscall); }, 3000);
        ::usleep(200'000);  // its request reaches the mount
        const bool gone = child.killed_within(std::chrono::seconds(10));
        open_all(gates);
        append_close.join();
        ASSERT_TRUE(uploading);
        ASSERT_TRUE(waiting);
        EXPECT_TRUE(gone) << "the killed " << c.name << " waited for the upload";
        ASSERT_TRUE(settles([&] { return object_is("f", want) || object_is("f", want.substr(0, 10)); }, 3000));
        if (object_is("f", want.substr(0, 10))) want.resize(10);
    }
}


// A truncate by path beside a mapping changes the copy's length where it is: nothing is
// downloaded, and what the mapping writes meanwhile is kept and stored.
TEST_P(MappingOutlivesCloseTest, ATruncateByPathKeepsWhatAMappingWritesMeanwhile) {
    struct Step {
        std::size_t size;
        std::size_t offset;
        char byte;
    };
    for (const Step step : {Step{body.size() + 4096, 100, 'B'}, Step{body.size() - 4096, 200, 'C'}}) {
        SCOPED_TRACE(step.size);
        const auto gets_before = client->count(Op::GetObject);
        auto gets = client->pause(Op::GetObject);
        std::atomic<int> cut{-2};
        std::thread truncating([&] { cut = ::truncate(path("f").c_str(), static_cast<off_t>(step.size)); });
        // Old or new, the mapping writes while the truncate is under way or just after.
        settles([&] { return cut != -2 || gets->waiting() > 0; }, 300);
        write_through_map(step.offset, step.byte);
        const bool synced = ::msync(map->bytes, map->len, MS_SYNC) == 0;
        gets->open();
        truncating.join();
        ASSERT_EQ(cut, 0) << std::strerror(errno);
        ASSERT_TRUE(synced);
        EXPECT_EQ(client->count(Op::GetObject), gets_before) << "a length change downloaded the file";
        body.resize(step.size, '\0');
        EXPECT_EQ(map->bytes[step.offset], step.byte);
        EXPECT_EQ(pread_fd(reader, step.offset, 1), std::string(1, step.byte));
        struct stat st {};
        ASSERT_EQ(::fstat(reader, &st), 0);
        EXPECT_EQ(static_cast<std::size_t>(st.st_size), step.size);
        ::close(::open(path("f").c_str(), O_RDONLY));
        EXPECT_TRUE(settles([&] { return object_is("f", body); }, 3000)) << "what the mapping wrote is stored";
    }
    EXPECT_TRUE(lost_and_found().empty());
}

// An ftruncate after a mapped write resizes the file every open maps: no mapping of it faults
// past the old end.
TEST_P(BesidePassthroughTest, AnFtruncateAfterAMappedWriteResizesWhatEveryOpenMaps) {
    rw = ::open(path("f").c_str(), O_RDWR);
    ASSERT_GE(rw, 0) << std::strerror(errno);
    ASSERT_TRUE(write_mapped(rw, 10, 'M'));
    std::string want = body;
    want[10] = 'M';
    for (const std::size_t size : {body.size() + 8192, body.size() - 8192, body.size() + 100}) {
        SCOPED_TRACE(size);
        ASSERT_EQ(::ftruncate(rw, static_cast<off_t>(size)), 0) << std::strerror(errno);
        want.resize(size, '\0');
        struct stat st {};
        ASSERT_EQ(::fstat(rw, &st), 0);
        EXPECT_EQ(static_cast<std::size_t>(st.st_size), size);
        EXPECT_TRUE(maps_as(rw, want));
        EXPECT_TRUE(maps_as(reader, want));
        EXPECT_TRUE(pread_fd(reader, 0, size + 1) == want);
    }
    ::close(std::exchange(rw, -1));
    EXPECT_TRUE(settles([&] { return object_is("f", want); }, 3000));
}

// Open readers of a file that an unlink or a rename over it takes away keep a private copy when
// the store cannot move the object aside: made while a close still stores the file, the copy is
// of what that close stores, never of the version it replaces.
class PrivateCopyTest : public BesidePassthroughTest {
protected:
    void SetUp() override {
        allow_rename = false;
        BesidePassthroughTest::SetUp();
    }
};

INSTANTIATE_TEST_SUITE_P(CacheOnDisk, PrivateCopyTest, ::testing::Values(false), disk_or_tmpfs);

TEST_P(PrivateCopyTest, AnUnlinkOrRenameOverAFileAClosesStoresCopiesWhatItStores) {
    struct Case {
        const char* name;
        std::function<int()> step;
    };
    const std::vector<Case> cases{
        {"unlink", [&] { return ::unlink(path("g").c_str()); }},
        {"rename over it", [&] {
             client->add_object("h", "other");
             struct stat st {};
             if (::stat(path("h").c_str(), &st) != 0) return -1;
             return ::rename(path("h").c_str(), path("g").c_str());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(store_and_see("g", body));
        const int opened = ::open(path("g").c_str(), O_RDONLY);
        ASSERT_GE(opened, 0) << std::strerror(errno);
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } open_reader{opened};
        const int appender = ::open(path("g").c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(appender, 0) << std::strerror(errno);
        ASSERT_EQ(::write(appender, "more", 4), 4);
        auto gates = pause_uploads();
        std::thread append_close([&] { ::close(appender); });
        const bool uploading = settles([&] { return any_waiting(gates); }, 3000);
        std::atomic<int> done{-2};
        std::atomic<int> step_errno{0};
        std::thread stepping([&] {
            done = c.step();
            step_errno = errno;
        });
        const bool ended_early = settles([&] { return done != -2; }, 50);
        open_all(gates);
        append_close.join();
        stepping.join();
        ASSERT_TRUE(uploading);
        EXPECT_FALSE(ended_early) << "it went on before the upload";
        ASSERT_EQ(done, 0) << std::strerror(step_errno);
        const auto got = pread_fd(opened, 0, body.size() + 10);
        EXPECT_TRUE(got == body + "more") << got.size() << " bytes, ending " << got.substr(got.size() - std::min<std::size_t>(got.size(), 8));
    }
}

// An open of a version another client stored, beside passthrough readers of the older one, reads
// the new version through an inode of its own: nothing of it is brought into the readers' copy,
// which they read to their close.
TEST_P(BesidePassthroughTest, AnOpenOfAnotherClientsVersionLeavesTheReadersTheirs) {
    const std::string newer(256 * 1024, 'n');
    ASSERT_TRUE(store_and_see("f", newer));
    const int fresh = ::open(path("f").c_str(), O_RDONLY);
    ASSERT_GE(fresh, 0) << std::strerror(errno);
    EXPECT_TRUE(pread_fd(fresh, 0, newer.size() + 1) == newer);
    EXPECT_TRUE(maps_as(fresh, newer));
    struct stat st {};
    ASSERT_EQ(::fstat(fresh, &st), 0);
    EXPECT_NE(st.st_ino, ino);
    ::close(fresh);
    EXPECT_TRUE(pread_fd(reader, 0, newer.size() + 1) == body) << "the passthrough reader reads its own version";
    EXPECT_TRUE(maps_as(reader, body));
}

// Opens that can write, beside passthrough readers of a version another client replaced, write
// the new version's inode: what they store is the file, and the readers read their own version.
TEST_P(BesidePassthroughTest, WritableOpensOfAnotherClientsVersionLeaveTheReadersTheirs) {
    struct Case {
        const char* name;
        int flags;
    };
    const std::string file = path("f");
    for (const Case c : {Case{"write-only", O_WRONLY}, Case{"read-write", O_RDWR}}) {
        SCOPED_TRACE(c.name);
        const std::string newer(256 * 1024, c.name[0]);
        ASSERT_TRUE(store_and_see("f", newer));
        const int opened = ::open(file.c_str(), c.flags);
        ASSERT_GE(opened, 0) << std::strerror(errno);
        ASSERT_EQ(::pwrite(opened, "W", 1, 0), 1) << std::strerror(errno);
        ASSERT_EQ(::close(opened), 0) << std::strerror(errno);
        EXPECT_TRUE(settles([&] { return object_is("f", "W" + newer.substr(1)); }, 3000));
        const int truncating = ::open(file.c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(truncating, 0) << std::strerror(errno);
        ASSERT_EQ(::write(truncating, c.name, std::strlen(c.name)), static_cast<ssize_t>(std::strlen(c.name)));
        ASSERT_EQ(::close(truncating), 0) << std::strerror(errno);
        EXPECT_TRUE(settles([&] { return object_is("f", c.name); }, 3000));
        EXPECT_TRUE(pread_fd(reader, 0, newer.size() + 1) == body) << "the passthrough reader reads its own version";
    }
}

// A writer waiting for an open that brings the readers' copy to a version (a write-only open, or
// the first write of a read-write open) ends at a kill.
TEST_P(BesidePassthroughTest, AKilledWriterWaitingForTheCopyToBeBroughtEnds) {
    const std::string file = path("f");
    int rw_fd = -1;  // the child's own
    const std::vector<Writer> cases{
        {"write-only open", SYS_openat, [] {}, [&] { ::open(file.c_str(), O_WRONLY); }},
        {"first write", SYS_pwrite64, [&] { rw_fd = ::open(file.c_str(), O_RDWR); },
         [&] { (void)!::pwrite(rw_fd, "W", 1, 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto child = spawn_child(c.before, c.step);
        ASSERT_GT(child.pid, 0);
        const bool waiting = start_held_for_copy(c, child);
        const bool gone = child.killed_within(std::chrono::seconds(10));
        const bool ended = adapter->inflight->wait_idle(std::chrono::seconds(10));
        Core::hold_copy_rewrite(*fs, ino, false);
        ASSERT_TRUE(waiting);
        EXPECT_TRUE(gone) << "the killed " << c.name << " waited for the copy";
        EXPECT_TRUE(ended) << "the killed " << c.name << "'s request went on waiting";
    }
    ASSERT_TRUE(adapter->inflight->wait_idle(std::chrono::seconds(60)));
    rw = ::open(file.c_str(), O_RDWR);
    ASSERT_GE(rw, 0) << std::strerror(errno);
    ASSERT_EQ(::pwrite(rw, "W", 1, 0), 1) << std::strerror(errno);
    ASSERT_EQ(::close(std::exchange(rw, -1)), 0) << std::strerror(errno);
    std::string want = body;
    want[0] = 'W';
    EXPECT_TRUE(object_is("f", want));
    EXPECT_TRUE(pread_fd(reader, 0, body.size() + 1) == want);
}

// A writer waiting for an open that brings the readers' copy to a version takes the copy once
// that ends: it writes the copy the readers read, rather than a file of its own at the wait's
// limit (a minute).
TEST_P(BesidePassthroughTest, AWriterWaitingForTheCopyToBeBroughtTakesItOnceBrought) {
    const std::string file = path("f");
    int rw_fd = -1;  // the child's own
    // Each writes the first letter of its name over the file's first byte.
    const std::vector<Writer> cases{
        {"open for writing", SYS_openat, [] {},
         [&] {
             const int fd = ::open(file.c_str(), O_WRONLY);
             if (fd < 0 || ::pwrite(fd, "o", 1, 0) != 1 || ::close(fd) != 0) ::_exit(1);
         }},
        {"first write", SYS_pwrite64, [&] { rw_fd = ::open(file.c_str(), O_RDWR); },
         [&] {
             if (::pwrite(rw_fd, "f", 1, 0) != 1 || ::close(rw_fd) != 0) ::_exit(1);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto child = spawn_child(c.before, c.step);
        ASSERT_GT(child.pid, 0);
        const bool waiting = start_held_for_copy(c, child);
        Core::hold_copy_rewrite(*fs, ino, false);
        int status = -1;
        const bool done = child.exited_within(std::chrono::seconds(20), &status);
        ASSERT_TRUE(waiting);
        ASSERT_TRUE(done) << "the " << c.name << " went on waiting once the copy was brought";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        std::string want = body;
        want[0] = c.name[0];
        EXPECT_TRUE(settles([&] { return object_is("f", want); }, 3000));
        EXPECT_TRUE(pread_fd(reader, 0, body.size() + 1) == want) << "the writer wrote the readers' copy";
    }
}

// A truncate by path of a file another client replaced beside passthrough readers of the older
// version cuts the new version: the readers read their own, uncut, and new opens the cut file.
TEST_P(BesidePassthroughTest, ATruncateByPathOfAnotherClientsVersionLeavesTheReadersTheirs) {
    std::string newer(256 * 1024, 'n');
    newer.back() = 'e';
    const std::string file = path("f");
    ASSERT_TRUE(store_and_see("f", newer));
    const std::string cut = newer.substr(0, 10000);
    ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(cut.size())), 0) << std::strerror(errno);
    EXPECT_TRUE(object_is("f", cut));
    EXPECT_TRUE(pread_fd(reader, 0, newer.size()) == body) << "the passthrough reader reads its own version";
    const int fresh = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(fresh, 0) << std::strerror(errno);
    EXPECT_TRUE(pread_fd(fresh, 0, newer.size()) == cut);
    EXPECT_TRUE(maps_as(fresh, cut));
    ::close(fresh);
}

// With a local directory too small for a version whole, an open of it beside passthrough readers
// of another reads it streamed.
class TightLocalDirectoryTest : public BesidePassthroughTest {
protected:
    void SetUp() override {
        local_size = 256 * 1024;
        BesidePassthroughTest::SetUp();
    }
};

INSTANTIATE_TEST_SUITE_P(CacheOnDisk, TightLocalDirectoryTest, ::testing::Values(false), disk_or_tmpfs);

TEST_P(TightLocalDirectoryTest, AnOpenOfAVersionLargerThanTheRoomReadsIt) {
    std::string newer(1024 * 1024, 'n');
    newer.back() = 'e';
    client->add_object("f", newer);
    int fresh = -1;
    ASSERT_TRUE(settles([&] {
        if (fresh >= 0) ::close(fresh);
        fresh = ::open(path("f").c_str(), O_RDONLY);
        struct stat st {};
        return fresh >= 0 && ::fstat(fresh, &st) == 0 && st.st_size == static_cast<off_t>(newer.size());
    }, 3000)) << std::strerror(errno);
    std::string got;
    std::string buf(256 * 1024, '\0');
    for (ssize_t n; (n = ::read(fresh, buf.data(), buf.size())) > 0;) got.append(buf.data(), static_cast<std::size_t>(n));
    ::close(fresh);
    EXPECT_TRUE(got == newer) << got.size();
}

// A mapping of an open made before another client stored a new version writes the version it
// mapped, which the readers of that version see: as with an unlinked file, it never reaches the
// name, whose newer version a writer of the name changes.
TEST_P(BesidePassthroughTest, AMappingOfAVersionAnotherClientReplacedNeverReachesTheName) {
    rw = ::open(path("f").c_str(), O_RDWR);
    ASSERT_GE(rw, 0) << std::strerror(errno);
    std::string want(body.size() + 4096, 'n');
    {
        SharedMapping map(rw, body.size());
        ASSERT_NE(map.bytes, nullptr) << std::strerror(errno);
        ASSERT_TRUE(store_and_see("f", want));
        const int w = ::open(path("f").c_str(), O_WRONLY);
        ASSERT_GE(w, 0) << std::strerror(errno);
        ASSERT_EQ(::pwrite(w, "W", 1, 0), 1) << std::strerror(errno);
        ASSERT_EQ(::close(w), 0) << std::strerror(errno);
        want[0] = 'W';
        map.bytes[100] = 'B';
        ASSERT_EQ(::msync(map.bytes, map.len, MS_SYNC), 0) << std::strerror(errno);
        EXPECT_EQ(pread_fd(reader, 100, 1), "B") << "the readers of the mapped version see what it wrote";
        ASSERT_EQ(::close(std::exchange(rw, -1)), 0) << std::strerror(errno);
    }
    ASSERT_TRUE(adapter->inflight->wait_idle(std::chrono::seconds(60)));
    EXPECT_TRUE(object_is("f", want)) << "the store does not hold the newer version as written";
}

// A reader of a version another client stored, beside a copy a mapping may write, reads that
// version; the copy and its mapping keep what they hold.
TEST_P(BesidePassthroughTest, AReaderOfAnotherVersionLeavesAMappedCopyAsItIs) {
    rw = ::open(path("f").c_str(), O_RDWR);
    ASSERT_GE(rw, 0) << std::strerror(errno);
    SharedMapping map(rw, body.size());
    ASSERT_NE(map.bytes, nullptr);
    map.bytes[1] = 'M';
    const std::string newer = std::string(8192, 'n') + "end";
    client->add_object("f", newer);
    int fresh = -1;
    EXPECT_TRUE(settles([&] {
        if (fresh >= 0) ::close(fresh);
        fresh = ::open(path("f").c_str(), O_RDONLY);
        return fresh >= 0 && pread_fd(fresh, 0, newer.size() + 1) == newer;
    }, 3000));
    if (fresh >= 0) ::close(fresh);
    EXPECT_EQ(map.bytes[1], 'M');
    EXPECT_EQ(pread_fd(reader, 0, 2), "pM");
}


// A copy inside a file beside passthrough readers copies what the file holds now, also from a
// range that an earlier copy read before a mapping wrote it.
TEST_P(BesidePassthroughTest, ACopyTakesWhatAMappingWroteAfterAnEarlierCopy) {
    rw = ::open(path("f").c_str(), O_RDWR);
    ASSERT_GE(rw, 0) << std::strerror(errno);
    const auto copy = [&](loff_t in, loff_t out, std::size_t len, int from = -1) {
        for (std::size_t done = 0; done < len;) {
            const auto n = ::copy_file_range(from < 0 ? rw : from, &in, rw, &out, len - done, 0);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    };
    ASSERT_TRUE(copy(0, 32768, 8192)) << std::strerror(errno);
    {
        SharedMapping map(rw, body.size());
        ASSERT_NE(map.bytes, nullptr);
        std::memset(map.bytes, 'M', 8192);
        ASSERT_EQ(::msync(map.bytes, map.len, MS_SYNC), 0) << std::strerror(errno);
    }
    ASSERT_TRUE(copy(0, 16384, 8192)) << std::strerror(errno);
    // The first byte that is not `c`, or the length.
    const auto all = [](const std::string& got, char c) { return std::min(got.find_first_not_of(c), got.size()); };
    EXPECT_EQ(all(pread_fd(rw, 16384, 8192), 'M'), 8192u);
    EXPECT_EQ(all(pread_fd(reader, 16384, 8192), 'M'), 8192u);
    EXPECT_EQ(all(pread_fd(rw, 32768, 8192), 'p'), 8192u);
    // From the passthrough reader the kernel copies, from the copy itself.
    ASSERT_TRUE(copy(0, 49152, 8192, reader)) << std::strerror(errno);
    EXPECT_EQ(all(pread_fd(rw, 49152, 8192), 'M'), 8192u);
}

// Another mount of the bucket rewrites files over and over, half in place and half by writing
// a new name and renaming it over the file, as programs replace a file; readers on this mount
// read the files whole, in pieces, beside one another. Every open reads the one version it
// opened (or fails), never pieces of two or one version's bytes at another's length. The kernel
// keeps one page cache and one size per inode: a version from elsewhere for an inode with open
// handles comes as a new inode.
class SecondMountTest : public PassthroughMountTest {
protected:
    void SetUp() override {
        file_ttl = std::chrono::milliseconds(20);
        PassthroughMountTest::SetUp();
    }
    static constexpr std::size_t kBase = 96 * 1024;
    // Version k of a file: its length tells k, each of its bytes is k's letter.
    static std::string version(std::size_t k) { return std::string(kBase + k * 4096, static_cast<char>('a' + k % 26)); }
    static bool one_version(const std::string& got) {
        if (got.size() < kBase || (got.size() - kBase) % 4096 != 0) return false;
        return got.find_first_not_of(version((got.size() - kBase) / 4096)[0]) == std::string::npos;
    }
    // The other mount's handle calls.
    void other_write(std::uint64_t ino, const std::string& data) {
        const auto pid = static_cast<std::uint32_t>(::getpid());
        auto opened = run(other->open(ino, orvek_fs::fs::OpenFlags{O_WRONLY | O_TRUNC}, pid));
        ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
        auto n = run(other->write(ino, opened->fh, 0, orvek_base::Bytes::copy_from(data), 0, 0, std::nullopt));
        ASSERT_TRUE(n.has_value()) << n.error().to_string();
        ASSERT_TRUE(run(other->flush(ino, opened->fh, 0, pid)).has_value());
        ASSERT_TRUE(run(other->release(ino, opened->fh, 0, std::nullopt, true)).has_value());
    }
    std::shared_ptr<orvek_fs::fs::S3Filesystem> other;
};

TEST_F(SecondMountTest, EachOpenReadsOneVersionOfAFileTheOtherMountReplaces) {
    FsOptions options;
    options.tweak = [](orvek_fs::fs::S3FilesystemConfig& c) { c.allow_rename = true; };
    other = make_fs(options);
    constexpr int kFiles = 4;
    const auto name = [](int f) { return fmt::format("f{}", f); };
    for (int f = 0; f < kFiles; ++f) client->add_object(name(f), version(0));
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::mutex mu;
    std::vector<std::string> mixes;
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&, r] {
            std::string buf(16 * 1024, '\0');
            for (unsigned i = static_cast<unsigned>(r); !stop.load(); ++i) {
                const int fd = ::open(path(name(static_cast<int>(i % kFiles))).c_str(), O_RDONLY);
                if (fd < 0) continue;
                std::string got;
                ssize_t n = 0;
                while ((n = ::read(fd, buf.data(), buf.size())) > 0) {
                    got.append(buf.data(), static_cast<std::size_t>(n));
                    ::usleep(200);
                }
                ::close(fd);
                if (n < 0) continue;  // a failed read is no mix
                ++reads;
                if (one_version(got)) continue;
                std::lock_guard lock(mu);
                std::size_t cut = 1;
                while (cut < got.size() && got[cut] == got[0]) ++cut;
                mixes.push_back(fmt::format("{}: {} bytes, {:?} to {:#x} then {:?}", name(static_cast<int>(i % kFiles)),
                                            got.size(), got.empty() ? ' ' : got[0], cut,
                                            cut < got.size() ? got[cut] : ' '));
            }
        });
    const auto rewrite = [&] {
        for (std::size_t k = 1; k <= 40 && !HasFatalFailure(); ++k) {
            for (int f = 0; f < kFiles && !HasFatalFailure(); ++f) {
                if (f % 2 == 0) {
                    auto entry = run(other->lookup(kRoot, name(f)));
                    ASSERT_TRUE(entry.has_value()) << entry.error().to_string();
                    other_write(entry->attr.ino, version(k));
                } else {
                    const auto temp = name(f) + ".new";
                    auto made = run(other->create_node_as(kRoot, temp, S_IFREG | 0644, 0, 0, std::nullopt));
                    ASSERT_TRUE(made.has_value()) << made.error().to_string();
                    other_write(made->attr.ino, version(k));
                    auto renamed = run(other->rename(kRoot, temp, kRoot, name(f), {}));
                    ASSERT_TRUE(renamed.has_value()) << renamed.error().to_string();
                }
            }
            ::usleep(10'000);
        }
    };
    rewrite();
    stop.store(true);
    for (auto& t : readers) t.join();
    EXPECT_GT(reads.load(), 0);
    std::lock_guard lock(mu);
    EXPECT_TRUE(mixes.empty()) << mixes.size() << " of " << reads.load() << " opens read a mix, the first: " << mixes.front();
    other.reset();
}

// The same with readers that read without a pause, in pages, and a reading mount that asks the
// store at every look: the other mount writes versions of other lengths as fast as it can.
// Every open reads its version whole and at its length (or fails), never its bytes followed by
// zeros up to another version's length.
class FastReadersTest : public SecondMountTest {
protected:
    void SetUp() override {
        caching = orvek_fs::fs::CacheConfig::make(orvek_fs::fs::TimeToLive::minimal());
        PassthroughMountTest::SetUp();
    }
    // Version k of file f: every line names the file, k and the version's length.
    static std::string tagged_version(int f, std::size_t k) {
        const std::size_t len = 32 * 1024 + (k * 12'289) % (80 * 1024);
        const auto line = fmt::format("file {} version {:07} len {:06}\n", f, k, len);
        std::string out;
        out.reserve(len + line.size());
        while (out.size() < len) out += line;
        out.resize(len);
        return out;
    }
    // What is wrong with `got` as one whole read of file f; empty when it is one version.
    static std::string misread(int f, const std::string& got) {
        int file = -1;
        std::size_t k = 0;
        std::size_t len = 0;
        if (std::sscanf(got.c_str(), "file %d version %zu len %zu", &file, &k, &len) != 3 || file != f)
            return fmt::format("{} bytes that name no version of f{}, from {:?}", got.size(), f, got.substr(0, 40));
        const auto want = tagged_version(f, k);
        if (got == want) return {};
        const auto at = static_cast<std::size_t>(
            std::mismatch(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(std::min(got.size(), want.size())),
                          want.begin())
                .first -
            got.begin());
        const bool zeros = at < got.size() && got.find_first_not_of('\0', at) == std::string::npos;
        return fmt::format("f{} version {} of {} bytes read as {} bytes, from {} on {}", f, k, want.size(), got.size(),
                           at, zeros ? "zeros" : at < got.size() ? "other bytes" : "nothing");
    }
};

TEST_F(FastReadersTest, EachOpenReadsItsVersionWholeAtItsLength) {
    FsOptions options;
    options.tweak = [](orvek_fs::fs::S3FilesystemConfig& c) { c.allow_rename = true; };
    other = make_fs(options);
    constexpr int kFiles = 5;
    const auto name = [](int f) { return fmt::format("f{}", f); };
    for (int f = 0; f < kFiles; ++f) client->add_object(name(f), tagged_version(f, static_cast<std::size_t>(f)));
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::atomic<int> failed{0};
    std::mutex mu;
    std::vector<std::string> misreads;
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&, r] {
            std::string buf(4096, '\0');
            for (unsigned i = static_cast<unsigned>(r); !stop.load(); ++i) {
                const int f = static_cast<int>(i % kFiles);
                const int fd = ::open(path(name(f)).c_str(), O_RDONLY);
                if (fd < 0) {
                    ++failed;
                    continue;
                }
                std::string got;
                ssize_t n = 0;
                while ((n = ::read(fd, buf.data(), buf.size())) > 0) got.append(buf.data(), static_cast<std::size_t>(n));
                ::close(fd);
                if (n < 0) {
                    ++failed;
                    continue;
                }
                ++reads;
                if (auto wrong = misread(f, got); !wrong.empty()) {
                    std::lock_guard lock(mu);
                    misreads.push_back(std::move(wrong));
                }
            }
        });
    // Each file is rewritten in place and by a new name renamed over it, in turn, for 30 s.
    std::size_t k = kFiles;
    const auto rewrite = [&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (; std::chrono::steady_clock::now() < until && !HasFatalFailure(); ++k) {
            const int f = static_cast<int>(k % kFiles);
            if ((k / kFiles) % 2 == 0) {
                auto entry = run(other->lookup(kRoot, name(f)));
                ASSERT_TRUE(entry.has_value()) << entry.error().to_string();
                other_write(entry->attr.ino, tagged_version(f, k));
            } else {
                const auto temp = name(f) + ".new";
                auto made = run(other->create_node_as(kRoot, temp, S_IFREG | 0644, 0, 0, std::nullopt));
                ASSERT_TRUE(made.has_value()) << made.error().to_string();
                other_write(made->attr.ino, tagged_version(f, k));
                auto renamed = run(other->rename(kRoot, temp, kRoot, name(f), {}));
                ASSERT_TRUE(renamed.has_value()) << renamed.error().to_string();
            }
        }
    };
    rewrite();
    stop.store(true);
    for (auto& t : readers) t.join();
    fmt::print("{} whole reads ({} failed) beside {} versions\n", reads.load(), failed.load(), k - kFiles);
    EXPECT_GT(reads.load(), 0);
    std::lock_guard lock(mu);
    EXPECT_TRUE(misreads.empty()) << misreads.size() << " of " << reads.load() << " opens misread, the first: "
                                  << misreads.front();
    other.reset();
}

// ---- Versions this mount holds ---------------------------------------------------------------

// A version this mount holds whole (one a close stored, whose staging file became its cache
// entry; one a read brought in whole) is read from the local cache, and a reader that reads at
// random has the rest of its version fetched there once.
class HeldVersionsTest : public PassthroughMountTest {
protected:
    std::size_t gets_of(const std::string& key) const {
        std::size_t n = 0;
        for (const auto& r : client->requests_of(orvek_testing::FakeOperation::GetObject)) n += r.key == key ? 1 : 0;
        return n;
    }
    static std::string body_of(std::size_t n) {
        std::string out(n, '\0');
        for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + i / 4099) % 251);
        return out;
    }
};

// `>>` opens without truncating: what it does not write is the version the previous close
// stored, which that close left in the local cache.
TEST_F(HeldVersionsTest, AppendsAfterACloseFetchNothingOfTheVersionStored) {
    std::string want;
    for (int i = 0; i < 20; ++i) {
        const std::string line = fmt::format("line {} of the log\n", i);
        const int fd = ::open(path("log").c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size())) << std::strerror(errno);
        ASSERT_EQ(::close(fd), 0) << std::strerror(errno);
        want += line;
    }
    EXPECT_TRUE(object_is("log", want));
    EXPECT_EQ(gets_of("log"), 0u) << "appends fetched the version they append to";
}

// A database opens its file read-write: a version the mount holds whole is read without the store.
TEST_F(HeldVersionsTest, AReadWriteOpenOfAVersionHeldWholeReadsNothingFromTheStore) {
    const std::string body = body_of(3 * 1024 * 1024 + 5);
    const auto etag = client->add_object("db", body);
    ASSERT_EQ(sh("cat db > /dev/null").status, 0);
    ASSERT_TRUE(settles([&] { return run(cache->contains(orvek_fs::ObjectId("db", etag))); }))
        << "the read filled the local cache";
    client->clear_requests();
    const int fd = ::open(path("db").c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::string got;
    std::string piece(8192, '\0');
    for (ssize_t n; (n = ::read(fd, piece.data(), piece.size())) > 0;) got.append(piece, 0, static_cast<std::size_t>(n));
    ::close(fd);
    EXPECT_TRUE(got == body) << "read " << got.size() << " bytes of " << body.size();
    EXPECT_EQ(gets_of("db"), 0u);
}

// Reads at random offsets, each of its own (direct I/O: every read reaches the mount), as a
// database's reads or a mapping's faults come: the version is fetched whole into the local cache
// once, and then read from there.
TEST_F(HeldVersionsTest, ARandomReaderHasItsVersionFetchedOnceAndReadsItLocally) {
    const std::string body = body_of(24 * 1024 * 1024 + 77);
    const auto etag = client->add_object("big", body);
    const int fd = ::open(path("big").c_str(), O_RDONLY | O_DIRECT);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    constexpr std::size_t kPage = 4096;
    void* buf = std::aligned_alloc(kPage, kPage);
    ASSERT_NE(buf, nullptr);
    std::mt19937_64 rng(5);
    const auto read_at_random = [&](int reads) -> ::testing::AssertionResult {
        for (int i = 0; i < reads; ++i) {
            const std::size_t at = (rng() % (body.size() / kPage + 1)) * kPage;
            const ssize_t n = ::pread(fd, buf, kPage, static_cast<off_t>(at));
            if (n < 0) return ::testing::AssertionFailure() << "read at " << at << ": " << std::strerror(errno);
            if (std::string_view(static_cast<const char*>(buf), static_cast<std::size_t>(n)) !=
                std::string_view(body).substr(std::min(at, body.size()), kPage))
                return ::testing::AssertionFailure() << "other bytes at " << at;
        }
        return ::testing::AssertionSuccess();
    };
    EXPECT_TRUE(read_at_random(40));
    EXPECT_TRUE(settles([&] { return run(cache->contains(orvek_fs::ObjectId("big", etag))); }, 3000))
        << "the version was fetched whole into the local cache";
    client->clear_requests();
    EXPECT_TRUE(read_at_random(200));
    EXPECT_EQ(gets_of("big"), 0u) << "reads asked the store again";
    std::free(buf);
    ::close(fd);
}

// The fill of a version read at random fetches its ranges at once: a read is answered once its
// own range landed, while the store still holds back the first.
TEST_F(HeldVersionsTest, AReadAtRandomWaitsOnlyForItsOwnRangeOfTheFill) {
    constexpr std::size_t kPart = 8 * 1024 * 1024;
    const std::string body = body_of(4 * kPart + 77);
    const auto etag = client->add_object("ranges", body);
    auto first_range = client->pause_get_body_at(0);
    const int fd = ::open(path("ranges").c_str(), O_RDWR | O_DIRECT);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    constexpr std::size_t kPage = 4096;
    void* buf = std::aligned_alloc(kPage, kPage);
    ASSERT_NE(buf, nullptr);
    const auto read_at = [&](std::size_t at) -> std::string {
        const ssize_t n = ::pread(fd, buf, kPage, static_cast<off_t>(at));
        if (n < 0) return fmt::format("read at {}: {}", at, std::strerror(errno));
        if (std::string_view(static_cast<const char*>(buf), static_cast<std::size_t>(n)) != std::string_view(body).substr(at, kPage))
            return fmt::format("other bytes at {}", at);
        return {};
    };
    // The first jump starts the fill; the next reads lie within a part of the first range, where
    // a fill landing in order would keep them waiting for it.
    std::promise<std::string> later;
    auto got = later.get_future();
    std::thread reader([&] {
        std::string failed;
        for (std::size_t at : {3 * kPart + 8192, kPart + 4096, kPart + kPart / 2, 2 * kPart + 12288, 4 * kPart - kPage})
            if (failed = read_at(at); !failed.empty()) break;
        later.set_value(failed);
    });
    const bool answered = got.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    first_range->open();
    reader.join();
    EXPECT_TRUE(answered) << "reads waited for the range the store held back";
    if (answered) {
        EXPECT_EQ(got.get(), "");
    }
    EXPECT_EQ(read_at(4096), "");
    EXPECT_TRUE(settles([&] { return run(cache->contains(orvek_fs::ObjectId("ranges", etag))); }, 3000))
        << "the version was fetched whole into the local cache";
    std::free(buf);
    ::close(fd);
}

// The kernel forgets inodes nothing uses whenever it is short of memory (or another program
// drops the caches). A name looked at again is answered from what the mount knew of it while
// that holds, as before the forget: a program that looks at many files over and over (git
// status) would otherwise send each of them to the store each time. No directory is known
// whole here, so that only the forgotten records could answer.
class ForgottenNamesTest : public PassthroughMountTest {
protected:
    ForgottenNamesTest() {
        auto c = orvek_fs::fs::CacheConfig::make(orvek_fs::fs::TimeToLive::indefinite());
        c.known_dir_ttl.reset();
        caching = c;
    }
    // Looks at `names`; then twice: the kernel forgets them, `between` runs in the mount, and
    // each name is looked at again, with the number, mode and size it had. `asked` counts what
    // the store was asked since the forget, which is nothing.
    void looks_after_forgets(const std::vector<std::string>& names, const std::string& between,
                             const std::function<std::size_t()>& asked) {
        std::vector<struct stat> first(names.size());
        std::vector<std::uint64_t> inos;
        for (std::size_t i = 0; i < names.size(); ++i) {
            ASSERT_EQ(::lstat(path(names[i]).c_str(), &first[i]), 0) << names[i] << ": " << std::strerror(errno);
            inos.push_back(first[i].st_ino);
        }
        for (int round = 1; round <= 2; ++round) {
            SCOPED_TRACE(round);
            ASSERT_TRUE(kernel_forgets(inos)) << "the kernel kept an inode";
            client->clear_requests();
            if (!between.empty()) {
                ASSERT_EQ(sh(between).status, 0);
            }
            for (std::size_t i = 0; i < names.size(); ++i) {
                struct stat st {};
                ASSERT_EQ(::lstat(path(names[i]).c_str(), &st), 0) << names[i] << ": " << std::strerror(errno);
                EXPECT_EQ(st.st_ino, first[i].st_ino) << names[i];
                EXPECT_EQ(st.st_mode, first[i].st_mode) << names[i];
                EXPECT_EQ(st.st_size, first[i].st_size) << names[i];
            }
            EXPECT_EQ(asked(), 0u) << "looks at forgotten names asked the store";
        }
    }
};

TEST_F(ForgottenNamesTest, ANameTheKernelForgotIsAnsweredWithoutTheStoreWhileItsAttributesHold) {
    client->add_object("d/theirs", "another client's\n");
    client->add_object("d/sub/f", "x\n");
    ASSERT_EQ(sh("ln -s sub/f d/link").status, 0);
    looks_after_forgets({"d", "d/sub", "d/sub/f", "d/theirs", "d/link"}, "",
                        [&] { return client->requests().size(); });
}

// A listing gives subdirectories only as common prefixes, which say nothing of their
// attributes: a listed one the kernel forgot keeps what the mount knew of it, and the listing's
// entry carries that, so that no look at it asks the store again (git lists and looks at the
// same directories over and over).
TEST_F(ForgottenNamesTest, AListedSubdirectoryTheKernelForgotKeepsWhatTheMountKnew) {
    client->add_object("p/a/x", "x\n");
    client->add_object("p/b/y", "y\n");
    ASSERT_EQ(sh("mkdir -m 0750 p/c").status, 0);
    looks_after_forgets({"p/a", "p/b", "p/c"}, "ls p > /dev/null",
                        [&] { return client->requests_of(orvek_testing::FakeOperation::HeadObject).size(); });
}

// Random operations on one file, checked against an in-memory model: writes, reads, truncates,
// copies inside the file, mapped reads and writes and reopens, while two other threads keep
// opening the file read-only, reading it whole and closing it (so that passthrough readers come
// and go beside the writer), every other pass through a shared mapping (whose faults fill the
// kernel's pages of the file beside the writer). Every failure names its seed. ORVEK_RANDOM_OPS_SEEDS (how many
// seeds), ORVEK_RANDOM_OPS_SEED (the first) and ORVEK_RANDOM_OPS (operations per seed) make
// longer runs by hand; ORVEK_RANDOM_OPS_LOG names a file that gets the mount's whole log when a
// seed fails. The operations run in a process of their own: a page fault on a mapped
// page of the mount holds the faulting process's address space while the mount answers, and a
// mount in the same process that maps memory meanwhile would wait on it for ever. A run may
// also start from an object stored before the mount that spans several parts, written
// anywhere in it, appended to and cut near its end.

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    return std::strtoull(v, nullptr, 10);
}

constexpr std::size_t kMaxLen = 256 * 1024;
constexpr std::size_t kMaxOp = 64 * 1024;

// The model and the open file of one t.
struct Trial {
    std::uint64_t seed;
    std::mt19937_64 rng;
    std::string file;
    std::string model;
    int fd = -1;
    std::deque<std::string> recent;  // the last operations, for the failure message

    std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); }
    std::string bytes(std::size_t n) {
        std::string out(n, '\0');
        for (auto& c : out) c = static_cast<char>('a' + rng() % 26);
        return out;
    }
    void note(std::string what) {
        recent.push_back(std::move(what));
        if (recent.size() > 12) recent.pop_front();
    }
    std::string failure(std::uint64_t op, const std::string& what) const {
        std::ostringstream out;
        out << "seed " << seed << ", operation " << op << ": " << what << "\nlast operations:";
        for (const auto& r : recent) out << "\n  " << r;
        return out.str();
    }
    // The first offset where `got` and the model's bytes at `offset` differ, as text.
    std::string diff(std::size_t offset, const std::string& got) const {
        const std::string want = model.substr(std::min(offset, model.size()), got.size());
        if (got.size() != want.size()) return fmt::format("{} bytes instead of {}", got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i)
            if (got[i] != want[i])
                return fmt::format("byte at {:#x} is {:#04x}, the model has {:#04x}", offset + i,
                                   static_cast<unsigned char>(got[i]), static_cast<unsigned char>(want[i]));
        return {};
    }
};

// Where a seed's operations go: offsets below `max_len`, from a file that holds `initial`
// bytes (drawn from the seed) when the run starts, its end moved by appends and by truncates
// near it when `near_end`.
struct Shape {
    std::size_t max_len = kMaxLen;
    std::size_t initial = 0;
    bool near_end = false;
};

// The bytes a seed's file holds before its run.
std::string initial_bytes(std::uint64_t seed, std::size_t n) {
    std::mt19937_64 gen(seed * 0x9e3779b97f4a7c15ull);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>('A' + gen() % 26);
    return out;
}

// Which operations a seed draws.
enum class Mix {
    all,
    // Writes, reads, truncates and reopens: the writer's reads then go where its writes went,
    // which no reader's open or mapping beside it may fill with older bytes.
    plain,
    // Writes, each followed by a read of the whole file and of the written range through a
    // mapping kept for the whole run, and now and then a truncate.
    read_back,
};

// The whole file read by a reader beside: through read(), or through a shared mapping of the
// length fstat gave. The mapping is read with process_vm_readv, which answers a fault past a
// shorter end (a truncate meanwhile) with an error instead of a SIGBUS.
void read_whole(int fd, bool mapped, std::string& buf) {
    struct stat st {};
    if (!mapped || ::fstat(fd, &st) != 0 || st.st_size == 0) {
        while (::read(fd, buf.data(), buf.size()) > 0) {
        }
        return;
    }
    const auto len = std::min<std::size_t>(static_cast<std::size_t>(st.st_size), buf.size());
    void* p = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return;
    const iovec local{buf.data(), len};
    const iovec remote{p, len};
    (void)::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
    ::munmap(p, len);
}

// One seed's run on `file`: an empty message when the file matched the model throughout, whose
// last state is left in `model`.
std::string run_seed(const std::string& file, std::uint64_t seed, std::uint64_t ops, Mix mix, const Shape& shape,
                     std::string& model) {
    Trial t{seed, std::mt19937_64(seed), file, initial_bytes(seed, shape.initial), -1, {}};
    const std::size_t max_len = shape.max_len;
    t.fd = ::open(t.file.c_str(), O_RDWR | O_CREAT, 0644);
    if (t.fd < 0) return t.failure(0, fmt::format("create: {}", std::strerror(errno)));

    // Readers beside: open, read whole (every other pass through a mapping), close, over and over.
    std::atomic<bool> stop{false};
    std::mutex reader_mu;
    std::string reader_error;
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r)
        readers.emplace_back([&, r] {
            std::string buf(max_len + 1, '\0');
            for (std::uint64_t pass = 0; !stop.load(); ++pass) {
                const int fd = ::open(t.file.c_str(), O_RDONLY);
                if (fd < 0) {
                    std::lock_guard lock(reader_mu);
                    reader_error = fmt::format("reader open: {}", std::strerror(errno));
                    return;
                }
                read_whole(fd, (pass + static_cast<std::uint64_t>(r)) % 2 == 1, buf);
                ::close(fd);
            }
        });
    void* kept = MAP_FAILED;
    const auto finish = [&](std::string message) {
        stop.store(true);
        for (auto& r : readers) r.join();
        if (kept != MAP_FAILED) ::munmap(kept, max_len);
        if (t.fd >= 0) ::close(t.fd);
        if (message.empty() && !reader_error.empty()) message = t.failure(ops, reader_error);
        return message;
    };
    const auto draw = [&]() -> std::size_t {
        static constexpr std::size_t kPlain[] = {0, 1, 2, 3, 7};
        static constexpr std::size_t kReadBack[] = {0, 0, 0, 0, 0, 0, 0, 3};
        switch (mix) {
        case Mix::plain: return kPlain[t.below(std::size(kPlain))];
        case Mix::read_back: return kReadBack[t.below(std::size(kReadBack))];
        case Mix::all: break;
        }
        return t.below(8);
    };
    // A mapping of a read-only open made once, which sees each write through the kernel's pages.
    if (mix == Mix::read_back) {
        const int fd = ::open(t.file.c_str(), O_RDONLY);
        if (fd >= 0) kept = ::mmap(nullptr, max_len, PROT_READ, MAP_SHARED, fd, 0);
        if (fd >= 0) ::close(fd);
        if (kept == MAP_FAILED) return finish(t.failure(0, fmt::format("kept mapping: {}", std::strerror(errno))));
    }
    // The whole file read back through the writer's own descriptor, and the range it wrote
    // through the kept mapping, against the model.
    const auto read_back = [&](std::uint64_t op, std::size_t offset, std::size_t len) -> std::string {
        std::string got(t.model.size() + 1, '\0');
        const auto n = ::pread(t.fd, got.data(), got.size(), 0);
        if (n < 0) return t.failure(op, fmt::format("read back: {}", std::strerror(errno)));
        got.resize(static_cast<std::size_t>(n));
        if (auto d = t.diff(0, got); !d.empty()) return t.failure(op, "read back: " + d);
        std::string mapped(len, '\0');
        const iovec local{mapped.data(), len};
        const iovec remote{static_cast<char*>(kept) + offset, len};
        const auto m = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
        if (m != static_cast<ssize_t>(len))
            return t.failure(op, fmt::format("read of the kept mapping: {}", m < 0 ? std::strerror(errno) : "short"));
        if (auto d = t.diff(offset, mapped); !d.empty()) return t.failure(op, "kept mapping: " + d);
        return {};
    };

    for (std::uint64_t op = 1; op <= ops; ++op) {
        const std::size_t size = t.model.size();
        switch (draw()) {
        case 0:
        case 1: {  // write
            // Near its end, one write in four appends.
            const bool append = shape.near_end && size < max_len && t.below(4) == 0;
            const std::size_t offset = append ? size : t.below(max_len);
            const std::size_t len = std::min(1 + t.below(kMaxOp), max_len - offset);
            const auto data = t.bytes(len);
            t.note(fmt::format("{} {:#x} +{:#x}", append ? "append" : "write", offset, len));
            if (::pwrite(t.fd, data.data(), len, static_cast<off_t>(offset)) != static_cast<ssize_t>(len))
                return finish(t.failure(op, fmt::format("write: {}", std::strerror(errno))));
            if (t.model.size() < offset + len) t.model.resize(offset + len, '\0');
            t.model.replace(offset, len, data);
            if (mix == Mix::read_back)
                if (auto d = read_back(op, offset, len); !d.empty()) return finish(d);
            break;
        }
        case 2: {  // read
            if (size == 0) continue;
            const std::size_t offset = t.below(size);
            const std::size_t len = 1 + t.below(kMaxOp);
            t.note(fmt::format("read {:#x} +{:#x}", offset, len));
            std::string got(len, '\0');
            const auto n = ::pread(t.fd, got.data(), len, static_cast<off_t>(offset));
            if (n < 0) return finish(t.failure(op, fmt::format("read: {}", std::strerror(errno))));
            got.resize(static_cast<std::size_t>(n));
            if (auto d = t.diff(offset, got); !d.empty()) return finish(t.failure(op, "read: " + d));
            break;
        }
        case 3: {  // truncate
            std::size_t to = t.below(max_len + 1);
            if (shape.near_end) {
                const std::size_t step = t.below(4 * kMaxOp);
                to = t.below(2) == 0 ? size - std::min(size, step) : std::min(max_len, size + step);
            }
            t.note(fmt::format("truncate {:#x} (from {:#x})", to, size));
            if (::ftruncate(t.fd, static_cast<off_t>(to)) != 0)
                return finish(t.failure(op, fmt::format("truncate: {}", std::strerror(errno))));
            t.model.resize(to, '\0');
            break;
        }
        case 4: {  // copy inside the file
            if (size == 0) continue;
            const std::size_t from = t.below(size);
            const std::size_t len = std::min(1 + t.below(kMaxOp), size - from);
            const std::size_t to = t.below(max_len - len);
            if (to < from + len && from < to + len) continue;  // ranges must not overlap
            t.note(fmt::format("copy {:#x} +{:#x} to {:#x}", from, len, to));
            loff_t in = static_cast<loff_t>(from);
            loff_t out = static_cast<loff_t>(to);
            for (std::size_t done = 0; done < len;) {
                const auto n = ::copy_file_range(t.fd, &in, t.fd, &out, len - done, 0);
                if (n <= 0) return finish(t.failure(op, fmt::format("copy: {}", n < 0 ? std::strerror(errno) : "no progress")));
                done += static_cast<std::size_t>(n);
            }
            const std::string bytes = t.model.substr(from, len);
            if (t.model.size() < to + len) t.model.resize(to + len, '\0');
            t.model.replace(to, len, bytes);
            break;
        }
        case 5: {  // mapped read
            if (size == 0) continue;
            const std::size_t offset = t.below(size);
            const std::size_t len = std::min(1 + t.below(kMaxOp), size - offset);
            t.note(fmt::format("mapread {:#x} +{:#x}", offset, len));
            void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, t.fd, 0);
            if (p == MAP_FAILED) return finish(t.failure(op, fmt::format("mmap: {}", std::strerror(errno))));
            std::string got(static_cast<const char*>(p) + offset, len);
            ::munmap(p, size);
            if (auto d = t.diff(offset, got); !d.empty()) return finish(t.failure(op, "mapread: " + d));
            break;
        }
        case 6: {  // mapped write
            if (size == 0) continue;
            const std::size_t offset = t.below(size);
            const std::size_t len = std::min(1 + t.below(kMaxOp), size - offset);
            const auto data = t.bytes(len);
            t.note(fmt::format("mapwrite {:#x} +{:#x}", offset, len));
            void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, t.fd, 0);
            if (p == MAP_FAILED) return finish(t.failure(op, fmt::format("mmap: {}", std::strerror(errno))));
            std::memcpy(static_cast<char*>(p) + offset, data.data(), len);
            const bool synced = ::msync(p, size, MS_SYNC) == 0;
            ::munmap(p, size);
            if (!synced) return finish(t.failure(op, fmt::format("msync: {}", std::strerror(errno))));
            t.model.replace(offset, len, data);
            break;
        }
        default: {  // close and open again: the close stores the file
            t.note("reopen");
            if (::close(std::exchange(t.fd, -1)) != 0)
                return finish(t.failure(op, fmt::format("close: {}", std::strerror(errno))));
            t.fd = ::open(t.file.c_str(), O_RDWR);
            if (t.fd < 0) return finish(t.failure(op, fmt::format("open: {}", std::strerror(errno))));
            break;
        }
        }
        struct stat st {};
        if (::fstat(t.fd, &st) != 0) return finish(t.failure(op, fmt::format("fstat: {}", std::strerror(errno))));
        if (static_cast<std::size_t>(st.st_size) != t.model.size())
            return finish(t.failure(op, fmt::format("size {:#x}, the model has {:#x}", st.st_size, t.model.size())));
    }
    if (auto done = finish({}); !done.empty()) return done;
    model = std::move(t.model);
    return {};
}

// The operations' process: ORVEK_RANDOM_OPS_CHILD names the file, the seed and the operations
// follow, and the model's last state goes to the file named last. A failure is printed.
[[maybe_unused]] const bool random_operations_child = [] {
    const char* spec = std::getenv("ORVEK_RANDOM_OPS_CHILD");
    if (!spec) return false;
    std::istringstream in(spec);
    std::string file, model_file;
    std::uint64_t seed = 0, ops = 0;
    int mix = 0;
    Shape shape;
    std::getline(in, file, '\n');
    in >> seed >> ops >> mix >> shape.max_len >> shape.initial >> shape.near_end;
    in.ignore();
    std::getline(in, model_file, '\n');
    std::string model;
    const auto failure = run_seed(file, seed, ops, static_cast<Mix>(mix), shape, model);
    if (!failure.empty()) {
        std::fputs(failure.c_str(), stdout);
        std::exit(1);
    }
    std::ofstream(model_file, std::ios::binary) << model;
    std::exit(0);
}();

class RandomOperationsTest : public PassthroughMountTest {
protected:
    // One seed's run in a process of its own, then the stored object against its model.
    // `shape` of a seed: the default (a new file of up to kMaxLen bytes) unless given.
    void run_seeds(Mix mix, std::uint64_t default_seeds = 2, std::uint64_t default_ops = 300,
                   std::function<Shape(std::uint64_t)> shape = {});
    std::string run_in_child(std::uint64_t seed, std::uint64_t ops, Mix mix, const Shape& shape) {
        const std::string name = fmt::format("random-{}", seed);
        const std::string out_file = dir.path() + "/child-output";
        const std::string model_file = dir.path() + "/child-model";
        // Stored before the mount first looks the name up, as another client would.
        if (shape.initial > 0) client->add_object(name, initial_bytes(seed, shape.initial));
        const std::string spec = fmt::format("{}\n{} {} {} {} {} {}\n{}", path(name), seed, ops, static_cast<int>(mix),
                                             shape.max_len, shape.initial, shape.near_end ? 1 : 0, model_file);
        // Everything the child needs is built before the fork: it only calls what is safe there.
        std::vector<std::string> env_strings{"ORVEK_RANDOM_OPS_CHILD=" + spec};
        for (char** e = environ; *e; ++e)
            if (std::string_view(*e).substr(0, 23) != "ORVEK_RANDOM_OPS_CHILD=") env_strings.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& e : env_strings) envp.push_back(e.data());
        envp.push_back(nullptr);
        const pid_t pid = ::fork();
        if (pid < 0) return fmt::format("fork: {}", std::strerror(errno));
        if (pid == 0) {
            const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out < 0 || ::dup2(out, 1) < 0) ::_exit(3);
            ::execle("/proc/self/exe", "/proc/self/exe", "--gtest_list_tests", static_cast<char*>(nullptr), envp.data());
            ::_exit(3);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        std::ifstream out(out_file);
        const std::string printed((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return printed.empty() ? fmt::format("seed {}: the operations' process ended with status {:#x}", seed, status)
                                   : printed;
        std::ifstream model_in(model_file, std::ios::binary);
        const std::string model((std::istreambuf_iterator<char>(model_in)), std::istreambuf_iterator<char>());
        // Stored whole at the last close.
        auto object = client->object(name);
        if (!object) return fmt::format("seed {}: nothing stored after the last close", seed);
        if (object->data.view() != model) {
            const std::string stored(object->data.view());
            std::size_t at = 0;
            while (at < std::min(stored.size(), model.size()) && stored[at] == model[at]) ++at;
            return fmt::format("seed {}: the stored object ({:#x} bytes) differs from the model ({:#x} bytes) from {:#x}",
                               seed, stored.size(), model.size(), at);
        }
        return {};
    }
};

// The seeds that the environment names (the test's own numbers by default), each in its own process.
void RandomOperationsTest::run_seeds(Mix mix, std::uint64_t default_seeds, std::uint64_t default_ops,
                                     std::function<Shape(std::uint64_t)> shape) {
    const auto seeds = env_number("ORVEK_RANDOM_OPS_SEEDS", default_seeds);
    const auto first = env_number("ORVEK_RANDOM_OPS_SEED", 1);
    const auto ops = env_number("ORVEK_RANDOM_OPS", default_ops);
    for (std::uint64_t seed = first; seed < first + seeds; ++seed) {
        const auto failure = run_in_child(seed, ops, mix, shape ? shape(seed) : Shape{});
        std::string warnings;
        if (!failure.empty())
            for (const auto& r : logs->records())
                if (r.level <= orvek_base::log::Level::Warn) {
                    warnings += "\n  " + r.target + ": " + r.message;
                    for (const auto& [k, v] : r.fields) warnings += " " + k + "=" + v;
                }
        if (!failure.empty() && std::getenv("ORVEK_RANDOM_OPS_LOG")) {
            std::ofstream o(std::getenv("ORVEK_RANDOM_OPS_LOG"));
            for (const auto& r : logs->records()) {
                o << r.target << ": " << r.message;
                for (const auto& [k, v] : r.fields) o << " " << k << "=" << v;
                o << "\n";
            }
        }
        ASSERT_TRUE(failure.empty()) << failure << "\nthe mount's warnings:" << warnings;
    }
}

TEST_F(RandomOperationsTest, OneFileMatchesItsModelBesideAReaderLoop) { run_seeds(Mix::all); }

TEST_F(RandomOperationsTest, WritesReadsAndCutsMatchTheirModelBesideAReaderLoop) { run_seeds(Mix::plain); }

// A program that reads back what it wrote, while others map the file to read it.
TEST_F(RandomOperationsTest, AWriterReadsBackEachWriteBesideReadersThatMapTheFile) {
    run_seeds(Mix::read_back, 1, 1000);
}

// Each close of a large file caches its version: a cap on the local directory keeps a long run
// from filling the disk with them.
class LargeRandomOperationsTest : public RandomOperationsTest {
protected:
    LargeRandomOperationsTest() { local_size = 2ull << 30; }
};

// Objects stored before the mount that span several of the client's parts (64 MiB and more):
// written anywhere, appended to, cut and grown near their end, mapped and reopened.
TEST_F(LargeRandomOperationsTest, ObjectsStoredBeforeTheMountAcrossSeveralPartsMatchTheirModel) {
    run_seeds(Mix::all, 1, 120, [](std::uint64_t seed) {
        constexpr std::size_t kMiB = 1024 * 1024;
        Shape shape;
        shape.initial = 64 * kMiB + (seed * 7 % 9) * kMiB + (seed * 4099) % (64 * 1024);
        shape.max_len = shape.initial + 4 * kMiB;
        shape.near_end = true;
        return shape;
    });
}

}  // namespace
}  // namespace orvek_fs_test
