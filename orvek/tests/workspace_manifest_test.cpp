// Agent memory paths and the workspace manifest, listed through the in-memory object client.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "mount/cli.hpp"
#include "orvek_testing/fake_object_client.hpp"
#include "orvek_testing/run.hpp"
#include "support.hpp"
#include "mount/workspace_manifest.hpp"

namespace orvek::workspace {
namespace {

using orvek_testing::FakeObjectClient;
using orvek_testing::FakeOperation;

// Checks which memory paths each agent word selects and how a manifest generator turns those paths
// into JSON lines. The first test covers the word-to-paths mapping alone; the others use a fixture
// that builds arguments, runs the generator against an in-memory client and hands back the text or
// a flattened error. Objects, page limits and failures are set on that client before a run, and
// its recorded requests are read afterwards. Entry serialization and file writing are also tested
// directly, without a listing.
TEST(AgentMemoryPaths, ByAgentWord) {
    const std::vector<std::string> all = {"CLAUDE.md", ".claude/", "AGENTS.md", ".agents/", "MEMORY.md", ".cursorrules",
                                          ".cursor/"};
    EXPECT_EQ(warmed_paths_for_agent("codex"), (std::vector<std::string>{"AGENTS.md", ".agents/", "MEMORY.md"}));
    EXPECT_EQ(warmed_paths_for_agent("claude"), (std::vector<std::string>{"CLAUDE.md", ".claude/"}));
    EXPECT_EQ(warmed_paths_for_agent("cursor"), (std::vector<std::string>{".cursorrules", ".cursor/", "AGENTS.md"}));
    // Matching is case-sensitive, so "Claude" gets the full list just as an unknown or empty word
    // does.
    for (const char* other : {"auto", "Claude", "", "gemini"}) EXPECT_EQ(warmed_paths_for_agent(other), all) << other;
}

class ManifestTest : public ::testing::Test {
protected:
    // Drives the coroutine to completion on io_ and joins the error chain into one string, so
    // tests can match on both the outer context and the cause.
    std::expected<std::string, std::string> jsonl(const cli::CliArgs& args) {
        auto gen = WorkspaceManifestGenerator::for_args(client_, args);
        auto r = orvek_testing::run(io_, gen.generate_jsonl());
        if (!r) return std::unexpected(orvek_base::chain_string(*r.error()));
        return std::move(*r);
    }
    static cli::CliArgs args(std::string_view bucket, std::optional<std::string> agent) {
        // The parse result is dereferenced unchecked, so pass only a bucket name or URI that
        // parses.
        cli::CliArgs a(*cli::parse_bucket_name_or_s3_uri(bucket), "/mnt");
        a.agent = std::move(agent);
        return a;
    }

