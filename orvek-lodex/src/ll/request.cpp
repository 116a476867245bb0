/*
 * Turns the raw bytes of a FUSE request into a typed operation, and operations into log text.
 * try_from checks the header and cuts out the argument bytes; operation() then picks the layout
 * for the opcode and pulls records, names and data from them in wire order, failing as a whole
 * when an item is missing or a checked length is wrong. Parsed operations point into the request
 * buffer, which must outlive them. The time conversions here are also used when replies are built.
 */
#include "lodex/ll/request.hpp"

#include <limits>

#include <fmt/format.h>

#include "ll/argument.hpp"
#include "orvek_base/text.hpp"

namespace lodex::ll {

namespace {
constexpr std::int64_t kNanosPerSec = 1'000'000'000;
}

WallTime time_from_kernel(std::int64_t secs, std::uint32_t nsecs) noexcept {
    using Dur = WallTime::duration;
    // The sum below is in nanoseconds and is handed to Dur unscaled, so a clock with another
    // period must not compile.
    static_assert(std::is_same_v<Dur::period, std::nano>);
    std::int64_t ns = 0;
    // Far-off times the kernel may pass through saturate instead of overflowing.
    if (__builtin_mul_overflow(secs, kNanosPerSec, &ns) || __builtin_add_overflow(ns, std::int64_t{nsecs}, &ns)) {
        // The sign of the seconds picks the end: 10,000,000,000 s exceeds what 64-bit nanoseconds
        // hold (about 9,223,372,036 s) and gives max, its negative gives min.
        return secs < 0 ? WallTime::min() : WallTime::max();
    }
    return WallTime(Dur(ns));
}

std::pair<std::int64_t, std::uint32_t> time_to_kernel(WallTime t) noexcept {
    std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    // Division truncates towards zero, so a time before the epoch can leave a negative remainder,
    // which the unsigned nanosecond field cannot carry. For -1.5 s this gives -1 and -500000000,
    // corrected below to -2 and 500000000.
    std::int64_t secs = ns / kNanosPerSec;
    std::int64_t rem = ns % kNanosPerSec;
    if (rem < 0) {
        // The kernel reads (seconds, nanoseconds) as seconds + nanoseconds / 1e9.
        secs -= 1;
        rem += kNanosPerSec;
    }
    return {secs, static_cast<std::uint32_t>(rem)};
}

}  // namespace lodex::ll

namespace lodex::ll::request {

using argument::ArgumentIterator;
namespace text = orvek_base::text;

std::string RequestError::to_string() const {
    switch (kind) {
    case Kind::ShortReadHeader:
        return fmt::format("Short read of FUSE request header ({} < {})", read, sizeof(abi::fuse_in_header));
    case Kind::UnknownOperation: return fmt::format("Unknown FUSE opcode ({})", opcode);
    case Kind::ShortRead: return fmt::format("Short read of FUSE request ({} < {})", read, claimed);
    case Kind::InsufficientData: return "Insufficient argument data";
    }
    // Reached only by a kind outside the enumerators; it keeps a return on every path.
    return "Insufficient argument data";
}

std::optional<abi::fuse_opcode> opcode_from_u32(std::uint32_t op) noexcept {
    // The range has two holes, 7 and 19, and CUSE_INIT lies outside it. Only values that pass may
    // be cast, since operation() switches on the enumerators; an opcode added to the range needs a
    // case there too.
    if ((op >= abi::FUSE_LOOKUP && op <= abi::FUSE_COPY_FILE_RANGE && op != 7 && op != 19) || op == abi::CUSE_INIT) {
        return static_cast<abi::fuse_opcode>(op);
    }
    return std::nullopt;
}

ParseResult<AnyRequest> AnyRequest::try_from(std::span<const std::uint8_t> bytes) noexcept {
    constexpr std::size_t kHeader = sizeof(abi::fuse_in_header);
    // The size must be checked before the header is viewed, because len is read from the bytes
    // themselves.
    if (bytes.size() < kHeader) return RequestError::short_read_header(bytes.size());
    // The header is read in place through a pointer to its type, so the buffer must be aligned for
    // it; a misaligned one is refused rather than copied.
    if (reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(abi::fuse_in_header) != 0) {
        return RequestError::insufficient_data();
    }
    auto* h = reinterpret_cast<const abi::fuse_in_header*>(bytes.data());
    // The kernel's claimed length may not exceed what was read. The opposite is allowed: surplus
    // bytes after len are left out below.
    if (h->len > bytes.size()) return RequestError::short_read(bytes.size(), h->len);
    // A length below the header's own cannot be a request.
    if (h->len < kHeader) return RequestError::short_read_header(h->len);
    // The arguments run from the end of the header to len. With the 40-byte header, a len of 56 in
    // a 100-byte read leaves 16 argument bytes. The check above keeps this subtraction from
    // wrapping.
    return AnyRequest(h, bytes.subspan(kHeader, h->len - kHeader));
}

namespace {

// Fetches the items of one operation in order; any missing item fails the whole parse.
class Parser {
public:
    // The parser keeps a cursor that each fetch advances, so the order of calls must be the order
    // of the items on the wire.
    explicit Parser(std::span<const std::uint8_t> d) : it_(d) {}

