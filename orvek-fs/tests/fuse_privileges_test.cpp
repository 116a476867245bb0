// Real mounts that show set-id bits (a `suid` mount): what a change of a file takes from it,
// step by step beside the same steps on a local directory, by users other than root, by callers
// holding only some of root's capabilities and by roots of user namespaces of their own.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "fuse_mount_fixture.hpp"

namespace orvek_fs_test {
namespace {

constexpr uid_t kOwner = 2001;
constexpr uid_t kOther = 2002;  // of another group too
constexpr uid_t kRoot = 0;
constexpr const char* kCapability = "security.capability";
// A capability set as setcap writes it (revision 2, effective): cap_net_raw.
constexpr std::array<std::uint32_t, 5> kNetRaw = {0x02000001, 1u << 13, 0, 0, 0};

enum class Step {
    write_wronly, write_rdwr, truncate, ftruncate, open_trunc, fallocate, copy_into, mapped_write,
    chown, chown_nothing, chgrp, chown_to_root
};

const char* name_of(Step s) {
    switch (s) {
    case Step::write_wronly: return "write through O_WRONLY";
    case Step::write_rdwr: return "write through O_RDWR";
    case Step::truncate: return "truncate";
    case Step::ftruncate: return "ftruncate";
    case Step::open_trunc: return "open with O_TRUNC";
    case Step::fallocate: return "fallocate";
    case Step::copy_into: return "copy_file_range into it";
    case Step::mapped_write: return "write through a mapping";
    case Step::chown: return "chown to another user";
    case Step::chown_nothing: return "chown naming neither owner nor group";
    case Step::chgrp: return "chgrp to the caller's group";
    case Step::chown_to_root: return "chown to root";
    }
    return "?";
}

// What the caller holds of the capabilities: what its user has (root all, others none), only
// CAP_CHOWN, or all but CAP_FOWNER.
enum class Held { as_is, chown_only, all_but_fowner };

// Drops the calling process's capabilities to `held`; false when that failed.
bool hold(Held held) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    if (held == Held::chown_only) {
        for (auto& d : data) d.effective = d.permitted = d.inheritable = 0;
        data[CAP_TO_INDEX(CAP_CHOWN)].effective = data[CAP_TO_INDEX(CAP_CHOWN)].permitted = CAP_TO_MASK(CAP_CHOWN);
    } else {
        data[CAP_TO_INDEX(CAP_FOWNER)].effective &= ~CAP_TO_MASK(CAP_FOWNER);
    }
    return ::syscall(SYS_capset, &header, data) == 0;
}

// Where the caller is: in the mount's user namespace, or root of one of its own that maps its
// own ids alone (as `unshare -Ur` makes it) or, made by root, every id.
enum class Userns { none, own, every_id };

// Gives the user namespace of process `pid` its maps: its user's ids alone, or every id.
bool map_ids(pid_t pid, uid_t uid, Userns ns) {
    const std::string ids = ns == Userns::every_id ? "0 0 4294967295" : fmt::format("0 {} 1", uid);
    for (const auto& [file, text] : {std::pair{"setgroups", std::string("deny")}, {"uid_map", ids}, {"gid_map", ids}}) {
        std::ofstream out(fmt::format("/proc/{}/{}", pid, file));
        if (!(out << text << std::flush)) return false;
    }
    return true;
}

// Takes `step` on `file` as `uid` (its own group, no others) holding `held` in a child process,
// there in user namespace `ns`; 0 or the errno. Only system calls after the fork: the parent has
// threads.
int take_step(Step step, const std::string& file, const std::string& source, uid_t uid, Held held, Userns ns) {
    const char* f = file.c_str();
    const char* src = source.c_str();
    // The child says when it is in its namespace; the parent, when it has its maps (which only
    // a process outside may give it every id).
    int unshared[2];
    int mapped[2];
    if (::pipe(unshared) != 0 || ::pipe(mapped) != 0) return errno;
    const pid_t child = ::fork();
    if (child < 0) return errno;
    if (child == 0) {
        if (step == Step::chown) _exit(::chown(f, kOther, kOther) == 0 ? 0 : errno);
        // Capabilities kept through the change of user, then dropped to what it holds.
        if (held != Held::as_is && ::prctl(PR_SET_KEEPCAPS, 1) != 0) _exit(errno);
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) _exit(errno);
        if (held != Held::as_is && !hold(held)) _exit(errno);
        if (ns != Userns::none) {
            char ok = 0;
            if (::unshare(CLONE_NEWUSER) != 0) _exit(errno);
            if (::write(unshared[1], "u", 1) != 1 || ::read(mapped[0], &ok, 1) != 1 || ok != 'm') _exit(ECHILD);
        }
        int fd = -1;
        int r = 0;
        switch (step) {
        case Step::write_wronly:
        case Step::write_rdwr:
            fd = ::open(f, step == Step::write_rdwr ? O_RDWR : O_WRONLY);
            r = fd < 0 || ::pwrite(fd, "x", 1, 1) != 1;
            break;
        case Step::truncate: r = ::truncate(f, 3); break;
        case Step::ftruncate:
            fd = ::open(f, O_RDWR);
            r = fd < 0 || ::ftruncate(fd, 3) != 0;
            break;
        case Step::open_trunc:
            fd = ::open(f, O_WRONLY | O_TRUNC);
            r = fd < 0;
            break;
        case Step::fallocate:
            fd = ::open(f, O_RDWR);
            r = fd < 0 || ::fallocate(fd, 0, 0, 4) != 0;
            break;
        case Step::copy_into: {
            const int in = ::open(src, O_RDONLY);
            fd = ::open(f, O_WRONLY);
            loff_t at = 0;
            r = in < 0 || fd < 0 || ::copy_file_range(in, nullptr, fd, &at, 2, 0) != 2;
            break;
        }
        case Step::mapped_write: {
            fd = ::open(f, O_RDWR);
            void* p = fd < 0 ? MAP_FAILED : ::mmap(nullptr, 4, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            r = p == MAP_FAILED;
            if (!r) {
                static_cast<char*>(p)[0] = 'y';
                r = ::msync(p, 4, MS_SYNC) != 0 || ::munmap(p, 4) != 0;
            }
            break;
        }
        case Step::chown_nothing: r = ::chown(f, -1, -1); break;
        case Step::chgrp: r = ::chown(f, -1, uid); break;
        case Step::chown_to_root: r = ::chown(f, 0, -1); break;
        case Step::chown: break;
        }
        if (r) _exit(errno != 0 ? errno : EIO);
        _exit(fd >= 0 && ::close(fd) != 0 ? errno : 0);
    }
    ::close(unshared[1]);
    ::close(mapped[0]);
    if (ns != Userns::none) {
        char ok = 0;
        const bool in_it = ::read(unshared[0], &ok, 1) == 1;
        const char reply = in_it && map_ids(child, uid, ns) ? 'm' : 'x';
        (void)!::write(mapped[1], &reply, 1);
    }
    ::close(unshared[0]);
    ::close(mapped[1]);
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return errno;
    return WIFEXITED(status) ? WEXITSTATUS(status) : EINTR;
}

struct Case {
    Step step;
    mode_t mode;
    uid_t by;
    bool capability = false;  // the file carries a capability attribute
    gid_t group = kOwner;     // the file's
    Userns in = Userns::none;
    Held held = Held::as_is;
};

std::string describe(const Case& c) {
    const char* ns = c.in == Userns::own ? " in a user namespace of its own"
                     : c.in == Userns::every_id ? " in a user namespace mapping every id" : "";
    const char* held = c.held == Held::chown_only       ? " with only CAP_CHOWN"
                       : c.held == Held::all_but_fowner ? " without CAP_FOWNER" : "";
    return fmt::format("{} of {:04o}{}{} by {}{}{}", name_of(c.step), c.mode, c.capability ? " with a capability" : "",
                       c.group == kOwner ? "" : " of another group",
                       c.by == kRoot ? "root" : c.by == kOwner ? "its owner" : "another user", held, ns);
}

// The file's mode, owner and whether it still has its capability, or what failed.
std::string outcome_of(const std::string& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::string("stat: ") + std::strerror(errno);
    const bool has_cap = ::getxattr(file.c_str(), kCapability, nullptr, 0) > 0;
    return fmt::format("{:04o} {}:{}{}", st.st_mode & 07777, st.st_uid, st.st_gid, has_cap ? " +cap" : "");
}

// What the step answered, and the file after it.
struct Outcome {
    std::string answer;
    std::string file;
    friend bool operator==(const Outcome&, const Outcome&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Outcome& o) { return out << o.answer << ", " << o.file; }
};

class PrivilegesMountTest : public AdapterMountTest {
protected:
    TempDir local_dir;  // the local disk the mount is held against

