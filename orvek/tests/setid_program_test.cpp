// Set-id bits through the built program against the test store. A file shows them as stored
// only where the kernel honours none: on a mount the program made itself, always nosuid (as
// root, or a user's through the mount helper); on a FUSE descriptor its caller mounted, whose
// flags the program cannot know, they stay hidden. No program runs with them either way. And a
// chown from outside the program's pid namespace, where the mount cannot read the caller's
// capabilities, takes them as on a local disk.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "orvek_testing/eventually.hpp"
#include "orvek_testing/test_store.hpp"
#include "support.hpp"

namespace orvek::run {
namespace setid_program_test {

namespace fs = std::filesystem;
using orvek::testing::is_fuse_mount;
using orvek::testing::TempDir;
using orvek::testing::wait_exit;
using orvek_testing::eventually;
using orvek_testing::TestStore;

TestStore& store() { return TestStore::shared(); }

std::string program() { return orvek::testing::built_program("orvek/orvek"); }

// A script given a directory: the modes and owners of the copies of id(1) named suid and sgid
// there, and the effective ids they run with, as user nobody sees them.
constexpr const char* kShow =
    "setpriv --reuid=65534 --regid=65534 --clear-groups "
    "sh -c 'cd \"$0\" && stat -c \"%n %a %u:%g\" suid sgid && echo \"euid $(./suid -u) egid $(./sgid -g)\"' \"$1\"\n";

// What nobody sees in `dir`.
std::string seen_by_nobody(const fs::path& dir) {
    auto r = orvek::testing::run_program("/bin/sh", {"-c", kShow, "show", dir.string()});
    return r.out + r.err;
}

// What user nobody sees where the files show without their set-id bits.
constexpr const char* kHidden = "suid 755 0:0\nsgid 755 0:0\neuid 65534 egid 65534\n";

class SetIdProgram : public ::testing::Test {
protected:
    void SetUp() override {
        // The daemon's child is reparented to this process when its parent exits.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        store().wipe();
        // Other users reach what lies under it.
        ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
        fs::create_directories(mnt_);
    }
    void TearDown() override { ::umount2(mnt_.c_str(), MNT_DETACH); }

    std::vector<std::string> credentials() const {
        return {std::string("ORVEK_ACCESS_KEY=") + TestStore::ACCESS_KEY,
                std::string("ORVEK_SECRET_KEY=") + TestStore::SECRET_KEY,
                "UNSTABLE_QUORVANITE_PID_FILE=" + pid_file_.string()};
    }
    std::vector<std::string> mount_args(const fs::path& local, const std::string& mount_point) const {
        return {"--endpoint-url", store().endpoint(), "--local", local.string(), "s3://bucket/", mount_point};
    }
    // The same for a mount that others may enter.
    std::vector<std::string> mount_args_for_all(const fs::path& local, const std::string& mount_point) const {
        const fs::path config = dir_.path() / "allow-other.yaml";
        std::ofstream(config) << "version: \"1.0\"\nallow_other: true\n";
        auto args = mount_args(local, mount_point);
        args.insert(args.begin(), {"--config", config.string()});
        return args;
    }

    // Copies of id(1) put straight to the store, owned by root: suid with mode 4755, sgid 2755.
    static void put_id_programs() {
        const auto id = io_util::read_file("/usr/bin/id");
        ASSERT_TRUE(id);
        for (const auto& [key, mode] : {std::pair{"suid", "4755"}, {"sgid", "2755"}}) {
            auto answer = orvek_testing::http_call(
                store().port(), "PUT", std::string("/bucket/") + key, *id,
                {{"x-amz-meta-orvek-mode", mode}, {"x-amz-meta-orvek-uid", "0"}, {"x-amz-meta-orvek-gid", "0"}});
            ASSERT_EQ(answer.status, 200) << key << ": " << answer.body;
        }
    }
    // The modes the store holds.
    static std::string stored_modes() {
        std::string modes;
        for (const char* key : {"suid", "sgid"}) {
            auto answer = orvek_testing::http_call(store().port(), "HEAD", std::string("/bucket/") + key);
            modes += fmt::format("{} {}\n", key, answer.headers["x-amz-meta-orvek-mode"]);
        }
        return modes;
    }

