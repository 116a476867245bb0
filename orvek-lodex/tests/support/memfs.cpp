/*
 * Serves a file tree held in memory to filesystem requests, and lets tests count, hold up or break
 * some of them. Nodes are kept by inode number and directories map names to numbers, so a request
 * typically takes mu_, finds its node by number, changes or reads it, and answers through its
 * reply object. POSIX and flock locks share one list; a request that must wait for a lock is
 * parked with its reply until an unlock, flush or release grants it or an interrupt ends it. The
 * counters and gates shared with the test live in MemFsState. Its block_mu is let go before mu_ is
 * taken, so a held read or release does not stop other requests.
 */
#include "memfs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "lodex/ll/fuse_abi.hpp"
#include "orvek_base/clock.hpp"

namespace lodex_test {

namespace flags = lodex::ll::fuse_abi::init_flags;
using lodex::FileType;

namespace {
// Used as the inclusive end of a whole-file range: unlocking 0 to this value leaves no remainder
// of a lock that ends at or below it.
constexpr std::uint64_t kMaxOffset = std::numeric_limits<std::int64_t>::max();

// Looks at the S_IFMT bits alone. A mode without type bits, such as plain 0644, gives a regular
// file, as mknod(2) has it.
FileType kind_of_mode(std::uint32_t mode) {
    switch (mode & S_IFMT) {
    case S_IFDIR: return FileType::Directory;
    case S_IFLNK: return FileType::Symlink;
    case S_IFIFO: return FileType::NamedPipe;
    case S_IFCHR: return FileType::CharDevice;
    case S_IFBLK: return FileType::BlockDevice;
    case S_IFSOCK: return FileType::Socket;
    default: return FileType::RegularFile;
    }
}

// Blocks are units of 512 bytes, rounded up: 0 bytes take 0, 1 and 512 take 1, 513 take 2. The
// contents are not touched, so a caller resizes them itself.
void set_size(lodex::FileAttr& a, std::size_t size) {
    a.size = size;
    a.blocks = (size + 511) / 512;
}

// Counts bytes, and a name of exactly kMaxNameLength still passes.
bool name_too_long(std::string_view name) { return name.size() > kMaxNameLength; }

// Answers the waiters granted while mu_ was held, now that it is not.
template <typename Waiter>
void answer_granted(std::vector<Waiter>& granted) {
    for (auto& w : granted) w.reply.ok();
    // Destroys the waiters' interrupt callbacks too, which has to happen outside mu_: a callback
    // running on another thread needs mu_ to finish, and destroying it may wait for that.
    granted.clear();
}
}  // namespace

// Lets every read() parked on a "block" file go on. The flag stays false, so later reads of such
// files do not wait either.
void MemFsState::release_blocked() {
    {
        std::lock_guard lk(block_mu);
        blocking = false;
    }
    block_cv.notify_all();
}

// True holds the release() calls that come afterwards; false wakes the ones waiting. Writing the
// flag under block_mu keeps a waiter from testing the old value and then sleeping through the
// notification.
void MemFsState::set_hold_releases(bool hold) {
    {
        std::lock_guard lk(block_mu);
        hold_releases = hold;
    }
    block_cv.notify_all();
}

// False means the timeout passed first. releases_held is only ever raised in release(), so n
// counts all releases held so far, not those waiting at this moment.
bool MemFsState::wait_releases_held(int n, std::chrono::milliseconds timeout) {
    std::unique_lock lk(block_mu);
    return block_cv.wait_for(lk, timeout, [&] { return releases_held >= n; });
}

// Unlike the count of held releases, blocked_now falls again when a read goes on, so this waits
// for n reads to be blocked at the same time.
bool MemFsState::wait_blocked(int n, std::chrono::milliseconds timeout) {
    std::unique_lock lk(block_mu);
    return block_cv.wait_for(lk, timeout, [&] { return blocked_now >= n; });
}

MemFs::MemFs(MemFsOptions options, std::shared_ptr<MemFsState> state)
    : options_(std::move(options)), state_(std::move(state)) {
    Node root;
    auto now = orvek_base::wall_now();
    // FUSE fixes 1 as the root's number. The test hooks in open() and read() use find(1) without a
    // null check, so this node must stay.
    root.attr.ino = 1;
    root.attr.kind = FileType::Directory;
    root.attr.perm = 0755;
    root.attr.nlink = 2;
    root.attr.uid = options_.root_uid;
    root.attr.gid = options_.root_gid;
    root.attr.blksize = 4096;
    root.attr.atime = root.attr.mtime = root.attr.ctime = root.attr.crtime = now;
    nodes_.emplace(1, std::move(root));
}

MemFs::~MemFs() = default;

std::expected<void, int> MemFs::init(const lodex::Request&, lodex::KernelConfig& config) {
    state_->inits++;
    state_->capabilities = config.capabilities();
    for (auto bit : {flags::POSIX_LOCKS, flags::FLOCK_LOCKS}) {
        // The kernel sends lock requests to getlk() and setlk() only when these are negotiated;
        // otherwise it keeps such locks to itself.
        if (config.capabilities() & bit) (void)config.add_capabilities(bit);
    }
    if (options_.ask_all_capabilities) {
        // What cannot be had comes back refused; take the rest.
        auto refused = config.add_capabilities(config.capabilities() & ~flags::PASSTHROUGH);
        // The error value is the set of refused bits: asking for 0b111 and getting 0b010 back
        // leaves 0b101 for this second try. PASSTHROUGH is kept out of both tries because the
        // branch below asks for it together with a stack depth.
        if (!refused) (void)config.add_capabilities(config.capabilities() & ~flags::PASSTHROUGH & ~refused.error());
    }
    if (options_.passthrough && (config.capabilities() & flags::PASSTHROUGH)) {
        (void)config.add_capabilities(flags::PASSTHROUGH);
        // The kernel turns passthrough on only with a depth above zero. Depth 1 requires backing
        // files to lie on a filesystem that is not itself stacked.
        config.set_max_stack_depth(1);
        passthrough_ok_ = true;
    }
    // Keeps what was both offered by the kernel and asked for here, so it has to come after the
    // last add_capabilities().
    state_->negotiated = config.capabilities() & config.requested();
    return {};
}

void MemFs::destroy() { state_->destroys++; }

// Null for an unknown number. The pointer leads into nodes_, so callers hold mu_ from before the
// call until they are done with it.
MemFs::Node* MemFs::find(std::uint64_t ino) {
    auto it = nodes_.find(ino);
    return it == nodes_.end() ? nullptr : &it->second;
}

// Directories store numbers rather than nodes, which is how several hard links come to share one
// node. Null when the name is missing.
MemFs::Node* MemFs::child(Node& dir, std::string_view name) {
    auto it = dir.children.find(name);
    return it == dir.children.end() ? nullptr : find(it->second);
}

// The node has no name yet: the caller, holding mu_, still has to enter the returned number into
// the parent's children and adjust the parent's link count and times.
std::uint64_t MemFs::new_node(std::uint64_t parent, FileType kind, std::uint32_t perm, const lodex::Request& req) {
    Node n;
    auto now = orvek_base::wall_now();
    n.attr.ino = next_ino_++;
    n.attr.kind = kind;
    // Drops the file type bits but keeps set-user-id, set-group-id and sticky: 0100644 is stored
    // as 0644, 0104755 as 04755.
    n.attr.perm = static_cast<std::uint16_t>(perm & 07777);
    // A directory starts with two links, its name in the parent and its own ".".
    n.attr.nlink = kind == FileType::Directory ? 2 : 1;
    n.attr.uid = req.uid();
    n.attr.gid = req.gid();
    n.attr.blksize = 4096;
    n.attr.atime = n.attr.mtime = n.attr.ctime = n.attr.crtime = now;
    n.parent = parent;
    // Read before the move below, after which n must not be relied on.
    auto ino = n.attr.ino;
    nodes_.emplace(ino, std::move(n));
    return ino;
}

void MemFs::touch_dir(Node& dir) { dir.attr.mtime = dir.attr.ctime = orvek_base::wall_now(); }

// The generation can stay 0 because next_ino_ only grows, so a number is not given to a second
// node.
void MemFs::entry_reply(lodex::ReplyEntry& reply, const Node& n) { reply.entry(options_.ttl, n.attr, 0); }

void MemFs::lookup(const lodex::Request&, std::uint64_t parent, std::string_view name, lodex::ReplyEntry reply) {
    if (name_too_long(name)) return reply.error(ENAMETOOLONG);
    // "errno=13" is answered with 13, and "errno=" without digits with 0. The tree is not
    // consulted, so no such file has to exist.
    if (options_.test_hooks && name.starts_with("errno=")) {
        // Whatever number the name holds, as a careless filesystem might answer.
        return reply.error(static_cast<int>(std::strtol(std::string(name.substr(6)).c_str(), nullptr, 10)));
    }
    std::lock_guard lk(mu_);
    Node* dir = find(parent);
    if (!dir) return reply.error(ENOENT);
    Node* n = child(*dir, name);
    if (!n) return reply.error(ENOENT);
    entry_reply(reply, *n);
}

// Only counted: nodes are not erased from nodes_, so there is no lookup count to keep.
void MemFs::forget(const lodex::Request&, std::uint64_t, std::uint64_t) { state_->forgets++; }

void MemFs::getattr(const lodex::Request&, std::uint64_t ino, std::optional<std::uint64_t>, lodex::ReplyAttr reply) {
    state_->getattrs++;
    std::lock_guard lk(mu_);
    Node* n = find(ino);
    if (!n) return reply.error(ENOENT);
    reply.attr(options_.ttl, n->attr);
}

void MemFs::setattr(const lodex::Request&, std::uint64_t ino, const lodex::SetAttrArgs& a, lodex::ReplyAttr reply) {
    std::lock_guard lk(mu_);
    Node* n = find(ino);
    if (!n) return reply.error(ENOENT);
    auto now = orvek_base::wall_now();
    if (a.mode) n->attr.perm = static_cast<std::uint16_t>(*a.mode & 07777);
    if (a.uid) n->attr.uid = *a.uid;
    if (a.gid) n->attr.gid = *a.gid;
    if (a.size) {
        if (n->attr.kind != FileType::RegularFile) return reply.error(EISDIR);
        if (*a.size > options_.max_file_size) return reply.error(EFBIG);
        // The hook looks only in the directory recorded as the node's parent, so a hard link named
        // "throw..." elsewhere does not trigger it. Without hooks the loop runs over an empty map.
        Node* parent = options_.test_hooks ? find(n->parent) : nullptr;
        for (const auto& [name, child_ino] : parent ? parent->children : std::map<std::string, std::uint64_t, std::less<>>{}) {
            // Thrown before the resize, so the contents and size are as they were; unwinding lets
            // go of mu_.
            if (child_ino == ino && name.starts_with("throw")) throw std::runtime_error("size change refused by test hook");
        }
        n->data.resize(*a.size);
        set_size(n->attr, n->data.size());
        // The backing file holds the old bytes. Dropping it makes the next read-only passthrough
        // open build a new one.
        n->backing.reset();
        n->attr.mtime = now;
    }
    if (a.atime) n->attr.atime = a.atime->is_now() ? now : a.atime->time;
    if (a.mtime) n->attr.mtime = a.mtime->is_now() ? now : a.mtime->time;
    // A change that names no ctime still moves it to now.
    n->attr.ctime = a.ctime ? *a.ctime : now;
    reply.attr(options_.ttl, n->attr);
}

void MemFs::readlink(const lodex::Request&, std::uint64_t ino, lodex::ReplyData reply) {
    std::lock_guard lk(mu_);
    Node* n = find(ino);
    if (!n) return reply.error(ENOENT);
    if (n->attr.kind != FileType::Symlink) return reply.error(EINVAL);
    reply.data(n->target);
}

void MemFs::mknod(const lodex::Request& req, std::uint64_t parent, std::string_view name, std::uint32_t mode,
                  std::uint32_t umask, std::uint32_t rdev, lodex::ReplyEntry reply) {
    if (name_too_long(name)) return reply.error(ENAMETOOLONG);
    std::lock_guard lk(mu_);
    Node* dir = find(parent);
    if (!dir || dir->attr.kind != FileType::Directory) return reply.error(ENOENT);
    if (child(*dir, name)) return reply.error(EEXIST);
    // The type comes from the full mode and the permissions from the masked one: 0666 with umask
    // 022 becomes 0644.
    auto ino = new_node(parent, kind_of_mode(mode), mode & ~umask, req);
    // Looked up again because new_node() has inserted into nodes_; this way nothing depends on a
    // pointer surviving the insertion. mkdir(), symlink() and create() do the same.
    dir = find(parent);
    dir->children.emplace(std::string(name), ino);
    touch_dir(*dir);
    Node* n = find(ino);
    n->attr.rdev = rdev;
    entry_reply(reply, *n);
}

void MemFs::mkdir(const lodex::Request& req, std::uint64_t parent, std::string_view name, std::uint32_t mode,
                  std::uint32_t umask, lodex::ReplyEntry reply) {
    if (name_too_long(name)) return reply.error(ENAMETOOLONG);
    std::lock_guard lk(mu_);
    Node* dir = find(parent);
    if (!dir || dir->attr.kind != FileType::Directory) return reply.error(ENOENT);
    if (child(*dir, name)) return reply.error(EEXIST);
    auto ino = new_node(parent, FileType::Directory, mode & ~umask, req);
    dir = find(parent);
    dir->children.emplace(std::string(name), ino);
    // Stands for the new directory's "..", and is taken back by remove_entry() or moved by
    // rename().
    dir->attr.nlink++;
    touch_dir(*dir);
    entry_reply(reply, *find(ino));
}

// Takes away a name, not the node: that stays in nodes_, so a file still open after its last
// unlink can be read by number. Callers check beforehand that a directory is empty; a missing name
// is ignored.
void MemFs::remove_entry(Node& dir, std::string_view name) {
    auto it = dir.children.find(name);
    if (it == dir.children.end()) return;
    if (Node* n = find(it->second)) {
        if (n->attr.kind == FileType::Directory) {
            dir.attr.nlink--;
        } else if (n->attr.nlink > 0) {
            n->attr.nlink--;
        }
        n->attr.ctime = orvek_base::wall_now();
    }
    dir.children.erase(it);
    touch_dir(dir);
}

void MemFs::unlink(const lodex::Request&, std::uint64_t parent, std::string_view name, lodex::ReplyEmpty reply) {
    std::lock_guard lk(mu_);
    Node* dir = find(parent);
    if (!dir) return reply.error(ENOENT);
    Node* n = child(*dir, name);
    if (!n) return reply.error(ENOENT);
    if (n->attr.kind == FileType::Directory) return reply.error(EISDIR);
    remove_entry(*dir, name);
    reply.ok();
}

void MemFs::rmdir(const lodex::Request&, std::uint64_t parent, std::string_view name, lodex::ReplyEmpty reply) {
    std::lock_guard lk(mu_);
    Node* dir = find(parent);
    if (!dir) return reply.error(ENOENT);
    Node* n = child(*dir, name);
    if (!n) return reply.error(ENOENT);
    if (n->attr.kind != FileType::Directory) return reply.error(ENOTDIR);
    // "." and ".." are made up in readdir() and not stored in children, so empty() is the whole
    // test.
    if (!n->children.empty()) return reply.error(ENOTEMPTY);
    remove_entry(*dir, name);
    reply.ok();
}

void MemFs::symlink(const lodex::Request& req, std::uint64_t parent, std::string_view link_name,
                    std::string_view target, lodex::ReplyEntry reply) {
    if (name_too_long(link_name)) return reply.error(ENAMETOOLONG);
    std::lock_guard lk(mu_);
    Node* dir = find(parent);
    if (!dir) return reply.error(ENOENT);
    if (child(*dir, link_name)) return reply.error(EEXIST);
    auto ino = new_node(parent, FileType::Symlink, 0777, req);
    Node* n = find(ino);
    n->target = std::string(target);
    // A symlink's size is the length of its target, as lstat(2) reports it.
    set_size(n->attr, target.size());
    dir = find(parent);
    dir->children.emplace(std::string(link_name), ino);
    touch_dir(*dir);
    entry_reply(reply, *n);
}

void MemFs::rename(const lodex::Request&, std::uint64_t parent, std::string_view name, std::uint64_t newparent,
                   std::string_view newname, std::uint32_t rename_flags, lodex::ReplyEmpty reply) {
    constexpr std::uint32_t kNoReplace = 1;
    if (name_too_long(name) || name_too_long(newname)) return reply.error(ENAMETOOLONG);
    std::lock_guard lk(mu_);
    // Only no-replace is supported; an exchange, for example, gets EINVAL before anything is
    // changed.
    if (rename_flags & ~kNoReplace) return reply.error(EINVAL);
    Node* from = find(parent);
    Node* to = find(newparent);
    if (!from || !to) return reply.error(ENOENT);
    auto it = from->children.find(name);
    if (it == from->children.end()) return reply.error(ENOENT);
    // Copied out now, since the entry that holds it is erased further down.
    std::uint64_t ino = it->second;
    if (Node* existing = child(*to, newname)) {
        if (rename_flags & kNoReplace) return reply.error(EEXIST);
        // Both names are hard links to one file. POSIX makes this a success that leaves both in
        // place; going on would remove a link.
        if (existing->attr.ino == ino) return reply.ok();
        if (existing->attr.kind == FileType::Directory && !existing->children.empty()) return reply.error(ENOTEMPTY);
        // Goes through remove_entry() so that the replaced node's link count, or the directory's
        // for a replaced subdirectory, stays right.
        remove_entry(*to, newname);
    }
    from->children.erase(std::string(name));
    to->children[std::string(newname)] = ino;
    Node* n = find(ino);
    // The moved directory's ".." now points at the new parent, so one link moves along. Within one
    // directory the counts stay as they are.
    if (n->attr.kind == FileType::Directory && parent != newparent) {
        from->attr.nlink--;
        to->attr.nlink++;
    }
    // readdir() and readdirplus() take ".." from this field.
    n->parent = newparent;
    n->attr.ctime = orvek_base::wall_now();
    touch_dir(*from);
    touch_dir(*to);
    reply.ok();
}

void MemFs::link(const lodex::Request&, std::uint64_t ino, std::uint64_t newparent, std::string_view newname,
                 lodex::ReplyEntry reply) {
    if (name_too_long(newname)) return reply.error(ENAMETOOLONG);
    std::lock_guard lk(mu_);
    Node* n = find(ino);
    Node* dir = find(newparent);
    if (!n || !dir) return reply.error(ENOENT);
    if (n->attr.kind == FileType::Directory) return reply.error(EPERM);
    if (child(*dir, newname)) return reply.error(EEXIST);
    // The node's parent field is left as it was, so it names just one of the directories that hold
    // the file.
    dir->children.emplace(std::string(newname), ino);
    n->attr.nlink++;
    n->attr.ctime = orvek_base::wall_now();
    touch_dir(*dir);
    entry_reply(reply, *n);
}

// Answers an open with a real file that the kernel reads directly, without calling read(). The
// backing is made at the first such open and reused until a change of the contents resets it. If
// making it fails at any step, the same handle is opened the ordinary way and read() serves it.
// The caller holds mu_.
void MemFs::open_passthrough(Node& n, std::uint64_t fh, lodex::ReplyOpen& reply) {
    if (!n.backing) {
        // mkstemp() writes the chosen name over the X's, so this needs to be a modifiable string.
        std::string path = options_.backing_dir + "/lodex-backing-XXXXXX";
        int fd = ::mkstemp(path.data());
        if (fd < 0) return reply.opened(fh, 0);
        ::unlink(path.c_str());
        // A short write counts as failure, so that the kernel is not given a file with missing
        // bytes. Empty contents need no write.
        bool written = n.data.empty() || ::pwrite(fd, n.data.data(), n.data.size(), 0) ==
                                             static_cast<ssize_t>(n.data.size());
        if (written) {
            // The kernel takes its own reference to the file when registering it, so fd can be
            // closed afterwards and the file needs no name.
            auto id = reply.open_backing(fd);
            if (id) n.backing = *id;
        }
        ::close(fd);
        if (!n.backing) return reply.opened(fh, 0);
    }
    state_->passthrough_opens++;
    reply.opened_passthrough(fh, 0, *n.backing);
}

void MemFs::open(const lodex::Request&, std::uint64_t ino, std::int32_t open_flags, std::uint32_t,
                 lodex::ReplyOpen reply) {
    std::lock_guard lk(mu_);
    Node* n = find(ino);
    if (!n) return reply.error(ENOENT);
    // Test hook: this file's open is never answered.
    Node* root = find(1);
    // The match is by number, so opening the file under another hard link goes unanswered too.
    // This comes before a handle is taken or the file truncated.
    if (auto it = root->children.find("dropped-reply");
        options_.test_hooks && it != root->children.end() && it->second == ino) {
        return;
    }
    std::uint64_t fh = next_fh_++;
    // The kernel passes O_TRUNC on only when atomic truncation was negotiated; otherwise it sends
    // a setattr() with size 0.
    if (open_flags & O_TRUNC) {
        n->data.clear();
        set_size(n->attr, 0);
        n->backing.reset();
    }
    // Restricted to read-only opens because a passthrough write would land in the backing file
    // alone and leave n->data behind.
    if (passthrough_ok_ && (open_flags & O_ACCMODE) == O_RDONLY && n->attr.kind == FileType::RegularFile) {
        return open_passthrough(*n, fh, reply);
    }
    reply.opened(fh, 0);
}

void MemFs::read(const lodex::Request&, std::uint64_t ino, std::uint64_t, std::int64_t offset, std::uint32_t size,
                 std::int32_t, std::optional<std::uint64_t>, lodex::ReplyData reply) {
    state_->reads++;
    bool block = false;
    if (options_.test_hooks) {
        // Held only for the name search. Waiting below with mu_ held would stop the other
        // requests, including those a test makes meanwhile. Only names in the root directory
        // count.
        std::lock_guard lk(mu_);
        Node* root = find(1);
        for (const auto& [name, child_ino] : root->children)
            if (child_ino == ino && name.starts_with("block")) block = true;
    }
    if (block) {
        std::unique_lock lk(state_->block_mu);
        state_->blocked_now++;
        // The peak shows a test how many reads were in progress at once.
        state_->blocked_max = std::max(state_->blocked_max, state_->blocked_now);
        state_->block_cv.notify_all();
        // Waiting gives up block_mu, so further reads can arrive and be counted. The limit of 60
        // seconds lets a test that never calls release_blocked() go on instead of hanging.
        state_->block_cv.wait_for(lk, std::chrono::seconds(60), [&] { return !state_->blocking; });
        state_->blocked_now--;
    }
    std::lock_guard lk(mu_);
    // Looked up only after the wait, as the file may have changed during it.
    Node* n = find(ino);
    if (!n) return reply.error(ENOENT);
    if (offset < 0) return reply.error(EINVAL);
    auto off = static_cast<std::size_t>(offset);
    // Reading at or past the end gives no bytes, which the reader takes as end of file.
    if (off >= n->data.size()) return reply.data(std::span<const std::uint8_t>());
    // With 10 bytes stored, offset 8 and size 4096 give 2. mu_ stays held through the reply
    // because the span points into n->data, which a write could reallocate.
    std::size_t len = std::min<std::size_t>(size, n->data.size() - off);
    // Answered from the file's own memory, without a copy.
    reply.data(std::span<const std::uint8_t>(n->data.data() + off, len));
}

void MemFs::write(const lodex::Request&, std::uint64_t ino, std::uint64_t, std::int64_t offset,
                  std::span<const std::uint8_t> data, std::uint32_t, std::int32_t, std::optional<std::uint64_t>,
                  lodex::ReplyWrite reply) {
    state_->writes++;
    std::lock_guard lk(mu_);
    Node* n = find(ino);
    if (!n) return reply.error(ENOENT);
    if (offset < 0) return reply.error(EINVAL);
    auto max = options_.max_file_size;
    // Subtracting from the limit avoids an overflow of offset plus length: with a limit of 100, 30
    // bytes may start at 70 but not at 71. The min() keeps the subtraction from wrapping.
    if (static_cast<std::uint64_t>(offset) > max - std::min<std::uint64_t>(data.size(), max)) {
        return reply.error(EFBIG);
    }
    auto off = static_cast<std::size_t>(offset);
    // A gap before the offset is filled with zeros: writing 2 bytes at 10 into a 4-byte file gives
    // 12 bytes, with 4 to 9 zero.
    if (off + data.size() > n->data.size()) n->data.resize(off + data.size());
    std::copy(data.begin(), data.end(), n->data.begin() + static_cast<std::ptrdiff_t>(off));
    set_size(n->attr, n->data.size());
    n->attr.mtime = n->attr.ctime = orvek_base::wall_now();
    n->backing.reset();
    reply.written(static_cast<std::uint32_t>(data.size()));
}

void MemFs::flush(const lodex::Request&, std::uint64_t ino, std::uint64_t, std::uint64_t lock_owner,
                  lodex::ReplyEmpty reply) {
    // Closing a file drops its owner's POSIX locks; the kernel leaves that to FLUSH.
    std::unique_lock lk(mu_);
    // The false leaves flock locks alone; those go in release().
    unlock(ino, lock_owner, 0, kMaxOffset, false);
    auto granted = wake_waiters();
    // Waiters are chosen under mu_ but answered after it is let go, as answer_granted() requires.
    lk.unlock();
    answer_granted(granted);
    reply.ok();
}

void MemFs::release(const lodex::Request&, std::uint64_t ino, std::uint64_t, std::int32_t,
                    std::optional<std::uint64_t> lock_owner, bool, lodex::ReplyEmpty reply) {
    {
        std::unique_lock lk(state_->block_mu);
        if (state_->hold_releases) {
            state_->releases_held++;
            state_->block_cv.notify_all();
            state_->block_cv.wait_for(lk, std::chrono::seconds(60), [&] { return !state_->hold_releases; });
        }
    }
    std::unique_lock lk(mu_);
    std::vector<Waiter> granted;
    // The true selects flock locks, which last until the open file is released, whereas POSIX
    // locks already went in flush().
    if (lock_owner) {
        unlock(ino, *lock_owner, 0, kMaxOffset, true);
        granted = wake_waiters();
    }
    // Raised before the reply is sent, so whoever has seen the answer finds the release counted.
    state_->releases_done++;
    lk.unlock();
    answer_granted(granted);
    reply.ok();
}

void MemFs::fsync(const lodex::Request&, std::uint64_t, std::uint64_t, bool, lodex::ReplyEmpty reply) { reply.ok(); }

void MemFs::opendir(const lodex::Request&, std::uint64_t ino, std::int32_t, lodex::ReplyOpen reply) {
    std::lock_guard lk(mu_);
    Node* n = find(ino);
    if (!n) return reply.error(ENOENT);
    if (n->attr.kind != FileType::Directory) return reply.error(ENOTDIR);
    // Directory handles come from the same counter as file handles. readdir() ignores them and
    // works from the offset alone.
    reply.opened(next_fh_++, 0);
}

void MemFs::readdir(const lodex::Request&, std::uint64_t ino, std::uint64_t, std::int64_t offset,
                    lodex::ReplyDirectory reply) {
    std::lock_guard lk(mu_);
    Node* dir = find(ino);
    if (!dir) return reply.error(ENOENT);
    std::vector<std::tuple<std::uint64_t, FileType, std::string>> entries;
    entries.emplace_back(ino, FileType::Directory, ".");
    entries.emplace_back(dir->parent, FileType::Directory, "..");
    // The find() needs no null check, since a number in children keeps its node in nodes_.
    for (const auto& [name, child_ino] : dir->children) entries.emplace_back(child_ino, find(child_ino)->attr.kind, name);
    for (auto i = static_cast<std::size_t>(std::max<std::int64_t>(offset, 0)); i < entries.size(); ++i) {
        auto& [e_ino, kind, name] = entries[i];
        // An entry's offset is the index to resume at: "." carries 1, so a call with offset 1
        // starts at "..". A true result means the buffer is full and the entry was not taken; the
        // next call offers it again.
        if (reply.add(e_ino, static_cast<std::int64_t>(i + 1), kind, name)) break;
    }
    reply.ok();
}

void MemFs::readdirplus(const lodex::Request&, std::uint64_t ino, std::uint64_t, std::int64_t offset,
                        lodex::ReplyDirectoryPlus reply) {
    std::lock_guard lk(mu_);
    Node* dir = find(ino);
    if (!dir) return reply.error(ENOENT);
    // In the same order as in readdir(), so an offset means the same in both and the kernel may
    // switch between them within one listing.
    std::vector<std::pair<std::string, const Node*>> entries;
    entries.emplace_back(".", dir);
    entries.emplace_back("..", find(dir->parent));
    for (const auto& [name, child_ino] : dir->children) entries.emplace_back(name, find(child_ino));
    for (auto i = static_cast<std::size_t>(std::max<std::int64_t>(offset, 0)); i < entries.size(); ++i) {
        const auto& [name, n] = entries[i];
        if (reply.add(n->attr.ino, static_cast<std::int64_t>(i + 1), name, options_.ttl, n->attr, 0)) break;
    }
    reply.ok();
}

void MemFs::releasedir(const lodex::Request&, std::uint64_t, std::uint64_t, std::int32_t, lodex::ReplyEmpty reply) {
    reply.ok();
}

void MemFs::statfs(const lodex::Request&, std::uint64_t, lodex::ReplyStatfs reply) {
    // Fixed figures: 1048576 blocks of 4096 bytes make 4 GiB, half of it free, and 32768 of 65536
    // inodes are free.
    reply.statfs(1 << 20, 1 << 19, 1 << 19, 1 << 16, 1 << 15, 4096, 255, 4096);
}

void MemFs::setxattr(const lodex::Request&, std::uint64_t ino, std::string_view name,
                     std::span<const std::uint8_t> value, std::int32_t xflags, std::uint32_t, lodex::ReplyEmpty reply) {
    std::lock_guard lk(mu_);
    Node* n = find(ino);
    if (!n) return reply.error(ENOENT);
    bool exists = n->xattrs.contains(name);
    // With neither flag the value is created or replaced as needed.
    if ((xflags & XATTR_CREATE) && exists) return reply.error(EEXIST);
    if ((xflags & XATTR_REPLACE) && !exists) return reply.error(ENODATA);
    n->xattrs[std::string(name)] = std::string(value.begin(), value.end());
    reply.ok();
}

void MemFs::getxattr(const lodex::Request&, std::uint64_t ino, std::string_view name, std::uint32_t size,
                     lodex::ReplyXattr reply) {
    std::lock_guard lk(mu_);
    Node* n = find(ino);
    if (!n) return reply.error(ENOENT);
    auto it = n->xattrs.find(name);
    if (it == n->xattrs.end()) return reply.error(ENODATA);
    // Size 0 asks how long the value is. The caller then returns with a buffer, and gets ERANGE if
    // that is too small for the value as it is by then.
    if (size == 0) return reply.size(static_cast<std::uint32_t>(it->second.size()));
    if (size < it->second.size()) return reply.error(ERANGE);
    reply.data(it->second);
}

void MemFs::listxattr(const lodex::Request&, std::uint64_t ino, std::uint32_t size, lodex::ReplyXattr reply) {
    std::lock_guard lk(mu_);
    Node* n = find(ino);
    if (!n) return reply.error(ENOENT);
    std::string names;
    for (const auto& [name, value] : n->xattrs) {
        names += name;
        // Each name ends in a zero byte, the last one too: "user.a" and "user.b" make 14 bytes.
        names.push_back('\0');
    }
    if (size == 0) return reply.size(static_cast<std::uint32_t>(names.size()));
    if (size < names.size()) return reply.error(ERANGE);
    reply.data(names);
}

void MemFs::removexattr(const lodex::Request&, std::uint64_t ino, std::string_view name, lodex::ReplyEmpty reply) {
    std::lock_guard lk(mu_);
    Node* n = find(ino);
    if (!n) return reply.error(ENOENT);
    auto it = n->xattrs.find(name);
    if (it == n->xattrs.end()) return reply.error(ENODATA);
    n->xattrs.erase(it);
    reply.ok();
}

void MemFs::access(const lodex::Request&, std::uint64_t, std::int32_t, lodex::ReplyEmpty reply) { reply.ok(); }

void MemFs::create(const lodex::Request& req, std::uint64_t parent, std::string_view name, std::uint32_t mode,
                   std::uint32_t umask, std::int32_t, lodex::ReplyCreate reply) {
    if (name_too_long(name)) return reply.error(ENAMETOOLONG);
    std::lock_guard lk(mu_);
    Node* dir = find(parent);
    if (!dir || dir->attr.kind != FileType::Directory) return reply.error(ENOENT);
    if (child(*dir, name)) return reply.error(EEXIST);
    auto ino = new_node(parent, FileType::RegularFile, mode & ~umask, req);
    dir = find(parent);
    dir->children.emplace(std::string(name), ino);
    touch_dir(*dir);
    // Creation and open are answered together, so the handle is taken here and no open() follows.
    reply.created(options_.ttl, find(ino)->attr, 0, next_fh_++, 0);
}

// Finds a held lock that stands in the way of l, or null. POSIX and flock locks do not affect each
// other, and an owner does not conflict with itself, which lets it change its own lock. The
// pointer is good only until locks_ changes.
const MemFs::LockRec* MemFs::conflict(const LockRec& l) const {
    for (const auto& h : locks_) {
        if (h.ino != l.ino || h.flock != l.flock || h.owner == l.owner) continue;
        // Both ends are inclusive: 0-9 and 10-19 do not meet, 0-9 and 9-19 do.
        if (h.end < l.start || l.end < h.start) continue;
        // Overlapping read locks can be held together; one write lock on either side is enough for
        // a conflict.
        if (h.typ == F_WRLCK || l.typ == F_WRLCK) return &h;
    }
    return nullptr;
}

// Rebuilds the list without the given range: a lock on 0-99 with 40-59 unlocked becomes 0-39 and
// 60-99, both of the old type. Granting a lock calls this first, so that the new one replaces what
// its owner held there. The caller holds mu_.
void MemFs::unlock(std::uint64_t ino, std::uint64_t owner, std::uint64_t start, std::uint64_t end, bool flock) {
    std::vector<LockRec> kept;
    for (const auto& h : locks_) {
        if (h.ino != ino || h.owner != owner || h.flock != flock || h.end < start || end < h.start) {
            kept.push_back(h);
            continue;
        }
        // Keep the parts outside the unlocked range.
        if (h.start < start) {
            auto left = h;
            // Cannot wrap: start is above h.start here, so it is at least 1. In the same way end +
            // 1 below is at most h.end.
            left.end = start - 1;
            kept.push_back(left);
        }
        if (h.end > end) {
            auto right = h;
            right.start = end + 1;
            kept.push_back(right);
        }
    }
    locks_ = std::move(kept);
}

// Moves every waiter that can now have its lock out of waiters_, the longest waiting first. The
// caller holds mu_ and answers the returned ones after letting go of it.
std::vector<MemFs::Waiter> MemFs::wake_waiters() {
    std::vector<Waiter> granted;
    for (bool progress = true; progress;) {
        progress = false;
        for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
            if (conflict(it->lock)) continue;
            unlock(it->lock.ino, it->lock.owner, it->lock.start, it->lock.end, it->lock.flock);
            locks_.push_back(it->lock);
            granted.push_back(std::move(*it));
            waiters_.erase(it);
            progress = true;
            // Starts over because the erase ended this iterator, and because a grant can free
            // others: an owner trading its write lock for a read lock lets waiting readers in. It
            // ends because each round shortens waiters_.
            break;
        }
    }
    return granted;
}

