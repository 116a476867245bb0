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

asio::awaitable<std::expected<response::GetRegionResponse, error::Error>> GetRegion::send() const {
    auto req = to_s3request();
    auto r = co_await req.execute();
    if (!r) co_return std::unexpected(r.error());
    auto whole = co_await response::read_whole(std::move(*r));
    if (!whole) co_return std::unexpected(whole.error());
    co_return response::GetRegionResponse{std::move(req), std::move(whole->first), std::move(whole->second)};
}

}  // namespace zelto::s3::builders

namespace zelto::s3::response {

std::expected<std::string, error::ValidationErr> GetRegionResponse::region_response() const {
    auto doc = utils::parse_xml(body.view());
    if (!doc) return std::unexpected(doc.error());
    auto text = utils::element_text((*doc)->document_element()).value_or(std::string());
    if (text.empty()) return std::string(types::DEFAULT_REGION_NAME);
    return text;
}

Multimap headers_to_multimap(const zelto::http::Headers& headers) {
    Multimap m;
    for (const auto& [k, v] : headers) m.add(k, v);
    return m;
}

asio::awaitable<std::expected<std::pair<Multimap, orvek_base::Bytes>, error::Error>> read_whole(client::Response resp) {
    Multimap hs = headers_to_multimap(resp.headers());
    auto body = co_await resp.read_all();
    if (!body)
        co_return std::unexpected(error::Error(error::ValidationErr::http_error(error::Cause::make(body.error().to_string()))));
    co_return std::pair<Multimap, orvek_base::Bytes>(std::move(hs), std::move(*body));
}

}  // namespace zelto::s3::response
