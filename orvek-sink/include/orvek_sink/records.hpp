#pragma once
// The files that mounts sharing one telemetry sidecar coordinate through, beside the endpoint
// file E: the owner record (Name + ".owner"), the lease directory (Name + ".clients") and
// short-lived temporaries; the two forms of the owner record, and the environment readings
// of the sidecar's timings.
//
// Values and pure functions, except `read_owner_record` (one file read) and the counter
// `next_temp_file`, which any thread may call.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "orvek_sink/error.hpp"

namespace orvek_sink {

using Path = std::filesystem::path;

// What a sidecar publishes: "http://127.0.0.1:" and a port.
inline constexpr std::string_view kLoopbackPrefix = "http://127.0.0.1:";
// No sidecar file is read beyond this many bytes.
inline constexpr std::size_t kMaxSidecarFileSize = 4096;

// The ready form of the owner record.
struct OwnerRecord {
    std::uint32_t pid = 0;  // the sidecar program's process id, never 0
    std::string endpoint;   // its loopback URL
    std::string ostrax;
    std::string agent;
    std::string remote;  // the store endpoint URL the sidecar writes to
    std::string region;
    // Empty means absent.
    std::string session_key;
    std::string tls_ca_file;
    std::string tls_server_name;
    friend bool operator==(const OwnerRecord&, const OwnerRecord&) = default;
};

// The owner record as it stands in the file: a reservation by a process about to launch a
// sidecar, or the ready record of a running one.
class OwnerFileRecord {
public:
    static OwnerFileRecord starting(std::uint32_t pid) { return OwnerFileRecord(pid); }
    static OwnerFileRecord ready(OwnerRecord record) { return OwnerFileRecord(std::move(record)); }

    bool is_starting() const noexcept { return v_.index() == 0; }
    // The reserving process, or the sidecar of a ready record.
    std::uint32_t pid() const noexcept;
    // The ready record; null for the starting form.
    const OwnerRecord* record() const noexcept { return std::get_if<OwnerRecord>(&v_); }

    // "starting_pid=" pid "\n", or one "key=value\n" line per key of the ready form (the
    // three optional keys only when not empty). Values go in as they are.
    std::string encode() const;
    friend bool operator==(const OwnerFileRecord&, const OwnerFileRecord&) = default;

private:
    explicit OwnerFileRecord(std::uint32_t pid) : v_(std::in_place_index<0>, pid) {}
    explicit OwnerFileRecord(OwnerRecord r) : v_(std::in_place_index<1>, std::move(r)) {}
    std::variant<std::uint32_t, OwnerRecord> v_;
};

// Invalid-data errors with the record's own texts ("owner record is missing pid", ...).
std::expected<OwnerFileRecord, IoError> parse_owner_record(std::string_view bytes);
// An optional "+" and decimal digits of a non-zero 32-bit value; else "owner record has invalid pid".
std::expected<std::uint32_t, IoError> parse_owner_pid(std::string_view text);
// Reads the record (a regular file of this user, at most 4 KiB, never through a link) and
// parses it; a missing file is kind not-found, a file it will not trust kind refused.
std::expected<OwnerFileRecord, IoError> read_owner_record(const Path& path);

// E's final component when it is a normal component and UTF-8, else "endpoint".
std::string sidecar_file_name(const Path& endpoint_file);
// E with its final component replaced by Name + ".owner" / Name + ".clients".
Path owner_file_path(const Path& endpoint_file);
Path lease_directory_path(const Path& endpoint_file);
// The directory a file of `path` lives in: "" for a bare name; none for "/" or "".
std::optional<Path> parent_directory(const Path& path);
// The path as text, bytes that are not UTF-8 shown as U+FFFD.
std::string display_path(const Path& path);

// The process-wide counter behind temporary and lease names: each call gives the next value.
std::uint64_t next_temp_file() noexcept;

// An unsigned decimal with one optional leading "+", exactly as `value` holds it; absent or
// unusable gives `def` unclamped, a number is clamped into [min, max].
std::uint64_t clamped_u64_from_value(std::optional<std::string_view> value, std::uint64_t def, std::uint64_t min,
                                     std::uint64_t max);
std::chrono::seconds duration_seconds_from_value(std::optional<std::string_view> value, std::chrono::seconds def,
                                                 std::chrono::seconds min, std::chrono::seconds max);
// ORVEK_BIO_SIDECAR_TIMEOUT: whole seconds, default 30, clamped to 1..300.
std::chrono::seconds sidecar_timeout_from_env();

}  // namespace orvek_sink
