/*
 * Implements a read-only byte view that shares ownership of its storage: a pointer, a size and a
 * reference-counted owner that keeps the bytes alive. The factories fill these three fields, and
 * slicing or splitting moves pointer and size over the same owner without copying bytes. A range
 * outside the view ends the process. A formatter prints the content as an escaped byte literal.
 */
#include "orvek_base/bytes.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace orvek_base {

namespace {
[[noreturn]] void slice_out_of_range(std::size_t offset, std::size_t len, std::size_t size) {
    std::fprintf(stderr, "Bytes: range %zu+%zu out of bounds for %zu bytes\n", offset, len, size);
    std::abort();
}
}  // namespace

Bytes Bytes::copy_from(std::span<const std::uint8_t> data) {
    if (data.empty()) return {};
    return from_vector(std::vector<std::uint8_t>(data.begin(), data.end()));
}

Bytes Bytes::copy_from(std::string_view data) { return copy_from(as_bytes(data)); }

Bytes Bytes::from_string(std::string data) {
    if (data.empty()) return {};
    // The string moves to the heap before its pointer is taken: a short string may keep its
    // characters inside the object, so a pointer taken earlier would dangle.
    auto owner = std::make_shared<const std::string>(std::move(data));
    Bytes b;
    b.data_ = reinterpret_cast<const std::uint8_t*>(owner->data());
    b.size_ = owner->size();
    b.owner_ = std::move(owner);
    return b;
}

Bytes Bytes::from_vector(std::vector<std::uint8_t> data) {
    if (data.empty()) return {};
    auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(data));
    Bytes b;
    b.data_ = owner->data();
    b.size_ = owner->size();
    b.owner_ = std::move(owner);
    return b;
}

Bytes Bytes::from_owner(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size) noexcept {
    Bytes b;
    b.owner_ = std::move(owner);
    b.data_ = data;
    b.size_ = size;
    return b;
}

// No owner is set, so the viewed characters must outlive every Bytes made from them.
Bytes Bytes::from_static(std::string_view data) noexcept {
    Bytes b;
    b.data_ = reinterpret_cast<const std::uint8_t*>(data.data());
    b.size_ = data.size();
    return b;
}

std::size_t Bytes::checked_offset(std::size_t offset) const {
    if (offset > size_) slice_out_of_range(offset, 0, size_);
    return offset;
}

Bytes Bytes::slice(std::size_t offset, std::size_t len) const {
    // The second test subtracts, since offset + len could wrap; with 10 bytes and offset 4, len 6
    // passes and 7 aborts.
    if (offset > size_ || len > size_ - offset) slice_out_of_range(offset, len, size_);
    Bytes b;
    // An empty slice takes no owner, so it does not keep a large buffer alive.
    if (len == 0) return b;
    b.owner_ = owner_;
    b.data_ = data_ + offset;
    b.size_ = len;
    return b;
}

Bytes Bytes::split_off(std::size_t at) {
    Bytes tail = slice_from(at);
    size_ = at;
    if (size_ == 0) *this = Bytes{};
    return tail;
}

Bytes Bytes::split_to(std::size_t at) {
    Bytes head = slice(0, at);
    *this = slice_from(at);
    return head;
}

bool Bytes::is_contiguous_with(const Bytes& next) const noexcept {
    // Adjacent addresses alone prove nothing, as separate allocations may touch; the owner must be
    // the same, so ownerless views are never contiguous.
    return owner_ && owner_ == next.owner_ && data_ + size_ == next.data_;
}

}  // namespace orvek_base

fmt::format_context::iterator fmt::formatter<orvek_base::Bytes>::format(const orvek_base::Bytes& b,
                                                                         fmt::format_context& ctx) const {
    auto out = ctx.out();
    *out++ = 'b';
    *out++ = '"';
    for (std::uint8_t c : b) {
        switch (c) {
        case '"': out = fmt::format_to(out, "\\\""); break;
        case '\\': out = fmt::format_to(out, "\\\\"); break;
        case '\n': out = fmt::format_to(out, "\\n"); break;
        case '\r': out = fmt::format_to(out, "\\r"); break;
        case '\t': out = fmt::format_to(out, "\\t"); break;
        default:
            // Bytes from 0x7f up go out as hex, which keeps the output ASCII: 61 ff prints as
            // b"a\xff".
            if (c >= 0x20 && c < 0x7f) *out++ = static_cast<char>(c);
            else out = fmt::format_to(out, "\\x{:02x}", c);
        }
    }
    *out++ = '"';
    return out;
}
