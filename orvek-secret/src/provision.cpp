/*
 * Decides whether a fetched secret can be an environment variable's value, and words the refusals,
 * which name the secret but leave out its value.
 */
#include "orvek_secret/provision.hpp"

#include <fmt/format.h>

#include "orvek_base/text.hpp"

namespace orvek_secret {

SecretError value_too_large(std::string_view secret_name) {
    // The size is spelled out in the text, so it must change together with MAX_SECRET_VALUE.
    return SecretError::other(fmt::format("secret '{}' is larger than 1 MiB", secret_name));
}

std::optional<SecretError> check_value(std::string_view secret_name, std::string_view value) {
    // Exactly 1048576 bytes pass and one more is refused, before the scans below read the value.
    if (value.size() > MAX_SECRET_VALUE) return value_too_large(secret_name);
    if (!orvek_base::text::is_valid_utf8(value))
        return SecretError::other(fmt::format("secret '{}' is not valid UTF-8", secret_name));
    // NUL is valid UTF-8, so the check above lets it through.
    if (value.find('\0') != std::string_view::npos)
        return SecretError::other(fmt::format("secret '{}' holds a NUL byte, which an environment variable cannot carry",
                                              secret_name));
    return std::nullopt;
}

}  // namespace orvek_secret
