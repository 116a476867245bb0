#pragma once
// The workspace manifest: a UTF-8 JSON Lines file naming the objects to warm up, one per line:
//
//   {"key":"notes/plan.md","size":1234,"etag":"\"abc\"","priority":2}
//
// "key" (string) and "size" (unsigned integer) are required; "etag" (string or null) and
// "priority" (0 to 255 or null; 0 Low, 1 Medium, 2 High, 3 and above Critical; default
// Medium) are optional; other members are ignored. An array of exactly the four values in
// that order is read as the same entry. Empty lines are skipped; CRLF line ends are accepted.
//
// ManifestFileSource reads the file whole, skips invalid lines with a warning naming the
// line and its number, and yields the entries highest priority first (stable).
// Thread safety: see source.hpp; the parsing functions are pure.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "orvek_fs/hydration/source.hpp"

namespace orvek_fs::hydration {

struct ManifestEntry {
    std::string key;
    std::uint64_t size = 0;
    std::optional<std::string> etag;
    std::optional<std::uint8_t> priority;

    friend bool operator==(const ManifestEntry&, const ManifestEntry&) = default;
};

// Absent: Medium.
HydrationPriority priority_of(std::optional<std::uint8_t> priority) noexcept;

// One line, already trimmed; the error says what is wrong with it.
std::expected<ManifestEntry, std::string> parse_manifest_line(std::string_view line);

struct ManifestLineError {
    // 1-based number of the line in the file.
    std::size_t line_number = 0;
    // The line, trimmed.
    std::string line;
    std::string error;
};

struct ParsedManifest {
    // In file order.
    std::vector<ManifestEntry> entries;
    std::vector<ManifestLineError> errors;
};
ParsedManifest parse_manifest(std::string_view text);

// The line the manifest writer produces: one compact object, members in the order key, size,
// etag, priority (the last two only when present), followed by LF.
std::string format_manifest_line(const ManifestEntry& entry);

class ManifestFileSource final : public HydrationSource {
public:
    // The file is read on `blocking`, the pool for blocking work.
    ManifestFileSource(std::filesystem::path path, boost::asio::thread_pool::executor_type blocking);

    boost::asio::awaitable<std::expected<std::unique_ptr<HydrationStream>, HydrationError>> get_objects_to_hydrate()
        override;
    std::string_view name() const override { return "manifest"; }

private:
    std::filesystem::path path_;
    boost::asio::thread_pool::executor_type blocking_;
};

}  // namespace orvek_fs::hydration
