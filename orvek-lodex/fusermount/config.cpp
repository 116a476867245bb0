// /etc/fuse.conf: "user_allow_other" and "mount_max = N"; "#" starts a comment.

#include <cstdlib>
#include <fstream>
#include <string>

#include "helper.hpp"

namespace orvek_fusermount {

namespace {

std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

}  // namespace

Config read_config() {
    Config c;
    std::ifstream in("/etc/fuse.conf");
    std::string line;
    while (std::getline(in, line)) {
        line = trim(line.substr(0, line.find('#')));
        if (line == "user_allow_other") {
            c.user_allow_other = true;
            continue;
        }
        auto eq = line.find('=');
        if (eq == std::string::npos || trim(line.substr(0, eq)) != "mount_max") continue;
        std::string value = trim(line.substr(eq + 1));
        char* end = nullptr;
        unsigned long n = std::strtoul(value.c_str(), &end, 10);
        // A value that is no number leaves the default; a limit is never lifted by mistake.
        if (!value.empty() && value[0] != '-' && *end == '\0' && n <= 0xFFFFFFFFul) c.mount_max = static_cast<unsigned>(n);
    }
    return c;
}

}  // namespace orvek_fusermount
