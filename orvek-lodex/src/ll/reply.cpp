/*
 * Builds the payloads of FUSE replies: it copies small data inline and larger data to the heap,
 * converts attributes and lifetimes to the kernel's structures, and packs directory entries into a
 * bounded buffer. An entry reply draws on the lifetime and attribute conversions, which in turn
 * use the time conversion shared with request parsing.
 */
#include "lodex/ll/reply.hpp"

#include <algorithm>
#include <tuple>

#include "lodex/ll/request.hpp"

namespace lodex::ll::reply {

Response Response::data(std::span<const std::uint8_t> bytes) {
    Response r;
    r.kind_ = Kind::Data;
    r.size_ = bytes.size();
    if (bytes.size() <= kInline) {
        // An empty span may hold a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (!bytes.empty()) std::memcpy(r.inline_.data(), bytes.data(), bytes.size());
    } else {
        r.heap_.assign(bytes.begin(), bytes.end());
    }
    return r;
}

std::size_t Response::payload_size() const noexcept {
    switch (kind_) {
    case Kind::Error: return 0;
    case Kind::Data: return size_;
    case Kind::Slice: return borrowed_.size();
    case Kind::Slices: {
        std::size_t n = 0;
        for (auto p : parts_) n += p.size();
        return n;
    }
    }
    return 0;
}

Ttl ttl_parts(std::chrono::nanoseconds ttl) noexcept {
    // A negative lifetime becomes zero; cast to unsigned it would turn into a huge one. 1.5 s
    // gives 1 and 500000000.
    auto ns = std::max<std::int64_t>(ttl.count(), 0);
    return {static_cast<std::uint64_t>(ns / 1'000'000'000), static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

abi::fuse_attr fuse_attr_from_attr(const FileAttr& a) noexcept {
    abi::fuse_attr out{};
    out.ino = a.ino;
    out.size = a.size;
    out.blocks = a.blocks;
    std::tie(out.atime, out.atimensec) = time_to_kernel(a.atime);
    std::tie(out.mtime, out.mtimensec) = time_to_kernel(a.mtime);
    std::tie(out.ctime, out.ctimensec) = time_to_kernel(a.ctime);
    out.mode = mode_type_bits(a.kind) | a.perm;
    out.nlink = a.nlink;
    out.uid = a.uid;
    out.gid = a.gid;
    out.rdev = a.rdev;
    out.blksize = a.blksize;
    out.padding = 0;
    return out;
}

abi::fuse_entry_out entry_out(std::chrono::nanoseconds ttl, const FileAttr& attr, std::uint64_t generation) noexcept {
    auto t = ttl_parts(ttl);
    abi::fuse_entry_out e{};
    e.nodeid = attr.ino;
    e.generation = generation;
    // One lifetime serves both the name lookup and the attributes.
    e.entry_valid = t.secs;
    e.attr_valid = t.secs;
    e.entry_valid_nsec = t.nsecs;
    e.attr_valid_nsec = t.nsecs;
    e.attr = fuse_attr_from_attr(attr);
    return e;
}

bool EntListBuf::push(std::span<const std::uint8_t> header, std::span<const std::uint8_t> name) {
    std::size_t len = header.size() + name.size();
    // Entries are padded to 8 bytes: a 24-byte header and a 5-byte name make 29, stored as 32 with
    // three zero bytes, so the next entry starts aligned.
    std::size_t padded = (len + 7) & ~std::size_t{7};
    // True means full: the entry was not added and the buffer is unchanged. The padded length is
    // what must fit.
    if (buf_.size() + padded > max_size_) return true;
    if (buf_.capacity() == 0) buf_.reserve(std::min<std::size_t>(max_size_, 1 << 20));
    buf_.insert(buf_.end(), header.begin(), header.end());
    buf_.insert(buf_.end(), name.begin(), name.end());
    buf_.resize(buf_.size() + (padded - len), 0);
    return false;
}

}  // namespace lodex::ll::reply