void MemFs::interrupt_waiter(std::uint64_t id) {
    std::optional<Waiter> w;
    {
        std::lock_guard lk(mu_);
        auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiter& x) { return x.id == id; });
        if (it == waiters_.end()) return;  // granted meanwhile
        // Whoever takes the waiter out of the list under mu_ is the one to answer it, so a grant
        // and an interrupt cannot both reply.
        w.emplace(std::move(*it));
        waiters_.erase(it);
    }
    w->reply.error(EINTR);
    // Destroying the callback we run in is allowed: it does not wait for itself.
}

void MemFs::getlk(const lodex::Request&, std::uint64_t ino, std::uint64_t, std::uint64_t lock_owner,
                  std::uint64_t start, std::uint64_t end, std::int32_t typ, std::uint32_t pid, lodex::ReplyLock reply) {
    std::lock_guard lk(mu_);
    // Only a question, so the probe is not stored. F_UNLCK in the answer means the lock could be
    // had; otherwise the first conflicting lock is described.
    LockRec probe{ino, lock_owner, start, end, typ, pid, false};
    if (const LockRec* h = conflict(probe)) return reply.locked(h->start, h->end, h->typ, h->pid);
    reply.locked(start, end, F_UNLCK, 0);
}

void MemFs::setlk(const lodex::Request&, std::uint64_t ino, std::uint64_t, std::uint64_t lock_owner,
                  std::uint64_t start, std::uint64_t end, std::int32_t typ, std::uint32_t pid, bool is_flock,
                  bool sleep, lodex::ReplyEmpty reply) {
    std::unique_lock lk(mu_);
    LockRec l{ino, lock_owner, start, end, typ, pid, is_flock};
    if (typ == F_UNLCK) {
        unlock(ino, lock_owner, start, end, is_flock);
        auto granted = wake_waiters();
        lk.unlock();
        answer_granted(granted);
        return reply.ok();
    }
    if (!conflict(l)) {
        // Turns a lock into another in place: an owner with a write lock on 0-99 that asks for a
        // read lock on 40-59 keeps write locks on 0-39 and 60-99.
        unlock(ino, lock_owner, start, end, is_flock);
        locks_.push_back(l);
        return reply.ok();
    }
    if (!sleep) return reply.error(EAGAIN);
    // Wait without holding the worker: the reply is answered by whoever grants the lock, or
    // with EINTR when the kernel interrupts the request.
    std::uint64_t id = next_waiter_++;
    // Taken before the reply is moved into the waiter on the next line.
    auto token = reply.interrupt_token();
    waiters_.push_back(Waiter{id, l, std::move(reply), nullptr});
    lk.unlock();
    // Registered outside mu_: an interrupt that already came runs the callback right here.
    auto cb = std::make_unique<InterruptCallback>(token, std::function<void()>([this, id] { interrupt_waiter(id); }));
    lk.lock();
    // While mu_ was free, another request may have granted this lock or an interrupt ended it, so
    // the waiter may be gone.
    auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiter& x) { return x.id == id; });
    if (it != waiters_.end()) {
        // The waiter owns its callback, so the registration lasts just as long as the wait.
        it->on_interrupt = std::move(cb);
        return;
    }
    // Granted or interrupted meanwhile; the callback goes outside mu_.
    lk.unlock();
}

void MemFs::fallocate(const lodex::Request&, std::uint64_t ino, std::uint64_t, std::int64_t offset,
                      std::int64_t length, std::int32_t mode, lodex::ReplyEmpty reply) {
    std::lock_guard lk(mu_);
    Node* n = find(ino);
    if (!n) return reply.error(ENOENT);
    if (mode != 0) return reply.error(EOPNOTSUPP);
    if (offset < 0 || length <= 0) return reply.error(EINVAL);
    auto max = options_.max_file_size;
    // Compares without adding, so nothing overflows: with a limit of 100, offset 60 allows length
    // 40 but not 41.
    if (static_cast<std::uint64_t>(offset) > max || static_cast<std::uint64_t>(length) > max - static_cast<std::uint64_t>(offset)) {
        return reply.error(EFBIG);
    }
    auto end = static_cast<std::size_t>(offset + length);
    // Only grows the file, with zeros; a range inside it changes nothing.
    if (end > n->data.size()) {
        n->data.resize(end);
        set_size(n->attr, end);
    }
    reply.ok();
}

}  // namespace lodex_test
