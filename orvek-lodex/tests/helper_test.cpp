// Mounting as an unprivileged user: in a private mount namespace, as another uid, mount(2)
// is refused with EPERM and the set-user-id helper mounts (and later unmounts) instead.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "lodex/filesystem.hpp"
#include "lodex/runner/session.hpp"
#include "mount_fixture.hpp"

namespace {

using lodex_test::run_command;

bool have_namespace_tools() {
    return std::system("for t in unshare setpriv flock prlimit; do command -v $t >/dev/null || exit 1; done") == 0;
}

// A kernel that lets root make a user namespace (a sandbox may forbid it).
bool can_make_user_namespaces() { return std::system("unshare -U true 2>/dev/null") == 0; }

// strace and pgrep, and a machine that lets a process be traced (a sandbox may forbid ptrace).
bool can_trace() {
    return std::system("command -v pgrep >/dev/null && strace -qq -o /dev/null true >/dev/null 2>&1") == 0;
}

// Runs `script` with `sh -e` in a private mount namespace that ends with it, prepared for user
// nobody: $d is a directory the user can reach, $priv a tmpfs of the namespace, /dev/fuse is
// usable by everyone, $helper is a set-user-id copy of the helper, $tool a copy of
// lodex_helper_tool that every user can run, `as_user` runs a command as nobody, /etc is a writable layer over the system's and /run a tmpfs of its own (changes to
// either stay in the namespace). `settled` waits until no copy of the helper runs (its
// auto_unmount watchers included). The namespace keeps no copy of a FUSE mount made elsewhere,
// but those under $d and `keep`: a copy would keep that mount's connection up, and the test that
// made it waiting for its end, as long as this namespace lives. `mount_until_end DIR` makes the
// user's auto_unmount mount of DIR from a caller that ends at `echo >$d/end` (`mount_until_end
// DIR env`: root's).
lodex_test::CommandResult as_nobody(const lodex_test::TempDir& dir, const std::string& script,
                                    std::chrono::seconds timeout = std::chrono::seconds(120),
                                    const std::string& keep = "/nothing-kept") {
    std::string d = dir.path();
    ::chmod(d.c_str(), 0755);
    std::filesystem::create_directories(d + "/priv");
    {
        std::ofstream out(d + "/script.sh");
        out << "d=" << d << "\npriv=$d/priv\nhelper=$priv/orvek-fusermount\nkeep=" << keep << R"(
sed -n 's/^[0-9]* [0-9]* [0-9:]* [^ ]* \([^ ]*\) .* - fuse\(\.[^ ]*\)\{0,1\} .*/\1/p' /proc/self/mountinfo |
    while read -r mp; do case $mp in $d | $d/* | $keep | $keep/*) ;; *) umount -l "$mp" 2>/dev/null || true ;; esac; done
mount -t tmpfs -o mode=0755 lodex-priv $priv
mount -t tmpfs -o mode=0755 lodex-run /run
mknod -m 0666 $priv/fuse c 10 229
mount --bind $priv/fuse /dev/fuse
cp )" << lodex_test::sh_quote(LODEX_FUSERMOUNT) << R"sh( $helper
chmod 4755 $helper
tool=$priv/lodex_helper_tool
cp )sh" << lodex_test::sh_quote(LODEX_HELPER_TOOL) << R"sh( $tool
mkdir $priv/etc-up $priv/etc-work
mount -t overlay lodex-etc -o lowerdir=/etc,upperdir=$priv/etc-up,workdir=$priv/etc-work /etc
as_user() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
mounted() { grep -q " $1 " /proc/self/mountinfo; }
helpers() { ls -l /proc/[0-9]*/exe 2>/dev/null | sed -n "s#.* /proc/\([0-9]*\)/exe -> $helper\$#\1#p"; }
settled() { for i in $(seq 1 1200); do [ -z "$(helpers)" ] && return 0; sleep 0.05; done; echo "helpers still running"; }
mkfifo -m 0666 $d/end
# The user's auto_unmount mount of $1, made by a caller ($caller) that lives on until `echo >$d/end`;
# with `env` as $2, root's.
mount_until_end() {
    ${2:-as_user} sh -c "exec 5<>/dev/fuse; _FUSE_DEVFD=5 $helper -o auto_unmount -- $1 && exec 5<&- && read x <$d/end" &
    caller=$!
    for i in $(seq 1 400); do mounted $1 && break; sleep 0.05; done
}
)sh" << script;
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
        # A tmpfs where the system's files live (cgroup v1's under /sys, a container's /dev)
        # says only by its place that it is the system's; /dev/shm holds users' files.
        for top in /sys /dev/pts /dev/shm; do
            mount -t tmpfs -o mode=0755 lodex-system $top
            mkdir $top/x && chown 65534:65534 $top/x
        done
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
        try /sys/x "tmpfs under /sys"
        try /dev/pts/x "tmpfs under /dev"
        try /dev/shm/x "/dev/shm"
        try $d/ok "own writable directory"
        # The user's lock, made on the way: root's alone.
        stat -c '%n %U:%G %a' /run/orvek-fusermount /run/orvek-fusermount/65534.lock
    )sh");
    EXPECT_EQ(r.out,
              "the user may not write to the mount point\n0\n"
              "the user may not write to the mount point\nread-only directory: refused\n"
              "the mount point lies on a system filesystem\ndirectory on a system filesystem: refused\n"
              "the mount point lies on a system filesystem\ntmpfs under /sys: refused\n"
              "the mount point lies on a system filesystem\ntmpfs under /dev: refused\n"
              "/dev/shm: mounted\n"
              "own writable directory: mounted\n"
              "/run/orvek-fusermount root:root 700\n/run/orvek-fusermount/65534.lock root:root 600\n")
        << r.err;
}

// Root's tmpfs given to the user (as a runtime directory is), with the user's FUSE mount
// stacked on its root; another tmpfs of root's keeps it company in every case.
constexpr const char* kRootTmpfs = R"sh(
    mkdir -p $d/run
    give() { mount -t tmpfs -o mode=0755,uid=65534,gid=65534 lodex-root-tmpfs $d/run; }
    give
    root_tmpfs() { grep -q " $d/run .* - tmpfs lodex-root-tmpfs " /proc/self/mountinfo; }
    fuse_at_run() { grep -q " $d/run .* - fuse " /proc/self/mountinfo; }
)sh";

// strace holding the user's helper at a system call, as SIGSTOP would: `held CALLS HELPER ARGS...`
// runs the helper as nobody with every call of CALLS held 2 s on entry, in the
// background, and returns once it waits at one of them (or has ended without reaching one).
constexpr const char* kHeld = R"sh(
    held() {
        calls=$1
        shift
        strace -qq -o /dev/null -u nobody -e trace=$calls -e inject=$calls:delay_enter=2000000 "$@" &
        tracer=$!
        numbers=$(echo $calls | sed 's/umount2/166/; s/mount/165/; s/fsopen/430/; s/,/ /g')
        for i in $(seq 1 1200); do
            pid=$(pgrep -P $tracer || true)
            [ -z "$pid" ] && ! kill -0 $tracer 2>/dev/null && break
            for n in $numbers; do grep -q "^$n " /proc/$pid/syscall 2>/dev/null && return 0; done
            sleep 0.05
        done
    }
)sh";