    // Mounts as a daemon on a /dev/fuse descriptor that this process mounted with `flags`, as a
    // container runtime does; the daemon's pid, or 0. Others may enter both.
    pid_t mount_descriptor(unsigned long flags, const fs::path& local) const {
        // Inherited by the program.
        const int fuse = ::open("/dev/fuse", O_RDWR);
        EXPECT_GE(fuse, 0) << std::strerror(errno);
        if (fuse < 0) return 0;
        const std::string data =
            fmt::format("fd={},rootmode=40000,user_id=0,group_id=0,allow_other,default_permissions", fuse);
        const bool mounted = ::mount("orvek", mnt_.c_str(), "fuse", flags, data.c_str()) == 0;
        EXPECT_TRUE(mounted) << std::strerror(errno);
        std::optional<orvek::testing::Outcome> parent;
        if (mounted)
            parent = orvek::testing::run_program(program(), mount_args_for_all(local, fmt::format("/dev/fd/{}", fuse)),
                                                 {.env = credentials()});
        ::close(fuse);
        if (!parent) return 0;
        EXPECT_EQ(parent->status, 0) << parent->err;
        return parent->status == 0 ? std::stoi(io_util::read_file(pid_file_).value_or("0")) : 0;
    }
    // Mounts as a daemon on the directory, as root.
    pid_t mount_directory(const fs::path& local) const {
        auto parent =
            orvek::testing::run_program(program(), mount_args_for_all(local, mnt_.string()), {.env = credentials()});
        EXPECT_EQ(parent.status, 0) << parent.err;
        return parent.status == 0 ? std::stoi(io_util::read_file(pid_file_).value_or("0")) : 0;
    }

