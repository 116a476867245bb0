// Real mounts of the adapter over the filesystem on the in-memory object client, driven by
// ordinary tools and system calls.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>
#include <utility>
#include <vector>

#include "fuse_mount_fixture.hpp"
#include "lodex/fd.hpp"

namespace orvek_fs_test {
namespace {

// Up to `len` bytes of `fd` from its start, read from the mount (not from the kernel's cache).
std::string read_from_mount(int fd, std::size_t len) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    std::string got(len, '\0');
    const auto n = ::pread(fd, got.data(), got.size(), 0);
    got.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return got;
}

TEST_F(AdapterMountTest, DirectoriesLinksAndAttributesWithEverydayTools) {
    client->add_object("docs/readme.txt", "hello\n");
    client->add_object("docs/guide.md", "# guide\n");
    auto r = sh(R"(
        mkdir -p a/b/c
        ls -l docs | tail -n +2 | wc -l
        stat -c '%s %F' docs/readme.txt
        find a docs | sort
        mv a/b a/moved
        ls a
        rm -r a
        test ! -e a
        ln -s docs/readme.txt link
        readlink link
        stat -c '%F' link
        chmod 600 docs/guide.md
        stat -c '%a' docs/guide.md
        mkdir stamped
        touch -m -d '2020-01-02 03:04:05 UTC' stamped
        stat -c '%Y' stamped
        mv docs/guide.md docs/renamed.md
        rm docs/readme.txt
        ls docs
    )");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out,
              "2\n"
              "6 regular file\n"
              "a\na/b\na/b/c\ndocs\ndocs/guide.md\ndocs/readme.txt\n"
              "moved\n"
              "docs/readme.txt\n"
              "symbolic link\n"
              "600\n"
              "1577934245\n"
              "renamed.md\n");
    EXPECT_TRUE(client->contains("docs/renamed.md"));
    EXPECT_FALSE(client->contains("docs/readme.txt"));
    EXPECT_FALSE(client->contains("a/"));
}

// A regular file made with mknod is stored at once, empty, as a created file is at its close:
// nothing else would store it, and it would be gone at the unmount.
TEST_F(AdapterMountTest, AFileMadeWithMknodIsStoredEmptyAtOnce) {
    ASSERT_EQ(::mknod(path("m").c_str(), S_IFREG | 0640, 0), 0) << std::strerror(errno);
    auto stored = client->object("m");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->data.view(), "");
    struct stat st {};
    ASSERT_EQ(::stat(path("m").c_str(), &st), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A rename of a directory takes a file made with mknod along: it is listed there, keeps the
// directory from being removed and is stored under the new name once written.
TEST_F(AdapterMountTest, ADirectoryRenameTakesFilesNotUploadedYetAlong) {
    ASSERT_EQ(::mkdir(path("d").c_str(), 0755), 0) << std::strerror(errno);
    ASSERT_EQ(::mknod(path("d/f").c_str(), S_IFREG | 0644, 0), 0) << std::strerror(errno);
    auto r = sh(R"(
        mv d e
        ls e
        stat -c %s e/f
        rmdir e 2>&1 | grep -c 'not empty'
        echo hi > e/f
        cat e/f
    )");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "f\n0\n1\nhi\n");
    ASSERT_TRUE(client->object("e/f").has_value());
    EXPECT_EQ(client->object("e/f")->data.view(), "hi\n");
    EXPECT_FALSE(client->contains("d/f"));
}

TEST_F(AdapterMountTest, ExtendedAttributesThroughTheMount) {
    client->add_object("f", "data");
    auto r = sh(R"(
        setfattr -n user.colour -v blue f
        getfattr --only-values -n user.colour f; echo
        getfattr -d --absolute-names f | grep -c user.colour
        setfattr -x user.colour f
        getfattr -n user.colour f 2>&1 | grep -c 'No such attribute'
    )");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "blue\n1\n1\n");
    // The synthetic tree refuses changes.
    EXPECT_EQ(::setxattr(path(".orvek").c_str(), "user.x", "1", 1, 0), -1);
    EXPECT_EQ(errno, EROFS);
}

TEST_F(AdapterMountTest, RefusedOperationsAnswerTheirErrno) {
    client->add_object("f", "data");
    struct Case {
        const char* what;
        std::function<int()> call;
        std::vector<int> errnos;
    };
    int dir_fd = ::open(mnt.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir_fd, 0);
    std::vector<Case> cases{
        {"hard link", [&] { return ::link(path("f").c_str(), path("g").c_str()); }, {EPERM}},
        // The kernel turns an unimplemented ioctl into "not a typewriter".
        {"ioctl", [&] { int flags = 0; return ::ioctl(dir_fd, _IOR('f', 1, long), &flags); }, {ENOSYS, ENOTTY}},
        {"device node", [&] { return ::mknod(path("dev").c_str(), S_IFCHR | 0600, makedev(1, 3)); }, {EPERM}},
        {"change in .orvek", [&] { return ::mkdir(path(".orvek/x").c_str(), 0755); }, {EROFS}},
        {"reserved root name", [&] { return ::mkdir(path(".orvek-lostfound").c_str(), 0755); }, {EEXIST}},
    };
    for (const auto& c : cases) {
        errno = 0;
        EXPECT_EQ(c.call(), -1) << c.what;
        EXPECT_NE(std::find(c.errnos.begin(), c.errnos.end(), errno), c.errnos.end())
            << c.what << ": " << std::strerror(errno);
    }
    ::close(dir_fd);
    EXPECT_EQ(metrics->counter("fuse.op_unimplemented", {{"op", "link"}}), 1u);
}

// A name may have 255 bytes whatever its kind; a path whose key the store could not hold
// (over 1,024 bytes) is refused as too long by every call that would make one.
TEST_F(AdapterMountTest, LongNamesAndKeysAtTheirLimits) {
    client->add_object("f", "data");
    const std::string n(255, 'n');
    const std::string deep = n + "/" + n + "/" + n + "/" + n;  // a directory key of 1,024 bytes
    auto made = sh("mkdir -p " + deep + " && stat -c %F " + deep);
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.out, "directory\n");
    EXPECT_TRUE(client->contains(deep + "/"));

    const std::string x = path(deep + "/x");
    struct Case {
        const char* what;
        std::function<int()> call;
    };
    const Case cases[] = {
        {"create", [&] { return ::open(x.c_str(), O_CREAT | O_WRONLY, 0644); }},
        {"mkdir", [&] { return ::mkdir(x.c_str(), 0755); }},
        {"mknod", [&] { return ::mknod(x.c_str(), S_IFIFO | 0644, 0); }},
        {"symlink", [&] { return ::symlink("f", x.c_str()); }},
        {"rename", [&] { return ::rename(path("f").c_str(), x.c_str()); }},
    };
    for (const auto& c : cases) {
        errno = 0;
        EXPECT_EQ(c.call(), -1) << c.what;
        EXPECT_EQ(errno, ENAMETOOLONG) << c.what << ": " << std::strerror(errno);
    }
    EXPECT_TRUE(client->contains("f"));
}