    template <typename T>
    bool rec(const T*& out) {
        // The record is a view into the request, null when too few bytes remain or the cursor is
        // misaligned for T.
        out = it_.fetch<T>();
        return out != nullptr;
    }
    bool str(std::string_view& out) {
        auto s = it_.fetch_str();
        if (!s) return false;
        // Written only on success; the view excludes the terminating NUL, while the cursor has
        // moved past it.
        out = *s;
        return true;
    }
    // Takes everything left and cannot fail; the result may be empty, so callers that expect a
    // certain length compare it themselves.
    std::span<const std::uint8_t> rest() { return it_.fetch_all(); }
    ArgumentIterator& iter() { return it_; }

private:
    ArgumentIterator it_;
};

// INIT: the 64-byte record of 7.36 and later, or the 16-byte one before.
template <typename T>
ParseResult<Operation> init_record(const abi::fuse_in_header* h, Parser& p) {
    T o{};
    o.header = h;
    // The choice goes by the bytes present, not by the version number in the record. Anything from
    // 16 to 63 bytes is read as the short form and leaves full null, so code using full must test
    // it.
    if (p.iter().len() >= sizeof(abi::fuse_init_in)) {
        if (!p.rec(o.full)) return RequestError::insufficient_data();
        // The short record is a prefix of the long one, so arg can point at the same bytes and is
        // valid in both forms.
        o.arg = reinterpret_cast<const abi::fuse_init_in_compat*>(o.full);
    } else if (!p.rec(o.arg)) {
        return RequestError::insufficient_data();
    }
    return Operation(o);
}

// The common shapes: one record; a record and a name; a name; a record and two names.
template <typename T>
ParseResult<Operation> with_record(const abi::fuse_in_header* h, Parser& p) {
    T o{};
    o.header = h;
    // Bytes beyond the record are not an error here; they are simply not looked at.
    if (!p.rec(o.arg)) return RequestError::insufficient_data();
    return Operation(o);
}
template <typename T>
ParseResult<Operation> with_record_name(const abi::fuse_in_header* h, Parser& p) {
    T o{};
    o.header = h;
    // The record has to come first: a name can end at any byte, and a record fetched after it
    // could be misaligned and refused.
    if (!p.rec(o.arg) || !p.str(o.name)) return RequestError::insufficient_data();
    return Operation(o);
}
template <typename T>
ParseResult<Operation> with_name(const abi::fuse_in_header* h, Parser& p) {
    T o{};
    o.header = h;
    // A name without its NUL is refused, even if all of its characters arrived.
    if (!p.str(o.name)) return RequestError::insufficient_data();
    return Operation(o);
}
template <typename T>
ParseResult<Operation> with_record_two_names(const abi::fuse_in_header* h, Parser& p) {
    T o{};
    o.header = h;
    // The two names lie back to back, so "a\0b\0" gives name "a" and newname "b"; a missing second
    // NUL fails the request.
    if (!p.rec(o.arg) || !p.str(o.name) || !p.str(o.newname)) return RequestError::insufficient_data();
    return Operation(o);
}

}  // namespace

ParseResult<Operation> AnyRequest::operation() const noexcept {
    auto code = opcode();
    // The raw number is passed on because it has no enumerator to stand for it.
    if (!code) return RequestError::unknown_operation(header_->opcode);
    Parser p(data_);
    const auto* h = header_;
    auto bad = RequestError::insufficient_data();

    switch (*code) {
    case abi::FUSE_LOOKUP: return with_name<op::Lookup>(h, p);
    case abi::FUSE_FORGET: return with_record<op::Forget>(h, p);
    case abi::FUSE_GETATTR: return with_record<op::GetAttr>(h, p);
    case abi::FUSE_SETATTR: return with_record<op::SetAttr>(h, p);
    // An operation without arguments needs only the header, so it cannot fail, and any argument
    // bytes are ignored.
    case abi::FUSE_READLINK: return Operation(op::ReadLink{{h}});
    case abi::FUSE_SYMLINK: {
        op::SymLink o{{h}, {}, {}};
        // On the wire the name of the new link comes before the target it points to; swapping the
        // two fetches would swap their meaning without any error.
        if (!p.str(o.link_name) || !p.str(o.target)) return bad;
        return Operation(o);
    }
    case abi::FUSE_MKNOD: return with_record_name<op::MkNod>(h, p);
    case abi::FUSE_MKDIR: return with_record_name<op::MkDir>(h, p);
    case abi::FUSE_UNLINK: return with_name<op::Unlink>(h, p);
    case abi::FUSE_RMDIR: return with_name<op::RmDir>(h, p);
    case abi::FUSE_RENAME: return with_record_two_names<op::Rename>(h, p);
    case abi::FUSE_LINK: {
        op::Link o{{h}, nullptr, {}};
        if (!p.rec(o.arg) || !p.str(o.newname)) return bad;
        return Operation(o);
    }
    case abi::FUSE_OPEN: return with_record<op::Open>(h, p);
    case abi::FUSE_READ: return with_record<op::Read>(h, p);
    case abi::FUSE_WRITE: {
        op::Write o{{h}, nullptr, {}};
        if (!p.rec(o.arg)) return bad;
        o.data = p.rest();
        // The data must be exactly as long as the record says.
        if (o.data.size() != o.arg->size) return bad;
        return Operation(o);
    }
    case abi::FUSE_STATFS: return Operation(op::StatFs{{h}});
    case abi::FUSE_RELEASE: return with_record<op::Release>(h, p);
    case abi::FUSE_FSYNC: return with_record<op::FSync>(h, p);
    case abi::FUSE_SETXATTR: {
        op::SetXAttr o{{h}, nullptr, {}, {}};
        if (!p.rec(o.arg) || !p.str(o.name)) return bad;
        // The value is whatever follows the name's NUL and may itself hold zero bytes, so its end
        // is set by the request length, not by a terminator. For "user.a" followed by 3 bytes, the
        // record must say 3.
        o.value = p.rest();
        if (o.value.size() != o.arg->size) return bad;
        return Operation(o);
    }
    case abi::FUSE_GETXATTR: return with_record_name<op::GetXAttr>(h, p);
    case abi::FUSE_LISTXATTR: return with_record<op::ListXAttr>(h, p);
    case abi::FUSE_REMOVEXATTR: return with_name<op::RemoveXAttr>(h, p);
    case abi::FUSE_FLUSH: return with_record<op::Flush>(h, p);
    case abi::FUSE_INIT: return init_record<op::Init>(h, p);
    case abi::FUSE_OPENDIR: return with_record<op::OpenDir>(h, p);
    case abi::FUSE_READDIR: return with_record<op::ReadDir>(h, p);
    case abi::FUSE_RELEASEDIR: return with_record<op::ReleaseDir>(h, p);
    case abi::FUSE_FSYNCDIR: return with_record<op::FSyncDir>(h, p);
    case abi::FUSE_GETLK: return with_record<op::GetLk>(h, p);
    case abi::FUSE_SETLK: return with_record<op::SetLk>(h, p);
    case abi::FUSE_SETLKW: return with_record<op::SetLkW>(h, p);
    case abi::FUSE_ACCESS: return with_record<op::Access>(h, p);
    case abi::FUSE_CREATE: return with_record_name<op::Create>(h, p);
    case abi::FUSE_INTERRUPT: return with_record<op::Interrupt>(h, p);
    case abi::FUSE_BMAP: return with_record<op::BMap>(h, p);
    case abi::FUSE_DESTROY: return Operation(op::Destroy{{h}});
    case abi::FUSE_IOCTL: {
        op::IoCtl o{{h}, nullptr, {}};
        if (!p.rec(o.arg)) return bad;
        auto rest = p.rest();
        // Unlike a write, the input may be followed by further bytes: only in_size of them are
        // kept. The test must come before first(), which requires that many to be there.
        if (o.arg->in_size > rest.size()) return bad;
        o.in_data = rest.first(o.arg->in_size);
        return Operation(o);
    }
    case abi::FUSE_POLL: return with_record<op::Poll>(h, p);
    case abi::FUSE_NOTIFY_REPLY: return Operation(op::NotifyReply{{h}, p.rest()});
    case abi::FUSE_BATCH_FORGET: {
        op::BatchForget o{{h}, nullptr, {}};
        if (!p.rec(o.arg)) return bad;
        // The count comes from the request; fetch_slice compares it with the whole records that
        // fit, so a count too large is refused instead of reading past the end. Zero gives an
        // empty list.
        auto nodes = p.iter().fetch_slice<abi::fuse_forget_one>(o.arg->count);
        if (!nodes) return bad;
        o.nodes = *nodes;
        return Operation(o);
    }
    case abi::FUSE_FALLOCATE: return with_record<op::FAllocate>(h, p);
    case abi::FUSE_READDIRPLUS: return with_record<op::ReadDirPlus>(h, p);
    case abi::FUSE_RENAME2: return with_record_two_names<op::Rename2>(h, p);
    case abi::FUSE_LSEEK: return with_record<op::Lseek>(h, p);
    case abi::FUSE_COPY_FILE_RANGE: {
        op::CopyFileRange o{{h}, nullptr};
        if (!p.rec(o.arg)) return bad;
        // The wire field is 64 bits wide, but flags that need more than 32 bits are refused here,
        // so later code can narrow them without loss.
        if (o.arg->flags > std::numeric_limits<std::uint32_t>::max()) return bad;
        return Operation(o);
    }
    case abi::CUSE_INIT: return init_record<op::CuseInit>(h, p);
    }
    // Reached only when an accepted opcode has no case above; it is reported like an unknown one.
    return RequestError::unknown_operation(header_->opcode);
}

// ---- Log text -----------------------------------------------------------------------------

namespace {

std::string q(std::string_view name) { return text::quote(name); }
// Pads to three digits: 0644 prints as 0o644 and 4 as 0o004.
std::string octal(std::uint32_t v) { return fmt::format("0o{:03o}", v); }
std::string hex(std::uint64_t v) { return fmt::format("{:#x}", v); }
// The step through 32 bits stops sign extension: -1 prints as 0xffffffff, not as sixteen f digits.
std::string hex32(std::int32_t v) { return hex(static_cast<std::uint32_t>(v)); }

// An optional value: the value itself, or "none".
template <typename T, typename F>
std::string opt(const std::optional<T>& v, F f) {
    // f is called only with a value present, so formatters need no empty case.
    return v ? f(*v) : std::string("none");
}
std::string num(std::uint64_t v) { return fmt::format("{}", v); }
std::string owner(LockOwner o) { return num(o.value); }

// Seconds and nanoseconds since the epoch.
std::string system_time(WallTime t) {
    auto [s, ns] = time_to_kernel(t);
    // Nanoseconds are padded to nine digits so that the fraction reads correctly. Before the epoch
    // the fraction still counts upwards: -1.5 s prints as -2.500000000.
    return fmt::format("{}.{:09}", s, ns);
}
std::string time_or_now(const TimeOrNow& t) { return t.is_now() ? std::string("now") : system_time(t.time); }
std::string in_dir(const FilenameInDir& f) { return fmt::format("{} in {}", q(f.name), f.dir.value); }
std::string cfr_file(const CopyFileRangeFile& f) {
    return fmt::format("ino {} fh {} offset {}", f.inode.value, f.file_handle.value, f.offset);
}

// Visitor with one log line per operation. std::visit requires a callable overload for each
// alternative of Operation, so a new operation without one does not compile. Names go through q,
// and file contents or attribute values are shown by size only.
struct Display {
    std::string operator()(const op::Lookup& o) const { return "LOOKUP name " + q(o.name); }
    std::string operator()(const op::Forget& o) const { return fmt::format("FORGET nlookup {}", o.nlookup()); }
    std::string operator()(const op::GetAttr&) const { return "GETATTR"; }
    std::string operator()(const op::SetAttr& o) const {
        // Fields the kernel did not mark as valid print as "none", which keeps them apart from a
        // real zero.
        return fmt::format(
            "SETATTR mode: {}, uid: {}, gid: {}, size: {}, atime: {}, mtime: {}, ctime: {}, file_handle: {}, "
            "crtime: {}, chgtime: {}, bkuptime: {}, flags: {}",
            opt(o.mode(), num), opt(o.uid(), num), opt(o.gid(), num), opt(o.size(), num),
            opt(o.atime(), time_or_now), opt(o.mtime(), time_or_now), opt(o.ctime(), system_time),
            opt(o.file_handle(), [](FileHandle f) { return num(f.value); }), opt(o.crtime(), system_time),
            opt(o.chgtime(), system_time), opt(o.bkuptime(), system_time), opt(o.flags(), num));
    }
    std::string operator()(const op::ReadLink&) const { return "READLINK"; }
    std::string operator()(const op::SymLink& o) const {
        return fmt::format("SYMLINK target {}, link_name {}", q(o.target), q(o.link_name));
    }
    std::string operator()(const op::MkNod& o) const {
        return fmt::format("MKNOD name {}, mode {}, rdev {}", q(o.name), octal(o.arg->mode), o.arg->rdev);
    }
    std::string operator()(const op::MkDir& o) const {
        return fmt::format("MKDIR name {}, mode {}", q(o.name), octal(o.arg->mode));
    }
    std::string operator()(const op::Unlink& o) const { return "UNLINK name " + q(o.name); }
    std::string operator()(const op::RmDir& o) const { return "RMDIR name " + q(o.name); }
    std::string operator()(const op::Rename& o) const {
        return fmt::format("RENAME src {}, dest {}", in_dir(o.src()), in_dir(o.dest()));
    }
    std::string operator()(const op::Link& o) const {
        return fmt::format("LINK ino {}, dest {}", o.inode_no().value, in_dir(o.dest()));
    }
    std::string operator()(const op::Open& o) const { return "OPEN flags " + hex32(o.arg->flags); }
    std::string operator()(const op::Read& o) const {
        return fmt::format("READ fh {}, offset {}, size {}", o.arg->fh, o.arg->offset, o.arg->size);
    }
    std::string operator()(const op::Write& o) const {
        // The size is taken from the data view; parsing has already required it to equal the
        // record's size.
        return fmt::format("WRITE fh {}, offset {}, size {}, write flags {}", o.arg->fh, o.arg->offset,
                           o.data.size(), hex(o.arg->write_flags));
    }
    std::string operator()(const op::StatFs&) const { return "STATFS"; }
    // Shared by RELEASE and RELEASEDIR, whose operations both convert to ReleaseCommon; the lock
    // owner is optional and may print as "none".
    std::string release(std::string_view name, const op::ReleaseCommon& o) const {
        return fmt::format("{} fh {}, flags {}, flush {}, lock owner {}", name, o.arg->fh, hex32(o.arg->flags),
                           o.flush(), opt(o.lock_owner(), owner));
    }
    std::string operator()(const op::Release& o) const { return release("RELEASE", o); }
    std::string operator()(const op::FSync& o) const {
        return fmt::format("FSYNC fh {}, fsync fdatasync {}", o.arg->fh, o.fdatasync());
    }
    std::string operator()(const op::SetXAttr& o) const {
        return fmt::format("SETXATTR name {}, size {}, flags {}", q(o.name), o.value.size(), hex32(o.arg->flags));
    }
    std::string operator()(const op::GetXAttr& o) const {
        auto s = o.size();
        // A request that only asks how large the value is gets its own text, so it is not mistaken
        // for a read into an empty buffer.
        return fmt::format("GETXATTR name {}, size {}", q(o.name),
                           s.get_size ? std::string("0 (size query)") : num(s.size));
    }
    std::string operator()(const op::ListXAttr& o) const { return fmt::format("LISTXATTR size {}", o.arg->size); }
    std::string operator()(const op::RemoveXAttr& o) const { return "REMOVEXATTR name " + q(o.name); }
    std::string operator()(const op::Flush& o) const {
        return fmt::format("FLUSH fh {}, lock owner {}", o.arg->fh, owner(o.lock_owner()));
    }
    std::string operator()(const op::Init& o) const {
        auto v = o.version();
        // These values are the kernel's offer, not the result of the negotiation.
        return fmt::format("INIT kernel ABI {}.{}, capabilities {}, max readahead {}", v.major, v.minor,
                           hex(o.capabilities()), o.max_readahead());
    }
    std::string operator()(const op::OpenDir& o) const { return "OPENDIR flags " + hex32(o.arg->flags); }
    std::string operator()(const op::ReadDir& o) const {
        return fmt::format("READDIR fh {}, offset {}, size {}", o.arg->fh, o.arg->offset, o.arg->size);
    }
    std::string operator()(const op::ReleaseDir& o) const { return release("RELEASEDIR", o); }
    std::string operator()(const op::FSyncDir& o) const {
        return fmt::format("FSYNCDIR fh {}, fsync fdatasync: {}", o.arg->fh, o.fdatasync());
    }
    std::string lk(std::string_view name, const op::LkCommon& o) const {
        return fmt::format("{} fh {}, lock owner {}", name, o.arg->fh, owner(o.lock_owner()));
    }
    std::string operator()(const op::GetLk& o) const { return lk("GETLK", o); }
    std::string operator()(const op::SetLk& o) const { return lk("SETLK", o); }
    std::string operator()(const op::SetLkW& o) const { return lk("SETLKW", o); }
    std::string operator()(const op::Access& o) const {
        return "ACCESS mask " + octal(static_cast<std::uint32_t>(o.arg->mask));
    }
    std::string operator()(const op::Create& o) const {
        return fmt::format("CREATE name {}, mode {}, flags {}", q(o.name), octal(o.arg->mode), hex32(o.arg->flags));
    }
    std::string operator()(const op::Interrupt& o) const {
        return fmt::format("INTERRUPT unique {}", o.arg->unique);
    }
    std::string operator()(const op::BMap& o) const {
        return fmt::format("BMAP blocksize {}, ids {}", o.arg->blocksize, o.arg->block);
    }
    std::string operator()(const op::Destroy&) const { return "DESTROY"; }
    std::string operator()(const op::IoCtl& o) const {
        return fmt::format("IOCTL fh {}, cmd {}, data size {}, flags {}", o.arg->fh, o.arg->cmd,
                           o.in_data.size(), hex(o.arg->flags));
    }
    std::string operator()(const op::Poll& o) const { return "POLL fh " + num(o.arg->fh); }
    std::string operator()(const op::NotifyReply&) const { return "NOTIFYREPLY"; }
    std::string operator()(const op::BatchForget& o) const {
        std::string out = "BATCHFORGET nodes";
        bool first = true;
        for (const auto& n : o.nodes) {
            // The separator goes before each node, giving "BATCHFORGET nodes 5 (nlookup 1), 6
            // (nlookup 2)"; an empty list prints just the two words.
            out += first ? " " : ", ";
            first = false;
            out += fmt::format("{} (nlookup {})", n.nodeid, n.nlookup);
        }
        return out;
    }
    std::string operator()(const op::FAllocate&) const { return "FALLOCATE"; }
    std::string operator()(const op::ReadDirPlus& o) const {
        return fmt::format("READDIRPLUS fh {}, offset {}, size {}", o.arg->fh, o.arg->offset, o.arg->size);
    }
    std::string operator()(const op::Rename2& o) const {
        return fmt::format("RENAME2 from {}, to {}", in_dir(o.from()), in_dir(o.to()));
    }
    std::string operator()(const op::Lseek& o) const {
        return fmt::format("LSEEK fh {}, offset {}, whence {}", o.arg->fh, o.arg->offset, o.arg->whence);
    }
    std::string operator()(const op::CopyFileRange& o) const {
        return fmt::format("COPY_FILE_RANGE src {}, dest {}, len {}", cfr_file(o.src()), cfr_file(o.dest()),
                           o.len());
    }
    std::string operator()(const op::CuseInit&) const { return "CUSE_INIT"; }
};

}  // namespace

std::string operation_to_string(const Operation& op) { return std::visit(Display{}, op); }

std::string AnyRequest::to_string() const {
    // The unique number is padded to three places and the inode to 16 hex digits: unique 7 on
    // inode 1 prints "FUSE(  7) ino 0x0000000000000001".
    auto head = fmt::format("FUSE({:>3}) ino {:#018x}", header_->unique, header_->nodeid);
    auto op = operation();
    // A request whose arguments do not parse still gets a log line with its header. The parse is
    // repeated on each call, so this costs more than printing a stored operation.
    if (!op) return head;
    return head + " " + operation_to_string(*op);
}

}  // namespace lodex::ll::request

