#pragma once
// Refcounted immutable byte buffer with zero-copy slicing, shared by every layer that moves
// object data (S3 bodies, checksummed parts, caches, FUSE replies).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace orvek_base {

class Bytes {
public:
    Bytes() noexcept = default;

    static Bytes copy_from(std::span<const std::uint8_t> data);
    static Bytes copy_from(std::string_view data);
    // Takes ownership without copying.
    static Bytes from_string(std::string data);
    static Bytes from_vector(std::vector<std::uint8_t> data);
    // Views memory kept alive by `owner` (a pooled page, a mapped file, ...).
    static Bytes from_owner(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size) noexcept;
    // Views memory that lives for the whole program; nothing is owned.
    static Bytes from_static(std::string_view data) noexcept;

    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    const std::uint8_t* begin() const noexcept { return data_; }
    const std::uint8_t* end() const noexcept { return data_ + size_; }
    std::uint8_t operator[](std::size_t i) const noexcept { return data_[i]; }

    std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }
    std::string_view view() const noexcept { return {reinterpret_cast<const char*>(data_), size_}; }
    std::string to_string() const { return std::string(view()); }
    std::vector<std::uint8_t> to_vector() const { return {begin(), end()}; }

    // Bytes [offset, offset+len) sharing this buffer. Aborts when out of range: a bad slice
    // is a programming error, never input-driven.
    Bytes slice(std::size_t offset, std::size_t len) const;
    Bytes slice_from(std::size_t offset) const { return slice(offset, size_ - checked_offset(offset)); }
    // Splits at `at`: this keeps [0, at), the result holds [at, size).
    Bytes split_off(std::size_t at);
    // Splits at `at`: the result holds [0, at), this keeps [at, size).
    Bytes split_to(std::size_t at);

    // True when both views come from the same owner and sit next to each other.
    bool is_contiguous_with(const Bytes& next) const noexcept;
    const std::shared_ptr<const void>& owner() const noexcept { return owner_; }

    friend bool operator==(const Bytes& a, const Bytes& b) noexcept { return a.view() == b.view(); }
    friend bool operator==(const Bytes& a, std::string_view b) noexcept { return a.view() == b; }

private:
    std::size_t checked_offset(std::size_t offset) const;

    std::shared_ptr<const void> owner_;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// Growable buffer that turns into `Bytes` without copying.
class BytesMut {
public:
    BytesMut() = default;
    explicit BytesMut(std::size_t capacity) { buf_.reserve(capacity); }

    void append(std::span<const std::uint8_t> data) { buf_.insert(buf_.end(), data.begin(), data.end()); }
    void append(std::string_view data) {
        auto p = reinterpret_cast<const std::uint8_t*>(data.data());
        buf_.insert(buf_.end(), p, p + data.size());
    }
    void push_back(std::uint8_t b) { buf_.push_back(b); }
    void reserve(std::size_t n) { buf_.reserve(n); }
    void resize(std::size_t n) { buf_.resize(n); }
    void clear() noexcept { buf_.clear(); }
    std::size_t size() const noexcept { return buf_.size(); }
    bool empty() const noexcept { return buf_.empty(); }
    std::uint8_t* data() noexcept { return buf_.data(); }
    const std::uint8_t* data() const noexcept { return buf_.data(); }
    std::span<const std::uint8_t> span() const noexcept { return buf_; }

    Bytes freeze() && { return Bytes::from_vector(std::move(buf_)); }

private:
    std::vector<std::uint8_t> buf_;
};

inline std::span<const std::uint8_t> as_bytes(std::string_view s) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_chars(std::span<const std::uint8_t> s) noexcept {
    return {reinterpret_cast<const char*>(s.data()), s.size()};
}

}  // namespace orvek_base

// Diagnostic form: b"..." with non-printable bytes escaped.
template <>
struct fmt::formatter<orvek_base::Bytes> : fmt::formatter<std::string_view> {
    fmt::format_context::iterator format(const orvek_base::Bytes& b, fmt::format_context& ctx) const;
};
