// The file steps on the sidecar files: exclusive claims, replacement and removal by content,
// directories and leases, the process probes, and the refusal of files this user does not own
// or that are not regular files.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>

#include "orvek_sink/files.hpp"
#include "safe_io.hpp"
#include "sink_support.hpp"

namespace orvek_sink {
namespace {

using namespace std::chrono_literals;
using testing::dead_pid;
using testing::names_in;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Must differ from the uid that runs the tests. Giving files to this uid and switching to it both
// need root. The refusal text in RefusesLinksFifosForeignAndOversizedFiles spells the number out,
// so the two change together.
constexpr uid_t kStranger = 65534;

// A fresh deadline on the monotonic clock at each call, far enough ahead that a
// create_sidecar_lease call expected to succeed does not run into it.
orvek_base::MonoTime soon() { return orvek_base::mono_now() + 30s; }

// Looks at a link itself, not at its target. The mask drops the file type and keeps the sticky and
// set-id bits. When lstat fails the zeroed struct yields 0, which matches none of the modes
// expected here.
mode_t mode_of(const Path& p) {
    struct stat st{};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// Changes the owner of a link itself rather than of its target. A failed assertion here marks the
// test as failed but returns from this helper only.
void give_away(const Path& p) { ASSERT_EQ(::lchown(p.c_str(), kStranger, kStranger), 0); }

// GoogleTest builds a new fixture for each test, so every test has its own directory and can reuse
// names such as "owner" or "otlp.url".
class SidecarFiles : public ::testing::Test {
protected:
    TempDir dir_;
};

TEST_F(SidecarFiles, WriteNewFileNeverReplaces) {
    const auto p = dir_ / "f";
    ASSERT_TRUE(write_new_file(p, "one", 0600));
    EXPECT_EQ(mode_of(p), 0600u);
    auto again = write_new_file(p, "two", 0600);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), IoError::Kind::AlreadyExists);
    // The failed second call must leave the first content whole, neither truncated nor
    // overwritten.
    EXPECT_EQ(read_file(p), "one");
}

TEST_F(SidecarFiles, OneOfManyConcurrentClaimsWinsAndNoTemporaryStays) {
    constexpr int kRounds = 20;
    constexpr int kClaimers = 4;
    for (int round = 0; round < kRounds; ++round) {
        const auto target = dir_ / ("owner-" + std::to_string(round));
        // The pipe is a starting gate: nothing is ever written to it, and the claimers block in
        // read until the last write end is closed and they all see end of file.
        int go[2];
        ASSERT_EQ(::pipe(go), 0);
        std::vector<pid_t> pids;
        for (int i = 0; i < kClaimers; ++i) {
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            // The child has to close its own copy of the write end, or its read would never see
            // end of file. It leaves through _exit, so destructors of objects copied from the
            // parent do not run. Exit status 0 means the claim was won, 1 that the name was taken,
            // 2 any other error.
            if (pid == 0) {
                ::close(go[1]);
                char c;
                (void)!::read(go[0], &c, 1);  // all start together
                auto claimed = claim_new_file(target, "starting_pid=" + std::to_string(::getpid()) + "\n", 0600);
                ::_exit(claimed ? 0 : claimed.error().kind() == IoError::Kind::AlreadyExists ? 1 : 2);
            }
            pids.push_back(pid);
        }
        ::close(go[0]);
        ::close(go[1]);
        int won = 0;
        int lost = 0;
        for (pid_t pid : pids) {
            const int status = testing::wait_exit_within(pid, 30s);
            // Status 2 and a claimer that was killed count in neither sum, so with four claimers
            // anything but 1 won and 3 lost fails the round.
            won += status == 0;
            lost += status == 1;
        }
        EXPECT_EQ(won, 1);
        EXPECT_EQ(lost, kClaimers - 1);
        auto content = read_file(target);
        ASSERT_TRUE(content);
        EXPECT_TRUE(content->starts_with("starting_pid=")) << *content;
    }
    // Checked after all rounds: a temporary left behind by a winner or a loser would show up as a
    // name without the target prefix.
    for (const auto& name : names_in(dir_.path())) EXPECT_TRUE(name.starts_with("owner-")) << name;
}

TEST_F(SidecarFiles, ClaimNeedsAParent) {
    auto claimed = claim_new_file("/", "x", 0600);
    ASSERT_FALSE(claimed);
    EXPECT_EQ(claimed.error().kind(), IoError::Kind::InvalidInput);
    EXPECT_EQ(claimed.error().to_string(), "claim path has no parent");
}

TEST_F(SidecarFiles, ReplaceAndRemoveOnlyOnExactContent) {
    const auto p = dir_ / "owner";
    write_file(p, "starting_pid=1\n");
    // The second argument is the content the caller believes is there, the third what to write.
    // The file holds pid 1 while the caller expects pid 2, so it counts as someone else's and
    // stays.
    auto changed = replace_file_if_contents_match(p, "starting_pid=2\n", "ready\n");
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().kind(), IoError::Kind::AlreadyExists);
    EXPECT_EQ(changed.error().to_string(), "sidecar ownership changed while starting");
    EXPECT_EQ(read_file(p), "starting_pid=1\n");