    boost::asio::io_context io_;
    std::shared_ptr<FakeObjectClient> client_ = FakeObjectClient::make();
};

TEST_F(ManifestTest, ListsTheAgentPathsFromTheBucketRoot) {
    const auto claude_tag = client_->add_object("CLAUDE.md", "remember");
    client_->add_object(".claude/settings.json", "{}");
    client_->add_object(".claude/deep/a/b.md", "x");
    client_->add_object("AGENTS.md.bak", "old");
    client_->add_object("AGENTS.md/inside", "odd");
    client_->add_object("team/CLAUDE.md", "not at the root");
    client_->add_object("src/main.rs", "fn main() {}");
    client_->add_object("we\"ird\n.md", "-");

    // Builds the expected line in the fixed order key, size, etag. The etag text carries its own
    // quotes, so dump() escapes them inside the JSON string.
    auto line = [&](const std::string& key, int size) {
        return "{\"key\":" + nlohmann::json(key).dump() + ",\"size\":" + std::to_string(size) +
               ",\"etag\":" + nlohmann::json(client_->object(key)->etag.as_str()).dump() + "}\n";
    };
    EXPECT_TRUE(claude_tag.as_str().starts_with("\""));
    auto text = jsonl(args("s3://test-bucket/team/", "claude"));
    ASSERT_TRUE(text) << text.error();
    // The team/ prefix in the URI does not narrow or shift the listing. Lines follow the agent's
    // path order, then key order within a path, so CLAUDE.md precedes .claude/ although "." sorts
    // before "C".
    EXPECT_EQ(*text, line("CLAUDE.md", 8) + line(".claude/deep/a/b.md", 1) + line(".claude/settings.json", 2));

    // A file prefix matches more than the file; every line carries an etag and no priority.
    auto all = jsonl(args("test-bucket", std::nullopt));
    ASSERT_TRUE(all);
    EXPECT_NE(all->find("\"key\":\"AGENTS.md.bak\""), std::string::npos);
    EXPECT_NE(all->find("\"key\":\"AGENTS.md/inside\""), std::string::npos);
    EXPECT_EQ(all->find("team/"), std::string::npos);
    EXPECT_EQ(all->find("priority"), std::string::npos);
    // One listing per path of the agent word, from the bucket root.
    std::vector<std::string> prefixes;
    for (const auto& r : client_->requests_of(FakeOperation::ListObjects)) prefixes.push_back(r.key);
    // The client's request log spans both runs: two paths for claude, then seven when no agent is
    // given.
    EXPECT_EQ(prefixes.size(), 2u + 7u);
    EXPECT_EQ(prefixes[0], "CLAUDE.md");
    EXPECT_EQ(prefixes.back(), ".cursor/");
}

TEST_F(ManifestTest, FollowsContinuationTokens) {
    orvek_testing::FakeObjectClientConfig config;
    config.max_list_page_size = 2;
    // Swap the client before calling jsonl(), which passes the current client_ to the generator.
    client_ = FakeObjectClient::make(config);
    for (int i = 0; i < 5; ++i) client_->add_object(".agents/n" + std::to_string(i), "x");
    // Five keys at two per page need several pages, and an empty page among them must not be taken
    // for the end of the listing.
    client_->insert_empty_pages(1);
    auto text = jsonl(args("test-bucket", "codex"));
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 5);
    for (const auto& r : client_->requests_of(FakeOperation::ListObjects)) {
        EXPECT_EQ(*r.param("max_keys"), "1000");
        // With no delimiter, nested keys come back as objects instead of being grouped under
        // common prefixes.
        EXPECT_EQ(*r.param("delimiter"), "");
    }
}

TEST_F(ManifestTest, EmptyBucketFailuresAndWriting) {
    auto empty = jsonl(args("test-bucket", std::nullopt));
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "");

    // Armed only after the empty run, so the next run's first listing takes the failure. One
    // failed listing fails the whole manifest.
    client_->fail_next(FakeOperation::ListObjects, 1, orvek_client::S3RequestError::internal_text("connection reset"));
    auto failed = jsonl(args("test-bucket", std::nullopt));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("failed to list objects: ")) << failed.error();
    EXPECT_NE(failed.error().find("connection reset"), std::string::npos);

    // A key that is no text cannot be written as JSON.
    auto bad = manifest_json(ManifestEntry{"caf\xe9", 1, "\"e\"", std::nullopt});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(orvek_base::chain_string(*bad.error()).starts_with("failed to read manifest: failed to serialize manifest entry: "));
    // An absent etag is left out entirely, not written as null.
    EXPECT_EQ(*manifest_json(ManifestEntry{"k", 3, std::nullopt, 2}), "{\"key\":\"k\",\"size\":3,\"priority\":2}");

    orvek::testing::TempDir dir;
    ASSERT_TRUE(write_manifest(dir.path() / "m.jsonl", "line\n"));
    EXPECT_EQ(*io_util::read_file(dir.path() / "m.jsonl"), "line\n");
    // Writing again replaces the old content, and empty text still leaves a file behind.
    ASSERT_TRUE(write_manifest(dir.path() / "m.jsonl", ""));
    EXPECT_EQ(*io_util::read_file(dir.path() / "m.jsonl"), "");
    // The parent directory is not created on demand.
    auto r = write_manifest(dir.path() / "missing/m.jsonl", "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(orvek_base::chain_string(*r.error()),
              "failed to write manifest to " + (dir.path() / "missing/m.jsonl").string() +
                  ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace orvek::workspace
