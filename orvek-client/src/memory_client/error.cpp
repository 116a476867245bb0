#include "orvek_client/memory_client/error.hpp"

#include <fmt/format.h>

#include "orvek_base/text.hpp"

namespace orvek_client::memory_client {

namespace {

using Kind = MemoryApiError::Kind;

constexpr std::string_view kNames[] = {
    "OstraxNotFound",   "OstraxExists",     "SecretNotFound",     "AgentNotFound",
    "AgentPreconditionFailed", "KmsNotConfigured", "AccessDenied", "Api",
    "InvalidEndpoint",  "UnresolvedEndpoint", "TemporaryParentCredentials", "Transport",
    "Decode",           "InvalidName",
};

// Server text reaches a terminal: C0 controls but tab and line feed, and DEL, are written as
// \xNN so that an answer cannot move the cursor or change the terminal's state.
std::string terminal_safe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) out += fmt::format("\\x{:02x}", c);
        else out.push_back(static_cast<char>(c));
    }
    return out;
}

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
    e.source_ = orvek_base::share_error(orvek_base::MessageError(error.message));
    e.http_ = std::move(error);
    return e;
}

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
            return fmt::format("memory API error {}: {} (http {})", terminal_safe(code_), terminal_safe(text_), status_);
        case Kind::InvalidEndpoint: return "invalid endpoint: " + text_;
        case Kind::UnresolvedEndpoint: return "unresolved endpoint: " + text_;
        case Kind::TemporaryParentCredentials:
            return "minting scoped credentials from temporary (session-token) parent credentials is not supported; "
                   "use long-term credentials";
        case Kind::Transport: return "transport error: " + (http_ ? http_->message : std::string());
        case Kind::Decode: return "invalid response: " + text_;
        case Kind::InvalidName: return "invalid name: " + orvek_base::text::quote(text_);
    }
    return {};
}

std::string MemoryApiError::debug_string() const {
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
            return http_ ? fmt::format("Transport({}, {})", http_->kind_name(), orvek_base::text::quote(http_->message))
                         : std::string(name);
        default: return std::string(name);
    }
}

}  // namespace orvek_client::memory_client
