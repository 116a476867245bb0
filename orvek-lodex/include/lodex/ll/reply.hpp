#pragma once
// Reply messages: the prepared response and its gather layout, the attribute conversion and
// the directory buffer.

#include <sys/uio.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "lodex/file_attr.hpp"
#include "lodex/ll/fuse_abi.hpp"

namespace lodex::ll::reply {

namespace abi = fuse_abi;

inline std::span<const std::uint8_t> record_bytes(const auto& rec) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(&rec), sizeof(rec)};
}

// A prepared answer: an error (0 = empty success), owned bytes (inline up to 32) or borrowed
// bytes, the latter possibly in several pieces that go out in the same write.
class Response {
public:
    static constexpr std::size_t kInline = 32;

    static Response error(int err) noexcept {
        Response r;
        r.kind_ = Kind::Error;
        r.errno_ = err;
        return r;
    }
    static Response empty() noexcept { return error(0); }
    static Response data(std::span<const std::uint8_t> bytes);
    template <typename T>
    static Response record(const T& rec) {
        return data(record_bytes(rec));
    }
    static Response slice(std::span<const std::uint8_t> bytes) noexcept {
        Response r;
        r.kind_ = Kind::Slice;
        r.borrowed_ = bytes;
        return r;
    }
    static Response slices(std::span<const std::span<const std::uint8_t>> parts) noexcept {
        Response r;
        r.kind_ = Kind::Slices;
        r.parts_ = parts;
        return r;
    }

    bool is_error() const noexcept { return kind_ == Kind::Error; }
    int errno_value() const noexcept { return errno_; }
    std::size_t payload_size() const noexcept;
    // Whether the message length fits the header's 32-bit field.
    bool fits() const noexcept {
        return payload_size() <= std::numeric_limits<std::uint32_t>::max() - sizeof(abi::fuse_out_header);
    }

    // Lays the message out as header + payload slices and calls f(std::span<const iovec>).
    // The slices stay valid only during the call. The caller checks fits() first.
    template <typename F>
    decltype(auto) with_iovec(std::uint64_t unique, F&& f) const {
        abi::fuse_out_header h{};
        h.unique = unique;
        h.len = static_cast<std::uint32_t>(sizeof(h) + payload_size());
        h.error = kind_ == Kind::Error ? -errno_ : 0;
        auto io = [](const void* p, std::size_t n) { return iovec{const_cast<void*>(p), n}; };
        switch (kind_) {
        case Kind::Error: {
            std::array<iovec, 1> v{io(&h, sizeof(h))};
            return f(std::span<const iovec>(v));
        }
        case Kind::Data: {
            const std::uint8_t* p = heap_.empty() ? inline_.data() : heap_.data();
            std::array<iovec, 2> v{io(&h, sizeof(h)), io(p, size_)};
            return f(std::span<const iovec>(v));
        }
        case Kind::Slice: {
            std::array<iovec, 2> v{io(&h, sizeof(h)), io(borrowed_.data(), borrowed_.size())};
            return f(std::span<const iovec>(v));
        }
        case Kind::Slices: break;
        }
        std::vector<iovec> v;
        v.reserve(parts_.size() + 1);
        v.push_back(io(&h, sizeof(h)));
        for (auto part : parts_) v.push_back(io(part.data(), part.size()));
        return f(std::span<const iovec>(v));
    }

private:
    enum class Kind : std::uint8_t { Error, Data, Slice, Slices };

    Kind kind_ = Kind::Error;
    int errno_ = 0;
    std::size_t size_ = 0;
    std::array<std::uint8_t, kInline> inline_{};
    std::vector<std::uint8_t> heap_;
    std::span<const std::uint8_t> borrowed_;
    std::span<const std::span<const std::uint8_t>> parts_;
};

// Time-to-live as whole seconds and the nanosecond remainder.
struct Ttl {
    std::uint64_t secs;
    std::uint32_t nsecs;
};
Ttl ttl_parts(std::chrono::nanoseconds ttl) noexcept;

abi::fuse_attr fuse_attr_from_attr(const FileAttr& attr) noexcept;
abi::fuse_entry_out entry_out(std::chrono::nanoseconds ttl, const FileAttr& attr, std::uint64_t generation) noexcept;

// Directory listing buffer, limited to the size the kernel asked for.
class EntListBuf {
public:
    explicit EntListBuf(std::size_t max_size) : max_size_(max_size) {}

    // Appends header + name, zero-padded to a multiple of 8. Returns true (and appends
    // nothing) when the record does not fit.
    bool push(std::span<const std::uint8_t> header, std::span<const std::uint8_t> name);

    std::span<const std::uint8_t> bytes() const noexcept { return buf_; }
    std::size_t max_size() const noexcept { return max_size_; }

private:
    std::size_t max_size_;
    std::vector<std::uint8_t> buf_;
};

}  // namespace lodex::ll::reply
