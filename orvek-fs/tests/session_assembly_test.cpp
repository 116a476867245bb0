// The session assembly over the in-memory object client, mounted for real: a mount that fails,
// a mount that serves and ends at SIGTERM through the interrupt handler, and a second assembly
// in the same process, which cannot take the handler and must not leave a mount behind.
//
// The interrupt handler is process-wide and set once, so the steps share one test.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/statfs.h>

#include <filesystem>
#include <future>
#include <thread>

#include "mount_fixture.hpp"
#include "orvek_base/log.hpp"
#include "orvek_base/runtime.hpp"
#include "orvek_fs/annotation_ns.hpp"
#include "orvek_fs/config.hpp"
#include "orvek_fs/logging/signals.hpp"
#include "orvek_fs/memory/pool.hpp"
#include "orvek_fs/prefetch/builder.hpp"
#include "orvek_fs/superblock/superblock.hpp"
#include "orvek_fs/synthetic.hpp"
#include "orvek_testing/fake_object_client.hpp"

namespace {

using lodex::MountOption;
using orvek_fs::config::OrvekConfig;

constexpr long kFuseSuperMagic = 0x65735546;

bool is_fuse_mount(const std::string& p) {
    struct statfs s{};
    return ::statfs(p.c_str(), &s) == 0 && s.f_type == kFuseSuperMagic;
}

struct Assembly {
    std::shared_ptr<orvek_testing::FakeObjectClient> client =
        orvek_testing::FakeObjectClient::make(orvek_testing::FakeObjectClientConfig::back_pressured());
    orvek_base::EventLoopGroup group{"session-test", 2, 2};
    std::filesystem::path local;

    std::expected<lodex::runner::FuseSession, orvek_base::ErrorPtr> create(const std::string& mount_point,
                                                                           bool with_synthetic) {
        orvek_fs::fs::S3FilesystemConfig config;
        config.staging_dir = local;
        config.uid = ::getuid();
        config.gid = ::getgid();
        auto path = orvek_fs::s3::S3Path::parse_s3_uri("s3://test-bucket/");
        orvek_fs::superblock::Superblock sb(client, std::move(*path),
                                            orvek_fs::superblock::SuperblockConfig{config.cache_config, nullptr});
        lodex::runner::FuseSessionConfig session_config{lodex::runner::MountPoint::directory(mount_point),
                                                        {MountOption::fsname("orvek-test"),
                                                         MountOption(MountOption::Kind::NoSuid)},
                                                        4,
                                                        false};
        auto assembly = OrvekConfig(std::move(session_config), std::move(config),
                                    orvek_fs::prefetch::default_builder(client))
                            .annotation_namespace(std::make_shared<orvek_fs::annotation_ns::AnnotationNamespace>());
        if (with_synthetic)
            assembly = std::move(assembly).synthetic_namespace(std::make_shared<orvek_fs::synthetic::SyntheticNamespace>());
        return std::move(assembly).create_fuse_session(std::move(sb), client, group,
                                                       orvek_fs::memory::PagedPool::new_with_candidate_sizes({1 << 20}));
    }
};

TEST(SessionAssembly, FailsCleanlyServesUntilSigtermAndTakesTheHandlerOnce) {
    ASSERT_TRUE(orvek_fs::logging::signals::start().has_value());
    auto logs = std::make_shared<orvek_base::log::CaptureSubscriber>(orvek_base::log::Level::Debug);
    orvek_base::log::ScopedSubscriber scoped_logs{logs};
    auto dump = [&] {
        std::string all;
        for (const auto& r : logs->records()) all += r.target + ": " + r.message + "\n";
        return all;
    };
    lodex_test::TempDir dir;
    Assembly a;
    a.local = dir.path() + "/local";
    std::filesystem::create_directories(a.local);

    // A mount point that does not exist.
    auto failed = a.create(dir.path() + "/missing", true);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error()->to_string(), "Failed to create FUSE session");

    // Annotations without the `.orvek` tree: the mount proceeds all the same.
    const std::string mnt = dir.path() + "/mnt";
    std::filesystem::create_directories(mnt);
    auto session = a.create(mnt, false);
    ASSERT_TRUE(session.has_value()) << orvek_base::chain_string(*session.error());
    std::promise<void> done;
    auto joined = done.get_future();
    std::thread joiner([s = std::move(*session), done = std::move(done)]() mutable {
        std::move(s).join();
        done.set_value();
    });
    auto wrote = lodex_test::run_command("printf 'hello through the assembly' > " + mnt + "/hello.txt");
    ASSERT_EQ(wrote.status, 0) << wrote.err << dump();
    auto read = lodex_test::run_command("cat " + mnt + "/hello.txt");
    EXPECT_EQ(read.out, "hello through the assembly") << read.err << dump();

    // A second assembly cannot take the handler, and takes its own mount down.
    const std::string second = dir.path() + "/second";
    std::filesystem::create_directories(second);
    auto again = a.create(second, true);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(orvek_base::chain_string(*again.error()),
              "failed to set interrupt handler: Ctrl-C error: Ctrl-C signal handler already registered");
    EXPECT_FALSE(is_fuse_mount(second));

    // SIGTERM reaches the first session through the handler.
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_EQ(joined.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    joiner.join();
    EXPECT_FALSE(is_fuse_mount(mnt));
    // The closed file reached the store.
    EXPECT_TRUE(a.client->contains("hello.txt"));
}

}  // namespace
