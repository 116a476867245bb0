// The memory budget from the machine's memory and the cgroup limit, over cgroup trees built in
// a temporary directory.

#include <gtest/gtest.h>

#include "orvek_fs/autoconfigure/memory.hpp"
#include "support.hpp"

namespace orvek_fs::autoconfigure {
namespace {

using orvek::testing::TempDir;
constexpr std::uint64_t GiB = 1024ULL * 1024 * 1024;
constexpr std::uint64_t MiB = 1024ULL * 1024;

TEST(MemoryLimit, DefaultFromHostAndCgroup) {
    struct Case {
        std::uint64_t host;
        std::optional<std::uint64_t> cgroup;
        std::uint64_t expected;
    };
    // Without a smaller cgroup limit the budget is 95% of host memory, rounded down, but at least
    // 512 MiB: 400 MiB would give 380 MiB and is raised to 536870912. A cgroup limit below the
    // host's memory gives 75% of that limit with no floor, so 256 MiB gives 192 MiB. A limit equal
    // to or above the host's memory is ignored.
    const Case cases[] = {
        {8 * GiB, std::nullopt, 8160437862},
        {400 * MiB, std::nullopt, 536870912},
        {16 * GiB, 2 * GiB, 1610612736},
        {16 * GiB, 256 * MiB, 201326592},
        {16 * GiB, 16 * GiB, 16320875724},
        {16 * GiB, 64 * GiB, 16320875724},
        {0, std::nullopt, 536870912},
    };
    for (const auto& c : cases) EXPECT_EQ(default_mem_limit(c.host, c.cgroup), c.expected) << c.host;
    // Read from the real machine, so nothing more exact than "not zero" can be expected.
    EXPECT_GT(host_memory(), 0u);
}

TEST(MemoryLimit, CgroupMountMatching) {
    const std::string v2 = "30 25 0:26 /kube /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
    // The mount's root is matched by whole path components: /kubelet shares its first letters with
    // /kube but does not lie under it.
    EXPECT_FALSE(cgroup_mount(v2, false, "/kubelet/x"));
    auto m = cgroup_mount(v2, false, "/kube/x");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->mount_point, std::filesystem::path("/sys/fs/cgroup"));
    // The mount's root is stripped from the membership path, so /kube/x becomes /x below the mount
    // point.
    EXPECT_EQ(m->relative, "/x");
    EXPECT_EQ(m->levels, 0u);
    EXPECT_FALSE(cgroup_mount(v2, true, "/kube/x"));  // not a v1 memory hierarchy

    m = cgroup_mount("1 2 0:3 / /cg rw - cgroup2 cgroup2 rw\n", false, "/a/b");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->relative, "/a/b");

    // The cpu line comes first and has to be passed over, since only the memory controller's
    // hierarchy will do. The second line also has an escaped space and ends in a carriage return,
    // which must not stick to "memory".
    const std::string v1 = "5 1 0:4 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
                           "6 1 0:5 / /sys/fs/cgroup/mem\\040ory rw - cgroup cgroup rw,memory\r\n";
    m = cgroup_mount(v1, true, "/x");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->mount_point, std::filesystem::path("/sys/fs/cgroup/mem ory"));

    // A root of /../.. means the mount starts two levels above the process's cgroup namespace. The
    // levels are counted and the membership path stays whole.
    m = cgroup_mount("7 1 0:6 /../.. /cg rw - cgroup2 cgroup2 rw\n", false, "/job");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->levels, 2u);
    EXPECT_EQ(m->relative, "/job");
    // Only a root made purely of ".." steps is counted as levels. With a name after them there is
    // no match.
    EXPECT_FALSE(cgroup_mount("7 1 0:6 /../x /cg rw - cgroup2 cgroup2 rw\n", false, "/job"));
    EXPECT_FALSE(cgroup_mount("7 1 0:6 /cg rw cgroup2 cgroup2 rw\n", false, "/job"));  // no separator
}

