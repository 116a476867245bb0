// The built program mounted against the test store, used the way its users use it: an agent's
// session of git, grep, tar and rsync; two mounts of one bucket; store faults during reads and
// writes; a daemon killed during a write; keys no file name can show; several processes
// sharing the mount; files open across this mount's renames, unlinks and an editor's saves;
// a store that answers as a plain S3 server without the extensions, and one that keeps less of
// the protocol (conditions ignored, ranges answered whole, uploads completed without a tag).
// Every byte read is checked against what was written.
//
// ORVEK_TEST_SAVE_SECONDS sets how long each editor's saves run beside readers (default 10),
// ORVEK_TEST_RENAME_SECONDS how long the renamers run beside readers (default 15 per case).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string_view>
#include <thread>
#include <variant>

#include <spawn.h>

#include "orvek_testing/test_store.hpp"
#include "store_objects.hpp"
#include "support.hpp"

namespace orvek::run {
namespace {

namespace fs = std::filesystem;
using orvek::testing::is_fuse_mount;
using orvek::testing::TempDir;
using orvek::testing::wait_exit;
using orvek_testing::TestStore;

TestStore& store() { return TestStore::shared(); }

using orvek::testing::put_object;
using orvek::testing::random_bytes;
using orvek::testing::stored;

// One scripted fault of the store for requests of `method` under `path`.
nlohmann::json fault(const char* kind, const char* method, const std::string& path, int times,
                     const nlohmann::json& extra = nlohmann::json::object()) {
    nlohmann::json f = nlohmann::json::object();
    f["kind"] = kind;
    f["method"] = method;
    f["path"] = path;
    f["times"] = times;
    f.update(extra);
    return f;
}

// Runs a shell command line in `dir`; returns its exit status and output.
orvek::testing::Outcome sh(const fs::path& dir, const std::string& command) {
    return orvek::testing::run_program("/bin/sh", {"-c", "cd '" + dir.string() + "' && " + command},
                                       {.env = {"GIT_AUTHOR_NAME=agent", "GIT_AUTHOR_EMAIL=agent@example.com",
                                                "GIT_COMMITTER_NAME=agent", "GIT_COMMITTER_EMAIL=agent@example.com"}});
}

// One daemon mount of the test store's bucket, with its own mount point and local directory.
class Mount {
public:
    explicit Mount(const fs::path& dir, std::vector<std::string> options = {}, const std::string& local = "local",
                   std::vector<std::string> env = {})
        : mnt_(dir / "mnt"), local_(dir / local), pid_file_(dir / "orvek.pid") {
        fs::create_directories(mnt_);
        fs::remove(pid_file_);
        std::vector<std::string> args = std::move(options);
        for (const std::string& a : {std::string("--endpoint-url"), store().endpoint(), std::string("--local"),
                                     local_.string(), std::string("s3://bucket/"), mnt_.string()})
            args.push_back(a);
        if (const char* logs = ::getenv("ORVEK_TEST_LOG_DIR")) args.insert(args.begin(), {"--debug", "--log-directory", logs});
        for (const std::string& e : {std::string("ORVEK_ACCESS_KEY=") + TestStore::ACCESS_KEY,
                                     std::string("ORVEK_SECRET_KEY=") + TestStore::SECRET_KEY,
                                     std::string("ORVEK_MAX_ATTEMPTS=3"), "UNSTABLE_QUORVANITE_PID_FILE=" + pid_file_.string()})
            env.push_back(e);
        auto parent = orvek::testing::run_program(orvek::testing::built_program("orvek/orvek"), args, {.env = std::move(env)});
        const std::string pid_text = io_util::read_file(pid_file_).value_or("");
        pid_ = pid_text.empty() ? -1 : std::atoi(pid_text.c_str());
        EXPECT_EQ(parent.status, 0) << parent.err;
        if (parent.status != 0 && pid_ > 0) kill();  // a child that never got ready
        EXPECT_TRUE(is_fuse_mount(mnt_));
    }
    ~Mount() { unmount(); }
    // Unmounts and waits for the daemon to end.
    void unmount() {
        if (is_fuse_mount(mnt_)) {
            if (::umount2(mnt_.c_str(), 0) != 0) ::umount2(mnt_.c_str(), MNT_DETACH);
        }
        if (pid_ > 0) wait_exit(pid_);
        pid_ = -1;
    }
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;

    const fs::path& path() const { return mnt_; }
    pid_t pid() const { return pid_; }
    // Ends the daemon with SIGKILL and drops the dead mount.
    void kill() {
        // Never signal a process id that is not the daemon's: kill(-1) would end everything.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait_exit(pid_);
        }
        pid_ = -1;
        ::umount2(mnt_.c_str(), MNT_DETACH);
    }

private:
    fs::path mnt_;
    fs::path local_;
    fs::path pid_file_;
    pid_t pid_ = -1;
};

class SystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A daemon's child is reparented to this process when its parent exits.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        store().wipe();
    }
    TempDir dir_;
};

// Writes `data` to `p` and closes it; returns 0 or the errno of the first failing call.
int write_file(const fs::path& p, const std::string& data, int flags = O_WRONLY | O_CREAT | O_TRUNC) {
    const int fd = ::open(p.c_str(), flags, 0644);
    if (fd < 0) return errno;
    for (std::size_t done = 0; done < data.size();) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            const int e = errno;
            ::close(fd);
            return e;
        }
        done += static_cast<std::size_t>(n);
    }
    return ::close(fd) == 0 ? 0 : errno;
}

// Reads the whole file; the errno of the first failing call instead.
std::variant<std::string, int> read_file(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY);
    if (fd < 0) return errno;
    std::string s;
    char buf[1 << 16];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
    const int e = errno;
    ::close(fd);
    if (n < 0) return e;
    return s;
}

TEST_F(SystemTest, AgentSessionOfGitGrepTarAndRsyncMatchesALocalCopy) {
    // The same session runs on local disk and in the mount; the trees must end up identical.
    const std::string session =
        "mkdir -p src/lib docs && "
        "printf 'int main(void) { return 0; }\\n' > src/main.c && "
        "printf 'TODO: parse flags\\n' > src/lib/flags.c && "
        "head -c 300000 /dev/zero | tr '\\0' 'x' > docs/big.txt && "
        "printf '# notes\\nTODO: tests\\n' > NOTES.md && "
        "git init -q && git add -A && git commit -q -m first && "
        "printf 'int flags;\\n' >> src/lib/flags.c && git mv NOTES.md README.md && "
        "git commit -q -am second && "
        "test -z \"$(git status --porcelain)\" && "
        "grep -rn TODO --exclude-dir=.git . | sort > grep.out && "
        "tar cf ../tree.tar --exclude=.git src docs && mkdir untarred && tar xf ../tree.tar -C untarred && "
        "rsync -a src/ synced/ && git log --format=%s > log.out";
    const fs::path local = dir_.path() / "localtree";
    fs::create_directories(local);
    auto expected = sh(local, session);
    ASSERT_EQ(expected.status, 0) << expected.err;

    {
        Mount m(dir_.path());
        fs::create_directories(m.path() / "work");
        auto got = sh(m.path() / "work", session);
        ASSERT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(io_util::read_file(m.path() / "work" / "log.out").value_or(""), "second\nfirst\n");
    }
    // A new mount with a fresh local directory reads every byte back from the store.
    Mount m(dir_.path(), {}, "local2");
    auto diff = sh(m.path() / "work", "diff -r --exclude=.git '" + local.string() + "' .");
    EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
    auto git = sh(m.path() / "work", "git fsck --no-progress && git status --porcelain --untracked-files=no && git log --format=%s");
    EXPECT_EQ(git.status, 0) << git.err;
    EXPECT_EQ(git.out, "second\nfirst\n");
}

