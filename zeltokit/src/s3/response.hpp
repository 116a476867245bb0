#pragma once
// Answer types read from an executed request.

#include <expected>
#include <string>

#include "orvek_base/bytes.hpp"
#include "zelto/s3/types/s3_request.hpp"

namespace zelto::s3::response {

namespace asio = boost::asio;

struct GetRegionResponse {
    types::S3Request request;
    Multimap headers;
    orvek_base::Bytes body;

    // The root element's text of the location document; "us-east-1" when empty.
    std::expected<std::string, error::ValidationErr> region_response() const;
};

// The answer's headers as a multimap, names as received.
Multimap headers_to_multimap(const zelto::http::Headers& headers);

// Reads the whole body of an executed request's answer (a read failure is HttpError).
asio::awaitable<std::expected<std::pair<Multimap, orvek_base::Bytes>, error::Error>> read_whole(client::Response resp);

}  // namespace zelto::s3::response
