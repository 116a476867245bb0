#pragma once
// A cursor over the argument bytes of one request. Records are viewed in place, never copied;
// a record is refused when too few bytes remain or the cursor is not aligned for it.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

namespace lodex::ll::argument {

class ArgumentIterator {
public:
    explicit ArgumentIterator(std::span<const std::uint8_t> data) noexcept : data_(data) {}

    std::size_t len() const noexcept { return data_.size(); }

    // One record, or null.
    template <typename T>
    const T* fetch() noexcept {
        if (data_.size() < sizeof(T) || !aligned_for<T>()) return nullptr;
        auto* p = reinterpret_cast<const T*>(data_.data());
        data_ = data_.subspan(sizeof(T));
        return p;
    }

    // The bytes up to the next NUL; the cursor moves past the NUL.
    std::optional<std::string_view> fetch_str() noexcept {
        if (data_.empty()) return std::nullopt;
        const void* nul = std::memchr(data_.data(), 0, data_.size());
        if (nul == nullptr) return std::nullopt;
        auto n = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - data_.data());
        std::string_view s(reinterpret_cast<const char*>(data_.data()), n);
        data_ = data_.subspan(n + 1);
        return s;
    }

    // n records in a row, or none.
    template <typename T>
    std::optional<std::span<const T>> fetch_slice(std::size_t n) noexcept {
        if (!aligned_for<T>() || n > data_.size() / sizeof(T)) return std::nullopt;
        std::span<const T> s(reinterpret_cast<const T*>(data_.data()), n);
        data_ = data_.subspan(n * sizeof(T));
        return s;
    }

    // Every remaining byte.
    std::span<const std::uint8_t> fetch_all() noexcept {
        auto s = data_;
        data_ = {};
        return s;
    }

private:
    template <typename T>
    bool aligned_for() const noexcept {
        return reinterpret_cast<std::uintptr_t>(data_.data()) % alignof(T) == 0;
    }

    std::span<const std::uint8_t> data_;
};

}  // namespace lodex::ll::argument
