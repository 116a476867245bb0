// Advisory locks through the store's lock extension (POST ?lock with a JSON body).

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "extension_replies.hpp"
#include "inner.hpp"
#include "send.hpp"
#include "orvek_base/async/oneshot.hpp"
#include "orvek_base/log.hpp"
#include "orvek_base/text.hpp"
#include "orvek_client/store_extensions.hpp"

namespace orvek_client::zelto_client {

namespace s3 = zelto::s3;
using LockError = oc::ObjectClientError<oc::LockError>;

// Reads the answer to a lock request, giving either the reply or a text that says what is wrong
// with it. An absent or null leaseMs leaves the field at its default. A negative lease is accepted
// here and raised to zero later by acquire_impl.
std::expected<FlockReply, std::string> parse_flock_reply(std::string_view body) {
    nlohmann::json j;
    try {
        // The parser throws on malformed input; the exception becomes an error value here, so
        // callers need no handler of their own.
        j = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    // The order matters: indexing a value that is not an object throws, and this line is outside
    // the try block. Testing contains first also keeps the index from adding a null member.
    if (!j.is_object() || !j.contains("held") || !j["held"].is_boolean())
        return std::unexpected("reply missing boolean `held` field");
    FlockReply r;
    r.held = j["held"].get<bool>();
    if (j.contains("leaseMs") && !j["leaseMs"].is_null()) {
        const auto& v = j["leaseMs"];
        // The library counts unsigned numbers as integers too, so this branch takes the negative
        // ones, such as -5. A value of 30000 goes to the next branch, while 1.5 or
        // 9223372036854775808, one above INT64_MAX, ends in the error.
        if (v.is_number_integer() && !v.is_number_unsigned()) {
            r.lease_ms = v.get<std::int64_t>();
        } else if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
            r.lease_ms = static_cast<std::int64_t>(v.get<std::uint64_t>());
        } else {
            return std::unexpected("reply has non-integer `leaseMs` field");
        }
    }
    return r;
}

namespace {

// An HTTP answer with its body fully read, so that it can be handed from the detached task to the
// waiting caller in one piece.
struct Exchange {
    std::uint16_t status = 0;
    std::string reason;
    std::string body;
};
using ExchangeResult = std::expected<Exchange, LockError>;

// Sends one request and reads its answer. It runs detached and nobody awaits its return, so the
// sender is the sole way out: each path must send one result before it ends, or flock_request
// reports that the task ended without one.
asio::awaitable<void> run_exchange(s3::types::S3Request req, orvek_base::async::Sender<ExchangeResult> tx) {
    auto executing = req.execute();
    auto outcome = co_await std::move(executing);
    if (!outcome) {
        const auto& e = outcome.error();
        // Missing keys are told apart, so that no endpoint is blamed for them.
        const bool unsigned_request = e.validation() && e.validation()->kind() == ValidationErr::Kind::NoSigningCredentials;
        // Missing credentials are tested first, then a store without the lock extension; what
        // remains becomes an internal error with the full text.
        if (unsigned_request) tx.send(std::unexpected(LockError(S3RequestError::no_signing_credentials())));
        else if (says_not_implemented(e)) tx.send(std::unexpected(LockError(oc::LockError::not_supported())));
        else tx.send(std::unexpected(LockError(internal_of(e, e.to_string()))));
        co_return;
    }
    // The status is not judged here. An answer outside 2xx that arrives as an outcome is passed on
    // with its body, and flock_request decides what it means.
    Exchange ex{outcome->status(), outcome->reason(), {}};
    // A lock reply is a short document; a longer one is refused before it fills memory.
    auto reading = outcome->read_all(s3::response::MAX_ANSWER_BODY);
    auto body = co_await std::move(reading);
    if (!body) {
        tx.send(std::unexpected(LockError(S3RequestError::internal_text(body.error().to_string()))));
        co_return;
    }
    ex.body = body->to_string();
    tx.send(std::move(ex));
}

// The common path of acquire, refresh and release, which differ in the op they send and in how
// they read the reply. Names are checked first, so a bad one fails before any traffic. The request
// is sent once, with no retry loop around it.
asio::awaitable<oc::Result<FlockReply, oc::LockError>> flock_request(Inner inner, std::string bucket, std::string key,
                                                                     std::string op, oc::LockMode mode, std::string uid,
                                                                     std::string owner) {
    auto b = s3::types::BucketName::make(bucket);
    if (!b) co_return std::unexpected(construction_failure<oc::LockError>(b.error()));
    auto k = s3::types::ObjectKey::make(key);
    if (!k) co_return std::unexpected(construction_failure<oc::LockError>(k.error()));
    // Members in key order: mode, op, owner, uid.
    nlohmann::json doc = {{"mode", std::string(oc::as_wire_str(mode))}, {"op", op}, {"owner", owner}, {"uid", uid}};
    auto payload = orvek_base::Bytes::from_string(doc.dump());
    Multimap query;
    // The query key carries the meaning; its value stays empty.
    query.add("lock", "");
    Multimap headers;
    headers.add("Content-Type", "application/json");
    auto req = s3::types::S3RequestBuilder(inner->client, s3::types::Method::POST)
                   .bucket(std::move(*b))
                   .object(std::move(*k))
                   .query_params(std::move(query))
                   .headers(std::move(headers))
                   .body(std::make_shared<const s3::SegmentedBytes>(s3::SegmentedBytes::from(std::move(payload))))
                   .build();
    // The exchange runs on the client's own run time and to its end, even when the caller
    // stops waiting for it.
    auto [tx, rx] = orvek_base::async::oneshot<ExchangeResult>();
    // The task takes over both the request and the sender. Since it owns the sender, the end of
    // the task also ends the wait below.
    inner->runtime.spawn_detached(run_exchange(std::move(req), std::move(tx)));
    auto got = co_await rx.receive();
    // Two layers are unpacked: an empty outer value means the task went away without sending, an
    // inner error is the one run_exchange chose.
    if (!got) co_return std::unexpected(internal_text<oc::LockError>("lock exchange task ended without a result"));
    if (!*got) co_return std::unexpected(std::move(got->error()));
    const Exchange& ex = **got;
    if (ex.status < 200 || ex.status > 299) {
        // The code of an error document the exchange did not take for an S3 error.
        std::optional<std::string> code;
        // A plain text search, not an XML parse. For "<Code>Busy</Code>" the tag is found at 0,
        // the text starts at 6 and ends at 10, giving "Busy". Without a closing tag the length is
        // huge and substr stops at the end of the body.
        if (auto at = ex.body.find("<Code>"); at != std::string::npos) {
            const auto start = at + 6;
            code = ex.body.substr(start, ex.body.find("</Code>", start) - start);
        }
        // Tested before the general error, so that callers can tell a store without locks from a
        // lock request that failed.
        if (store_extensions::says_not_implemented(ex.status, code.value_or("")))
            co_return std::unexpected(LockError(oc::LockError::not_supported()));
        auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(ex.status));
        co_return std::unexpected(LockError(S3RequestError::internal_answer(
            fmt::format("flock {}: HTTP {} {}: {}", op, ex.status, std::string_view(reason.data(), reason.size()),
                        orvek_base::text::utf8_lossy(ex.body)),
            ClientErrorMetadata{ex.status, std::move(code), std::nullopt})));
    }
    // A 2xx answer that cannot be read gets its own error kind, apart from transport and status
    // failures.
    auto reply = parse_flock_reply(ex.body);
    if (!reply) co_return std::unexpected(LockError(oc::LockError::invalid_response(std::move(reply.error()))));
    co_return *reply;
}

// Has three outcomes: an error, a lease, or an empty optional when the store answers that the lock
// is not held. The last one is a normal result that callers must check for.
asio::awaitable<oc::Result<std::optional<oc::LockLease>, oc::LockError>> acquire_impl(Inner inner, std::string bucket,
                                                                                      std::string key,
                                                                                      oc::LockMode mode,
                                                                                      std::string uid,
                                                                                      std::string owner) {
    ORVEK_TRACE(kTarget, "AcquireLock", {{"bucket", bucket}, {"key", key}, {"uid", uid}});
    auto requesting = flock_request(std::move(inner), std::move(bucket), std::move(key), "acquire", mode,
                                    std::move(uid), std::move(owner));
    auto reply = co_await std::move(requesting);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (!reply->held) co_return std::optional<oc::LockLease>{};
    // A negative lease becomes 0 ms, and 30000 becomes a lease of 30 seconds.
    co_return oc::LockLease{std::chrono::milliseconds(std::max<std::int64_t>(reply->lease_ms, 0))};
}

// Returns the store's held flag. False is a successful call that says the lock is not held; a
// lease length in the reply is not passed on.
asio::awaitable<oc::Result<bool, oc::LockError>> refresh_impl(Inner inner, std::string bucket, std::string key,
                                                              oc::LockMode mode, std::string uid, std::string owner) {
    ORVEK_TRACE(kTarget, "RefreshLock", {{"bucket", bucket}, {"key", key}, {"uid", uid}});
    auto requesting = flock_request(std::move(inner), std::move(bucket), std::move(key), "refresh", mode,
                                    std::move(uid), std::move(owner));
    auto reply = co_await std::move(requesting);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return reply->held;
}

// The held flag is not looked at, so a well-formed reply counts as released whatever it says. A
// reply without the flag still fails, because parse_flock_reply requires it.
asio::awaitable<oc::Result<void, oc::LockError>> release_impl(Inner inner, std::string bucket, std::string key,
                                                              oc::LockMode mode, std::string uid, std::string owner) {
    ORVEK_TRACE(kTarget, "ReleaseLock", {{"bucket", bucket}, {"key", key}, {"uid", uid}});
    auto requesting = flock_request(std::move(inner), std::move(bucket), std::move(key), "release", mode,
                                    std::move(uid), std::move(owner));
    auto reply = co_await std::move(requesting);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return oc::Result<void, oc::LockError>{};
}

}  // namespace

oc::Task<std::optional<oc::LockLease>, oc::LockError> ZeltoClient::acquire_lock(std::string bucket, std::string key,
                                                                               oc::LockMode mode, std::string uid,
                                                                               std::string owner) {
    // The coroutine gets its own share of the inner record, which also holds the run time that the
    // exchange is spawned on.
    return acquire_impl(inner_, std::move(bucket), std::move(key), mode, std::move(uid), std::move(owner));
}

oc::Task<bool, oc::LockError> ZeltoClient::refresh_lock(std::string bucket, std::string key, oc::LockMode mode,
                                                       std::string uid, std::string owner) {
    return refresh_impl(inner_, std::move(bucket), std::move(key), mode, std::move(uid), std::move(owner));
}

oc::Task<void, oc::LockError> ZeltoClient::release_lock(std::string bucket, std::string key, oc::LockMode mode,
                                                       std::string uid, std::string owner) {
    return release_impl(inner_, std::move(bucket), std::move(key), mode, std::move(uid), std::move(owner));
}

}  // namespace orvek_client::zelto_client
