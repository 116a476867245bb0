// Feeds arbitrary bytes to the request parser and its log text. Parsing must never crash,
// read outside the request or loop.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lodex/ll/request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The read buffer is 8-byte aligned; so is this heap copy, sized exactly to the input so
    // that any read past the request is caught.
    std::vector<std::uint8_t> buf(data, data + size);
    auto req = lodex::ll::request::AnyRequest::try_from(std::span<const std::uint8_t>(buf.data(), buf.size()));
    if (!req) {
        (void)req.error().to_string();
        return 0;
    }
    auto op = req->operation();
    (void)req->to_string();
    if (!op) (void)op.error().to_string();
    return 0;
}