TEST_F(SystemTest, AFileClosedOnOneMountIsSeenByAnotherAfterTheMetadataTimeToLive) {
    TempDir a_dir, b_dir;
    Mount a(a_dir.path(), {"--metadata-ttl", "1"});
    Mount b(b_dir.path(), {"--metadata-ttl", "1"});
    const auto seen_on_b = [&](const std::string& want) {
        std::variant<std::string, int> got;
        for (int i = 0; i < 50; ++i) {
            got = read_file(b.path() / "shared.txt");
            if (got == std::variant<std::string, int>(want)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    };
    // B has looked and found nothing, and has read the first version into its cache.
    const auto before = read_file(b.path() / "shared.txt");
    ASSERT_TRUE(std::holds_alternative<int>(before));
    EXPECT_EQ(std::get<int>(before), ENOENT);
    ASSERT_EQ(write_file(a.path() / "shared.txt", "version one\n"), 0);
    EXPECT_TRUE(seen_on_b("version one\n"));
    const std::string two = random_bytes(100000, 2);
    ASSERT_EQ(write_file(a.path() / "shared.txt", two), 0);
    EXPECT_TRUE(seen_on_b(two));
    ASSERT_EQ(::unlink((a.path() / "shared.txt").c_str()), 0);
    bool gone = false;
    for (int i = 0; i < 50 && !gone; ++i) {
        gone = !fs::exists(b.path() / "shared.txt");
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(gone);
}

TEST_F(SystemTest, AFileAnotherClientMakesInADirectoryThisMountKnowsIsSeenAfterTheTimeToLive) {
    using Clock = std::chrono::steady_clock;
    put_object("known/before.txt", "before\n");  // another client, before this mount looks
    Mount m(dir_.path(), {"--metadata-ttl", "1"});
    // Listing the directory makes this mount know it whole; what was there is seen. The
    // knowledge is taken between these two instants.
    const auto listing_began = Clock::now();
    auto listed = sh(m.path(), "ls known");
    const auto listing_ended = Clock::now();
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, "before.txt\n");

    put_object("known/theirs.txt", "theirs\n");
    // Within the time-to-live the directory is answered from memory: the new name is not there
    // yet. Checked only when the check surely ended within the second.
    const bool early = !fs::exists(m.path() / "known" / "theirs.txt");
    if (Clock::now() - listing_began < std::chrono::milliseconds(900)) {
        EXPECT_TRUE(early);
    }
    // Once it ran out, the name is seen, by a lookup and in a listing.
    std::this_thread::sleep_until(listing_ended + std::chrono::milliseconds(1200));
    EXPECT_EQ(read_file(m.path() / "known" / "theirs.txt"), (std::variant<std::string, int>("theirs\n")));
    auto again = sh(m.path(), "ls known");
    EXPECT_EQ(again.out, "before.txt\ntheirs.txt\n");
}

TEST_F(SystemTest, AFileAnotherMountMakesInADirectoryThisMountListedIsSeenOnceItsLifetimeRunsOut) {
    using Clock = std::chrono::steady_clock;
    constexpr auto kLifetime = std::chrono::seconds(3);
    TempDir a_dir, b_dir;
    // Default settings, apart from a directory lifetime short enough for a test (the default
    // is a minute).
    const fs::path config = a_dir.path() / "orvek.yaml";
    ASSERT_TRUE(io_util::write_file(config, "version: \"1.0\"\nmetadata_dir_ttl: 3\n"));
    Mount a(a_dir.path(), {"--config", config.string()});
    Mount b(b_dir.path());
    ASSERT_EQ(::mkdir((b.path() / "shared").c_str(), 0755), 0);
    ASSERT_EQ(write_file(b.path() / "shared" / "before.txt", "before\n"), 0);

    // The first mount lists the directory, and knows it whole from then on.
    const auto listing_began = Clock::now();
    auto listed = sh(a.path(), "ls shared");
    const auto listing_ended = Clock::now();
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, "before.txt\n");

    ASSERT_EQ(write_file(b.path() / "shared" / "theirs.txt", "theirs\n"), 0);
    // Within the lifetime the name is answered from what the listing gave, by name and in a
    // listing: not there yet. Checked only when the checks surely ended within it.
    const bool early_by_name = fs::exists(a.path() / "shared" / "theirs.txt");
    auto early = sh(a.path(), "ls shared");
    if (Clock::now() - listing_began < kLifetime - std::chrono::milliseconds(500)) {
        EXPECT_FALSE(early_by_name);
        EXPECT_EQ(early.out, "before.txt\n");
    }

    // Once it has run out the store is asked again: the file is seen by name and in a listing.
    std::this_thread::sleep_until(listing_ended + kLifetime);
    std::variant<std::string, int> got;
    for (const auto give_up = Clock::now() + std::chrono::seconds(30); Clock::now() < give_up;) {
        got = read_file(a.path() / "shared" / "theirs.txt");
        if (std::holds_alternative<std::string>(got)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(got, (std::variant<std::string, int>("theirs\n")));
    EXPECT_EQ(sh(a.path(), "ls shared").out, "before.txt\ntheirs.txt\n");
}

// Two mounts at the default metadata lifetime, with a listing bound short enough for a test:
// while the first commits to a repository and packs it away (git gc), the second's git log
// follows it within the bound, for names and contents alike, and never names a commit older
// than one it named before.
TEST_F(SystemTest, ASecondMountsGitLogFollowsCommitsAndGcWithinTheListingBoundAndNeverGoesBack) {
    using Clock = std::chrono::steady_clock;
    constexpr auto kBound = std::chrono::seconds(3);
    // Time for git itself to run after the bound, on a loaded machine.
    constexpr auto kSlack = std::chrono::seconds(5);
    TempDir a_dir, b_dir;
    const fs::path config = a_dir.path() / "orvek.yaml";
    ASSERT_TRUE(io_util::write_file(config, "version: \"1.0\"\nmetadata_dir_ttl: 3\n"));
    Mount a(a_dir.path(), {"--config", config.string()});
    Mount b(b_dir.path(), {"--config", config.string()});
    const fs::path repo_a = a.path() / "repo";
    const fs::path repo_b = b.path() / "repo";
    ASSERT_EQ(::mkdir(repo_a.c_str(), 0755), 0);
    ASSERT_EQ(sh(repo_a, "git init -q -b main").status, 0);

    std::vector<std::string> commits;  // A's, in order
    const auto commit = [&](int n, bool gc) {
        auto made = sh(repo_a, "echo " + std::to_string(n) + " > f" + std::to_string(n % 3) +
                                   " && git add -A && git commit -q -m c" + std::to_string(n) +
                                   (gc ? " && git gc -q --prune=now" : "") + " && git log -1 --format=%H");
        ASSERT_EQ(made.status, 0) << made.err;
        commits.push_back(made.out);
    };
    const auto log_on_b = [&] {
        auto got = sh(repo_b, "git log -1 --format=%H");
        return got.status == 0 ? got.out : std::string();
    };
    // B's answers until `until`, or until one equals `want`.
    std::vector<std::string> seen;
    const auto watch_b = [&](Clock::time_point until, const std::string& want) {
        while (Clock::now() < until) {
            seen.push_back(log_on_b());
            if (!want.empty() && seen.back() == want) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    };

    for (int n = 1; n <= 3; ++n) commit(n, false);
    ASSERT_FALSE(HasFailure());
    EXPECT_TRUE(watch_b(Clock::now() + kBound + kSlack, commits.back())) << "B never saw " << commits.back();

    // B runs git log all along while A commits twice more, packing after each.
    std::atomic<bool> a_done{false};
    std::vector<std::string> during;
    std::thread watcher([&] {
        while (!a_done.load()) {
            during.push_back(log_on_b());
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    });
    for (int n = 4; n <= 5; ++n) commit(n, true);
    a_done = true;
    watcher.join();
    ASSERT_FALSE(HasFailure());
    seen.insert(seen.end(), during.begin(), during.end());
    EXPECT_TRUE(watch_b(Clock::now() + kBound + kSlack, commits.back()))
        << "B's last answer: " << (seen.empty() ? std::string() : seen.back());

    // Never back in time: every commit B named is at or after the latest it named before.
    std::size_t latest = 0;
    for (const auto& answer : seen) {
        const auto at = std::find(commits.begin(), commits.end(), answer);
        if (at == commits.end()) continue;  // a failed run, or nothing yet
        const auto index = static_cast<std::size_t>(at - commits.begin());
        EXPECT_GE(index, latest) << "B named commit " << index + 1 << " after commit " << latest + 1;
        latest = std::max(latest, index);
    }
}

// Another client removes the objects of two files open here (one read whole, one not read
// yet). Once the metadata lifetime has run out, fstat of each descriptor answers the open's own
// attributes, as for an unlinked file, and a read gives the open's bytes or ESTALE.
TEST_F(SystemTest, AnOpenFileWhoseObjectAnotherClientRemovesAnswersFstatAndReadsItsVersionOrEstale) {
    struct Case {
        const char* key;
        bool read_first;
        std::string body;
        int fd = -1;
    };
    Case cases[] = {{"gone/read.bin", true, random_bytes(300000, 7)}, {"gone/unread.bin", false, random_bytes(300000, 8)}};
    for (const auto& c : cases) put_object(c.key, c.body);
    Mount m(dir_.path(), {"--metadata-ttl", "1"});
    for (auto& c : cases) {
        c.fd = ::open((m.path() / c.key).c_str(), O_RDONLY);
        ASSERT_GE(c.fd, 0) << c.key << ": " << std::strerror(errno);
        if (c.read_first) {
            std::string got(c.body.size(), '\0');
            ASSERT_EQ(::pread(c.fd, got.data(), got.size(), 0), static_cast<ssize_t>(got.size()));
            ASSERT_TRUE(got == c.body);
        }
        auto removed = orvek_testing::http_call(store().port(), "DELETE", std::string("/bucket/") + c.key);
        ASSERT_EQ(removed.status, 204) << removed.body;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        struct stat st {};
        EXPECT_EQ(::fstat(c.fd, &st), 0) << std::strerror(errno);
        EXPECT_EQ(st.st_size, static_cast<off_t>(c.body.size()));
        // Not from the kernel's copy of the pages: from the mount.
        ::posix_fadvise(c.fd, 0, 0, POSIX_FADV_DONTNEED);
        std::string got(c.body.size(), '\0');
        const ssize_t n = ::pread(c.fd, got.data(), got.size(), 0);
        if (n < 0) {
            EXPECT_EQ(errno, ESTALE) << std::strerror(errno);
        } else {
            EXPECT_EQ(n, static_cast<ssize_t>(c.body.size()));
            EXPECT_TRUE(got == c.body) << "another version's bytes";
        }
        ::close(c.fd);
    }
    EXPECT_FALSE(fs::exists(m.path() / cases[0].key)) << "the name is gone";
}

// A file open here whose name this mount saved over (a new file renamed onto it) or unlinked and
// made again, and which another client then stores anew: once the metadata lifetime has run out,
// fstat of the open answers its own version's attributes, and its reads and mapping go on with
// that version, while the name shows the other client's.
TEST_F(SystemTest, AnOpenFileWhoseNameWasSavedOverOrMadeAgainAnswersFstatWithItsOwnVersion) {
    struct Case {
        std::string name;
        bool saved_over;  // else unlinked and made again
        bool mapped;
        std::string body;
        int fd = -1;
        void* map = MAP_FAILED;
        struct stat opened {};
    };
    Mount m(dir_.path(), {"--metadata-ttl", "1"});
    std::vector<Case> cases;
    for (const bool saved_over : {true, false})
        for (const bool mapped : {false, true})
            cases.push_back({std::string(saved_over ? "saved" : "remade") + (mapped ? "-mapped" : "-plain"), saved_over,
                             mapped, {}});
    struct Closer {
        std::vector<Case>& cases;
        ~Closer() {
            for (auto& c : cases) {
                if (c.map != MAP_FAILED) ::munmap(c.map, c.body.size());
                if (c.fd >= 0) ::close(c.fd);
            }
        }
    } closer{cases};  // before the mount ends, which waits for the opens
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = m.path() / c.name;
        c.body = "first version of " + c.name + "\n";
        ASSERT_EQ(write_file(file, c.body), 0);
        c.fd = ::open(file.c_str(), O_RDONLY);
        ASSERT_GE(c.fd, 0) << std::strerror(errno);
        ASSERT_EQ(::fstat(c.fd, &c.opened), 0) << std::strerror(errno);
        if (c.mapped) {
            c.map = ::mmap(nullptr, c.body.size(), PROT_READ, MAP_SHARED, c.fd, 0);
            ASSERT_NE(c.map, MAP_FAILED) << std::strerror(errno);
        }
        const std::string ours = "this mount's next version of " + c.name + ", longer\n";
        if (c.saved_over) {
            const auto tmp = m.path() / (c.name + ".tmp");
            ASSERT_EQ(write_file(tmp, ours), 0);
            ASSERT_EQ(::rename(tmp.c_str(), file.c_str()), 0) << std::strerror(errno);
        } else {
            ASSERT_EQ(::unlink(file.c_str()), 0) << std::strerror(errno);
            ASSERT_EQ(write_file(file, ours), 0);
        }
        put_object(c.name, "another client's version of " + c.name + ", longer still\n");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        struct stat st {};
        ASSERT_EQ(::fstat(c.fd, &st), 0) << std::strerror(errno);
        EXPECT_EQ(st.st_ino, c.opened.st_ino);
        EXPECT_EQ(st.st_size, static_cast<off_t>(c.body.size()));
        EXPECT_EQ(st.st_mode, c.opened.st_mode);
        EXPECT_EQ(st.st_mtim.tv_sec, c.opened.st_mtim.tv_sec);
        EXPECT_EQ(st.st_mtim.tv_nsec, c.opened.st_mtim.tv_nsec);
        std::string got(c.body.size() + 16, '\0');
        const ssize_t n = ::pread(c.fd, got.data(), got.size(), 0);
        ASSERT_GE(n, 0) << std::strerror(errno);
        got.resize(static_cast<std::size_t>(n));
        EXPECT_EQ(got, c.body);
        if (c.mapped) {
            EXPECT_EQ(std::string(static_cast<const char*>(c.map), c.body.size()), c.body);
        }
        struct stat named {};
        ASSERT_EQ(::stat((m.path() / c.name).c_str(), &named), 0) << std::strerror(errno);
        EXPECT_NE(named.st_ino, c.opened.st_ino);
        const std::variant<std::string, int> theirs = "another client's version of " + c.name + ", longer still\n";
        EXPECT_EQ(read_file(m.path() / c.name), theirs);
    }
}

// A directory made through the mount has its mkdir's time as its modification and change times
// (not the mount's start), and its parent's move with it; they stay so through a listing of the
// parent, and after the kernel forgot the directory and what the store told of it expired.
TEST_F(SystemTest, ANewDirectoryHasItsMkdirsTimesForTheLifeOfTheMount) {
    using namespace std::chrono;
    Mount m(dir_.path(), {"--metadata-ttl", "1"});
    const auto nanos = [](const struct timespec& t) { return nanoseconds(seconds(t.tv_sec) + nanoseconds(t.tv_nsec)); };
    const auto now = [] { return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()); };
    // Well after the mount started.
    std::this_thread::sleep_for(milliseconds(1500));
    ASSERT_EQ(::mkdir((m.path() / "work").c_str(), 0755), 0) << std::strerror(errno);
    const auto before = now();
    ASSERT_EQ(::mkdir((m.path() / "work" / "made").c_str(), 0755), 0) << std::strerror(errno);
    const auto after = now();
    struct stat made {}, parent {};
    ASSERT_EQ(::stat((m.path() / "work" / "made").c_str(), &made), 0) << std::strerror(errno);
    ASSERT_EQ(::stat((m.path() / "work").c_str(), &parent), 0) << std::strerror(errno);
    EXPECT_GE(nanos(made.st_mtim), before);
    EXPECT_LE(nanos(made.st_mtim), after);
    EXPECT_EQ(nanos(made.st_ctim), nanos(made.st_mtim));
    EXPECT_GE(nanos(parent.st_mtim), nanos(made.st_mtim));
    EXPECT_GE(nanos(parent.st_ctim), nanos(made.st_mtim));

    const auto same_times = [&](const char* when) {
        SCOPED_TRACE(when);
        struct stat st {};
        ASSERT_EQ(::stat((m.path() / "work" / "made").c_str(), &st), 0) << std::strerror(errno);
        EXPECT_EQ(nanos(st.st_mtim), nanos(made.st_mtim));
        EXPECT_EQ(nanos(st.st_ctim), nanos(made.st_ctim));
        ASSERT_EQ(::stat((m.path() / "work").c_str(), &st), 0) << std::strerror(errno);
        EXPECT_EQ(nanos(st.st_mtim), nanos(parent.st_mtim));
        EXPECT_EQ(nanos(st.st_ctim), nanos(parent.st_ctim));
    };
    std::this_thread::sleep_for(milliseconds(1500));
    const auto listed = sh(m.path(), "ls -la work");
    EXPECT_EQ(listed.status, 0) << listed.err;
    same_times("after a listing");
    // The kernel forgets what nothing holds, as under memory pressure; then what the store told
    // of the names expires.
    for (int i = 0; i < 3; ++i) {
        const int caches = ::open("/proc/sys/vm/drop_caches", O_WRONLY);
        ASSERT_GE(caches, 0) << std::strerror(errno);
        EXPECT_EQ(::write(caches, "2", 1), 1);
        ::close(caches);
        std::this_thread::sleep_for(milliseconds(500));
    }
    std::this_thread::sleep_for(milliseconds(1500));
    same_times("after the kernel forgot them");
}

// ---- Open files across this mount's own renames, unlinks and saves --------------------------

// What went wrong in loops of calls: each kind of failure once, with how often it came.
class Failures {
public:
    void add(const std::string& what) {
        std::lock_guard lk(mu_);
        ++counts_[what];
    }
    int count_of(std::string_view prefix) const {
        std::lock_guard lk(mu_);
        int n = 0;
        for (const auto& [what, k] : counts_)
            if (what.starts_with(prefix)) n += k;
        return n;
    }
    bool empty() const {
        std::lock_guard lk(mu_);
        return counts_.empty();
    }
    std::string summary() const {
        std::lock_guard lk(mu_);
        std::string out;
        for (const auto& [what, n] : counts_) out += std::to_string(n) + " x " + what + "\n";
        return out;
    }

private:
    mutable std::mutex mu_;
    std::map<std::string, int> counts_;
};

std::string errno_text(const char* call) { return std::string(call) + ": " + std::strerror(errno); }

// How long a loop runs: the environment's `variable` in seconds, else `fallback`.
std::chrono::seconds run_seconds(const char* variable, int fallback) {
    const char* s = ::getenv(variable);
    const int n = s ? std::atoi(s) : 0;
    return std::chrono::seconds(n > 0 ? n : fallback);
}

// Until `stop`: opens `file`, holds it open 0 to 50 ms, reads it whole and closes it. A name
// missing at the open (between two steps of the other side) is no failure; any other failing
// call is, and so is content `acceptable` refuses. Counts the reads made.
void read_whole_loop(const fs::path& file, std::uint64_t seed, const std::atomic<bool>& stop,
                     const std::function<bool(const std::string&)>& acceptable, Failures& failures,
                     std::atomic<int>& reads) {
    std::mt19937_64 random(seed);
    std::uniform_int_distribution<int> hold_us(0, 50'000);
    std::vector<char> buf(1 << 16);
    while (!stop.load()) {
        const int fd = ::open(file.c_str(), O_RDONLY);
        if (fd < 0) {
            if (errno != ENOENT) failures.add(errno_text("open"));
            continue;
        }
        ::usleep(static_cast<useconds_t>(hold_us(random)));
        std::string got;
        ssize_t n = 0;
        while ((n = ::read(fd, buf.data(), buf.size())) > 0) got.append(buf.data(), static_cast<std::size_t>(n));
        if (n < 0) failures.add(errno_text("read"));
        if (::close(fd) != 0) failures.add(errno_text("close"));
        if (n == 0 && !acceptable(got)) failures.add("a read of " + std::to_string(got.size()) + " bytes that is no whole version");
        ++reads;
    }
}

// Saved version `n` of a file: a line naming it, repeated, so that a read shows whether it got
// one whole version. It is written with one write, which the kernel sends whole.
constexpr std::size_t kVersionLines = 6000;
std::string saved_version(std::uint64_t n) {
    char line[32];
    std::snprintf(line, sizeof line, "version %010llu\n", static_cast<unsigned long long>(n));
    std::string out;
    out.reserve(kVersionLines * std::strlen(line));
    for (std::size_t i = 0; i < kVersionLines; ++i) out += line;
    return out;
}
// Or empty: the new file between its creation and its one write, as on a local disk.
bool one_whole_version(const std::string& got) {
    if (got.empty()) return true;
    const std::size_t line = saved_version(0).size() / kVersionLines;
    if (got.size() != kVersionLines * line || !got.starts_with("version ")) return false;
    for (std::size_t at = line; at < got.size(); at += line)
        if (got.compare(at, line, got, 0, line) != 0) return false;
    return true;
}

// An editor saves a file as emacs does (the file renamed to its backup name, the new one
// created exclusively, written and closed) or as vim does (the same, then the backup removed),
// while four processes open the file, hold it a moment and read it whole: as on a local disk,
// every read is one whole saved version and none fails.
TEST_F(SystemTest, ReadersOfAFileAnEditorSavesReadOneWholeVersionEachTime) {
    Mount m(dir_.path());
    struct Style {
        const char* name;
        bool removes_backup;
    };
    for (const Style& style : {Style{"emacs", false}, Style{"vim", true}}) {
        SCOPED_TRACE(style.name);
        const fs::path dir = m.path() / style.name;
        ASSERT_TRUE(fs::create_directory(dir));
        const fs::path held = dir / "held.txt";
        const fs::path backup = dir / "held.txt~";
        ASSERT_EQ(write_file(held, saved_version(0)), 0);
        std::atomic<bool> stop{false};
        std::atomic<int> reads{0};
        std::atomic<int> saves{0};
        Failures failures;
        std::thread editor([&] {
            for (std::uint64_t n = 1; !stop.load(); ++n) {
                if (::rename(held.c_str(), backup.c_str()) != 0) failures.add(errno_text("rename to the backup"));
                if (write_file(held, saved_version(n), O_WRONLY | O_CREAT | O_EXCL) != 0) failures.add("save failed");
                if (style.removes_backup && ::unlink(backup.c_str()) != 0) failures.add(errno_text("unlink of the backup"));
                ++saves;
            }
        });
        std::vector<std::thread> readers;
        for (std::uint64_t r = 0; r < 4; ++r)
            readers.emplace_back([&, r] { read_whole_loop(held, r, stop, one_whole_version, failures, reads); });
        std::this_thread::sleep_for(run_seconds("ORVEK_TEST_SAVE_SECONDS", 10));
        stop = true;
        editor.join();
        for (auto& t : readers) t.join();
        std::printf("%s: %d reads beside %d saves; %d reads failed (%d EIO, %d ESTALE), %d no whole version\n",
                    style.name, reads.load(), saves.load(), failures.count_of("read:"),
                    failures.count_of("read: Input/output"), failures.count_of("read: Stale"),
                    failures.count_of("a read of"));
        EXPECT_TRUE(failures.empty()) << failures.summary() << "in " << reads.load() << " reads beside "
                                      << saves.load() << " saves";
        EXPECT_GT(reads.load(), 0);
        EXPECT_GT(saves.load(), 0);
    }
}

// Files that this mount renames away and back, and truncates and writes again, beside
// processes reading them: no read of an open file fails (a name away at the moment of an open
// is no failure), whatever moves its object meanwhile. Readers read through the mount when a
// descriptor each file keeps open for reading and writing makes them, else from the local copy
// the kernel reads itself wherever the mount has one.
TEST_F(SystemTest, ReadsOfOpenFilesGoOnWhileThisMountRenamesAndRewritesThem) {
    struct Case {
        const char* name;
        bool kept_open;
    };
    Mount m(dir_.path());
    for (const Case& c : {Case{"through the mount", true}, Case{"as they open", false}}) {
        SCOPED_TRACE(c.name);
        constexpr int kFiles = 3;
        std::vector<fs::path> files;
        std::vector<int> kept_open;
        for (int i = 0; i < kFiles; ++i) {
            files.push_back(m.path() / ("f" + std::to_string(i) + (c.kept_open ? "k" : "")));
            ASSERT_EQ(write_file(files.back(), random_bytes(256 << 10, static_cast<std::uint64_t>(i))), 0);
            if (!c.kept_open) continue;
            kept_open.push_back(::open(files.back().c_str(), O_RDWR));
            ASSERT_GE(kept_open.back(), 0) << std::strerror(errno);
        }
        std::atomic<bool> stop{false};
        std::atomic<int> reads{0};
        std::atomic<int> renames{0};
        Failures failures;
        std::vector<std::thread> threads;
        for (int i = 0; i < kFiles; ++i) {
            threads.emplace_back([&, i] {
                const fs::path& f = files[static_cast<std::size_t>(i)];
                const fs::path away = f.string() + ".tmp";
                for (std::uint64_t n = 1; !stop.load(); ++n) {
                    if (::rename(f.c_str(), away.c_str()) != 0) failures.add(errno_text("rename away"));
                    if (::rename(away.c_str(), f.c_str()) != 0) failures.add(errno_text("rename back"));
                    ++renames;
                    if (n % 3 == 0 && write_file(f, random_bytes(256 << 10, n), O_WRONLY | O_TRUNC) != 0)
                        failures.add("rewrite failed");
                    // The readers find the name between two rounds.
                    ::usleep(5'000);
                }
            });
            for (std::uint64_t r = 0; r < 3; ++r) {
                threads.emplace_back([&, i, r] {
                    read_whole_loop(files[static_cast<std::size_t>(i)], r, stop,
                                    [](const std::string&) { return true; }, failures, reads);
                });
            }
        }
        std::this_thread::sleep_for(run_seconds("ORVEK_TEST_RENAME_SECONDS", 15));
        stop = true;
        for (auto& t : threads) t.join();
        for (int fd : kept_open) EXPECT_EQ(::close(fd), 0) << std::strerror(errno);
        std::printf("%s: %d reads beside %d renames; %d reads failed (%d EIO, %d ESTALE)\n", c.name, reads.load(),
                    renames.load(), failures.count_of("read:"), failures.count_of("read: Input/output"),
                    failures.count_of("read: Stale"));
        EXPECT_TRUE(failures.empty()) << failures.summary() << "in " << reads.load() << " reads beside "
                                      << renames.load() << " renames";
        EXPECT_GT(reads.load(), 0);
    }
}

TEST_F(SystemTest, ReadsUnderStoreFaultsGiveTheRightBytesOrEio) {
    struct Case {
        const char* key;
        const char* kind;
        int times;
        nlohmann::json extra;
        bool may_fail;  // EIO is an acceptable answer
    };
    const Case cases[] = {
        {"burst-503.bin", "503", 2, nlohmann::json::object(), false},
        {"reset-mid-get.bin", "reset", 2, {{"after", 300000}}, true},
        {"short-body.bin", "short", 2, nlohmann::json::object(), true},
        {"hang.bin", "hang", 1, nlohmann::json::object(), true},
    };
    std::vector<std::string> data;
    for (const auto& c : cases) {
        data.push_back(random_bytes(6 << 20, data.size() + 7));
        put_object(c.key, data.back());
    }
    // Two endpoints on the same store, so that a request time-out applies. Each object is read
    // for the first time, from the store.
    static const std::uint16_t second = store().open_listener();
    Mount m(dir_.path(), {"--endpoint-url", TestStore::endpoint_of(second), "--request-timeout", "2"});
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.key);
        store().reset();
        store().add_faults(nlohmann::json::array({fault(c.kind, "GET", std::string("/bucket/") + c.key, c.times, c.extra)}));
        const auto got = read_file(m.path() / c.key);
        const auto log = store().request_log();
        EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const auto& r) { return r.contains("fault") && !r["fault"].is_null(); }))
            << "the fault never struck";
        if (const int* e = std::get_if<int>(&got)) {
            EXPECT_TRUE(c.may_fail);
            EXPECT_EQ(*e, EIO);
        } else {
            const std::string& bytes = std::get<std::string>(got);
            EXPECT_EQ(bytes.size(), data[i].size());
            EXPECT_TRUE(bytes == data[i]) << "wrong bytes";
        }
    }
}

