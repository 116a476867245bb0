// TEMPORARY: stands in for preamble.cpp until the object cache and the agent preamble land.
#include "fs/fs_util.hpp"
#include "fs/records.hpp"
#include "orvek_fs/fs/filesystem.hpp"
namespace orvek_fs::fs {
namespace asio = boost::asio;
asio::awaitable<std::optional<orvek_base::File>> S3Filesystem::open_validated_local(ObjectId, std::uint64_t) { co_return std::nullopt; }
asio::awaitable<std::optional<std::vector<std::uint8_t>>> S3Filesystem::agent_preamble_body(metablock::Lookup) { co_return std::nullopt; }
asio::awaitable<std::optional<std::uint64_t>> S3Filesystem::open_preamble_read(std::uint64_t) { co_return std::nullopt; }
asio::awaitable<void> S3Filesystem::strip_before_rename(std::uint64_t, std::string, std::string) { co_return; }
}