TEST_F(AdapterMountTest, SyntheticAndAnnotationTreesThroughTheMount) {
    client->add_object("docs/paper.pdf", "pdf");
    ASSERT_TRUE(run(Core::metablock(*fs)->put_annotation("docs/paper.pdf", "summary", Bytes::copy_from("short"))).has_value());
    auto r = sh(R"(
        ls -a .orvek | sort
        ls .orvek/annot/docs/paper.pdf/ | sort
        stat -c '%s' .orvek/annot/docs/paper.pdf/@summary
        ls .orvek/annot 2>&1 >/dev/null | grep -c 'not supported'
    )");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, ".\n..\nREADME.md\ndocs\n@all\n@summary\n5\n1\n");
}

}  // namespace
}  // namespace orvek_fs_test

namespace orvek_fs_test {
namespace {

// A child process: runs `body` and exits with its result (0 for success).
// The child of a threaded process runs only system calls: it must not allocate (another
// thread may have held the allocator's lock at the fork). Build paths before forking.
pid_t fork_child(const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    return pid;
}
int wait_child(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
// Holds every upload to the store until opened.
struct UploadGates {
    explicit UploadGates(orvek_testing::FakeObjectClient& client) {
        for (auto op : {Op::PutObjectFromFile, Op::PutObjectFromFileStreaming, Op::PutObject})
            gates.push_back(client.pause(op));
    }
    // Uploads held now.
    std::size_t held() const {
        std::size_t n = 0;
        for (const auto& g : gates) n += g->waiting();
        return n;
    }
    void open() {
        for (const auto& g : gates) g->open();
    }
    std::vector<std::shared_ptr<orvek_testing::FakeGate>> gates;
};

int set_lock(int fd, short type, off_t start, off_t len, int cmd) {
    struct flock l {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = start;
    l.l_len = len;
    return ::fcntl(fd, cmd, &l);
}

TEST_F(AdapterMountTest, StoredFilesReadWithEverydayTools) {
    std::string big(5 * 1024 * 1024 + 123, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
    client->add_object("data/big.bin", big);
    client->add_object("data/note.txt", "a note\n");
    client->add_object("docs/paper.pdf", "pdf");
    ASSERT_TRUE(run(Core::metablock(*fs)->put_annotation("docs/paper.pdf", "summary", Bytes::copy_from("short"))).has_value());
    const std::string out = dir.path() + "/out";
    auto r = sh("cat data/note.txt\n"
                "dd if=data/big.bin of=" + out + " bs=1M status=none\n"
                "stat -c %s " + out + "\n"
                "cp data/note.txt " + out + ".note && cat " + out + ".note\n"
                "cat .orvek/annot/docs/paper.pdf/@summary; echo\n"
                "cat .orvek/README.md\n");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "a note\n" + std::to_string(big.size()) + "\na note\nshort\nhow to use the mount\n");
    std::ifstream copied(out, std::ios::binary);
    std::string back((std::istreambuf_iterator<char>(copied)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(back == big) << "the copy differs";
    EXPECT_GT(metrics->counter("fuse.total_bytes", {{"type", "read"}}), big.size() - 1);
}

TEST_F(AdapterMountTest, MissingNamesOfAKnownDirectoryStayInTheKernel) {
    ASSERT_TRUE(unmount());
    adapter.reset();
    fs = make_fs({.tweak = [](orvek_fs::fs::S3FilesystemConfig& c) {
        c.cache_config.serve_lookup_from_cache = true;
        c.cache_config.use_negative_cache = true;
        c.cache_config.negative_cache_ttl = 600s;
        c.cache_config.negative_cache_size = 100;
        c.cache_config.file_ttl = 600s;
        c.cache_config.dir_ttl = 600s;
    }});
    mount();
    client->add_object("docs/readme.txt", "hello\n");
    ASSERT_EQ(sh("ls docs").out, "readme.txt\n");
    // Held, so a kernel short of memory keeps the directory's entry (and its children's).
    const lodex::OwnedFd held(::open((mnt + "/docs").c_str(), O_PATH | O_CLOEXEC));
    ASSERT_TRUE(held.valid());
    client->clear_requests();
    const auto lookups_failed = [&] { return metrics->counter("fuse.request_errors", {{"fuse_request", "lookup"}}); };
    const auto before = lookups_failed();

    // Each missing name reaches the filesystem once; the kernel answers its repeats.
    auto r = sh("for i in 1 2 3; do test ! -e docs/missing; test ! -e docs/other; done");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lookups_failed() - before, 2u);
    for (const auto& q : client->requests()) ADD_FAILURE() << orvek_testing::operation_name(q.op) << " " << q.key;

    // Made through the mount, the name is there at once.
    ASSERT_EQ(sh("echo new > docs/missing && cat docs/missing && ls docs | wc -l").out, "new\n2\n");
}

TEST_F(AdapterMountTest, FilesWithEverydayTools) {
    auto r = sh(R"(
        printf 'hello world\n' > hello.txt
        cat hello.txt
        mkdir -p d/e
        cp hello.txt d/e/copy.txt
        cat d/e/copy.txt
        dd if=/dev/urandom of=/tmp/orvek-adapter-src.$$ bs=1M count=5 status=none
        dd if=/tmp/orvek-adapter-src.$$ of=big bs=1M status=none
        dd if=big of=/tmp/orvek-adapter-dst.$$ bs=1M status=none
        cmp /tmp/orvek-adapter-src.$$ /tmp/orvek-adapter-dst.$$
        cp big /tmp/orvek-adapter-out.$$
        cmp big /tmp/orvek-adapter-out.$$
        rm -f /tmp/orvek-adapter-src.$$ /tmp/orvek-adapter-dst.$$ /tmp/orvek-adapter-out.$$
        stat -c '%s' big
        truncate -s 1000 big
        stat -c '%s' big
        touch -d '2021-05-06 07:08:09 UTC' hello.txt
        stat -c '%Y' hello.txt
        mv hello.txt d/moved.txt
        find . -path ./.orvek -prune -o -type f -print | sort
        rm -r d
        ls
    )");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out,
              "hello world\nhello world\n"
              "5242880\n1000\n1620284889\n"
              "./big\n./d/e/copy.txt\n./d/moved.txt\n"
              "big\n");
    auto big = client->object("big");
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(big->data.size(), 1000u);
}

// A name keeps its inode number when the kernel forgets its inode (another program's drop of the
// caches, memory pressure): tools compare st_dev and st_ino across calls (tar, rsync -H, find
// -samefile, git's index).
TEST_F(AdapterMountTest, ANameKeepsItsInodeNumberWhenTheKernelForgetsIt) {
    client->add_object("d/theirs", "another client's\n");
    auto made = sh("mkdir -p d/sub && echo x > d/f && ln -s f d/link && ln -s ../f d/sub/up");
    ASSERT_EQ(made.status, 0) << made.err;
    struct Case {
        const char* name;
        mode_t type;
    };
    const Case cases[] = {{"d", S_IFDIR},       {"d/sub", S_IFDIR},       {"d/f", S_IFREG},
                          {"d/link", S_IFLNK},  {"d/sub/up", S_IFLNK},    {"d/theirs", S_IFREG}};
    std::vector<struct stat> first;
    std::vector<std::uint64_t> inos;
    for (const auto& c : cases) {
        struct stat st {};
        ASSERT_EQ(::lstat(path(c.name).c_str(), &st), 0) << c.name << ": " << std::strerror(errno);
        ASSERT_EQ(st.st_mode & S_IFMT, c.type) << c.name;
        first.push_back(st);
        inos.push_back(st.st_ino);
    }
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(kernel_forgets(inos)) << "the kernel kept an inode";
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            struct stat st {};
            ASSERT_EQ(::lstat(path(cases[i].name).c_str(), &st), 0) << cases[i].name << ": " << std::strerror(errno);
            EXPECT_EQ(st.st_mode & S_IFMT, cases[i].type) << cases[i].name;
            EXPECT_EQ(st.st_dev, first[i].st_dev) << cases[i].name;
            EXPECT_EQ(st.st_ino, first[i].st_ino) << cases[i].name;
        }
    }
}

// GNU tar extracts a symbolic link whose target is absolute or climbs with ".." as an empty
// placeholder, and makes it the link at the end only when the placeholder's device and inode
// number are unchanged (and likewise sets a directory's times only on the same directory). The
// kernel forgets everything once during the extraction, after the placeholders are made.
TEST_F(AdapterMountTest, TarMakesItsLinksWhenTheKernelForgetsDuringTheExtraction) {
    const std::string work = dir.path() + "/tar";
    const std::string dropped = work + "/dropped";
    auto archive = lodex_test::run_command(
        "set -e; mkdir -p " + work + "/src/t/links " + work + "/src/t/data && cd " + work + R"(/src
        for i in $(seq 1 20); do ln -s /no/such/abs$i t/links/abs$i; ln -s ../data/f$i t/links/up$i; done
        for i in $(seq 1 200); do echo $i > t/data/f$i; done
        tar -cf ../t.tar t/links t/data)");
    ASSERT_EQ(archive.status, 0) << archive.err;
    const auto forgets = [&] { return metrics->counter_calls("metadata_cache.inode_forgotten_before_expiry"); };
    const auto before = forgets();
    // The links take the first records of the archive (three at most); the fourth reads on.
    auto r = sh("status=0\n"
                "tar -xf " + work + "/t.tar --checkpoint=4 '--checkpoint-action=exec=test -e " + dropped +
                " || { echo 2 > /proc/sys/vm/drop_caches; sleep 1; touch " + dropped + "; }' || status=$?\n"
                "echo tar $status\n"
                "find t/links -type l | wc -l\n"
                "find t/links ! -type l ! -type d | wc -l\n"
                "readlink t/links/abs7 t/links/up7\n"
                "cat t/links/up7\n");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "tar 0\n40\n0\n/no/such/abs7\n../data/f7\n7\n");
    EXPECT_TRUE(std::filesystem::exists(dropped)) << "the caches were dropped during the extraction";
    EXPECT_GT(forgets(), before) << "the kernel forgot";
}

// A reader that opened a file while it was empty reads what is written after its open, and then
// what is stored: answering "empty" would also make the kernel cut the file's size under its
// writer.
// A read in flight when an unlink moves the file's object aside for its open readers reads the
// version from there: the read that finds the object gone waits until the unlink has pointed
// the reader at where it went.
TEST_F(AdapterMountTest, AReadInFlightDuringAnUnlinkReadsTheObjectMovedAside) {
    // Names are answered from memory: only the moved object's check asks the store meanwhile.
    ASSERT_TRUE(unmount());
    adapter.reset();
    fs = make_fs({.tweak = [](orvek_fs::fs::S3FilesystemConfig& c) { c.cache_config.serve_lookup_from_cache = true; }});
    mount();
    std::string body(3 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 31) >> 4);
    client->add_object("f", body);
    // What the store offers of renames is found out at the first one, which asks the store.
    ASSERT_EQ(sh("echo x > first; mv first renamed").status, 0);
    // Direct: a failed read reaches the reader as it is, not retried by the kernel's page cache.
    const int fd = ::open(path("f").c_str(), O_RDONLY | O_DIRECT);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const auto settles = [](const std::function<bool()>& done) {
        for (int i = 0; i < 1000 && !done(); ++i) ::usleep(10'000);
        return done();
    };
    auto gets = client->pause(Op::GetObject);
    std::string got;
    int read_errno = 0;
    std::thread reader([&] {
        void* buf = nullptr;
        if (::posix_memalign(&buf, 4096, body.size()) != 0) return;
        const ssize_t n = ::pread(fd, buf, body.size(), 0);
        if (n < 0) read_errno = errno;
        else got.assign(static_cast<const char*>(buf), static_cast<std::size_t>(n));
        std::free(buf);
    });
    ASSERT_TRUE(settles([&] { return gets->waiting() > 0; })) << "the read asks the store";
    // The unlink moves the object aside and then checks it there: held at that check, it has
    // not pointed the reader at the object yet.
    auto heads = client->pause(Op::HeadObject);
    int unlinked = -1;
    int unlink_errno = 0;
    std::thread unlinker([&] {
        unlinked = ::unlink(path("f").c_str());
        unlink_errno = errno;
    });
    const bool moved = settles([&] { return heads->waiting() > 0 && !client->object("f"); });
    gets->open();
    ::usleep(300'000);  // the read finds the object gone
    heads->open();
    reader.join();
    unlinker.join();
    ::close(fd);
    ASSERT_TRUE(moved) << "the unlink moved the object aside";
    EXPECT_EQ(unlinked, 0) << std::strerror(unlink_errno);
    EXPECT_EQ(read_errno, 0) << std::strerror(read_errno);
    EXPECT_TRUE(got == body) << "read " << got.size() << " of " << body.size() << " bytes";
}

TEST_F(AdapterMountTest, AReaderOfAnEmptyFileReadsWhatIsWrittenAfterItsOpen) {
    const auto file = path("grown");
    const int writer = ::open(file.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(writer, 0) << std::strerror(errno);
    const int reader = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0) << std::strerror(errno);
    std::string body(20000, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
    ASSERT_EQ(::pwrite(writer, body.data(), body.size(), 0), static_cast<ssize_t>(body.size()));
    const auto read_all = [&] { return read_from_mount(reader, body.size() + 100); };
    const auto same = [&](const std::string& got) { return got.size() == body.size() && got == body; };
    EXPECT_TRUE(same(read_all()));
    struct stat st {};
    ASSERT_EQ(::fstat(writer, &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(body.size()));
    ASSERT_EQ(::close(writer), 0);
    EXPECT_TRUE(same(read_all()));
    ::close(reader);
}

// Databases, linkers and archivers read back, seek in and map what they write through the
// descriptor that made the file: those reads come from the kernel's pages, not from the mount
// one request each.
TEST_F(AdapterMountTest, ReadsAndAMappingThroughTheCreatingDescriptorComeFromTheKernelsPages) {
    constexpr std::size_t kPage = 4096, kPages = 256;
    for (const int flags : {O_RDWR | O_CREAT | O_TRUNC, O_RDWR | O_CREAT | O_EXCL}) {
        SCOPED_TRACE(flags);
        const auto file = path("made-" + std::to_string(flags));
        const int fd = ::open(file.c_str(), flags, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        std::string page(kPage, '\0');
        for (std::size_t i = 0; i < kPages; ++i) {
            std::fill(page.begin(), page.end(), static_cast<char>('a' + i % 26));
            ASSERT_EQ(::write(fd, page.data(), page.size()), static_cast<ssize_t>(page.size()));
        }
        const auto read_before = metrics->counter("fuse.total_bytes", {{"type", "read"}});
        for (std::size_t i = 0; i < kPages; i += 7) {
            ASSERT_EQ(::pread(fd, page.data(), page.size(), static_cast<off_t>(i * kPage)), static_cast<ssize_t>(kPage));
            EXPECT_EQ(page, std::string(kPage, static_cast<char>('a' + i % 26))) << "page " << i;
        }
        void* p = ::mmap(nullptr, kPage * kPages, PROT_READ, MAP_SHARED, fd, 0);
        ASSERT_NE(p, MAP_FAILED) << std::strerror(errno);
        const auto* bytes = static_cast<const char*>(p);
        for (std::size_t i = 0; i < kPages; i += 5) EXPECT_EQ(bytes[i * kPage + 1], static_cast<char>('a' + i % 26));
        ::munmap(p, kPage * kPages);
        EXPECT_EQ(metrics->counter("fuse.total_bytes", {{"type", "read"}}), read_before) << "reads reached the mount";
        ASSERT_EQ(::close(fd), 0) << std::strerror(errno);
    }
}

// A reader opened beside a writer reads every write once it is answered, from where it was
// written and as the writer appends (as `tail -f` reads), and can map the file too.
TEST_F(AdapterMountTest, AReaderBesideAWriterReadsEachAnsweredWriteAndMapsTheFile) {
    const auto file = path("beside");
    const int writer = ::open(file.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(writer, 0) << std::strerror(errno);
    std::string want(3 * 4096, 'a');
    ASSERT_EQ(::pwrite(writer, want.data(), want.size(), 0), static_cast<ssize_t>(want.size()));
    const int reader = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0) << std::strerror(errno);
    const auto read_all = [&] { return read_from_mount(reader, want.size() + 100); };
    EXPECT_TRUE(read_all() == want);
    ASSERT_EQ(::pwrite(writer, "BB", 2, 4095), 2);
    want.replace(4095, 2, "BB");
    EXPECT_TRUE(read_all() == want) << "a write in place";
    ASSERT_EQ(::pwrite(writer, "tail\n", 5, static_cast<off_t>(want.size())), 5);
    want += "tail\n";
    std::string end(16, '\0');
    const auto n = ::pread(reader, end.data(), end.size(), static_cast<off_t>(want.size() - 5));
    EXPECT_EQ(end.substr(0, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), "tail\n") << "an append";
    // Mapped in a process of its own: its page faults wait for this process's mount.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) {
        void* p = ::mmap(nullptr, want.size(), PROT_READ, MAP_SHARED, reader, 0);
        if (p == MAP_FAILED) ::_exit(2);
        ::_exit(std::memcmp(p, want.data(), want.size()) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "through a mapping: status " << status;
    ::close(reader);
    ASSERT_EQ(::close(writer), 0);
}

// A reader opened while one writer wrote the file reads what it holds after that writer has
// stored it and another writes it: such reads fill the kernel's cache of the file, which the
// next writer reads as well.
TEST_F(AdapterMountTest, AReaderOpenedBesideAnEarlierWriterReadsTheNextWritersBytes) {
    const auto file = path("rewritten");
    const std::string first_bytes(8192, 'b');
    int first = ::open(file.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(first, 0) << std::strerror(errno);
    ASSERT_EQ(::pwrite(first, first_bytes.data(), first_bytes.size(), 0), 8192);
    const int reader = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0) << std::strerror(errno);
    ASSERT_EQ(::close(first), 0);
    const int second = ::open(file.c_str(), O_RDWR);
    ASSERT_GE(second, 0) << std::strerror(errno);
    ASSERT_EQ(::pwrite(second, "cc", 2, 100), 2);
    std::string want = first_bytes;
    want.replace(100, 2, "cc");
    const auto read_all = [&] { return read_from_mount(reader, want.size() + 100); };
    EXPECT_TRUE(read_all() == want) << "while the second writer writes";
    ASSERT_EQ(::close(second), 0);
    EXPECT_TRUE(read_all() == want) << "once it has stored the file";
    ::close(reader);
}

// A read-write open made while another handle writes the file can write too: its bytes go
// into that writer's file, and the close stores both.
TEST_F(AdapterMountTest, AReadWriteOpenBesideAWriterWritesThroughIt) {
    const auto file = path("shared");
    const int first = ::open(file.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(first, 0) << std::strerror(errno);
    ASSERT_EQ(::pwrite(first, "0123456789", 10, 0), 10);
    const int second = ::open(file.c_str(), O_RDWR);
    ASSERT_GE(second, 0) << std::strerror(errno);
    EXPECT_EQ(::pwrite(second, "AB", 2, 4), 2) << std::strerror(errno);
    ASSERT_EQ(::close(second), 0);
    ASSERT_EQ(::close(first), 0);
    auto stored = client->object("shared");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->data.view(), "0123AB6789");
}

// A copy inside a file copies what the file holds: what a mapping of another open wrote and left
// in the kernel's pages, and what a write stored; also from a read-only open beside the writers.
// A mapping shows the copy at once, and a new mount reads it from the store.
TEST_F(AdapterMountTest, ACopyInsideAFileCopiesWhatItsOpensWroteAndMappingsShowIt) {
    const std::size_t size = 64 * 1024;
    client->add_object("f", std::string(size, 'p'));
    const auto file = path("f");
    const int mapper = ::open(file.c_str(), O_RDWR);
    ASSERT_GE(mapper, 0) << std::strerror(errno);
    const int rw = ::open(file.c_str(), O_RDWR);
    ASSERT_GE(rw, 0) << std::strerror(errno);
    // Mappings in a process of their own: their page faults wait for this process's mount.
    // Written and unmapped without a sync, the pages stay dirty in the kernel.
    const int mapped = wait_child(fork_child([&] {
        void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, mapper, 0);
        if (p == MAP_FAILED) return 2;
        std::memset(p, 'M', 8192);
        return ::munmap(p, size) == 0 ? 0 : 3;
    }));
    ASSERT_EQ(mapped, 0);
    const std::string written(4096, 'W');
    ASSERT_EQ(::pwrite(rw, written.data(), written.size(), 8192), 4096) << std::strerror(errno);
    // The kernel keeps pages of the destinations as they were before the copies.
    std::string before(size, '\0');
    ASSERT_EQ(::pread(rw, before.data(), size, 0), static_cast<ssize_t>(size)) << std::strerror(errno);
    const auto copy = [](int from, int to, loff_t in, loff_t out, std::size_t len) {
        for (std::size_t done = 0; done < len;) {
            const auto n = ::copy_file_range(from, &in, to, &out, len - done, 0);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    };
    ASSERT_TRUE(copy(rw, rw, 0, 32768, 12288)) << std::strerror(errno);
    std::string want(size, 'p');
    want.replace(0, 8192, 8192, 'M');
    want.replace(8192, 4096, written);
    want.replace(32768, 12288, want.substr(0, 12288));
    const int reader = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0) << std::strerror(errno);
    ASSERT_TRUE(copy(reader, rw, 4096, 49152, 8192)) << std::strerror(errno);
    want.replace(49152, 8192, want.substr(4096, 8192));
    const int shown = wait_child(fork_child([&] {
        void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, reader, 0);
        if (p == MAP_FAILED) return 2;
        return std::memcmp(p, want.data(), size) == 0 ? 0 : 1;
    }));
    EXPECT_EQ(shown, 0) << "a mapping shows other bytes";
    ::close(reader);
    ASSERT_EQ(::close(mapper), 0) << std::strerror(errno);
    ASSERT_EQ(::close(rw), 0) << std::strerror(errno);

    ASSERT_TRUE(unmount());
    adapter.reset();
    fs = make_fs();
    mount();
    std::ifstream back(file, std::ios::binary);
    const std::string stored((std::istreambuf_iterator<char>(back)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(stored == want) << "a new mount reads " << stored.size() << " bytes, others than copied";
}

// flock locks are negotiated with the kernel and decided in the adapter's table; record locks
// (fcntl) are not, so the kernel decides them and the adapter's table never sees them (the
// table's record locks are tested through the adapter's handlers).
TEST_F(AdapterMountTest, FlockLocksReachTheAdaptersTableAndRecordLocksDoNot) {
    client->add_object("f", "0123456789");
    auto r = sh(R"(
        flock f sh -c '! flock -n f true'
        flock -n f true
        flock -s f sh -c 'flock -s -n f true'
    )");
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    int fd = ::open(path("f").c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    const std::uint64_t ino = st.st_ino;
    auto& table = *adapter->lock_manager;
    // The kernel sends a closed file's release after the close returns: the shell's last locks
    // may still be on their way out.
    for (int i = 0; i < 1000 && table.has_entry(ino); ++i) ::usleep(10'000);
    ASSERT_FALSE(table.has_entry(ino));
    ASSERT_EQ(::flock(fd, LOCK_SH), 0);
    auto held = table.locks_of(ino);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_TRUE(held[0].is_flock);
    EXPECT_EQ(held[0].typ, orvek_fs::fuse::kReadLock);
    ASSERT_EQ(::flock(fd, LOCK_UN), 0);
    EXPECT_FALSE(table.has_entry(ino));

    ASSERT_EQ(set_lock(fd, F_WRLCK, 5, 1, F_SETLK), 0);
    EXPECT_FALSE(table.has_entry(ino)) << "record locks stay in the kernel";
    ::close(fd);
}

// Whole-file locks reach the adapter (record locks stay in the kernel): a blocking flock waits
// in the adapter's table, holding neither a FUSE worker thread nor a handler permit.
TEST_F(AdapterMountTest, SixteenBlockedFlockWaitersHoldNoWorkerNorPermit) {
    const std::string f_path = path("f");
    client->add_object("f", "0123456789");
    int fd = ::open(path("f").c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    int done[2];
    ASSERT_EQ(::pipe(done), 0);
    std::vector<pid_t> waiters;
    for (int i = 0; i < 16; ++i) {
        waiters.push_back(fork_child([&] {
            int cfd = ::open(f_path.c_str(), O_RDWR);
            if (cfd < 0) return 2;
            if (::flock(cfd, LOCK_EX) != 0) return 3;
            char c = 'x';
            if (::write(done[1], &c, 1) != 1) return 4;
            ::flock(cfd, LOCK_UN);
            return 0;
        }));
    }
    // A waiter is parked before it gives back its permit: both are waited for.
    const auto settled = [&] {
        return adapter->lock_manager->waiting() == 16 &&
               adapter->handler_permits->available() == orvek_fs::fuse::S3FuseFilesystem::kHandlerPermits;
    };
    for (int i = 0; i < 500 && !settled(); ++i) ::usleep(10'000);
    EXPECT_EQ(adapter->lock_manager->waiting(), 16u);
    EXPECT_EQ(adapter->handler_permits->available(), orvek_fs::fuse::S3FuseFilesystem::kHandlerPermits);
    // Every worker is free: other requests are answered meanwhile.
    auto r = sh("mkdir other && ls && stat -c %s f");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "f\nother\n10\n");
    ASSERT_EQ(::flock(fd, LOCK_UN), 0);
    for (auto pid : waiters) EXPECT_EQ(wait_child(pid), 0);
    ::close(done[1]);
    char buf[32];
    EXPECT_EQ(::read(done[0], buf, sizeof buf), 16);
    ::close(done[0]);
    ::close(fd);
    EXPECT_TRUE(adapter->inflight->wait_idle(std::chrono::seconds(10)));
}

// A store that keeps no locks: flock says so with ENOLCK, keeps no local lock behind, and the
// other lock kinds and the file are unaffected.
TEST_F(AdapterMountTest, FlockOnAStoreWithoutLocksAnswersEnolck) {
    client->add_object("f", "0123456789");
    client->set_extension_supported(orvek_testing::FakeExtension::Locks, false);
    int fd = ::open(path("f").c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    for (int op : {LOCK_EX, LOCK_SH, LOCK_EX | LOCK_NB}) {
        errno = 0;
        EXPECT_EQ(::flock(fd, op), -1);
        EXPECT_EQ(errno, ENOLCK) << std::strerror(errno);
    }
    EXPECT_FALSE(adapter->lock_manager->has_entry(st.st_ino));
    EXPECT_EQ(::flock(fd, LOCK_UN), 0);
    EXPECT_EQ(set_lock(fd, F_WRLCK, 0, 1, F_SETLK), 0);
    ::close(fd);
}

TEST_F(AdapterMountTest, AnInterruptedFlockWaitAnswersEintr) {
    const std::string f_path = path("f");
    client->add_object("f", "0123456789");
    int fd = ::open(path("f").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    int result = wait_child(fork_child([&] {
        struct sigaction sa {};
        sa.sa_handler = [](int) {};
        ::sigaction(SIGALRM, &sa, nullptr);  // no SA_RESTART
        int cfd = ::open(f_path.c_str(), O_RDWR);
        ::alarm(1);
        if (::flock(cfd, LOCK_SH) == 0) return 1;
        return errno == EINTR ? 0 : 2;
    }));
    EXPECT_EQ(result, 0);
    for (int i = 0; i < 200 && adapter->lock_manager->waiting() > 0; ++i) ::usleep(10'000);
    EXPECT_EQ(adapter->lock_manager->waiting(), 0u);
    ::close(fd);
}

// A process writing a file while another handle's close uploads it is ended by a signal: its
// write answers EINTR, and when the signal kills it, the close of its descriptor on the way out
// does not wait for the upload either (the kernel keeps even a killed process until that close
// is answered).
TEST_F(AdapterMountTest, AWriterWaitingForAnotherHandlesUploadEndsOnASignal) {
    const std::string f_path = path("held.txt");
    int writer = ::open(f_path.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(writer, 0) << std::strerror(errno);
    int second = ::open(f_path.c_str(), O_WRONLY);
    ASSERT_GE(second, 0) << std::strerror(errno);
    ASSERT_EQ(::write(writer, "aaaa", 4), 4);
    UploadGates gates(*client);
    std::thread closer([&] { ::close(writer); });
    for (int i = 0; i < 500 && gates.held() == 0; ++i) ::usleep(10'000);
    ASSERT_GT(gates.held(), 0u) << "the close is uploading";

    // True when `child` ended within 30 s.
    const auto ends = [](pid_t child, int& status) {
        for (int i = 0; i < 3000; ++i) {
            if (::waitpid(child, &status, WNOHANG) == child) return true;
            ::usleep(10'000);
        }
        return false;
    };
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    // A signal it catches: the write answers EINTR.
    pid_t child = fork_child([&] {
        struct sigaction sa {};
        sa.sa_handler = [](int) {};
        ::sigaction(SIGALRM, &sa, nullptr);  // no SA_RESTART
        ::alarm(1);
        const char r = ::pwrite(second, "bb", 2, 4) >= 0 ? 'w' : errno == EINTR ? 'i' : 'e';
        return ::write(report[1], &r, 1) == 1 ? 0 : 1;
    });
    struct pollfd answered {report[0], POLLIN, 0};
    char r = '-';
    if (::poll(&answered, 1, 30'000) == 1) {
        EXPECT_EQ(::read(report[0], &r, 1), 1);
    }
    EXPECT_EQ(r, 'i') << "the write ended with EINTR";
    // A signal that kills it.
    int status = 0;
    pid_t killed = fork_child([&] { return ::pwrite(second, "cc", 2, 4) >= 0 ? 0 : 1; });
    ::usleep(300'000);
    ::kill(killed, SIGKILL);
    EXPECT_TRUE(ends(killed, status)) << "the killed writer did not end";

    gates.open();
    closer.join();
    wait_child(child);
    wait_child(killed);
    ::close(report[0]);
    ::close(report[1]);
    ::close(second);
    EXPECT_EQ(client->object("held.txt")->data.view(), "aaaa");
}

// A read-write handle that starts writing while another handle's upload of its bytes holds the
// store (a close's, or a release's) starts from the version that upload stores, not the one it
// replaces: its close stores both handles' bytes and answers success.
TEST_F(AdapterMountTest, AWriterStartingDuringAnotherHandlesUploadKeepsItsBytes) {
    struct Row {
        const char* name;
        // Writes "AA" at 0 through `first`, opened read-write, and closes it so that an upload
        // starts; answers what waits for that writer's end (0 when all went well).
        std::function<std::function<int()>(int first)> start;
    };
    const Row rows[] = {
        // The opener closes first; another process then writes through the inherited descriptor
        // and exits: its close, the last of the open, uploads what it wrote.
        {"a child's close",
         [](int first) -> std::function<int()> {
             int go[2];
             if (::pipe(go) != 0) return [] { return errno; };
             const pid_t child = fork_child([&] {
                 char c = 0;
                 if (::read(go[0], &c, 1) != 1) return 2;
                 return ::pwrite(first, "AA", 2, 0) == 2 ? 0 : 1;
             });
             const bool closed = ::close(first) == 0;
             const bool told = ::write(go[1], "g", 1) == 1;
             ::close(go[0]);
             ::close(go[1]);
             return [=] { return wait_child(child) == 0 && closed && told ? 0 : 1; };
         }},
        // A mapping outlives the descriptor: what it wrote is the release's to upload.
        {"a release after the mapping outlived its descriptor",
         [](int first) -> std::function<int()> {
             void* p = ::mmap(nullptr, 10, PROT_READ | PROT_WRITE, MAP_SHARED, first, 0);
             const bool closed = ::close(first) == 0;
             if (p == MAP_FAILED) return [] { return 2; };
             auto unmapping = std::make_shared<std::thread>([p] {
                 std::memcpy(p, "AA", 2);
                 ::msync(p, 10, MS_SYNC);
                 ::munmap(p, 10);
             });
             return [=] {
                 unmapping->join();
                 return closed ? 0 : 1;
             };
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string name = std::string("f-") + (&row == rows ? "close" : "release") + ".txt";
        client->add_object(name, "0123456789");
        const std::string f_path = path(name);
        int later = ::open(f_path.c_str(), O_RDWR);
        ASSERT_GE(later, 0) << std::strerror(errno);
        int first = ::open(f_path.c_str(), O_RDWR);
        ASSERT_GE(first, 0) << std::strerror(errno);
        UploadGates gates(*client);
        auto finish = row.start(first);
        for (int i = 0; i < 3000 && gates.held() == 0; ++i) ::usleep(10'000);
        const bool uploading = gates.held() > 0;

        std::atomic<bool> wrote{false};
        ssize_t written = -1;
        std::thread writer([&] {
            written = ::pwrite(later, "B", 1, 5);
            wrote.store(true);
        });
        // It may wait for the upload; it must not start from the version being replaced.
        for (int i = 0; i < 100 && !wrote.load(); ++i) ::usleep(10'000);
        gates.open();
        writer.join();
        EXPECT_EQ(finish(), 0);
        ASSERT_TRUE(uploading) << "the upload started";
        EXPECT_EQ(written, 1) << std::strerror(errno);
        EXPECT_EQ(::close(later), 0) << std::strerror(errno);
        auto object = client->object(name);
        ASSERT_TRUE(object.has_value());
        EXPECT_EQ(object->data.view(), "AA234B6789");
    }
}

// An attribute change made while a close uploads the file (from another process, as an agent's
// chmod +x beside a tool's close) waits for that upload and reaches the store after it, never
// only the mount's memory.
TEST_F(AdapterMountTest, AnAttributeChangeWhileACloseUploadsReachesTheStore) {
    using orvek_client::object_client::Metadata;
    const auto value = [](const Metadata& m, const std::string& key) { return m.contains(key) ? m.at(key) : std::string(); };
    struct Case {
        const char* name;
        std::function<int(const std::string& file)> change;
        std::function<bool(const Metadata& stored)> shows;
    };
    const Case cases[] = {
        {"chmod", [](const std::string& file) { return ::chmod(file.c_str(), 0700); },
         [&](const Metadata& m) { return value(m, "orvek-mode").ends_with("700"); }},
        {"utime",
         [](const std::string& file) {
             const struct timespec times[2] = {{1000, 0}, {2000, 0}};
             return ::utimensat(AT_FDCWD, file.c_str(), times, 0);
         },
         [&](const Metadata& m) { return value(m, "orvek-mtime") == "2000000000000"; }},
        {"setxattr", [](const std::string& file) { return ::setxattr(file.c_str(), "user.note", "v", 1, 0); },
         [&](const Metadata& m) { return !value(m, "xattr-dXNlci5ub3Rl").empty(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string(c.name) + ".txt";
        const std::string file = path(name);
        const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ASSERT_EQ(::write(fd, "data", 4), 4);
        UploadGates gates(*client);
        std::thread closer([&] { ::close(fd); });
        for (int i = 0; i < 500 && gates.held() == 0; ++i) ::usleep(10'000);
        const bool uploading = gates.held() > 0;
        int changed = -1;
        int change_errno = 0;
        std::thread changing([&] {
            changed = c.change(file);
            change_errno = errno;
        });
        ::usleep(200'000);
        gates.open();
        closer.join();
        changing.join();
        ASSERT_TRUE(uploading) << "the close is uploading";
        ASSERT_EQ(changed, 0) << std::strerror(change_errno);
        auto stored = client->object(name);
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->data.view(), "data");
        EXPECT_TRUE(c.shows(stored->user_metadata));
    }
}

// Waits until the clock a local disk stamps its times with has passed `t`: a change's time then
// differs from it.
void wait_past(const timespec& t) {
    for (;;) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        if (now.tv_sec > t.tv_sec || (now.tv_sec == t.tv_sec && now.tv_nsec > t.tv_nsec)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool later(const timespec& a, const timespec& b) { return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec); }

// A truncation moves the file's modification and change times where a local disk moves them,
// an open that truncates included, and the times the mount shows are those it stores.
TEST_F(AdapterMountTest, TruncationsMoveTheTimesALocalDiskMoves) {
    TempDir local;
    struct Case {
        const char* name;
        const char* content;  // the file's before
        std::function<int(const char* file)> truncate;
    };
    const auto open_truncating = [](const char* file) {
        const int fd = ::open(file, O_WRONLY | O_TRUNC);
        return fd < 0 ? -1 : ::close(fd);
    };
    const Case cases[] = {
        {"an open with O_TRUNC of a non-empty file", "data", open_truncating},
        {"an open with O_TRUNC of an empty file", "", open_truncating},
        {"a truncate by path to another size", "data", [](const char* file) { return ::truncate(file, 2); }},
        {"a truncate by path to its size", "data", [](const char* file) { return ::truncate(file, 4); }},
        {"an ftruncate to its size", "data",
         [](const char* file) {
             const int fd = ::open(file, O_WRONLY);
             return fd < 0 || ::ftruncate(fd, 4) != 0 ? -1 : ::close(fd);
         }},
    };
    // Which times the truncation of `file` moved, and its times then.
    const auto outcome_of = [](const std::string& file, const Case& c, struct stat& after) -> std::string {
        const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (fd < 0 || ::write(fd, c.content, std::strlen(c.content)) < 0 || ::close(fd) != 0)
            return std::string("writing it failed: ") + std::strerror(errno);
        const struct timespec long_ago[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
        struct stat before {};
        if (::utimensat(AT_FDCWD, file.c_str(), long_ago, 0) != 0 || ::stat(file.c_str(), &before) != 0)
            return std::string("setting its times failed: ") + std::strerror(errno);
        wait_past(before.st_ctim);
        if (c.truncate(file.c_str()) != 0) return std::string("the truncation failed: ") + std::strerror(errno);
        if (::stat(file.c_str(), &after) != 0) return std::string("stat failed: ") + std::strerror(errno);
        return std::string("mtime ") + (later(after.st_mtim, before.st_mtim) ? "moved" : "kept") + ", ctime " +
               (later(after.st_ctim, before.st_ctim) ? "moved" : "kept");
    };
    std::vector<timespec> shown;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        struct stat on_disk {};
        struct stat mounted {};
        const std::string name = "t" + std::to_string(i);
        const auto expected = outcome_of((local.path() / name).string(), cases[i], on_disk);
        EXPECT_EQ(outcome_of(path(name), cases[i], mounted), expected);
        shown.push_back(mounted.st_mtim);
    }

    ASSERT_TRUE(unmount());
    adapter.reset();
    fs = make_fs();
    mount();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(std::string(cases[i].name) + ", after a remount");
        struct stat st {};
        ASSERT_EQ(::stat(path("t" + std::to_string(i)).c_str(), &st), 0) << std::strerror(errno);
        EXPECT_EQ(st.st_mtim.tv_sec, shown[i].tv_sec);
        EXPECT_EQ(st.st_mtim.tv_nsec, shown[i].tv_nsec);
    }
}

TEST_F(AdapterMountTest, AStopDuringACloseWaitsForTheUpload) {
    auto gate = client->pause(orvek_testing::FakeOperation::PutObjectFromFile);
    auto gate2 = client->pause(orvek_testing::FakeOperation::PutObjectFromFileStreaming);
    auto gate3 = client->pause(orvek_testing::FakeOperation::PutObject);
    std::string data(3 * 1024 * 1024 + 17, 'q');
    std::thread writer([&] {
        int fd = ::open(path("up.bin").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (fd < 0) return;
        (void)!::write(fd, data.data(), data.size());
        ::close(fd);  // the upload happens here
    });
    for (int i = 0; i < 500 && gate->waiting() + gate2->waiting() + gate3->waiting() == 0; ++i) ::usleep(10'000);
    ASSERT_GT(gate->waiting() + gate2->waiting() + gate3->waiting(), 0u) << "the close is uploading";
    std::thread opener([&] {
        ::usleep(300'000);
        gate->open();
        gate2->open();
        gate3->open();
    });
    EXPECT_TRUE(unmount());
    opener.join();
    writer.join();
    auto object = client->object("up.bin");
    ASSERT_TRUE(object.has_value());
    EXPECT_EQ(object->data.size(), data.size());
}

// A mount that overlays the preamble block on "CLAUDE.md".
class PreambleMountTest : public AdapterMountTest {
protected:
    std::shared_ptr<const orvek_fs::agent_preamble::AgentPreamble> preamble =
        std::make_shared<orvek_fs::agent_preamble::AgentPreamble>("use the mount",
                                                                  std::unordered_set<std::string>{"CLAUDE.md"});
    void SetUp() override {
        FilesystemTest::SetUp();
        fs.reset();
        FsOptions options;
        options.object_cache = true;
        options.preamble = preamble;
        fs = make_fs(options);
        mount();
    }
    // Requests that write an object of `key`.
    std::size_t writes_of(const std::string& key) const {
        std::size_t n = 0;
        for (const auto& r : client->requests()) {
            switch (r.op) {
            case Op::PutObject:
            case Op::PutObjectOverwrite:
            case Op::PutObjectAppend:
            case Op::PutObjectSingle:
            case Op::PutObjectFromFile:
            case Op::PutObjectFromFileStreaming:
            case Op::CopyObject:
                n += r.key == key || (r.param("destination_key") && *r.param("destination_key") == key);
                break;
            default:
                break;
            }
        }
        return n;
    }
};

// An ftruncate of a rewrite, or a truncate by path (which names no handle) while it is open,
// cuts the rewrite, whose close stores the file once; the stored object is not cut on the side.
TEST_F(PreambleMountTest, ATruncateOfARewriteCutsWhatTheCloseStores) {
    for (const bool by_path : {false, true}) {
        SCOPED_TRACE(by_path ? "truncate" : "ftruncate");
        client->add_object("CLAUDE.md", "stored instructions\n");
        client->clear_requests();
        int fd = ::open(path("CLAUDE.md").c_str(), O_RDWR | O_TRUNC);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ASSERT_EQ(::write(fd, "abcdef", 6), 6);
        const int cut = by_path ? ::truncate(path("CLAUDE.md").c_str(), 3) : ::ftruncate(fd, 3);
        ASSERT_EQ(cut, 0) << std::strerror(errno);
        struct stat st {};
        ASSERT_EQ(::stat(path("CLAUDE.md").c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 3);
        EXPECT_EQ(writes_of("CLAUDE.md"), 0u) << "nothing is stored before the close";
        ASSERT_EQ(::close(fd), 0) << std::strerror(errno);
        EXPECT_EQ(client->object("CLAUDE.md")->data.view(), "abc");
        EXPECT_EQ(writes_of("CLAUDE.md"), 1u);
    }
}

TEST_F(PreambleMountTest, ALargeAgentFileReadsWithItsBlockToItsReportedSize) {
    std::string body(16 * 1024 * 1024 + 3, 'x');
    client->add_object("CLAUDE.md", body);
    auto r = sh("stat -c %s CLAUDE.md; wc -c < CLAUDE.md; head -c 75 CLAUDE.md | head -1");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto size = std::to_string(body.size() + preamble->block().size());
    EXPECT_EQ(r.out, size + "\n" + size + "\n" + preamble->block().to_string().substr(0, 75));
}

// An open that waits for the store ends at once when its process is killed; when the open
// ends after all, the handle the kernel never got is released.
TEST_F(AdapterMountTest, AnOpenWaitingForTheStoreEndsOnAKillAndItsLateHandleIsReleased) {
    client->add_object("f", "stored\n");
    hold("f");
    const auto handles = [&] {
        double n = 0;
        for (const char* type : {"read", "staged_read", "empty_read", "write"})
            n += metrics->gauge("fs.current_handles", {{"type", type}});
        return n;
    };
    const auto within = [](const std::function<bool()>& done, std::chrono::seconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    };
    auto gets = client->pause(Op::GetObject);
    auto heads = client->pause(Op::HeadObject);
    // Through the held descriptor: the kernel opens the inode it has, with no lookup first.
    const std::string f = "/proc/self/fd/" + std::to_string(held.back());
    const pid_t child = fork_child([&] { return ::open(f.c_str(), O_RDWR) >= 0 ? 0 : errno; });
    const bool waits = within([&] { return gets->waiting() + heads->waiting() > 0; }, std::chrono::seconds(20));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    const bool gone = within([&] { return ::waitpid(child, &status, WNOHANG) == child; }, std::chrono::seconds(10));
    gets->open();
    heads->open();
    if (!gone) wait_child(child);
    ASSERT_TRUE(waits);
    EXPECT_TRUE(gone);
    EXPECT_TRUE(within([&] { return handles() == 0; }, std::chrono::seconds(30))) << handles() << " handles left";
    EXPECT_EQ(sh("cat f").out, "stored\n");
}

}  // namespace
}  // namespace orvek_fs_test
