#pragma once
// Who may still hold an open. The kernel sends FLUSH at the close of every descriptor of an
// open, duplicates and inherited copies included, and tells nothing of the descriptors left:
// a close cannot tell from the request whether it is the last. /proc tells which descriptors a
// process holds (their inode and mount), its thread group and its parent; flush.cpp decides
// from these whether a close by a process other than the opening one stores.
//
// Everything here reads /proc: blocking, to be run off the run time's threads.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace orvek_fs::fs::holders {

// A task's process: its thread group and the thread group of its parent.
struct Process {
    std::uint32_t tgid = 0;
    std::uint32_t ppid = 0;
};

// From /proc/<pid>/task/<pid>/status; none when the task is gone or the file unreadable.
std::optional<Process> process_of(std::uint32_t pid);

// Whether process `tgid` holds a descriptor of inode `ino` of the mount whose connection is
// `connection` (its device's minor; major 0). Unknown when /proc does not tell (no access, an
// inode or mount it does not name); without the connection an inode number alone decides.
enum class Holding { no, yes, unknown };
Holding holds(std::uint32_t tgid, std::uint64_t ino, std::optional<std::uint32_t> connection);

// The number after "<field>:" in a /proc status or fdinfo text.
std::optional<std::uint64_t> field_number(std::string_view text, std::string_view field);
// The device (major, minor) of mount `mount_id` in a mountinfo text.
std::optional<std::pair<std::uint32_t, std::uint32_t>> mount_device(std::string_view mountinfo, std::uint64_t mount_id);

}  // namespace orvek_fs::fs::holders
