#pragma once
// The S3 library's one error type and its parts. Errors are values: display text, a debug
// form and a source chain (each error's underlying cause).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "zelto/http/error.hpp"

namespace zelto::s3::types {
class ZeltoErrorResponse;
}

namespace zelto::s3::error {

// A foreign error (HTTP client, XML reader, date parser, ...) kept as its text and its causes.
struct Cause {
    std::string text;
    std::shared_ptr<const Cause> source;

    static std::shared_ptr<const Cause> make(std::string text, std::shared_ptr<const Cause> source = nullptr) {
        return std::make_shared<const Cause>(Cause{std::move(text), std::move(source)});
    }
};

// A platform I/O error: a kind and its text.
struct IoErr {
    std::error_code code;
    std::string message;  // empty: the code's own message

    static IoErr other(std::string message) {
        return IoErr{std::make_error_code(std::errc::io_error), std::move(message)};
    }
    static IoErr from_errno(int err, std::string_view context = {});
    // A failed HTTP transfer as an I/O error whose code tells resets, refusals and time-outs
    // apart (ECONNRESET, ECONNREFUSED, ETIMEDOUT; EIO for the rest).
    static IoErr from_http(const zelto::http::HttpError& e);
    std::string to_string() const;
};

class ValidationErr {
public:
    // Only the failures some part of the system raises are built.
    enum class Kind : std::uint8_t {
        InvalidBucketName,
        MissingBucketName,
        TimeParseError,
        InvalidUrl,
        IOError,
        XmlParseError,
        HttpError,
        StrError,
        IntError,
        XmlError,
        InvalidObjectName,
        InvalidAnnotationName,
        InvalidAnnotationPayload,
        InvalidMaxKeys,
        InvalidUploadId,
        InvalidPartNumber,
        InvalidUserMetadata,
        EmptyParts,
        InvalidMinPartSize,
        InvalidMaxPartSize,
        InvalidObjectSize,
        MissingPartSize,
        InvalidPartCount,
        TooManyParts,
        SseTlsRequired,
        TooMuchData,
        InsufficientData,
        InvalidBaseUrl,
        UrlBuildError,
        RegionMismatch,
        CrcMismatch,
        ChecksumMismatch,
        InvalidComposeSourceOffset,
        InvalidComposeSourceLength,
        InvalidComposeSourceSize,
        InvalidCopyDirective,
        InvalidComposeSourcePartSize,
        InvalidComposeSourceMultipart,
        InvalidMultipartCount,
        TagDecodingError,
        ContentLengthUnknown,
        InvalidVersionId,
        InvalidRegion,
        InvalidETag,
        // No provider of the client's credentials gave keys to sign with.
        NoSigningCredentials,
    };

    Kind kind() const noexcept { return kind_; }
    std::string_view name() const noexcept;
    std::string to_string() const;
    std::string debug_string() const;
    // The wrapped error, for the variants that wrap one.
    const std::shared_ptr<const Cause>& source() const noexcept { return source_; }
    // HttpError only: what kind of HTTP client failure it wraps, when it came from the client.
    std::optional<zelto::http::HttpError::Kind> http_kind() const noexcept { return http_kind_; }

    // The single text of the variants that hold one text (InvalidObjectName, ...).
    const std::string& text() const noexcept { return a_; }

    // ---- constructors -----------------------------------------------------------------
    static ValidationErr invalid_bucket_name(std::string name, std::string reason);
    static ValidationErr missing_bucket_name();
    static ValidationErr time_parse_error(std::string error_text);
    static ValidationErr invalid_url(std::string error_text);
    static ValidationErr io_error(const IoErr& err);
    static ValidationErr xml_parse_error(std::string error_text);
    static ValidationErr http_error(std::shared_ptr<const Cause> error);
    // The HTTP client's failure, its kind kept so that callers can tell resets, refusals and
    // time-outs from requests that could not be sent as built.
    static ValidationErr http_error(const zelto::http::HttpError& error);
    static ValidationErr str_error(std::string message, std::shared_ptr<const Cause> source = nullptr);
    static ValidationErr int_error(std::string error_text);
    static ValidationErr xml_error(std::string message);
    // One-text variants: InvalidObjectName, InvalidAnnotationName, InvalidAnnotationPayload,
    // InvalidMaxKeys, InvalidUploadId, InvalidPartNumber, InvalidUserMetadata, EmptyParts,
    // InvalidBaseUrl, UrlBuildError, InvalidCopyDirective, InvalidVersionId, InvalidRegion,
    // InvalidETag, SseTlsRequired (optional prefix: use sse_tls_required).
    static ValidationErr with_text(Kind kind, std::string text);
    static ValidationErr with_number(Kind kind, std::uint64_t value);  // the one-number variants
    static ValidationErr missing_part_size();
    static ValidationErr too_many_parts(std::uint64_t count, std::uint64_t max_parts);
    static ValidationErr invalid_part_count(std::uint64_t object_size, std::uint64_t part_size, std::uint16_t part_count);
    static ValidationErr sse_tls_required(std::optional<std::string> prefix);
    static ValidationErr insufficient_data(std::uint64_t expected, std::uint64_t got);
    static ValidationErr region_mismatch(std::string bucket_region, std::string region);
    static ValidationErr crc_mismatch(std::string crc_type, std::uint32_t expected, std::uint32_t got);
    static ValidationErr checksum_mismatch(std::string expected, std::string computed);
    // The five compose-source variants.
    static ValidationErr compose_source(Kind kind, std::string bucket, std::string object,
                                        std::optional<std::string> version, std::uint64_t n1, std::uint64_t n2);
    static ValidationErr tag_decoding_error(std::string input, std::string error_message);
    static ValidationErr content_length_unknown();
    // `reasons`: why each provider gave nothing, in the providers' order.
    static ValidationErr no_signing_credentials(std::string reasons);

