// The preamble overlay of agent instruction files: reads of a target show the block in front
// of the stored content; a rewrite of a target is collected in memory and stored without a
// leading block through the ordinary write path; a file renamed onto a target name loses a
// leading block first.

#include <fcntl.h>

#include <fmt/format.h>

#include "fs/fs_util.hpp"
#include "fs/records.hpp"
#include "orvek_fs/agent_preamble/agent_preamble.hpp"
#include "orvek_fs/fs/filesystem.hpp"
#include "orvek_fs/object_cache/object_cache.hpp"

namespace orvek_fs::fs {

namespace asio = boost::asio;
using detail::kTarget;
using orvek_base::Bytes;

namespace {
// The full key of a sibling named `name` of the object at `full_key`.
std::string sibling_key(std::string_view full_key, std::string_view name) {
    const auto slash = full_key.rfind('/');
    if (slash == std::string_view::npos) return std::string(name);
    return fmt::format("{}/{}", full_key.substr(0, slash), name);
}

}  // namespace

asio::awaitable<std::optional<orvek_base::File>> S3Filesystem::open_validated_local(ObjectId id, std::uint64_t size) {
    if (!object_cache) co_return std::nullopt;
    auto file = co_await object_cache->open_local(id);
    if (!file) co_return std::nullopt;
    auto len = file->size();
    if (!len) {
        ORVEK_WARN(kTarget, "local entry stat failed; ignoring it",
                   {{"key", id.key()}, {"e", orvek_base::log::Display{len.error().message()}}});
        co_return std::nullopt;
    }
    if (*len != size) {
        ORVEK_WARN(kTarget, "local entry is not the object's length; ignoring it",
                   {{"key", id.key()}, {"len", *len}, {"expected", size}});
        co_return std::nullopt;
    }
    co_return std::move(file);
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>> S3Filesystem::agent_preamble_body(metablock::Lookup lookup) {
    if (!agent_preamble || !lookup.location) co_return std::nullopt;
    if (!agent_preamble->is_target(lookup.location->full_key().as_str())) co_return std::nullopt;
    auto id = object_id_of(lookup);
    if (!id) co_return std::nullopt;
    auto file = co_await open_validated_local(*id, lookup.stat().size);
    if (!file) co_return std::nullopt;
    auto shared = std::make_shared<orvek_base::File>(std::move(*file));
    const auto size = lookup.stat().size;
    auto read_whole = [shared, size]() -> std::optional<std::vector<std::uint8_t>> {
        std::vector<std::uint8_t> out(size);
        if (!shared->read_exact_at(out, 0)) return std::nullopt;
        return out;
    };
    auto body = co_await run_blocking(std::move(read_whole));
    co_return body;
}

asio::awaitable<std::optional<std::uint64_t>> S3Filesystem::open_preamble_read(std::uint64_t ino) {
    if (!agent_preamble) co_return std::nullopt;
    auto lookup = co_await metablock->getattr(ino, false);
    if (!lookup) co_return std::nullopt;
    auto body = co_await agent_preamble_body(std::move(*lookup));
    if (!body) co_return std::nullopt;
    const auto fh = co_await register_synthetic_read(ino, agent_preamble->compose(*body));
    ORVEK_DEBUG(kTarget, "agent-preamble overlay read handle created", {{"fh", fh}, {"ino", ino}});
    co_return fh;
}

asio::awaitable<void> S3Filesystem::strip_before_rename(std::uint64_t parent, std::string name,
                                                        std::string new_name) {
    auto entry = co_await lookup(parent, std::move(name));
    if (!entry) co_return;
    const auto ino = entry->attr.ino;
    auto source = co_await metablock->getattr(ino, false);
    if (source && source->location && agent_preamble->is_target(sibling_key(source->location->full_key().as_str(), new_name))) {
        if (auto stripped = co_await strip_target_in_place(ino, 0); !stripped)
            ORVEK_WARN(kTarget, "pre-rename preamble strip failed",
                       {{"error", orvek_base::log::Display{stripped.error().to_string()}}});
    }
    co_await metablock->forget(ino, 1);
}

}  // namespace orvek_fs::fs
