#pragma once
// What the operations of the S3-backed client share: its inner record, the send step that
// tells a request the library refused to build from one that failed, and header readers.

#include <atomic>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "orvek_client/zelto_client/errors.hpp"
#include "orvek_client/zelto_client/zelto_client.hpp"
#include "orvek_base/runtime.hpp"
#include "orvek_base/text.hpp"
#include "zelto/s3/builders/send.hpp"

namespace orvek_client::zelto_client {

namespace asio = boost::asio;
using zelto::s3::Multimap;
using zelto::s3::error::ValidationErr;
using LibraryResponse = zelto::s3::client::Response;

inline constexpr std::string_view kTarget = "orvek_client::zelto_client";

struct ZeltoClientInner {
    ZeltoClientInner(S3Client c, S3Client signed_empty, EndpointConfig endpoint, ClientRuntime group,
                     RetryConfig r)
        : runtime(std::move(group)),
          client(std::move(c)),
          signed_empty_client(std::move(signed_empty)),
          endpoint_config(std::move(endpoint)),
          retry(r) {}

    // First, so that it stops last: the library clients pool connections bound to it.
    ClientRuntime runtime;
    S3Client client;               // unsigned payloads
    S3Client signed_empty_client;  // hashes the (empty) body of single PUTs
    EndpointConfig endpoint_config;
    std::size_t read_part_size = DEFAULT_PART_SIZE;
    std::size_t write_part_size = DEFAULT_PART_SIZE;
    std::size_t initial_read_window = DEFAULT_PART_SIZE;
    bool read_backpressure = false;
    std::atomic<std::uint64_t> next_request_counter{0};
    RetryConfig retry;

