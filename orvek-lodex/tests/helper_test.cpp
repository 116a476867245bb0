// Mounting as an unprivileged user: in a private mount namespace, as another uid, mount(2)
// is refused with EPERM and the set-user-id helper mounts (and later unmounts) instead.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "lodex/filesystem.hpp"
#include "lodex/runner/session.hpp"
#include "mount_fixture.hpp"

namespace {

using lodex_test::run_command;

TEST(Helper, UnprivilegedMountGoesThroughTheHelper) {
    if (std::system("command -v unshare >/dev/null && command -v setpriv >/dev/null") != 0) {
        GTEST_SKIP() << "unshare or setpriv missing";
    }
    lodex_test::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    std::string mnt = dir.path() + "/mnt";
    std::filesystem::create_directory(mnt);
    ASSERT_EQ(::chown(mnt.c_str(), 65534, 65534), 0);
    std::filesystem::create_directory(dir.path() + "/priv");

    // Everything below happens in a private mount namespace that ends with the command: the
    // host never sees these mounts. The namespace gets a /dev/fuse the user may open and a
    // set-user-id copy of the helper.
    auto r = run_command("d=" + dir.path() + "; m=" + mnt + "; helper=" + LODEX_FUSERMOUNT +
                         "; runner=" + LODEX_MEMFS_MOUNT + R"(
        export d m helper runner
        exec unshare -m --propagation private sh -ec '
            mount -t tmpfs -o mode=0755 lodex-priv $d/priv
            mknod -m 0666 $d/priv/fuse c 10 229
            mount --bind $d/priv/fuse /dev/fuse
            cp $helper $d/priv/orvek-fusermount
            chmod 4755 $d/priv/orvek-fusermount
            # What the user runs must be where the user can reach it, wherever the build lives
            # (a clone under a 0700 home, say).
            cp $runner $d/priv/memfs-mount
            as_user="setpriv --reuid=65534 --regid=65534 --clear-groups env ORVEK_FUSERMOUNT=$d/priv/orvek-fusermount"
            $as_user $d/priv/memfs-mount $m --exercise
            grep -q " $m " /proc/self/mountinfo && echo still-mounted
            $as_user $d/priv/memfs-mount $m --allow-other 2>&1 | grep -o "user_allow_other" | head -1
            true
        ')");
    EXPECT_EQ(r.out, "ready\nexercise ok\njoined threads_left=0 destroyed=1\nuser_allow_other\n") << r.err;
}

// A filesystem that shows its directory "p" to everyone but root, and to root (once told to
// lie) a symbolic link to somewhere else: what a user who wants to unmount someone else's
// mount would serve.
class TwoFaced final : public lodex::Filesystem {
public:
    explicit TwoFaced(std::string elsewhere) : elsewhere_(std::move(elsewhere)) {}
    std::atomic<bool> lie{false};

    void lookup(const lodex::Request& req, std::uint64_t parent, std::string_view name, lodex::ReplyEntry reply) override {
        if (parent == 1 && name == "p") return reply.entry({}, attr(lie && req.uid() == 0 ? 4 : 2), 0);
        if (parent == 2 && name == "mnt") return reply.entry({}, attr(3), 0);
        reply.error(ENOENT);
    }
    void getattr(const lodex::Request&, std::uint64_t ino, std::optional<std::uint64_t>, lodex::ReplyAttr reply) override {
        if (ino < 1 || ino > 4) return reply.error(ENOENT);
        reply.attr({}, attr(ino));
    }
    void readlink(const lodex::Request&, std::uint64_t, lodex::ReplyData reply) override { reply.data(elsewhere_); }
    void access(const lodex::Request&, std::uint64_t, std::int32_t, lodex::ReplyEmpty reply) override { reply.ok(); }

private:
    static lodex::FileAttr attr(std::uint64_t ino) {
        lodex::FileAttr a{};
        a.ino = ino;
        a.kind = ino == 4 ? lodex::FileType::Symlink : lodex::FileType::Directory;
        a.perm = ino == 4 ? 0777 : 0755;
        a.nlink = ino == 4 ? 1 : 2;
        a.uid = 65534;
        a.gid = 65534;
        return a;
    }
    std::string elsewhere_;
};

TEST(Helper, UnmountActsOnTheDirectoryItChecked) {
    if (std::system("command -v unshare >/dev/null && command -v setpriv >/dev/null") != 0) {
        GTEST_SKIP() << "unshare or setpriv missing";
    }
    // Someone else's mount, and the user's own filesystem at a/ whose p/mnt holds a mount of
    // the user.
    lodex_test::MountedMemFs victim;
    lodex_test::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    std::string a = dir.path() + "/a";
    std::filesystem::create_directory(a);
    std::filesystem::create_directory(dir.path() + "/priv");
    auto fs = std::make_unique<TwoFaced>(victim.dir());
    TwoFaced* two_faced = fs.get();
    lodex::runner::FuseSessionConfig config{lodex::runner::MountPoint::directory(a),
                                            {lodex::MountOption::fsname("lodex-test"),
                                             lodex::MountOption(lodex::MountOption::Kind::AllowOther)},
                                            2, false};
    auto session = lodex::runner::FuseSession::create(std::move(fs), std::move(config));
    ASSERT_TRUE(session) << session.error().to_string();
    auto stop = session->shutdown_fn();
    std::thread joiner([s = std::move(*session)]() mutable { std::move(s).join(); });
    std::string inner = a + "/p/mnt";
    int device = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    ASSERT_GE(device, 0);
    std::string data = "fd=" + std::to_string(device) + ",rootmode=40000,user_id=65534,group_id=65534";
    bool mounted = ::mount("lodex-inner", inner.c_str(), "fuse", MS_NOSUID | MS_NODEV, data.c_str()) == 0;
    EXPECT_TRUE(mounted) << std::strerror(errno);
    two_faced->lie = true;

    // The user asks to unmount its own mount; root's look at the same path would land on the
    // victim's.
    auto r = run_command("d=" + dir.path() + "; helper=" + LODEX_FUSERMOUNT + "; inner=" + inner +
                         "; victim=" + victim.mnt() + R"(
        export d helper inner victim
        exec unshare -m --propagation private sh -ec '
            mount -t tmpfs -o mode=0755 lodex-priv $d/priv
            cp $helper $d/priv/orvek-fusermount
            chmod 4755 $d/priv/orvek-fusermount
            setpriv --reuid=65534 --regid=65534 --clear-groups $d/priv/orvek-fusermount -u -- $inner || true
            grep -q " $victim " /proc/self/mountinfo && echo victim-mounted || echo victim-gone
            grep -q " $inner " /proc/self/mountinfo && echo inner-mounted || echo inner-gone
        ')");
    EXPECT_EQ(r.out, "victim-mounted\ninner-gone\n") << r.err;

    if (mounted) ::umount2(inner.c_str(), MNT_DETACH);
    ::close(device);
    stop();
    joiner.join();
}

}  // namespace
