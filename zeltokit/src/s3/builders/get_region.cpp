/*
 * Asks S3 where a bucket lives, by sending a GET with the location query parameter and returning
 * the whole reply together with its request.
 */
#include "zelto/s3/builders/get_region.hpp"

#include "zelto/s3/utils/xml.hpp"

namespace zelto::s3::builders {

namespace asio = boost::asio;

types::S3Request GetRegion::to_s3request() const {
    Multimap q = utils::insert(extra_query_params, "location");
    // The look-up is signed for the default region, so that it needs no look-up itself.
    return types::S3RequestBuilder(client, types::Method::GET)
        .region(types::default_region())
        .bucket(bucket)
        .query_params(std::move(q))
        .build();
}

// Runs only once awaited and reads the builder at that point, so the GetRegion must outlive the
// await.
asio::awaitable<std::expected<response::GetRegionResponse, error::Error>> GetRegion::send() const {
    auto req = to_s3request();
    auto r = co_await req.execute();
    if (!r) co_return std::unexpected(r.error());
    // The request is moved into the result only after the body has been read; a failure in either
    // step returns its error instead.
    auto whole = co_await response::read_whole(std::move(*r));
    if (!whole) co_return std::unexpected(whole.error());
    co_return response::GetRegionResponse{response::BasicResponse{std::move(req), std::move(whole->first), std::move(whole->second)}};
}

}  // namespace zelto::s3::builders

