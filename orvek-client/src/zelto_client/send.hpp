#pragma once
// Sending one request through the library: a request the library refused to build is kept
// apart from one that failed, and a failure becomes the operation's error.

#include <expected>
#include <string>
#include <type_traits>
#include <variant>

#include "inner.hpp"
#include "orvek_client/zelto_client/errors.hpp"
#include "zelto/s3/builders/send.hpp"

namespace orvek_client::zelto_client {

using LibraryResponse = zelto::s3::client::Response;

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

// A failed GET exchange as the error of a GET.
object_client::ObjectClientError<object_client::GetObjectError> map_get_error(const ZeltoError& e);

// A failed exchange of an upload as the error of the upload.
object_client::ObjectClientError<object_client::PutObjectError> map_put_error(const ZeltoError& e);

}  // namespace orvek_client::zelto_client