class CgroupTree : public ::testing::Test {
protected:
    std::string mount_line(const std::string& root, const std::string& mount_point, bool v1 = false) const {
        return "30 25 0:26 " + root + " " + mount_point + " rw,nosuid - " + (v1 ? "cgroup cgroup rw,memory" : "cgroup2 cgroup2 rw") +
               "\n";
    }
    // The fallback base lies inside the temporary directory, so the machine's own cgroup files
    // cannot affect a result.
    std::optional<std::uint64_t> limit(const std::string& mountinfo, const std::string& membership, std::uint32_t pid = 4242) {
        return cgroup_memory_limit_in(dir_.path() / "default", mountinfo, membership, pid);
    }

    TempDir dir_;
};

TEST_F(CgroupTree, V2WalksUpAndTheSmallestWins) {
    const auto cg = (dir_.path() / "cg").string();
    // "max" means no limit, so this level is passed over and the parent's 1073741824 applies.
    dir_.write("cg/a/b/memory.max", "max\n");
    dir_.write("cg/a/memory.max", "1073741824\n");
    EXPECT_EQ(limit(mount_line("/", cg), "0::/a/b\n"), 1073741824u);
    dir_.write("cg/memory.max", "2000\n");
    EXPECT_EQ(limit(mount_line("/", cg), "0::/a/b\n"), 2000u);
    // Above the mount point nothing is read.
    dir_.write("memory.max", "10\n");
    EXPECT_EQ(limit(mount_line("/", cg), "0::/a/b\n"), 2000u);
}

TEST_F(CgroupTree, HybridMembershipSelectsV1) {
    // Both file names exist side by side. Reading memory.max by mistake would give 1, and
    // following the v2 line would look under /y.
    dir_.write("mem ory/x/memory.limit_in_bytes", "3000\n");
    dir_.write("mem ory/x/memory.max", "1\n");
    const std::string escaped = (dir_.path() / "mem\\040ory").string();
    EXPECT_EQ(limit(mount_line("/", escaped, true), "0::/y\n12:memory:/x\n"), 3000u);
}

TEST_F(CgroupTree, UnmountedHierarchyUsesTheDefaultBase) {
    // The v1 fallback adds a "memory" directory below the base, while v2 goes straight to the
    // group's path. The controller is found within the list "cpu,memory", and a leading plus sign
    // is accepted.
    dir_.write("default/memory/x/memory.limit_in_bytes", "+4000\n");
    EXPECT_EQ(limit("", "4:cpu,memory:/x\n"), 4000u);
    dir_.write("default/y/memory.max", "5000\n");
    EXPECT_EQ(limit("", "0::/y\n"), 5000u);
    EXPECT_FALSE(limit("", "4:cpu:/x\n1:name=systemd:/y\n"));  // neither memory nor an empty list
    EXPECT_FALSE(limit("", "garbage\n"));
}

TEST_F(CgroupTree, NestedNamespaceFindsTheProcess) {
    const auto cg = (dir_.path() / "cg").string();
    // Both pods have a job directory, so the path alone is ambiguous. Only pod1's cgroup.procs
    // lists 4242, on its second line and with spaces around it.
    dir_.write("cg/k1/pod0/job/cgroup.procs", "1\n");
    dir_.write("cg/k1/pod1/job/cgroup.procs", "17\n 4242 \n");
    dir_.write("cg/k1/pod1/job/memory.max", "800\n");
    dir_.write("cg/k1/pod1/memory.max", "700\n");
    dir_.write("cg/k1/memory.max", "900\n");
    dir_.write("cg/memory.max", "max\n");
    // The search has to pass over a plain file where it expects directories.
    dir_.write("cg/k0", "a file, not a directory");

    auto root = namespace_root(cg, 2, "/job", 4242);
    ASSERT_TRUE(root);
    EXPECT_EQ(*root, std::filesystem::path("k1/pod1"));
    // From k1/pod1/job upwards the limits are 800, 700, 900 and max, so the smallest is 700.
    EXPECT_EQ(limit(mount_line("/../..", cg), "0::/job\n"), 700u);

    // No directory lists the process: only the mount point's own limit is read.
    EXPECT_FALSE(namespace_root(cg, 2, "/job", 99));
    // The mount point's own file still says "max" here, so there is no limit to report.
    EXPECT_FALSE(limit(mount_line("/../..", cg), "0::/job\n", 99));
    dir_.write("cg/memory.max", "5000\n");
    EXPECT_EQ(limit(mount_line("/../..", cg), "0::/job\n", 99), 5000u);
}

}  // namespace
}  // namespace orvek_fs::autoconfigure
