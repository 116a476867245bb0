#pragma once
// What the store offers of its extensions: server-side rename, object annotations, advisory
// locks and listings with user metadata. A store without one should answer "NotImplemented",
// but plain S3 servers ignore a header or query parameter they do not know and do something
// else: a rename becomes an upload of an empty body over the destination, an annotation
// request reads, overwrites or deletes the object itself, a lock request is an upload of its
// body, and a listing comes without metadata. So the endpoint pool sends an extension's
// requests only to a store that proved it offers the extension, by probes that cannot harm
// data (MultiEndpointS3Client::probe_extensions); without it the operation answers as the
// store's "NotImplemented" would, and nothing is sent.
//
// The probes work on keys of the mount's own under its ".orvek-lostfound/" prefix: a rename
// whose source does not exist (the extension answers NoSuchKey; a plain server stores an empty
// object, which the probe deletes), and a small object with one metadata entry that is listed
// with metadata, asked for its annotations and given a lock release, then deleted. A
// read-only mount sends no probe that writes: it lists its prefix with metadata and counts
// the other extensions as lacking. A probe that gets no answer, or a failing one, decides
// nothing: the extension stays unknown and is probed again before the first request that
// needs it.
//
// Thread-safety: values only; the pool keeps the shared state.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvek_client::store_extensions {

enum class Extension : std::uint8_t { Rename, Annotations, Locks, MetadataListing };
inline constexpr std::array<Extension, 4> kAll = {Extension::Rename, Extension::Annotations, Extension::Locks,
                                                  Extension::MetadataListing};

enum class Offer : std::uint8_t { Unknown, Offered, Lacking };

// "server-side rename", "annotations", "advisory locks", "listings with metadata".
std::string_view name(Extension e) noexcept;
// What the mount does without the extension, for the log.
std::string_view without(Extension e) noexcept;

// Where the probes run: the mount's bucket and prefix, and whether they may write.
struct ProbeSite {
    std::string bucket;
    std::string prefix;  // the mount prefix: empty or ending in "/"
    bool may_write = true;
};

// What is known of each extension, in the order of Extension.
using Offers = std::array<Offer, kAll.size()>;

}  // namespace orvek_client::store_extensions
