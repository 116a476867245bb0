#pragma once
// The send step every single-request operation shares: build the request (a refusal ends
// the operation before anything is sent), execute it, decode the answer.

#include <expected>
#include <memory>
#include <optional>
#include <type_traits>

#include "zelto/s3/response.hpp"
#include "zelto/s3/response/get_object.hpp"

namespace zelto::s3::builders {

namespace asio = boost::asio;
using error::Error;
using error::ValidationErr;
using types::BucketName;
using types::ObjectKey;
using types::Region;
using types::S3Request;
using types::S3RequestBuilder;
using SsePtr = std::shared_ptr<const types::Sse>;
using Tags = std::map<std::string, std::string>;

template <typename Op>
asio::awaitable<std::expected<typename Op::Response, Error>> send_op(Op op) {
    using Resp = typename Op::Response;
    auto built = std::move(op).to_s3request();
    if (!built) co_return std::unexpected(Error(std::move(built.error())));
    S3Request req = std::move(*built);
    auto outcome = co_await req.execute();
    if constexpr (std::is_base_of_v<response::BasicResponse, Resp>) {
        co_return co_await response::from_s3response<Resp>(std::move(req), std::move(outcome));
    } else {
        co_return co_await Resp::from_s3response(std::move(req), std::move(outcome));
    }
}

// The fields every operation on one object has.
struct ObjectOp {
    ObjectOp(client::S3Client c, BucketName b, ObjectKey o)
        : client(std::move(c)), bucket(std::move(b)), object(std::move(o)) {}

    client::S3Client client;
    std::optional<Multimap> extra_headers;
    std::optional<Multimap> extra_query_params;
    std::optional<Region> region;
    BucketName bucket;
    ObjectKey object;

    // The request on this object; takes the client, region and names over.
    S3Request request(types::Method m, Multimap query, Multimap headers, client::Body body = {}) && {
        return S3RequestBuilder(std::move(client), m)
            .region(std::move(region))
            .bucket(std::move(bucket))
            .object(std::move(object))
            .query_params(std::move(query))
            .headers(std::move(headers))
            .body(std::move(body))
            .build();
    }
};

// The multimap, or a new empty one.
inline Multimap or_empty(std::optional<Multimap> m) { return m ? std::move(*m) : Multimap{}; }

// Whether an SSE setting may not go over this client's plain connection.
inline bool sse_needs_tls(const client::S3Client& c, const SsePtr& sse) {
    return sse && sse->tls_required() && !c.is_secure();
}

}  // namespace zelto::s3::builders