// A store that stops answering a request: on a one-endpoint mount only the idle time-out ends
// the request, which is then retried, so a read and a close come back with the right bytes,
// or with EIO when every attempt stalls, instead of waiting for ever.
TEST_F(SystemTest, AStalledStoreEndsInARetryOrEioInsteadOfAHang) {
    const auto config =
        dir_.write("orvek.yaml", "version: \"1.0\"\nio_retry_timeout: 2\nwrite_part_size: 5242880\n");
    Mount m(dir_.path(), {"--config", config.string()}, "local", {"UNSTABLE_QUORVANITE_READ_TIMEOUT=1"});
    // Runs `call` on a thread of its own; a call that has not returned after a generous
    // bound fails the test, and the daemon is ended to let it go.
    bool stuck = false;
    const auto bounded = [&](auto call) {
        auto f = std::async(std::launch::async, call);
        if (f.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
            ADD_FAILURE() << "the call did not return";
            stuck = true;
            m.kill();
        }
        return f.get();
    };
    struct Read {
        const char* key;
        int times;     // stalled GETs
        bool may_fail;  // EIO is the answer when every GET stalls
    };
    for (const Read& c : {Read{"stalled-once.bin", 1, false}, Read{"stalled-always.bin", 1000, true}}) {
        SCOPED_TRACE(c.key);
        const std::string data = random_bytes(3 << 20, 9);
        put_object(c.key, data);
        store().reset();
        store().add_faults(nlohmann::json::array({fault("hang", "GET", std::string("/bucket/") + c.key, c.times)}));
        const auto got = bounded([&] { return read_file(m.path() / c.key); });
        if (stuck) return;
        if (const int* e = std::get_if<int>(&got)) {
            EXPECT_TRUE(c.may_fail);
            EXPECT_EQ(*e, EIO);
        } else {
            EXPECT_FALSE(c.may_fail);
            EXPECT_TRUE(std::get<std::string>(got) == data) << "wrong bytes";
        }
        store().reset();
    }
    if (stuck) return;

    // A part upload that stalls once is sent again, and the close succeeds.
    const std::string data = random_bytes(12 << 20, 10);
    store().add_faults(
        nlohmann::json::array({fault("hang", "PUT", "/bucket/stalled-part.bin", 1, {{"query", "partNumber="}})}));
    EXPECT_EQ(bounded([&] { return write_file(m.path() / "stalled-part.bin", data); }), 0);
    const auto log = store().request_log();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const auto& r) { return r.contains("fault") && r["fault"] == "hang"; }))
        << "the fault never struck";
    store().reset();
    EXPECT_TRUE(stored("stalled-part.bin") == data);
}

// After umount the daemon ends once the kernel lets the mount go and it owes the store nothing:
// a read whose reader is gone, waiting for a store that never answers it, does not hold it.
TEST_F(SystemTest, ADaemonOwingTheStoreNothingEndsSoonAfterUmount) {
    put_object("stalled.bin", random_bytes(300000, 5));
    Mount m(dir_.path());
    store().add_faults(nlohmann::json::array({fault("hang", "GET", "/bucket/stalled.bin", 1000)}));
    const std::string file = (m.path() / "stalled.bin").string();
    pid_t reader = -1;
    const char* const argv[] = {"cat", file.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    ASSERT_EQ(::posix_spawn_file_actions_init(&actions), 0);
    ASSERT_EQ(::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0), 0);
    ASSERT_EQ(::posix_spawnp(&reader, "cat", &actions, nullptr, const_cast<char* const*>(argv), environ), 0);
    ::posix_spawn_file_actions_destroy(&actions);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_EQ(::kill(reader, SIGKILL), 0);
    EXPECT_EQ(wait_exit(reader), 128 + SIGKILL) << "the read was answered";

    const auto unmounted = std::chrono::steady_clock::now();
    m.unmount();
    const auto lived = std::chrono::steady_clock::now() - unmounted;
    store().reset();
    // The store never answers: only its own time-out (a minute) would end the read.
    EXPECT_LT(lived, std::chrono::seconds(20)) << "the daemon waited for the read";
}

TEST_F(SystemTest, AWriteWhoseUploadFailsForGoodGivesEioAtCloseAndKeepsTheEarlierVersion) {
    // Uploads give up after a short retry budget.
    const auto config = dir_.write("orvek.yaml", "version: \"1.0\"\nio_retry_timeout: 2\n");
    Mount m(dir_.path(), {"--config", config.string()});
    const std::string old_small = "the earlier version\n";
    const std::string old_big = random_bytes(12 << 20, 3);
    ASSERT_EQ(write_file(m.path() / "small.txt", old_small), 0);
    ASSERT_EQ(write_file(m.path() / "big.bin", old_big), 0);
    struct Case {
        const char* name;
        std::string data;
        std::string old;
    };
    const Case cases[] = {
        {"small.txt", "a newer version that never lands\n", old_small},
        {"big.bin", random_bytes(12 << 20, 4), old_big},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = std::string("/bucket/") + c.name;
        store().add_faults(nlohmann::json::array({fault("503", "PUT", path, 1000), fault("503", "POST", path, 1000)}));
        EXPECT_EQ(write_file(m.path() / c.name, c.data), EIO);
        store().reset();
        EXPECT_TRUE(stored(c.name) == c.old);
    }
}

// A truncating open closed without a write while a forked child still holds its descriptor
// leaves its upload to whoever needs the file next. A reader that waits for that upload, which
// then fails for good, has nothing to upload: it opens and reads what the store holds.
TEST_F(SystemTest, AReaderWhoseWaitedForUploadFailsOpensWhatTheStoreHolds) {
    const auto config = dir_.write("orvek.yaml", "version: \"1.0\"\nio_retry_timeout: 2\n");
    Mount m(dir_.path(), {"--config", config.string()});
    const fs::path file = m.path() / "held.txt";
    const std::string stored_version = "the version in the store\n";
    ASSERT_EQ(write_file(file, stored_version), 0);
    const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(go[1]);
        char c = 0;
        ::_exit(::read(go[0], &c, 1) >= 0 ? 0 : 1);
    }
    ::close(go[0]);
    store().add_faults(nlohmann::json::array({fault("503", "PUT", "/bucket/held.txt", 1000)}));
    EXPECT_EQ(::close(fd), 0) << "the close leaves the upload to the next open";
    EXPECT_EQ(read_file(file), (std::variant<std::string, int>(stored_version)));
    ::close(go[1]);
    EXPECT_EQ(wait_exit(child), 0);
    store().reset();
    EXPECT_EQ(stored("held.txt"), stored_version);
}

