/*
 * Turns a word of open flags into readable text, known names joined by a bar and leftover bits in
 * hex.
 */
#include "orvek_fs/fs/flags.hpp"

namespace orvek_fs::fs::flags {

std::string OpenFlags::to_string() const {
    // Values as the kernel defines them; O_SYNC includes the O_DSYNC bit.
    static constexpr struct {
        const char* name;
        std::uint32_t value;
    } kNames[] = {
        {"O_WRONLY", 01},     {"O_RDWR", 02},        {"O_APPEND", 02000}, {"O_SYNC", 04010000}, {"O_TRUNC", 01000},
        {"O_DSYNC", 010000},  {"O_NONBLOCK", 04000}, {"O_NOCTTY", 0400},  {"O_CREAT", 0100},    {"O_DIRECT", 040000},
    };
    auto word = static_cast<std::uint32_t>(bits);
    std::uint32_t remaining = word;
    std::string out;
    for (const auto& n : kNames) {
        // The second test skips names whose bits are already spoken for: O_SYNC comes first and
        // takes the O_DSYNC bit, so only O_SYNC is printed. 0102 gives O_RDWR | O_CREAT.
        if ((word & n.value) == n.value && (remaining & n.value) != 0) {
            if (!out.empty()) out += " | ";
            out += n.name;
            remaining &= ~n.value;
        }
    }
    if (remaining != 0) {
        if (!out.empty()) out += " | ";
        out += fmt::format("0x{:x}", remaining);
    }
    return out;
}

}  // namespace orvek_fs::fs::flags
