#pragma once
// The primitive steps on the sidecar files that start, join and stop are built from. Every
// change that could clash with another process is an exclusive creation, a hard link onto an
// absent name or a rename after comparing content; nothing is removed unless its content was
// read and found to be exactly what the caller expects, or its owner process is dead.
//
// Files are read only when they are regular files of the effective user, never through a
// final symbolic link, never blocking (a FIFO is refused, not opened for a read that hangs),
// and never beyond 4 KiB. Files of another kind or another user are refused and left alone.
//
// Any thread of any process may call these at once; within a process they share only the
// temporary-name counter.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "orvek_base/clock.hpp"
#include "orvek_sink/error.hpp"
#include "orvek_sink/records.hpp"

namespace orvek_sink {

// The whole file (see above for what is refused).
std::expected<std::string, IoError> read_sidecar_file(const Path& path);

// Creates `path`, which must not exist, with `mode` and writes `contents`.
std::expected<void, IoError> write_new_file(const Path& path, std::string_view contents, mode_t mode);
// Makes `path` appear complete with `contents`, through a temporary hard-linked onto it;
// already-exists when a file is there.
std::expected<void, IoError> claim_new_file(const Path& path, std::string_view contents, mode_t mode);
// Replaces the file's content by `replacement` when it holds exactly `expected`.
std::expected<void, IoError> replace_file_if_contents_match(const Path& path, std::string_view expected,
                                                            std::string_view replacement);
// Deletes the file when it holds exactly `expected`; reports nothing.
void remove_file_if_contents_match(const Path& path, std::string_view expected);
// The directory and its missing parents (new ones 0700); an existing directory is left as it is.
std::expected<void, IoError> create_directory_path(const Path& path);

// Takes a lease in the lease directory of `endpoint_file`; gives the lease file's path. Names
// found taken are passed over for the next ones until `deadline`.
std::expected<Path, ExportError> create_sidecar_lease(const Path& endpoint_file, orvek_base::MonoTime deadline);
// Whether a living process (or a file that is not a lease) holds the sidecar; deletes the
// leases and lease temporaries of dead processes on the way.
bool has_live_sidecar_leases(const Path& endpoint_file);
// Removes the lease directory when it is empty; reports nothing.
void remove_empty_lease_directory(const Path& endpoint_file);
// E's content, trimmed, equals `endpoint`; any failure is false.
bool endpoint_file_matches(const Path& endpoint_file, std::string_view endpoint);
// Deletes E when it holds exactly `endpoint` and a newline; reports nothing.
void unpublish_if_owned(const Path& endpoint_file, std::string_view endpoint);

// The process id a signal for `pid` goes to: none for 0 and above 2^31-1, which kill(2) reads
// as this process group or every process (UINT32_MAX is -1).
std::optional<pid_t> signal_target(std::uint32_t pid) noexcept;
// Signal 0 reaches `pid` (so a process of another user counts as dead); false for what
// `signal_target` refuses.
bool process_is_alive(std::uint32_t pid);
// SIGTERM / SIGKILL; nothing for what `signal_target` refuses, the result ignored.
void terminate_process(std::uint32_t pid);
void kill_process(std::uint32_t pid);
// Whether `pid` is, as far as /proc shows, a process of the effective user that was started
// for `endpoint_file` (its command line names that file). A process id read from a file is
// signalled only when this holds, so a reused id never leads to signalling a stranger.
bool process_serves_endpoint_file(std::uint32_t pid, const Path& endpoint_file);

}  // namespace orvek_sink
