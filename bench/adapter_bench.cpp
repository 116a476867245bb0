// The mounted adapter over the filesystem on the in-memory object client (no delay), against
// the in-memory fixture filesystem mounted in the same run: 1 GiB written and read back
// sequentially in 1 MiB blocks, and a stat of each of 100,000 names whose attributes the
// filesystem has cached. Prints each time and the ratio fixture time / adapter time (1.0 and
// above: the adapter is as fast). Needs root and /dev/fuse.
//
//   adapter_bench [--size-mib N] [--names N]

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "lodex/runner/session.hpp"
#include "mount_fixture.hpp"
#include "orvek_base/runtime.hpp"
#include "orvek_fs/fs/filesystem.hpp"
#include "orvek_fs/fuse/s3_fuse_filesystem.hpp"
#include "orvek_fs/s3/path.hpp"
#include "orvek_fs/superblock/superblock.hpp"
#include "orvek_testing/fake_object_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// Serves both as the I/O unit and as the MiB that --size-mib is multiplied by in main, so the
// total is a whole number of blocks and the write loop needs no shorter last block. A different
// value here would also change how many bytes one "MiB" of the option means.
constexpr std::size_t kBlock = std::size_t{1} << 20;

// A failed step throws: the mounts are unmounted on the way out (a process that exits while
// it still serves a mount hangs on its own requests).
double seconds_of(const char* step, const std::function<bool()>& body) {
    // The steady clock does not jump when the system time is set, so a clock adjustment during a
    // long step cannot distort the result.
    auto t0 = Clock::now();
    if (!body()) throw std::runtime_error(std::string(step) + " failed: " + std::strerror(errno));
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Writes the same block over and over until total bytes are done. A short write counts as a
// failure just like an error, so a step that returns true has written the full amount.
bool write_file(const std::string& path, std::size_t total) {
    std::string block(kBlock, '\xa5');
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    for (std::size_t done = 0; done < total; done += kBlock)
        if (::write(fd, block.data(), kBlock) != static_cast<ssize_t>(kBlock)) return false;
    // The close belongs to the timed step. Closing a file on a FUSE mount sends a flush and waits
    // for its answer, so work done at the flush is counted, and an error from it fails the step
    // instead of being lost.
    return ::close(fd) == 0;
}

bool read_file(const std::string& path, std::size_t total) {
    std::string block(kBlock, '\0');
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::size_t got = 0;
    // Reads until end of file rather than until total bytes have arrived. Short reads are simply
    // added up, and the final comparison catches a file that is too long as well as one that is
    // too short.
    for (;;) {
        ssize_t n = ::read(fd, block.data(), kBlock);
        if (n < 0) return false;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return got == total;
}

bool stat_names(const std::string& dir, std::size_t names) {
    // The names run from n0 to n(names-1), the same scheme both mounts use when they are filled.
    // With names = 3 it asks for n0, n1 and n2; one missing name ends the step as failed.
    for (std::size_t i = 0; i < names; ++i) {
        struct stat st {};
        if (::stat((dir + "/n" + std::to_string(i)).c_str(), &st) != 0) return false;
    }
    return true;
}

struct Times {
    double write = 0, read = 0, stat = 0;
};

// The order matters: the write step creates the file "big" that the read step reads back. The
// directory "names" must already be filled when this is called, which each mount's setup does
// beforehand.
Times measure(const std::string& mnt, std::size_t total, std::size_t names) {
    Times t;
    t.write = seconds_of("write", [&] { return write_file(mnt + "/big", total); });
    t.read = seconds_of("read", [&] { return read_file(mnt + "/big", total); });
    t.stat = seconds_of("stat", [&] { return stat_names(mnt + "/names", names); });
    return t;
}

// The adapter mounted over a filesystem on the in-memory object client.
class AdapterMount {
public:
    explicit AdapterMount(std::size_t names) : mnt_(dir_.path() + "/mnt") {
        std::filesystem::create_directories(mnt_);
        // The objects go straight into the client before the mount exists, so creating them costs
        // no FUSE requests. The key "names/n0" later shows up as the file n0 in the directory
        // "names".
        for (std::size_t i = 0; i < names; ++i) client_->add_object("names/n" + std::to_string(i), "x");
        orvek_fs::fs::S3FilesystemConfig config;
        // An hour is meant to outlast the run, so that attributes learned from the listing at the
        // end of this constructor are still valid when the stat step asks for them.
        config.cache_config.file_ttl = std::chrono::seconds(3600);
        config.cache_config.dir_ttl = std::chrono::seconds(3600);
        config.cache_config.serve_lookup_from_cache = true;
        config.staging_dir = dir_.path() + "/staging";
        std::filesystem::create_directories(config.staging_dir);
        config.mem_limit = 2ull << 30;
        auto path = orvek_fs::s3::S3Path::parse_s3_uri("s3://test-bucket");
        // Built before the filesystem because it copies config.cache_config, and config itself is
        // moved away in the filesystem's construction below.
        orvek_fs::superblock::Superblock sb(client_, std::move(*path),
                                            orvek_fs::superblock::SuperblockConfig{config.cache_config, nullptr});
        auto pool = orvek_fs::memory::PagedPool::new_with_candidate_sizes({8 * 1024 * 1024});
        auto fs = std::make_shared<orvek_fs::fs::S3Filesystem>(client_, orvek_fs::prefetch::default_builder(client_),
                                                               pool, group_, std::move(sb), std::move(config));
        auto adapter = std::make_unique<orvek_fs::fuse::S3FuseFilesystem>(client_, fs, nullptr, nullptr);
        lodex::runner::FuseSessionConfig session_config{lodex::runner::MountPoint::directory(mnt_),
                                                        {lodex::MountOption::fsname("orvek-bench")}, 16, false};
        auto session = lodex::runner::FuseSession::create(std::move(adapter), std::move(session_config));
        if (!session) throw std::runtime_error(session.error().to_string());
        // Fetched while the session is still held here. The session moves into the joining thread
        // next, and from then on this function is the destructor's only way to end it.
        shutdown_ = session->shutdown_fn();
        std::promise<void> done;
        joined_ = done.get_future();
        // The thread's sole job is to wait for the session to end and then fulfil the promise.
        // std::thread has no timed join, so the future is what lets the destructor give up waiting
        // after a limit. The lambda is mutable because it moves the session out of its own
        // capture.
        joiner_ = std::thread([s = std::move(*session), done = std::move(done)]() mutable {
            std::move(s).join();
            done.set_value();
        });
        // The names' attributes are cached by one listing.
        std::size_t listed = 0;
        // The iterator leaves out "." and "..", so the count must equal names exactly. A
        // difference would mean the stat step was about to ask for names that the listing did not
        // deliver.
        for (const auto& e : std::filesystem::directory_iterator(mnt_ + "/names")) listed += e.path().empty() ? 0 : 1;
        if (listed != names) throw std::runtime_error("listing the names failed");
    }
    // Ends the session first and shuts the group down last, since the filesystem behind the
    // session was given that group to run on. If the session has not ended within 120 seconds the
    // thread is detached, because destroying a std::thread that is still joinable terminates the
    // process.
    ~AdapterMount() {
        shutdown_();
        if (joined_.wait_for(std::chrono::seconds(120)) == std::future_status::ready) joiner_.join();
        else joiner_.detach();
        group_.shutdown();
    }
    const std::string& mnt() const { return mnt_; }

private:
    // Must stay declared before mnt_: members are initialised in declaration order and mnt_ is
    // built from this directory's path. It is also destroyed after all the other members.
    lodex_test::TempDir dir_;
    std::string mnt_;
    std::shared_ptr<orvek_testing::FakeObjectClient> client_ =
        orvek_testing::FakeObjectClient::make(orvek_testing::FakeObjectClientConfig::back_pressured());
    orvek_base::EventLoopGroup group_{"bench-fs", 4, 4};
    std::function<void()> shutdown_;
    std::future<void> joined_;
    std::thread joiner_;
};

}  // namespace

int main(int argc, char** argv) {
    std::size_t size_mib = 1024;
    std::size_t names = 100'000;
    // Options are read in pairs of flag and value. An unknown flag is skipped together with its
    // value, and a last flag without a value is ignored: "--names 500 --size-mib" sets names to
    // 500 and keeps 1024 MiB.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string arg = argv[i];
        if (arg == "--size-mib") size_mib = std::stoul(argv[i + 1]);
        else if (arg == "--names") names = std::stoul(argv[i + 1]);
    }
    const std::size_t total = size_mib * kBlock;
    try {
        Times fixture;
        {
            // The inner block confines the fixture mount, so it is unmounted and gone before the
            // adapter mount is created and the two never compete for the machine.
            lodex_test::MountSpec spec;
            spec.max_threads = 16;
            spec.watchdog = std::chrono::seconds(3600);
            lodex_test::MountedMemFs m(spec);
            std::filesystem::create_directories(m.mnt() + "/names");
            for (std::size_t i = 0; i < names; ++i) {
                int fd = ::open((m.mnt() + "/names/n" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
                // A failed create is not reported here; the stat step then finds the name missing
                // and ends the run.
                if (fd >= 0) ::close(fd);
            }
            std::fprintf(stderr, "adapter_bench: measuring the fixture mount\n");
            fixture = measure(m.mnt(), total, names);
            ::umount(m.mnt().c_str());
            m.wait_joined();
        }
        Times adapter;
        {
            AdapterMount m(names);
            std::fprintf(stderr, "adapter_bench: measuring the adapter mount\n");
            adapter = measure(m.mnt(), total, names);
        }
        // Takes f and a in seconds and turns them into rates, while the ratio is taken from the
        // times. For 1024 MiB in 0.5 s on the fixture and 0.4 s on the adapter it prints 2048.0
        // and 2560.0 MiB/s and a ratio of 1.25.
        auto line = [&](const char* what, double f, double a, double amount, const char* unit) {
            std::printf("%-24s fixture %9.1f %s  adapter %9.1f %s  ratio %.2f\n", what, amount / f, unit, amount / a,
                        unit, f / a);
        };
        const double mib = static_cast<double>(size_mib);
        line("sequential write", fixture.write, adapter.write, mib, "MiB/s");
        line("sequential read", fixture.read, adapter.read, mib, "MiB/s");
        line("stat of cached names", fixture.stat, adapter.stat, static_cast<double>(names), "op/s ");
    } catch (const std::exception& e) {
        // By the time this runs, unwinding has already destroyed whichever mount object was alive.
        std::fprintf(stderr, "adapter_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
