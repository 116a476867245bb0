// The FUSE session settings: mount point validation (directory or /dev/fd/N), mount options,
// thread limit and descriptor cloning.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "mount/cli.hpp"
#include "mount/fuse_config.hpp"
#include "support.hpp"

namespace orvek::fuse_config {
namespace {

using lodex::MountOption;
using K = MountOption::Kind;
using orvek::testing::ScopedEnv;
using orvek::testing::TempDir;

// Flattens a result to one string, either "ok" or the whole error chain, so a single comparison
// covers both the outcome and the wording.
std::string error_of(const std::expected<MountPoint, orvek_base::ErrorPtr>& r) {
    return r ? "ok" : orvek_base::chain_string(*r.error());
}

// F_GETFD fails on a number that is not open. The kernel hands closed numbers out again, so call
// this before anything else opens a descriptor.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(MountPoint, DescriptorForm) {
    // Everything after the prefix has to be decimal digits that fit an int. Leading zeros are fine
    // (007 gives 7), while a sign, a trailing letter or slash, an empty number and 99999999999
    // (above 2147483647) all give no descriptor.
    const std::pair<std::string, std::optional<int>> cases[] = {
        {"/dev/fd/5", 5},       {"/dev/fd/007", 7},          {"/dev/fd/5x", std::nullopt},
        {"/dev/fd/", std::nullopt}, {"/dev/fd/-1", std::nullopt}, {"/dev/fd/99999999999", std::nullopt},
        {"dev/fd/5", std::nullopt}, {"/dev/fd/2147483647", 2147483647}, {"/dev/fd/5/", std::nullopt},
    };
    for (const auto& [path, fd] : cases) EXPECT_EQ(parse_fd_from_mount_point(path), fd) << path;
}

TEST(MountPoint, Descriptors) {
    TempDir dir;
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // A pipe is open and valid but of the wrong kind, so this gets past the "not a valid file
    // descriptor" check and fails on the type.
    auto r = mount_point_new("/dev/fd/" + std::to_string(pipe_fds[0]));
    // Only the text up to the opening bracket is compared, so the test does not depend on how this
    // particular pipe is identified.
    EXPECT_TRUE(error_of(r).starts_with("Failed to create mount point: expected mount point /dev/fd/" +
                                        std::to_string(pipe_fds[0]) +
                                        " to be a /dev/fuse device file descriptor but got Pipe("))
        << error_of(r);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);

    // Opened for reading and writing, so the access mode cannot be the reason for the refusal.
    // Calling mount_point_from_fd directly also shows that the "Failed to create mount point: "
    // prefix is added by mount_point_new.
    auto file = dir.write("plain", "x");
    int fd = ::open(file.c_str(), O_RDWR);
    EXPECT_EQ(error_of(mount_point_from_fd(fd)),
              "expected mount point /dev/fd/" + std::to_string(fd) + " to be a /dev/fuse file descriptor but got " +
                  file.string());
    ::close(fd);

    // Well formed but not open. This relies on the test process never holding as many as 987
    // descriptors.
    EXPECT_EQ(error_of(mount_point_new("/dev/fd/987")),
              "Failed to create mount point: mount point /dev/fd/987 is not a valid file descriptor");
    // Not in the descriptor form: judged as a directory.
    EXPECT_EQ(error_of(mount_point_new("/dev/fd/99999999999")),
              "Failed to create mount point: mount point /dev/fd/99999999999 does not exist");

    // The rest needs a real device. The skip comes this late so that the checks above still run on
    // machines without one.
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    // The right device with the wrong mode, which gets past the type check and reaches the
    // permission check.
    int ro = ::open("/dev/fuse", O_RDONLY);
    const std::string ro_error = error_of(mount_point_from_fd(ro));
    EXPECT_TRUE(ro_error.starts_with("expected mount point /dev/fd/" + std::to_string(ro) +
                                     " file descriptor to have read and write permissions but got READ"))
        << ro_error;
    // The fixed part of the message spells "write" in lower case, so an upper case match could
    // only come from the list of modes that were found.
    EXPECT_EQ(ro_error.find("WRITE"), std::string::npos);
    ::close(ro);

