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
#include <fstream>
#include <thread>

#include "lodex/filesystem.hpp"
#include "lodex/runner/session.hpp"
#include "mount_fixture.hpp"

namespace {

using lodex_test::run_command;

bool have_namespace_tools() {
    return std::system("command -v unshare >/dev/null && command -v setpriv >/dev/null") == 0;
}

// Runs `script` with `sh -e` in a private mount namespace that ends with it, prepared for user
// nobody: $d is a directory the user can reach, $priv a tmpfs of the namespace, /dev/fuse is
// usable by everyone, $helper is a set-user-id copy of the helper, `as_user` runs a command
// as nobody, and /etc is a writable layer over the system's (its changes stay in the namespace).
lodex_test::CommandResult as_nobody(const lodex_test::TempDir& dir, const std::string& script,
                                    std::chrono::seconds timeout = std::chrono::seconds(120)) {
    std::string d = dir.path();
    ::chmod(d.c_str(), 0755);
    std::filesystem::create_directories(d + "/priv");
    {
        std::ofstream out(d + "/script.sh");
        out << "d=" << d << "\npriv=$d/priv\nhelper=$priv/orvek-fusermount\n" << R"(
mount -t tmpfs -o mode=0755 lodex-priv $priv
mknod -m 0666 $priv/fuse c 10 229
mount --bind $priv/fuse /dev/fuse
cp )" << lodex_test::sh_quote(LODEX_FUSERMOUNT) << R"( $helper
chmod 4755 $helper
mkdir $priv/etc-up $priv/etc-work
mount -t overlay lodex-etc -o lowerdir=/etc,upperdir=$priv/etc-up,workdir=$priv/etc-work /etc
as_user() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
mounted() { grep -q " $1 " /proc/self/mountinfo; }
)" << script;
    }
    return run_command("exec unshare -m --propagation private sh -e " + d + "/script.sh", timeout);
}

TEST(Helper, AUserMountsOnlyOnWhatTheUserMayWriteAndOnUsersFilesystems) {
    if (!have_namespace_tools()) GTEST_SKIP() << "unshare or setpriv missing";
    lodex_test::TempDir dir;
    auto r = as_nobody(dir, R"sh(
        mkdir -m 0755 $d/ok $d/readonly $d/huge
        chown 65534:65534 $d/ok $d/readonly
        chmod 0555 $d/readonly
        mount -t hugetlbfs lodex-huge $d/huge
        mkdir $d/huge/x && chown 65534:65534 $d/huge/x
        try() {
            as_user sh -c 'exec 5<>/dev/fuse; _FUSE_DEVFD=5 '$helper' -- "$1" 2>&1 >/dev/null | sed "s/^.*: permission denied: //"' - "$1"
            if mounted "$1"; then echo "$2: mounted"; umount -l "$1"; else echo "$2: refused"; fi
        }
        # The user's own process directory: owned by the user, but neither writable nor a place
        # where users' files live.
        as_user sh -c 'exec 5<>/dev/fuse; _FUSE_DEVFD=5 '$helper' -- /proc/$$ 2>&1 | sed "s/^.*: permission denied: //"
                       grep -c " /proc/$$ " /proc/self/mountinfo || true'
        try $d/readonly "read-only directory"
        try $d/huge/x "directory on a system filesystem"
        try $d/ok "own writable directory"
    )sh");
    EXPECT_EQ(r.out,
              "the user may not write to the mount point\n0\n"
              "the user may not write to the mount point\nread-only directory: refused\n"
              "the mount point lies on a system filesystem\ndirectory on a system filesystem: refused\n"
              "own writable directory: mounted\n")
        << r.err;
}

TEST(Helper, ConcurrentUnmountsNeverReachTheMountBelow) {
    if (!have_namespace_tools()) GTEST_SKIP() << "unshare or setpriv missing";
    lodex_test::TempDir dir;
    // Root's tmpfs given to the user (as a runtime directory is) with the user's FUSE mount
    // stacked on it; two unmounts at once must take the FUSE mount only, whichever way they
    // detach it.
    auto r = as_nobody(dir, R"sh(
        mkdir $d/run
        mount -t tmpfs -o mode=0755,uid=65534,gid=65534 lodex-root-tmpfs $d/run
        lost=0
        for round in $(seq 1 150); do
            flag=; [ $((round % 2)) -eq 0 ] && flag=-z
            as_user sh -c 'exec 5<>/dev/fuse; _FUSE_DEVFD=5 '$helper' -- '$d/run'
                           '$helper' -u '$flag' -- '$d/run' 2>/dev/null & '$helper' -u '$flag' -- '$d/run' 2>/dev/null & wait'
            grep -q " $d/run .* - tmpfs lodex-root-tmpfs " /proc/self/mountinfo || { lost=$((lost + 1)); mount -t tmpfs -o mode=0755,uid=65534,gid=65534 lodex-root-tmpfs $d/run; }
            grep -q " $d/run .* - fuse " /proc/self/mountinfo && echo "round $round: FUSE mount left"
        done
        echo "root's tmpfs lost $lost times"
    )sh", std::chrono::seconds(300));
    EXPECT_EQ(r.out, "root's tmpfs lost 0 times\n") << r.err;
}

