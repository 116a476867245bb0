/*
 * Defines the text form of the owner record, derives the paths that sit beside an endpoint file,
 * and turns environment settings into bounded numbers. An owner record is either a reservation of
 * one starting_pid line or a full record of key=value lines in fixed order. encode and
 * parse_owner_record mirror each other, so a change to one needs the same change in the other. The
 * path helpers work on the text alone and do not look at the file system.
 */
#include "orvek_sink/records.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "orvek_base/env.hpp"
#include "orvek_base/parse.hpp"
#include "orvek_base/text.hpp"
#include "orvek_sink/files.hpp"

namespace orvek_sink {

namespace {

std::atomic<std::uint64_t> g_next_temp_file{0};

IoError invalid_data(std::string text) { return IoError(IoError::Kind::InvalidData, std::move(text)); }

// The path's text without trailing separators and trailing "." components, which name no
// file of their own; the root keeps its "/".
std::string_view without_trailing_dots(std::string_view s) {
    while (true) {
        while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
        if (s.size() >= 2 && s.ends_with("/.")) {
            // Only the dot goes here, and the next pass takes the slash: "run/ep/./" becomes
            // "run/ep/.", then "run/ep/", then "run/ep". For "/." this leaves "/", which the size
            // check keeps.
            s.remove_suffix(1);
            continue;
        }
        return s;
    }
}

// The final component when it names a file: not "", ".", ".." or the root.
std::optional<std::string_view> final_normal_component(const Path& path) {
    std::string_view s = without_trailing_dots(path.native());
    if (s.empty() || s == "/" || s == ".") return std::nullopt;
    const auto slash = s.rfind('/');
    std::string_view last = slash == std::string_view::npos ? s : s.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") return std::nullopt;
    return last;
}

Path with_sidecar_suffix(const Path& endpoint_file, std::string_view suffix) {
    const std::string name = sidecar_file_name(endpoint_file) + std::string(suffix);
    // "run/ep" with ".owner" gives "run/ep.owner". A path that names no file, such as "run/..",
    // gets the fallback name inside it: "run/../endpoint.owner".
    if (!final_normal_component(endpoint_file)) return endpoint_file / name;
    // Dereferenced without a check because a path with a final component is neither empty nor the
    // root, the two cases in which parent_directory returns nothing.
    return *parent_directory(endpoint_file) / name;
}

}  // namespace

std::uint32_t OwnerFileRecord::pid() const noexcept {
    if (const auto* r = record()) return r->pid;
    return std::get<0>(v_);
}

// The result is also compared byte for byte with the file on disk before a record is replaced or
// removed, so key order and newlines are part of the contract. Empty optional fields are left out,
// and the parser reads their absence as empty.
std::string OwnerFileRecord::encode() const {
    const auto* r = record();
    if (r == nullptr) return fmt::format("starting_pid={}\n", std::get<0>(v_));
    std::string out = fmt::format("pid={}\nendpoint={}\nostrax={}\nagent={}\nremote={}\nregion={}\n", r->pid,
                                  r->endpoint, r->ostrax, r->agent, r->remote, r->region);
    if (!r->session_key.empty()) out += "session_key=" + r->session_key + "\n";
    if (!r->tls_ca_file.empty()) out += "tls_ca_file=" + r->tls_ca_file + "\n";
    if (!r->tls_server_name.empty()) out += "tls_server_name=" + r->tls_server_name + "\n";
    return out;
}

std::expected<std::uint32_t, IoError> parse_owner_pid(std::string_view text) {
    auto v = orvek_base::parse::parse_u32(text);
    if (!v || *v == 0) return std::unexpected(invalid_data("owner record has invalid pid"));
    return *v;
}

std::expected<OwnerFileRecord, IoError> parse_owner_record(std::string_view bytes) {
    if (!orvek_base::text::is_valid_utf8(bytes)) return std::unexpected(invalid_data("owner record is not UTF-8"));
    constexpr std::string_view kStarting = "starting_pid=";
    if (bytes.starts_with(kStarting)) {
        auto pid = parse_owner_pid(orvek_base::text::trim_unicode_space(bytes.substr(kStarting.size())));
        if (!pid) return std::unexpected(pid.error());
        return OwnerFileRecord::starting(*pid);
    }

    std::vector<std::string_view> lines;
    for (std::string_view rest = bytes; !rest.empty();) {
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        // A carriage return is dropped only in front of a newline; on a last line without one it
        // stays part of the value.
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }

    if (lines.empty() || !lines[0].starts_with("pid=")) return std::unexpected(invalid_data("owner record is missing pid"));
    const std::string_view pid_text = lines[0].substr(4);
    OwnerRecord r;
    if (lines.size() < 2 || !lines[1].starts_with("endpoint=") || !lines[1].substr(9).starts_with(kLoopbackPrefix))
        return std::unexpected(invalid_data("owner record is missing a loopback endpoint"));
    r.endpoint = lines[1].substr(9);

    const std::array<std::pair<std::string_view, std::string*>, 4> required{{
        {"ostrax", &r.ostrax}, {"agent", &r.agent}, {"remote", &r.remote}, {"region", &r.region}}};
    for (std::size_t i = 0; i < required.size(); ++i) {
        const auto& [key, field] = required[i];
        const std::size_t at = i + 2;
        if (at >= lines.size() || !lines[at].starts_with(key) || lines[at].substr(key.size(), 1) != "=")
            return std::unexpected(invalid_data(fmt::format("owner record is missing {}", key)));
        *field = lines[at].substr(key.size() + 1);
    }

    const std::array<std::pair<std::string_view, std::string*>, 3> optional{{
        {"session_key", &r.session_key}, {"tls_ca_file", &r.tls_ca_file}, {"tls_server_name", &r.tls_server_name}}};
    std::size_t next_key = 0;  // keys may be skipped, never repeated or reordered
    for (std::size_t at = 6; at < lines.size(); ++at) {
        const auto eq = lines[at].find('=');
        // The search starts behind the last key accepted. After tls_ca_file, at index 1, next_key
        // is 2, so a later session_key is not found and the record is rejected.
        const std::string_view key = lines[at].substr(0, eq);
        auto known = std::find_if(optional.begin() + static_cast<std::ptrdiff_t>(next_key), optional.end(),
                                  [&](const auto& k) { return k.first == key; });
        if (eq == std::string_view::npos || known == optional.end())
            return std::unexpected(invalid_data("owner record has unexpected trailing data"));
        *known->second = lines[at].substr(eq + 1);
        next_key = static_cast<std::size_t>(known - optional.begin()) + 1;
    }

    // Checked last, so a record with both a bad pid and a missing field reports the missing field.
    auto pid = parse_owner_pid(pid_text);
    if (!pid) return std::unexpected(pid.error());
    r.pid = *pid;
    return OwnerFileRecord::ready(std::move(r));
}

// Failed reads keep their own kind while bad contents give InvalidData. start_sidecar relies on
// the difference: it clears a malformed record but stops at a refused one.
std::expected<OwnerFileRecord, IoError> read_owner_record(const Path& path) {
    auto bytes = read_sidecar_file(path);
    if (!bytes) return std::unexpected(bytes.error());
    return parse_owner_record(*bytes);
}

std::string sidecar_file_name(const Path& endpoint_file) {
    auto name = final_normal_component(endpoint_file);
    // The name goes into log text and derived paths as UTF-8, so one that is not valid UTF-8
    // shares the fallback with paths that name no file.
    if (!name || !orvek_base::text::is_valid_utf8(*name)) return "endpoint";
    return std::string(*name);
}

Path owner_file_path(const Path& endpoint_file) { return with_sidecar_suffix(endpoint_file, ".owner"); }
Path lease_directory_path(const Path& endpoint_file) { return with_sidecar_suffix(endpoint_file, ".clients"); }

std::optional<Path> parent_directory(const Path& path) {
    std::string_view s = without_trailing_dots(path.native());
    if (s.empty() || s == "/") return std::nullopt;
    const auto slash = s.rfind('/');
    // "ep" gives an empty path, meaning the working directory; "/ep" gives "/", and "a//b" gives
    // "a". Callers must tell the empty path from no parent at all.
    if (slash == std::string_view::npos) return Path();
    std::string_view parent = s.substr(0, slash);
    while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
    if (parent.empty()) return Path("/");
    return Path(std::string(parent));
}

std::string display_path(const Path& path) { return orvek_base::text::utf8_lossy(path.native()); }

// Shared by owner temporaries and leases, so no two names in this process get the same number.
// Relaxed order is enough because only the value's uniqueness matters.
std::uint64_t next_temp_file() noexcept { return g_next_temp_file.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t clamped_u64_from_value(std::optional<std::string_view> value, std::uint64_t def, std::uint64_t min,
                                     std::uint64_t max) {
    if (!value) return def;
    auto n = orvek_base::parse::parse_u64(*value);
    if (!n) return def;
    return std::clamp(*n, min, max);
}

std::chrono::seconds duration_seconds_from_value(std::optional<std::string_view> value, std::chrono::seconds def,
                                                 std::chrono::seconds min, std::chrono::seconds max) {
    const auto n = clamped_u64_from_value(value, static_cast<std::uint64_t>(def.count()),
                                          static_cast<std::uint64_t>(min.count()), static_cast<std::uint64_t>(max.count()));
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(n));
}

std::chrono::seconds sidecar_timeout_from_env() {
    using std::chrono::seconds;
    // Unset or unparsable text gives 30 seconds, while numbers out of range move to the nearest
    // bound: "0" gives 1 and "900" gives 300.
    return duration_seconds_from_value(orvek_base::env_text("ORVEK_BIO_SIDECAR_TIMEOUT"), seconds(30), seconds(1),
                                       seconds(300));
}

}  // namespace orvek_sink