TEST(Helper, ConcurrentUnmountsNeverReachTheMountBelow) {
    if (!have_namespace_tools()) GTEST_SKIP() << "unshare or setpriv missing";
    if (!can_trace()) GTEST_SKIP() << "strace missing or tracing not allowed";
    lodex_test::TempDir dir;
    // The user's unmount, plain or lazy, is held just before it acts while the user's own
    // auto_unmount watcher detaches the FUSE mount (its caller ends); then many rounds of two
    // unmounts and the watcher at once. Whatever order they take, only the FUSE mount goes.
    auto r = as_nobody(dir, std::string(kRootTmpfs) + kHeld + R"sh(
        for flag in plain -z; do
            as_user sh -c 'exec 5<>/dev/fuse; _FUSE_DEVFD=5 '$helper' -o auto_unmount -- '$d/run' && exec 5<&- && read x <'$d/end &
            caller=$!
            for i in $(seq 1 1200); do fuse_at_run && break; sleep 0.05; done
            held umount2 $helper -u $(echo $flag | sed s/plain//) -- $d/run 2>/dev/null
            echo >$d/end
            wait $caller
            wait $tracer || true
            settled
            root_tmpfs && echo "$flag unmount held: root's tmpfs kept" || { echo "$flag unmount held: root's tmpfs lost"; give; }
            fuse_at_run && { echo "$flag unmount held: FUSE mount left"; umount -l $d/run; }
        done
        lost=0
        for round in $(seq 1 30); do
            flag=; [ $((round % 2)) -eq 0 ] && flag=-z
            as_user sh -c 'exec 5<>/dev/fuse; _FUSE_DEVFD=5 '$helper' -o auto_unmount -- '$d/run'
                           '$helper' -u '$flag' -- '$d/run' 2>/dev/null & '$helper' -u '$flag' -- '$d/run' 2>/dev/null &'
            settled
            root_tmpfs || { lost=$((lost + 1)); give; }
            fuse_at_run && { echo "round $round: FUSE mount left"; umount -l $d/run; }
        done
        echo "at once: root's tmpfs lost $lost times"
    )sh", std::chrono::seconds(300));
    EXPECT_EQ(r.out,
              "plain unmount held: root's tmpfs kept\n-z unmount held: root's tmpfs kept\n"
              "at once: root's tmpfs lost 0 times\n")
        << r.err;
}

TEST(Helper, AutoUnmountDetachesOnlyTheMountItMade) {
    if (!have_namespace_tools()) GTEST_SKIP() << "unshare or setpriv missing";
    if (!can_trace()) GTEST_SKIP() << "strace missing or tracing not allowed";
    lodex_test::TempDir dir;
    // The user's helper stopped right after it attached the mount (strace holds it there, as
    // SIGSTOP would), the user's lazy unmount of the new mount meanwhile, then the helper goes
    // on and ends: its watcher must not take root's tmpfs, which the name now leads to, even
    // though something holds that one busy.
    auto r = as_nobody(dir, std::string(kRootTmpfs) + R"sh(
        (cd $d/run && exec sleep 600) &
        busy=$!
        trap 'kill $busy 2>/dev/null || true' EXIT
        exec 5<>/dev/fuse
        _FUSE_DEVFD=5 strace -qq -o /dev/null -u nobody -e trace=mount,move_mount \
            -e inject=mount,move_mount:delay_exit=3000000 $helper -o auto_unmount -- $d/run &
        caller=$!
        exec 5<&-
        for i in $(seq 1 1200); do fuse_at_run && break; sleep 0.05; done
        fuse_at_run && echo "mounted"
        as_user $helper -u -z -- $d/run 2>/dev/null || true
        wait $caller
        settled
        root_tmpfs && echo "root's tmpfs mounted"
        fuse_at_run && echo "FUSE mount left"
        umount $d/run 2>/dev/null || echo "root's tmpfs busy"
    )sh");
    EXPECT_EQ(r.out, "mounted\nroot's tmpfs mounted\nroot's tmpfs busy\n") << r.err;
}

TEST(Helper, NoUserHoldsUpAnotherUsersUnmount) {
    if (!have_namespace_tools()) GTEST_SKIP() << "unshare or setpriv missing";
    lodex_test::TempDir dir;
    // The user's unmount stalls, once on a request to the user's own FUSE mount whose server
    // never answers and once on a write to a standard error nobody reads; root's unmount of its
    // own FUSE mount must go through meanwhile.
    auto r = as_nobody(dir, R"sh(
        mkdir -m 0755 $d/nb $d/rootfuse $d/plain $priv/ctl
        chown 65534:65534 $d/plain
        mount -t fusectl lodex-ctl $priv/ctl
        exec 7<>/dev/fuse
        mount -i -t fuse -o fd=7,rootmode=40000,user_id=65534,group_id=65534,allow_other lodex-stalled $d/nb
        conn=$(sed -n "s#^[0-9]* [0-9]* [0-9]*:\([0-9]*\) / $d/nb .*#\1#p" /proc/self/mountinfo)
        mkfifo -m 0666 $d/full
        exec 3<>$d/full
        root_unmount() {
            exec 6<>/dev/fuse
            mount -i -t fuse -o fd=6,rootmode=40000,user_id=0,group_id=0 lodex-root-fuse $d/rootfuse
            exec 6<&-
            timeout 30 $helper -u -- $d/rootfuse && echo "$1: root's unmount done" || echo "$1: root's unmount failed"
            mounted $d/rootfuse && umount -l $d/rootfuse
            if kill -0 $2 2>/dev/null; then echo "$1: still stalled"; fi
        }

        # The helper's own process id: as_user is a function, which a background job runs in a
        # shell of its own.
        nobody="setpriv --reuid=65534 --regid=65534 --clear-groups"
        waiting=$(cat $priv/ctl/$conn/waiting)
        $nobody $helper -u -- $d/nb/sub 2>/dev/null &
        stalled=$!
        for i in $(seq 1 1200); do [ $(cat $priv/ctl/$conn/waiting) -gt $waiting ] && break; sleep 0.05; done
        root_unmount "stalled lookup" $stalled
        echo 1 >$priv/ctl/$conn/abort
        wait $stalled || true

        # Full, whatever the pipe's size.
        dd if=/dev/zero of=$d/full bs=1 count=4194304 oflag=nonblock 2>/dev/null || true
        $nobody $helper -u -- $d/plain 2>$d/full &
        stalled=$!
        for i in $(seq 1 1200); do grep -q '^1 0x2 ' /proc/$stalled/syscall 2>/dev/null && break; sleep 0.05; done
        root_unmount "full standard error" $stalled
        kill -9 $stalled
        wait $stalled || true
    )sh", std::chrono::seconds(240));
    EXPECT_EQ(r.out,
              "stalled lookup: root's unmount done\nstalled lookup: still stalled\n"
              "full standard error: root's unmount done\nfull standard error: still stalled\n")
        << r.err;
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
            for p in $(helpers); do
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
    if (!can_trace()) GTEST_SKIP() << "strace missing or tracing not allowed";
    lodex_test::TempDir dir;
    auto r = as_nobody(dir, std::string(kHeld) + R"sh(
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
        umount -l $d/b
        umount -l $d/c
        # One mount held between its count and its act while another is made: one of them only.
        printf 'mount_max = %d\n' $((others + 1)) >/etc/fuse.conf
        mkdir -m 0755 $d/x $d/y
        chown 65534:65534 $d/x $d/y
        exec 5<>/dev/fuse 6<>/dev/fuse
        export _FUSE_DEVFD=5
        held mount,fsopen $helper -- $d/x 2>/dev/null
        unset _FUSE_DEVFD
        as_user env _FUSE_DEVFD=6 $helper -- $d/y 2>/dev/null || true
        wait $tracer || true
        echo "one held: $(grep -c " $d/[xy] .* - fuse " /proc/self/mountinfo) mounted"
    )sh");
    EXPECT_EQ(r.out, "first mounted\nsecond mounted\nmount_max\nthird mounted once one is gone\none held: 1 mounted\n")
        << r.err;
}

TEST(Helper, UnprivilegedMountGoesThroughTheHelper) {
    if (!have_namespace_tools()) GTEST_SKIP() << "unshare or setpriv missing";
    lodex_test::TempDir dir;
    // What the user runs must be where the user can reach it, wherever the build lives (a clone
    // under a 0700 home, say).
    auto r = as_nobody(dir, "runner=" + lodex_test::sh_quote(LODEX_MEMFS_MOUNT) + R"sh(
        mkdir -m 0755 $d/mnt && chown 65534:65534 $d/mnt
        cp "$runner" $priv/memfs-mount
        as_user env ORVEK_FUSERMOUNT=$helper $priv/memfs-mount $d/mnt --exercise
        mounted $d/mnt && echo still-mounted
        as_user env ORVEK_FUSERMOUNT=$helper $priv/memfs-mount $d/mnt --allow-other 2>&1 | grep -o "user_allow_other" | head -1
    )sh");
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
    if (!have_namespace_tools()) GTEST_SKIP() << "unshare or setpriv missing";
    // Someone else's mount, and the user's own filesystem at a/ whose p/mnt holds a mount of
    // the user.
    lodex_test::MountedMemFs victim;
    lodex_test::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    std::string a = dir.path() + "/a";
    std::filesystem::create_directory(a);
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

    // The user asks to unmount its own mount, plainly (refused: the directory lies on a FUSE
    // mount, whose server can move its entries) and lazily; root's look at the same path would
    // land on the victim's.
    auto r = as_nobody(dir, "inner=" + inner + "; victim=" + victim.mnt() + R"sh(
        for flag in "" -z; do
            as_user $helper -u $flag -- $inner 2>&1 | tee -a $d/said | grep -o -- "-u -z" || true
            mounted $victim && echo victim-mounted || echo victim-gone
            mounted $inner && echo inner-mounted || echo inner-gone
        done
        cat $d/said >&2
    )sh", std::chrono::seconds(120), victim.dir());
    EXPECT_EQ(r.out, "-u -z\nvictim-mounted\ninner-mounted\nvictim-mounted\ninner-gone\n") << r.err;

    if (mounted) ::umount2(inner.c_str(), MNT_DETACH);
    ::close(device);
    stop();
    joiner.join();
}

TEST(Helper, APlainUnmountReachesNoMountBeneathButTheUsersOwn) {
    if (!have_namespace_tools()) GTEST_SKIP() << "unshare, setpriv, flock or prlimit missing";
    lodex_test::TempDir dir;
    // The user's FUSE mount f1 lies on the user's f0 at $d/run, and beneath f0 lies root's tmpfs
    // given to the user, or nothing. The user's plain unmount is stopped just before it acts
    // while f1 and f0 go another way (umount(8) lets a user unmount the user's own FUSE mounts
    // and takes none of the helper's locks); what it acts on then lies beneath them.
    auto r = as_nobody(dir, R"sh(
        mkdir -m 0755 $d/run
        users_fuse_on_run() {
            exec 6<>/dev/fuse
            mount -i -t fuse -o fd=6,rootmode=40000,user_id=65534,group_id=65534 lodex-$1 $d/run
            exec 6<&-
        }
        for beneath in "root's tmpfs" nothing; do
            [ "$beneath" = nothing ] || mount -t tmpfs -o mode=0755,uid=65534,gid=65534 lodex-root-tmpfs $d/run
            users_fuse_on_run f0
            users_fuse_on_run f1
            $tool stop-at 65534 @umount2 "umount $d/run && umount $d/run" $helper -u -- $d/run 2>/dev/null && result=done || result=failed
            left=$(sed -n "s#^[0-9]* [0-9]* [0-9:]* [^ ]* $d/run .* - [^ ]* \([^ ]*\) .*#\1#p" /proc/self/mountinfo | tr '\n' ' ')
            echo "$beneath beneath: unmount $result; left: ${left:-nothing}"
            while mounted $d/run; do umount -l $d/run; done
        done
    )sh");
    EXPECT_EQ(r.out,
              "root's tmpfs beneath: unmount failed; left: lodex-root-tmpfs lodex-f0 lodex-f1 \n"
              "nothing beneath: unmount failed; left: nothing\n")
        << r.err;
}

TEST(Helper, APlainUnmountOfAFileMountPointWithOtherLinksIsRefused) {
    if (!have_namespace_tools()) GTEST_SKIP() << "unshare or setpriv missing";
    lodex_test::TempDir dir;
    // A plain unmount finds the mount point's place by its file handle, which names the file,
    // not the entry: with another link to the file it could land on that one. The user's mount
    // on a regular file goes plainly while the file has one link and lazily otherwise.
    auto r = as_nobody(dir, R"sh(
        : >$d/f
        chown 65534:65534 $d/f
        mount_f() { as_user sh -c "exec 5<>/dev/fuse; _FUSE_DEVFD=5 $helper -- $d/f"; }
        mount_f
        as_user $helper -u -- $d/f && echo "one link: unmounted"
        ln $d/f $d/g
        mount_f
        as_user $helper -u -- $d/f 2>&1 | grep -o -- "-u -z" || true
        mounted $d/f && echo "two links: still mounted"
        as_user $helper -u -z -- $d/f && echo "two links: detached lazily"
    )sh");
    EXPECT_EQ(r.out, "one link: unmounted\n-u -z\ntwo links: still mounted\ntwo links: detached lazily\n") << r.err;
}

// `in_userns` runs the script on its standard input with `sh -e` as root of a user namespace of
// its own, where the ids 0 to 65535 stand for themselves (a rootless container's, with ids
// mapped), in a mount namespace of that one; $d, $helper, $tool, as_user and mounted serve there.
constexpr const char* kInUserns = R"sh(
    in_userns() {
        { echo "d=$d helper=$helper tool=$tool"
          echo 'as_user() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }'
          echo 'mounted() { grep -q " $1 " /proc/self/mountinfo; }'
          cat; } >$d/userns.sh
        $tool userns sh -e $d/userns.sh
    }
)sh";

