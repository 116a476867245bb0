// What mount(2) and the mount helper are given, and how helper failures come back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "lodex/mnt/fuse_pure.hpp"
#include "lodex/runner/config.hpp"
#include "lodex/session.hpp"
#include "mount_fixture.hpp"

namespace {

namespace mo = lodex::mnt::mount_options;
namespace fp = lodex::mnt::fuse_pure;
using lodex::MountOption;
using Kind = MountOption::Kind;

// Options have three ways out: the data string, the mount flags and the source name. The helper
// takes the same list as one comma-joined text instead.
TEST(MountOptions, DataFlagsAndSource) {
    std::vector<MountOption> none;
    // The root mode is written in octal without its leading zero, so 040755 becomes 40755; the ids
    // are decimal.
    EXPECT_EQ(mo::mount_data(5, 040755, 1000, 100, none), "fd=5,rootmode=40755,user_id=1000,group_id=100");
    // With no options at all, nodev and nosuid are still set; they have to be switched off by
    // name.
    EXPECT_EQ(mo::mount_flags(none), static_cast<unsigned long>(MS_NODEV | MS_NOSUID));
    EXPECT_EQ(mo::mount_source(none), "/dev/fuse");
    // Without options there is no empty "-o", but "--" stays, so that a path starting with a dash
    // cannot be read as an option.
    EXPECT_EQ(fp::helper_mount_args(none, "/m"), (std::vector<std::string>{"--", "/m"}));

    std::vector<MountOption> opts{MountOption::subtype("b"), MountOption::fsname("a"), Kind::AllowRoot,
                                  Kind::AutoUnmount, MountOption::custom("context=x,y"), Kind::DefaultPermissions,
                                  Kind::RO, Kind::NoAtime};
    // The fsname wins although the subtype stands first in the list.
    EXPECT_EQ(mo::mount_source(opts), "a");
    // Source names, auto_unmount and the flag options RO and NoAtime are left out here. The custom
    // text goes in as it is, comma included.
    EXPECT_EQ(mo::mount_data(7, 040700, 0, 0, opts),
              "fd=7,rootmode=40700,user_id=0,group_id=0,allow_other,context=x,y,default_permissions");
    EXPECT_EQ(mo::mount_flags(opts), static_cast<unsigned long>(MS_NODEV | MS_NOSUID | MS_RDONLY | MS_NOATIME));
    // The helper gets all eight options in the order given, also those that the direct mount turns
    // into flags or a source.
    EXPECT_EQ(fp::helper_mount_args(opts, "/m"),
              (std::vector<std::string>{"-o",
                                        "subtype=b,fsname=a,allow_other,auto_unmount,context=x,y,default_permissions,"
                                        "ro,noatime",
                                        "--", "/m"}));

    // The subtype is the fallback when no fsname is given.
    EXPECT_EQ(mo::mount_source(std::vector<MountOption>{MountOption::subtype("b")}), "b");
    EXPECT_EQ(mo::mount_flags(std::vector<MountOption>{Kind::Dev}), static_cast<unsigned long>(MS_NOSUID));
    // Taken in order: Dev clears nodev, NoDev sets it again and Suid clears nosuid, which leaves
    // MS_NODEV alone.
    EXPECT_EQ(mo::mount_flags(std::vector<MountOption>{Kind::Dev, Kind::NoDev, Kind::Suid}),
              static_cast<unsigned long>(MS_NODEV));
}

TEST(MountOptions, TextsAndForms) {
    // AllowRoot goes out as allow_other; the narrowing to root and owner is left to the session's
    // ACL below.
    EXPECT_EQ(mo::option_to_string(Kind::AllowRoot), "allow_other");
    EXPECT_EQ(mo::option_group(Kind::AutoUnmount), mo::MountOptionGroup::Fusermount);
    EXPECT_EQ(mo::option_group(MountOption::fsname("x")), mo::MountOptionGroup::Fusermount);
    EXPECT_EQ(mo::option_group(Kind::DirSync), mo::MountOptionGroup::KernelFlag);
    EXPECT_EQ(MountOption::fsname("or\"vek").debug(), "FSName(\"or\\\"vek\")");
    EXPECT_EQ(MountOption(Kind::NoExec).debug(), "NoExec");
    EXPECT_EQ(mo::option_from_string("noexec"), MountOption(Kind::NoExec));
    EXPECT_EQ(mo::option_from_string("fsname=x"), MountOption::fsname("x"));
    // A text that matches no known option is kept whole as a custom one, value included.
    EXPECT_EQ(mo::option_from_string("max_read=4"), MountOption::custom("max_read=4"));
    // Equality looks at the kind as well as the text.
    EXPECT_NE(MountOption::fsname("a"), MountOption::subtype("a"));

    EXPECT_EQ(lodex::session::acl_from_options(std::vector<MountOption>{}), lodex::session::SessionACL::Owner);
    EXPECT_EQ(lodex::session::acl_from_options(std::vector<MountOption>{Kind::AllowOther}),
              lodex::session::SessionACL::All);
    // With both given, the narrower rule wins, so adding AllowOther does not widen AllowRoot.
    EXPECT_EQ(lodex::session::acl_from_options(std::vector<MountOption>{Kind::AllowOther, Kind::AllowRoot}),
              lodex::session::SessionACL::RootAndOwner);

    // The OwnedFd takes over a duplicate, so that the process keeps its own standard input.
    auto fd = lodex::runner::MountPoint::file_descriptor(lodex::OwnedFd(::dup(0)));
    EXPECT_EQ(fd.to_string(), "/dev/fd/" + std::to_string(fd.fd()));
    lodex::runner::FuseSessionConfig config{lodex::runner::MountPoint::directory("/mnt/x"),
                                            {Kind::DefaultPermissions, MountOption::fsname("orvek")}, 16, false};
    EXPECT_EQ(config.debug(),
              "mount_point: Directory(\"/mnt/x\"), options: [DefaultPermissions, FSName(\"orvek\")], "
              "max_threads: 16, clone_fuse_fd: false");
}

// The helper is run with the descriptor inherited and named in _FUSE_DEVFD; its failures are
// read from its standard error.
struct HelperRun : ::testing::Test {
    lodex_test::TempDir dir;
    std::string saved;
    // Tells a variable that was unset from one set to an empty text, which `saved` alone could
    // not.
    bool had = false;

