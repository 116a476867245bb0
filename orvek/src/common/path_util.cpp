/*
 * Splits paths into an absolute flag and a list of names, then compares those instead of the raw
 * strings. A ".." stays an ordinary component, so /a/../b and /b differ.
 */
#include "common/path_util.hpp"

#include <algorithm>

#include "orvek_base/text.hpp"

namespace orvek::path_util {

Components components(const std::filesystem::path& p) {
    Components c;
    const std::string& s = p.native();
    c.absolute = !s.empty() && s.front() == '/';
    std::size_t i = 0;
    while (i <= s.size()) {
        auto slash = s.find('/', i);
        if (slash == std::string::npos) slash = s.size();
        std::string part = s.substr(i, slash - i);
        if (!part.empty() && part != ".") c.parts.push_back(std::move(part));
        // After the last part this is s.size() + 1, which ends the loop; "/a//b/" yields a and b.
        i = slash + 1;
    }
    return c;
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) { return components(a) == components(b); }

bool starts_with(const std::filesystem::path& p, const std::filesystem::path& base) {
    auto cp = components(p);
    auto cb = components(base);
    // The size test must come first, since std::equal reads cb.parts.size() elements from
    // cp.parts.
    return cp.absolute == cb.absolute && cp.parts.size() >= cb.parts.size() &&
           std::equal(cb.parts.begin(), cb.parts.end(), cp.parts.begin());
}

std::string display(const std::filesystem::path& p) { return orvek_base::text::utf8_lossy(p.native()); }

}  // namespace orvek::path_util