    std::uint64_t initial_window_end(std::uint64_t start) const noexcept {
        if (!read_backpressure) return UINT64_MAX;
        return start > UINT64_MAX - initial_read_window ? UINT64_MAX : start + initial_read_window;
    }
};
using Inner = std::shared_ptr<ZeltoClientInner>;

// ---- Tasks ----------------------------------------------------------------------------------

// Spawns one of the client's own tasks (a part upload, a part fetch) on a strand of its own
// over `ex`. Its abort is terminal: the HTTP exchange it waits in reads through Beast, which
// lets only terminal cancellation through. Work it would start afterwards checks
// retry::cancellation_requested first.
inline orvek_base::AbortHandle spawn_client_task(const asio::any_io_executor& ex, asio::awaitable<void> task) {
    return orvek_base::spawn_abortable(ex, std::move(task), "a task of the S3 client",
                                       asio::cancellation_type::terminal);
}

// The result of `task`, or InternalError "<what> failed: <exception>" when it throws: a task
// whose result another one waits for must always hand one over, or the waiter never returns.
template <typename T, typename E>
asio::awaitable<object_client::Result<T, E>> result_or_internal(object_client::Task<T, E> task, std::string what) {
    auto outcome = co_await orvek_base::catch_exception(std::move(task));
    if (auto* failure = std::get_if<std::exception_ptr>(&outcome)) {
        orvek_base::log_task_exception(what, *failure);
        co_return std::unexpected(object_client::ObjectClientError<E>(
            S3RequestError::internal_text(what + " failed: " + orvek_base::exception_text(*failure))));
    }
    co_return std::move(std::get<0>(outcome));
}

// ---- Sending ---------------------------------------------------------------------------------

// The library refused to build the request: nothing was sent.
struct Refused {
    ValidationErr error;
};
using SendError = std::variant<Refused, ZeltoError>;

template <typename Resp>
asio::awaitable<std::expected<Resp, ZeltoError>> decode_answer(zelto::s3::types::S3Request req,
                                                             std::expected<LibraryResponse, ZeltoError> outcome) {
    if constexpr (std::is_base_of_v<zelto::s3::response::BasicResponse, Resp>) {
        co_return co_await zelto::s3::response::from_s3response<Resp>(std::move(req), std::move(outcome));
    } else {
        co_return co_await Resp::from_s3response(std::move(req), std::move(outcome));
    }
}

// Builds, executes and decodes one request, keeping a refusal apart from a failed exchange.
template <typename Op>
asio::awaitable<std::expected<typename Op::Response, SendError>> send_checked(Op op) {
    using Resp = typename Op::Response;
    auto built = std::move(op).to_s3request();
    if (!built) co_return std::unexpected(SendError(Refused{std::move(built.error())}));
    zelto::s3::types::S3Request req = std::move(*built);
    auto outcome = co_await req.execute();
    auto decoding = decode_answer<Resp>(std::move(req), std::move(outcome));
    auto decoded = co_await std::move(decoding);
    if (!decoded) co_return std::unexpected(SendError(std::move(decoded.error())));
    co_return std::move(*decoded);
}

// A refusal is a construction failure (never retried); a failed exchange goes through `map`.
template <typename E, typename Map>
object_client::ObjectClientError<E> map_send_error(SendError e, Map map) {
    if (auto* r = std::get_if<Refused>(&e)) return S3RequestError::construction_failure(r->error.to_string());
    return map(std::get<ZeltoError>(e));
}

template <typename E>
object_client::ObjectClientError<E> construction_failure(const ValidationErr& e) {
    return S3RequestError::construction_failure(e.to_string());
}

template <typename E>
object_client::ObjectClientError<E> internal_text(std::string text) {
    return S3RequestError::internal_text(std::move(text));
}

// ---- Headers and tags ------------------------------------------------------------------------

// A header value, when every byte is a tab or printable ASCII.
inline std::optional<std::string> header_text(const Multimap& headers, std::string_view name) {
    return zelto::s3::response::text_header(headers, name);
}
bool is_text(std::string_view value) noexcept;
// Every leading and trailing double quote removed.
std::string strip_quotes(std::string_view s);
// The tag of a reply; the empty tag when it had none.
object_client::ETag etag_from_resp(const std::expected<zelto::s3::types::ETag, ValidationErr>& etag);
// "x-amz-meta-" + name for each entry; absent for an empty map.
std::optional<Multimap> user_metadata(const object_client::Metadata& metadata);
// The five checksum headers of an answer.
object_client::Checksum read_checksums(const Multimap& headers);

object_client::ObjectClientError<object_client::GetObjectError> map_get_error(const ZeltoError& e);

// The [start, end) ranges of the part copies that keep bytes [start, end) of an object: at
// most 5 GiB each, and none but the last shorter than 5 MiB.
std::vector<std::pair<std::uint64_t, std::uint64_t>> copy_part_ranges(std::uint64_t start, std::uint64_t end);

// The figures of the store's capacity object, or the text of what is wrong with it.
std::expected<object_client::BucketCapacity, std::string> parse_capacity_xml(std::string_view body);

// A decoded answer of the lock extension.
struct FlockReply {
    bool held = false;
    std::int64_t lease_ms = 0;
};
// Judges a lock reply body: one JSON value with a boolean "held" and an optional integer
// "leaseMs"; the text of the first rule it breaks otherwise.
std::expected<FlockReply, std::string> parse_flock_reply(std::string_view body);

asio::awaitable<object_client::Result<object_client::HeadObjectResult, object_client::HeadObjectError>> head_object_impl(
    Inner inner, std::string bucket, std::string key, object_client::HeadObjectParams params);

// ---- Upload steps shared by the writers ------------------------------------------------------

using PutError = object_client::ObjectClientError<object_client::PutObjectError>;
template <typename T>
using PutResult = std::expected<T, PutError>;

// One CreateMultipartUpload with the metadata, content type, storage class and algorithm given.
asio::awaitable<PutResult<UploadId>> create_upload_once(S3Client client, std::string bucket, std::string key,
                                                        std::optional<Multimap> metadata,
                                                        std::optional<std::string> content_type,
                                                        std::optional<std::string> storage_class,
                                                        std::optional<LibraryChecksumAlgorithm> algorithm);
// One CompleteMultipartUpload of the parts in the order given.
asio::awaitable<PutResult<object_client::PutObjectResult>> complete_upload_once(S3Client client, std::string bucket,
                                                                               std::string key, UploadId upload_id,
                                                                               std::vector<PartInfo> parts);
struct SinglePut {
    std::optional<Multimap> metadata;
    std::optional<std::string> content_type;
    std::optional<std::string> storage_class;
    std::optional<LibraryChecksumAlgorithm> algorithm;
    std::optional<std::string> if_match;
};
// One whole-object upload of `body` (one PUT when it fits one of the library's parts).
asio::awaitable<PutResult<object_client::PutObjectResult>> put_content_once(S3Client client, std::string bucket,
                                                                           std::string key, object_client::Bytes body,
                                                                           SinglePut options);
// The same under the client retry rule, through the client that signs empty bodies when
// `body` is empty.
asio::awaitable<PutResult<object_client::PutObjectResult>> put_content(Inner inner, std::string bucket, std::string key,
                                                                      object_client::Bytes body, SinglePut options);
object_client::ObjectClientError<object_client::PutObjectError> map_put_error(const ZeltoError& e);

}  // namespace orvek_client::zelto_client