    int rw = ::open("/dev/fuse", O_RDWR);
    {
        // The inner block ends the mount point's lifetime, so the check after it sees what the
        // destructor did to the descriptor.
        auto mp = mount_point_new("/dev/fd/" + std::to_string(rw));
        ASSERT_TRUE(mp) << error_of(mp);
        EXPECT_FALSE(mp->is_directory());
        // The same number comes back: the descriptor is taken over, not duplicated.
        EXPECT_EQ(mp->fd(), rw);
        EXPECT_EQ(mp->to_string(), "/dev/fd/" + std::to_string(rw));
    }
    EXPECT_FALSE(is_open(rw));  // owned by the mount point and closed with it
}

TEST(MountPoint, Directories) {
    TempDir dir;
    const auto missing = dir.path() / "missing";
    EXPECT_EQ(error_of(mount_point_new(missing)),
              "Failed to create mount point: mount point " + missing.string() + " does not exist");
    auto file = dir.write("file", "x");
    EXPECT_EQ(error_of(mount_point_new(file)),
              "Failed to create mount point: mount point " + file.string() + " is not a directory");
    std::filesystem::create_directory(dir.path() / "real");
    // A link to a directory passes the directory check because the check follows the link, yet the
    // stored path is the link itself and not its target.
    std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "link");
    auto link = mount_point_new(dir.path() / "link");
    ASSERT_TRUE(link) << error_of(link);
    EXPECT_TRUE(link->is_directory());
    EXPECT_EQ(link->path(), dir.path() / "link");  // kept as given
    // The link exists but its target was never created. Since existence is judged through the
    // link, the report is "does not exist" and not "is not a directory".
    std::filesystem::create_directory_symlink(dir.path() / "gone", dir.path() / "dangling");
    EXPECT_EQ(error_of(mount_point_new(dir.path() / "dangling")),
              "Failed to create mount point: mount point " + (dir.path() / "dangling").string() + " does not exist");

    // The root is a mount point in every mount namespace, however it is written.
    for (const char* root : {"/", "//", "/./"})
        EXPECT_EQ(error_of(mount_point_new(root)),
                  "Failed to create mount point: mount point " + std::string(root) + " is already mounted");
}

TEST(MountPoint, MountTableComparison) {
    // Lines in the layout of /proc/self/mountinfo, where the fifth field is the mount point and a
    // space inside a path is written as \040.
    const std::string table =
        "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
        "40 22 0:40 / /mnt/my\\040notes rw,nosuid - fuse orvek rw\n"
        "41 22 0:41 / /srv/data rw - tmpfs tmpfs rw\n";
    EXPECT_TRUE(is_listed_mount_point(table, "/srv/data"));
    // Paths are compared after normalising, so doubled slashes, a trailing slash and "."
    // components make no difference.
    EXPECT_TRUE(is_listed_mount_point(table, "/srv//data/"));
    EXPECT_TRUE(is_listed_mount_point(table, "/srv/./data"));
    // The table's \040 has to be decoded before comparing, or a mount point with a space in its
    // name would be missed.
    EXPECT_TRUE(is_listed_mount_point(table, "/mnt/my notes"));
    // Only a whole path matches: neither a longer name with the same beginning nor the parent of a
    // mount point counts as mounted.
    EXPECT_FALSE(is_listed_mount_point(table, "/srv/data2"));
    EXPECT_FALSE(is_listed_mount_point(table, "/srv"));
    // A line with too few fields is passed over instead of being read out of range.
    EXPECT_FALSE(is_listed_mount_point("short line\n", "/srv"));
}

TEST(FuseSessionConfig, OptionsInOrder) {
    FuseOptions no_exec;
    no_exec.no_exec = true;
    auto without_exec = make_fuse_session_config(MountPoint::directory("/mnt"), no_exec, 16);
    ASSERT_TRUE(without_exec);
    EXPECT_NE(std::find(without_exec->options.begin(), without_exec->options.end(), MountOption(MountOption::Kind::NoExec)),
              without_exec->options.end());
    auto plain = make_fuse_session_config(MountPoint::directory("/mnt"), FuseOptions{}, 16);
    ASSERT_TRUE(plain);
    // The whole list is compared, so a new default option or a changed order shows up here.
    EXPECT_EQ(plain->options, (std::vector<MountOption>{K::DefaultPermissions, MountOption::fsname("orvek"), K::NoAtime,
                                                        K::NoSuid, K::NoDev}));

    // The values are positional: context, read-only, auto-unmount, allow-root, allow-other,
    // descriptor cloning. no_exec is not among them and keeps its default, which is why NoExec is
    // missing below. A member inserted between these would silently shift the meaning of every
    // later value.
    auto all = make_fuse_session_config(MountPoint::directory("/mnt"),
                                        FuseOptions{"system_u:object_r:fusefs_t:s0", true, true, true, true, true}, 4);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->options, (std::vector<MountOption>{K::DefaultPermissions, MountOption::fsname("orvek"), K::NoAtime,
                                                      K::NoSuid, K::NoDev, K::RO, K::AutoUnmount, K::AllowRoot, K::AllowOther,
                                                      MountOption::custom("context=system_u:object_r:fusefs_t:s0")}));
    EXPECT_EQ(all->max_threads, 4u);
    // Cloning is a setting of the session and adds nothing to the option list.
    EXPECT_TRUE(all->clone_fuse_fd);
}

