/*
 * Gives the debug text of an open mode and the Metablock methods that need no state: create
 * forwards to create_owned, and the others finish at once without effect.
 */
#include "orvek_fs/metablock.hpp"

#include "orvek_base/text.hpp"

namespace orvek_fs::metablock {

std::string ReadWriteMode::debug_string() const {
    if (std::holds_alternative<Read>(v)) return "Read";
    if (auto* w = std::get_if<Write>(&v)) return fmt::format("Write {{ is_truncate: {} }}", w->is_truncate);
    if (auto* s = std::get_if<StagedRead>(&v))
        return "StagedRead { staging_path: " + orvek_base::text::quote(s->staging_path.string()) + " }";
    // Whatever is none of the three alternatives tested above ends up here.
    return "EmptyRead";
}

// Creates without naming an owner: the nullopt passed on stands for that.
Task<Lookup> Metablock::create(std::uint64_t dir, std::string name, InodeKind kind, std::uint32_t mode) {
    co_return co_await create_owned(dir, std::move(name), kind, mode, std::nullopt);
}

boost::asio::awaitable<std::optional<std::string>> Metablock::key_aside(std::uint64_t /*ino*/) {
    co_return std::nullopt;
}

boost::asio::awaitable<void> Metablock::storing_own_version(std::uint64_t /*ino*/) { co_return; }

// The hook is dropped, not stored, so this version never calls it.
void Metablock::on_version_moved(std::function<void(std::uint64_t ino)> /*hook*/) {}

boost::asio::awaitable<void> Metablock::settle_extension(orvek_client::store_extensions::Extension /*extension*/) {
    co_return;
}

}  // namespace orvek_fs::metablock