TEST(Helper, APlainUnmountWorksInsideAUserNamespace) {
    if (!have_namespace_tools()) GTEST_SKIP() << "unshare or setpriv missing";
    if (!can_make_user_namespaces()) GTEST_SKIP() << "user namespaces not allowed";
    lodex_test::TempDir dir;
    // The user's and root's mounts made through the helper inside the namespace, in a directory
    // beneath which the namespace inherited no mount (the kernel copies no mount for it there).
    auto r = as_nobody(dir, std::string(kInUserns) + R"sh(
        mkdir -m 0755 $d/c $d/c/mine $d/c/roots
        chown 65534:65534 $d/c/mine
        in_userns <<'EOF'
as_user sh -c "exec 5<>/dev/fuse; _FUSE_DEVFD=5 $helper -- $d/c/mine"
sh -c "exec 5<>/dev/fuse; _FUSE_DEVFD=5 $helper -- $d/c/roots"
as_user $helper -u -- $d/c/roots 2>/dev/null || true
mounted $d/c/roots && echo "the user's unmount of root's mount: refused"
as_user $helper -u -- $d/c/mine && ! mounted $d/c/mine && echo "the user's unmount of its own: done"
$helper -u -- $d/c/roots && ! mounted $d/c/roots && echo "root's unmount of root's: done"
EOF
    )sh");
    EXPECT_EQ(r.out,
              "the user's unmount of root's mount: refused\nthe user's unmount of its own: done\n"
              "root's unmount of root's: done\n")
        << r.err;
}

