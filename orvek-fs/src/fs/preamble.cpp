// A file renamed onto the name of an agent instruction file loses a leading preamble block
// first (the overlay opens of targets are the open path's, fs/open_annotation_preamble.cpp).

#include <fmt/format.h>

#include "fs/fs_util.hpp"
#include "fs/records.hpp"
#include "orvek_fs/agent_preamble/agent_preamble.hpp"
#include "orvek_fs/fs/filesystem.hpp"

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