    ASSERT_TRUE(replace_file_if_contents_match(p, "starting_pid=1\n", "ready\n"));
    EXPECT_EQ(read_file(p), "ready\n");
    EXPECT_EQ(mode_of(p), 0600u);

    // A file that is gone is told apart from one whose content changed: NotFound here,
    // AlreadyExists above.
    auto missing = replace_file_if_contents_match(dir_ / "absent", "x", "y");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), IoError::Kind::NotFound);

    remove_file_if_contents_match(p, "ready");  // not exactly
    EXPECT_TRUE(std::filesystem::exists(p));
    remove_file_if_contents_match(p, "ready\n");
    EXPECT_FALSE(std::filesystem::exists(p));
    remove_file_if_contents_match(p, "ready\n");  // nothing to report
    // An empty directory also shows that the replacement above left no temporary behind.
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{});
}

TEST_F(SidecarFiles, DirectoriesAreMadePrivateAndExistingOnesLeftAlone) {
    // Under umask 022 a plain mkdir with 0777 would give 0755, so the 0700 below has to come from
    // the function itself. The umask belongs to the whole process, hence the restore at the end.
    const mode_t old = ::umask(022);
    const auto deep = dir_ / "a/b/c";
    ASSERT_TRUE(create_directory_path(deep));
    EXPECT_EQ(mode_of(dir_ / "a"), 0700u);
    EXPECT_EQ(mode_of(deep), 0700u);
    // Widened on purpose: if the second call tightened existing directories, the mode would be
    // back at 0700.
    std::filesystem::permissions(deep, std::filesystem::perms(0755));
    ASSERT_TRUE(create_directory_path(deep));
    EXPECT_EQ(mode_of(deep), 0755u);
    ASSERT_TRUE(create_directory_path(""));

    write_file(dir_ / "file", "");
    auto blocked = create_directory_path(dir_ / "file");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().kind(), IoError::Kind::NotADirectory);
    EXPECT_EQ(blocked.error().to_string(), (dir_ / "file").string() + " is not a directory");
    ::umask(old);
}