// A filesystem shared with everyone (allow_other), as root's mount for a user is: its root and
// its directory "run" are the user's. Its server holds the next lookup of "run" once a lookup of
// "arm" asked for it, and says so by making the file `held`; a lookup of "go" lets it go. A slow server of the directory a mount point lies in
// holds up whoever walks through it in the same way.
class HoldingServer final : public lodex::Filesystem {
public:
    explicit HoldingServer(std::string held) : held_(std::move(held)) {}

    void release() {
        std::lock_guard lock(mu_);
        armed_ = false;
        go_ = true;
        cv_.notify_all();
    }

    void lookup(const lodex::Request&, std::uint64_t parent, std::string_view name, lodex::ReplyEntry reply) override {
        if (parent == 1 && name == "run") {
            std::unique_lock lock(mu_);
            if (armed_) {
                armed_ = false;
                std::ofstream(held_) << "held\n";
                cv_.wait_for(lock, std::chrono::seconds(60), [&] { return go_; });
            }
            return reply.entry({}, attr(2), 0);
        }
        if (parent == 1 && name == "arm") {
            std::lock_guard lock(mu_);
            armed_ = true;
            go_ = false;
        }
        if (parent == 1 && name == "go") release();
        reply.error(ENOENT);
    }
    void getattr(const lodex::Request&, std::uint64_t ino, std::optional<std::uint64_t>, lodex::ReplyAttr reply) override {
        if (ino != 1 && ino != 2) return reply.error(ENOENT);
        reply.attr({}, attr(ino));
    }
    void access(const lodex::Request&, std::uint64_t, std::int32_t, lodex::ReplyEmpty reply) override { reply.ok(); }
    void statfs(const lodex::Request&, std::uint64_t, lodex::ReplyStatfs reply) override {
        reply.statfs(0, 0, 0, 0, 0, 4096, 255, 4096);
    }

private:
    static lodex::FileAttr attr(std::uint64_t ino) {
        lodex::FileAttr a{};
        a.ino = ino;
        a.kind = lodex::FileType::Directory;
        a.perm = 0755;
        a.nlink = 2;
        a.uid = 65534;
        a.gid = 65534;
        return a;
    }
    std::string held_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool armed_ = false;
    bool go_ = false;
};

// HoldingServer mounted by this process (root) at `dir`/a, with allow_other; $d/held in a
// script is its file `held`.
class SharedHoldingMount {
public:
    explicit SharedHoldingMount(const lodex_test::TempDir& dir) {
        std::string a = dir.path() + "/a";
        std::filesystem::create_directory(a);
        auto fs = std::make_unique<HoldingServer>(dir.path() + "/held");
        server_ = fs.get();
        lodex::runner::FuseSessionConfig config{lodex::runner::MountPoint::directory(a),
                                                {lodex::MountOption::fsname("lodex-shared"),
                                                 lodex::MountOption(lodex::MountOption::Kind::AllowOther)},
                                                4, false};
        auto session = lodex::runner::FuseSession::create(std::move(fs), std::move(config));
        if (!session) {
            error_ = session.error().to_string();
            return;
        }
        stop_ = session->shutdown_fn();
        joiner_ = std::thread([s = std::move(*session)]() mutable { std::move(s).join(); });
    }
    ~SharedHoldingMount() {
        if (!joiner_.joinable()) return;
        server_->release();
        stop_();
        joiner_.join();
    }
    const std::string& error() const { return error_; }

private:
    HoldingServer* server_ = nullptr;
    std::function<void()> stop_;
    std::thread joiner_;
    std::string error_;
};

// $a is the shared mount; `arm` makes the server hold the next lookup of $a/run, and
// `await_held PID` waits until that lookup is held or PID has ended. `hold_users_lock` and
// `let_users_lock_go` hold the user's lock and let it go.
constexpr const char* kHolding = R"sh(
    a=$d/a
    nobody="setpriv --reuid=65534 --regid=65534 --clear-groups"
    mkdir -p -m 0755 /run/orvek-fusermount
    users_fuse_on_run() {
        exec 6<>/dev/fuse
        mount -i -t fuse -o fd=6,rootmode=40000,user_id=65534,group_id=65534,allow_other lodex-$1 $a/run
        exec 6<&-
    }
    hold_users_lock() { exec 9>/run/orvek-fusermount/65534.lock; flock -x 9; }
    let_users_lock_go() { exec 9>&-; }
    arm() { rm -f $d/held; stat $a/arm >/dev/null 2>&1 || true; }
    go() { stat $a/go >/dev/null 2>&1 || true; }
    await_held() {
        for i in $(seq 1 1200); do [ -e $d/held ] && return 0; kill -0 $1 2>/dev/null || return 0; sleep 0.05; done
    }
)sh";

