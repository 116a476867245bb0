#pragma once
// The parsed S3 error document and its code.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "zelto/s3/error.hpp"
#include "zelto/s3/multimap_ext.hpp"
#include "zelto/s3/types/typed_parameters.hpp"
#include "orvek_base/bytes.hpp"

namespace zelto::s3::types {

class ZeltoErrorCode {
public:
    enum class Kind : std::uint8_t {
        NoSuchBucket,
        NoSuchBucketPolicy,
        NoSuchKey,
        MethodNotAllowed,
        BucketNotEmpty,
        BucketAlreadyOwnedByYou,
        NoError,
        InvalidZeltoErrorCode,
        PermanentRedirect,
        Redirect,
        BadRequest,
        RetryHead,
        ReplicationConfigurationNotFoundError,
        ServerSideEncryptionConfigurationNotFoundError,
        NoSuchTagSet,
        NoSuchObjectLockConfiguration,
        NoSuchLifecycleConfiguration,
        ResourceNotFound,
        ResourceConflict,
        AccessDenied,
        NotSupported,
        InvalidWriteOffset,
        WarehouseBucketOperationNotSupported,
        SlowDown,
        InternalError,
        PreconditionFailed,
        ServiceUnavailable,
        OtherError,
    };

    ZeltoErrorCode(Kind k) : kind_(k) {}
    static ZeltoErrorCode other(std::string text) { return ZeltoErrorCode(Kind::OtherError, std::move(text)); }
    // A server's code text, matched without regard to case; anything else is OtherError.
    static ZeltoErrorCode parse(std::string_view text);
    // The code of an empty-bodied answer for statuses the empty-body table leaves open.
    static ZeltoErrorCode from_http_status(std::uint16_t status);

    Kind kind() const noexcept { return kind_; }
    // OtherError's text (empty for named codes).
    const std::string& other_text() const noexcept { return other_; }
    // The variant name, or OtherError's text.
    std::string_view name() const noexcept;
    // NoSuchKey, or OtherError("text").
    std::string debug_string() const;
    friend bool operator==(const ZeltoErrorCode&, const ZeltoErrorCode&) = default;

private:
    ZeltoErrorCode(Kind k, std::string t) : kind_(k), other_(std::move(t)) {}
    Kind kind_;
    std::string other_;
};

class ZeltoErrorResponse {
public:
    ZeltoErrorCode code_ = ZeltoErrorCode::Kind::OtherError;
    std::optional<std::string> message;
    Multimap headers;
    std::string resource;
    std::string request_id;
    std::string host_id;
    std::optional<BucketName> bucket;
    std::optional<ObjectKey> object;
    std::uint16_t http_status_code = 0;

    // Parses an S3 error document; a body that is not XML is a validation error.
    static std::expected<ZeltoErrorResponse, error::Error> new_from_body(const orvek_base::Bytes& body, Multimap headers,
                                                                         std::uint16_t status);

    ZeltoErrorCode code() const { return code_; }
    std::uint16_t http_status() const noexcept { return http_status_code; }
    std::string to_string() const;
    std::string debug_string() const;
};

}  // namespace zelto::s3::types
