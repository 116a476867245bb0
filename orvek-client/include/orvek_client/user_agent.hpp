#pragma once
// The client identification tokens of a mount: an optional prefix and "os/...", "md/..."
// tokens. Keys and values are sanitised so that "/" and "#" only ever separate parts of a
// token. A value; copies are independent.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvek_client::user_agent {

// The kernel's identification (uname), each part present or all absent.
struct UserAgentInfo {
    std::optional<std::string> sysname;
    std::optional<std::string> release;
    std::optional<std::string> machine;

    // Of the running system; invalid UTF-8 replaced.
    static UserAgentInfo make();
};

// "Linux" -> "linux", "Darwin" -> "macos", "Windows_NT" -> "windows", anything else "other".
std::string canonicalize_sysname(std::string_view sysname);

// Every character that is neither a letter or digit (ASCII or Unicode) nor one of the token
// punctuation characters ! $ % & ' * + - . ^ _ ` | ~ becomes one "-".
std::string sanitize_string(std::string_view text);

class UserAgent {
public:
    // The prefix and the platform tokens of the running system.
    static UserAgent new_with_platform_info(std::optional<std::string> prefix);
    // The prefix and, when `info` is present, "os/<sysname>#<release>" and "md/arch#<machine>".
    static UserAgent new_with_user_agent_info(std::optional<std::string> prefix, const UserAgentInfo& info);

    // Adds "md/<key>#<value>".
    UserAgent& key_value(std::string_view key, std::string_view value);
    // Adds "md/<value>".
    UserAgent& value(std::string_view value);

    const std::vector<std::string>& fields() const noexcept { return fields_; }
    const std::optional<std::string>& prefix() const noexcept { return prefix_; }
    // The header value: the prefix, then the tokens, separated by single blanks.
    std::string render() const;

    friend bool operator==(const UserAgent&, const UserAgent&) = default;

private:
    std::vector<std::string> fields_;
    std::optional<std::string> prefix_;
};

}  // namespace orvek_client::user_agent

namespace orvek_client {
using user_agent::UserAgent;
}