TEST(Helper, AUsersStalledRunHoldsNoLockOfRoot) {
    if (!have_namespace_tools()) GTEST_SKIP() << "unshare, setpriv, flock or prlimit missing";
    lodex_test::TempDir dir;
    // Root's FUSE mount shared with users, its root the user's: the user's mount on that root,
    // stopped once it holds a lock, and the user's unmount of its own mount inside it, held in
    // its lookup (which it makes holding no lock); root's unmount of another of root's FUSE
    // mounts and root's mount through the helper must go through meanwhile.
    SharedHoldingMount shared(dir);
    ASSERT_EQ(shared.error(), "");
    auto r = as_nobody(dir, std::string(kHolding) + R"sh(
        mkdir -m 0755 $d/rootfuse $d/rootnew
        roots_turn() {
            exec 6<>/dev/fuse 7<>/dev/fuse
            mount -i -t fuse -o fd=6,rootmode=40000,user_id=0,group_id=0 lodex-root-fuse $d/rootfuse
            timeout 30 $helper -u -- $d/rootfuse 2>/dev/null 9>&- && echo "$1: root's unmount done" || echo "$1: root's unmount failed"
            _FUSE_DEVFD=7 timeout 30 $helper -- $d/rootnew 2>/dev/null 9>&- && echo "$1: root's mount done" || echo "$1: root's mount failed"
            exec 6<&- 7<&-
            while mounted $d/rootfuse; do umount -l $d/rootfuse; done
            while mounted $d/rootnew; do umount -l $d/rootnew; done
        }

        # The user's own lock, held here, keeps the user's mount waiting once it has taken
        # whatever it takes before that one.
        hold_users_lock
        exec 5<>/dev/fuse
        _FUSE_DEVFD=5 $nobody $helper -- $a 2>/dev/null 9>&- &
        mounting=$!
        exec 5<&-
        for i in $(seq 1 1200); do grep -q "FLOCK .* $mounting " /proc/locks && break; kill -0 $mounting 2>/dev/null || break; sleep 0.01; done
        kill -STOP $mounting 2>/dev/null || true
        let_users_lock_go
        roots_turn "user's mount stopped"
        kill -CONT $mounting 2>/dev/null || true
        if wait $mounting; then echo "the user's mount on root's: made"; umount -l $a; else echo "the user's mount on root's: refused"; fi

        users_fuse_on_run users
        arm
        hold_users_lock
        $nobody $helper -u -z -- $a/run 2>/dev/null 9>&- &
        unmount=$!
        sleep 0.3
        let_users_lock_go
        await_held $unmount
        [ -e $d/held ] && ! grep -q "FLOCK .* $unmount " /proc/locks && echo "the user's unmount held without a lock"
        roots_turn "user's unmount held"
        go
        wait $unmount && echo "the user's unmount: done" || echo "the user's unmount: failed"
    )sh", std::chrono::seconds(180));
    EXPECT_EQ(r.out,
              "user's mount stopped: root's unmount done\nuser's mount stopped: root's mount done\n"
              "the user's mount on root's: refused\n"
              "the user's unmount held without a lock\n"
              "user's unmount held: root's unmount done\nuser's unmount held: root's mount done\n"
              "the user's unmount: done\n")
        << r.err;
}

TEST(Helper, UnderResourceLimitsTheHelperDoesAllOrLeavesNothingAndSaysWhatFailed) {
    if (!have_namespace_tools()) GTEST_SKIP() << "unshare, setpriv, flock or prlimit missing";
    lodex_test::TempDir dir;
    // One row per limit: the user's auto_unmount mount, or the user's unmount, under it. Either
    // all is done (the mount stands while its caller lives and its watcher detaches it once the
    // caller has ended; the unmount is gone) or the helper fails, leaves things as they were
    // and names the error the limit caused.
    auto r = as_nobody(dir, R"sh(
        # Descriptors passed down from whatever runs the test would take the low numbers the
        # limits are about.
        for n in 3 4 5 6 7 8 9; do eval "exec $n>&-"; done
        mkdir -m 0755 $d/m $d/u $d/out
        chown 65534:65534 $d/m $d/u $d/out
        o=$d/out
        for row in nofile=5 nofile=6 nofile=7 nofile=8 nofile=9 nofile=10 nproc=1; do
            limit=--${row%=*}=${row#*=}:${row#*=}
            case $row in nproc*) said="Resource temporarily unavailable" ;; *) said="Too many open files" ;; esac
            as_user sh -c 'exec 3<>/dev/fuse
                           _FUSE_DEVFD=3 prlimit '$limit' '$helper' -o auto_unmount -- '$d'/m 2>'$o'/err
                           echo $? >'$o'/status
                           grep -q " '$d'/m " /proc/self/mountinfo && echo mounted >>'$o'/status || true'
            settled
            status=$(head -1 $o/status)
            if [ "$status" = 0 ]; then
                grep -q mounted $o/status && ! mounted $d/m && verdict=honest || verdict="exit 0, $(mounted $d/m && echo 'mount left after its caller ended' || echo 'nothing mounted')"
            else
                ! mounted $d/m && grep -q "$said" $o/err && verdict=honest || verdict="exit $status, $(mounted $d/m && echo 'mount left, ')said: $(cat $o/err)"
            fi
            echo "auto_unmount mount, $row: $verdict"
            while mounted $d/m; do umount -l $d/m; done
        done
        for n in 4 5 6 7 8; do
            as_user sh -c 'exec 3<>/dev/fuse; _FUSE_DEVFD=3 '$helper' -- '$d'/u'
            as_user prlimit --nofile=$n:$n $helper -u -- $d/u 2>$o/err && status=0 || status=$?
            if [ $status = 0 ]; then
                ! mounted $d/u && verdict=honest || verdict="exit 0, still mounted"
            else
                mounted $d/u && grep -q "Too many open files" $o/err && verdict=honest || verdict="exit $status, $(mounted $d/u || echo 'unmounted, ')said: $(cat $o/err)"
            fi
            echo "unmount, nofile=$n: $verdict"
            while mounted $d/u; do umount -l $d/u; done
        done
    )sh", std::chrono::seconds(180));
    std::string expected;
    for (const char* row : {"nofile=5", "nofile=6", "nofile=7", "nofile=8", "nofile=9", "nofile=10", "nproc=1"}) {
        expected += std::string("auto_unmount mount, ") + row + ": honest\n";
    }
    for (int n = 4; n <= 8; ++n) expected += "unmount, nofile=" + std::to_string(n) + ": honest\n";
    EXPECT_EQ(r.out, expected) << r.err;
}

