#pragma once
// MemoryApiError: the one error of the Memory API client and of the security-token exchange.
// It names the server answers the commands react to (a missing or existing Memory Bucket, a
// missing secret, refused access, ...), keeps any other unsuccessful answer with its status,
// code and message, and wraps local failures (endpoint, transport, decoding, refused names).
// Its display text is what a management command prints when it fails.
//
// A plain value: copies are independent and may move between threads.

#include <cstdint>
#include <optional>
#include <string>

#include "orvek_base/error.hpp"
#include "zelto/http/error.hpp"

namespace orvek_client::memory_client {

class MemoryApiError final : public orvek_base::DynError {
public:
    enum class Kind : std::uint8_t {
        OstraxNotFound,
        OstraxExists,
        SecretNotFound,
        AgentNotFound,
        AgentPreconditionFailed,
        KmsNotConfigured,
        AccessDenied,
        Api,
        InvalidEndpoint,
        UnresolvedEndpoint,
        TemporaryParentCredentials,
        Transport,
        Decode,
        // A name that would address another resource once a path is resolved ("", ".", "..").
        InvalidName,
    };

    // A variant without payload (the seven named answers, TemporaryParentCredentials).
    static MemoryApiError of(Kind kind) { return MemoryApiError(kind); }
    static MemoryApiError api(std::uint16_t status, std::string code, std::string message);
    static MemoryApiError invalid_endpoint(std::string text) { return with_text(Kind::InvalidEndpoint, std::move(text)); }
    static MemoryApiError unresolved_endpoint(std::string text) {
        return with_text(Kind::UnresolvedEndpoint, std::move(text));
    }
    static MemoryApiError transport(zelto::http::HttpError error);
    static MemoryApiError decode(std::string text) { return with_text(Kind::Decode, std::move(text)); }
    static MemoryApiError invalid_name(std::string name) { return with_text(Kind::InvalidName, std::move(name)); }

    // The variant an unsuccessful answer's error code maps to: the named variants by exact
    // code, `Api` with the code, message and status otherwise.
    static MemoryApiError from_code(std::uint16_t status, std::string code, std::string message);

    Kind kind() const noexcept { return kind_; }
    // Api only.
    std::uint16_t status() const noexcept { return status_; }
    const std::string& code() const noexcept { return code_; }
    const std::string& message() const noexcept { return text_; }
    // The text of InvalidEndpoint, UnresolvedEndpoint and Decode; the name of InvalidName.
    const std::string& text() const noexcept { return text_; }
    // Transport only.
    const std::optional<zelto::http::HttpError>& http_error() const noexcept { return http_; }

    std::string to_string() const override;
    std::string debug_string() const override;
    const orvek_base::DynError* source() const noexcept override { return source_.get(); }

private:
    explicit MemoryApiError(Kind k) : kind_(k) {}
    static MemoryApiError with_text(Kind k, std::string text) {
        MemoryApiError e(k);
        e.text_ = std::move(text);
        return e;
    }

    Kind kind_;
    std::uint16_t status_ = 0;
    std::string code_;
    std::string text_;
    std::optional<zelto::http::HttpError> http_;
    orvek_base::ErrorPtr source_;
};

}  // namespace orvek_client::memory_client