TEST_F(SidecarFiles, LeasesAreScannedForLivingProcesses) {
    // The endpoint file itself is never created in this test. The lease functions work from its
    // path, with ".clients" added for the directory that holds one file per lease.
    const auto e = dir_ / "otlp.url";
    const auto leases = dir_ / "otlp.url.clients";
    EXPECT_FALSE(has_live_sidecar_leases(e));  // no lease directory

    std::filesystem::create_directory(leases);
    std::filesystem::permissions(leases, std::filesystem::perms(0755));
    auto lease = create_sidecar_lease(e, soon());
    ASSERT_TRUE(lease) << lease.error().to_string();
    EXPECT_EQ(mode_of(leases), 0700u);  // secured also when it existed
    EXPECT_EQ(lease->parent_path(), leases);
    EXPECT_TRUE(lease->filename().string().starts_with(std::to_string(::getpid()) + "-"));
    EXPECT_EQ(read_file(*lease), "pid=" + std::to_string(::getpid()) + "\n");
    EXPECT_EQ(mode_of(*lease), 0600u);
    // One process may hold several leases at once, so the name needs more than the pid to be
    // unique.
    auto second = create_sidecar_lease(e, soon());
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *lease);
    EXPECT_TRUE(has_live_sidecar_leases(e));
    // Both leases name this living process and would keep the answer true, so they have to go
    // before the dead ones are tried.
    std::filesystem::remove(*lease);
    std::filesystem::remove(*second);

    const auto dead = std::to_string(dead_pid());
    write_file(leases / (dead + "-0"), "pid=" + dead + "\n");
    write_file(leases / (".lease.tmp-" + dead + "-1"), "pid=" + dead + "\n");
    EXPECT_FALSE(has_live_sidecar_leases(e));
    // The scan does more than answer: it deletes leases and temporaries of dead processes as it
    // meets them.
    EXPECT_EQ(names_in(leases), std::vector<std::string>{});

    // A temporary of a living process, and a file that is not a lease, keep the sidecar.
    write_file(leases / (".lease.tmp-" + std::to_string(::getpid()) + "-9"), "");
    EXPECT_TRUE(has_live_sidecar_leases(e));
    std::filesystem::remove(leases / (".lease.tmp-" + std::to_string(::getpid()) + "-9"));
    write_file(leases / "notes.txt", "hello");
    EXPECT_TRUE(has_live_sidecar_leases(e));
    remove_empty_lease_directory(e);  // not empty: stays
    EXPECT_TRUE(std::filesystem::exists(leases));
    std::filesystem::remove(leases / "notes.txt");
    remove_empty_lease_directory(e);
    EXPECT_FALSE(std::filesystem::exists(leases));

    // A lease directory that cannot be listed counts as held.
    write_file(leases, "not a directory");
    EXPECT_TRUE(has_live_sidecar_leases(e));
}

// Names another process of this user holds are passed over only until the deadline.
TEST_F(SidecarFiles, TakenLeaseNamesEndAtTheDeadline) {
    const auto e = dir_ / "otlp.url";
    const auto leases = dir_ / "otlp.url.clients";
    std::filesystem::create_directory(leases);
    const std::string pid = std::to_string(::getpid());
    // A lease is first written under a temporary name and then given its final one. The two rounds
    // block one of these names each, the temporary first.
    for (const std::string prefix : {".lease.tmp-", ""}) {
        SCOPED_TRACE(prefix);
        // Predicts the next name: the counter is shared within this process, so if
        // next_temp_file() returns 7 here, create_sidecar_lease will try number 8. Nothing between
        // this line and that call may draw another number.
        const std::string taken = prefix + pid + "-" + std::to_string(next_temp_file() + 1);
        write_file(leases / taken, "");
        // The deadline has already passed, so the first taken name ends the search instead of
        // moving on to the next number.
        auto lease = create_sidecar_lease(e, orvek_base::mono_now() - 1s);
        ASSERT_FALSE(lease) << lease->string();
        // Not deterministic: a later try may find a free name, unlike the refused directories in
        // ForeignLeasesAreKeptAndALinkedLeaseDirectoryRefused.
        EXPECT_FALSE(lease.error().is_deterministic());
        EXPECT_EQ(lease.error().to_string(), "create OTLP sidecar lease " + (leases / taken).string() +
                                                 ": the name was taken, and so were the ones after it until the "
                                                 "time-out");
        // In the second round the temporary had already been written when the final name proved
        // taken, so it must have been removed again.
        EXPECT_EQ(names_in(leases), std::vector<std::string>{taken});
        std::filesystem::remove(leases / taken);
    }
    // Before the deadline the next free name is taken.
    write_file(leases / (".lease.tmp-" + pid + "-" + std::to_string(next_temp_file() + 1)), "");
    EXPECT_TRUE(create_sidecar_lease(e, soon()));
}

