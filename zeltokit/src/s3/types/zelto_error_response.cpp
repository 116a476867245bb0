/*
 * Turns the XML body of a failed S3 request into a typed error, and maps error codes to and from
 * their text. A code comes either from the Code element or from an HTTP status, and whatever is
 * not recognised is kept as OtherError together with its text. The code kinds and the name table
 * are tied by position alone. new_from_body fails only when the body is not parseable XML; absent
 * or invalid fields leave gaps in the result instead.
 */
#include "zelto/s3/types/zelto_error_response.hpp"

#include "orvek_base/text.hpp"
#include "zelto/s3/utils/xml.hpp"

namespace zelto::s3::types {

using orvek_base::text::quote;

namespace {
// The index of a name is the integer value of its Kind: parse casts index to Kind, and name casts
// back. The entries must therefore stay in enumerator order, and a new Kind needs its name at the
// same position. OtherError has no entry, so it has to be handled before the table is indexed.
constexpr std::string_view CODE_NAMES[] = {
    "NoSuchBucket",
    "NoSuchBucketPolicy",
    "NoSuchKey",
    "MethodNotAllowed",
    "BucketNotEmpty",
    "BucketAlreadyOwnedByYou",
    "NoError",
    "InvalidZeltoErrorCode",
    "PermanentRedirect",
    "Redirect",
    "BadRequest",
    "RetryHead",
    "ReplicationConfigurationNotFoundError",
    "ServerSideEncryptionConfigurationNotFoundError",
    "NoSuchTagSet",
    "NoSuchObjectLockConfiguration",
    "NoSuchLifecycleConfiguration",
    "ResourceNotFound",
    "ResourceConflict",
    "AccessDenied",
    "NotSupported",
    "InvalidWriteOffset",
    "WarehouseBucketOperationNotSupported",
    "SlowDown",
    "InternalError",
    "PreconditionFailed",
    "ServiceUnavailable",
};
}  // namespace

ZeltoErrorCode ZeltoErrorCode::parse(std::string_view text) {
    // Matching ignores ASCII case, so nosuchkey stops at index 2 and yields the same code as
    // NoSuchKey. Text that matches no entry, including the empty text of a body without a Code
    // element, becomes OtherError.
    for (std::size_t i = 0; i < std::size(CODE_NAMES); ++i)
        if (orvek_base::text::iequals_ascii(CODE_NAMES[i], text)) return ZeltoErrorCode(static_cast<Kind>(i));
    return other(std::string(text));
}

ZeltoErrorCode ZeltoErrorCode::from_http_status(std::uint16_t status) {
    // Several statuses share one code, so the status cannot be recovered from the result. An
    // unlisted one keeps its number in the text: 418 becomes OtherError holding HTTP 418.
    switch (status) {
        case 301: return Kind::PermanentRedirect;
        case 307: return Kind::Redirect;
        case 400: return Kind::BadRequest;
        case 401:
        case 403: return Kind::AccessDenied;
        case 404: return Kind::ResourceNotFound;
        case 405:
        case 501: return Kind::MethodNotAllowed;
        case 409: return Kind::ResourceConflict;
        case 412: return Kind::PreconditionFailed;
        case 429: return Kind::SlowDown;
        case 500: return Kind::InternalError;
        case 502:
        case 503:
        case 504: return Kind::ServiceUnavailable;
        default: return other(fmt::format("HTTP {}", status));
    }
}

std::string_view ZeltoErrorCode::name() const noexcept {
    // This test must come first, because OtherError would index past the table. The view returned
    // here points into this object and must not outlive it, whereas the table names live as long
    // as the program.
    if (kind_ == Kind::OtherError) return other_;
    return CODE_NAMES[static_cast<int>(kind_)];
}

std::string ZeltoErrorCode::debug_string() const {
    if (kind_ == Kind::OtherError) return fmt::format("OtherError({})", quote(other_));
    return std::string(CODE_NAMES[static_cast<int>(kind_)]);
}

std::expected<ZeltoErrorResponse, error::Error> ZeltoErrorResponse::new_from_body(const orvek_base::Bytes& body,
                                                                                 Multimap headers,
                                                                                 std::uint16_t status) {
    auto doc = utils::parse_xml(body.view());
    if (!doc) return std::unexpected(error::Error(doc.error()));
    // The root is only a handle into the parsed document, so doc has to stay alive until the last
    // field is read.
    auto root = (*doc)->document_element();
    ZeltoErrorResponse r;
    r.code_ = ZeltoErrorCode::parse(utils::get_text_default(root, "Code"));
    // Message stays optional, so an element that is absent or has no text shows up as None in the
    // output, unlike the fields below that default to empty.
    r.message = utils::get_text_option(root, "Message");
    r.resource = utils::get_text_default(root, "Resource");
    r.request_id = utils::get_text_default(root, "RequestId");
    r.host_id = utils::get_text_default(root, "HostId");
    if (auto b = utils::get_text_option(root, "BucketName")) {
        // A name that fails validation just leaves bucket unset, so the code and message still
        // reach the caller. The object key is treated the same way.
        if (auto bn = BucketName::make(std::move(*b))) r.bucket = std::move(*bn);
    }
    if (auto k = utils::get_text_option(root, "Key")) {
        if (auto key = ObjectKey::make(std::move(*k))) r.object = std::move(*key);
    }
    r.headers = std::move(headers);
    r.http_status_code = status;
    return r;
}

std::string ZeltoErrorResponse::to_string() const {
    return fmt::format(
        "S3 operation failed: \n\tcode: {}\n\tmessage: {}\n\tresource: {}\n\trequest_id: {}\n\thost_id: {}\n\tbucket: "
        "{}\n\tobject: {}",
        code_.debug_string(), message ? fmt::format("Some({})", quote(*message)) : "None", resource, request_id, host_id,
        bucket ? fmt::format("Some({})", bucket->debug_string()) : "None",
        object ? fmt::format("Some({})", object->debug_string()) : "None");
}

std::string ZeltoErrorResponse::debug_string() const {
    std::string hs;
    // A header with two values is printed as two pairs, its name repeated. The empty test on hs
    // works as a first-pair flag, since each pair adds at least the colon and space.
    for (const auto& [k, vs] : headers)
        for (const auto& v : vs) hs += fmt::format("{}{}: {}", hs.empty() ? "" : ", ", quote(k), quote(v));
    return fmt::format(
        "ZeltoErrorResponse {{ code: {}, message: {}, headers: {{{}}}, resource: {}, request_id: {}, host_id: {}, bucket: "
        "{}, object: {}, http_status_code: {} }}",
        code_.debug_string(), message ? fmt::format("Some({})", quote(*message)) : "None", hs, quote(resource),
        quote(request_id), quote(host_id), bucket ? fmt::format("Some({})", bucket->debug_string()) : "None",
        object ? fmt::format("Some({})", object->debug_string()) : "None", http_status_code);
}

}  // namespace zelto::s3::types