    void SetUp() override {
        FilesystemTest::SetUp();
        mount_showing_setid();
        // Other users reach both trees.
        for (const auto& d : {dir.path(), local_dir.path().string()}) ::chmod(d.c_str(), 0755);
    }

    void mount_showing_setid() {
        using lodex::MountOption;
        mount({.allow_setid_bits = true}, nullptr,
              {MountOption(MountOption::Kind::Suid), MountOption(MountOption::Kind::AllowOther),
               MountOption(MountOption::Kind::DefaultPermissions)});
    }

    // Makes the file as root: its bytes, its owner, its mode and maybe a capability.
    static void prepare(const std::string& file, const Case& c) {
        ::unlink(file.c_str());
        const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0) << file << ": " << std::strerror(errno);
        ASSERT_EQ(::write(fd, "hello world\n", 12), 12);
        ASSERT_EQ(::close(fd), 0);
        ASSERT_EQ(::chown(file.c_str(), kOwner, c.group), 0) << std::strerror(errno);
        if (c.capability) {
            ASSERT_EQ(::setxattr(file.c_str(), kCapability, kNetRaw.data(), sizeof kNetRaw, 0), 0) << std::strerror(errno);
        }
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0) << std::strerror(errno);
    }

    // The outcome of the case on a file under `root`, named by `n`.
    Outcome run_case(const std::string& root, int n, const Case& c) {
        const std::string file = root + "/f" + std::to_string(n);
        const std::string source = root + "/source";
        prepare(file, c);
        if (::testing::Test::HasFatalFailure()) return {"not prepared", ""};
        const int e = take_step(c.step, file, source, c.by, c.held, c.in);
        return {e == 0 ? "done" : fmt::format("failed: {}", std::strerror(e)), outcome_of(file)};
    }

    // Each case on a file of the mount beside the same on the local disk, and what the mount
    // shows of the file after the files are stored and read again from the store.
    void expect_as_on_the_local_disk(const std::vector<Case>& cases) {
        for (const auto& root : {mnt, local_dir.path().string()}) {
            const std::string source = root + "/source";
            std::ofstream(source) << "copied\n";
            ASSERT_EQ(::chmod(source.c_str(), 0644), 0);
        }
        std::vector<Outcome> local;
        for (std::size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(describe(cases[i]));
            local.push_back(run_case(local_dir.path().string(), static_cast<int>(i), cases[i]));
            EXPECT_EQ(run_case(mnt, static_cast<int>(i), cases[i]), local.back());
        }

        // What the mount shows after the files are stored and read again from the store.
        ASSERT_TRUE(unmount());
        adapter.reset();
        fs = make_fs();
        mount_showing_setid();
        for (std::size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(describe(cases[i]) + ", after a remount");
            EXPECT_EQ(outcome_of(path("f" + std::to_string(i))), local[i].file);
        }
    }
};

