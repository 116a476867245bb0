#pragma once
// The flag words of open(2) and rename(2), wrapped for passing and logging.

#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace orvek_fs::fs::flags {

struct OpenFlags {
    std::int32_t bits = 0;
    bool contains(std::int32_t mask) const noexcept { return (bits & mask) == mask; }
    // Names of the set flags joined by " | "; leftover bits as 0x<hex>; "" for 0.
    std::string to_string() const;
    friend bool operator==(const OpenFlags&, const OpenFlags&) = default;
};

struct RenameFlags {
    std::uint32_t bits = 0;
    friend bool operator==(const RenameFlags&, const RenameFlags&) = default;
};

}  // namespace orvek_fs::fs::flags

namespace orvek_fs::fs {
using flags::OpenFlags;
using flags::RenameFlags;
}  // namespace orvek_fs::fs

template <>
struct fmt::formatter<orvek_fs::fs::flags::OpenFlags> : fmt::formatter<std::string_view> {
    auto format(const orvek_fs::fs::flags::OpenFlags& f, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(f.to_string(), ctx);
    }
};

// Binary digits; "{:#}" adds the 0b prefix.
template <>
struct fmt::formatter<orvek_fs::fs::flags::RenameFlags> {
    bool alternate = false;
    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == '#') {
            alternate = true;
            ++it;
        }
        return it;
    }
    auto format(const orvek_fs::fs::flags::RenameFlags& f, fmt::format_context& ctx) const {
        return alternate ? fmt::format_to(ctx.out(), "{:#b}", f.bits) : fmt::format_to(ctx.out(), "{:b}", f.bits);
    }
};
