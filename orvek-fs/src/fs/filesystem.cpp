// The filesystem record: construction, handle numbering, kernel attributes, the guards of
// reserved names and synthetic inodes, and forget.

#include "orvek_fs/fs/filesystem.hpp"

#include <algorithm>
#include <climits>
#include <limits>

#include <fmt/format.h>

#include "orvek_fs/annotation_ns.hpp"
#include "fs/fs_util.hpp"
#include "fs/records.hpp"
#include "orvek_base/parse.hpp"
#include "orvek_base/text.hpp"
#include "orvek_fs/logging.hpp"
#include "orvek_fs/mem_limiter/mem_limiter.hpp"
#include "orvek_fs/prefetch/error.hpp"
#include "orvek_fs/prefetch/part_stream.hpp"
#include "orvek_fs/superblock/superblock.hpp"
#include "orvek_fs/synthetic.hpp"

namespace orvek_fs::fs {

namespace asio = boost::asio;
using detail::kTarget;
using metablock::InodeKind;

namespace {

// The largest size a signed 64-bit file offset can hold; make_attr clamps to it.
constexpr std::uint64_t kLlongMax = static_cast<std::uint64_t>(LLONG_MAX);
// The lost-and-found prefix without its trailing "/".
constexpr std::string_view kLostFoundName = ".orvek-lostfound";
// Reserved only while a synthetic namespace is attached, whereas the lost-and-found name is
// reserved on every mount.
constexpr std::string_view kSyntheticRootName = ".orvek";

// The switch has no default, so a compiler can warn when a kind is added without a case here. A
// value outside the enumeration falls through to a regular file.
lodex::FileType file_type_of(InodeKind kind) {
    switch (kind) {
    case InodeKind::File: return lodex::FileType::RegularFile;
    case InodeKind::Directory: return lodex::FileType::Directory;
    case InodeKind::Symlink: return lodex::FileType::Symlink;
    case InodeKind::Fifo: return lodex::FileType::NamedPipe;
    case InodeKind::Socket: return lodex::FileType::Socket;
    }
    return lodex::FileType::RegularFile;
}

const char* kind_name(InodeKind kind) {
    switch (kind) {
    case InodeKind::File: return "File";
    case InodeKind::Directory: return "Directory";
    case InodeKind::Symlink: return "Symlink";
    case InodeKind::Fifo: return "Fifo";
    case InodeKind::Socket: return "Socket";
    }
    return "File";
}

// The limiter takes over the page pool and is then handed to the prefetcher, so reads are counted
// against config.mem_limit. The retry budget does not go through the builder; it is set
// separately, before anything is built.
prefetch::Prefetcher build_prefetcher(prefetch::PrefetcherBuilder& builder, const orvek_base::EventLoopGroup& group,
                                      memory::PagedPool pool, const S3FilesystemConfig& config) {
    prefetch::part_stream::set_read_retry_budget(config.io_retry_timeout);
    auto limiter = mem_limiter::MemoryLimiter::make(std::move(pool), config.mem_limit);
    return builder->build(orvek_base::Runtime::from_group(group), std::move(limiter), config.prefetcher_config);
}

// Returns its argument so that the constructor can log the configuration inside its initializer
// list, ahead of the base class's construction.
const S3FilesystemConfig& logged(const S3FilesystemConfig& config) {
    ORVEK_TRACE(kTarget, "new filesystem", {{"config", orvek_base::log::Display{fmt::format("{}", config)}}});
    return config;
}

}  // namespace

// True when the store answered that the key is missing or that the precondition failed, meaning
// the version being read is no longer there. Errors that carry no answer from the service, such as
// a failed connection, give false.
bool detail::version_gone(const prefetch::PrefetchReadError& e) {
    const auto* get = e.get_error();
    if (!get) return false;
    const auto* service = get->service_error();
    return service && (service->kind() == orvek_client::object_client::GetObjectError::NoSuchKey ||
                       service->kind() == orvek_client::object_client::GetObjectError::PreconditionFailed);
}

lodex::WallTime detail::to_wall_time(const metablock::UtcDateTime& t) {
    // The kernel's clock holds ±292 years of nanoseconds; stored times beyond are clamped.
    constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
    // The limit works out at 9223372035 seconds, one less than fits, which leaves room for the
    // nanoseconds added below: 9223372035.999999999 is still under the maximum of about
    // 9223372036.85.
    const auto secs = std::clamp(t.unix_seconds(), -kMaxSeconds, kMaxSeconds);
    return lodex::WallTime(std::chrono::duration_cast<lodex::WallTime::duration>(
        std::chrono::seconds(secs) + std::chrono::nanoseconds(t.subsec_nanos())));
}

// Success says only that the probe ended before the interrupt, not what it found. The metablock
// comes as a shared pointer by value, so it lives as long as the coroutine does.
boost::asio::awaitable<std::expected<void, Error>> detail::extension_settled(
    std::shared_ptr<metablock::Metablock> metablock, orvek_client::store_extensions::Extension extension,
    std::stop_token interrupt) {
    auto settling = metablock->settle_extension(extension);
    if (co_await unless_interrupted(std::move(settling), std::move(interrupt))) co_return std::expected<void, Error>{};
    co_return std::unexpected(
        Error(EINTR, "interrupted while the store's extensions were probed", orvek_base::log::Level::Debug));
}

boost::asio::awaitable<std::expected<void, Error>> detail::upload_settled(std::shared_ptr<metablock::Metablock> metablock,
                                                                          std::uint64_t ino, std::stop_token interrupt) {
    auto waited = co_await unless_interrupted(metablock->wait_for_pending_upload(ino), std::move(interrupt));
    // Two layers are taken apart here: no value at all means the interrupt came first, while a
    // value holding an error is the wait's own failure.
    if (!waited) co_return std::unexpected(upload_interrupted());
    if (!*waited) co_return std::unexpected(Error::from(waited->error()));
    co_return std::expected<void, Error>{};
}

// Builds the shared superblock and the prefetcher, then delegates. cfg and runtime are copied, not
// moved, because build_prefetcher reads them in the same argument list and the order in which
// arguments are evaluated is not fixed.
S3Filesystem::S3Filesystem(orvek_client::object_client::SharedObjectClient client,
                           prefetch::PrefetcherBuilder prefetcher_builder, memory::PagedPool pool,
                           orvek_base::EventLoopGroup runtime, superblock::Superblock superblock,
                           S3FilesystemConfig cfg)
    : S3Filesystem(client, cfg, std::make_shared<superblock::Superblock>(std::move(superblock)),
                   build_prefetcher(prefetcher_builder, runtime, std::move(pool), cfg), runtime,
                   prefetch::part_stream::timer_sleeper()) {}

// Takes the finished parts, the sleeper among them, so a caller can supply its own clock for
// waits. The base is built before runtime_, so runtime.executor() is read before runtime is moved;
// superblock is copied into the base because the body still uses it.
S3Filesystem::S3Filesystem(orvek_client::object_client::SharedObjectClient client, S3FilesystemConfig cfg,
                           std::shared_ptr<superblock::Superblock> superblock, prefetch::Prefetcher prefetcher,
                           orvek_base::EventLoopGroup runtime, std::shared_ptr<prefetch::part_stream::Sleeper> sleeper)
    : S3FilesystemBase(std::move(client), (logged(cfg), cfg), superblock, std::move(prefetcher), runtime.executor(),
                       std::move(sleeper)),
      runtime_(std::move(runtime)) {
    mount_prefix_ = superblock->inner()->prefix().as_str();
    mount_id_ = superblock->inner()->mount_id;
    // What the inode layer knows of whole directories, the listings it keeps and the numbers
    // of forgotten names count against the same budget as reads.
    superblock->inner()->known_dirs.count_in(this->prefetcher.mem_limiter());
    superblock->inner()->dir_listing_cache.count_in(this->prefetcher.mem_limiter());
    superblock->inner()->kept_numbers.count_in(this->prefetcher.mem_limiter());
}

S3Filesystem::~S3Filesystem() = default;

// Attaching the namespace also makes its root name reserved, see reject_reserved_root_name. Like
// the other with_ methods it returns the filesystem, so calls can be chained.
S3Filesystem& S3Filesystem::with_synthetic_namespace(std::shared_ptr<synthetic::SyntheticNamespace> ns) {
    synthetic = std::move(ns);
    return *this;
}

S3Filesystem& S3Filesystem::with_annotation_namespace(std::shared_ptr<annotation_ns::AnnotationNamespace> ns) {
    annotations = std::move(ns);
    return *this;
}

S3Filesystem& S3Filesystem::with_agent_preamble(std::shared_ptr<const agent_preamble::AgentPreamble> preamble) {
    agent_preamble = std::move(preamble);
    return *this;
}

S3Filesystem& S3Filesystem::with_object_cache(std::shared_ptr<object_cache::ObjectCache> cache) {
    set_object_cache(std::move(cache));
    return *this;
}

// Later steps override earlier ones: the configured mode, the stored mode, the shared group, and
// last the fixed mode of links.
std::pair<std::uint32_t, std::uint32_t> S3Filesystem::shown_perm_and_gid(const metablock::InodeStat& stat,
                                                                         InodeKind kind) const {
    std::uint32_t perm = 0;
    // An object that is not readable shows no permissions at all, unless a stored mode replaces
    // this below.
    if (kind == InodeKind::Directory) perm = config.dir_mode;
    else perm = stat.is_readable ? config.file_mode : 0;
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits:
    // 0100644 becomes 0644.
    if (stat.mode) perm = *stat.mode & 07777u;
    std::uint32_t gid = stat.gid.value_or(config.gid);
    if (config.shared_gid) {
        gid = *config.shared_gid;
        // Gives the group the owner's bits, so members of the shared group can do what the owner
        // can: 0640 becomes 0600 | 0060 = 0660, and 0755 becomes 0775. A mode marked as explicit
        // is left as it is.
        if (!stat.mode_explicit) perm = (perm & ~0070u) | ((perm >> 3) & 0070u);
    }
    // A link has no permissions of its own (they are its target's): it shows 0777, as on
    // every Linux filesystem.
    if (kind == InodeKind::Symlink) perm = 0777;
    return {perm, gid};
}

lodex::FileAttr S3Filesystem::make_attr(const metablock::InodeInformation& info) {
    const auto& stat = info.stat;
    const auto [perm, gid] = shown_perm_and_gid(stat, info.kind);
    // Fixed numbers: subdirectories are not counted into a directory's links.
    const std::uint32_t nlink = info.kind == InodeKind::Directory ? 2 : 1;
    const std::uint32_t uid = stat.uid.value_or(config.uid);

    std::uint64_t size = stat.size;
    // A sum that overflows is set to the largest unsigned value, which the next check then brings
    // down to LLONG_MAX instead of letting it wrap to a small size.
    if (__builtin_add_overflow(stat.size, stat.overlay_extra, &size)) size = std::numeric_limits<std::uint64_t>::max();
    if (size > kLlongMax) {
        ORVEK_WARN(kTarget, "attr size exceeds LLONG_MAX; clamping so the kernel does not poison the inode",
                   {{"ino", info.ino}, {"raw_size", size}});
        size = kLlongMax;
    }

    // The exchange stores the new kind and returns the last one reported, until forget erases it.
    // A change is only logged; the new kind is reported all the same.
    if (auto prev = reported_kinds.exchange(info.ino, info.kind); prev && *prev != info.kind) {
        ORVEK_WARN(kTarget,
                   "reported type changed for a live inode; the kernel will poison it and every later syscall will "
                   "fail EIO",
                   {{"ino", info.ino}, {"prev", kind_name(*prev)}, {"kind", kind_name(info.kind)}});
    }

    lodex::FileAttr attr;
    attr.ino = info.ino;
    attr.size = size;
    // Counted in units of 512 bytes and rounded up, whatever blksize says: 0 bytes give 0, 512
    // give 1, 513 give 2. Adding 511 before dividing is avoided, though after the clamp it would
    // fit.
    attr.blocks = size / 512 + (size % 512 != 0 ? 1 : 0);
    attr.atime = detail::to_wall_time(stat.atime);
    attr.mtime = detail::to_wall_time(stat.mtime);
    attr.ctime = detail::to_wall_time(stat.ctime);
    attr.crtime = lodex::WallTime{};
    attr.kind = file_type_of(info.kind);
    attr.perm = static_cast<std::uint16_t>(perm);
    attr.nlink = nlink;
    attr.uid = uid;
    attr.gid = gid;
    attr.rdev = 0;
    attr.blksize = 4096;
    attr.flags = 0;
    return attr;
}

FsResult<void> S3Filesystem::reject_reserved_root_name(std::uint64_t parent, std::string_view name) const {
    // Inode 1 is the root. The same names are allowed in deeper directories.
    if (parent != 1) return {};
    if ((synthetic && name == kSyntheticRootName) || name == kLostFoundName)
        return std::unexpected(
            Error(EEXIST, fmt::format("`{}` is a reserved orvek path and cannot be created", name)));
    return {};
}

// One synthetic inode in the list refuses the whole call with EROFS; an empty list passes.
FsResult<void> S3Filesystem::reject_if_synthetic(std::initializer_list<std::uint64_t> inos) {
    for (auto ino : inos)
        if (synthetic::is_synthetic_ino(ino)) return std::unexpected(Error(EROFS, "synthetic namespace is read-only"));
    return {};
}

// Bytes that are not valid UTF-8 are replaced before parsing, so they end as a parse failure. The
// range check comes before the cast, which would otherwise cut the value: 65535 passes, 65536 is
// refused instead of becoming 0.
std::expected<std::uint16_t, std::string> S3Filesystem::parse_u16_setting(std::string_view name,
                                                                         std::string_view value) {
    auto text = orvek_base::text::utf8_lossy(value);
    auto parsed = orvek_base::parse::parse_u64(text);
    if (!parsed || *parsed > std::numeric_limits<std::uint16_t>::max())
        return std::unexpected(fmt::format("Invalid value for environment variable {}. Must be positive integer.", name));
    return static_cast<std::uint16_t>(*parsed);
}

// Relies on fatal_config_error not returning, since the line after it reads a value that is absent
// on failure.
std::uint16_t S3Filesystem::parse_env_var_to_u16(std::string_view name, std::string_view value) {
    auto parsed = parse_u16_setting(name, value);
    if (!parsed) fatal_config_error(parsed.error());
    return *parsed;
}

void S3Filesystem::fatal_config_error(const std::string& message) {
    ORVEK_ERROR(kTarget, message);
    logging::panic(message);
}

// Synthetic inodes are unknown to the metablock's count and stop here; mapped backings have their
// own road, and the rest go to the metablock.
asio::awaitable<void> S3Filesystem::forget(std::uint64_t ino, std::uint64_t n) {
    ORVEK_TRACE(kTarget, fmt::format("fs:forget with ino {} n {}", ino, n));
    // With the kind dropped, the number may come back as another kind without the warning in
    // make_attr.
    reported_kinds.erase(ino);
    if (synthetic::is_synthetic_ino(ino)) co_return;
    if (mapped_backings.contains(ino)) co_return co_await forget_mapped_backings(ino, n);
    co_await metablock->forget(ino, n);
}

}  // namespace orvek_fs::fs
