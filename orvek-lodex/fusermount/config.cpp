// /etc/fuse.conf: "user_allow_other" and "mount_max = N"; "#" starts a comment.

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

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
    // Read as root: the system's file, whoever may read it. Only a missing file means the
    // defaults; one that cannot be read would lift mount_max.
    as_root();
    auto text = read_file("/etc/fuse.conf");
    as_user();
    if (!text && text.error() == ENOENT) return c;
    if (!text) fail("cannot read /etc/fuse.conf: " + errtext(text.error()));
    std::string_view lines(*text);
    while (!lines.empty()) {
        auto nl = lines.find('\n');
        std::string line(lines.substr(0, nl));
        lines = nl == std::string_view::npos ? std::string_view() : lines.substr(nl + 1);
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
