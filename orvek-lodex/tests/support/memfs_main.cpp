// A foreground runner of the in-memory filesystem, as the mount runner uses the session:
// mounts, installs the interrupt handler, blocks in join() and reports how many threads are
// left afterwards and whether the filesystem's destroy ran.
//
//   lodex_memfs_mount MOUNTPOINT [--allow-other] [--exercise]
//
// --exercise writes and reads back a file through the mount from this process, then shuts
// the session down itself.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "memfs.hpp"
#include "mount_fixture.hpp"
#include "lodex/runner/session.hpp"

namespace {

bool exercise(const std::string& mnt) {
    std::string path = mnt + "/hello.txt";
    const char text[] = "through the helper";
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = ::write(fd, text, sizeof text) == static_cast<ssize_t>(sizeof text);
    ok = (::close(fd) == 0) && ok;
    char back[sizeof text] = {};
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ok = ::read(fd, back, sizeof back) == static_cast<ssize_t>(sizeof back) && ok;
    ::close(fd);
    struct stat st{};
    ok = ok && std::memcmp(back, text, sizeof text) == 0 && ::stat(path.c_str(), &st) == 0 &&
         st.st_uid == ::getuid();
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: lodex_memfs_mount MOUNTPOINT [--allow-other] [--exercise]\n");
        return 2;
    }
    std::string mnt = argv[1];
    bool allow_other = false;
    bool run_exercise = false;
    for (int i = 2; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--allow-other") allow_other = true;
        if (a == "--exercise") run_exercise = true;
    }
    int baseline = lodex_test::thread_count();

    lodex_test::MemFsOptions fs_options;
    fs_options.root_uid = ::getuid();
    fs_options.root_gid = ::getgid();
    std::vector<lodex::MountOption> options{lodex::MountOption::fsname("lodex-test"),
                                            lodex::MountOption(lodex::MountOption::Kind::DefaultPermissions)};
    if (allow_other) options.emplace_back(lodex::MountOption::Kind::AllowOther);
    lodex::runner::FuseSessionConfig config{lodex::runner::MountPoint::directory(mnt), options, 4, false};
    auto fs = std::make_unique<lodex_test::MemFs>(fs_options);
    auto state = fs->state();
    auto session = lodex::runner::FuseSession::create(std::move(fs), std::move(config));
    if (!session) {
        std::fprintf(stderr, "mount failed: %s\n", session.error().to_string().c_str());
        return 1;
    }
    if (auto r = lodex::runner::install_interrupt_handler(session->shutdown_fn()); !r) {
        std::fprintf(stderr, "failed to set interrupt handler: %s\n", r.error().to_string().c_str());
        return 1;
    }
    // The interrupt handler's thread stays for the life of the process.
    baseline += 1;
    std::printf("ready\n");
    std::fflush(stdout);

    std::thread worker;
    if (run_exercise) {
        worker = std::thread([&mnt, stop = session->shutdown_fn()] {
            std::printf("exercise %s\n", exercise(mnt) ? "ok" : "failed");
            std::fflush(stdout);
            stop();
        });
    }
    std::move(*session).join();
    if (worker.joinable()) worker.join();
    std::printf("joined threads_left=%d destroyed=%d\n", lodex_test::thread_count() - baseline, state->destroys.load());
    return 0;
}
