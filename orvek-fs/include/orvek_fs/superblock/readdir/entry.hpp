#pragma once
// One entry of a directory listing: a subdirectory (common prefix) or an object from the
// store, a child that exists only locally, or a name as this mount's own change left it in
// the store.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "orvek_client/object_client.hpp"
#include "orvek_fs/superblock/inode.hpp"

namespace orvek_fs::superblock::readdir {

namespace oc = orvek_client::object_client;

enum class ReaddirEntryKind : std::uint8_t { RemoteObject = 0, RemotePrefix = 1, LocalInode = 2, Known = 3 };

struct ReaddirEntry {
    struct RemoteObject {
        std::string name;      // the key without the listed prefix
        std::string full_key;  // the whole object key
        std::uint64_t size = 0;
        oc::DateTime last_modified{};
        std::optional<std::string> storage_class;
        std::optional<oc::RestoreStatus> restore_status;
        std::string etag;
        std::optional<oc::Metadata> user_metadata;
        std::optional<oc::Metadata> user_tags;
    };
    struct RemotePrefix {
        std::string name;
    };
    struct LocalInode {
        LookedUpInode lookup;
    };
    // What the store holds under the name after a change this mount made there.
    struct Known {
        std::string name;
        RemoteLookup remote;
    };

    // Alternatives in the order of ReaddirEntryKind.
    std::variant<RemoteObject, RemotePrefix, LocalInode, Known> v;

    ReaddirEntryKind kind() const noexcept { return static_cast<ReaddirEntryKind>(v.index()); }
    // The listed name; for a local entry the last component of its key.
    std::string_view name() const noexcept;
    // For log records: "directory 'a'", "file 'a' (full key \"p/a\")", "local file 'a'",
    // "known file 'a'".
    std::string description() const;
    // The bytes the entry's text and maps take beyond the record itself, estimated: what the
    // memory bounds of the listing cache and the known directories count.
    std::size_t heap_bytes() const;
};

// Estimates of what records take in memory: per node of a tree or hash container its links and
// the allocator's header, and text longer than a string keeps in itself (15 bytes here) on the
// heap. Sizes, not capacities: a copy of a record weighs what the record did.
inline constexpr std::size_t kNodeBytes = 48;
inline std::size_t heap_bytes_of(std::string_view s) noexcept { return s.size() > 15 ? s.size() + 1 : 0; }

}  // namespace orvek_fs::superblock::readdir