TEST_F(SystemTest, ADaemonKilledDuringALargeWriteLeavesTheOldOrTheNewObject) {
    const std::string old_data = random_bytes(1 << 20, 5);
    const std::string new_data = random_bytes(96 << 20, 6);
    {
        Mount m(dir_.path());
        ASSERT_EQ(write_file(m.path() / "big.bin", old_data), 0);
        // Slow uploads keep the write in progress when the daemon dies.
        store().configure({{"connectionMbps", 40}});
        std::atomic<std::size_t> written{0};
        std::atomic<bool> ended{false};
        std::thread writer([&] {
            const int fd = ::open((m.path() / "big.bin").c_str(), O_WRONLY | O_TRUNC);
            if (fd < 0) {
                ended = true;
                return;
            }
            for (std::size_t at = 0; at < new_data.size();) {
                const ssize_t n = ::write(fd, new_data.data() + at, std::min<std::size_t>(1 << 20, new_data.size() - at));
                if (n <= 0) break;
                at += static_cast<std::size_t>(n);
                written = at;
            }
            ::close(fd);
            ended = true;
        });
        while (written < (32u << 20) && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        m.kill();
        writer.join();
        store().reset();
    }
    const auto after = stored("big.bin");
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(*after == old_data || *after == new_data) << "a partial object of " << after->size() << " bytes";

    // The same local directory with what the killed daemon left in it.
    Mount m(dir_.path());
    const auto got = read_file(m.path() / "big.bin");
    ASSERT_TRUE(std::holds_alternative<std::string>(got));
    EXPECT_TRUE(std::get<std::string>(got) == *after);
    ASSERT_EQ(write_file(m.path() / "big.bin", new_data), 0);
    EXPECT_TRUE(stored("big.bin") == new_data);
    ASSERT_EQ(write_file(m.path() / "other.txt", "fine\n"), 0);
    EXPECT_EQ(io_util::read_file(m.path() / "other.txt").value_or(""), "fine\n");
}

TEST_F(SystemTest, KeysNoFileNameCanShowAreHiddenAndTheOthersReadRight) {
    const std::string long_name(256, 'n');
    const std::string longest(255, 'm');
    const std::pair<std::string, std::string> objects[] = {
        {"dir/ok.txt", "ok\n"},
        {"dir//empty-segment", "x"},
        {"dir/./dot", "x"},
        {"dir/../dotdot", "x"},
        {"dir/" + long_name, "too long"},
        {"dir/" + longest, "just fits\n"},
        {"dir/bad-%FF%FE-utf8", "x"},
        {"dir/a", "the file a\n"},
        {"dir/a/inner", "under a/\n"},
    };
    for (const auto& [key, body] : objects) put_object(key, body);

    const fs::path logs = dir_.path() / "logs";
    fs::create_directories(logs);
    Mount m(dir_.path(), {"--log-directory", logs.string()});
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        std::multiset<std::string> names;
        for (const auto& e : fs::directory_iterator(m.path() / "dir")) names.insert(e.path().filename().string());
        EXPECT_EQ(names, (std::multiset<std::string>{"a", "ok.txt", longest}));
    }
    EXPECT_EQ(io_util::read_file(m.path() / "dir" / "ok.txt").value_or(""), "ok\n");
    EXPECT_EQ(io_util::read_file(m.path() / "dir" / longest).value_or(""), "just fits\n");
    // The object "a" wins over the directory "a/".
    EXPECT_TRUE(fs::is_regular_file(m.path() / "dir" / "a"));
    EXPECT_EQ(io_util::read_file(m.path() / "dir" / "a").value_or(""), "the file a\n");
    struct stat st{};
    EXPECT_EQ(::stat((m.path() / "dir" / long_name).c_str(), &st), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(::stat((m.path() / "dir" / "bad-\xFF\xFE-utf8").c_str(), &st), -1);
    // Nothing was crashed on the way.
    EXPECT_EQ(::kill(m.pid(), 0), 0);
    EXPECT_EQ(write_file(m.path() / "dir" / "new.txt", "new\n"), 0);

    // Each hidden entry was reported once, not on every listing.
    m.unmount();
    std::size_t reports = 0;
    for (const auto& f : fs::directory_iterator(logs)) {
        const std::string text = io_util::read_file(f.path()).value_or("");
        for (std::size_t at = 0; (at = text.find("has an invalid name", at)) != std::string::npos; ++at) ++reports;
    }
    EXPECT_EQ(reports, 5u);
}

TEST_F(SystemTest, EightProcessesWriteAndReadEachOthersClosedFiles) {
    Mount m(dir_.path());
    fs::create_directories(m.path() / "shared");
    const std::string worker = orvek::testing::built_program("orvek/orvek_system_worker");
    std::vector<pid_t> pids;
    std::vector<TempDir> logs(8);
    for (int i = 0; i < 8; ++i) {
        const std::string out = (logs[static_cast<std::size_t>(i)].path() / "err").string();
        const std::string dir = (m.path() / "shared").string();
        const std::string id = std::to_string(i);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        std::vector<char*> argv{const_cast<char*>(worker.c_str()), const_cast<char*>(dir.c_str()),
                                const_cast<char*>(id.c_str()), const_cast<char*>("8"), nullptr};
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, worker.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        pids.push_back(pid);
    }
    for (std::size_t i = 0; i < pids.size(); ++i) {
        EXPECT_EQ(wait_exit(pids[i]), 0) << "worker " << i << ": " << io_util::read_file(logs[i].path() / "err").value_or("");
    }
}

// ---- What the store is told ------------------------------------------------------------------
//
// Objects another client stored carry user metadata of its own and a content type; the mount
// keeps both whatever it changes of the file, and stores every change it acknowledged.

// Another client's object with its own user metadata and content type.
void put_foreign_object(const std::string& key, const std::string& body, const std::string& color = "red") {
    auto answer = orvek_testing::http_call(store().port(), "PUT", "/bucket/" + key, body,
                                           {{"x-amz-meta-color", color}, {"content-type", "text/plain"}});
    ASSERT_EQ(answer.status, 200) << key << ": " << answer.body;
}

// The object's headers as a HEAD through the store answers them.
std::map<std::string, std::string> head_object(const std::string& key) {
    auto answer = orvek_testing::http_call(store().port(), "HEAD", "/bucket/" + key);
    EXPECT_EQ(answer.status, 200) << key;
    return answer.headers;
}

// The store's requests that wrote `key` (PUT and POST), with their headers.
std::vector<nlohmann::json> writes_of(const std::string& key) {
    std::vector<nlohmann::json> out;
    for (const auto& entry : store().request_log()) {
        const std::string url = entry["url"];
        if (entry["method"] == "GET" || entry["method"] == "HEAD") continue;
        if (url == "/bucket/" + key || url.starts_with("/bucket/" + key + "?")) out.push_back(entry);
    }
    return out;
}

TEST_F(SystemTest, TimesModeAndOwnerSetThroughADescriptorAreStoredAtItsClose) {
    put_foreign_object("touched", "hello");
    put_foreign_object("modes", "hello");
    put_foreign_object("untouched", "hello");
    Mount m(dir_.path());
    store().reset();

    // GNU touch opens the file for writing, sets its times through the descriptor and closes
    // it: once close has returned, the store has them.
    auto touched = sh(m.path(), "TZ=UTC touch -d '2001-02-03 04:05:06' touched");
    ASSERT_EQ(touched.status, 0) << touched.err;
    auto h = head_object("touched");
    EXPECT_EQ(h["x-amz-meta-orvek-mtime"], "981173106000000000");
    EXPECT_EQ(h["x-amz-meta-color"], "red");
    EXPECT_EQ(h["content-type"], "text/plain");
    EXPECT_EQ(stored("touched"), "hello");
    struct stat st {};
    ASSERT_EQ(::stat((m.path() / "touched").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 981'173'106);

    // Mode and owner set through a descriptor opened for writing, nothing written.
    const int fd = ::open((m.path() / "modes").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::fchmod(fd, 0600), 0);
    EXPECT_EQ(::fchown(fd, 1234, 5678), 0);
    EXPECT_EQ(::close(fd), 0);
    h = head_object("modes");
    EXPECT_TRUE(h["x-amz-meta-orvek-mode"].ends_with("600")) << h["x-amz-meta-orvek-mode"];
    EXPECT_EQ(h["x-amz-meta-orvek-uid"], "1234");
    EXPECT_EQ(h["x-amz-meta-orvek-gid"], "5678");
    EXPECT_EQ(h["x-amz-meta-color"], "red");
    EXPECT_EQ(h["content-type"], "text/plain");
    EXPECT_EQ(stored("modes"), "hello");

    // Each was one copy of the object onto itself, made only from the version the file was
    // opened on; a file opened for writing and closed unchanged is not written at all.
    for (const char* key : {"touched", "modes"}) {
        auto writes = writes_of(key);
        EXPECT_EQ(writes.size(), 1u) << key;
        for (const auto& w : writes) EXPECT_TRUE(w["headers"].contains("x-amz-copy-source-if-match")) << w.dump();
    }
    const int unchanged = ::open((m.path() / "untouched").c_str(), O_WRONLY);
    ASSERT_GE(unchanged, 0);
    EXPECT_EQ(::close(unchanged), 0);

    // Another client's version took the key after the file was opened: it keeps its own
    // metadata, and the close says that the change was not stored.
    put_foreign_object("raced", "hello");
    const int raced = ::open((m.path() / "raced").c_str(), O_WRONLY);
    ASSERT_GE(raced, 0);
    put_foreign_object("raced", "theirs", "blue");
    const struct timespec times[2] = {{981'173'106, 0}, {981'173'106, 0}};
    EXPECT_EQ(::futimens(raced, times), 0);
    errno = 0;
    EXPECT_EQ(::close(raced), -1);
    EXPECT_EQ(errno, EIO);
    h = head_object("raced");
    EXPECT_EQ(h["x-amz-meta-color"], "blue");
    EXPECT_EQ(h.count("x-amz-meta-orvek-mtime"), 0u);
    EXPECT_EQ(stored("raced"), "theirs");

    m.unmount();
    EXPECT_TRUE(writes_of("untouched").empty());
}

TEST_F(SystemTest, RewritesThroughADescriptorKeepTheObjectsOtherMetadataAndContentType) {
    struct Case {
        const char* name;
        const char* command;
        const char* content;
    };
    const Case cases[] = {
        {"truncated", "truncate -s 4 truncated", "hell"},
        {"appended", "echo x >> appended", "hello\nx\n"},
        {"edited", "printf J | dd of=edited conv=notrunc status=none", "Jello\n"},
        {"rewritten", "echo new > rewritten", "new\n"},
    };
    // Names a listing gave (their content type is not in it) and names looked up one by one.
    for (const char* dir : {"listed", "looked_up"})
        for (const auto& c : cases) put_foreign_object(std::string(dir) + "/" + c.name, "hello\n");
    Mount m(dir_.path());
    auto listed = sh(m.path() / "listed", "ls -la >/dev/null");
    ASSERT_EQ(listed.status, 0) << listed.err;
    for (const char* dir : {"listed", "looked_up"}) {
        for (const auto& c : cases) {
            const std::string key = std::string(dir) + "/" + c.name;
            auto done = sh(m.path() / dir, c.command);
            ASSERT_EQ(done.status, 0) << key << ": " << done.err;
            EXPECT_EQ(stored(key), c.content) << key;
            auto h = head_object(key);
            EXPECT_EQ(h["x-amz-meta-color"], "red") << key;
            EXPECT_EQ(h["content-type"], "text/plain") << key;
            EXPECT_FALSE(h["x-amz-meta-orvek-mtime"].empty()) << key;
        }
    }
}

TEST_F(SystemTest, ATruncationByPathRewritesOnlyTheVersionItsMetadataCameFrom) {
    put_foreign_object("t", "0123456789");
    Mount m(dir_.path());
    const fs::path t = m.path() / "t";
    struct stat st {};
    ASSERT_EQ(::stat(t.c_str(), &st), 0);

    // Another writer's version takes the key right after the truncation read the metadata to
    // keep: that version is not cut with the metadata of the one before.
    store().add_faults(nlohmann::json::array({fault("replace", "HEAD", "/bucket/t", 1)}));
    errno = 0;
    EXPECT_EQ(::truncate(t.c_str(), 3), -1);
    EXPECT_EQ(errno, EIO);
    auto now = stored("t");
    ASSERT_TRUE(now);
    EXPECT_EQ(now->size(), 10u);
    EXPECT_EQ(now->substr(1), "123456789");
    EXPECT_NE(now->front(), '0');

    // Asked again, it cuts the version there is, keeping what that version holds.
    ASSERT_EQ(::truncate(t.c_str(), 3), 0);
    EXPECT_EQ(stored("t"), now->substr(0, 3));
    auto h = head_object("t");
    EXPECT_EQ(h["x-amz-meta-color"], "red");
    EXPECT_EQ(h["content-type"], "text/plain");
}

TEST_F(SystemTest, WhatOnlyThisMountHoldsOutlivesTheKernelForgettingIt) {
    Mount m(dir_.path());
    const fs::path d = m.path() / "d";
    ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    // A regular file made with mknod, an empty file created and closed, a directory and a link
    // are in the store.
    ASSERT_EQ(::mknod((d / "g").c_str(), S_IFREG | 0644, 0), 0);
    ASSERT_EQ(write_file(d / "empty", ""), 0);
    ASSERT_EQ(::mkdir((d / "sub").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("g", (d / "link").c_str()), 0);
    EXPECT_TRUE(stored("d/g"));

    // The kernel forgets every inode nothing uses.
    {
        const int caches = ::open("/proc/sys/vm/drop_caches", O_WRONLY);
        ASSERT_GE(caches, 0);
        ASSERT_EQ(::write(caches, "2", 1), 1);
        ::close(caches);
    }
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(d)) names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"empty", "g", "link", "sub"}));

    const fs::path e = m.path() / "e";
    ASSERT_EQ(::rename(d.c_str(), e.c_str()), 0) << std::strerror(errno);
    struct stat st {};
    ASSERT_EQ(::stat((e / "g").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    ASSERT_EQ(::lstat((e / "link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(::stat((e / "sub").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    ASSERT_EQ(::stat((e / "empty").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

// ---- What tools set is what files show -------------------------------------------------------
//
// Tools that preserve modes (cp -a and -p, mv from another filesystem, sed -i) set them through
// the POSIX access ACL and fall back to chmod when ACLs are not supported; a directory's times
// tell tools (Python's import finder among them) that its entries changed; a link shows 0777.

// An access ACL that says no more than `mode` (user, group and other entries), as the tools
// build it from a file's mode.
std::string acl_of_mode(mode_t mode) {
    std::string acl;
    const auto u16 = [&](unsigned v) {
        acl.push_back(static_cast<char>(v & 0xff));
        acl.push_back(static_cast<char>(v >> 8));
    };
    const auto u32 = [&](std::uint32_t v) {
        u16(v & 0xffff);
        u16(v >> 16);
    };
    u32(2);  // the format's version
    // The owner's, the group's and the others' entries.
    const std::pair<unsigned, unsigned> entries[] = {{0x01, (mode >> 6) & 7}, {0x04, (mode >> 3) & 7}, {0x20, mode & 7}};
    for (const auto& [tag, bits] : entries) {
        u16(tag);
        u16(bits);
        u32(0xffffffff);  // no user or group id
    }
    return acl;
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p << ": " << std::strerror(errno);
    return st.st_mode & 07777;
}

std::set<std::string> xattr_names(const fs::path& p) {
    char names[4096];
    const ssize_t n = ::listxattr(p.c_str(), names, sizeof names);
    EXPECT_GE(n, 0) << p << ": " << std::strerror(errno);
    std::set<std::string> out;
    for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) out.insert(names + at);
    return out;
}

TEST_F(SystemTest, WhatToolsSetIsWhatFilesShow) {
    // A tree on the local disk: files of 0644 and 0755, a directory of 0755.
    const fs::path src = dir_.path() / "src";
    fs::create_directories(src / "d");
    ASSERT_EQ(write_file(src / "a", "a\n"), 0);
    ASSERT_EQ(write_file(src / "run.sh", "#!/bin/sh\necho hi\n"), 0);
    ASSERT_EQ(write_file(src / "d" / "b", "b\n"), 0);
    const std::pair<fs::path, mode_t> local_modes[] = {
        {src, 0755}, {src / "d", 0755}, {src / "a", 0644}, {src / "run.sh", 0755}, {src / "d" / "b", 0644}};
    for (const auto& [p, mode] : local_modes) ASSERT_EQ(::chmod(p.c_str(), mode), 0);
    // What an earlier version stored as user metadata under the access ACL's name.
    auto old = orvek_testing::http_call(store().port(), "PUT", "/bucket/stored-acl", "x",
                                        {{"x-amz-meta-xattr-c3lzdGVtLnBvc2l4X2FjbF9hY2Nlc3M", "AgAAAAEABgD_____BAAEAP____8gAAQA_____w"},
                                         {"x-amz-meta-xattr-dXNlci54", "dg"}});
    ASSERT_EQ(old.status, 200) << old.body;

    Mount m(dir_.path());
    const fs::path root = m.path();
    // Each case works in a place of its own; `modes` are read back on this mount and on a
    // fresh one.
    struct Case {
        const char* what;
        std::function<void()> act;
        std::map<std::string, mode_t> modes;
    };
    // As an agent's sandbox runs them: with a umask that keeps new files private.
    const auto tool = [&](const std::string& script) {
        return [&, script] {
            auto r = sh(root, "umask 077 && " + script);
            EXPECT_EQ(r.status, 0) << script << "\n" << r.err;
        };
    };
    const std::string s = "'" + src.string() + "'";
    const std::string copied = "'" + (dir_.path() / "moving").string() + "'";
    const std::map<std::string, mode_t> tree_modes{{"", 0755}, {"/a", 0644}, {"/run.sh", 0755}, {"/d", 0755}, {"/d/b", 0644}};
    const auto tree_at = [&](const std::string& at) {
        std::map<std::string, mode_t> out;
        for (const auto& [rel, mode] : tree_modes) out[at + rel] = mode;
        return out;
    };
    const std::vector<Case> cases{
        {"cp -a of a tree", tool("cp -a " + s + " cpa"), tree_at("cpa")},
        {"cp -p of files", tool("mkdir cpp && cp -p " + s + "/a " + s + "/run.sh cpp/"),
         {{"cpp/a", 0644}, {"cpp/run.sh", 0755}}},
        {"mv of a tree from a local disk", tool("cp -a " + s + " " + copied + " && mv " + copied + " mv"), tree_at("mv")},
        {"sed -i on a 0755 script",
         tool("cp " + s + "/run.sh sed.sh && chmod 755 sed.sh && sed -i s/hi/ho/ sed.sh && test \"$(./sed.sh)\" = ho"),
         {{"sed.sh", 0755}}},
        {"a mode set through the ACL call",
         [&] {
             // Refused as a filesystem without ACLs refuses it, and never stored: the program
             // sets the mode with chmod instead, as the tools do.
             const fs::path f = root / "acl";
             const int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
             ASSERT_GE(fd, 0) << std::strerror(errno);
             const std::string acl = acl_of_mode(0640);
             EXPECT_EQ(::fsetxattr(fd, "system.posix_acl_access", acl.data(), acl.size(), 0), -1);
             EXPECT_EQ(errno, EOPNOTSUPP);
             EXPECT_EQ(::fchmod(fd, 0640), 0);
             EXPECT_EQ(::close(fd), 0);
             const fs::path d = root / "acldir";
             ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
             const std::string dir_acl = acl_of_mode(0750);
             EXPECT_EQ(::setxattr(d.c_str(), "system.posix_acl_access", dir_acl.data(), dir_acl.size(), 0), -1);
             EXPECT_EQ(errno, EOPNOTSUPP);
             EXPECT_EQ(::setxattr(d.c_str(), "system.posix_acl_default", dir_acl.data(), dir_acl.size(), 0), -1);
             EXPECT_EQ(errno, EOPNOTSUPP);
             EXPECT_EQ(::chmod(d.c_str(), 0750), 0);
             for (const auto& p : {f, d}) {
                 EXPECT_EQ(::getxattr(p.c_str(), "system.posix_acl_access", nullptr, 0), -1) << p;
                 EXPECT_EQ(errno, ENODATA) << p;
                 EXPECT_FALSE(xattr_names(p).contains("system.posix_acl_access")) << p;
                 EXPECT_FALSE(xattr_names(p).contains("system.posix_acl_default")) << p;
             }
             for (const auto& [key, value] : head_object("acl")) EXPECT_FALSE(key.starts_with("x-amz-meta-xattr-")) << key;
             // What is already stored under the name is not served.
             const fs::path stored_acl = root / "stored-acl";
             EXPECT_EQ(::getxattr(stored_acl.c_str(), "system.posix_acl_access", nullptr, 0), -1);
             EXPECT_EQ(errno, ENODATA);
             const auto stored_names = xattr_names(stored_acl);
             EXPECT_TRUE(stored_names.contains("user.x"));
             EXPECT_FALSE(stored_names.contains("system.posix_acl_access"));
         },
         {{"acl", 0640}, {"acldir", 0750}}},
        {"a symbolic link", tool("ln -s a link"), {{"link", 0777}}},
        // Shown as stored, as a local disk mounted nosuid shows them; a change of mode made from
        // what a file shows keeps the rest.
        {"set-id and sticky bits",
         tool("touch suid sgid sticky later && chmod 4755 suid later && chmod 2755 sgid && chmod 1755 sticky && "
              "chmod g+w later"),
         {{"suid", 04755}, {"sgid", 02755}, {"sticky", 01755}, {"later", 04775}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.act();
        for (const auto& [rel, mode] : c.modes) EXPECT_EQ(mode_of(root / rel), mode) << rel;
    }

    // A directory's mtime and ctime move to the time of each change of its entries (and both
    // directories' for a rename); the next change moves them again.
    ASSERT_EQ(::mkdir((root / "t").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root / "u").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root / "t" / "sub").c_str(), 0755), 0);
    ASSERT_EQ(write_file(root / "t" / "gone", "x"), 0);
    ASSERT_EQ(write_file(root / "u" / "moving", "x"), 0);
    struct Change {
        const char* what;
        std::function<int()> change;
        std::vector<fs::path> dirs;
    };
    const auto in_t = [&](const char* name) { return (root / "t" / name).string(); };
    const std::vector<Change> changes{
        {"create", [&] { return write_file(in_t("new"), ""); }, {root / "t"}},
        {"mkdir", [&] { return ::mkdir(in_t("made").c_str(), 0755); }, {root / "t"}},
        {"rename into it", [&] { return ::rename((root / "u" / "moving").c_str(), in_t("moved").c_str()); },
         {root / "t", root / "u"}},
        {"unlink", [&] { return ::unlink(in_t("gone").c_str()); }, {root / "t"}},
        {"rmdir", [&] { return ::rmdir(in_t("sub").c_str()); }, {root / "t"}},
        {"symlink", [&] { return ::symlink("new", in_t("l").c_str()); }, {root / "t"}},
    };
    const auto nanos = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.what);
        std::vector<std::int64_t> before;
        for (const auto& d : c.dirs) {
            struct stat st {};
            ASSERT_EQ(::stat(d.c_str(), &st), 0);
            before.push_back(nanos(st.st_mtim));
        }
        timespec started {};
        ::clock_gettime(CLOCK_REALTIME, &started);
        ASSERT_EQ(c.change(), 0) << std::strerror(errno);
        for (std::size_t i = 0; i < c.dirs.size(); ++i) {
            struct stat st {};
            ASSERT_EQ(::stat(c.dirs[i].c_str(), &st), 0);
            EXPECT_GT(nanos(st.st_mtim), before[i]) << c.dirs[i];
            EXPECT_GE(nanos(st.st_mtim), nanos(started)) << c.dirs[i];
            EXPECT_EQ(nanos(st.st_ctim), nanos(st.st_mtim)) << c.dirs[i];
        }
    }

    // A process whose import failed imports the module it writes afterwards.
    auto imported = sh(root, R"(mkdir py && cd py && python3 -c '
try:
    import newmod
    raise SystemExit("imported before it was written")
except ModuleNotFoundError:
    pass
with open("newmod.py", "w") as f:
    f.write("VALUE = 42\n")
import newmod
print(newmod.VALUE)
')");
    EXPECT_EQ(imported.status, 0) << imported.err;
    EXPECT_EQ(imported.out, "42\n");

    // The modes are the store's, read back on a fresh mount.
    m.unmount();
    Mount fresh(dir_.path(), {}, "local2");
    for (const auto& c : cases) {
        for (const auto& [rel, mode] : c.modes) EXPECT_EQ(mode_of(fresh.path() / rel), mode) << c.what << ": " << rel;
    }
}

// ---- What a new entry takes from its creator and its directory ------------------------------
//
// As on a local disk: a new entry takes its creator's filesystem group, or its directory's where
// the directory is set-group-id, and a new directory takes that bit too; a new file keeps a
// set-group-id bit asked for only when its creator is of that group or may keep it. Shared
// project directories and sessions under `sg` or `newgrp` rely on it.

// "mode uid:gid" of `shared` and `plain` under `root` and of everything in them, by path.
std::map<std::string, std::string> owners_under(const fs::path& root) {
    std::map<std::string, std::string> out;
    const auto add = [&](const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p << ": " << std::strerror(errno);
        char shown[64];
        std::snprintf(shown, sizeof shown, "%06o %u:%u", st.st_mode, st.st_uid, st.st_gid);
        out[fs::relative(p, root).string()] = shown;
    };
    for (const char* top : {"shared", "plain"}) {
        add(root / top);
        for (const auto& e : fs::recursive_directory_iterator(root / top)) add(e.path());
    }
    return out;
}

TEST_F(SystemTest, ANewEntryTakesItsCreatorsGroupOrItsSetGroupIdDirectorysAsALocalDiskGives) {
    // Another user works in the shared directory too.
    const fs::path config = dir_.path() / "allow-other.yaml";
    ASSERT_TRUE(io_util::write_file(config, "version: \"1.0\"\nallow_other: true\n").has_value());
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    const fs::path local = dir_.path() / "localtree";
    fs::create_directories(local);

    const std::string create_sgid =
        "/usr/bin/python3 -c 'import os, sys; os.close(os.open(sys.argv[1], os.O_CREAT | os.O_WRONLY, 0o2755))' ";
    const std::string member = "setpriv --reuid 2002 --regid 2002 --groups 1000 -- ";
    const std::string without_fsetid = "setpriv --bounding-set -fsetid -- ";
    const std::string group_1000 = "setpriv --regid 1000 --keep-groups -- ";
    const std::vector<std::string> steps{
        "mkdir shared plain && chgrp 1000 shared && chmod 2775 shared",
        // Root, of group 0 alone.
        "touch shared/file",
        "mkdir shared/dir",
        "mkdir -m 0700 shared/private",
        "mkfifo shared/fifo",
        "printf 'a\\n' > shared/edited && sed -i s/a/b/ shared/edited",
        create_sgid + "shared/sgid-by-root",
        without_fsetid + create_sgid + "shared/sgid-without-fsetid",
        // A member of the group.
        member + "touch shared/by-member",
        member + "mkdir shared/dir-by-member",
        member + create_sgid + "shared/sgid-by-member",
        // Root with the effective group `sg` and `newgrp` give.
        group_1000 + "touch plain/file",
        group_1000 + "mkdir plain/dir",
        group_1000 + "mkfifo plain/fifo",
    };
    for (const auto& step : steps) {
        auto r = sh(local, step);
        ASSERT_EQ(r.status, 0) << step << "\n" << r.err;
    }
    const auto expected = owners_under(local);

    Mount m(dir_.path(), {"--config", config.string()});
    for (const auto& step : steps) {
        auto r = sh(m.path(), step);
        EXPECT_EQ(r.status, 0) << step << "\n" << r.err;
    }
    EXPECT_EQ(owners_under(m.path()), expected);

    m.unmount();
    Mount fresh(dir_.path(), {"--config", config.string()}, "local2");
    EXPECT_EQ(owners_under(fresh.path()), expected) << "after a remount";
}

// ---- A link's times ----------------------------------------------------------------------------
//
// npm's `node_modules/.bin` links and a virtual environment's `bin/python` are made by symlink()
// and compared by their times later, on another mount too.

TEST_F(SystemTest, ALinkShowsTheSameTimesAfterARemount) {
    const auto times_of = [](const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p << ": " << std::strerror(errno);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << p;
        return std::pair{std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
                         std::int64_t{st.st_atim.tv_sec} * 1'000'000'000 + st.st_atim.tv_nsec};
    };
    // One link looked up by its name alone, the others through their directory's listing; one
    // made now, the others with times given as tar and `touch -h` give them.
    const std::vector<std::string> links{"made", "listed/made", "listed/given"};
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> shown;
    {
        Mount m(dir_.path());
        auto made = sh(m.path(), "mkdir listed && ln -s target made && ln -s target listed/made && "
                                 "ln -s target listed/given && touch -h -d '2001-02-03 04:05:06.123456789Z' listed/given");
        ASSERT_EQ(made.status, 0) << made.err;
        for (const auto& l : links) shown[l] = times_of(m.path() / l);
    }
    Mount fresh(dir_.path(), {}, "local2");
    EXPECT_EQ(times_of(fresh.path() / "made"), shown["made"]);
    auto listed = sh(fresh.path(), "ls -la listed");
    ASSERT_EQ(listed.status, 0) << listed.err;
    for (const auto& l : {"listed/made", "listed/given"}) EXPECT_EQ(times_of(fresh.path() / l), shown[l]) << l;
}

// ---- A plain S3 server ---------------------------------------------------------------------
//
// The test store answers as an S3 server without the store's extensions: it ignores their
// headers and query parameters and does something else (a rename is an upload of an empty
// body, a note request acts on the object, a lock request is an upload, a listing carries no
// metadata), and it takes entity tags only in double quotes.

class PlainServerTest : public SystemTest {
protected:
    void SetUp() override {
        SystemTest::SetUp();
        store().configure({{"plain", true}});
    }
    void TearDown() override { store().reset(); }

    // Keys the store holds under the lost-and-found prefix.
    static bool lost_and_found_empty() {
        auto answer = orvek_testing::http_call(store().port(), "GET", "/bucket?list-type=2&prefix=.orvek-lostfound%2F");
        EXPECT_EQ(answer.status, 200) << answer.body;
        return answer.body.find("<Key>") == std::string::npos;
    }
};

TEST_F(PlainServerTest, ARenameANoteALockAndAReaderBesideAnUnlinkLoseNothing) {
    const std::string big = random_bytes(6 << 20, 3);
    put_object("big.bin", big);  // another client's object: not in this mount's cache
    Mount m(dir_.path());
    ASSERT_EQ(write_file(m.path() / "a", "bytes of a"), 0);
    ASSERT_EQ(write_file(m.path() / "b", "bytes of b"), 0);
    const std::string xml = "<?xml version=\"1.0\"?><review/>";
    ASSERT_EQ(write_file(m.path() / "x.xml", xml), 0);

    // A rename fails and both names keep their bytes.
    errno = 0;
    EXPECT_EQ(::rename((m.path() / "a").c_str(), (m.path() / "b").c_str()), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_EQ(stored("a"), "bytes of a");
    EXPECT_EQ(stored("b"), "bytes of b");
    EXPECT_EQ(read_file(m.path() / "b"), (std::variant<std::string, int>("bytes of b")));

    // A note is refused and never changes its file.
    EXPECT_NE(write_file(m.path() / ".orvek" / "annot" / "x.xml" / "@review", "looks fine"), 0);
    ::unlink((m.path() / ".orvek" / "annot" / "x.xml" / "@review").c_str());
    EXPECT_EQ(stored("x.xml"), xml);

    // No locks here, and asking for one writes nothing over the file.
    const int fd = ::open((m.path() / "a").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    for (int op : {LOCK_EX | LOCK_NB, LOCK_SH}) {
        errno = 0;
        EXPECT_EQ(::flock(fd, op), -1);
        EXPECT_EQ(errno, ENOLCK);
    }
    ::close(fd);
    EXPECT_EQ(stored("a"), "bytes of a");

    // A reader beside an unlink reads every byte, and the name is gone for good.
    const int r = ::open((m.path() / "big.bin").c_str(), O_RDONLY);
    ASSERT_GE(r, 0);
    std::string got(64 << 10, '\0');
    ASSERT_EQ(::read(r, got.data(), got.size()), static_cast<ssize_t>(got.size()));
    ASSERT_EQ(::unlink((m.path() / "big.bin").c_str()), 0);
    char buf[1 << 16];
    for (ssize_t n; (n = ::read(r, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(r);
    EXPECT_EQ(got.size(), big.size());
    EXPECT_TRUE(got == big);
    EXPECT_FALSE(stored("big.bin"));
    EXPECT_TRUE(lost_and_found_empty());
}

TEST_F(PlainServerTest, ModesTimesAndLinksSurviveAListingAfterARemount) {
    const auto check = [](const fs::path& root) {
        struct stat st {};
        ASSERT_EQ(::lstat((root / "run.sh").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        ASSERT_EQ(::lstat((root / "private").c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        ASSERT_EQ(::lstat((root / "old.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, 1'000'000'000);
        ASSERT_EQ(::lstat((root / "link").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        char target[64] = {};
        EXPECT_EQ(::readlink((root / "link").c_str(), target, sizeof target - 1), 6);
        EXPECT_STREQ(target, "run.sh");
    };
    {
        Mount m(dir_.path());
        ASSERT_EQ(write_file(m.path() / "run.sh", "#!/bin/sh\necho hi\n"), 0);
        ASSERT_EQ(::chmod((m.path() / "run.sh").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((m.path() / "private").c_str(), 0700), 0);
        ASSERT_EQ(write_file(m.path() / "private" / "key", "secret"), 0);
        ASSERT_EQ(write_file(m.path() / "old.txt", "old"), 0);
        const struct timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (m.path() / "old.txt").c_str(), times, 0), 0);
        ASSERT_EQ(::symlink("run.sh", (m.path() / "link").c_str()), 0);
        // What this mount knows, a listing does not replace.
        auto listed = sh(m.path(), "ls -la");
        ASSERT_EQ(listed.status, 0) << listed.err;
        check(m.path());
    }
    // A new, read-only mount with a fresh local directory: the listing comes first, then every
    // name is read back from the store (with entity tags a strict server takes). Finding out
    // what the store offers, it writes nothing.
    const std::size_t logged_before = store().request_log().size();
    Mount m(dir_.path(), {"--read-only"}, "local2");
    auto listed = sh(m.path(), "ls -la");
    ASSERT_EQ(listed.status, 0) << listed.err;
    check(m.path());
    EXPECT_EQ(read_file(m.path() / "run.sh"), (std::variant<std::string, int>("#!/bin/sh\necho hi\n")));
    EXPECT_EQ(read_file(m.path() / "private" / "key"), (std::variant<std::string, int>("secret")));
    auto run = sh(m.path(), "./run.sh");
    EXPECT_EQ(run.out, "hi\n") << run.err;
    const auto log = store().request_log();
    for (std::size_t i = logged_before; i < log.size(); ++i)
        EXPECT_TRUE(log[i]["method"] == "GET" || log[i]["method"] == "HEAD") << log[i]["method"] << " " << log[i]["url"];
}

// A server whose body limit is below the part size refuses every part alike: the close fails
// at once instead of sending the file again and again for a minute.
TEST_F(PlainServerTest, AnUploadPartRefusedAsTooLargeFailsAtOnce) {
    Mount m(dir_.path());
    store().configure({{"bodyLimit", 4 << 20}});
    const std::string data = random_bytes(24 << 20, 5);  // parts of 16 MiB, the default part size
    EXPECT_EQ(write_file(m.path() / "huge.bin", data), EIO);
    std::size_t parts = 0;
    for (const auto& entry : store().request_log()) {
        const std::string url = entry["url"];
        if (url.find("huge.bin") != std::string::npos && url.find("partNumber=") != std::string::npos) ++parts;
    }
    EXPECT_LE(parts, 8u) << "refused parts were sent again";
    EXPECT_FALSE(stored("huge.bin"));
}


// ---- A store that keeps less of the protocol ----------------------------------------------------
//
// The test store answers as servers do that ignore If-Match (on reads, on writes), answer a
// range with the whole object, or complete an upload of part copies without naming its tag:
// what the mount is answered, it checks.

class LaxServerTest : public SystemTest {
protected:
    void TearDown() override { store().reset(); }

    // One way the store answers, as its settings say.
    struct Mode {
        const char* name;
        nlohmann::json settings;
    };

    // The keys under .orvek-lostfound/kept/.
    static std::vector<std::string> kept_keys() {
        auto answer = orvek_testing::http_call(store().port(), "GET",
                                               "/bucket?list-type=2&prefix=.orvek-lostfound%2Fkept%2F");
        EXPECT_EQ(answer.status, 200) << answer.body;
        std::vector<std::string> keys;
        for (std::size_t at = 0; (at = answer.body.find("<Key>", at)) != std::string::npos;) {
            at += 5;
            keys.push_back(answer.body.substr(at, answer.body.find("</Key>", at) - at));
        }
        return keys;
    }
    // The keys under .orvek-lostfound/kept/ that are not in `before`.
    static std::vector<std::string> kept_since(const std::vector<std::string>& before) {
        auto kept = kept_keys();
        std::erase_if(kept, [&](const std::string& k) { return std::find(before.begin(), before.end(), k) != before.end(); });
        return kept;
    }
    // If-Match honoured, and ignored on reads and writes.
    static std::vector<Mode> if_match_modes() {
        return {{"If-Match honoured", {{"ignoreIfMatch", nlohmann::json::array()}}},
                {"If-Match ignored", {{"ignoreIfMatch", {"GET", "PUT"}}}}};
    }
    // Whether `file` (object `key`), written through the mount, is read from the local
    // directory: a read past the kernel's pages asks the store nothing (the cache takes the
    // version in on its own time).
    static bool held_locally(const fs::path& file, const std::string& key) {
        for (int i = 0; i < 50; ++i) {
            const std::size_t before = store().request_log().size();
            const int fd = ::open(file.c_str(), O_RDONLY);
            if (fd < 0) return false;
            ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            char buf[1 << 16];
            while (::read(fd, buf, sizeof buf) > 0) {
            }
            ::close(fd);
            const auto asked = requests_of(key, before);
            if (std::none_of(asked.begin(), asked.end(), [](const auto& r) { return r["method"] == "GET"; })) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    // Makes `data` the version of `file` (object `key`): written through the mount and held in the
    // local directory whole, or stored by another client.
    static bool make_version(const fs::path& file, const std::string& key, const std::string& data, bool held) {
        if (!held) {
            put_object(key, data);
            return true;
        }
        const int written = write_file(file, data);
        EXPECT_EQ(written, 0) << std::strerror(written);
        const bool whole = written == 0 && held_locally(file, key);
        EXPECT_TRUE(whole) << "the version written is not in the local directory";
        return whole;
    }
    // A case's file: a key new to the store and two versions of it of `size` bytes, mine and
    // another client's; `seed` moves on.
    struct Versions {
        std::string key, mine, theirs;
    };
    static Versions versions(const std::string& stem, std::size_t size, std::uint64_t& seed) {
        Versions v{stem + "-" + std::to_string(seed) + ".bin", random_bytes(size, seed), random_bytes(size, seed + 1)};
        seed += 2;
        return v;
    }
    // Waits until the local directory `local` holds `data` whole in a cache entry (the cache takes
    // in what the mount wrote on its own time); false when it did not within 20 s.
    static bool cached_whole(const fs::path& local, const std::string& data) {
        for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
             std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
            std::error_code ec;
            for (const auto& shard : fs::directory_iterator(local, ec)) {
                if (!shard.is_directory() || shard.path().filename().string().size() != 2) continue;
                for (const auto& entry : fs::directory_iterator(shard.path(), ec))
                    if (entry.path().extension() == ".data" && entry.file_size(ec) == data.size() &&
                        io_util::read_file(entry.path()).value_or("") == data)
                        return true;
            }
        }
        return false;
    }
    // Looks `file` (object `key`) up until a look asks the store (with a short metadata
    // lifetime, one soon does); false when none did within 20 s.
    static bool looked_up_in_store(const fs::path& file, const std::string& key) {
        const std::size_t from = store().request_log().size();
        for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
             std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
            struct stat st {};
            ::stat(file.c_str(), &st);
            const auto asked = requests_of(key, from);
            if (std::any_of(asked.begin(), asked.end(), [](const auto& r) { return r["method"] == "HEAD"; })) return true;
        }
        return false;
    }
    // An open of `file` with `flags` that wrote `written` at its start before another client
    // stored `theirs` under its key, once the mount shows that version (new opens read it): its
    // descriptor, or -1 (the failure said).
    static int stale_writer(const fs::path& file, int flags, const std::string& written, const std::string& key,
                            const std::string& theirs) {
        const int fd = ::open(file.c_str(), flags);
        EXPECT_GE(fd, 0) << std::strerror(errno);
        if (fd < 0) return -1;
        EXPECT_EQ(::pwrite(fd, written.data(), written.size(), 0), static_cast<ssize_t>(written.size()))
            << std::strerror(errno);
        put_object(key, theirs);
        EXPECT_TRUE(shows_another_file(file, fd));
        EXPECT_TRUE(read_file(file) == (std::variant<std::string, int>(theirs))) << "new opens read the newer version";
        return fd;
    }
    // Looks `file` up until its name holds another file than the open `fd` (a look found another
    // client's version); false when it did not within 20 s.
    static bool shows_another_file(const fs::path& file, int fd) {
        struct stat opened {};
        if (::fstat(fd, &opened) != 0) return false;
        for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
             std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
            struct stat st {};
            if (::stat(file.c_str(), &st) == 0 && st.st_ino != opened.st_ino) return true;
        }
        return false;
    }
    // The requests of the log after the first `from` that name `key`.
    static std::vector<nlohmann::json> requests_of(const std::string& key, std::size_t from) {
        const auto log = store().request_log();
        std::vector<nlohmann::json> out;
        for (std::size_t i = from; i < log.size(); ++i) {
            const std::string url = log[i]["url"];
            if (url.find("/bucket/" + key) == 0 && url.size() >= key.size() + 8 &&
                (url.size() == key.size() + 8 || url[key.size() + 8] == '?'))
                out.push_back(log[i]);
        }
        return out;
    }
    // Makes `data` the stored version of `file` (object `key`), put by another client or written
    // through the mount, and has the mount look at it.
    static void store_and_look(const fs::path& file, const std::string& key, const std::string& data, bool written_here) {
        if (written_here) ASSERT_EQ(write_file(file, data), 0);
        else put_object(key, data);
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0) << std::strerror(errno);
        ASSERT_EQ(static_cast<std::size_t>(st.st_size), data.size());
    }
    // truncate(2) of `file` to `size`: 0 or the errno.
    static int truncate_by_path(const fs::path& file, std::size_t size) {
        return ::truncate(file.c_str(), static_cast<off_t>(size)) == 0 ? 0 : errno;
    }
    // The store holds, whole, the version its "replace" fault put over `data`: `data` with its
    // first byte flipped.
    static void expect_replacement_kept(const std::string& key, const std::string& data) {
        std::string theirs = data;
        theirs[0] = static_cast<char>(theirs[0] ^ 0xff);
        const auto now = stored(key);
        ASSERT_TRUE(now.has_value());
        EXPECT_EQ(now->size(), data.size()) << "the other version was not kept";
        EXPECT_TRUE(*now == theirs) << "the other version was not kept";
    }
};

// Another client replaces a file open here with a version of the same size. Whether the store
// honours If-Match or answers with whatever the key holds, the open reads its own version's
// bytes or fails (ESTALE; through a mapping, a fault), never the other version's, whole or in
// part: read in order, here and there (each a new ranged request), or through a mapping. The
// prefetch window is kept small, so that most of the file is asked for after the replacement.
TEST_F(LaxServerTest, AnOpenReadsItsVersionOrNothingWhateverTheStoreAnswers) {
    constexpr std::size_t kSize = 24 << 20, kChunk = 256 << 10, kFirst = 64 << 10;
    const Mode modes[] = {{"If-Match honoured", {{"ignoreIfMatch", nlohmann::json::array()}}},
                          {"If-Match ignored on reads", {{"ignoreIfMatch", {"GET"}}}}};
    struct Reads {
        const char* name;
        bool mapped;
        std::size_t stride;  // from one chunk to the next
    };
    const Reads reads[] = {{"reads in order", false, kChunk},
                           {"reads here and there", false, (3 << 20) + kChunk},
                           {"a mapping read in order", true, kChunk},
                           {"a mapping read here and there", true, (3 << 20) + kChunk}};
    Mount m(dir_.path(), {}, "local", {"UNSTABLE_QUORVANITE_MAX_PREFETCH_WINDOW_SIZE=4194304"});
    std::uint64_t seed = 100;
    for (const auto& mode : modes) {
        for (const auto& how : reads) {
            SCOPED_TRACE(std::string(mode.name) + ", " + how.name);
            store().configure(mode.settings);
            const std::string key = "replaced-" + std::to_string(seed) + ".bin";
            const std::string mine = random_bytes(kSize, seed++), theirs = random_bytes(kSize, seed++);
            put_object(key, mine);
            const int fd = ::open((m.path() / key).c_str(), O_RDONLY);
            ASSERT_GE(fd, 0) << std::strerror(errno);
            char* map = nullptr;
            if (how.mapped) {
                void* p = ::mmap(nullptr, kSize, PROT_READ, MAP_SHARED, fd, 0);
                ASSERT_NE(p, MAP_FAILED) << std::strerror(errno);
                map = static_cast<char*>(p);
            }
            // One chunk at `offset`; the errno of a failed read (EFAULT from a mapping).
            const auto read_at = [&](std::size_t offset, std::size_t len) -> std::variant<std::string, int> {
                std::string got(len, '\0');
                ssize_t n = -1;
                if (how.mapped) {
                    const iovec local{got.data(), len}, remote{map + offset, len};
                    n = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
                } else {
                    n = ::pread(fd, got.data(), len, static_cast<off_t>(offset));
                }
                if (n < 0) return errno;
                got.resize(static_cast<std::size_t>(n));
                return got;
            };
            auto first = read_at(0, kFirst);
            ASSERT_TRUE(std::holds_alternative<std::string>(first) && std::get<std::string>(first) == mine.substr(0, kFirst));
            put_object(key, theirs);
            std::set<int> failures;
            std::vector<std::string> wrong;
            for (std::size_t offset = kChunk; offset < kSize; offset += how.stride) {
                auto got = read_at(offset, kChunk);
                if (auto* e = std::get_if<int>(&got)) {
                    failures.insert(*e);
                    continue;
                }
                // A mapping's read stops short at a page that fails.
                const auto& bytes = std::get<std::string>(got);
                if (bytes == mine.substr(offset, bytes.size())) continue;
                wrong.push_back(std::to_string(offset) + (bytes == theirs.substr(offset, bytes.size()) ? " (theirs)" : " (mixed)"));
            }
            EXPECT_TRUE(wrong.empty()) << wrong.size() << " chunks read other bytes than the open's, the first at "
                                       << wrong.front();
            for (int e : failures) EXPECT_EQ(e, how.mapped ? EFAULT : ESTALE) << std::strerror(e);
            if (map) ::munmap(map, kSize);
            ::close(fd);
        }
    }
}

// A store that answers every range with the whole object: reads anywhere in a large file get
// their bytes at once, each range asked once, never the whole object again and again.
TEST_F(LaxServerTest, RangesAnsweredWithTheWholeObjectAreReadAtOnce) {
    store().configure({{"wholeRanges", true}});
    const std::string data = random_bytes(40 << 20, 9);
    put_object("whole.bin", data);
    Mount m(dir_.path());
    const std::size_t before = store().request_log().size();
    const int fd = ::open((m.path() / "whole.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    for (const std::size_t offset : {std::size_t(0), std::size_t(20 << 20) + 12345, (std::size_t(40) << 20) - 5000}) {
        SCOPED_TRACE(offset);
        std::string got(1 << 20, '\0');
        const ssize_t n = ::pread(fd, got.data(), got.size(), static_cast<off_t>(offset));
        ASSERT_EQ(n, static_cast<ssize_t>(std::min(got.size(), data.size() - offset))) << std::strerror(errno);
        got.resize(static_cast<std::size_t>(n));
        EXPECT_TRUE(got == data.substr(offset, got.size()));
    }
    ::close(fd);
    std::map<std::string, int> asked;
    for (const auto& r : requests_of("whole.bin", before))
        if (r["method"] == "GET") ++asked[r["headers"].value("range", std::string("(whole)"))];
    for (const auto& [range, n] : asked) EXPECT_EQ(n, 1) << range << " was asked " << n << " times";
}

// A store that completes an upload of part copies without naming the object's tag: size changes
// by path of a file stored before the mount (kept through part copies) leave the mount the
// object's own tag, which its later conditional requests name, never an empty one.
TEST_F(LaxServerTest, SizeChangesByPartCopiesLearnTheTagTheStoreDidNotName) {
    store().configure({{"untaggedCopyCompletion", true}});
    const std::string data = random_bytes(6 << 20, 11);
    put_object("sized.bin", data);
    Mount m(dir_.path());
    const std::size_t before = store().request_log().size();
    const std::string grown = data + std::string(1 << 20, '\0');
    ASSERT_EQ(::truncate((m.path() / "sized.bin").c_str(), static_cast<off_t>(grown.size())), 0) << std::strerror(errno);
    EXPECT_EQ(read_file(m.path() / "sized.bin"), (std::variant<std::string, int>(grown)));
    const std::string cut = data.substr(0, data.size() - 1000);
    ASSERT_EQ(::truncate((m.path() / "sized.bin").c_str(), static_cast<off_t>(cut.size())), 0) << std::strerror(errno);
    EXPECT_EQ(read_file(m.path() / "sized.bin"), (std::variant<std::string, int>(cut)));
    EXPECT_EQ(stored("sized.bin"), cut);
    std::size_t copies = 0;
    for (const auto& r : requests_of("sized.bin", before)) {
        if (r["headers"].contains("x-amz-copy-source")) ++copies;
        if (r["headers"].contains("if-match")) {
            EXPECT_NE(r["headers"]["if-match"], "\"\"") << r["method"] << " " << r["url"] << " named no version";
        }
    }
    EXPECT_GT(copies, 0u) << "the kept bytes were not copied on the store";
}

// truncate(2) to 0 of a stored file sends an upload conditional on the version the mount looked
// at. A gateway that compares If-Match with the tag's bare text alone refuses the tag quoted,
// even its own object's: the file is emptied all the same, small or large, put by another client
// or written here. A version another client put between the mount's look and its upload is never
// emptied, on either store: the truncation fails with EIO and that version stays.
TEST_F(LaxServerTest, TruncationToZeroByPathKeepsItsCheckWhereOnlyBareTagsMatch) {
    const Mode modes[] = {{"tags compared as HTTP has them", {{"bareTagIfMatch", false}}},
                          {"bare tags only", {{"bareTagIfMatch", true}}}};
    struct Case {
        const char* name;
        std::size_t size;
        bool written_here;
        bool replaced;  // another client's version takes the key before the upload
    };
    const Case cases[] = {{"1 byte", 1, false, false},
                          {"4,095 bytes", 4095, false, false},
                          {"6 MiB", 6 << 20, false, false},
                          {"written here", 300000, true, false},
                          {"replaced after the look", 4095, false, true}};
    Mount m(dir_.path());
    std::uint64_t seed = 500;
    for (const auto& mode : modes) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(mode.name) + ", " + c.name);
            store().configure(mode.settings);
            const std::string key = "emptied-" + std::to_string(seed) + ".bin";
            const std::string data = random_bytes(c.size, seed++);
            const fs::path file = m.path() / key;
            ASSERT_NO_FATAL_FAILURE(store_and_look(file, key, data, c.written_here));
            if (c.replaced) store().add_faults(nlohmann::json::array({fault("replace", "PUT", "/bucket/" + key, 1)}));
            const int err = truncate_by_path(file, 0);
            if (c.replaced) {
                EXPECT_EQ(err, EIO) << std::strerror(err);
                expect_replacement_kept(key, data);
                continue;
            }
            EXPECT_EQ(err, 0) << std::strerror(err);
            EXPECT_EQ(stored(key), std::string());
            EXPECT_EQ(read_file(file), (std::variant<std::string, int>(std::string())));
        }
    }
}

// A size change by path of a stored file of 5 MiB or more keeps its bytes through part copies on
// the store, conditional on the version the mount looked at. Where the store copies whatever the
// key holds, condition or not, a version another client put between the mount's look and its
// copy never becomes part of the result: the truncation fails with EIO and the other version
// stays whole, as where the store honours the condition, and no upload is left open. With no other
// version the size changes. Growth of an object put whole and of one the mount wrote in parts,
// and a shrink.
TEST_F(LaxServerTest, SizeChangesByPartCopiesNeverKeepAnotherVersionsBytes) {
    const Mode modes[] = {{"copy conditions honoured", {{"ignoreCopySourceConditions", false}}},
                          {"copy conditions ignored", {{"ignoreCopySourceConditions", true}}}};
    struct Case {
        const char* name;
        std::size_t size, new_size;
        bool written_here;  // uploaded in parts by the mount
    };
    const Case cases[] = {{"growth", 6 << 20, 8 << 20, false},
                          {"growth of a file written here", 17 << 20, 18 << 20, true},
                          {"shrink", 12 << 20, 7 << 20, false}};
    Mount m(dir_.path());
    std::uint64_t seed = 600;
    for (const auto& mode : modes) {
        for (const auto& c : cases) {
            for (const bool replaced : {false, true}) {
                SCOPED_TRACE(std::string(mode.name) + ", " + c.name + (replaced ? ", replaced before the copy" : ""));
                store().reset();
                store().configure(mode.settings);
                const std::string key = "resized-" + std::to_string(seed) + ".bin";
                const std::string data = random_bytes(c.size, seed++);
                const fs::path file = m.path() / key;
                ASSERT_NO_FATAL_FAILURE(store_and_look(file, key, data, c.written_here));
                if (replaced) {
                    store().add_faults(nlohmann::json::array(
                        {fault("replace", "PUT", "/bucket/" + key, 1, {{"header", "x-amz-copy-source"}})}));
                }
                const int err = truncate_by_path(file, c.new_size);
                if (!replaced) {
                    EXPECT_EQ(err, 0) << std::strerror(err);
                    std::string want = data;
                    want.resize(c.new_size, '\0');
                    EXPECT_TRUE(stored(key) == want) << "the object is not the file at its new size";
                    continue;
                }
                EXPECT_EQ(err, EIO) << std::strerror(err);
                expect_replacement_kept(key, data);
                // (Where the store refuses the copy, the upload it began is left as a failed one is.)
                if (mode.settings.value("ignoreCopySourceConditions", false)) {
                    const auto uploads = store().state()["uploads"];
                    for (const auto& [id, state] : uploads.items()) EXPECT_NE(state, "open") << id;
                }
            }
        }
    }
}

// An open for writing made on a version of a file that another client then replaces: whether
// the store honours If-Match or ignores it (on reads and writes), what the open makes never
// lands over the newer version, nor does the newer version's content get into it. A read-write
// open, a reader until it writes, sees the mount show the newer version first; a write-only
// open fetches the bytes it lacks as it writes. With the version opened at hand (this mount
// wrote it) the open's file is kept under .orvek-lostfound/kept/ and the close succeeds;
// without, the write or the close fails with EIO.
TEST_F(LaxServerTest, AWriteAcrossAnotherClientsVersionNeverLandsOverIt) {
    constexpr std::size_t kSize = 300000, kAt = 1000;
    struct Case {
        const char* name;
        int flags;
        bool held;
    };
    // (A write-only open of a version held here asks the store nothing here: whether its close
    // keeps its bytes aside depends on whether the mount showed the newer version, the tests
    // below.)
    const Case cases[] = {{"read-write, held", O_RDWR, true},
                          {"read-write, not held", O_RDWR, false},
                          {"write-only, not held", O_WRONLY, false}};
    // The local directory's cap of its own: a full disk does not keep the version out.
    Mount m(dir_.path(), {"--metadata-ttl", "1", "--local-size", "1G"});
    std::uint64_t seed = 200;
    for (const auto& mode : if_match_modes()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(mode.name) + ", " + c.name);
            store().configure(mode.settings);
            const std::string key = "across-" + std::to_string(seed) + ".txt";
            const std::string mine = random_bytes(kSize, seed++), theirs = random_bytes(kSize, seed++);
            const fs::path file = m.path() / key;
            ASSERT_TRUE(make_version(file, key, mine, c.held));
            const int fd = ::open(file.c_str(), c.flags);
            ASSERT_GE(fd, 0) << std::strerror(errno);
            const auto kept_before = kept_keys();
            put_object(key, theirs);
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            if (c.flags == O_RDWR) {
                EXPECT_EQ(read_file(file), (std::variant<std::string, int>(theirs))) << "new opens read the newer version";
            }
            const std::string written(700, 'W');
            const ssize_t n = ::pwrite(fd, written.data(), written.size(), kAt);
            const int write_errno = errno;
            errno = 0;
            const int closed = ::close(fd);
            const int close_errno = errno;
            EXPECT_EQ(stored(key), theirs) << "the newer version was written over";
            const auto kept = kept_since(kept_before);
            if (c.held) {
                EXPECT_EQ(n, static_cast<ssize_t>(written.size())) << std::strerror(write_errno);
                EXPECT_EQ(closed, 0) << std::strerror(close_errno);
                ASSERT_EQ(kept.size(), 1u);
                std::string want = mine;
                want.replace(kAt, written.size(), written);
                EXPECT_EQ(stored(kept[0]), want);
            } else {
                EXPECT_TRUE(n < 0 || closed != 0) << "the write and the close succeeded without the version opened";
                EXPECT_EQ(n < 0 ? write_errno : close_errno, EIO) << std::strerror(n < 0 ? write_errno : close_errno);
                EXPECT_TRUE(kept.empty());
            }
        }
    }
}

// A server, or a proxy in front of it, that spells the entity tags of its reads another way (weak,
// or their hex in upper case) names the version asked for all the same: an honest read of a
// file, an append to it and a write through a shared mapping succeed and store the right
// bytes, for a small file and for one large enough that its kept bytes are copied on the store.
TEST_F(LaxServerTest, TagsSpelledAnotherWayNameTheVersionAskedFor) {
    const Mode modes[] = {{"weak tags", {{"etagSpelling", "weak"}}}, {"upper-case tags", {{"etagSpelling", "upper"}}}};
    const std::size_t sizes[] = {300000, 12 << 20};
    Mount m(dir_.path());
    std::uint64_t seed = 300;
    for (const auto& mode : modes) {
        store().configure(mode.settings);
        for (const std::size_t size : sizes) {
            SCOPED_TRACE(std::string(mode.name) + ", " + std::to_string(size) + " bytes");
            // A file new to the mount, whose bytes only the store holds.
            const auto fresh = [&](const std::string& what) {
                const std::string key = what + "-" + std::to_string(seed) + ".bin";
                const std::string data = random_bytes(size, seed++);
                put_object(key, data);
                return std::pair{key, data};
            };
            {
                const auto [key, data] = fresh("read");
                const auto got = read_file(m.path() / key);
                ASSERT_TRUE(std::holds_alternative<std::string>(got)) << std::strerror(std::get<int>(got));
                EXPECT_TRUE(std::get<std::string>(got) == data);
            }
            {
                const auto [key, data] = fresh("append");
                const auto appended = sh(m.path(), "printf 'appended\\n' >> " + key);
                EXPECT_EQ(appended.status, 0) << appended.err;
                EXPECT_TRUE(stored(key) == data + "appended\n");
            }
            {
                const auto [key, data] = fresh("mapped");
                const int fd = ::open((m.path() / key).c_str(), O_RDWR);
                ASSERT_GE(fd, 0) << std::strerror(errno);
                void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
                ASSERT_NE(p, MAP_FAILED) << std::strerror(errno);
                const std::string written = "written through a mapping";
                std::memcpy(static_cast<char*>(p) + size / 2, written.data(), written.size());
                EXPECT_EQ(::msync(p, size, MS_SYNC), 0) << std::strerror(errno);
                ::munmap(p, size);
                errno = 0;
                EXPECT_EQ(::close(fd), 0) << std::strerror(errno);
                std::string want = data;
                want.replace(size / 2, written.size(), written);
                EXPECT_TRUE(stored(key) == want);
                EXPECT_TRUE(read_file(m.path() / key) == (std::variant<std::string, int>(want)));
            }
        }
    }
}

// What an open made before another client's version shows here never lands over that version,
// whatever the open: write-only or read-write, truncating, with the version it opened held here
// whole or fetched by a write made before the replacement, written before or after the
// replacement, the newer version larger or smaller. Once a look shows the newer version (new
// opens read it), the close succeeds, the store keeps the newer version and what the open made
// is kept under .orvek-lostfound/kept/: the close knows it without asking the store.
TEST_F(LaxServerTest, AStaleWritersCloseKeepsItsBytesAsideOnceTheMountShowsTheNewerVersion) {
    constexpr std::size_t kSize = 300000, kAt = 1000;
    struct Case {
        const char* name;
        int flags;
        bool held;            // the version opened is in the local directory whole
        bool written_before;  // a write before the replacement, another after it
        bool smaller;         // the newer version is shorter than the one opened
    };
    const Case cases[] = {
        {"write-only, held, written after", O_WRONLY, true, false, false},
        {"write-only, held, written after, smaller", O_WRONLY, true, false, true},
        {"write-only, held, written before", O_WRONLY, true, true, false},
        {"write-only, not held, written before, smaller", O_WRONLY, false, true, true},
        {"write-only truncating, written after", O_WRONLY | O_TRUNC, true, false, false},
        {"read-write, held, written before", O_RDWR, true, true, false},
        {"read-write, not held, written before, smaller", O_RDWR, false, true, true},
    };
    Mount m(dir_.path(), {"--metadata-ttl", "1", "--local-size", "1G"});
    std::uint64_t seed = 300;
    for (const auto& mode : if_match_modes()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(mode.name) + ", " + c.name);
            store().configure(mode.settings);
            const std::string key = "stale-" + std::to_string(seed) + ".txt";
            const std::string mine = random_bytes(kSize, seed++);
            const std::string theirs = random_bytes(c.smaller ? kSize / 3 : kSize * 2, seed++);
            // What a read or a key gave, named rather than shown.
            const auto which = [&](const std::variant<std::string, int>& got) -> std::string {
                if (const int* e = std::get_if<int>(&got)) return std::strerror(*e);
                const auto& bytes = std::get<std::string>(got);
                if (bytes == theirs) return "theirs";
                if (bytes == mine) return "the version opened";
                return std::to_string(bytes.size()) + " other bytes";
            };
            const fs::path file = m.path() / key;
            ASSERT_TRUE(make_version(file, key, mine, c.held));
            const auto kept_before = kept_keys();
            const int fd = ::open(file.c_str(), c.flags);
            ASSERT_GE(fd, 0) << std::strerror(errno);
            // No assertion ends the case between the open and the close: the mount ends only once
            // no file is open.
            std::string want = (c.flags & O_TRUNC) ? std::string() : mine;
            const auto write_at = [&](std::size_t at, char byte) {
                const std::string written(700, byte);
                const ssize_t n = ::pwrite(fd, written.data(), written.size(), static_cast<off_t>(at));
                EXPECT_EQ(n, static_cast<ssize_t>(written.size())) << std::strerror(errno);
                if (want.size() < at + written.size()) want.resize(at + written.size());
                want.replace(at, written.size(), written);
            };
            if (c.written_before) write_at(kAt, 'B');
            put_object(key, theirs);
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            EXPECT_EQ(which(read_file(file)), "theirs") << "new opens read the newer version";
            write_at(c.written_before ? 2 * kAt : kAt, 'A');
            const std::size_t closing = store().request_log().size();
            errno = 0;
            const int closed = ::close(fd);
            EXPECT_EQ(closed, 0) << std::strerror(errno);
            for (const auto& r : requests_of(key, closing))
                EXPECT_NE(r["method"], "HEAD") << "the close asked the store what the name holds";
            auto in_store = stored(key);
            EXPECT_EQ(in_store ? which(*in_store) : "nothing", "theirs") << "the newer version was written over";
            const auto kept = kept_since(kept_before);
            EXPECT_EQ(kept.size(), 1u);
            if (kept.size() == 1) {
                EXPECT_TRUE(stored(kept[0]) == want) << "the open's bytes are not what is kept";
            }
            EXPECT_EQ(which(read_file(file)), "theirs");
        }
    }
}

// A stale writer whose version cannot be made whole: another client put it, the mount never read
// it, the open wrote only its start, and that client replaced it before the close. What the open
// wrote is kept aside all the same, under a key that says which bytes of the file it holds, and
// the close succeeds; where the store refuses what is kept, the close fails with EIO and nothing
// is kept. The log names no kept key that the store lacks.
TEST_F(LaxServerTest, AStaleWritersBytesAreKeptAsideWhereItsVersionCannotBeMadeWhole) {
    constexpr std::size_t kSize = 300000, kWritten = 200;
    struct Case {
        const char* name;
        int flags;
        bool refused;  // the store refuses every upload under .orvek-lostfound/kept/
    };
    const Case cases[] = {{"write-only", O_WRONLY, false},
                          {"read-write", O_RDWR, false},
                          {"write-only, what is kept refused", O_WRONLY, true}};
    const fs::path logs = dir_.path() / "logs";
    fs::create_directories(logs);
    Mount m(dir_.path(), {"--metadata-ttl", "minimal", "--log-directory", logs.string()});
    std::uint64_t seed = 500;
    for (const auto& mode : if_match_modes()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(mode.name) + ", " + c.name);
            store().configure(mode.settings);
            const auto [key, mine, theirs] = versions("unread", kSize, seed);
            put_object(key, mine);
            const fs::path file = m.path() / key;
            struct stat st {};
            ASSERT_EQ(::stat(file.c_str(), &st), 0) << std::strerror(errno);
            const auto kept_before = kept_keys();
            const std::string written(kWritten, 'W');
            const int fd = stale_writer(file, c.flags, written, key, theirs);
            ASSERT_GE(fd, 0);
            if (c.refused)
                store().add_faults(nlohmann::json::array({fault("403", "PUT", "/bucket/.orvek-lostfound/kept/", 1000)}));
            const int closed = ::close(fd) == 0 ? 0 : errno;
            store().reset();
            EXPECT_TRUE(stored(key) == theirs) << "the newer version was written over";
            const auto kept = kept_since(kept_before);
            if (c.refused) {
                EXPECT_EQ(closed, EIO) << std::strerror(closed);
                EXPECT_TRUE(kept.empty());
                continue;
            }
            EXPECT_EQ(closed, 0) << std::strerror(closed);
            ASSERT_EQ(kept.size(), 1u);
            EXPECT_TRUE(kept[0].ends_with(".bytes-0-" + std::to_string(kWritten - 1) + "-of-" + std::to_string(kSize)))
                << kept[0];
            EXPECT_EQ(stored(kept[0]), written);
        }
    }
    // The key the log gives as where bytes were kept aside (its field "aside") is in the bucket.
    m.unmount();
    const auto in_bucket = kept_keys();
    std::size_t named = 0;
    for (const auto& f : fs::directory_iterator(logs)) {
        const std::string text = io_util::read_file(f.path()).value_or("");
        constexpr std::string_view kField = "aside=\"";
        for (std::size_t at = 0; (at = text.find(kField, at)) != std::string::npos;) {
            at += kField.size();
            const std::string key = text.substr(at, text.find('"', at) - at);
            ++named;
            EXPECT_NE(std::find(in_bucket.begin(), in_bucket.end(), key), in_bucket.end()) << "the log names " << key;
        }
    }
    EXPECT_EQ(named, 4u) << "the log names every key of what was kept, once";
}

// However the store spells the tag of a version this mount wrote (as stored, weak, or its hex in
// upper case), a look at the store that gives the tag that spelling leaves the mount finding its
// local copy of the version by it: an open reader reads the version whole without asking the
// store after another client replaced it, and a stale writer's close keeps aside the whole file
// it made.
TEST_F(LaxServerTest, AVersionHeldHereIsFoundHoweverTheStoreSpellsItsTag) {
    constexpr std::size_t kSize = 300000, kWritten = 700;
    const Mode modes[] = {{"as stored", {{"etagSpelling", ""}}},
                          {"weak tags", {{"etagSpelling", "weak"}}},
                          {"upper-case tags", {{"etagSpelling", "upper"}}}};
    // A look soon asks the store again. Nothing reads the files through the mount before the
    // checks: a read would fill the local directory under the tag as spelled.
    Mount m(dir_.path(), {"--metadata-ttl", "minimal", "--local-size", "1G"});
    const fs::path local = dir_.path() / "local";
    std::uint64_t seed = 600;
    for (const auto& mode : modes) {
        SCOPED_TRACE(mode.name);
        store().configure(mode.settings);
        {
            const auto [key, mine, theirs] = versions("held-read", kSize, seed);
            const fs::path file = m.path() / key;
            ASSERT_EQ(write_file(file, mine), 0);
            ASSERT_TRUE(cached_whole(local, mine));
            ASSERT_TRUE(looked_up_in_store(file, key));
            const int fd = ::open(file.c_str(), O_RDONLY);
            ASSERT_GE(fd, 0) << std::strerror(errno);
            put_object(key, theirs);
            const std::size_t before = store().request_log().size();
            // The reads reach the mount, past the kernel's pages.
            ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            std::string got(kSize, '\0');
            std::size_t done = 0;
            ssize_t n = 0;
            while (done < kSize && (n = ::pread(fd, got.data() + done, kSize - done, static_cast<off_t>(done))) > 0)
                done += static_cast<std::size_t>(n);
            EXPECT_GE(n, 0) << std::strerror(errno);
            ::close(fd);
            EXPECT_EQ(done, kSize);
            EXPECT_TRUE(got == mine) << "the open did not read its version";
            for (const auto& r : requests_of(key, before)) EXPECT_NE(r["method"], "GET") << "the store was asked";
        }
        {
            const auto [key, mine, theirs] = versions("held-write", kSize, seed);
            const fs::path file = m.path() / key;
            ASSERT_EQ(write_file(file, mine), 0);
            ASSERT_TRUE(cached_whole(local, mine));
            ASSERT_TRUE(looked_up_in_store(file, key));
            const auto kept_before = kept_keys();
            const std::string written(kWritten, 'W');
            const int fd = stale_writer(file, O_WRONLY, written, key, theirs);
            ASSERT_GE(fd, 0);
            errno = 0;
            EXPECT_EQ(::close(fd), 0) << std::strerror(errno);
            EXPECT_TRUE(stored(key) == theirs) << "the newer version was written over";
            const auto kept = kept_since(kept_before);
            EXPECT_EQ(kept.size(), 1u);
            std::string want = mine;
            want.replace(0, written.size(), written);
            if (kept.size() == 1) {
                EXPECT_TRUE(stored(kept[0]) == want) << "the file the open made is not what is kept";
            }
        }
    }
}

// Where the mount has not shown another client's version by the close (a long metadata
// lifetime, nothing looked up), the last close wins, as between any two mounts.
TEST_F(LaxServerTest, AWriterWhoseMountNeverShowedTheNewerVersionClosesLast) {
    constexpr std::size_t kSize = 300000, kAt = 1000;
    struct Case {
        const char* name;
        int flags;
    };
    const Case cases[] = {{"write-only", O_WRONLY}, {"read-write", O_RDWR}};
    Mount m(dir_.path(), {"--metadata-ttl", "3600", "--local-size", "1G"});
    std::uint64_t seed = 400;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key = "last-" + std::to_string(seed) + ".txt";
        const std::string mine = random_bytes(kSize, seed++), theirs = random_bytes(kSize, seed++);
        const fs::path file = m.path() / key;
        ASSERT_TRUE(make_version(file, key, mine, true));
        const auto kept_before = kept_keys();
        const int fd = ::open(file.c_str(), c.flags);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        put_object(key, theirs);
        const std::string written(700, 'W');
        EXPECT_EQ(::pwrite(fd, written.data(), written.size(), kAt), static_cast<ssize_t>(written.size()))
            << std::strerror(errno);
        errno = 0;
        EXPECT_EQ(::close(fd), 0) << std::strerror(errno);
        std::string want = mine;
        want.replace(kAt, written.size(), written);
        EXPECT_TRUE(stored(key) == want) << "the last close did not win";
        EXPECT_TRUE(kept_since(kept_before).empty());
    }
}

}  // namespace
}  // namespace orvek::run