    TempDir dir_;
    fs::path mnt_ = dir_.path() / "mnt";
    fs::path pid_file_ = dir_.path() / "orvek.pid";
};

// A local disk mounted nosuid: copies of id(1) owned by root with 4755 and 2755 show their bits
// and run with the caller's ids.
std::string seen_on_a_nosuid_local_disk(const fs::path& at) {
    fs::create_directories(at);
    if (::mount("orvek-test-nosuid", at.c_str(), "tmpfs", MS_NOSUID, "mode=0755") != 0)
        return std::string("tmpfs: ") + std::strerror(errno);
    for (const auto& [name, mode] : {std::pair{"suid", 04755}, {"sgid", 02755}}) {
        const fs::path p = at / name;
        fs::copy_file("/usr/bin/id", p);
        ::chmod(p.c_str(), static_cast<mode_t>(mode));
    }
    const std::string seen = seen_by_nobody(at);
    ::umount2(at.c_str(), MNT_DETACH);
    return seen;
}

// The program's own mount shows the bits as a local disk mounted nosuid does; a descriptor its
// caller mounted shows none, with or without nosuid; no program runs with them. The same after
// the mount is made again, and the store keeps the modes.
TEST_F(SetIdProgram, SetIdBitsShowAsStoredOnlyOnAMountTheProgramMadeNosuid) {
    put_id_programs();
    if (HasFatalFailure()) return;
    const std::string modes = stored_modes();
    ASSERT_EQ(modes, "suid 4755\nsgid 2755\n");
    const std::string nosuid_disk = seen_on_a_nosuid_local_disk(dir_.path() / "disk");
    ASSERT_EQ(nosuid_disk, "suid 4755 0:0\nsgid 2755 0:0\neuid 65534 egid 65534\n");

    struct Way {
        const char* what;
        std::function<pid_t(const fs::path&)> mount;
        std::string seen;
    };
    const Way ways[] = {
        {"a descriptor mounted without nosuid", [&](const fs::path& l) { return mount_descriptor(0, l); }, kHidden},
        {"a descriptor mounted nosuid", [&](const fs::path& l) { return mount_descriptor(MS_NOSUID, l); }, kHidden},
        {"the program's own mount", [&](const fs::path& l) { return mount_directory(l); }, nosuid_disk},
    };
    int n = 0;
    for (const auto& way : ways) {
        for (const char* round : {"first mount", "mounted again"}) {
            SCOPED_TRACE(fmt::format("{}, {}", way.what, round));
            const pid_t daemon = way.mount(dir_.path() / fmt::format("local{}", n++));
            ASSERT_GT(daemon, 0);
            ASSERT_TRUE(is_fuse_mount(mnt_));
            EXPECT_EQ(seen_by_nobody(mnt_), way.seen);
            ASSERT_EQ(::umount2(mnt_.c_str(), 0), 0) << std::strerror(errno);
            EXPECT_EQ(wait_exit(daemon), 0);
            EXPECT_EQ(stored_modes(), modes);
        }
    }
}

// A user other than root mounts through the set-user-id helper, which mounts nosuid: the bits
// show as on a local disk mounted nosuid, on the first mount and the next. Run in a private
// mount namespace where user nobody may open /dev/fuse and a set-user-id copy of the helper
// lies on a filesystem that honours it.
TEST_F(SetIdProgram, AUsersMountThroughTheHelperShowsSetIdBitsAsStored) {
    if (std::system("command -v unshare >/dev/null && command -v setpriv >/dev/null") != 0)
        GTEST_SKIP() << "unshare or setpriv missing";
    put_id_programs();
    if (HasFatalFailure()) return;
    const std::string nosuid_disk = seen_on_a_nosuid_local_disk(dir_.path() / "disk");

    const std::string d = dir_.path().string();
    std::ofstream(dir_.path() / "show.sh") << kShow;
    const fs::path script = dir_.path() / "as-nobody.sh";
    std::ofstream(script) << "d=" << d << "\nshow() { sh $d/show.sh \"$1\"; }\n"
                          << "program=" << program() << "\nhelper_built="
                          << orvek::testing::built_program("orvek-lodex/orvek-fusermount") << "\nendpoint="
                          << store().endpoint() << R"sh(
# No copy of another FUSE mount stays here: it would keep that mount's connection up.
sed -n 's/^[0-9]* [0-9]* [0-9:]* [^ ]* \([^ ]*\) .* - fuse\(\.[^ ]*\)\{0,1\} .*/\1/p' /proc/self/mountinfo |
    while read -r mp; do umount -l "$mp" 2>/dev/null || true; done
priv=$d/priv
mkdir -p $priv
mount -t tmpfs -o mode=0755 orvek-priv $priv
mount -t tmpfs -o mode=0755 orvek-run /run
mknod -m 0666 $priv/fuse c 10 229
mount --bind $priv/fuse /dev/fuse
helper=$priv/orvek-fusermount
cp "$helper_built" $helper
chmod 4755 $helper
u=$d/nobody
mkdir -p $u/mnt $u/home
chown -R 65534:65534 $u
for round in 1 2; do
    setpriv --reuid=65534 --regid=65534 --clear-groups env HOME=$u/home ORVEK_FUSERMOUNT=$helper \
        UNSTABLE_QUORVANITE_PID_FILE=$u/orvek.pid \
        "$program" --endpoint-url "$endpoint" --local $u/local$round s3://bucket/ $u/mnt >$u/out 2>&1 ||
        { cat $u/out; exit 1; }
    show $u/mnt
    setpriv --reuid=65534 --regid=65534 --clear-groups $helper -u -- $u/mnt
    pid=$(cat $u/orvek.pid)
    # Ended once it is left for this test's process to reap.
    while [ -e /proc/$pid ] && ! grep -q '^State:.*zombie' /proc/$pid/status; do sleep 0.05; done
    echo $pid >>$d/daemons
done
)sh";
    auto r = orvek::testing::run_program(
        "/usr/bin/unshare", {"-m", "--propagation", "private", "sh", "-e", script.string()},
        {.env = {std::string("ORVEK_ACCESS_KEY=") + TestStore::ACCESS_KEY,
                 std::string("ORVEK_SECRET_KEY=") + TestStore::SECRET_KEY}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, nosuid_disk + nosuid_disk) << r.err;
    std::istringstream daemons(io_util::read_file(dir_.path() / "daemons").value_or(""));
    for (pid_t pid = 0; daemons >> pid;) EXPECT_EQ(wait_exit(pid), 0);
    EXPECT_EQ(stored_modes(), "suid 4755\nsgid 2755\n");
}

// Starts the program in the foreground in a pid namespace of its own, where callers from here
// come with pid 0 and the mount cannot read their credentials; its pid (that of unshare).
pid_t start_in_own_pid_namespace(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                 const fs::path& output) {
    std::vector<std::string> words{"/usr/bin/unshare", "--pid", "--fork", program(), "--foreground"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_store = env;
    env_store.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

// Root's chown of another user's set-user-id or set-group-id file takes the bits, as on a local
// disk, also from a mount whose program runs in a pid namespace of its own (as in a
// container): there the mount cannot read the caller's capabilities. The cleared modes reach the
// store.
TEST_F(SetIdProgram, RootsChownFromOutsideTheProgramsPidNamespaceTakesSetIdBits) {
    if (std::system("unshare --pid --fork true 2>/dev/null") != 0) GTEST_SKIP() << "no pid namespace for a test";
    const fs::path disk = dir_.path() / "disk";
    fs::create_directories(disk);
    const auto mount_in_namespace = [&](const char* local) {
        auto env = credentials();
        env.push_back("HOME=" + (dir_.path() / "home").string());
        const pid_t pid = start_in_own_pid_namespace(mount_args(dir_.path() / local, mnt_.string()), env,
                                                     dir_.path() / "out");
        EXPECT_GT(pid, 0);
        EXPECT_TRUE(eventually([&] { return is_fuse_mount(mnt_); }))
            << io_util::read_file(dir_.path() / "out").value_or("");
        return pid;
    };
    // The file's mode and owner, or what failed.
    const auto state_of = [](const fs::path& p) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0) return std::string("stat: ") + std::strerror(errno);
        return fmt::format("{:o} {}:{}", st.st_mode & 07777, st.st_uid, st.st_gid);
    };
    const mode_t modes[] = {04755, 02755, 06755};

    pid_t program_pid = mount_in_namespace("local1");
    ASSERT_GT(program_pid, 0);
    std::vector<std::string> on_disk;
    for (const mode_t mode : modes) {
        SCOPED_TRACE(fmt::format("{:o}", mode));
        std::vector<std::string> outcomes;
        for (const fs::path& root : {disk, mnt_}) {
            const fs::path f = root / fmt::format("f{:o}", mode);
            std::ofstream(f) << "x\n";
            ASSERT_EQ(::chown(f.c_str(), 1000, 1000), 0) << std::strerror(errno);
            ASSERT_EQ(::chmod(f.c_str(), mode), 0) << std::strerror(errno);
            const int r = ::chown(f.c_str(), 0, -1);
            outcomes.push_back(fmt::format("{}, {}", r == 0 ? "done" : std::strerror(errno), state_of(f)));
        }
        EXPECT_EQ(outcomes[1], outcomes[0]);
        on_disk.push_back(state_of(disk / fmt::format("f{:o}", mode)));
    }
    ASSERT_EQ(::umount2(mnt_.c_str(), 0), 0) << std::strerror(errno);
    EXPECT_EQ(wait_exit(program_pid), 0);

    program_pid = mount_in_namespace("local2");
    ASSERT_GT(program_pid, 0);
    for (std::size_t i = 0; i < std::size(modes); ++i)
        EXPECT_EQ(state_of(mnt_ / fmt::format("f{:o}", modes[i])), on_disk[i]) << "after a remount";
    ASSERT_EQ(::umount2(mnt_.c_str(), 0), 0) << std::strerror(errno);
    EXPECT_EQ(wait_exit(program_pid), 0);
}

}  // namespace setid_program_test
}  // namespace orvek::run
