#include "orvek_client/user_agent.hpp"

#include <locale.h>
#include <sys/utsname.h>
#include <wctype.h>

#include <cstdint>

#include "orvek_base/text.hpp"

namespace orvek_client::user_agent {

namespace {

// Unicode letters and digits as the C.UTF-8 locale classifies them; without that locale every
// non-ASCII character counts as a letter.
bool unicode_alnum(char32_t c) {
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (!utf8) return true;
    return iswalnum_l(static_cast<wint_t>(c), utf8) != 0;
}

bool token_char(char32_t c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '!': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.': case '^':
        case '_': case '`': case '|': case '~':
            return true;
        default:
            return c >= 0x80 && unicode_alnum(c);
    }
}

// One code point of valid UTF-8 at `i`, or nothing (the byte is then taken alone).
std::optional<std::pair<char32_t, std::size_t>> decode(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t n = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size() || !orvek_base::text::is_valid_utf8(s.substr(i, n))) return std::nullopt;
    char32_t c = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return std::pair(c, n);
}

std::optional<std::string> text_of(const char* field) { return orvek_base::text::utf8_lossy(field); }

}  // namespace

UserAgentInfo UserAgentInfo::make() {
    struct utsname u {};
    if (::uname(&u) != 0) return {};
    return {text_of(u.sysname), text_of(u.release), text_of(u.machine)};
}

std::string canonicalize_sysname(std::string_view sysname) {
    if (sysname == "Linux") return "linux";
    if (sysname == "Darwin") return "macos";
    if (sysname == "Windows_NT") return "windows";
    return "other";
}

std::string sanitize_string(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto cp = decode(text, i);
        if (!cp) {
            out.push_back('-');
            ++i;
            continue;
        }
        if (token_char(cp->first)) out.append(text.substr(i, cp->second));
        else out.push_back('-');
        i += cp->second;
    }
    return out;
}

UserAgent UserAgent::new_with_platform_info(std::optional<std::string> prefix) {
    return new_with_user_agent_info(std::move(prefix), UserAgentInfo::make());
}

UserAgent UserAgent::new_with_user_agent_info(std::optional<std::string> prefix, const UserAgentInfo& info) {
    UserAgent ua;
    ua.prefix_ = std::move(prefix);
    if (info.sysname && info.release && info.machine) {
        ua.fields_.push_back("os/" + sanitize_string(canonicalize_sysname(*info.sysname)) + "#" +
                             sanitize_string(*info.release));
        ua.fields_.push_back("md/arch#" + sanitize_string(*info.machine));
    }
    return ua;
}

UserAgent& UserAgent::key_value(std::string_view key, std::string_view value) {
    fields_.push_back("md/" + sanitize_string(key) + "#" + sanitize_string(value));
    return *this;
}

UserAgent& UserAgent::value(std::string_view value) {
    fields_.push_back("md/" + sanitize_string(value));
    return *this;
}

std::string UserAgent::render() const {
    std::string out = prefix_.value_or("");
    for (const auto& f : fields_) {
        if (!out.empty()) out.push_back(' ');
        out += f;
    }
    return out;
}

}  // namespace orvek_client::user_agent