TEST(Helper, ASubtypeNamesTheTypeAndTheLockFileKeepsItsModeUnderAnyUmask) {
    if (!have_namespace_tools()) GTEST_SKIP() << "unshare, setpriv, flock or prlimit missing";
    lodex_test::TempDir dir;
    auto r = as_nobody(dir, R"sh(
        mkdir -m 0755 $d/s $d/t
        chown 65534:65534 $d/s $d/t
        as_user sh -c 'umask 0777; exec 5<>/dev/fuse 6<>/dev/fuse
                       _FUSE_DEVFD=5 '$helper' -o subtype=x -- '$d'/s
                       _FUSE_DEVFD=6 '$helper' -o fsname=named,subtype=x -- '$d'/t'
        for m in s t; do
            sed -n "s#^[0-9]* [0-9]* [0-9:]* [^ ]* $d/$m .* - \([^ ]*\) \([^ ]*\) .*#$m: \1 \2#p" /proc/self/mountinfo
        done
        stat -c '%n %a' /run/orvek-fusermount /run/orvek-fusermount/65534.lock
    )sh");
    EXPECT_EQ(r.out, "s: fuse.x /dev/fuse\nt: fuse.x named\n/run/orvek-fusermount 700\n/run/orvek-fusermount/65534.lock 600\n")
        << r.err;
}

TEST(Helper, AnUnmountActsOnlyOnTheMountItCheckedWhateverTheUserRenamesWhereverItIsStopped) {
    if (!have_namespace_tools()) GTEST_SKIP() << "unshare or setpriv missing";
    lodex_test::TempDir dir;
    // A directory shared with the user (0777, no sticky bit) holds the user's mount point "mine"
    // beside root's tmpfs on "rv" and user 4242's FUSE mount on "yv". The user keeps a user and
    // mount namespace of its own, made before these mounts (so none of them is a mount point
    // there), and unmounts "mine", plainly and lazily, stopped before each of the helper's system
    // calls in turn while it swaps "mine" there with "rv" or "yv". The helper never unmounts
    // root's or the other user's mount, and exits 0 only where the user's mount is gone.
    auto r = as_nobody(dir, R"sh(
        s=$d/shared
        mkdir -m 0777 $s
        mkdir $s/mine $s/rv $s/yv
        chown 65534:65534 $s/mine
        chown 4242:4242 $s/yv
        touch $s/rv/beneath $s/yv/beneath
        mkfifo -m 0666 $d/ask $d/answer
        as_user unshare -Urm $tool exchanger $s mine <$d/ask >$d/answer &
        exec 7>$d/ask 8<$d/answer
        read ready <&8
        rv() { mount -t tmpfs -o mode=0755 lodex-rv $s/rv && touch $s/rv/file; }
        yv() { setpriv --reuid=4242 --regid=4242 --clear-groups sh -c "exec 5<>/dev/fuse; _FUSE_DEVFD=5 $helper -o fsname=lodex-yv -- $s/yv"; }
        # The user's FUSE mount, made directly (the helper's way is tested elsewhere): a run of
        # the helper costs more than the mount(8) it stands for.
        mine() { exec 5<>/dev/fuse; mount -i -t fuse -o fd=5,rootmode=40000,user_id=65534,group_id=65534 lodex-mine $s/mine; exec 5<&-; }
        # Which of the three mounts are where they belong.
        present() { sed -n "s#^[0-9]* [0-9]* [0-9:]* [^ ]* $s/\(mine\|rv\|yv\) .* lodex-\1 .*#\1#p" /proc/self/mountinfo; }
        rv
        yv
        for flag in plain -z; do
            f=${flag#plain}
            case "$(present)" in *mine*) ;; *) mine ;; esac
            calls=$($tool stop-at 65534 0 true $helper -u $f -- $s/mine | sed -n 's/^calls //p')
            swapped=0 lost=0 lied=0 now=$(present)
            for k in $(seq 1 $calls); do
                case "$now" in *mine*) ;; *) mine ;; esac
                victim=rv
                [ $((k % 2)) = 0 ] && victim=yv
                : >$d/swapped
                $tool stop-at 65534 $k "echo $victim >&7 && read a <&8 && [ \$a = ok ] && echo >$d/swapped" \
                    $helper -u $f -- $s/mine 2>/dev/null && status=0 || status=$?
                if [ -s $d/swapped ]; then
                    swapped=$((swapped + 1))
                    echo $victim >&7
                    read a <&8
                fi
                now=$(present)
                case "$now" in *rv*) ;; *) lost=$((lost + 1)); rv ;; esac
                case "$now" in *yv*) ;; *) lost=$((lost + 1)); yv ;; esac
                case "$status $now" in "0 "*mine*) lied=$((lied + 1)) ;; esac
            done
            [ $swapped = $calls ] && echo "$flag: swapped at every stop" || echo "$flag: swapped at $swapped of $calls stops"
            echo "$flag: other mounts lost $lost times, exit 0 with the user's mount left $lied times"
        done
        echo >&7
    )sh", std::chrono::seconds(600));
    EXPECT_EQ(r.out,
              "plain: swapped at every stop\n"
              "plain: other mounts lost 0 times, exit 0 with the user's mount left 0 times\n"
              "-z: swapped at every stop\n"
              "-z: other mounts lost 0 times, exit 0 with the user's mount left 0 times\n")
        << r.err;
}