    // Fields of the multi-field variants.
    const std::string& field_a() const noexcept { return a_; }
    const std::string& field_b() const noexcept { return b_; }
    const std::optional<std::string>& field_opt() const noexcept { return opt_; }
    std::uint64_t n1() const noexcept { return n1_; }
    std::uint64_t n2() const noexcept { return n2_; }
    std::uint64_t n3() const noexcept { return n3_; }

private:
    explicit ValidationErr(Kind k) : kind_(k) {}

    Kind kind_;
    std::string a_;
    std::string b_;
    std::optional<std::string> opt_;
    std::uint64_t n1_ = 0, n2_ = 0, n3_ = 0;
    std::shared_ptr<const Cause> source_;
    std::optional<zelto::http::HttpError::Kind> http_kind_;
};

std::string sse_tls_required_message(const std::optional<std::string>& prefix);
std::string format_s3_object_error(std::string_view bucket, std::string_view object,
                                   const std::optional<std::string>& version, std::string_view error_type,
                                   std::string_view details);

class S3ServerError {
public:
    struct InvalidServerResponse {
        std::string message;
        std::uint16_t http_status_code = 0;
        std::string content_type;
    };
    struct HttpError {
        std::uint16_t status = 0;
        std::string body;
    };

    static S3ServerError s3_error(types::ZeltoErrorResponse response);
    static S3ServerError invalid_server_response(std::string message, std::uint16_t status, std::string content_type);
    static S3ServerError http_error(std::uint16_t status, std::string body);

    // The parsed error document, when this is the S3Error variant.
    const types::ZeltoErrorResponse* response() const noexcept;
    const InvalidServerResponse* invalid_response() const noexcept { return std::get_if<InvalidServerResponse>(&v_); }
    const HttpError* http() const noexcept { return std::get_if<HttpError>(&v_); }
    // The HTTP status, whichever variant this is.
    std::uint16_t http_status() const noexcept;

    std::string to_string() const;
    std::string debug_string() const;

private:
    std::variant<std::shared_ptr<const types::ZeltoErrorResponse>, InvalidServerResponse, HttpError> v_;
};

class NetworkError {
public:
    static NetworkError server_error(std::uint16_t status);
    static NetworkError http_client_error(std::shared_ptr<const Cause> error);
    bool is_server_error() const noexcept { return !cause_; }
    std::uint16_t status() const noexcept { return status_; }
    const std::shared_ptr<const Cause>& source() const noexcept { return cause_; }
    std::string to_string() const;

private:
    std::uint16_t status_ = 0;
    std::shared_ptr<const Cause> cause_;
};

struct IoError {
    IoErr err;
    std::string to_string() const { return "IO error: " + err.to_string(); }
};

class Error {
public:
    enum class Kind : std::uint8_t { S3Server, DriveIo, Network, Validation };

    Error(S3ServerError e) : v_(std::move(e)) {}
    Error(IoError e) : v_(std::move(e)) {}
    Error(NetworkError e) : v_(std::move(e)) {}
    Error(ValidationErr e) : v_(std::move(e)) {}

    Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
    const S3ServerError* s3_server() const noexcept { return std::get_if<S3ServerError>(&v_); }
    const IoError* drive_io() const noexcept { return std::get_if<IoError>(&v_); }
    const NetworkError* network() const noexcept { return std::get_if<NetworkError>(&v_); }
    const ValidationErr* validation() const noexcept { return std::get_if<ValidationErr>(&v_); }
    // The parsed S3 error document, when the server answered with one.
    const types::ZeltoErrorResponse* s3_response() const noexcept {
        auto s = s3_server();
        return s ? s->response() : nullptr;
    }
    // The kind of a transport failure: the connection or the peer failed (reset, refused,
    // timed out, answer broken off, ...). Such a failure keeps the Validation(HttpError) shape
    // but reads as a network error. None for every other error.
    std::optional<zelto::http::HttpError::Kind> transport_failure() const noexcept;
    // A transport failure that another attempt may not meet (resets, refused or failed
    // connections, time-outs, answers broken off).
    bool is_transient_transport_failure() const noexcept;

    std::string to_string() const;
    std::string debug_string() const;
    // Display texts of the source chain: the wrapped value, its cause, and so on.
    std::vector<std::string> source_chain() const;

private:
    std::variant<S3ServerError, IoError, NetworkError, ValidationErr> v_;
};

}  // namespace zelto::s3::error

template <>
struct fmt::formatter<zelto::s3::error::Error> : fmt::formatter<std::string_view> {
    auto format(const zelto::s3::error::Error& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
    }
};
template <>
struct fmt::formatter<zelto::s3::error::ValidationErr> : fmt::formatter<std::string_view> {
    auto format(const zelto::s3::error::ValidationErr& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
    }
};