TEST(FuseSessionConfig, DescriptorRefusesReadOnlyAndAutoUnmount) {
    // The read end of a pipe stands in for a FUSE descriptor. file_descriptor() does not check the
    // type, so this test runs without /dev/fuse.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[1]);
    // OwnedFd takes over fds[0], so the test itself closes only the write end.
    auto refused = make_fuse_session_config(MountPoint::file_descriptor(lodex::OwnedFd(fds[0])),
                                            FuseOptions{std::nullopt, true, true, false, false, false}, 16);
    ASSERT_FALSE(refused);
    // Both offending options are named in one report, so the user does not find them one at a
    // time.
    EXPECT_EQ(orvek_base::chain_string(*refused.error()),
              "Mount options: --read-only, --auto-unmount are ignored with FUSE fd mount point.Mount options should be "
              "passed while performing `mount` syscall in the caller process.");
    EXPECT_FALSE(is_open(fds[0]));  // closed with the refused settings

    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[1]);
    // Only the options that were really given are named: with read-only off, the list starts at
    // --auto-unmount.
    auto only_auto = make_fuse_session_config(MountPoint::file_descriptor(lodex::OwnedFd(fds[0])),
                                              FuseOptions{std::nullopt, false, true, false, false, false}, 16);
    EXPECT_TRUE(orvek_base::chain_string(*only_auto.error()).starts_with("Mount options: --auto-unmount are ignored"));

    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[1]);
    // Allow-other is not among the refused options. It comes last in the list because no context
    // follows it.
    auto other = make_fuse_session_config(MountPoint::file_descriptor(lodex::OwnedFd(fds[0])),
                                          FuseOptions{std::nullopt, false, false, false, true, false}, 16);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->options.back(), MountOption(K::AllowOther));
}

TEST(FuseSessionConfig, FromTheCommandLine) {
    TempDir dir;
    cli::CliArgs a(*cli::parse_bucket_name_or_s3_uri("notes"), dir.path());
    {
        // Unsets the variable for this block, so a value inherited from the caller's environment
        // cannot change the expected default.
        ScopedEnv clone("UNSTABLE_QUORVANITE_CLONE_FUSE_FD", std::nullopt);
        auto c = a.fuse_session_config();
        ASSERT_TRUE(c);
        EXPECT_EQ(c->max_threads, 16u);
        EXPECT_FALSE(c->clone_fuse_fd);
        EXPECT_EQ(c->mount_point.path(), dir.path());
    }
    // Only the word "true" counts, in any of these spellings of case. Other common ways to say
    // yes, such as "1" and "yes", leave cloning off.
    for (const auto& [value, expected] : {std::pair{"True", true}, {"TRUE", true}, {"true", true}, {"1", false},
                                          {"yes", false}, {"", false}}) {
        ScopedEnv clone("UNSTABLE_QUORVANITE_CLONE_FUSE_FD", value);
        EXPECT_EQ(cli::CliArgs::clone_fd_from_env(), expected) << value;
    }
    // The arguments are read when fuse_session_config() runs, so the same object can be changed
    // and converted again.
    a.max_threads = 3;
    a.read_only = true;
    auto c = a.fuse_session_config();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->max_threads, 3u);
    // Read-only follows the five fixed options, and with no later option set it ends the list.
    EXPECT_EQ(c->options.back(), MountOption(K::RO));
    // The path is checked during the conversion, so a bad mount point can be stored in the
    // arguments and is refused only here.
    a.mount_point = dir.path() / "missing";
    EXPECT_FALSE(a.fuse_session_config());
}

}  // namespace
}  // namespace orvek::fuse_config
