// The built program changing objects that were in the store before the mount, on both sides
// of every size the writes treat differently (one part, a part and a bit, several parts, so
// that what a write leaves unwritten comes back by one ranged GET of several parts), with and
// without a read first: each change lands in the store at the close and reads back the same
// through a fresh mount. And one mount rewriting, renaming and changing the modes of files that
// other processes open, read and map meanwhile, which must live through it.
//
// ORVEK_TEST_LARGE_OBJECTS=1 runs every change on every size and adds the 200 MiB objects;
// ORVEK_TEST_MIX_SECONDS sets how long the mix runs (default 20).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "orvek_testing/test_store.hpp"
#include "store_objects.hpp"
#include "support.hpp"

namespace existing_objects_test {

namespace io_util = orvek::io_util;

namespace fs = std::filesystem;
using orvek_testing::TestStore;
using namespace std::chrono_literals;

TestStore& store() { return TestStore::shared(); }

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;
// The client's part size: writes go out in parts of it, and a ranged GET longer than it is
// fetched in parts of it.
constexpr std::uint64_t kPart = 16 * kMiB;

using orvek::testing::put_object;
using orvek::testing::random_bytes;
using orvek::testing::stored;

std::optional<std::string> read_file(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[1 << 16];
    for (;;) {
        const auto n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

void write_local(const fs::path& p, const std::string& body) {
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(io_util::write_file(p, body)) << p;
}

// One daemon mount of the bucket; unmounted (and its daemon awaited) when destroyed.
class Mount {
public:
    Mount(const fs::path& dir, std::vector<std::string> options = {})
        : mnt_(dir / "mnt"), pid_file_(dir / "orvek.pid") {
        fs::create_directories(mnt_);
        fs::remove(pid_file_);
        std::vector<std::string> args = std::move(options);
        for (const std::string& a : {std::string("--endpoint-url"), store().endpoint(), std::string("--local"),
                                     (dir / "local").string(), std::string("s3://bucket/"), mnt_.string()})
            args.push_back(a);
        if (const char* logs = ::getenv("ORVEK_TEST_LOG_DIR")) args.insert(args.begin(), {"--debug", "--log-directory", logs});
        const std::vector<std::string> env{std::string("ORVEK_ACCESS_KEY=") + TestStore::ACCESS_KEY,
                                           std::string("ORVEK_SECRET_KEY=") + TestStore::SECRET_KEY,
                                           "UNSTABLE_QUORVANITE_PID_FILE=" + pid_file_.string()};
        auto parent = orvek::testing::run_program(orvek::testing::built_program("orvek/orvek"), args, {.env = env});
        const std::string pid_text = io_util::read_file(pid_file_).value_or("");
        pid_ = pid_text.empty() ? -1 : std::atoi(pid_text.c_str());
        EXPECT_EQ(parent.status, 0) << parent.err;
        EXPECT_TRUE(orvek::testing::is_fuse_mount(mnt_));
    }
    ~Mount() { (void)unmount(); }
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;

    // Unmounts; the daemon's exit status (-1 when there was none to wait for).
    int unmount() {
        if (orvek::testing::is_fuse_mount(mnt_)) {
            if (::umount2(mnt_.c_str(), 0) != 0) ::umount2(mnt_.c_str(), MNT_DETACH);
        }
        const int status = pid_ > 0 ? orvek::testing::wait_exit(pid_) : -1;
        pid_ = -1;
        return status;
    }
    // Whether the daemon still runs.
    bool alive() const { return pid_ > 0 && ::kill(pid_, 0) == 0 && orvek::testing::is_fuse_mount(mnt_); }
    const fs::path& path() const { return mnt_; }

private:
    fs::path mnt_;
    fs::path pid_file_;
    pid_t pid_ = -1;
};

// ---- Changes of an existing object ----------------------------------------------------------

enum class Change { append, pwrite_early, pwrite_middle, pwrite_across_end, grow, shrink, tar_append };

std::string change_name(Change c) {
    switch (c) {
        case Change::append: return "append";
        case Change::pwrite_early: return "pwrite_early";
        case Change::pwrite_middle: return "pwrite_middle";
        case Change::pwrite_across_end: return "pwrite_across_end";
        case Change::grow: return "grow";
        case Change::shrink: return "shrink";
        case Change::tar_append: return "tar_append";
    }
    return "?";
}

struct Row {
    Change change;
    bool read_first;
    std::string key() const { return change_name(change) + (read_first ? "-read" : ""); }
};

constexpr Change kChanges[] = {Change::append, Change::pwrite_early, Change::pwrite_middle, Change::pwrite_across_end,
                               Change::grow, Change::shrink, Change::tar_append};

// Every change, with and without a read first, for small objects or when large runs are asked
// for; for larger objects, the changes that bring back what they leave unwritten, to keep the
// run short.
std::vector<Row> rows(std::uint64_t size) {
    const bool every = size <= kMiB || ::getenv("ORVEK_TEST_LARGE_OBJECTS");
    std::vector<Row> some;
    if (size < 2 * kPart) {
        some = {{Change::append, false}, {Change::append, true},     {Change::pwrite_early, false},
                {Change::pwrite_across_end, true}, {Change::grow, false}, {Change::shrink, false},
                {Change::tar_append, false}};
    } else if (size < 4 * kPart) {
        some = {{Change::append, false}, {Change::pwrite_early, true}, {Change::shrink, false}, {Change::tar_append, false}};
    } else {
        some = {{Change::append, false}, {Change::pwrite_middle, true}, {Change::tar_append, false}};
    }
    if (!every) return some;
    std::vector<Row> out;
    for (bool read_first : {false, true})
        for (Change c : kChanges) out.push_back(Row{c, read_first});
    return out;
}

// Writes `data` at `offset` through a descriptor opened with `flags`; an empty string when done.
std::string write_at(const fs::path& p, int flags, std::uint64_t offset, const std::string& data) {
    const int fd = ::open(p.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return fmt::format("open: {}", std::strerror(errno));
    const auto n = (flags & O_APPEND) ? ::write(fd, data.data(), data.size())
                                      : ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    const int write_errno = errno;
    const int closed = ::close(fd);
    if (n != static_cast<ssize_t>(data.size())) return fmt::format("write: {}", std::strerror(write_errno));
    if (closed != 0) return fmt::format("close: {}", std::strerror(errno));
    return {};
}

std::string resize(const fs::path& p, std::uint64_t size) {
    const int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return fmt::format("open: {}", std::strerror(errno));
    const int r = ::ftruncate(fd, static_cast<off_t>(size));
    const int resize_errno = errno;
    const int closed = ::close(fd);
    if (r != 0) return fmt::format("ftruncate: {}", std::strerror(resize_errno));
    if (closed != 0) return fmt::format("close: {}", std::strerror(errno));
    return {};
}

orvek::testing::Outcome tar_append(const fs::path& archive, const fs::path& members) {
    return orvek::testing::run_program("/bin/tar", {"-rf", archive.string(), "-C", members.string(), "added"});
}

// A tar archive of about `size` bytes holding one member of random bytes, made with tar itself.
std::string tar_archive(std::uint64_t size, const fs::path& work) {
    const auto members = work / "members";
    write_local(members / "first", random_bytes(size > 20 * kKiB ? size - 20 * kKiB : 1, size));
    const auto archive = work / "base.tar";
    auto made = orvek::testing::run_program("/bin/tar", {"-cf", archive.string(), "-C", members.string(), "first"});
    EXPECT_EQ(made.status, 0) << made.err;
    return io_util::read_file(archive).value_or("");
}

// What the object holds before the change.
std::string original(const Row& row, std::uint64_t size, const fs::path& work) {
    if (row.change == Change::tar_append) return tar_archive(size, work);
    return random_bytes(size, size * 31 + static_cast<std::uint64_t>(row.change));
}

// Changes `file` (through the mount) as `row` says and `expected` (the same bytes, here) with it;
// the failure, or an empty string.
std::string apply(const Row& row, const fs::path& file, std::string& expected, const fs::path& work) {
    const std::uint64_t size = expected.size();
    const std::string patch = random_bytes(512, size + 7);
    auto overwrite = [&](std::uint64_t at) {
        if (expected.size() < at + patch.size()) expected.resize(at + patch.size(), '\0');
        expected.replace(at, patch.size(), patch);
        return write_at(file, O_RDWR, at, patch);
    };
    switch (row.change) {
        case Change::append: {
            const std::string line = "one more line\n";
            expected += line;
            return write_at(file, O_WRONLY | O_APPEND, 0, line);
        }
        case Change::pwrite_early: return overwrite(std::min<std::uint64_t>(9 * kKiB, size / 2));
        case Change::pwrite_middle: return overwrite(size / 2);
        case Change::pwrite_across_end: return overwrite(size > 100 ? size - 100 : 0);
        case Change::grow: {
            const std::uint64_t to = size + kMiB + 7;
            expected.resize(to, '\0');
            return resize(file, to);
        }
        case Change::shrink: {
            const std::uint64_t to = size / 2 + 3;
            expected.resize(to);
            return resize(file, to);
        }
        case Change::tar_append: {
            const auto members = work / "added-members";
            write_local(members / "added", random_bytes(3000, size + 11));
            const auto local = work / "expected.tar";
            write_local(local, expected);
            auto here = tar_append(local, members);
            if (here.status != 0) return "tar on a local copy: " + here.err;
            expected = io_util::read_file(local).value_or("");
            auto there = tar_append(file, members);
            if (there.status != 0) return "tar through the mount: " + there.err;
            return {};
        }
    }
    return "unknown change";
}

class ExistingObjects : public ::testing::TestWithParam<std::uint64_t> {
protected:
    void SetUp() override {
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        if (GetParam() > 64 * kMiB && !::getenv("ORVEK_TEST_LARGE_OBJECTS")) GTEST_SKIP() << "set ORVEK_TEST_LARGE_OBJECTS=1";
    }
};

// Every row changes its own object through one mount; the close stores each, and the store and
// a fresh mount then hold exactly the bytes the change made.
TEST_P(ExistingObjects, ChangesLandWholeInTheStoreAndReadBackThroughAFreshMount) {
    const std::uint64_t size = GetParam();
    orvek::testing::TempDir dir;
    const std::string prefix = fmt::format("existing-{}/", size);
    std::vector<std::pair<Row, std::string>> expected;
    for (const auto& row : rows(size)) {
        const auto work = dir.path() / "work" / row.key();
        auto body = original(row, size, work);
        ASSERT_FALSE(body.empty()) << row.key();
        put_object(prefix + row.key(), body);
        expected.emplace_back(row, std::move(body));
    }
    {
        Mount m(dir.path() / "writer");
        for (auto& [row, bytes] : expected) {
            const auto file = m.path() / prefix / row.key();
            if (row.read_first) {
                auto seen = read_file(file);
                ASSERT_TRUE(seen) << row.key() << ": " << std::strerror(errno);
                ASSERT_TRUE(*seen == bytes) << row.key() << ": the first read differs from the object";
            }
            const auto failure = apply(row, file, bytes, dir.path() / "work" / row.key());
            EXPECT_EQ(failure, "") << row.key();
            ASSERT_TRUE(m.alive()) << row.key() << ": the mount died";
        }
        EXPECT_EQ(m.unmount(), 0);
    }
    for (const auto& [row, bytes] : expected) {
        auto held = stored(prefix + row.key());
        ASSERT_TRUE(held) << row.key();
        EXPECT_EQ(held->size(), bytes.size()) << row.key();
        EXPECT_TRUE(*held == bytes) << row.key() << ": the store holds other bytes";
    }
    Mount fresh(dir.path() / "reader");
    for (const auto& [row, bytes] : expected) {
        auto seen = read_file(fresh.path() / prefix / row.key());
        ASSERT_TRUE(seen) << row.key();
        EXPECT_TRUE(*seen == bytes) << row.key() << ": a fresh mount reads other bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, ExistingObjects,
                         ::testing::Values(100 * kKiB, kPart - 4 * kKiB, kPart + 4 * kKiB, 2 * kPart + 8 * kKiB,
                                           64 * kMiB, 200 * kMiB),
                         [](const ::testing::TestParamInfo<std::uint64_t>& info) {
                             return fmt::format("{}KiB", info.param / kKiB);
                         });

// ---- One mount rewriting and renaming files that others read and map ---------------------

int mix_seconds() {
    const char* s = ::getenv("ORVEK_TEST_MIX_SECONDS");
    const int n = s ? std::atoi(s) : 0;
    return n > 0 ? n : 20;
}

// Runs `body` in a child process; its pid.
template <typename F>
pid_t fork_loop(F body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        body();
        ::_exit(0);
    }
    return pid;
}

void writer_loop(const std::vector<fs::path>& files, std::chrono::steady_clock::time_point until, unsigned seed) {
    std::mt19937 rng(seed);
    while (std::chrono::steady_clock::now() < until) {
        const auto& f = files[rng() % files.size()];
        const std::string data = random_bytes(1 + rng() % (256 * kKiB), rng());
        switch (rng() % 7) {
            case 0: {  // rewritten whole
                const int fd = ::open(f.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0644);
                if (fd >= 0) {
                    (void)!::write(fd, data.data(), data.size());
                    ::close(fd);
                }
                break;
            }
            case 1: (void)write_at(f, O_RDWR, rng() % (128 * kKiB), data.substr(0, 512)); break;
            case 2: {  // a mapped write
                const int fd = ::open(f.c_str(), O_RDWR | O_CLOEXEC);
                if (fd < 0) break;
                struct stat st {};
                if (::fstat(fd, &st) == 0 && st.st_size > 0) {
                    void* m = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
                    if (m != MAP_FAILED) {
                        std::memcpy(m, data.data(), std::min<std::size_t>(64, static_cast<std::size_t>(st.st_size)));
                        ::msync(m, static_cast<std::size_t>(st.st_size), MS_SYNC);
                        ::munmap(m, static_cast<std::size_t>(st.st_size));
                    }
                }
                ::close(fd);
                break;
            }
            case 3: {  // renamed aside and back
                const auto aside = f.string() + ".tmp";
                if (::rename(f.c_str(), aside.c_str()) == 0) (void)::rename(aside.c_str(), f.c_str());
                break;
            }
            case 4: (void)::chmod(f.c_str(), (rng() % 2) ? 0644 : 0600); break;
            case 5: {  // opened to read and write, read only: it brings the readers' copy to the file's version
                const int fd = ::open(f.c_str(), O_RDWR | O_CLOEXEC);
                if (fd >= 0) {
                    char head[4096];
                    (void)!::pread(fd, head, sizeof head, 0);
                    ::close(fd);
                }
                break;
            }
            default: (void)write_at(f, O_WRONLY | O_APPEND, 0, data.substr(0, 100)); break;
        }
    }
}

// Where a mapped read's bytes go, so that the reads stay.
volatile unsigned read_sink = 0;

void reader_loop(const std::vector<fs::path>& files, std::chrono::steady_clock::time_point until, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<char> buf(1 << 16);
    while (std::chrono::steady_clock::now() < until) {
        const auto& f = files[rng() % files.size()];
        const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        if (rng() % 2 && ::fstat(fd, &st) == 0 && st.st_size > 0) {
            void* m = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
            if (m != MAP_FAILED) {
                unsigned sum = 0;
                for (off_t i = 0; i < st.st_size; i += 4096) sum += static_cast<const unsigned char*>(m)[i];
                ::munmap(m, static_cast<std::size_t>(st.st_size));
                read_sink = sum;
            }
        } else {
            while (::read(fd, buf.data(), buf.size()) > 0) {
            }
        }
        ::close(fd);
    }
}

// Rewrites, renames, mode changes, mapped writes and read-write opens of a mount's own beside
// other processes' opens, reads and mappings of the same files, with names looked up again
// every second: the mount lives through it, and answers afterwards.
TEST(OneMountRewritesWhatOthersRead, TheMountLivesThroughIt) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    orvek::testing::TempDir dir;
    Mount m(dir.path(), {"--metadata-ttl", "1"});
    const auto base = m.path() / "mix";
    fs::create_directories(base);
    const std::vector<fs::path> files{base / "a.dat", base / "b.dat"};
    for (const auto& f : files) write_local(f, random_bytes(100 * kKiB, f.string().size()));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(mix_seconds());
    std::vector<pid_t> children;
    for (unsigned i = 0; i < 2; ++i) children.push_back(fork_loop([&] { writer_loop(files, until, i); }));
    for (unsigned i = 0; i < 4; ++i) children.push_back(fork_loop([&] { reader_loop(files, until, 100 + i); }));
    for (pid_t c : children) {
        // A child held by a dead mount ends with the mount's unmount below.
        if (c > 0) (void)orvek::testing::wait_exit(c);
    }
    EXPECT_TRUE(m.alive()) << "the mount died";
    // It still answers: a file written now reads back.
    write_local(base / "after", "still here\n");
    EXPECT_EQ(read_file(base / "after").value_or(""), "still here\n");
    EXPECT_EQ(m.unmount(), 0);
}

}  // namespace existing_objects_test
