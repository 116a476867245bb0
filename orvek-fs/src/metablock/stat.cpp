/*
 * Holds the attributes of an inode and carries them to and from S3 object metadata. The for_
 * makers start from a common base with an expiry and one time for all three stamps; the populate_
 * methods then overlay what an object's metadata records, and the _to_metadata methods write it
 * back under the same keys. Times are kept as whole seconds plus nanoseconds that count forwards,
 * also before 1970. Extended attributes share one map with read-only style views of user metadata
 * and tags, which are told apart by name prefix and left out when attributes are written.
 */
#include "orvek_fs/metablock/stat.hpp"

#include <atomic>
#include <cstdlib>
#include <cstdio>

#include "orvek_base/checksums.hpp"
#include "orvek_base/log.hpp"
#include "orvek_base/parse.hpp"
#include "orvek_base/text.hpp"

namespace orvek_fs::metablock {

namespace expiry {

// Aborts on a negative duration or one that would pass the end of the clock's range. The room is
// worked out by subtraction first, because adding and then checking would already have overflowed.
Expiry Expiry::from_now(Duration d) {
    auto now = orvek_base::mono_now();
    auto room = orvek_base::MonoTime::max() - now;
    if (d < Duration::zero() || d > room) {
        std::fputs("internal invariant failure: TTL value should not overflow 64-bit time\n", stderr);
        std::abort();
    }
    return Expiry(now + std::chrono::duration_cast<orvek_base::MonoTime::duration>(d));
}

// Never negative: an expiry that has passed gives zero.
Duration Expiry::remaining_ttl() const {
    auto now = orvek_base::mono_now();
    return now >= at_ ? Duration::zero() : std::chrono::duration_cast<Duration>(at_ - now);
}

std::string Expiry::debug_string() const {
    return fmt::format("Expiry {{ remaining_ns: {} }}", remaining_ttl().count());
}

}  // namespace expiry

namespace stat {

namespace {

constexpr std::int64_t kNanosPerSec = 1'000'000'000;

// Rounds towards negative infinity, where plain division rounds towards zero. With b =
// 1'000'000'000, a = -1 gives 0 by division and -1 here.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::string to_string_i128(__int128 v) {
    if (v == 0) return "0";
    bool neg = v < 0;
    // Negated as an unsigned value, because the lowest __int128 has no positive counterpart and
    // negating it directly would overflow.
    unsigned __int128 u = neg ? ~static_cast<unsigned __int128>(v) + 1 : static_cast<unsigned __int128>(v);
    std::string out;
    while (u != 0) {
        out.push_back(static_cast<char>('0' + static_cast<int>(u % 10)));
        u /= 10;
    }
    if (neg) out.push_back('-');
    // Digits were collected from the last to the first with the sign at the end, so the text is
    // read backwards.
    return {out.rbegin(), out.rend()};
}

// Shared by the whole process, so the warning about unreadable objects is logged once rather than
// per object.
std::atomic<bool> g_warned_unreadable{false};

std::string base64url_of(std::string_view s) { return orvek_base::checksums::base64url_encode(orvek_base::checksums::as_span(s)); }

// Length of base64 without padding, (4n)/3 rounded up: 1 byte gives 2 characters, 2 give 3 and 3
// give 4.
std::uint64_t b64_len(std::uint64_t n) { return (4 * n + 2) / 3; }

}  // namespace

// Flooring keeps nanos_ within 0 to 999'999'999 for times before 1970 too: -1 ns becomes second -1
// with 999'999'999 ns.
UtcDateTime::UtcDateTime(orvek_base::time_fmt::SysNanos t) {
    auto ns = t.time_since_epoch().count();
    secs_ = floor_div(ns, kNanosPerSec);
    nanos_ = static_cast<std::uint32_t>(ns - secs_ * kNanosPerSec);
}

UtcDateTime UtcDateTime::from_unix(std::int64_t seconds, std::uint32_t nanos) {
    UtcDateTime t;
    t.secs_ = seconds;
    // Keeps the field below one second; whole seconds in nanos are dropped, not carried into
    // secs_.
    t.nanos_ = nanos % 1'000'000'000u;
    return t;
}

// Splits a 128-bit count into seconds and nanoseconds, or gives nullopt if the seconds fall
// outside the supported range. The range is checked before narrowing to 64 bits, which could
// otherwise cut off the value.
std::optional<UtcDateTime> UtcDateTime::from_unix_nanos(__int128 nanos) {
    __int128 secs = nanos / kNanosPerSec;
    __int128 rem = nanos % kNanosPerSec;
    // The remainder takes the sign of the dividend, so one second is borrowed to make it positive:
    // -1 ns goes from (0, -1) to (-1, 999'999'999).
    if (rem < 0) {
        secs -= 1;
        rem += kNanosPerSec;
    }
    if (secs < kMinSeconds || secs > kMaxSeconds) return std::nullopt;
    return from_unix(static_cast<std::int64_t>(secs), static_cast<std::uint32_t>(rem));
}

// The sign is written apart from the year so that the padding covers the digits alone: year -5
// prints as "-0005".
std::string UtcDateTime::to_rfc3339() const {
    auto c = orvek_base::time_fmt::civil_from_unix(secs_, nanos_);
    return fmt::format("{}{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", c.year < 0 ? "-" : "", c.year < 0 ? -c.year : c.year,
                       c.month, c.day, c.hour, c.minute, c.second, c.nanos);
}

std::string_view as_str(InodeKind kind) noexcept {
    switch (kind) {
        case InodeKind::File: return "file";
        case InodeKind::Directory: return "directory";
        case InodeKind::Symlink: return "symlink";
        case InodeKind::Fifo: return "fifo";
        case InodeKind::Socket: return "socket";
    }
    return "file";
}

mode_t file_type_bits(InodeKind kind) noexcept {
    switch (kind) {
        case InodeKind::File: return S_IFREG;
        case InodeKind::Directory: return S_IFDIR;
        case InodeKind::Symlink: return S_IFLNK;
        case InodeKind::Fifo: return S_IFIFO;
        case InodeKind::Socket: return S_IFSOCK;
    }
    return S_IFREG;
}

std::vector<std::pair<std::string, std::string>> Owner::metadata() const {
    return {{std::string(kUidKey), std::to_string(uid)}, {std::string(kGidKey), std::to_string(gid)}};
}

// Storage classes other than the two archive ones, or none given, are readable. An archived object
// is readable only while a completed restore has not yet expired, so the answer depends on the
// time of the call.
bool is_readable(const std::optional<std::string>& storage_class, const std::optional<RestoreStatus>& restore_status) {
    if (!storage_class || (*storage_class != "GLACIER" && *storage_class != "DEEP_ARCHIVE")) return true;
    bool restored = restore_status && restore_status->kind == RestoreStatus::Kind::Restored &&
                    restore_status->expiry > orvek_base::wall_now();
    return restored;
}

namespace {
// Sets the expiry and the three times; other fields keep their InodeStat defaults until a maker
// changes them.
InodeStat base_stat(UtcDateTime time, Duration validity) {
    InodeStat s;
    s.expiry = Expiry::from_now(validity);
    s.mtime = s.ctime = s.atime = time;
    return s;
}
}  // namespace

InodeStat InodeStat::for_file(std::uint64_t size, UtcDateTime time, std::optional<std::string> etag,
                              std::optional<std::string> storage_class, std::optional<RestoreStatus> restore_status,
                              Duration validity) {
    InodeStat s = base_stat(time, validity);
    s.size = size;
    s.etag = std::move(etag);
    s.is_readable = stat::is_readable(storage_class, restore_status);
    // exchange returns the previous value, so among concurrent callers just one sees false and
    // logs. The readability test stands first so that readable files don't use up the flag.
    if (!s.is_readable && !g_warned_unreadable.exchange(true)) {
        ORVEK_WARN("orvek_fs::metablock::stat",
                   "objects in the GLACIER and DEEP_ARCHIVE storage classes are only accessible if restored");
    }
    return s;
}

InodeStat InodeStat::for_directory(UtcDateTime time, Duration validity) { return base_stat(time, validity); }

InodeStat InodeStat::for_symlink(std::uint64_t size, UtcDateTime time, Duration validity) {
    InodeStat s = base_stat(time, validity);
    s.size = size;
    return s;
}

InodeStat InodeStat::for_special(std::uint32_t mode, UtcDateTime time, Duration validity) {
    InodeStat s = base_stat(time, validity);
    // Keeps the permission, set-id and sticky bits and drops the file type: 0140755 becomes 0755.
    s.mode = mode & 07777;
    return s;
}

// Adds a fixed base, a fixed amount per attribute that is set, and the encoded length of each
// xattr. One xattr with a 9-byte name and a 5-byte value adds 6 + 12 + 7 = 25, so with nothing
// else set the total is 87.
std::uint64_t InodeStat::estimated_s3_metadata_size() const {
    std::uint64_t total = 62;
    if (mode) total += 16;
    if (mode_explicit) total += 20;
    if (uid) total += 19;
    if (gid) total += 19;
    for (const auto& [name, value] : xattrs) total += 6 + b64_len(name.size()) + b64_len(value.size());
    return total;
}

// A missing key leaves its field as it was, while a key whose value does not parse clears the
// field. Empty metadata only clears mode_explicit.
void InodeStat::populate_permissions_from_metadata(const Metadata& metadata) {
    if (metadata.empty()) {
        mode_explicit = false;
        return;
    }
    auto find = [&](std::string_view key) -> const std::string* {
        auto it = metadata.find(std::string(key));
        return it == metadata.end() ? nullptr : &it->second;
    };
    auto opt = [](auto parsed) -> std::optional<std::uint32_t> {
        if (!parsed) return std::nullopt;
        return *parsed;
    };
    // Read in base 8, matching the octal text of permissions_to_metadata: "644" becomes 0644.
    if (auto* v = find(kModeKey)) mode = opt(orvek_base::parse::parse_u32(*v, 8));
    // The presence of the key is what counts; its value is not looked at.
    mode_explicit = find(kModeExplicitKey) != nullptr;
    if (auto* v = find(kUidKey)) uid = opt(orvek_base::parse::parse_u32(*v));
    if (auto* v = find(kGidKey)) gid = opt(orvek_base::parse::parse_u32(*v));
}

// A time that is missing, unparsable or out of range leaves the field at its earlier value. ctime
// is not recorded, so it is not touched.
void InodeStat::populate_times_from_metadata(const Metadata& metadata) {
    if (metadata.empty()) return;
    auto apply = [&](std::string_view key, UtcDateTime& field) {
        auto it = metadata.find(std::string(key));
        if (it == metadata.end()) return;
        auto ns = orvek_base::parse::parse_i128(it->second);
        if (!ns) return;
        if (auto t = UtcDateTime::from_unix_nanos(*ns)) field = *t;
    };
    apply(kMtimeKey, mtime);
    apply(kAtimeKey, atime);
}

// The reverse of xattrs_to_metadata: name and value are both base64url-decoded. An entry that
// fails to decode, or whose name is not UTF-8, is skipped and the rest still load.
void InodeStat::populate_xattrs_from_metadata(const Metadata& metadata) {
    for (const auto& [key, value] : metadata) {
        if (key.size() < kXattrPrefix.size() || !key.starts_with(kXattrPrefix)) continue;
        auto name = orvek_base::checksums::base64url_decode(std::string_view(key).substr(kXattrPrefix.size()));
        auto val = orvek_base::checksums::base64url_decode(value);
        if (!name || !val) continue;
        std::string name_text(name->begin(), name->end());
        if (!orvek_base::text::is_valid_utf8(name_text)) continue;
        xattrs.insert_or_assign(std::move(name_text), std::move(*val));
    }
}

// Exposes the object's own user metadata and tags as xattrs under two view prefixes. Keys are
// lowercased, so keys that differ only in case fall together and the later one in map order wins.
void InodeStat::populate_s3_user_attrs(const std::optional<Metadata>& user_metadata,
                                       const std::optional<Metadata>& tags) {
    static constexpr std::string_view kAmzMeta = "x-amz-meta-";
    if (user_metadata) {
        for (const auto& [key, value] : *user_metadata) {
            std::string lower = orvek_base::text::to_lower_ascii(key);
            std::string_view rest = lower;
            if (rest.size() >= kAmzMeta.size() && rest.starts_with(kAmzMeta)) rest.remove_prefix(kAmzMeta.size());
            // These keys hold encoded xattrs, which populate_xattrs_from_metadata handles under
            // their real names.
            if (rest.starts_with(kXattrPrefix)) continue;
            xattrs.insert_or_assign(std::string(kS3MetaView) + std::string(rest), XattrValue(value.begin(), value.end()));
        }
    }
    if (tags) {
        for (const auto& [key, value] : *tags) {
            xattrs.insert_or_assign(std::string(kS3TagsView) + orvek_base::text::to_lower_ascii(key),
                                    XattrValue(value.begin(), value.end()));
        }
    }
}

// Unset fields write no key, so reading the result back leaves those fields unchanged.
Metadata InodeStat::permissions_to_metadata() const {
    Metadata out;
    if (mode) out.emplace(kModeKey, fmt::format("{:o}", *mode));
    if (mode_explicit) out.emplace(kModeExplicitKey, "1");
    if (uid) out.emplace(kUidKey, std::to_string(*uid));
    if (gid) out.emplace(kGidKey, std::to_string(*gid));
    return out;
}

Metadata InodeStat::times_to_metadata() const {
    return {{std::string(kMtimeKey), to_string_i128(mtime.unix_nanos())},
            {std::string(kAtimeKey), to_string_i128(atime.unix_nanos())}};
}

// Tells whether a metadata key belongs to this code's own attributes, ignoring ASCII case.
// other_metadata relies on it to keep such keys out of what it returns.
bool is_attribute_key(std::string_view key) {
    static constexpr std::string_view kKeys[] = {kModeKey,  kModeExplicitKey, kUidKey,           kGidKey,
                                                 kMtimeKey, kAtimeKey,        kTypeKey,          kSymlinkTargetKey,
                                                 kSymlinkSizeKey};
    const std::string lower = orvek_base::text::to_lower_ascii(key);
    if (lower.starts_with(kXattrPrefix)) return true;
    for (auto k : kKeys)
        if (lower == k) return true;
    return false;
}

// Recovers the object's remaining user metadata from the view entries, with the view prefix
// removed.
Metadata InodeStat::other_metadata() const {
    Metadata out;
    // The map is sorted by name, so the entries with this prefix are neighbours: start at the
    // first and stop at the first that lacks it.
    for (auto it = xattrs.lower_bound(std::string(kS3MetaView)); it != xattrs.end() && it->first.starts_with(kS3MetaView);
         ++it) {
        const std::string key = it->first.substr(kS3MetaView.size());
        if (key.empty() || is_attribute_key(key)) continue;
        out.emplace(key, std::string(it->second.begin(), it->second.end()));
    }
    return out;
}

// Encodes the name as well as the value, since xattr values may hold arbitrary bytes and metadata
// carries text.
Metadata InodeStat::xattrs_to_metadata() const {
    Metadata out;
    for (const auto& [name, value] : xattrs) {
        // Views of the object's own user metadata and tags: written back, they would turn
        // other clients' keys into attributes.
        if (name.starts_with(kS3MetaView) || name.starts_with(kS3TagsView)) continue;
        out.emplace(std::string(kXattrPrefix) + base64url_of(name),
                    orvek_base::checksums::base64url_encode(orvek_base::checksums::ByteSpan(value)));
    }
    return out;
}

}  // namespace stat
}  // namespace orvek_fs::metablock

