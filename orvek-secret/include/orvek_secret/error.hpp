#pragma once
// SecretError: the one error of every secret source and of provisioning. Its display text is
// what the secret command prints after "Error: "; the chain of causes follows `source()`.
// No form of it ever holds a secret value or a store token.
//
// A plain value: copies share their wrapped errors, which are immutable.

#include <cstdint>
#include <string>
#include <system_error>

#include "orvek_base/error.hpp"
#include "zelto/http/error.hpp"

namespace orvek_secret {

class SecretError final : public orvek_base::DynError {
public:
    enum class Kind : std::uint8_t { Connection, Http, SecretNotFound, Io, Other };

    // The HTTP client failed: no answer, or its body could not be read.
    static SecretError connection(zelto::http::HttpError error);
    // An unsuccessful answer other than 404; `message` is its body as text.
    static SecretError http(std::uint16_t status, std::string message);
    static SecretError secret_not_found(std::string name);
    static SecretError io(std::error_code ec);
    // Any other error, shown by its own message (and again as the first cause).
    static SecretError other(orvek_base::ErrorPtr wrapped);
    static SecretError other(std::string message);

    Kind kind() const noexcept { return kind_; }
    // Http only.
    std::uint16_t status() const noexcept { return status_; }
    // The body text of Http; the name of SecretNotFound.
    const std::string& text() const noexcept { return text_; }
    // Connection only.
    const zelto::http::HttpError& http_error() const noexcept { return http_; }

    std::string to_string() const override;
    std::string debug_string() const override;
    const orvek_base::DynError* source() const noexcept override { return source_.get(); }

private:
    explicit SecretError(Kind k) : kind_(k) {}

    Kind kind_;
    std::uint16_t status_ = 0;
    std::string text_;
    zelto::http::HttpError http_{};
    std::error_code ec_;
    orvek_base::ErrorPtr source_;
};

}  // namespace orvek_secret