// Every change of content takes the set-user-id bit, and the set-group-id bit where it has
// group-execute or the writer is not of the file's group, when the writer is not root; the
// capability attribute goes with any change of content; a write through a mapping takes
// nothing. Every chown takes them as well, root's and one that names neither owner nor group
// included. As on a local disk, for each step through the kernel's pages or around them; the
// cleared modes reach the store.
TEST_F(PrivilegesMountTest, AChangeOfAFileTakesWhatALocalDiskTakes) {
    std::vector<Case> cases;
    const Step content[] = {Step::write_wronly, Step::write_rdwr, Step::truncate, Step::ftruncate,
                            Step::open_trunc,   Step::fallocate,  Step::copy_into};
    for (Step step : content)
        for (mode_t mode : {04777, 02777, 02767, 06777})
            for (uid_t by : {kOwner, kOther}) cases.push_back({step, mode, by});
    for (Step step : content) cases.push_back({step, 06777, kRoot});
    for (uid_t by : {kOwner, kOther}) cases.push_back({Step::mapped_write, 06777, by});
    for (mode_t mode : {04777, 02777, 02767}) cases.push_back({Step::chown, mode, kRoot});
    cases.push_back({Step::chown, 0777, kRoot, true});
    for (Step step : {Step::write_wronly, Step::write_rdwr, Step::truncate, Step::open_trunc, Step::fallocate,
                      Step::copy_into, Step::mapped_write})
        for (uid_t by : {kOther, kRoot}) cases.push_back({step, 0777, by, true});
    for (mode_t mode : {04777, 02777, 02767, 06777}) {
        for (uid_t by : {kOwner, kRoot}) cases.push_back({Step::chown_nothing, mode, by});
        // By a caller outside the file's group.
        cases.push_back({Step::chown_nothing, mode, kOwner, false, kOther});
        for (gid_t group : {kOwner, kOther}) cases.push_back({Step::chgrp, mode, kOwner, false, group});
    }

    expect_as_on_the_local_disk(cases);
}

