#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "metablock_stub.hpp"
#include "orvek_testing/run.hpp"

namespace metablock_test {

using namespace orvek_fs_test;

namespace {
class OwnerRecorder : public StubMetablock {
public:
    std::optional<std::optional<Owner>> owner_seen;
    Task<Lookup> create_owned(std::uint64_t dir, std::string, InodeKind kind, std::uint32_t,
                              std::optional<Owner> owner) override {
        owner_seen = owner;
        co_return Lookup(dir + 1, InodeStat::for_directory({}, std::chrono::seconds(1)), kind, std::nullopt);
    }
};
}  // namespace

TEST(Metablock, CreateIsCreateOwnedWithoutOwner) {
    boost::asio::io_context io;
    auto mb = std::make_shared<OwnerRecorder>();
    auto r = orvek_testing::run(io, mb->create(1, "d", InodeKind::Directory, 0755));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ino(), 2u);
    ASSERT_TRUE(mb->owner_seen);
    EXPECT_FALSE(*mb->owner_seen);
}

TEST(Metablock, RecordForms) {
    EXPECT_EQ(fmt::format("{}", ReadWriteMode::write(true)), "Write { is_truncate: true }");
    EXPECT_EQ(fmt::format("{}", ReadWriteMode::staged_read("/tmp/s")), "StagedRead { staging_path: \"/tmp/s\" }");
    EXPECT_EQ(fmt::format("{}", ReadWriteMode::empty_read()), "EmptyRead");
    KeyCell cell("a/b");
    auto shared = std::make_shared<KeyCell>("x");
    shared->set("y");
    EXPECT_EQ(shared->get(), "y");
    EXPECT_EQ(cell.get(), "a/b");
}

}  // namespace metablock_test