TEST(Helper, AutoUnmountWatcherHoldsNothingOfTheCallerAndUnmountsWhenItEnds) {
    if (!have_namespace_tools()) GTEST_SKIP() << "unshare or setpriv missing";
    lodex_test::TempDir dir;
    // No allow_other: the filesystem answers only processes that are wholly the user.
    auto r = as_nobody(dir, R"sh(
        mkdir -m 0755 $d/m $d/cwd
        chown 65534:65534 $d/m
        mkfifo -m 0666 $d/go
        echo held >$d/held
        as_user sh -c 'cd '$d'/cwd; exec 7<'$d'/held; exec 5<>/dev/fuse
                       _FUSE_DEVFD=5 '$helper' -o auto_unmount -- '$d'/m && echo mounted
                       read x <'$d'/go' &
        caller=$!
        trap 'kill $caller 2>/dev/null || true' EXIT
        for i in $(seq 1 400); do mounted $d/m && break; sleep 0.05; done
        # The watcher is the helper's child that leads a session of its own; the helper itself may
        # still be running, and the watcher just forked: it is judged once it has settled.
        holds() { for f in /proc/$1/fd/*; do readlink $f || true; done | grep -qE "held|fuse"; }
        watcher=none
        for i in $(seq 1 400); do
            for p in $(ls -l /proc/[0-9]*/exe 2>/dev/null | sed -n "s#.* /proc/\([0-9]*\)/exe -> $helper\$#\1#p"); do
                [ "$(cut -d' ' -f6 /proc/$p/stat 2>/dev/null)" = "$p" ] && watcher=$p
            done
            [ $watcher != none ] && [ "$(readlink /proc/$watcher/cwd)" = / ] && ! holds $watcher && break
            sleep 0.05
        done
        [ $watcher != none ] && echo "watcher running"
        echo "cwd $(readlink /proc/$watcher/cwd || true)"
        for f in /proc/$watcher/fd/*; do readlink $f || true; done | grep -E "held|fuse" || echo "no inherited files"
        blocked=$(sed -n "s/^SigBlk:[[:space:]]*//p" /proc/$watcher/status 2>/dev/null || echo 0)
        # SIGHUP, SIGINT, SIGUSR1, SIGTERM
        [ $(( 0x$blocked & 0x4203 )) -eq $(( 0x4203 )) ] && echo "signals blocked"
        kill -TERM $watcher 2>/dev/null || true
        sleep 0.2
        [ -d /proc/$watcher ] && echo "watcher survives SIGTERM"
        mounted $d/m && echo "mounted while the caller lives"
        echo >$d/go
        wait $caller
        for i in $(seq 1 400); do mounted $d/m || break; sleep 0.05; done
        mounted $d/m && echo "still mounted" || echo "unmounted after the caller ended"
    )sh");
    EXPECT_EQ(r.out,
              "mounted\nwatcher running\ncwd /\nno inherited files\nsignals blocked\nwatcher survives SIGTERM\n"
              "mounted while the caller lives\nunmounted after the caller ended\n")
        << r.err;
}

TEST(Helper, AUserHasAtMostMountMaxFuseMounts) {
    if (!have_namespace_tools()) GTEST_SKIP() << "unshare or setpriv missing";
    lodex_test::TempDir dir;
    auto r = as_nobody(dir, R"sh(
        # Room for two more than the user's FUSE mounts that this namespace has from elsewhere.
        others=$(grep -c " - fuse[^ ]* [^ ]* [^ ]*user_id=65534," /proc/self/mountinfo || true)
        printf '# a comment\nmount_max = %d\n' $((others + 2)) >/etc/fuse.conf
        mkdir -m 0755 $d/a $d/b $d/c
        chown 65534:65534 $d/a $d/b $d/c
        as_user sh -c 'exec 5<>/dev/fuse 6<>/dev/fuse 7<>/dev/fuse
                       _FUSE_DEVFD=5 '$helper' -- '$d'/a && echo "first mounted"
                       _FUSE_DEVFD=6 '$helper' -- '$d'/b && echo "second mounted"
                       _FUSE_DEVFD=7 '$helper' -- '$d'/c 2>&1 | grep -o "mount_max" || true
                       '$helper' -u -- '$d'/a
                       _FUSE_DEVFD=7 '$helper' -- '$d'/c && echo "third mounted once one is gone"'
    )sh");
    EXPECT_EQ(r.out, "first mounted\nsecond mounted\nmount_max\nthird mounted once one is gone\n") << r.err;
}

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
    auto r = run_command("d=" + dir.path() + "; m=" + mnt + "; helper=" + lodex_test::sh_quote(LODEX_FUSERMOUNT) +
                         "; runner=" + lodex_test::sh_quote(LODEX_MEMFS_MOUNT) + R"(
        export d m helper runner
        exec unshare -m --propagation private sh -ec '
            mount -t tmpfs -o mode=0755 lodex-priv $d/priv
            mknod -m 0666 $d/priv/fuse c 10 229
            mount --bind $d/priv/fuse /dev/fuse
            cp "$helper" $d/priv/orvek-fusermount
            chmod 4755 $d/priv/orvek-fusermount
            # What the user runs must be where the user can reach it, wherever the build lives
            # (a clone under a 0700 home, say).
            cp "$runner" $d/priv/memfs-mount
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
    auto r = run_command("d=" + dir.path() + "; helper=" + lodex_test::sh_quote(LODEX_FUSERMOUNT) + "; inner=" + inner +
                         "; victim=" + victim.mnt() + R"(
        export d helper inner victim
        exec unshare -m --propagation private sh -ec '
            mount -t tmpfs -o mode=0755 lodex-priv $d/priv
            cp "$helper" $d/priv/orvek-fusermount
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
