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

asio::awaitable<std::optional<Bytes>> S3Filesystem::download_target_body(metablock::Lookup lookup) {
    if (!lookup.location || !agent_preamble->is_target(lookup.location->full_key().as_str())) co_return std::nullopt;
    auto id = object_id_of(lookup);
    const auto size = lookup.stat().size;
    if (!id || size > kMaxOverlaidDownload) co_return std::nullopt;
    auto reader = prefetcher.prefetch(lookup.location->bucket_name(), *id, size);
    orvek_base::BytesMut body;
    while (body.size() < size) {
        auto piece = co_await reader.read(body.size(), static_cast<std::size_t>(size - body.size()));
        if (!piece) co_return std::nullopt;
        auto bytes = std::move(*piece).into_bytes();
        if (!bytes || bytes->empty()) co_return std::nullopt;
        body.append(bytes->span());
    }
    co_return std::optional<Bytes>(std::move(body).freeze());
}

asio::awaitable<std::optional<std::uint64_t>> S3Filesystem::open_preamble_read(std::uint64_t ino) {
    if (!agent_preamble) co_return std::nullopt;
    auto lookup = co_await metablock->getattr(ino, false);
    if (!lookup) co_return std::nullopt;
    // The reported size always includes the block, so an uncached target is overlaid too.
    auto body = co_await agent_preamble_body(*lookup);
    if (!body) body = co_await download_target_body(std::move(*lookup));
    if (!body) co_return std::nullopt;
    auto composed = agent_preamble->compose(body->span());
    const auto fh = co_await register_synthetic_read(ino, std::move(composed));
    ORVEK_DEBUG(kTarget, "agent-preamble overlay read handle created", {{"fh", fh}, {"ino", ino}});
    co_return fh;
}

asio::awaitable<std::optional<Opened>> S3Filesystem::try_preamble_read_open(std::uint64_t ino) {
    auto fh = co_await open_preamble_read(ino);
    if (!fh) co_return std::nullopt;
    co_return Opened{*fh, 0, std::nullopt};
}

asio::awaitable<std::optional<Opened>> S3Filesystem::try_preamble_write_open(std::uint64_t ino) {
    auto fh = co_await open_preamble_write(ino);
    if (!fh) co_return std::nullopt;
    co_return Opened{*fh, 0, std::nullopt};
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