    void SetUp() override {
        // The value is copied at once, because a later setenv may invalidate the pointer.
        if (const char* v = std::getenv(fp::kFusermountEnv)) {
            had = true;
            saved = v;
        }
    }
    // The environment belongs to the whole process: left in place, the script's path would reach
    // later tests after its directory is gone.
    void TearDown() override {
        if (had) ::setenv(fp::kFusermountEnv, saved.c_str(), 1);
        else ::unsetenv(fp::kFusermountEnv);
    }
    void helper(const std::string& body) {
        std::string path = dir.path() + "/helper.sh";
        // The stream is a temporary, closed at the end of this statement. A script still open for
        // writing could not be executed.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
        ::setenv(fp::kFusermountEnv, path.c_str(), 1);
    }
};

TEST_F(HelperRun, PassesDescriptorAndArguments) {
    // The script exits with 9 when the named descriptor is not open in it, so a descriptor lost on
    // the way shows up as a failed helper.
    helper("[ -e /proc/self/fd/$_FUSE_DEVFD ] || exit 9\necho \"$_FUSE_DEVFD $*\" > " + dir.path() + "/args");
    // Opened close-on-exec on purpose: it reaches the script only if fuse_mount_helper lets it
    // through.
    int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    std::vector<MountOption> opts{MountOption::fsname("a"), MountOption::subtype("b")};
    auto r = fp::fuse_mount_helper(fd, "/some/where", opts);
    ::close(fd);
    ASSERT_TRUE(r) << r.error().to_string();
    std::string line;
    std::getline(std::ifstream(dir.path() + "/args"), line);
    // Just the number of the closed descriptor is used here; it is the same in the child as in the
    // parent.
    EXPECT_EQ(line, std::to_string(fd) + " -o fsname=a,subtype=b -- /some/where");
}

TEST_F(HelperRun, Failures) {
    // The spaces around the message and its newline are trimmed off, and this refusal is reported
    // as PermissionDenied.
    helper("echo '  fusermount: option allow_other only allowed if user_allow_other is set ' >&2\nexit 1");
    auto r = fp::fuse_mount_helper(3, "/m", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), lodex::IoErrorKind::PermissionDenied);
    EXPECT_EQ(r.error().to_string(), "fusermount: option allow_other only allowed if user_allow_other is set");

    // A helper that fails without a word gets a general text and the kind Other.
    helper("exit 1");
    r = fp::fuse_mount_helper(3, "/m", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), lodex::IoErrorKind::Other);
    EXPECT_EQ(r.error().to_string(), "orvek-fusermount failed");

    // The shell kills itself, so there is no exit code to look at; that must count as a failure
    // too.
    helper("kill -9 $$");
    EXPECT_FALSE(fp::fuse_mount_helper(3, "/m", {}));

    ::setenv(fp::kFusermountEnv, (dir.path() + "/missing").c_str(), 1);
    r = fp::fuse_mount_helper(3, "/m", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), lodex::IoErrorKind::NotFound);
    EXPECT_EQ(r.error().to_string(), "mount helper '" + dir.path() +
                                         "/missing' could not be executed (not found); install it setuid-root on "
                                         "PATH (scripts/install.sh does; see \"Installing\" in README.md) or set "
                                         "ORVEK_FUSERMOUNT to an explicit path");
}

TEST(Mount, RefusedBeforeOpeningTheDevice) {
    auto r = fp::Mount::create("/nonexistent/lodex/mountpoint", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), lodex::IoErrorKind::NotFound);
}

}  // namespace