TEST(Helper, NoUsersRunWaitsUnderALockForADirectoryAnotherUserHolds) {
    if (!have_namespace_tools()) GTEST_SKIP() << "unshare or setpriv missing";
    lodex_test::TempDir dir;
    // User 4242 mounts on a directory of its own that another user who may read it holds (a
    // readdir whose copy-out waits: here on a page that this test fills only at the end), and
    // plainly unmounts a mount in a directory held so that lookups there wait too. Both runs wait;
    // meanwhile 4242's other runs go on: a plain and a lazy unmount, a mount, an auto_unmount
    // mount whose caller ends, and root's unmount of a mount of 4242's.
    auto r = as_nobody(dir, R"sh(
        u=$d/u
        w=$d/w
        mkdir -m 0755 $u $w
        for m in held a b c e f; do mkdir -m 0755 $u/$m; done
        mkdir -m 0755 $w/g
        touch $w/x
        chown 4242:4242 $u/* $w/g
        as4242="setpriv --reuid=4242 --regid=4242 --clear-groups"
        mount4242() { $as4242 sh -c "exec 5<>/dev/fuse; _FUSE_DEVFD=5 exec $helper -- $1" 6>&- 7>&-; }
        for m in $u/a $u/b $u/c $w/g; do mount4242 $m; done
        mkfifo $d/hold1 $d/hold2
        $tool hold $u/held <$d/hold1 >$d/held1 &
        $tool hold $w x <$d/hold2 >$d/held2 &
        exec 6>$d/hold1 7>$d/hold2
        for i in $(seq 1 400); do [ -s $d/held1 ] && [ -s $d/held2 ] && break; sleep 0.05; done
        cat $d/held1 $d/held2
        state() { sed 's/.*) //' /proc/$1/stat 2>/dev/null | cut -c1; }
        $as4242 sh -c "exec 5<>/dev/fuse; _FUSE_DEVFD=5 exec $helper -- $u/held" 6>&- 7>&- &
        mounting=$!
        $as4242 $helper -u -- $w/g 6>&- 7>&- &
        unmounting=$!
        for i in $(seq 1 400); do [ "$(state $mounting)$(state $unmounting)" = DD ] && break; sleep 0.05; done
        echo "the mount and the unmount wait: $(state $mounting)$(state $unmounting)"
        timed() { timeout 8 "$@" >/dev/null 2>&1 6>&- 7>&- && echo done || echo failed; }
        echo "4242's plain unmount: $(timed $as4242 $helper -u -- $u/a)"
        echo "4242's lazy unmount: $(timed $as4242 $helper -u -z -- $u/b)"
        echo "root's unmount of 4242's: $(timed $helper -u -- $u/c)"
        echo "4242's mount: $(timed $as4242 sh -c "exec 5<>/dev/fuse; _FUSE_DEVFD=5 exec $helper -- $u/f")"
        timeout 8 $as4242 sh -c "exec 5<>/dev/fuse; _FUSE_DEVFD=5 $helper -o auto_unmount -- $u/e && echo \"4242's auto_unmount mount: made\"" 6>&- 7>&- || true
        for i in $(seq 1 160); do mounted $u/e || break; sleep 0.05; done
        mounted $u/e && echo "and left once its caller ended" || echo "and unmounted once its caller ended"
        exec 6>&- 7>&-
        wait $mounting && echo "the waiting mount: made" || echo "the waiting mount: failed"
        wait $unmounting && echo "the waiting unmount: done" || echo "the waiting unmount: failed"
        wait
        settled
        for m in held a b c e f; do while mounted $u/$m; do umount -l $u/$m; done; done
        while mounted $w/g; do umount -l $w/g; done
    )sh", std::chrono::seconds(180));
    EXPECT_EQ(r.out,
              "held\nheld\nthe mount and the unmount wait: DD\n"
              "4242's plain unmount: done\n4242's lazy unmount: done\nroot's unmount of 4242's: done\n4242's mount: done\n"
              "4242's auto_unmount mount: made\nand unmounted once its caller ended\n"
              "the waiting mount: made\nthe waiting unmount: done\n")
        << r.err;
}

TEST(Helper, AUsersWaitingUnmountsTakeNoneOfRootsInotifyInstances) {
    if (!have_namespace_tools()) GTEST_SKIP() << "unshare or setpriv missing";
    if (!can_make_user_namespaces()) GTEST_SKIP() << "user namespaces not allowed";
    lodex_test::TempDir dir;
    // In a user namespace of root's that lets each user make 4 inotify instances, 4 plain
    // unmounts of the user's wait in a directory held so that lookups there wait, each once it
    // watches that directory. Root may make as many instances meanwhile as before.
    auto r = as_nobody(dir, std::string(kInUserns) + R"sh(
        mkdir -m 0755 $d/u
        mkfifo $d/hold
        $tool hold $d/u x <$d/hold >$d/held &
        exec 6>$d/hold
        for i in $(seq 1 400); do [ -s $d/held ] && break; sleep 0.05; done
        # A redirection of the call would leave the shell a saved copy of the hold's end.
        (exec 6>&-; in_userns) <<'EOF' &
echo 4 >/proc/sys/user/max_inotify_instances
before=$($tool inotify-room)
state() { sed 's/.*) //' /proc/$1/stat 2>/dev/null | cut -c1; }
runs=
for m in a b c e; do
    setpriv --reuid=65534 --regid=65534 --clear-groups $helper -u -- $d/u/$m 2>/dev/null &
    runs="$runs $!"
done
for i in $(seq 1 400); do
    states=$(for p in $runs; do state $p; done | tr -d '\n')
    [ "$states" = DDDD ] && break
    sleep 0.05
done
echo "the user's unmounts: $states"
echo "root's inotify instances: $before, and $($tool inotify-room) while those wait"
: >$d/measured
wait
EOF
        inner=$!
        for i in $(seq 1 1200); do [ -e $d/measured ] && break; kill -0 $inner 2>/dev/null || break; sleep 0.05; done
        exec 6>&-
        wait $inner
        # Where the user may not read the directory, root adds the watch to the user's instance.
        mkdir -m 0711 $d/s
        mkdir -m 0755 $d/s/m
        chown 65534:65534 $d/s/m
        as_user sh -c "exec 5<>/dev/fuse; _FUSE_DEVFD=5 $helper -- $d/s/m"
        as_user $helper -u -- $d/s/m && ! mounted $d/s/m && echo "in a directory the user may not read: unmounted"
    )sh");
    EXPECT_EQ(r.out,
              "the user's unmounts: DDDD\nroot's inotify instances: 4, and 4 while those wait\n"
              "in a directory the user may not read: unmounted\n")
        << r.err;
}

TEST(Helper, RootsRunsAndAWatcherWaitOutAUsersLockWithoutGivingUp) {
    if (!have_namespace_tools()) GTEST_SKIP() << "unshare or setpriv missing";
    lodex_test::TempDir dir;
    // The user keeps a run of its own stopped while it holds the user's lock (just before it
    // acts), longer than a run of the user's would wait for it. Root's unmounts of the user's
    // mounts wait meanwhile rather than fail, and the watcher of the user's auto_unmount mount,
    // whose caller ends meanwhile, unmounts it once the lock is free.
    auto r = as_nobody(dir, R"sh(
        mkdir -m 0755 $d/x $d/p $d/z $d/w
        chown 65534:65534 $d/x $d/p $d/z $d/w
        for m in x p z; do as_user sh -c "exec 5<>/dev/fuse; _FUSE_DEVFD=5 $helper -- $d/$m"; done
        mount_until_end $d/w
        cat >$d/meanwhile.sh <<EOF
$helper -u -- $d/p 2>/dev/null & echo \$! >$d/plain
$helper -u -z -- $d/z 2>/dev/null & echo \$! >$d/lazy
echo >$d/end
sleep 11
kill -0 \$(cat $d/plain) && echo "root's plain unmount: waiting"
kill -0 \$(cat $d/lazy) && echo "root's lazy unmount: waiting"
grep -q " $d/w " /proc/self/mountinfo && echo "the auto_unmount mount: still there"
EOF
        $tool stop-at 65534 @umount2 "sh $d/meanwhile.sh" $helper -u -- $d/x && echo "the stopped unmount: done"
        wait $caller
        for pid in $(cat $d/plain) $(cat $d/lazy); do
            for i in $(seq 1 200); do kill -0 $pid 2>/dev/null || break; sleep 0.05; done
        done
        settled
        for m in x p z w; do mounted $d/$m && echo "$m: left" || echo "$m: unmounted"; done
        for m in x p z w; do while mounted $d/$m; do umount -l $d/$m; done; done
    )sh", std::chrono::seconds(180));
    EXPECT_EQ(r.out,
              "root's plain unmount: waiting\nroot's lazy unmount: waiting\nthe auto_unmount mount: still there\n"
              "the stopped unmount: done\nx: unmounted\np: unmounted\nz: unmounted\nw: unmounted\n")
        << r.err;
}

TEST(Helper, AWatcherKeepsTryingWhileAnotherMountLiesOnItsMount) {
    if (!have_namespace_tools()) GTEST_SKIP() << "unshare or setpriv missing";
    lodex_test::TempDir dir;
    // Root mounts on the root of the user's auto_unmount mount, and the caller ends meanwhile.
    // The watcher cannot detach the user's mount without what lies on it, so it waits; once
    // root's mount is gone, it detaches the user's.
    auto r = as_nobody(dir, R"sh(
        mkdir -m 0755 $d/w $d/c
        chown 65534:65534 $d/w
        mount_until_end $d/w
        mount -i --no-canonicalize --bind $d/c $d/w
        echo >$d/end
        wait $caller
        fuse() { grep -q " $d/w .* - fuse " /proc/self/mountinfo; }
        sleep 2
        fuse && echo "covered: the user's mount stays"
        umount -l $d/w
        for i in $(seq 1 200); do fuse || break; sleep 0.05; done
        fuse && echo "uncovered: the user's mount left" || echo "uncovered: the user's mount unmounted"
        settled
        while mounted $d/w; do umount -l $d/w; done
    )sh");
    EXPECT_EQ(r.out, "covered: the user's mount stays\nuncovered: the user's mount unmounted\n") << r.err;
}

TEST(Helper, AWatcherKeepsTryingWhileItCannotReadItsMountPointsPath) {
    if (!have_namespace_tools()) GTEST_SKIP() << "unshare or setpriv missing";
    lodex_test::TempDir dir;
    // The user moves a directory of its own above an auto_unmount mount point, the user's or
    // root's, into a chain of its directories longer than PATH_MAX while the caller ends, and back
    // two seconds later. The watcher cannot read its mount point's path meanwhile; it unmounts the
    // mount once it can.
    auto r = as_nobody(dir, R"sh(
        mkdir -m 0755 $d/u
        chown 65534:65534 $d/u
        # Twice ten names of 250 bytes: a path no call takes whole.
        half=$(for i in $(seq 1 10); do printf '%0250d/' 0; done)
        as_user sh -ec "mkdir -p $d/u/deep/$half $d/u/o/users; cd $d/u/deep/$half; mkdir -p $half"
        mkdir $d/u/o/roots
        # Runs a command as the user half way down the chain.
        deep() { as_user sh -ec "cd $d/u/deep/$half; $1"; }
        for who in users roots; do
            run=as_user
            [ $who = roots ] && run=env
            mount_until_end $d/u/o/$who $run
            deep "mv $d/u/o $half"
            echo >$d/end
            wait $caller
            sleep 2
            deep "mv ${half}o $d/u/o"
            for i in $(seq 1 200); do mounted $d/u/o/$who || break; sleep 0.05; done
            mounted $d/u/o/$who && echo "$who: left" || echo "$who: unmounted"
            while mounted $d/u/o/$who; do umount -l $d/u/o/$who; done
        done
        settled
    )sh");
    EXPECT_EQ(r.out, "users: unmounted\nroots: unmounted\n") << r.err;
}

TEST(Helper, AutoUnmountIsRefusedWhenTheCallerHasEndedBeforeTheHelperRuns) {
    if (!have_namespace_tools()) GTEST_SKIP() << "unshare or setpriv missing";
    lodex_test::TempDir dir;
    // The caller starts the helper in the background and ends before it runs: the helper's parent
    // is then whatever adopted it (init, or a subreaper), which holds no FUSE device and which a
    // watcher would wait on for ever. The helper refuses auto_unmount and mounts nothing.
    auto r = as_nobody(dir, R"sh(
        mkdir -m 0755 $d/m
        chown 65534:65534 $d/m
        starts='exec 5<>/dev/fuse; (sleep 0.3; _FUSE_DEVFD=5 exec '$helper' -o auto_unmount -- '$d'/m 2>'$d'/err) & exit'
        for adopter in init subreaper; do
            : >$d/err
            chmod 0666 $d/err
            if [ $adopter = init ]; then
                as_user sh -c "$starts"
                for i in $(seq 1 100); do [ -s $d/err ] || mounted $d/m && break; sleep 0.05; done
            else
                timeout 10 $tool subreaper setpriv --reuid=65534 --regid=65534 --clear-groups sh -c "$starts" || true
            fi
            mounted $d/m && echo "$adopter: mounted" || echo "$adopter: not mounted"
            grep -o "auto_unmount" $d/err | head -1 || true
            while mounted $d/m; do umount -l $d/m; done
        done
    )sh");
    EXPECT_EQ(r.out, "init: not mounted\nauto_unmount\nsubreaper: not mounted\nauto_unmount\n") << r.err;
}

TEST(Helper, ControlCharactersInFsnameSubtypeOrTheMountPointAreRefused) {
    if (!have_namespace_tools()) GTEST_SKIP() << "unshare or setpriv missing";
    lodex_test::TempDir dir;
    // A carriage return, an escape sequence, a C1 control (as UTF-8 encodes it, or as a raw byte)
    // and an overlong carriage return would reach the mount table raw, and a terminal showing it
    // would act on them; other UTF-8, and a Latin-1 letter, are fine.
    auto r = as_nobody(dir, R"sh(
        esc=$(printf '\033')
        csi=$(printf '\233')
        mkdir -m 0755 $d/c "$d/x${esc}[2J" "$d/y${csi}2J"
        chown 65534:65534 $d/c "$d/x${esc}[2J" "$d/y${csi}2J"
        try() {
            O=$1 P=$2 as_user sh -c 'exec 5<>/dev/fuse; _FUSE_DEVFD=5 '$helper' -o "$O" -- "$P"' 2>&1 | grep -o "control character" || true
            # Taken as it is: "[" in a pattern would stand for a set.
            grep -qF " $2 " /proc/self/mountinfo && echo mounted || echo "not mounted"
            while grep -qF " $2 " /proc/self/mountinfo; do umount -l "$2"; done
        }
        for o in "fsname=a$(printf '\r')b" "subtype=x${esc}[2J" "fsname=$(printf '\302\233')31m" "fsname=${csi}31m" \
                 "fsname=a$(printf '\300\215')b" "fsname=b$(printf '\303\274')cket" "fsname=caf$(printf '\351')"; do
            try "$o" $d/c
        done
        try fsname=plain "$d/x${esc}[2J"
        try fsname=plain "$d/y${csi}2J"
    )sh");
    std::string refused = "control character\nnot mounted\n";
    EXPECT_EQ(r.out, refused + refused + refused + refused + refused + "mounted\nmounted\n" + refused + refused) << r.err;
}

}  // namespace
