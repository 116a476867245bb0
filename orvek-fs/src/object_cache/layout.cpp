/*
 * Decides where a cached object lives on disk and how its files are named, stamped and created.
 * locate hashes the object id to 64 hex digits, which choose the root, the shard directory (the
 * first two digits) and the file name (the other 62 plus a suffix); tmp_path_for derives a
 * temporary name beside that file. The name tests accept exactly these shapes, so the builders and
 * the tests must change together. No state is kept between calls, and system failures come back as
 * error codes or as an empty result.
 */
#include "object_cache/layout.hpp"

#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "orvek_base/checksums.hpp"

namespace orvek_fs::object_cache::layout {

namespace {

// The explicit length of 22 takes in the trailing NUL, which a plain literal conversion would
// drop. Changing these bytes moves every entry to a new path.
constexpr std::string_view kDigestDomain{"orvek-object-cache-v2\0", 22};
constexpr char kHex[] = "0123456789abcdef";

// Call this straight after the failing call, before anything else can overwrite errno.
std::error_code last_error() { return {errno, std::system_category()}; }

void append_be64(std::string& out, std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

bool is_lower_hex(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool all_lower_hex(std::string_view s) noexcept {
    for (char c : s)
        if (!is_lower_hex(c)) return false;
    return true;
}

bool all_digits(std::string_view s) noexcept {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

// The length before each field keeps the boundary unambiguous: key "ab" with tag "c" and key "a"
// with tag "bc" give different input. The 16 reserved bytes are those two 8-byte lengths.
std::string digest_input(const ObjectId& id) {
    const std::string& key = id.key();
    const std::string& etag = id.version_tag();
    std::string in;
    in.reserve(kDigestDomain.size() + 16 + key.size() + etag.size());
    in.append(kDigestDomain);
    append_be64(in, key.size());
    in.append(key);
    append_be64(in, etag.size());
    in.append(etag);
    return in;
}

std::string entry_digest_hex(const ObjectId& id) {
    const auto digest = orvek_base::checksums::sha256(orvek_base::checksums::as_span(digest_input(id)));
    std::string hex(64, '0');
    for (std::size_t i = 0; i < digest.size(); ++i) {
        hex[2 * i] = kHex[digest[i] >> 4];
        hex[2 * i + 1] = kHex[digest[i] & 0xf];
    }
    return hex;
}

// Reads the first 16 digits as a 64-bit number and takes the remainder: a value of 11 with 3 roots
// gives root 2. Expects lower-case hex. A change in the number of roots sends many entries to a
// different one.
std::size_t root_index(std::string_view hex, std::size_t roots) {
    if (roots <= 1) return 0;
    std::uint64_t v = 0;
    for (char c : hex.substr(0, 16)) v = (v << 4) | static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    return static_cast<std::size_t>(v % roots);
}

// roots must not be empty, because index 0 is used even then. Their order matters too, since the
// digest selects a position.
EntryLocation locate(const ObjectId& id, const std::vector<std::filesystem::path>& roots) {
    const std::string hex = entry_digest_hex(id);
    const std::size_t i = root_index(hex, roots.size());
    std::string name = hex.substr(2);
    name.append(kEntrySuffix);
    return EntryLocation{roots[i] / hex.substr(0, 2) / name, i};
}

bool is_shard_name(std::string_view name) noexcept { return name.size() == 2 && all_lower_hex(name); }

bool is_entry_name(std::string_view name) noexcept {
    return name.size() == 62 + kEntrySuffix.size() && name.ends_with(kEntrySuffix) && all_lower_hex(name.substr(0, 62));
}

// Expects an entry name, the infix, a pid, a dot and a sequence number. A further dot fails the
// digit test on the last part.
bool is_tmp_name(std::string_view name) noexcept {
    constexpr std::size_t entry_len = 62 + kEntrySuffix.size();
    if (name.size() <= entry_len + kTmpInfix.size() || !is_entry_name(name.substr(0, entry_len))) return false;
    std::string_view rest = name.substr(entry_len);
    if (!rest.starts_with(kTmpInfix)) return false;
    rest.remove_prefix(kTmpInfix.size());
    const auto dot = rest.find('.');
    return dot != std::string_view::npos && all_digits(rest.substr(0, dot)) && all_digits(rest.substr(dot + 1));
}

std::optional<std::uint64_t> tmp_name_pid(std::string_view name) noexcept {
    if (!is_tmp_name(name)) return std::nullopt;
    std::string_view rest = name.substr(62 + kEntrySuffix.size() + kTmpInfix.size());
    rest = rest.substr(0, rest.find('.'));
    std::uint64_t pid = 0;
    for (char c : rest) {
        // Tests against the largest digit, 9, whatever c is, so the few values just below
        // UINT64_MAX also give nothing.
        if (pid > (UINT64_MAX - 9) / 10) return std::nullopt;
        pid = pid * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return pid;
}

// Only the file name changes, so the temporary file shares the entry's directory. Pid 42 and
// sequence 7 append the infix and "42.7"; callers must not reuse a pair for the same entry.
std::filesystem::path tmp_path_for(const std::filesystem::path& entry, std::uint64_t pid, std::uint64_t seq) {
    std::string name = entry.filename().string();
    name.append(kTmpInfix);
    name += std::to_string(pid);
    name += '.';
    name += std::to_string(seq);
    auto tmp = entry;
    tmp.replace_filename(name);
    return tmp;
}

// Nanoseconds since the epoch, so 1.5 s gives 1500000000; earlier times give 0.
std::uint64_t last_seen_value(orvek_base::WallTime t) noexcept {
    const auto since = t.time_since_epoch();
    if (since.count() < 0) return 0;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto sub = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    return static_cast<std::uint64_t>(secs.count()) * 1'000'000'000ULL + static_cast<std::uint64_t>(sub.count());
}

orvek_base::WallTime last_seen_time(std::uint64_t value) noexcept {
    // system_clock counts in nanoseconds on this platform; values past its range saturate.
    constexpr auto max_ns = static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count());
    const auto ns = std::chrono::nanoseconds(static_cast<std::int64_t>(value > max_ns ? max_ns : value));
    return orvek_base::WallTime(std::chrono::duration_cast<orvek_base::WallTime::duration>(ns));
}

std::expected<void, std::error_code> write_last_seen(int fd, orvek_base::WallTime t) {
    const std::uint64_t v = last_seen_value(t);
    unsigned char buf[8];
    // Written most significant byte first, the order read_last_seen rebuilds, so the stored value
    // does not depend on the host's byte order.
    for (int i = 0; i < 8; ++i) buf[i] = static_cast<unsigned char>(v >> (56 - 8 * i));
    if (::fsetxattr(fd, kLastSeenXattr, buf, sizeof buf, 0) != 0) return std::unexpected(last_error());
    return {};
}

std::optional<orvek_base::WallTime> read_last_seen(const std::filesystem::path& path) {
    unsigned char buf[8];
    const ssize_t n = ::getxattr(path.c_str(), kLastSeenXattr, buf, sizeof buf);
    // A missing or longer attribute makes getxattr return -1 and a shorter one gives a smaller
    // count; all of these read as no timestamp.
    if (n != static_cast<ssize_t>(sizeof buf)) return std::nullopt;
    std::uint64_t v = 0;
    for (unsigned char b : buf) v = (v << 8) | b;
    return last_seen_time(v);
}

// Creates missing parents by recursion, each with mode 0700. An existing directory is accepted
// with its mode unchanged, and stat follows links, so a link to a directory passes here.
std::expected<void, std::error_code> ensure_private_dir(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), 0700) == 0) return {};
    const int err = errno;
    if (err == EEXIST) {
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0) return std::unexpected(last_error());
        if (!S_ISDIR(st.st_mode)) return std::unexpected(std::error_code(ENOTDIR, std::system_category()));
        return {};
    }
    // Only a missing parent is worth a retry; the path tests end the recursion at the top, where
    // no parent is left to create.
    if (err != ENOENT || !dir.has_relative_path() || dir.parent_path() == dir) {
        return std::unexpected(std::error_code(err, std::system_category()));
    }
    if (auto r = ensure_private_dir(dir.parent_path()); !r) return r;
    // EEXIST means another thread or process created the directory in between, which serves as
    // well.
    if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return {};
    return std::unexpected(last_error());
}

std::expected<void, std::error_code> ensure_shard_dir(const std::filesystem::path& shard) {
    if (::mkdir(shard.c_str(), 0700) != 0) {
        if (errno == ENOENT) {
            if (auto r = ensure_private_dir(shard.parent_path()); !r) return r;
            if (::mkdir(shard.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_error());
        } else if (errno != EEXIST) {
            return std::unexpected(last_error());
        }
    }
    struct stat st {};
    // lstat does not follow links, so a shard that is a symbolic link fails with ENOTDIR even when
    // it points to a directory.
    if (::lstat(shard.c_str(), &st) != 0) return std::unexpected(last_error());
    if (!S_ISDIR(st.st_mode)) return std::unexpected(std::error_code(ENOTDIR, std::system_category()));
    return {};
}

std::expected<orvek_base::File, std::error_code> create_private_file(const std::filesystem::path& path) {
    // O_EXCL makes this fail if the name exists, so an existing file is not reused or overwritten.
    return orvek_base::File::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
}

std::expected<orvek_base::File, std::error_code> open_read_no_follow(const std::filesystem::path& path) {
    // O_NOFOLLOW covers only the last path component; links in parent directories are still
    // followed.
    return orvek_base::File::open(path, O_RDONLY | O_NOFOLLOW);
}

}  // namespace orvek_fs::object_cache::layout