fmt::format_context::iterator fmt::formatter<orvek_fs::metablock::stat::InodeKind>::format(
    orvek_fs::metablock::stat::InodeKind k, fmt::format_context& ctx) const {
    // Indexed by the enumerator's value, so the names must keep the order of InodeKind. They are
    // capitalised, unlike those of as_str.
    static constexpr const char* kNames[] = {"File", "Directory", "Symlink", "Fifo", "Socket"};
    return fmt::format_to(ctx.out(), "{}", kNames[static_cast<int>(k)]);
}

fmt::format_context::iterator fmt::formatter<orvek_fs::metablock::stat::InodeStat>::format(
    const orvek_fs::metablock::stat::InodeStat& s, fmt::format_context& ctx) const {
    using orvek_base::text::quote;
    // Formats an optional number, in octal with a leading 0 for the mode, so 0644 prints as 0644
    // and not as 420.
    auto opt = [](const std::optional<std::uint32_t>& v, bool octal) {
        return orvek_base::text::optional_form(
            v, [octal](std::uint32_t n) { return octal ? fmt::format("{:#o}", n) : fmt::format("{}", n); });
    };
    std::string xattrs;
    for (const auto& [name, value] : s.xattrs) {
        if (!xattrs.empty()) xattrs += ", ";
        xattrs += quote(name) + ": " +
                  quote(std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
    }
    return fmt::format_to(ctx.out(),
                          "InodeStat {{ expiry: {}, size: {}, mtime: {}, ctime: {}, atime: {}, etag: {}, is_readable: "
                          "{}, xattrs: {{{}}}, mode: {}, mode_explicit: {}, uid: {}, gid: {}, overlay_extra: {} }}",
                          s.expiry, s.size, s.mtime, s.ctime, s.atime,
                          orvek_base::text::quote_optional(s.etag), s.is_readable, xattrs,
                          opt(s.mode, true), s.mode_explicit, opt(s.uid, false), opt(s.gid, false), s.overlay_extra);
}