// Taking set-id bits with a chown is a change of mode, which is the file's owner's or needs
// CAP_FOWNER: a caller holding only CAP_CHOWN, and root without CAP_FOWNER, may chown a file of
// another's only where nothing is taken, and are refused where something would be (nothing
// changes), as on a local disk.
TEST_F(PrivilegesMountTest, AChownThatWouldTakeSetIdBitsIsTheOwnersOrNeedsCapFowner) {
    std::vector<Case> cases;
    for (mode_t mode : {04777, 02777, 06777, 02767, 0777})
        for (uid_t by : {kOther, kRoot})
            cases.push_back({Step::chown_to_root, mode, by, false, kOwner, Userns::none,
                             by == kRoot ? Held::all_but_fowner : Held::chown_only});
    expect_as_on_the_local_disk(cases);
}

// Whether the kernel makes a user namespace for root.
bool user_namespaces_made() {
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) _exit(::unshare(CLONE_NEWUSER) == 0 ? 0 : 1);
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A root of a user namespace of its own, which any user may make, has its capabilities over
// what that namespace maps alone: a change of content by it takes the set-user-id bit, and the
// set-group-id bit but where its namespace maps the file's owner and group, as on a local disk.
TEST_F(PrivilegesMountTest, ARootOfItsOwnUserNamespaceKeepsWhatALocalDiskLetsItKeep) {
    if (!user_namespaces_made()) GTEST_SKIP() << "this kernel makes no user namespace";
    std::vector<Case> cases;
    for (Step step : {Step::write_wronly, Step::write_rdwr, Step::truncate, Step::ftruncate, Step::open_trunc,
                      Step::fallocate, Step::copy_into})
        for (mode_t mode : {06777, 02767}) {
            for (uid_t by : {kOwner, kOther, kRoot}) cases.push_back({step, mode, by, false, kOwner, Userns::own});
            cases.push_back({step, mode, kRoot, false, kOwner, Userns::every_id});
        }
    // A chown by one that may change the file's mode: it maps the file's owner.
    for (mode_t mode : {06777, 02767}) {
        cases.push_back({Step::chown_nothing, mode, kOwner, false, kOwner, Userns::own});
        cases.push_back({Step::chown_nothing, mode, kRoot, false, kOwner, Userns::every_id});
    }

    expect_as_on_the_local_disk(cases);
}

// A mount that withholds set-id bits from the kernel (it shows them only on a mount it knows
// runs none) keeps them in the store: a file made in a set-group-id directory, whose group it
// takes, keeps a set-group-id bit asked for only where its creator is of that group or holds
// CAP_FSETID, as on a local disk, although the kernel never saw the directory's bit to take it.
TEST_F(AdapterMountTest, ANewFileKeepsTheSetGroupIdBitOfItsDirectorysGroupOnlyWhereItsCreatorMay) {
    ASSERT_TRUE(unmount());
    adapter.reset();
    fs = make_fs();
    using lodex::MountOption;
    mount({}, nullptr, {MountOption(MountOption::Kind::NoSuid), MountOption(MountOption::Kind::AllowOther),
                        MountOption(MountOption::Kind::DefaultPermissions)});
    TempDir local;
    for (const auto& d : {dir.path(), local.path().string()}) ::chmod(d.c_str(), 0755);
    const std::string create = "/usr/bin/python3 -c 'import os, sys; os.close(os.open(sys.argv[1], os.O_CREAT | os.O_WRONLY, 0o2775))' ";
    const std::vector<std::pair<std::string, std::string>> creators{
        {"root", ""},
        {"root-without-fsetid", "setpriv --bounding-set -fsetid -- "},
        {"member", "setpriv --reuid 2002 --regid 2002 --groups 1000 -- "},
        {"outsider", "setpriv --reuid 2002 --regid 2002 --clear-groups -- "},
    };
    const auto made = [&](const std::string& root, const std::string& name, const std::string& as) {
        auto r = lodex_test::run_command(as + create + root + "/shared/" + name);
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    };
    for (const auto& root : {mnt, local.path().string()}) {
        const auto shared = root + "/shared";
        ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0) << std::strerror(errno);
        ASSERT_EQ(::chown(shared.c_str(), 0, 1000), 0) << std::strerror(errno);
        ASSERT_EQ(::chmod(shared.c_str(), 02777), 0) << std::strerror(errno);
    }
    const auto shared = ino_of(1, "shared");
    for (const auto& [name, as] : creators) {
        SCOPED_TRACE(name);
        made(local.path().string(), name, as);
        made(mnt, name, as);
        struct stat st {};
        ASSERT_EQ(::stat((local.path() / "shared" / name).c_str(), &st), 0);
        auto attr = run(fs->getattr(ino_of(shared, name)));
        ASSERT_TRUE(attr.has_value());
        EXPECT_EQ(fmt::format("{:o} {}", attr->attr.perm & 07777, attr->attr.gid),
                  fmt::format("{:o} {}", st.st_mode & 07777, st.st_gid));
    }
}

}  // namespace
}  // namespace orvek_fs_test