namespace lodex::ll::request::op {

std::optional<std::uint32_t> SetAttr::mode() const noexcept {
    // The record has every field filled with something; only the valid bit tells whether the
    // kernel wants it changed. Reading arg->mode directly would turn an untouched mode into a
    // change, and the same holds for the accessors below.
    if (has(abi::fattr::FATTR_MODE)) return arg->mode;
    return std::nullopt;
}
std::optional<std::uint32_t> SetAttr::uid() const noexcept {
    if (has(abi::fattr::FATTR_UID)) return arg->uid;
    return std::nullopt;
}
std::optional<std::uint32_t> SetAttr::gid() const noexcept {
    if (has(abi::fattr::FATTR_GID)) return arg->gid;
    return std::nullopt;
}
std::optional<std::uint64_t> SetAttr::size() const noexcept {
    // A present size of 0 is a real request to truncate, distinct from none.
    if (has(abi::fattr::FATTR_SIZE)) return arg->size;
    return std::nullopt;
}
std::optional<TimeOrNow> SetAttr::atime() const noexcept {
    if (!has(abi::fattr::FATTR_ATIME)) return std::nullopt;
    // The NOW bit counts only together with the ATIME bit and wins over the time in the record,
    // which is then ignored. With ATIME alone the recorded time is used.
    if (has(abi::fattr::FATTR_ATIME_NOW)) return TimeOrNow::now();
    return TimeOrNow::specific(time_from_kernel(arg->atime, arg->atimensec));
}
std::optional<TimeOrNow> SetAttr::mtime() const noexcept {
    if (!has(abi::fattr::FATTR_MTIME)) return std::nullopt;
    if (has(abi::fattr::FATTR_MTIME_NOW)) return TimeOrNow::now();
    // The conversion saturates, so a far-off time from the kernel becomes the nearest limit rather
    // than wrapping.
    return TimeOrNow::specific(time_from_kernel(arg->mtime, arg->mtimensec));
}
std::optional<WallTime> SetAttr::ctime() const noexcept {
    // Unlike atime and mtime, this has no "now" form: it is an explicit time or none.
    if (has(abi::fattr::FATTR_CTIME)) return time_from_kernel(arg->ctime, arg->ctimensec);
    return std::nullopt;
}
std::optional<FileHandle> SetAttr::file_handle() const noexcept {
    // A handle of 0 can be valid, so callers must test for presence and not for a nonzero value.
    if (has(abi::fattr::FATTR_FH)) return FileHandle{arg->fh};
    return std::nullopt;
}

}  // namespace lodex::ll::request::op
