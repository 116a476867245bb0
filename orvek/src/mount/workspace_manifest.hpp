#pragma once
// Agent memory paths and the starter workspace manifest. A coding agent keeps its instructions
// and memory in a few well-known files and directories at the root of its workspace; the mount
// warms them into the local cache, and `--generate-workspace-manifest` lists the objects under
// them into a JSON Lines manifest ({"key":...,"size":...,"etag":...} per line) that the warm-up
// can later be given.
//
// The generator lists through any object client; it keeps no state between calls, and the
// task it returns owns copies of everything it needs.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvek_base/error.hpp"
#include "orvek_client/object_client.hpp"

namespace orvek::cli {
struct CliArgs;
}

namespace orvek::workspace {

// Key prefixes from the bucket's root, by agent word ("codex", "claude", "cursor"; any other
// word, "auto" included, gives all of them).
std::vector<std::string> warmed_paths_for_agent(std::string_view agent);

struct ManifestEntry {
    std::string key;
    std::uint64_t size = 0;
    std::optional<std::string> etag;
    std::optional<std::uint8_t> priority;
    friend bool operator==(const ManifestEntry&, const ManifestEntry&) = default;
};

// One compact JSON object with "key", "size", then "etag" and "priority" when present.
std::expected<std::string, orvek_base::ErrorPtr> manifest_json(const ManifestEntry& entry);

class WorkspaceManifestGenerator {
public:
    WorkspaceManifestGenerator(std::shared_ptr<orvek_client::object_client::ObjectClient> client, std::string bucket,
                               std::vector<std::string> prefixes)
        : client_(std::move(client)), bucket_(std::move(bucket)), prefixes_(std::move(prefixes)) {}

    // Over the bucket of the mount (its prefix plays no part) and the paths of its agent word.
    static WorkspaceManifestGenerator for_args(std::shared_ptr<orvek_client::object_client::ObjectClient> client,
                                               const cli::CliArgs& args);

    // Every object under each prefix in turn, in listing order; the first listing failure ends it.
    boost::asio::awaitable<std::expected<std::vector<ManifestEntry>, orvek_base::ErrorPtr>> generate() const;
    // The manifest text: one line per entry, each ending in a newline.
    boost::asio::awaitable<std::expected<std::string, orvek_base::ErrorPtr>> generate_jsonl() const;

private:
    std::shared_ptr<orvek_client::object_client::ObjectClient> client_;
    std::string bucket_;
    std::vector<std::string> prefixes_;
};

// Creates or replaces the file; the error names the path.
std::expected<void, orvek_base::ErrorPtr> write_manifest(const std::filesystem::path& out_path, std::string_view text);

}  // namespace orvek::workspace
