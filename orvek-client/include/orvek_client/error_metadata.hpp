#pragma once
// Machine-readable detail of a failed object-store request, carried from the S3 client up to
// the filesystem's error records.

#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace zelto::s3::error {
class Error;
}

namespace orvek_client::error_metadata {

struct ClientErrorMetadata {
    std::optional<std::int32_t> http_code;
    std::optional<std::string> error_code;
    std::optional<std::string> error_message;

    static ClientErrorMetadata make(std::optional<std::int32_t> http_code, std::optional<std::string> error_code,
                                    std::optional<std::string> error_message) {
        return {http_code, std::move(error_code), std::move(error_message)};
    }
    bool is_empty() const noexcept { return !http_code && !error_code && !error_message; }
    friend bool operator==(const ClientErrorMetadata&, const ClientErrorMetadata&) = default;
};

// Implemented by error types that can report the metadata of the request that failed.
class ProvideErrorMetadata {
public:
    virtual ClientErrorMetadata meta() const = 0;

protected:
    ~ProvideErrorMetadata() = default;
};

// ClientErrorMetadata { http_code: Some(404), error_code: Some("NoSuchKey"), error_message: None }
std::string debug_string(const ClientErrorMetadata& m);

// The metadata of an S3 library failure: status, code name and message of an S3 error
// answer; only the status of other server failures; only the chained text of validation,
// network and local I/O failures.
ClientErrorMetadata zelto_error_metadata(const zelto::s3::error::Error& e);

}  // namespace orvek_client::error_metadata

namespace orvek_client {
using error_metadata::ClientErrorMetadata;
using error_metadata::ProvideErrorMetadata;
using error_metadata::zelto_error_metadata;
}  // namespace orvek_client

template <>
struct fmt::formatter<orvek_client::error_metadata::ClientErrorMetadata> : fmt::formatter<std::string_view> {
    auto format(const orvek_client::error_metadata::ClientErrorMetadata& m, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(orvek_client::error_metadata::debug_string(m), ctx);
    }
};