TEST_F(SidecarFiles, EndpointFileMatchAndUnpublish) {
    const auto e = dir_ / "otlp.url";
    EXPECT_FALSE(endpoint_file_matches(e, "http://127.0.0.1:1"));
    // Matching ignores white space around the URL, while unpublish_if_owned below compares the
    // whole content with the URL plus one newline.
    write_file(e, " \nhttp://127.0.0.1:1\n\t");
    EXPECT_TRUE(endpoint_file_matches(e, "http://127.0.0.1:1"));
    EXPECT_FALSE(endpoint_file_matches(e, "http://127.0.0.1:2"));
    unpublish_if_owned(e, "http://127.0.0.1:1");  // not exactly the URL and a newline
    EXPECT_TRUE(std::filesystem::exists(e));
    write_file(e, "http://127.0.0.1:1\n");
    unpublish_if_owned(e, "http://127.0.0.1:1");
    EXPECT_FALSE(std::filesystem::exists(e));
}

TEST(ProcessProbes, SignalZero) {
    EXPECT_TRUE(process_is_alive(static_cast<std::uint32_t>(::getpid())));
    EXPECT_FALSE(process_is_alive(dead_pid()));
    // One more than INT_MAX, so it does not fit a positive pid_t.
    EXPECT_FALSE(process_is_alive(2147483648u));
    EXPECT_FALSE(process_is_alive(UINT32_MAX));

    // Seen from another user, a living process of root is reported dead.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is changed first, because after setuid the process no longer has the right to
        // do so. Status 2 keeps a failed switch apart from a wrong answer, which is 1.
        if (::setgid(kStranger) != 0 || ::setuid(kStranger) != 0) ::_exit(2);
        ::_exit(process_is_alive(1) ? 1 : 0);
    }
    EXPECT_EQ(testing::wait_exit_within(child, 30s), 0);
}

// Ids that kill(2) would read as this process group (0) or every process (UINT32_MAX is -1)
// are never signalled; the guard is checked without sending anything.
TEST(ProcessProbes, SignalTargets) {
    // The accepted range is 1 to INT_MAX, tested on both sides of each end. UINT32_MAX - 1 would
    // become -2, which kill(2) reads as process group 2.
    const struct {
        std::uint32_t pid;
        std::optional<pid_t> target;
    } cases[] = {
        {0, std::nullopt},
        {1, 1},
        {4242, 4242},
        {static_cast<std::uint32_t>(INT_MAX), INT_MAX},
        {2147483648u, std::nullopt},
        {UINT32_MAX - 1, std::nullopt},
        {UINT32_MAX, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(signal_target(c.pid), c.target) << c.pid;
    // Signal 0 sent to pid 0 would reach the caller's own group and succeed, so without the guard
    // 0 would look alive.
    EXPECT_FALSE(process_is_alive(0));
}

// The signals reach processes this test made, and only those.
TEST(ProcessProbes, TerminateAndKillReachTheProcess) {
    const struct {
        void (*send)(std::uint32_t);
        int signal;
    } cases[] = {{terminate_process, SIGTERM}, {kill_process, SIGKILL}};
    for (const auto& c : cases) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::pause();
            ::_exit(0);
        }
        c.send(static_cast<std::uint32_t>(child));
        // wait_exit_within reports death by a signal as 128 plus its number: 143 for SIGTERM, 137
        // for SIGKILL. A child that returned from pause would give 0 instead.
        EXPECT_EQ(testing::wait_exit_within(child, 30s), 128 + c.signal);
    }
}

// A sidecar that died while its launcher runs is a zombie until the launcher reaps it; another
// mount must not take it for a live sidecar.
TEST(ProcessProbes, AnUnreapedChildIsDead) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    siginfo_t info{};
    // WNOWAIT leaves the child a zombie, so the checks below see it in that state and the last
    // line can still collect its status.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);  // exited, not reaped
    // Signal 0 still succeeds on a zombie, so process_is_alive cannot rely on kill alone.
    EXPECT_EQ(::kill(child, 0), 0);
    EXPECT_FALSE(process_is_alive(static_cast<std::uint32_t>(child)));
    EXPECT_EQ(testing::wait_exit_within(child, 30s), 0);
}

