#pragma once
// One kernel request on its way to the filesystem: access check, the INIT exchange, the
// before-INIT and after-DESTROY refusals, and exactly one filesystem call.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>

#include "lodex/ll/reply.hpp"
#include "lodex/ll/request.hpp"
#include "lodex/reply.hpp"

namespace lodex::session {
class Session;
}
namespace lodex {
class InterruptRegistry;
}

namespace lodex::request {

class Request {
public:
    // Fails for bytes that are not a legal request (short header, short read).
    static ll::request::ParseResult<Request> from_bytes(std::shared_ptr<reply::ReplySender> sender,
                                                        std::span<const std::uint8_t> bytes);

    std::uint64_t unique() const noexcept { return req_.unique(); }
    std::uint32_t uid() const noexcept { return req_.uid(); }
    std::uint32_t gid() const noexcept { return req_.gid(); }
    std::uint32_t pid() const noexcept { return req_.pid(); }
    const ll::request::AnyRequest& request() const noexcept { return req_; }
    const std::shared_ptr<reply::ReplySender>& sender() const noexcept { return sender_; }

    // A reply object of any reply type for this request.
    reply::ReplyRaw reply() const { return reply::ReplyRaw(sender_, unique(), interrupts_, pid()); }

    // Stopped when the kernel interrupts this request (the caller got a signal and gave up
    // waiting). The same token as the request's reply object hands out; see filesystem.hpp.
    // Ask before the request is answered (the answer ends its interrupt bookkeeping). Never
    // stopped for a request that is not being dispatched by a session.
    std::stop_token interrupt_token() const;
    // Stopped once the caller is seen dying (see interrupt.hpp); implies the interrupt token.
    std::stop_token death_token() const;

    // Dispatches and sends the immediate answer, if any.
    void dispatch(session::Session& se) const;
    // Success with an optional immediate answer, or an errno to answer with.
    std::expected<std::optional<ll::reply::Response>, int> dispatch_req(session::Session& se) const;

private:
    Request(std::shared_ptr<reply::ReplySender> sender, ll::request::AnyRequest req)
        : sender_(std::move(sender)), req_(req) {}

    std::shared_ptr<reply::ReplySender> sender_;
    ll::request::AnyRequest req_;
    // The session's, set when dispatch starts.
    mutable std::shared_ptr<InterruptRegistry> interrupts_;
};

}  // namespace lodex::request
