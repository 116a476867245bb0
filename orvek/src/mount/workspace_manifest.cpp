/*
 * Lists the objects under an agent's memory paths and turns them into JSON Lines text. for_args
 * picks bucket and prefixes, generate walks the pages of each prefix through list_entries, and
 * generate_jsonl feeds that listing to render, which calls manifest_json per entry. Writing the
 * text to disk is a separate step left to the caller.
 */
#include "mount/workspace_manifest.hpp"

#include <nlohmann/json.hpp>

#include "mount/cli.hpp"
#include "common/cmd_util.hpp"
#include "common/io_util.hpp"
#include "common/path_util.hpp"

namespace orvek::workspace {

namespace oc = orvek_client::object_client;
using orvek_base::ErrorPtr;

std::vector<std::string> warmed_paths_for_agent(std::string_view agent) {
    if (agent == "codex") return {"AGENTS.md", ".agents/", "MEMORY.md"};
    if (agent == "claude") return {"CLAUDE.md", ".claude/"};
    if (agent == "cursor") return {".cursorrules", ".cursor/", "AGENTS.md"};
    // No path here is a prefix of another, so listing them in turn does not yield the same key
    // twice.
    return {"CLAUDE.md", ".claude/", "AGENTS.md", ".agents/", "MEMORY.md", ".cursorrules", ".cursor/"};
}

std::expected<std::string, ErrorPtr> manifest_json(const ManifestEntry& e) {
    // ordered_json keeps the insertion order; the plain json type would sort the keys by name.
    nlohmann::ordered_json j;
    j["key"] = e.key;
    j["size"] = e.size;
    if (e.etag) j["etag"] = *e.etag;
    if (e.priority) j["priority"] = *e.priority;
    try {
        // An indent of -1 keeps the object on one line, and line breaks inside a key are escaped,
        // so one entry is one line. The strict handler throws on a key that is not valid UTF-8,
        // which the catch turns into an error.
        return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& ex) {
        return std::unexpected(cmd_util::message_error(
            std::string("failed to read manifest: failed to serialize manifest entry: ") + ex.what()));
    }
}

WorkspaceManifestGenerator WorkspaceManifestGenerator::for_args(std::shared_ptr<oc::ObjectClient> client,
                                                                const cli::CliArgs& args) {
    return WorkspaceManifestGenerator(std::move(client), args.s3_path().bucket.as_str(),
                                      warmed_paths_for_agent(args.agent.value_or("auto")));
}

namespace {

// Parameters are taken by value because the coroutine may run after the caller's objects are gone;
// references would dangle.
boost::asio::awaitable<std::expected<std::vector<ManifestEntry>, ErrorPtr>> list_entries(
    std::shared_ptr<oc::ObjectClient> client, std::string bucket, std::vector<std::string> prefixes) {
    std::vector<ManifestEntry> entries;
    for (const auto& prefix : prefixes) {
        std::optional<std::string> token;
        // The first request of each prefix carries no token, so every prefix is asked for at least
        // once, and the loop goes on while a page names a next one.
        do {
            auto page = co_await client->list_objects(bucket, token, "", 1000, prefix);
            if (!page)
                co_return std::unexpected(
                    cmd_util::message_error("failed to list objects: " + orvek_base::chain_string(page.error())));
            for (auto& o : page->objects) entries.push_back(ManifestEntry{std::move(o.key), o.size, std::move(o.etag), {}});
            token = std::move(page->next_continuation_token);
        } while (token);
    }
    co_return entries;
}

boost::asio::awaitable<std::expected<std::string, ErrorPtr>> render(
    boost::asio::awaitable<std::expected<std::vector<ManifestEntry>, ErrorPtr>> listing) {
    // An awaitable can only be moved, and the listing runs when it is awaited here.
    auto entries = co_await std::move(listing);
    if (!entries) co_return std::unexpected(entries.error());
    std::string text;
    for (const auto& e : *entries) {
        auto line = manifest_json(e);
        // One entry that cannot be serialized drops the whole text, so no partial manifest is
        // returned.
        if (!line) co_return std::unexpected(line.error());
        text += *line;
        text += '\n';
    }
    co_return text;
}

}  // namespace

boost::asio::awaitable<std::expected<std::vector<ManifestEntry>, ErrorPtr>> WorkspaceManifestGenerator::generate() const {
    // Not a coroutine itself: the members are copied during this call, so the generator may be
    // destroyed before the result is awaited.
    return list_entries(client_, bucket_, prefixes_);
}

boost::asio::awaitable<std::expected<std::string, ErrorPtr>> WorkspaceManifestGenerator::generate_jsonl() const {
    return render(generate());
}

std::expected<void, ErrorPtr> write_manifest(const std::filesystem::path& out_path, std::string_view text) {
    if (auto r = io_util::write_file(out_path, text); !r)
        return std::unexpected(io_util::io_context(
            "failed to write manifest to " + path_util::display(out_path), r.error()));
    return {};
}

}  // namespace orvek::workspace