// ---- Files this process will not trust ----------------------------------------------------

TEST_F(SidecarFiles, RefusesLinksFifosForeignAndOversizedFiles) {
    const auto target = dir_ / "precious";
    // Holds exactly the content that the calls in the loop expect, so code that followed the link
    // would find a match and touch this file.
    write_file(target, "starting_pid=1\n");
    std::filesystem::create_symlink(target, dir_ / "link");
    // The FIFO has no writer, so a plain blocking open for reading would hang here.
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    write_file(dir_ / "foreign", "starting_pid=1\n");
    give_away(dir_ / "foreign");
    // One byte over the limit is refused, while exactly the limit is still read, as the check
    // after the loop shows.
    write_file(dir_ / "large", std::string(kMaxSidecarFileSize + 1, 'x'));
    write_file(dir_ / "full", std::string(kMaxSidecarFileSize, 'x'));
    std::filesystem::create_directory(dir_ / "subdir");

    const std::pair<const char*, std::string> refused[] = {
        {"link", "it is a symbolic link"},
        {"fifo", "it is not a regular file"},
        {"subdir", "it is not a regular file"},
        {"foreign", "it is owned by uid 65534, not by this user (uid " + std::to_string(::geteuid()) + ")"},
        {"large", "it is larger than 4096 bytes"},
    };
    for (const auto& [name, reason] : refused) {
        SCOPED_TRACE(name);
        auto read = read_sidecar_file(dir_ / name);  // returns at once, also for the FIFO
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().kind(), IoError::Kind::Refused);
        EXPECT_EQ(read.error().to_string(), reason);
        // Never removed or replaced, whatever the caller expects them to hold.
        remove_file_if_contents_match(dir_ / name, "starting_pid=1\n");
        EXPECT_FALSE(replace_file_if_contents_match(dir_ / name, "starting_pid=1\n", "x"));
        // symlink_status looks at the entry itself, so this proves that the link is still there
        // and not merely its target.
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(dir_ / name)));
    }
    EXPECT_EQ(read_sidecar_file(dir_ / "full").value_or("").size(), kMaxSidecarFileSize);
    EXPECT_EQ(read_file(target), "starting_pid=1\n");
    // Reading an owner record passes the refusal on, so a linked record is not mistaken for a
    // missing one.
    auto owner = read_owner_record(dir_ / "link");
    ASSERT_FALSE(owner);
    EXPECT_EQ(owner.error().kind(), IoError::Kind::Refused);
}

TEST_F(SidecarFiles, ForeignLeasesAreKeptAndALinkedLeaseDirectoryRefused) {
    const auto e = dir_ / "otlp.url";
    const auto leases = dir_ / "otlp.url.clients";
    // Lets the function make the lease directory itself. The lease is then deleted, as it would
    // count as live.
    ASSERT_TRUE(create_sidecar_lease(e, soon()));
    for (const auto& name : names_in(leases)) std::filesystem::remove(leases / name);
    const auto dead = std::to_string(dead_pid());
    // The same two kinds of dead lease that LeasesAreScannedForLivingProcesses sees deleted. Here
    // the foreign owner alone makes the scan keep them and report them as held.
    for (const std::string& name : {dead + "-0", ".lease.tmp-" + dead + "-1"}) {
        write_file(leases / name, "pid=" + dead + "\n");
        give_away(leases / name);
    }
    // Nothing exists at the link's target yet, so it dangles. It has a dead process's lease name
    // and is still neither followed nor removed.
    std::filesystem::create_symlink(dir_ / "elsewhere", leases / (dead + "-2"));
    EXPECT_TRUE(has_live_sidecar_leases(e));
    EXPECT_EQ(names_in(leases).size(), 3u);
    std::filesystem::remove_all(leases);

    // A lease directory that is a link: its target's permissions stay as they are.
    const auto elsewhere = dir_ / "elsewhere";
    std::filesystem::create_directory(elsewhere);
    std::filesystem::permissions(elsewhere, std::filesystem::perms(0755));
    std::filesystem::create_symlink(elsewhere, leases);
    auto lease = create_sidecar_lease(e, soon());
    ASSERT_FALSE(lease);
    // Deterministic: trying again would meet the same link, so a caller gains nothing by waiting.
    EXPECT_TRUE(lease.error().is_deterministic());
    EXPECT_EQ(lease.error().to_string(),
              "secure OTLP sidecar lease directory " + leases.string() + ": it is a symbolic link");
    EXPECT_EQ(mode_of(elsewhere), 0755u);
    EXPECT_EQ(names_in(elsewhere), std::vector<std::string>{});
    EXPECT_TRUE(has_live_sidecar_leases(e));  // not listed through the link: held

    // Another user's lease directory.
    std::filesystem::remove(leases);
    std::filesystem::create_directory(leases);
    give_away(leases);
    lease = create_sidecar_lease(e, soon());
    ASSERT_FALSE(lease);
    EXPECT_TRUE(lease.error().is_deterministic());
}

