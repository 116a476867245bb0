/*
 * Builds the errors of the Memory API client and renders each as a message for the user or as a
 * debug text. Server error codes listed here become kinds of their own, and the server's status
 * and message are dropped for them; other codes keep all three parts in an `Api` error. The debug
 * form takes its names from a table that runs parallel to the `Kind` enumeration.
 */
#include "orvek_client/memory_client/error.hpp"

#include <fmt/format.h>

#include "orvek_base/text.hpp"

namespace orvek_client::memory_client {

namespace {

using Kind = MemoryApiError::Kind;

// Indexed by the numeric value of `Kind`, so the order must follow the enumeration: a new kind
// needs its name at the same position, or later names shift and the last lookup runs past the end.
constexpr std::string_view kNames[] = {
    "OstraxNotFound",   "OstraxExists",     "SecretNotFound",     "AgentNotFound",
    "AgentPreconditionFailed", "KmsNotConfigured", "AccessDenied", "Api",
    "InvalidEndpoint",  "UnresolvedEndpoint", "TemporaryParentCredentials", "Transport",
    "Decode",           "InvalidName",
};

}  // namespace

MemoryApiError MemoryApiError::api(std::uint16_t status, std::string code, std::string message) {
    MemoryApiError e(Kind::Api);
    e.status_ = status;
    e.code_ = std::move(code);
    e.text_ = std::move(message);
    return e;
}

MemoryApiError MemoryApiError::transport(zelto::http::HttpError error) {
    MemoryApiError e(Kind::Transport);
    // Copies the message before the next line moves `error` away; swapped, the source would be
    // built from a moved-from string.
    e.source_ = orvek_base::share_error(orvek_base::MessageError(error.message));
    e.http_ = std::move(error);
    return e;
}

// Compares the code exactly, case included, and ignores the status when matching. "NoSuchAgent"
// gives AgentNotFound whether it came with 404 or 400, while an unlisted "Busy" with 503 stays an
// `Api` error holding all three values.
MemoryApiError MemoryApiError::from_code(std::uint16_t status, std::string code, std::string message) {
    static constexpr std::pair<std::string_view, Kind> kCodes[] = {
        {"NoSuchOstrax", Kind::OstraxNotFound},        {"OstraxAlreadyExists", Kind::OstraxExists},
        {"NoSuchSecret", Kind::SecretNotFound},        {"NoSuchAgent", Kind::AgentNotFound},
        {"PreconditionFailed", Kind::AgentPreconditionFailed}, {"KMSNotConfigured", Kind::KmsNotConfigured},
        {"AccessDenied", Kind::AccessDenied},
    };
    for (const auto& [c, k] : kCodes)
        if (code == c) return of(k);
    return api(status, std::move(code), std::move(message));
}

// The kinds made from a listed code have fixed texts, since they carry nothing from the server.
// The others add their stored text to a prefix.
std::string MemoryApiError::to_string() const {
    switch (kind_) {
        case Kind::OstraxNotFound: return "Memory Bucket not found";
        case Kind::OstraxExists: return "Memory Bucket already exists";
        case Kind::SecretNotFound: return "secret not found";
        case Kind::AgentNotFound: return "agent resource not found";
        case Kind::AgentPreconditionFailed: return "agent precondition failed";
        case Kind::KmsNotConfigured: return "KMS is not configured on the server";
        case Kind::AccessDenied:
            return "access denied by the Memory API: the credentials may not permit this action on this Memory "
                   "Bucket; for a search, the prefix asked for may lie outside what the `memory:prefix` policy "
                   "condition allows";
        case Kind::Api:
            // Server text reaches a terminal on one line: a line feed in it would forge a line of
            // the command's output.
            return fmt::format("memory API error {}: {} (http {})", orvek_base::text::escape_controls(code_, "\t"),
                               orvek_base::text::escape_controls(text_, "\t"), status_);
        case Kind::InvalidEndpoint: return "invalid endpoint: " + text_;
        case Kind::UnresolvedEndpoint: return "unresolved endpoint: " + text_;
        case Kind::TemporaryParentCredentials:
            return "minting scoped credentials from temporary (session-token) parent credentials is not supported; "
                   "use long-term credentials";
        // `http_` is filled by `transport()`; without it only the prefix is printed.
        case Kind::Transport: return "transport error: " + (http_ ? http_->message : std::string());
        // The reader's description may quote what the server sent.
        case Kind::Decode: return "invalid response: " + orvek_base::text::escape_controls(text_, "\t");
        case Kind::InvalidName: return "invalid name: " + orvek_base::text::quote(text_);
    }
    return {};
}

std::string MemoryApiError::debug_string() const {
    // Looked up before the switch, so even a kind that doesn't use `name` needs its entry in the
    // table.
    const std::string_view name = kNames[static_cast<int>(kind_)];
    switch (kind_) {
        case Kind::Api:
            return fmt::format("Api {{ status: {}, code: {}, message: {} }}", status_, orvek_base::text::quote(code_),
                               orvek_base::text::quote(text_));
        case Kind::InvalidEndpoint:
        case Kind::UnresolvedEndpoint:
        case Kind::Decode:
        case Kind::InvalidName: return fmt::format("{}({})", name, orvek_base::text::quote(text_));
        case Kind::Transport:
            // Adds the HTTP error's own kind to the message, which `to_string()` leaves out.
            return http_ ? fmt::format("Transport({}, {})", http_->kind_name(), orvek_base::text::quote(http_->message))
                         : std::string(name);
        // Kinds listed in none of the cases above print as their bare name.
        default: return std::string(name);
    }
}

}  // namespace orvek_client::memory_client
