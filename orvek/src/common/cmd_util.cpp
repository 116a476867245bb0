/*
 * Writes what commands print and builds the errors and quoted words they hand back. Results go
 * through the stdout buffer, while notices flush that buffer and then write to stderr. Caught
 * exceptions and plain messages both become shared errors through message_error.
 */
#include "common/cmd_util.hpp"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "orvek_base/runtime.hpp"
#include "orvek_base/text.hpp"

namespace orvek::cmd_util {

namespace detail {
orvek_base::ErrorPtr exception_error(const std::exception_ptr& e) {
    return message_error(orvek_base::exception_text(e));
}
}  // namespace detail

void print(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void notice(std::string_view text) {
    // Both streams may be one file: what was printed before comes first.
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stderr);
}

std::string json_document(const nlohmann::ordered_json& value) {
    // ASCII escaping is off, so valid UTF-8 is written as it stands. The replace handler is needed
    // because the default strict one throws on invalid UTF-8.
    return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string shown(std::string_view text) { return orvek_base::text::escape_controls(text); }

std::string shell_quote(std::string_view value) {
    const auto plain = [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               std::string_view("%+,-./:=@_").find(static_cast<char>(c)) != std::string_view::npos;
    };
    // all_of is true for an empty range, so emptiness is tested separately: an unquoted empty
    // value would be no shell word at all.
    if (!value.empty() && std::all_of(value.begin(), value.end(), plain)) return std::string(value);
    std::string out = "'";
    // a'b becomes 'a'\''b': close the quote, add an escaped quote, open a new one.
    for (char c : value) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

orvek_base::ErrorPtr message_error(std::string message) {
    return orvek_base::share_error(orvek_base::MessageError(std::move(message)));
}

orvek_base::ErrorPtr context_error(std::string context, orvek_base::ErrorPtr inner) {
    return orvek_base::share_error(orvek_base::ContextError(std::move(context), std::move(inner)));
}

}  // namespace orvek::cmd_util