// A directory passes when this user owns it and others cannot write to it. The sticky bit makes
// 01777 acceptable, since there others cannot rename or remove files they do not own.
TEST_F(SidecarFiles, DirectoryRules) {
    struct Case {
        const char* name;
        mode_t mode;
        uid_t owner;
        bool accepted;
    };
    const Case cases[] = {
        {"private", 0700, ::geteuid(), true},
        {"shared-read", 0755, ::geteuid(), true},
        {"world-writable", 0777, ::geteuid(), false},
        {"group-writable", 0770, ::geteuid(), false},
        {"sticky", 01777, ::geteuid(), true},
        {"stranger", 0700, kStranger, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto d = dir_ / c.name;
        std::filesystem::create_directory(d);
        // Set with chmod because the umask would strip bits from the mode given at creation, such
        // as the write bits of 0777.
        ASSERT_EQ(::chmod(d.c_str(), c.mode), 0);
        ASSERT_EQ(::chown(d.c_str(), c.owner, c.owner), 0);
        auto checked = detail::check_sidecar_directory(d);
        EXPECT_EQ(checked.has_value(), c.accepted);
        // Only a refused directory carries an error to look at.
        if (!checked) {
            EXPECT_EQ(checked.error().kind(), IoError::Kind::Refused);
        }
    }
}

TEST_F(SidecarFiles, ProcessServesEndpointFileOnlyWhenProcShowsIt) {
    using testing::Waiter;
    const auto e = dir_ / "otlp.url";
    std::filesystem::create_directory(dir_ / "sub");
    Waiter absolute({"--endpoint-file", e.string()});
    // From "sub" the argument "../otlp.url" leads to the same file as the absolute path. It has to
    // be resolved against that process's working directory, not against the one of this test.
    Waiter relative({"--endpoint-file", "../otlp.url"}, dir_ / "sub");
    Waiter other({"--endpoint-file", (dir_ / "other.url").string()});
    Waiter bare({}, dir_.path());
    // A process of another user does not count, whatever its command line says.
    Waiter stranger({"--endpoint-file", e.string()}, "/", kStranger);
    auto serves = [&](const Waiter& w) { return process_serves_endpoint_file(static_cast<std::uint32_t>(w.pid()), e); };
    EXPECT_TRUE(serves(absolute));
    EXPECT_TRUE(serves(relative));
    EXPECT_FALSE(serves(other));
    EXPECT_FALSE(serves(bare));
    EXPECT_FALSE(serves(stranger));
    // Ids without a process behind them, or too large for a pid_t, give a plain false.
    EXPECT_FALSE(process_serves_endpoint_file(dead_pid(), e));
    EXPECT_FALSE(process_serves_endpoint_file(2147483648u, e));
}

}  // namespace
}  // namespace orvek_sink
