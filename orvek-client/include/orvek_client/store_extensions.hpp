#pragma once
// What the store offers of its extensions: server-side rename, object annotations, advisory
// locks and listings with user metadata. A store without one should answer "NotImplemented",
// but plain S3 servers ignore a header or query parameter they do not know and do something
// else: a rename becomes an upload of an empty body over the destination, an annotation
// request reads, overwrites or deletes the object itself, a lock request is an upload of its
// body, and a listing comes without metadata. So the endpoint pool sends an extension's
// requests only to a store that proved it offers the extension, by probes that cannot harm
// data (MultiEndpointS3Client::probe_extensions); without that proof the operation answers as
// the store's "NotImplemented" would, and nothing is sent.
//
// The probes work on keys of the mount's own under its ".orvek-lostfound/" prefix and prove
// each extension by its effect: a probe object renamed must be gone from its key and its bytes
// at the destination (a plain server stores an empty object there and keeps the source); a
// note put on a second probe object must come back in the object's annotation list; that
// object, with one metadata entry, must be listed with it; a lock release must get the lock
// answer. Then the probe objects are deleted (those the store keeps are named in a warning).
// A read-only mount sends no probe that writes: it lists its prefix with metadata and counts
// the other extensions as lacking. A store that says it lacks one (any 501 or
// "NotImplemented") lacks it; a probe that gets no answer, a failing one, a refusal of the
// caller (credentials, clock, a policy), or that runs past its time-out decides nothing: the
// extension stays unknown, counts as lacking for now, and is probed again before a request
// that needs it once a hold-off has passed: a short one after a failure or no answer, a
// longer one after a refusal. Requests that need an extension while its probe runs wait for
// that probe's answer.
//
// Thread-safety: values only; the pool keeps the shared state.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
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

// The one rule for a store that says it lacks an extension: any 501, and the code
// "NotImplemented" with any status.
bool says_not_implemented(std::optional<std::int32_t> status, std::string_view code) noexcept;
// A refusal of the caller rather than of the request (credentials, clock, a policy on the
// key): 401, 403, and the codes of such refusals with any status.
bool refuses_the_caller(std::optional<std::int32_t> status, std::string_view code) noexcept;

// Where the probes run: the mount's bucket and prefix, and whether they may write.
struct ProbeSite {
    std::string bucket;
    std::string prefix;  // the mount prefix: empty or ending in "/"
    bool may_write = true;
};

// What is known of each extension, in the order of Extension.
using Offers = std::array<Offer, kAll.size()>;

}  // namespace orvek_client::store_extensions
