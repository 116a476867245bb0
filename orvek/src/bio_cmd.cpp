/*
 * Finds the program by following /proc/self/exe, so a symlink used to start orvek does not change
 * the directory searched.
 */
#include "bio_cmd.hpp"

#include <system_error>

namespace orvek::bio_cmd {

std::filesystem::path resolve_orvek_bio() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        auto beside = exe.parent_path() / "orvek-bio";
        if (std::filesystem::is_regular_file(beside, ec)) return beside;
    }
    return "orvek-bio";
}

}  // namespace orvek::bio_cmd
