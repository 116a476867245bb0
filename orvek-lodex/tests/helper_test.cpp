// Mounting as an unprivileged user: in a private mount namespace, as another uid, mount(2)
// is refused with EPERM and the set-user-id helper mounts (and later unmounts) instead.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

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

}  // namespace
