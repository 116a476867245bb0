#pragma once
// Pieces of orvek-fusermount shared by its source files: how it fails, whose ids it acts
// with, its locks, what /etc/fuse.conf allows and what the mount table says.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace orvek_fusermount {

// Lets every lock go, says `message` on standard error (a watcher: in the system log) and exits
// with status 1.
[[noreturn]] void fail(const std::string& message);
std::string errtext(int e);

// The calling user, from the real ids at start.
extern uid_t g_ruid;
extern gid_t g_rgid;
// Set in an auto_unmount watcher.
extern bool g_watcher;

// Act as the calling user (effective id only), or as root for the privileged step itself.
void as_user();
void as_root();

// The kernel's unique id of the mount that `fd` (an O_PATH descriptor, or a new mount's) is on;
// nullopt on a kernel that has no such ids, the errno when it could not be read.
std::expected<std::optional<std::uint64_t>, int> unique_mount_id(int fd);

// Takes the locks of these users (/run/orvek-fusermount/UID.lock), in uid order. A run waits
// for its own user's lock a bounded time and fails when it stays held; root's runs wait for a
// user's lock, and a watcher for its own, as long as it takes.
void lock_users(std::vector<uid_t> uids);
void unlock_all();
// Counts a FUSE mount of `uid` that is being made, from now until release_reservation() or the
// end of the run, with the user's FUSE mounts; fails when they would exceed `mount_max`.
void reserve_mount(uid_t uid, unsigned mount_max);
void release_reservation();

// The whole of a file, or the errno that kept it from being read.
std::expected<std::string, int> read_file(const std::string& path);

// /etc/fuse.conf.
struct Config {
    bool user_allow_other = false;
    unsigned mount_max = 1000;
};
Config read_config();

struct MountEntry {
    int id = -1;
    int parent = -1;
    std::string mountpoint;
    std::string fstype;
    std::string super_options;
};

// This process's mount table; one that cannot be read fails the run, it is never taken as empty.
std::vector<MountEntry> mount_table();
bool has_option(std::string_view list, std::string_view opt);
bool is_fuse(const MountEntry& e);
// FUSE mounts that `uid` owns.
unsigned count_fuse_mounts_of(uid_t uid);
// The user of a FUSE mount (its user_id=).
std::optional<uid_t> fuse_owner(const MountEntry& e);
// The (reusable) mount id of the mount an open file is on.
int fd_mount_id(int fd);
// Where an open file is, or the errno that kept it from being told (a path longer than
// PATH_MAX, say); fd_path() fails the run then.
std::expected<std::string, int> path_of(int fd);
std::string fd_path(int fd);
// The mount whose root `fd` is, when it is one in `table`, or the errno that kept the file's path
// from being read; mount_rooted_at() fails the run then.
std::expected<std::optional<MountEntry>, int> find_mount_rooted_at(int fd, const std::vector<MountEntry>& table);
std::optional<MountEntry> mount_rooted_at(int fd, const std::vector<MountEntry>& table);
// Whether another mount sits on the root of `e`: a detach through any path to `e` would
// reach that one instead.
bool covered(const MountEntry& e, const std::vector<MountEntry>& table);
// The mounts stacked beneath `e` at its place, nearest first (each mounted on the root of the
// next): what a name that reached `e` reaches, one after another, as the ones above go.
std::vector<MountEntry> stacked_beneath(const MountEntry& e, const std::vector<MountEntry>& table);

// Whether a user may mount over a file on the filesystem `fd` is on.
bool user_may_mount_over(int fd);
// Whether the entries of the directory `fd` change only through calls on this machine, each of
// which holds the directory's lock and reports itself to inotify.
bool names_change_only_here(int fd);

}  // namespace orvek_fusermount
