// Rewrites of a stored object by the inode layer, through the S3 client and the test store:
// what the object held besides the file's own attributes (its content type, the session
// stamp, another client's keys) is still there afterwards.

#include <gtest/gtest.h>

#include "orvek_base/runtime.hpp"
#include "orvek_client/zelto_client/zelto_client.hpp"
#include "orvek_fs/superblock/superblock.hpp"
#include "orvek_testing/run.hpp"
#include "orvek_testing/test_store.hpp"

namespace {

namespace oc = orvek_client::object_client;
namespace zc = orvek_client::zelto_client;
using orvek_testing::TestStore;

// Runs the inode layer over an S3 client pointed at the shared test store, so the checks see what
// a store really holds after a rewrite. SetUp empties the store and builds the client and a
// superblock on top of it. A test seeds an object through the client, looks it up to get its inode
// number, changes it through the superblock and reads it back with a HEAD through the client.
// Seeding and checking go around the superblock, so its cache cannot hide a lost attribute.
class SuperblockOnTheStore : public ::testing::Test {
protected:
    void SetUp() override {
        store_.wipe();
        zc::S3ClientConfig config;
        config.endpoint_config.endpoint = *orvek_client::Uri::new_from_str(store_.endpoint());
        config.auth_config = zc::CredentialsProvider{TestStore::ACCESS_KEY, TestStore::SECRET_KEY, std::nullopt};
        auto made = zc::ZeltoClient::make(std::move(config));
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null
        // client_ or sb_.
        ASSERT_TRUE(made) << made.error().to_string();
        client_ = std::make_shared<zc::ZeltoClient>(std::move(*made));
        orvek_fs::fs::CacheConfig cache;
        cache.file_ttl = std::chrono::seconds(10);
        cache.dir_ttl = std::chrono::seconds(10);
        sb_ = std::make_shared<orvek_fs::superblock::Superblock>(
            client_, *orvek_fs::s3::S3Path::parse_s3_uri("s3://bucket/"), orvek_fs::superblock::SuperblockConfig{cache, nullptr});
    }

    template <typename T>
    T run(boost::asio::awaitable<T> task) {
        return *orvek_base::block_on(group_.executor(), orvek_testing::detail::wrap_optional(std::move(task)));
    }

    // An object another client stored, with a content type and user metadata of its own.
    void put_foreign(const std::string& key, const std::string& body) {
        oc::PutObjectSingleParams params;
        params.custom_headers.emplace_back("content-type", "text/markdown");
        // The mode is octal text with the file type bits included: 100600 is a regular file that
        // its owner may read and write.
        params.object_metadata = {{"orvek-session-id", "s-1"}, {"reviewer", "ann"}, {"orvek-mode", "100600"}};
        auto put = run(client_->put_object_single("bucket", key, std::move(params), orvek_base::Bytes::copy_from(body)));
        ASSERT_TRUE(put) << put.error().debug_string();
    }
    oc::HeadObjectResult head(const std::string& key) {
        auto h = run(client_->head_object("bucket", key, {}));
        EXPECT_TRUE(h) << (h ? "" : h.error().debug_string());
        // A failed HEAD is recorded once above, and the caller then compares against an empty
        // result instead of dereferencing an error.
        return h ? std::move(*h) : oc::HeadObjectResult{};
    }
    void expect_kept(const std::string& key, std::uint64_t size) {
        const auto h = head(key);
        EXPECT_EQ(h.size, size);
        EXPECT_EQ(h.content_type, "text/markdown");
        // The contains test keeps at() from throwing when a rewrite drops the key; the loss then
        // shows up as "" against "s-1".
        EXPECT_EQ(h.object_metadata.contains("orvek-session-id") ? h.object_metadata.at("orvek-session-id") : "", "s-1");
        EXPECT_EQ(h.object_metadata.contains("reviewer") ? h.object_metadata.at("reviewer") : "", "ann");
    }

    // Members are destroyed in reverse order, so sb_ and client_ release their references before
    // the event loops of group_ go away.
    TestStore& store_ = TestStore::shared();
    orvek_base::EventLoopGroup group_{"superblock-store", 2};
    std::shared_ptr<zc::ZeltoClient> client_;
    std::shared_ptr<orvek_fs::superblock::Superblock> sb_;
};

TEST_F(SuperblockOnTheStore, TruncationKeepsTheContentTypeAndOtherWritersMetadata) {
    put_foreign("notes.md", "hello world");
    auto found = run(sb_->lookup(1, "notes.md"));
    ASSERT_TRUE(found) << found.error().to_string();
    const auto ino = found->ino();
    struct Case {
        const char* what;
        std::uint64_t size;
    };
    // The sizes build on each other: 11 bytes are cut to 5, 5 grow to 9, and 9 drop to 0. The
    // order matters, since 9 only grows the object after the first step.
    for (const Case& c : {Case{"shrink", 5}, Case{"grow", 9}, Case{"to zero", 0}}) {
        SCOPED_TRACE(c.what);
        auto truncated = run(sb_->truncate_to(ino, c.size));
        ASSERT_TRUE(truncated) << truncated.error().to_string();
        expect_kept("notes.md", c.size);
    }
    EXPECT_EQ(head("notes.md").object_metadata.at("orvek-mode"), "100600");
}

TEST_F(SuperblockOnTheStore, AnAttributeChangeKeepsTheContentType) {
    put_foreign("plan.md", "the plan");
    auto found = run(sb_->lookup(1, "plan.md"));
    ASSERT_TRUE(found) << found.error().to_string();
    // Only the mode is passed; the octal number 0100640 must come back as the text 100640, with
    // the 8 bytes of the body unchanged.
    auto changed = run(sb_->setattr(found->ino(), std::nullopt, std::nullopt, 0100640, std::nullopt, std::nullopt));
    ASSERT_TRUE(changed) << changed.error().to_string();
    expect_kept("plan.md", 8);
    EXPECT_EQ(head("plan.md").object_metadata.at("orvek-mode"), "100640");
}

}  // namespace
