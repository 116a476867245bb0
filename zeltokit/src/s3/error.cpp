/*
 * Builds the library's error values and renders them as text. ValidationErr keeps its details in a
 * few generic slots that the factories fill and that to_string and debug_string read back
 * according to the kind, so these three must agree. S3ServerError holds one of several reply
 * forms, NetworkError a status or a cause, and Error wraps one of these or a drive error.
 * Error::to_string gives a one-line summary, while source_chain lists the wrapped error and its
 * causes from the outside in.
 */
#include "zelto/s3/error.hpp"

#include <cstring>

#include "orvek_base/text.hpp"
#include "zelto/s3/types/zelto_error_response.hpp"

namespace zelto::s3::error {

using orvek_base::text::quote;

// Keeps the code for comparisons and builds the text once: ENOENT with context "open" gives "open:
// No such file or directory". An empty context adds no colon.
IoErr IoErr::from_errno(int err, std::string_view context) {
    std::error_code ec(err, std::generic_category());
    std::string msg = ec.message();
    if (!context.empty()) msg = fmt::format("{}: {}", context, msg);
    return IoErr{ec, std::move(msg)};
}

// Maps the four kinds that have a close std::errc match; the others become io_error. The original
// wording survives in the message either way.
IoErr IoErr::from_http(const zelto::http::HttpError& e) {
    using K = zelto::http::HttpError::Kind;
    std::errc code = std::errc::io_error;
    switch (e.kind) {
        case K::Reset: code = std::errc::connection_reset; break;
        case K::Refused: code = std::errc::connection_refused; break;
        case K::Timeout: code = std::errc::timed_out; break;
        case K::Cancelled: code = std::errc::operation_canceled; break;
        default: break;
    }
    return IoErr{std::make_error_code(code), e.to_string()};
}

// An IoErr without a message falls back to the system's text for its code.
std::string IoErr::to_string() const { return message.empty() ? code.message() : message; }

namespace {

// Indexed by the numeric value of Kind, so the order here must match the enum exactly. A kind
// inserted in the enum but not at the same place here shifts the names of those after it.
constexpr std::string_view NAMES[] = {
    "InvalidBucketName",
    "MissingBucketName",
    "TimeParseError",
    "InvalidUrl",
    "IOError",
    "XmlParseError",
    "HttpError",
    "StrError",
    "IntError",
    "XmlError",
    "InvalidObjectName",
    "InvalidAnnotationName",
    "InvalidAnnotationPayload",
    "InvalidMaxKeys",
    "InvalidUploadId",
    "InvalidPartNumber",
    "InvalidUserMetadata",
    "EmptyParts",
    "InvalidMinPartSize",
    "InvalidMaxPartSize",
    "InvalidObjectSize",
    "MissingPartSize",
    "InvalidPartCount",
    "TooManyParts",
    "SseTlsRequired",
    "TooMuchData",
    "InsufficientData",
    "InvalidBaseUrl",
    "UrlBuildError",
    "RegionMismatch",
    "CrcMismatch",
    "ChecksumMismatch",
    "InvalidComposeSourceOffset",
    "InvalidComposeSourceLength",
    "InvalidComposeSourceSize",
    "InvalidCopyDirective",
    "InvalidComposeSourcePartSize",
    "InvalidComposeSourceMultipart",
    "InvalidMultipartCount",
    "TagDecodingError",
    "ContentLengthUnknown",
    "InvalidVersionId",
    "InvalidRegion",
    "InvalidETag",
    "NoSigningCredentials",
};

using K = ValidationErr::Kind;

// Covers the kinds whose message is a fixed prefix followed by a_. The others get an empty view,
// so a new kind that has no case in to_string and no entry here prints its bare text.
std::string_view text_prefix(K k) {
    switch (k) {
        case K::InvalidObjectName: return "Invalid object name: ";
        case K::InvalidAnnotationName: return "Invalid annotation name: ";
        case K::InvalidAnnotationPayload: return "Invalid annotation payload: ";
        case K::InvalidMaxKeys: return "Invalid max_keys: ";
        case K::InvalidUploadId: return "Invalid upload ID: ";
        case K::InvalidPartNumber: return "Invalid part number: ";
        case K::InvalidUserMetadata: return "Invalid user metadata: ";
        case K::EmptyParts: return "Empty parts: ";
        case K::InvalidBaseUrl: return "Invalid base URL: ";
        case K::UrlBuildError: return "URL build error: ";
        case K::InvalidCopyDirective: return "Invalid copy directive: ";
        case K::InvalidVersionId: return "Invalid version ID: ";
        case K::InvalidRegion: return "Invalid region: ";
        case K::InvalidETag: return "Invalid ETag: ";
        default: return {};
    }
}

// An optional text in a debug form: quoted when present.
std::string debug_opt(const std::optional<std::string>& o) { return o ? quote(*o) : "none"; }

}  // namespace

// These names also reach readers of to_string, which puts them into the messages of the compose
// source kinds, so renaming an entry changes that text.
std::string_view ValidationErr::name() const noexcept { return NAMES[static_cast<int>(kind_)]; }

// The slots have no meaning of their own: here a_ is the name and b_ the reason. Moving a value to
// another slot means changing to_string and debug_string for that kind as well.
ValidationErr ValidationErr::invalid_bucket_name(std::string name, std::string reason) {
    ValidationErr e(K::InvalidBucketName);
    e.a_ = std::move(name);
    e.b_ = std::move(reason);
    return e;
}
ValidationErr ValidationErr::missing_bucket_name() { return ValidationErr(K::MissingBucketName); }
// The text goes into source_, not a_, so that Error::source_chain lists it as an entry of its own
// below the message.
ValidationErr ValidationErr::time_parse_error(std::string t) {
    ValidationErr e(K::TimeParseError);
    e.source_ = Cause::make(std::move(t));
    return e;
}
ValidationErr ValidationErr::invalid_url(std::string t) {
    ValidationErr e(K::InvalidUrl);
    e.source_ = Cause::make(std::move(t));
    return e;
}
// Keeps just the text of the IoErr; its error code can't be read back from the result.
ValidationErr ValidationErr::io_error(const IoErr& err) {
    ValidationErr e(K::IOError);
    e.source_ = Cause::make(err.to_string());
    return e;
}
ValidationErr ValidationErr::xml_parse_error(std::string t) {
    ValidationErr e(K::XmlParseError);
    e.source_ = Cause::make(std::move(t));
    return e;
}
// Takes a ready cause and sets no http_kind_, so Error::transport_failure does not count it. Suits
// failures such as a bad status, where the exchange itself worked.
ValidationErr ValidationErr::http_error(std::shared_ptr<const Cause> error) {
    ValidationErr e(K::HttpError);
    e.source_ = std::move(error);
    return e;
}
// Records the kind next to the text, because transport_failure and is_transient_transport_failure
// decide by it. Building the error from the text alone would lose that.
ValidationErr ValidationErr::http_error(const zelto::http::HttpError& error) {
    ValidationErr e(K::HttpError);
    e.source_ = Cause::make(error.to_string());
    e.http_kind_ = error.kind;
    return e;
}
// to_string shows the message alone; an attached source appears in debug_string and in the source
// chain.
ValidationErr ValidationErr::str_error(std::string message, std::shared_ptr<const Cause> source) {
    ValidationErr e(K::StrError);
    e.a_ = std::move(message);
    e.source_ = std::move(source);
    return e;
}
ValidationErr ValidationErr::int_error(std::string t) {
    ValidationErr e(K::IntError);
    e.source_ = Cause::make(std::move(t));
    return e;
}
// Unlike xml_parse_error this fills a_ and leaves source_ unset, so it adds no cause to the chain.
ValidationErr ValidationErr::xml_error(std::string message) {
    ValidationErr e(K::XmlError);
    e.a_ = std::move(message);
    return e;
}
// The kind is not checked. It should be one that prints a_, such as those in text_prefix; with
// InvalidUrl, which reads source_, the text would not appear in the message.
ValidationErr ValidationErr::with_text(Kind kind, std::string text) {
    ValidationErr e(kind);
    e.a_ = std::move(text);
    return e;
}
// For kinds that print n1_ alone, such as TooMuchData. A kind with two numbers needs its own
// factory, since n2_ is not set here.
ValidationErr ValidationErr::with_number(Kind kind, std::uint64_t value) {
    ValidationErr e(kind);
    e.n1_ = value;
    return e;
}
// The limit travels with the error, so the message follows whatever maximum the caller applied.
ValidationErr ValidationErr::too_many_parts(std::uint64_t count, std::uint64_t max_parts) {
    ValidationErr e(K::TooManyParts);
    e.n1_ = count;
    e.n2_ = max_parts;
    return e;
}
ValidationErr ValidationErr::missing_part_size() { return ValidationErr(K::MissingPartSize); }
// Argument order matters, as all three are plain numbers: 100, 10, 5 reads "Object size 100 and
// part size 10 make more than 5 parts for upload".
ValidationErr ValidationErr::invalid_part_count(std::uint64_t object_size, std::uint64_t part_size, std::uint16_t count) {
    ValidationErr e(K::InvalidPartCount);
    e.n1_ = object_size;
    e.n2_ = part_size;
    e.n3_ = count;
    return e;
}
// Keeps "no prefix" distinct from an empty one, which sse_tls_required_message treats differently.
ValidationErr ValidationErr::sse_tls_required(std::optional<std::string> prefix) {
    ValidationErr e(K::SseTlsRequired);
    e.opt_ = std::move(prefix);
    return e;
}
ValidationErr ValidationErr::insufficient_data(std::uint64_t expected, std::uint64_t got) {
    ValidationErr e(K::InsufficientData);
    e.n1_ = expected;
    e.n2_ = got;
    return e;
}
// The bucket's actual region comes first. Swapping the two would still compile and would tell the
// user the opposite.
ValidationErr ValidationErr::region_mismatch(std::string bucket_region, std::string region) {
    ValidationErr e(K::RegionMismatch);
    e.a_ = std::move(bucket_region);
    e.b_ = std::move(region);
    return e;
}
// The 32-bit values go into the shared number slots and are printed in decimal, so a CRC of 0xFF
// shows as 255.
ValidationErr ValidationErr::crc_mismatch(std::string crc_type, std::uint32_t expected, std::uint32_t got) {
    ValidationErr e(K::CrcMismatch);
    e.a_ = std::move(crc_type);
    e.n1_ = expected;
    e.n2_ = got;
    return e;
}
ValidationErr ValidationErr::checksum_mismatch(std::string expected, std::string computed) {
    ValidationErr e(K::ChecksumMismatch);
    e.a_ = std::move(expected);
    e.b_ = std::move(computed);
    return e;
}
// Shared by the five compose source kinds. What n1 and n2 mean depends on the kind: for an offset
// or length error they are that value and the object size, for the part size kind the size and the
// bound it has to exceed.
ValidationErr ValidationErr::compose_source(Kind kind, std::string bucket, std::string object,
                                            std::optional<std::string> version, std::uint64_t n1, std::uint64_t n2) {
    ValidationErr e(kind);
    e.a_ = std::move(bucket);
    e.b_ = std::move(object);
    e.opt_ = std::move(version);
    e.n1_ = n1;
    e.n2_ = n2;
    return e;
}
// to_string prints these in reverse, first the error message and then the input.
ValidationErr ValidationErr::tag_decoding_error(std::string input, std::string error_message) {
    ValidationErr e(K::TagDecodingError);
    e.a_ = std::move(input);
    e.b_ = std::move(error_message);
    return e;
}
ValidationErr ValidationErr::content_length_unknown() { return ValidationErr(K::ContentLengthUnknown); }
ValidationErr ValidationErr::no_signing_credentials(std::string reasons) {
    ValidationErr e(K::NoSigningCredentials);
    e.a_ = std::move(reasons);
    return e;
}

// The space is added here, so pass the prefix without one. A prefix that is present but empty
// leaves a leading space.
std::string sse_tls_required_message(const std::optional<std::string>& prefix) {
    static constexpr std::string_view sentence = "SSE operation must be performed over a secure connection";
    if (!prefix) return std::string(sentence);
    return fmt::format("{} {}", *prefix, sentence);
}

// Bucket b, object o, version v1, type T and details d give "source b/o?versionId=v1: T d";
// without a version the query part is dropped. The names are inserted as they are, without URL
// encoding.
std::string format_s3_object_error(std::string_view bucket, std::string_view object,
                                   const std::optional<std::string>& version, std::string_view error_type,
                                   std::string_view details) {
    std::string v = version ? fmt::format("?versionId={}", *version) : std::string();
    return fmt::format("source {}/{}{}: {} {}", bucket, object, v, error_type, details);
}

std::string ValidationErr::to_string() const {
    // Tolerates a missing cause: the message is then just its prefix.
    auto src = [&] { return source_ ? source_->text : std::string(); };
    switch (kind_) {
        case K::InvalidBucketName: return fmt::format("Invalid bucket name: '{}' - {}", a_, b_);
        case K::MissingBucketName: return "No bucket name provided";
        case K::TimeParseError: return "Time parse error: " + src();
        case K::InvalidUrl: return "Invalid URL: " + src();
        case K::IOError: return "IO error: " + src();
        case K::XmlParseError: return "XML parse error: " + src();
        case K::HttpError: return "HTTP error: " + src();
        case K::StrError: return "String error: " + a_;
        case K::IntError: return "Integer parsing error: " + src();
        case K::XmlError: return "XML error: " + a_;
        // The limits in this message and the next two are fixed words, not values from the check
        // that failed, so a changed limit needs an edit here too.
        case K::InvalidMinPartSize: return fmt::format("Part size {} is not supported; minimum allowed 5MiB", n1_);
        case K::InvalidMaxPartSize: return fmt::format("Part size {} is not supported; maximum allowed 5GiB", n1_);
        case K::InvalidObjectSize: return fmt::format("Object size {} is not supported; maximum allowed 48.83TiB", n1_);
        case K::MissingPartSize: return "Valid part size must be provided when object size is unknown";
        case K::InvalidPartCount:
            return fmt::format("Object size {} and part size {} make more than {} parts for upload", n1_, n2_, n3_);
        case K::TooManyParts:
            return fmt::format("Too many parts for upload: {} parts; maximum allowed is {} parts", n1_, n2_);
        case K::SseTlsRequired: return sse_tls_required_message(opt_);
        case K::TooMuchData: return fmt::format("Too much data in the stream - exceeds {} bytes", n1_);
        case K::InsufficientData:
            return fmt::format("Not enough data in the stream; expected: {}, got: {} bytes", n1_, n2_);
        case K::RegionMismatch: return fmt::format("Region must be {}, but passed {}", a_, b_);
        case K::CrcMismatch: return fmt::format("{} CRC mismatch; expected: {}, got: {}", a_, n1_, n2_);
        case K::ChecksumMismatch: return fmt::format("Checksum mismatch; expected: {}, computed: {}", a_, b_);
        case K::InvalidComposeSourceOffset:
            // With offset 500 on an object of 300 bytes the part after the names reads
            // "InvalidComposeSourceOffset offset 500 is beyond object size 300".
            return format_s3_object_error(a_, b_, opt_, name(), fmt::format("offset {} is beyond object size {}", n1_, n2_));
        case K::InvalidComposeSourceLength:
            return format_s3_object_error(a_, b_, opt_, name(), fmt::format("length {} is beyond object size {}", n1_, n2_));
        case K::InvalidComposeSourceSize:
            return format_s3_object_error(a_, b_, opt_, name(),
                                          fmt::format("compose size {} is beyond object size {}", n1_, n2_));
        case K::InvalidComposeSourcePartSize:
            return format_s3_object_error(a_, b_, opt_, name(),
                                          fmt::format("compose size {} must be greater than {}", n1_, n2_));
        case K::InvalidComposeSourceMultipart:
            // n1_ is passed twice on purpose, because the sentence names the size two times; n2_
            // is the bound for the last part.
            return format_s3_object_error(
                a_, b_, opt_, name(),
                fmt::format("size {} for multipart split upload of {}, last part size is less than {}", n1_, n1_, n2_));
        case K::InvalidMultipartCount:
            return fmt::format("Compose sources create more than allowed multipart count {}", n1_);
        case K::TagDecodingError: return fmt::format("Tag decoding failed: {} on input '{}'", b_, a_);
        case K::ContentLengthUnknown: return "Content length is unknown";
        case K::NoSigningCredentials: return "No signing credentials available: " + a_;
        // A kind without a case above is its prefix plus a_, for example "Invalid region: " and
        // the offending text.
        default: return std::string(text_prefix(kind_)) + a_;
    }
}

// Shows the stored slots with field names and quotes the texts, so empty strings and stray blanks
// stay visible. Doubled braces in the formats print as single ones.
std::string ValidationErr::debug_string() const {
    auto src = [&] { return source_ ? quote(source_->text) : std::string("none"); };
    switch (kind_) {
        case K::InvalidBucketName:
            return fmt::format("InvalidBucketName {{ name: {}, reason: {} }}", quote(a_), quote(b_));
        case K::MissingBucketName:
        case K::MissingPartSize:
        case K::ContentLengthUnknown: return std::string(name());
        case K::TimeParseError:
        case K::InvalidUrl:
        case K::IOError:
        case K::XmlParseError:
        case K::IntError: return fmt::format("{}({})", name(), src());
        case K::HttpError:
            // The kind is set only when the error was built from an HttpError. An instance with an
            // empty message is made just to reach kind_name.
            if (http_kind_)
                return fmt::format("HttpError({}, {})", zelto::http::HttpError{*http_kind_, {}}.kind_name(), src());
            return fmt::format("HttpError({})", src());
        case K::StrError:
        case K::XmlError:
            return fmt::format("{} {{ message: {}, source: {} }}", name(), quote(a_),
                               source_ ? quote(source_->text) : std::string("none"));
        case K::InvalidMinPartSize:
        case K::InvalidMaxPartSize:
        case K::InvalidObjectSize:
        case K::TooMuchData:
        case K::InvalidMultipartCount: return fmt::format("{}({})", name(), n1_);
        case K::TooManyParts: return fmt::format("TooManyParts {{ count: {}, max_parts: {} }}", n1_, n2_);
        case K::InvalidPartCount:
            return fmt::format("InvalidPartCount {{ object_size: {}, part_size: {}, part_count: {} }}", n1_, n2_, n3_);
        case K::SseTlsRequired: return fmt::format("SseTlsRequired({})", debug_opt(opt_));
        case K::InsufficientData: return fmt::format("InsufficientData {{ expected: {}, got: {} }}", n1_, n2_);
        case K::RegionMismatch:
            return fmt::format("RegionMismatch {{ bucket_region: Region({}), region: Region({}) }}", quote(a_), quote(b_));
        case K::CrcMismatch:
            return fmt::format("CrcMismatch {{ crc_type: {}, expected: {}, got: {} }}", quote(a_), n1_, n2_);
        case K::ChecksumMismatch:
            return fmt::format("ChecksumMismatch {{ expected: {}, computed: {} }}", quote(a_), quote(b_));
        // These five share one layout and differ in the two number labels.
        // InvalidComposeSourceSize prints compose_size and object_size, while
        // InvalidComposeSourceMultipart prints size and expected_size. A new compose kind would
        // get "size" and "object_size" unless both conditionals are extended.
        case K::InvalidComposeSourceOffset:
        case K::InvalidComposeSourceLength:
        case K::InvalidComposeSourceSize:
        case K::InvalidComposeSourcePartSize:
        case K::InvalidComposeSourceMultipart:
            return fmt::format("{} {{ bucket: {}, object: {}, version: {}, {}: {}, {}: {} }}", name(), quote(a_), quote(b_),
                               debug_opt(opt_),
                               kind_ == K::InvalidComposeSourceOffset   ? "offset"
                               : kind_ == K::InvalidComposeSourceLength ? "length"
                               : kind_ == K::InvalidComposeSourceSize   ? "compose_size"
                                                                        : "size",
                               n1_,
                               kind_ == K::InvalidComposeSourcePartSize || kind_ == K::InvalidComposeSourceMultipart
                                   ? "expected_size"
                                   : "object_size",
                               n2_);
        case K::NoSigningCredentials: return fmt::format("NoSigningCredentials({})", quote(a_));
        case K::TagDecodingError:
            return fmt::format("TagDecodingError {{ input: {}, error_message: {} }}", quote(a_), quote(b_));
        // The kinds listed in text_prefix end up here, with their text in a_.
        default: return fmt::format("{}({})", name(), quote(a_));
    }
}

// ---- S3ServerError ---------------------------------------------------------------------

S3ServerError S3ServerError::s3_error(types::ZeltoErrorResponse response) {
    S3ServerError e;
    e.v_ = std::make_shared<const types::ZeltoErrorResponse>(std::move(response));
    return e;
}
// For replies that could not be taken as an S3 answer; the content type is kept because it is part
// of the message.
S3ServerError S3ServerError::invalid_server_response(std::string message, std::uint16_t status, std::string ct) {
    S3ServerError e;
    e.v_ = InvalidServerResponse{std::move(message), status, std::move(ct)};
    return e;
}
// HttpError here is the nested status and body pair, not zelto::http::HttpError, which describes a
// failed exchange.
S3ServerError S3ServerError::http_error(std::uint16_t status, std::string body) {
    S3ServerError e;
    e.v_ = HttpError{status, std::move(body)};
    return e;
}

// Null when the error holds one of the other forms, which is how the methods below tell them
// apart. The pointer is borrowed and lives as long as some copy of the error does.
const types::ZeltoErrorResponse* S3ServerError::response() const noexcept {
    auto p = std::get_if<std::shared_ptr<const types::ZeltoErrorResponse>>(&v_);
    return p ? p->get() : nullptr;
}

// Tries the forms in turn. The last line dereferences http() unchecked, relying on it being the
// form left once the other two are ruled out; a further form would need its own test before it,
// here and in the two methods below.
std::uint16_t S3ServerError::http_status() const noexcept {
    if (auto r = response()) return r->http_status_code;
    if (auto i = invalid_response()) return i->http_status_code;
    return http()->status;
}

std::string S3ServerError::to_string() const {
    if (auto r = response()) return "S3 error: " + r->to_string();
    if (auto i = invalid_response())
        return fmt::format("Invalid server response received; {}; HTTP status code: {}; content-type: {}", i->message,
                           i->http_status_code, i->content_type);
    auto h = http();
    return fmt::format("HTTP error: status={}, body={}", h->status, h->body);
}

std::string S3ServerError::debug_string() const {
    if (auto r = response()) return fmt::format("S3Error({})", r->debug_string());
    if (auto i = invalid_response())
        return fmt::format("InvalidServerResponse {{ message: {}, http_status_code: {}, content_type: {} }}",
                           quote(i->message), i->http_status_code, quote(i->content_type));
    auto h = http();
    return fmt::format("HttpError({}, {})", h->status, quote(h->body));
}

// ---- NetworkError, Error -----------------------------------------------------------------

NetworkError NetworkError::server_error(std::uint16_t status) {
    NetworkError e;
    e.status_ = status;
    return e;
}
NetworkError NetworkError::http_client_error(std::shared_ptr<const Cause> error) {
    NetworkError e;
    e.cause_ = error ? std::move(error) : Cause::make("unknown error");
    return e;
}
std::string NetworkError::to_string() const {
    if (!cause_) return fmt::format("Server failed with HTTP status code {}", status_);
    return "Request error: " + cause_->text;
}

// Gives the kind for a validation error that is really a failed HTTP exchange. All conditions must
// hold: the HttpError kind, a recorded http_kind_, and is_transport accepting it. An HTTP error
// built from a ready cause has no recorded kind and yields nothing.
std::optional<zelto::http::HttpError::Kind> Error::transport_failure() const noexcept {
    auto v = validation();
    if (!v || v->kind() != ValidationErr::Kind::HttpError) return std::nullopt;
    auto k = v->http_kind();
    if (!k || !zelto::http::HttpError{*k, {}}.is_transport()) return std::nullopt;
    return k;
}

// Narrows transport_failure by a second test, so an error that isn't a transport failure is never
// reported as transient.
bool Error::is_transient_transport_failure() const noexcept {
    auto k = transport_failure();
    return k && zelto::http::HttpError{*k, {}}.is_transient();
}

// A summary only; apart from server errors the details are left to source_chain. A transport
// failure reads as a network error here although kind() still says Validation.
std::string Error::to_string() const {
    switch (kind()) {
        case Kind::S3Server: return s3_server()->to_string();
        case Kind::DriveIo: return "Drive IO error occurred";
        case Kind::Network: return "Network error occurred";
        case Kind::Validation: return transport_failure() ? "Network error occurred" : "Validation error occurred";
    }
    // Satisfies the compiler's check for a missing return; the switch has no default.
    return {};
}

std::string Error::debug_string() const {
    switch (kind()) {
        case Kind::S3Server: return fmt::format("S3Server({})", s3_server()->debug_string());
        case Kind::DriveIo: return fmt::format("DriveIo(IOError({}))", quote(drive_io()->err.to_string()));
        case Kind::Network: {
            auto n = network();
            // Reading the source's text without a null check relies on http_client_error having
            // put a cause there.
            return n->is_server_error() ? fmt::format("Network(ServerError({}))", n->status())
                                        : fmt::format("Network(HttpClientError({}))", quote(n->source()->text));
        }
        case Kind::Validation: return fmt::format("Validation({})", validation()->debug_string());
    }
    return {};
}

// Starts with the wrapped error, not with the summary from Error::to_string. For a server error
// those two are the same text, so printing both repeats it.
std::vector<std::string> Error::source_chain() const {
    std::vector<std::string> out;
    // Borrowed from the shared pointers this error owns; the texts are copied into the result, so
    // nothing returned depends on the error's lifetime.
    const Cause* next = nullptr;
    switch (kind()) {
        case Kind::S3Server: {
            auto s = s3_server();
            out.push_back(s->to_string());
            // Adds the bare response text after the entry that carries it with the "S3 error: "
            // prefix.
            if (auto r = s->response()) out.push_back(r->to_string());
            break;
        }
        case Kind::DriveIo:
            out.push_back(drive_io()->to_string());
            out.push_back(drive_io()->err.to_string());
            break;
        case Kind::Network:
            out.push_back(network()->to_string());
            // Null for a status failure, which then gives one entry. A client failure with cause
            // "timeout" gives "Request error: timeout", then "timeout", then any deeper causes.
            next = network()->source().get();
            break;
        case Kind::Validation:
            out.push_back(validation()->to_string());
            next = validation()->source().get();
            break;
    }
    // Follows the links from the outermost cause to the innermost and does nothing when the error
    // has none.
    for (; next; next = next->source.get()) out.push_back(next->text);
    return out;
}

}  // namespace zelto::s3::error
