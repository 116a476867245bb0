/*
 * Carries S3 requests over HTTP and turns the answers into results or typed errors.
 * S3Request::execute first settles the region, from settings, the cache or a lookup, and then goes
 * through S3Client, which fills in headers, hashes or chunk-encodes the body, signs and sends.
 * Answers outside 200 to 299 become an S3 error built from the body, or from the status if the
 * body is empty. What is signed must be final, so header changes come before signing. The region
 * cache, signing key cache, credentials provider and hooks sit together in one SharedClientItems.
 */
#include "zelto/s3/client.hpp"

#include <fstream>
#include <mutex>
#include <sstream>

#include "orvek_base/log.hpp"
#include "orvek_base/text.hpp"
#include "zelto/s3/aws_chunked.hpp"
#include "zelto/s3/blocking.hpp"
#include "zelto/s3/builders/get_region.hpp"
#include "zelto/s3/response.hpp"
#include "zelto/s3/types/s3_request.hpp"
#include "zelto/s3/utils/xml.hpp"

namespace zelto::s3::client {

namespace zh = zelto::http;
using error::Cause;
using error::IoErr;
using error::S3ServerError;
using error::ValidationErr;
using orvek_base::Bytes;
using orvek_base::text::iequals_ascii;
using orvek_base::text::to_lower_ascii;
using types::ZeltoErrorCode;
using types::ZeltoErrorResponse;

std::string default_user_agent() { return fmt::format("Zelto (linux; x86_64) zeltokit/{}", LIBRARY_VERSION); }

// ---- region cache ----------------------------------------------------------------------------

std::optional<std::string> RegionMap::get(const std::string& bucket) const {
    // Readers share the lock. The value is copied out while it is held, so the result stays valid
    // when another thread replaces or removes the entry.
    std::shared_lock lk(mu_);
    auto it = map_.find(bucket);
    if (it == map_.end()) return std::nullopt;
    return it->second;
}
void RegionMap::insert(const std::string& bucket, std::string region) {
    std::unique_lock lk(mu_);
    // Replaces an older entry, so after repeated lookups of a bucket the latest answer stands.
    map_[bucket] = std::move(region);
}
void RegionMap::remove(const std::string& bucket) {
    std::unique_lock lk(mu_);
    map_.erase(bucket);
}
bool RegionMap::contains(const std::string& bucket) const {
    std::shared_lock lk(mu_);
    return map_.contains(bucket);
}
std::size_t RegionMap::size() const {
    std::shared_lock lk(mu_);
    return map_.size();
}

// ---- error answers ------------------------------------------------------------------------------

namespace {

// Accepts tab and the printable ASCII range 0x20 to 0x7e, so other control characters and bytes
// from 0x80 up fail. An empty value passes.
bool plain_text(std::string_view v) {
    for (unsigned char c : v)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return false;
    return true;
}

Error invalid_encoding() {
    return Error(ValidationErr::str_error("The provided value has an invalid encoding",
                                          Cause::make("failed to convert header to a str")));
}

// A header value (name without regard to case) that must be plain text.
std::expected<std::optional<std::string>, Error> text_header(const Multimap& headers, std::string_view name) {
    // There are three outcomes: a missing header gives an empty optional, a plain value is
    // returned, and a value with other bytes is an error. Callers must test the outer result
    // before the inner one.
    auto v = headers.get_ignore_case(name);
    if (!v) return std::optional<std::string>{};
    if (!plain_text(*v)) return std::unexpected(invalid_encoding());
    return std::optional<std::string>(*v);
}

Error http_error(const zh::HttpError& e) { return Error(ValidationErr::http_error(e)); }

}  // namespace

std::expected<ZeltoErrorResponse, Error> SharedClientItems::create_zelto_error_response(
    const Bytes& body, std::uint16_t status, Multimap headers, Method method, std::string resource,
    const std::optional<BucketName>& bucket, const std::optional<ObjectKey>& object, bool retry) const {
    // A non-empty body decides the error by itself and must be XML; anything else is reported as
    // an invalid server response and not guessed from the status. The status table further down
    // serves empty bodies, such as answers to HEAD.
    if (!body.empty()) {
        auto ct = text_header(headers, "Content-Type");
        if (!ct) return std::unexpected(ct.error());
        if (!*ct)
            return std::unexpected(Error(S3ServerError::invalid_server_response("missing Content-Type header", status, "")));
        // Searches rather than compares, so 'Application/XML; charset=utf-8' is accepted too.
        if (to_lower_ascii(**ct).find("application/xml") != std::string::npos)
            return ZeltoErrorResponse::new_from_body(body, std::move(headers), status);
        return std::unexpected(Error(S3ServerError::invalid_server_response(
            "expected content-type 'application/xml', but got " + **ct, status, **ct)));
    }
    ZeltoErrorCode code = ZeltoErrorCode::Kind::OtherError;
    std::string message;
    switch (status) {
        case 301:
        case 307:
        case 400: {
            code = ZeltoErrorCode::from_http_status(status);
            message = status == 301 ? "Moved Permanently" : status == 307 ? "Temporary redirect" : "Bad request";
            auto region = text_header(headers, "X-Amz-Bucket-Region");
            if (!region) return std::unexpected(region.error());
            if (*region && !(*region)->empty()) {
                message += "; use region " + **region;
                // A HEAD answer has no body, so a wrong region shows up through this header. If
                // the bucket's region is in the cache, that entry may be outdated: RetryHead tells
                // execute_internal to drop it and execute to try once more. On the second attempt
                // retry is false, and the ordinary error is reported.
                if (retry && method == Method::HEAD && bucket && region_map.contains(bucket->as_str())) {
                    code = ZeltoErrorCode::Kind::RetryHead;
                    message.clear();
                }
            }
            break;
        }
        case 401:
            code = ZeltoErrorCode::Kind::AccessDenied;
            message = fmt::format("Unexpected HTTP status {}", status);
            break;
        case 403:
            code = ZeltoErrorCode::Kind::AccessDenied;
            message = "Access denied";
            break;
        case 404:
            // The most specific thing the request named is taken to be missing: the object, then
            // the bucket, then the bare resource.
            if (object) {
                code = ZeltoErrorCode::Kind::NoSuchKey;
                message = "Object does not exist";
            } else if (bucket) {
                code = ZeltoErrorCode::Kind::NoSuchBucket;
                message = "Bucket does not exist";
            } else {
                code = ZeltoErrorCode::Kind::ResourceNotFound;
                message = "Request resource not found";
            }
            break;
        case 405:
        case 501:
            code = ZeltoErrorCode::Kind::MethodNotAllowed;
            message = "The specified method is not allowed against this resource";
            break;
        case 409: code = ZeltoErrorCode::Kind::ResourceConflict; message = "Resource conflict"; break;
        case 412: code = ZeltoErrorCode::Kind::PreconditionFailed; message = "Precondition failed"; break;
        case 429: code = ZeltoErrorCode::Kind::SlowDown; message = "Slow down"; break;
        case 500: code = ZeltoErrorCode::Kind::InternalError; message = "Internal server error"; break;
        case 502:
        case 503:
        case 504: code = ZeltoErrorCode::Kind::ServiceUnavailable; message = "Service unavailable"; break;
        default:
            code = ZeltoErrorCode::from_http_status(status);
            message = fmt::format("Unexpected HTTP status {}", status);
    }
    // Both ids must be read before headers is moved into the response. A missing id becomes an
    // empty string, while one that is not plain text fails the call.
    auto request_id = text_header(headers, "X-Amz-Request-Id");
    if (!request_id) return std::unexpected(request_id.error());
    auto host_id = text_header(headers, "X-Amz-Id-2");
    if (!host_id) return std::unexpected(host_id.error());
    ZeltoErrorResponse r;
    r.code_ = std::move(code);
    // RetryHead cleared its message, so that response goes out without one.
    if (!message.empty()) r.message = std::move(message);
    r.headers = std::move(headers);
    r.resource = std::move(resource);
    r.request_id = request_id->value_or("");
    r.host_id = host_id->value_or("");
    r.bucket = bucket;
    r.object = object;
    r.http_status_code = status;
    return r;
}

// ---- the exchange ------------------------------------------------------------------------------

namespace {

// Decides whether a body is sent at all. For other methods the exchange signs the hash of an empty
// body and ignores a body passed in.
bool has_body_method(Method m) { return m == Method::PUT || m == Method::POST; }

// Caller-supplied copies of the headers the exchange sets itself would be sent (and signed)
// a second time; the exchange's own values win.
void drop_protocol_headers(Multimap& headers) {
    for (std::string_view h :
         {"Host", "Content-Length", "X-Amz-Content-SHA256", "X-Amz-Date", "X-Amz-Security-Token", "Authorization"})
        headers.remove_ignore_case(h);
}

// The header lines to send: names that differ only in case travel as one header whose values
// come in the order the signature covers them (sorted), so what is sent is what is signed.
zh::Headers wire_headers(const Multimap& headers) {
    // Keyed by the lower-case name, so the output comes in name order. The first spelling met is
    // the one sent: 'X-A: b' followed by 'x-a: a' goes out as 'X-A: a' and 'X-A: b'.
    std::map<std::string, std::pair<std::string, std::vector<std::string>>> groups;
    for (const auto& [k, vs] : headers) {
        auto& g = groups[to_lower_ascii(k)];
        if (g.first.empty()) g.first = k;
        g.second.insert(g.second.end(), vs.begin(), vs.end());
    }
    zh::Headers out;
    for (auto& [lower, g] : groups) {
        std::stable_sort(g.second.begin(), g.second.end());
        for (auto& v : g.second) out.emplace_back(g.first, std::move(v));
    }
    return out;
}

// Adapts an encoder's stream to the HTTP client's body stream.
class EncodedBody final : public zh::Stream<zh::BodyItem> {
public:
    explicit EncodedBody(aws_chunked::ItemStream inner) : inner_(std::move(inner)) {}
    asio::awaitable<std::optional<zh::BodyItem>> next() override {
        // An empty optional means the end of the stream. An inner error is passed on as an HTTP
        // body error, so that it is not mistaken for the end of the body.
        auto item = co_await inner_->next();
        if (!item) co_return std::nullopt;
        if (!*item) co_return zh::BodyItem(std::unexpected(zh::HttpError{zh::HttpError::Kind::Body, item->error().to_string()}));
        co_return zh::BodyItem(std::move(**item));
    }

private:
    aws_chunked::ItemStream inner_;
};

// One item per buffer. The buffer sizes do not matter, since RechunkingStream cuts the data anew.
aws_chunked::ItemStream item_stream(std::vector<Bytes> bufs) {
    std::vector<aws_chunked::Item> items;
    items.reserve(bufs.size());
    for (auto& b : bufs) items.emplace_back(std::move(b));
    return zh::make_vector_stream(std::move(items));
}

// Holds what chunk signing carries on from the request's signature. It is filled for signed
// trailing uploads alone and moved into the encoder when the body is built.
struct Signing {
    std::optional<signer::ChunkSigningContext> context;
};

// The body's SHA-256 on the blocking pool; a failed task is a local I/O error.
asio::awaitable<std::expected<std::string, Error>> hash_body(Body body) {
    // The lambda holds its own reference to the body, so the buffers live as long as the pool
    // task. Hashing there keeps a large body from blocking the coroutine's thread.
    auto hash_fn = [body] { return signer::sha256_hash_sb(body); };
    auto hash_task = run_on_blocking_pool(std::move(hash_fn));
    auto h = co_await std::move(hash_task);
    if (!h) co_return std::unexpected(Error(error::IoError{IoErr::other(h.error())}));
    co_return std::move(*h);
}

// The keys to sign with: empty ones are refused, never signed with.
asio::awaitable<std::expected<creds::Credentials, Error>> signing_credentials(std::shared_ptr<const creds::Provider> provider) {
    auto c = co_await provider->ensure_credentials();
    if (!c) co_return std::unexpected(Error(c.error()));
    // A provider can succeed and still hand back empty keys, so this is tested apart from failure.
    // The error names the provider and its reason, to show where the keys were expected.
    if (c->is_empty())
        co_return std::unexpected(Error(ValidationErr::no_signing_credentials(
            fmt::format("{}: {}", provider->source_name(), provider->empty_reason()))));
    co_return std::move(*c);
}

}  // namespace

// Makes one attempt: build the URL, fill in the headers, run the hooks, sign, send and sort the
// answer. headers is the caller's map and is changed in place, which is why execute keeps a copy
// for a second attempt. With retry set, the answer to a HEAD may come back as RetryHead.
asio::awaitable<std::expected<Response, Error>> S3Client::execute_internal(
    Method method, Region region, Multimap* headers, Multimap query, std::optional<BucketName> bucket,
    std::optional<ObjectKey> object, Body body, std::optional<ChecksumAlgorithm> trailing_checksum,
    bool use_signed_streaming, bool expect_200_ok_with_error, bool retry) const {
    // A local reference keeps the shared state alive across the suspension points below.
    auto shared = shared_;
    auto http = http_;
    const std::string_view method_text = types::method_name(method);

    auto url = shared->base_url.build_url(method_text, region.as_str(), query, bucket, object);
    if (!url) co_return std::unexpected(Error(url.error()));

    // Must come before the exchange adds its own values, or those would be removed too.
    drop_protocol_headers(*headers);
    headers->add("Host", url->host_header_value());

    const bool body_method = has_body_method(method);
    // A trailer needs a body to follow. Without one, or with a method other than PUT and POST, the
    // request falls back to the ordinary headers and hash.
    const bool use_trailing = trailing_checksum && body_method && body;
    const bool use_signed_trailing = use_trailing && use_signed_streaming;
    const std::uint64_t raw_len = body ? body->len() : 0;

    std::string sha256;
    if (body_method) {
        headers->add_unless_present("Content-Type", "application/octet-stream");
        if (use_trailing) {
            headers->add("Content-Encoding", "aws-chunked");
            headers->add("X-Amz-Decoded-Content-Length", std::to_string(raw_len));
            headers->add("X-Amz-Trailer", std::string(utils::checksum_header_name(*trailing_checksum)));
            // Content-Length must be the length after encoding, yet the body is encoded while it
            // is sent. The length is therefore calculated from the raw length and
            // DEFAULT_CHUNK_SIZE. The rechunking stream below must cut by the same size, or the
            // announced length would not match what is sent.
            auto encoded = use_signed_trailing
                               ? aws_chunked::calculate_signed_encoded_length(raw_len, aws_chunked::DEFAULT_CHUNK_SIZE,
                                                                              *trailing_checksum)
                               : aws_chunked::calculate_encoded_length(raw_len, aws_chunked::DEFAULT_CHUNK_SIZE,
                                                                       *trailing_checksum);
            headers->add("Content-Length", std::to_string(encoded));
            // The marker stands where the body hash would be, because the data is not hashed
            // before sending; its checksum follows in the trailer.
            sha256 = use_signed_trailing ? "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER" : "STREAMING-UNSIGNED-PAYLOAD-TRAILER";
        } else {
            headers->add("Content-Length", std::to_string(raw_len));
            // A null body gets the known hash of no bytes, even with unsigned_payload. With that
            // setting a real body is sent unhashed; otherwise it is hashed in full before sending,
            // since the signature covers the hash.
            if (!body) {
                sha256 = utils::EMPTY_SHA256;
            } else if (shared->unsigned_payload) {
                sha256 = "UNSIGNED-PAYLOAD";
            } else {
                auto hashing = hash_body(body);
                auto h = co_await std::move(hashing);
                if (!h) co_return std::unexpected(h.error());
                sha256 = std::move(*h);
            }
        }
    } else {
        sha256 = utils::EMPTY_SHA256;
    }
    headers->add("X-Amz-Content-SHA256", sha256);
    // One timestamp serves both the header and the signature; reading the clock twice could make
    // them disagree.
    const auto date = utils::utc_now();
    headers->add("X-Amz-Date", utils::to_amz_date(date));

    // Hooks.
    Extensions extensions;
    // Hooks run before signing, so changes they make to the headers or the URL path are covered by
    // the signature. They run in list order, and the first failure ends the request before it is
    // sent.
    if (!shared->client_hooks.empty()) {
        std::string before = url->to_string();
        for (const auto& hook : shared->client_hooks) {
            auto r = co_await hook->before_signing(method, &*url, region.as_str(), headers, &query, body, &extensions);
            if (!r) {
                ORVEK_WARN("zelto::s3::client", fmt::format("Hook {} failed {}", hook->name(), r.error().to_string()));
                co_return std::unexpected(r.error());
            }
        }
        std::string after = url->to_string();
        // A URL changed by a hook is recorded in two headers, added here so that they are signed
        // as well.
        if (after != before) {
            headers->add("x-zelto-redirect-from", before);
            headers->add("x-zelto-redirect-to", after);
        }
    }

    // Signature Version 4 mixes the service name into the signature, so Outposts endpoints need
    // their own.
    const std::string service = shared->is_outposts ? "s3-outposts" : "s3";
    Signing signing;
    // Without a provider an ordinary request goes out unsigned, as anonymous access.
    if (shared->provider) {
        auto creds = co_await signing_credentials(shared->provider);
        if (!creds) co_return std::unexpected(std::move(creds.error()));
        // The token has to be in the map before signing, because the signature must cover it.
        if (creds->session_token) headers->add("X-Amz-Security-Token", *creds->session_token);
        // This variant also returns the context from which the chunk signatures continue.
        if (use_signed_trailing) {
            signing.context = signer::sign_v4_with_service_type_and_context(
                shared->signing_key_cache, service, method_text, url->path, region, *headers, query, creds->access_key,
                creds->secret_key, sha256, date);
        } else {
            signer::sign_v4_with_service_type(shared->signing_key_cache, service, method_text, url->path, region,
                                              *headers, query, creds->access_key, creds->secret_key, sha256, date);
        }
    } else if (use_signed_trailing) {
        // Signed chunks need the request's signature, which only credentials give.
        co_return std::unexpected(Error(ValidationErr::str_error("signing context required for signed streaming")));
    }

    zh::Request req;
    req.method = std::string(method_text);
    req.url = url->to_string();
    // Taken after signing, so whatever signing put into the map is sent too.
    req.headers = wire_headers(*headers);
    if (body_method) {
        // A null body gives an empty buffer list, which agrees with the Content-Length of 0 set
        // above.
        std::vector<Bytes> bufs = body ? body->to_vec() : std::vector<Bytes>{};
        if (use_trailing) {
            // The data flows from the buffers through rechunking and the encoder into EncodedBody,
            // which fetches one item for each call to next().
            auto chunks = aws_chunked::RechunkingStream::with_default_chunk_size(item_stream(std::move(bufs)));
            aws_chunked::ItemStream enc;
            // The context is set at this point: a signed trailing upload either went through the
            // signing call above or has returned an error for lack of credentials.
            if (use_signed_trailing)
                enc = std::make_unique<aws_chunked::SignedAwsChunkedEncoder>(std::move(chunks), *trailing_checksum,
                                                                             std::move(*signing.context));
            else
                enc = std::make_unique<aws_chunked::AwsChunkedEncoder>(std::move(chunks), *trailing_checksum);
            req.body = std::make_unique<EncodedBody>(std::move(enc));
        } else {
            req.body = zh::body_from_buffers(std::move(bufs));
        }
    }

    auto sent = co_await http.send(std::move(req));
    if (!shared->client_hooks.empty()) {
        // Hooks see the outcome whether the send worked or failed. They get a pointer into sent,
        // so this must come before the response is moved out, and changes they make to it carry
        // over.
        std::expected<Response*, zh::HttpError> seen =
            sent ? std::expected<Response*, zh::HttpError>(&*sent) : std::unexpected(sent.error());
        for (const auto& hook : shared->client_hooks)
            co_await hook->after_execute(method, &*url, region.as_str(), headers, &seen, &extensions);
    }
    if (!sent) co_return std::unexpected(http_error(sent.error()));
    Response resp = std::move(*sent);
    const std::uint16_t status = resp.status();

    if (status >= 200 && status <= 299) {
        // An ordinary success is handed on unread, so the caller can stream a large body.
        if (!expect_200_ok_with_error) co_return std::move(resp);
        // Headers and reason are copied before the body is read, because the response is rebuilt
        // from memory with them afterwards.
        zh::Headers raw_headers = resp.headers();
        std::string reason = resp.reason();
        auto whole = co_await resp.read_all(MAX_ERROR_BODY);
        if (!whole) co_return std::unexpected(http_error(whole.error()));
        // A root element named Error means the operation failed despite the 2xx status. Another
        // root, or a body that does not parse as XML, counts as success.
        if (auto doc = utils::parse_xml(whole->view()); doc && std::string_view((*doc)->document_element().name()) == "Error") {
            auto parsed = ZeltoErrorResponse::new_from_body(*whole, response::headers_to_multimap(raw_headers), status);
            if (!parsed) co_return std::unexpected(parsed.error());
            co_return std::unexpected(Error(S3ServerError::s3_error(std::move(*parsed))));
        }
        co_return Response::from_memory(status, std::move(raw_headers), std::move(*whole), std::move(reason));
    }

    Multimap answer_headers = response::headers_to_multimap(resp.headers());
    auto whole = co_await resp.read_all(MAX_ERROR_BODY);
    if (!whole) co_return std::unexpected(http_error(whole.error()));
    auto doc = shared->create_zelto_error_response(*whole, status, std::move(answer_headers), method, url->path, bucket,
                                                   object, retry);
    if (!doc) co_return std::unexpected(doc.error());
    auto kind = doc->code().kind();
    // The cached region is dropped if the bucket is gone or the region hint led to RetryHead, so
    // the next lookup for this bucket does not repeat a stale answer.
    if (bucket && (kind == ZeltoErrorCode::Kind::NoSuchBucket || kind == ZeltoErrorCode::Kind::RetryHead))
        shared->region_map.remove(bucket->as_str());
    co_return std::unexpected(Error(S3ServerError::s3_error(std::move(*doc))));
}

asio::awaitable<std::expected<Response, Error>> S3Client::execute(
    Method method, Region region, Multimap* headers, Multimap query, std::optional<BucketName> bucket,
    std::optional<ObjectKey> object, Body body, std::optional<ChecksumAlgorithm> trailing_checksum,
    bool use_signed_streaming, bool expect_200_ok_with_error) const {
    const Multimap original = *headers;
    // The arguments are passed by copy because a second attempt may need them; that attempt can
    // then move them.
    auto first = co_await execute_internal(method, region, headers, query, bucket, object, body, trailing_checksum,
                                           use_signed_streaming, expect_200_ok_with_error, true);
    if (first) co_return std::move(first);
    auto resp = first.error().s3_response();
    // RetryHead is the one error that leads to a second attempt; other failures are returned as
    // they are. The second call passes retry as false, so there are two attempts at most.
    if (!resp || resp->code().kind() != ZeltoErrorCode::Kind::RetryHead) co_return std::move(first);
    // The second attempt starts from the operation's own headers, so each header goes once.
    *headers = original;
    co_return co_await execute_internal(method, std::move(region), headers, std::move(query), std::move(bucket),
                                        std::move(object), std::move(body), trailing_checksum, use_signed_streaming,
                                        expect_200_ok_with_error, false);
}

// Sends to a path given by the caller, without bucket or object. It follows execute_internal in
// headers, hashing and signing, but runs no hooks, uses no trailing checksum and makes no second
// attempt. A success is returned with its body unread.
asio::awaitable<std::expected<Response, Error>> S3Client::execute_with_custom_path(Method method, Region region,
                                                                                      Multimap* headers, Multimap query,
                                                                                      std::string custom_path,
                                                                                      Body body) const {
    auto shared = shared_;
    auto http = http_;
    const std::string_view method_text = types::method_name(method);
    auto url = shared->base_url.build_custom_url(query, std::move(custom_path));
    drop_protocol_headers(*headers);
    headers->add("Host", url.host_header_value());
    std::string sha256 = std::string(utils::EMPTY_SHA256);
    const bool body_method = has_body_method(method);
    if (body_method) {
        if (body) headers->add_unless_present("Content-Type", "application/octet-stream");
        headers->add("Content-Length", std::to_string(body ? body->len() : 0));
        // The setting is tested before the body here, so a PUT or POST without a body is marked
        // UNSIGNED-PAYLOAD as well.
        if (shared->unsigned_payload) {
            sha256 = "UNSIGNED-PAYLOAD";
        } else if (body) {
            auto hashing = hash_body(body);
            auto h = co_await std::move(hashing);
            if (!h) co_return std::unexpected(h.error());
            sha256 = std::move(*h);
        }
    }
    headers->add("X-Amz-Content-SHA256", sha256);
    const auto date = utils::utc_now();
    headers->add("X-Amz-Date", utils::to_amz_date(date));
    if (shared->provider) {
        auto creds = co_await signing_credentials(shared->provider);
        if (!creds) co_return std::unexpected(std::move(creds.error()));
        if (creds->session_token) headers->add("X-Amz-Security-Token", *creds->session_token);
        signer::sign_v4_with_service_type(shared->signing_key_cache, shared->is_outposts ? "s3-outposts" : "s3",
                                          method_text, url.path, region, *headers, query, creds->access_key,
                                          creds->secret_key, sha256, date);
    }
    zh::Request req;
    req.method = std::string(method_text);
    req.url = url.to_string();
    req.headers = wire_headers(*headers);
    if (body_method) req.body = zh::body_from_buffers(body ? body->to_vec() : std::vector<Bytes>{});
    auto sent = co_await http.send(std::move(req));
    if (!sent) co_return std::unexpected(http_error(sent.error()));
    Response resp = std::move(*sent);
    const std::uint16_t status = resp.status();
    if (status >= 200 && status <= 299) co_return std::move(resp);
    Multimap answer_headers = response::headers_to_multimap(resp.headers());
    auto whole = co_await resp.read_all(MAX_ERROR_BODY);
    if (!whole) co_return std::unexpected(http_error(whole.error()));
    // With no bucket or object to name, a 404 with an empty body becomes ResourceNotFound.
    auto doc = shared->create_zelto_error_response(*whole, status, std::move(answer_headers), method, url.path,
                                                   std::nullopt, std::nullopt, false);
    if (!doc) co_return std::unexpected(doc.error());
    co_return std::unexpected(Error(S3ServerError::s3_error(std::move(*doc))));
}

asio::awaitable<std::expected<std::string, Error>> S3Client::get_region_cached(BucketName bucket,
                                                                                  std::optional<Region> region) const {
    const auto& s = *shared_;
    // Goes from the cheapest answer to the dearest: the skip setting, the caller's region, the
    // region in the base URL, the default for an empty bucket name or an anonymous client, the
    // cache, and last a request to the server.
    if (s.skip_region_lookup) co_return std::string(types::DEFAULT_REGION_NAME);
    if (region) {
        // A region in the base URL is binding, so a different explicit region is refused. An equal
        // one passes, and so does any region if the base URL has none.
        if (!s.base_url.region.empty() && s.base_url.region != region->as_str())
            co_return std::unexpected(Error(ValidationErr::region_mismatch(s.base_url.region, region->as_str())));
        co_return region->as_str();
    }
    if (!s.base_url.region.empty()) co_return s.base_url.region;
    if (bucket.is_empty() || !s.provider) co_return std::string(types::DEFAULT_REGION_NAME);
    if (auto cached = s.region_map.get(bucket.as_str())) co_return std::move(*cached);
    builders::GetRegion lookup{*this, bucket, {}};
    auto resp = co_await lookup.send();
    if (!resp) co_return std::unexpected(resp.error());
    auto text = resp->region_response();
    if (!text) co_return std::unexpected(Error(text.error()));
    // An empty answer stands for the default region. Failed lookups have returned by now and are
    // not stored, so the next call asks again. Two callers that miss the cache together may both
    // ask, and the later insert replaces the earlier one.
    std::string r = text->empty() ? std::string(types::DEFAULT_REGION_NAME) : std::move(*text);
    shared_->region_map.insert(bucket.as_str(), r);
    co_return r;
}

// ---- construction ------------------------------------------------------------------------------

std::expected<S3Client, Error> S3ClientBuilder::build() const {
    std::string ua = default_user_agent();
    // The application's name and version follow the library's own, so both can be told apart in
    // server logs.
    if (app_info_) ua += fmt::format(" {}/{}", app_info_->first, app_info_->second);
    zh::PoolConfig pc;
    pc.max_idle_per_host = pool_.max_idle_per_host;
    pc.idle_timeout = pool_.idle_timeout;
    pc.tcp_keepalive = pool_.tcp_keepalive;
    pc.tcp_nodelay = pool_.tcp_nodelay;
    pc.connect_timeout = pool_.connect_timeout;
    pc.read_timeout = pool_.read_timeout;
    zh::HttpClientBuilder hb;
    hb.user_agent(ua).pool(pc);
    for (const auto& [host, addrs] : resolve_) hb.resolve(host, addrs);
    if (home_loop_) hb.home(*home_loop_);
    // Unset counts as false, so certificate checks stay on unless the builder was told to turn
    // them off.
    if (ignore_cert_check_.value_or(false)) hb.insecure_skip_verify(true);
    if (ssl_cert_file_) {
        // The file is read once, while building, so a missing or unreadable file fails here and
        // not on the first request. Later changes to the file do not affect this client.
        std::ifstream in(*ssl_cert_file_, std::ios::binary);
        if (!in) return std::unexpected(Error(error::IoError{IoErr::from_errno(errno, ssl_cert_file_->string())}));
        std::stringstream ss;
        ss << in.rdbuf();
        if (in.bad()) return std::unexpected(Error(error::IoError{IoErr::other("reading " + ssl_cert_file_->string())}));
        hb.ca_pem(ss.str());
    }
    auto http = hb.build();
    if (!http) return std::unexpected(http_error(http.error()));
    // Each build makes new shared state, so two clients from one builder have the same provider
    // and hooks but separate region caches.
    auto shared = std::make_shared<SharedClientItems>();
    shared->base_url = base_url_;
    shared->provider = provider_;
    shared->client_hooks = hooks_;
    shared->skip_region_lookup = skip_region_lookup_;
    shared->unsigned_payload = unsigned_payload_;
    // Worked out once here; it selects the service name used for signing.
    shared->is_outposts = base_url_.is_outposts();
    return S3Client(std::move(*http), std::move(shared));
}

}  // namespace zelto::s3::client

namespace zelto::s3::types {

asio::awaitable<std::expected<Region, Error>> S3Request::compute_inner_region() const {
    // Without a bucket there is nothing to look up, so the default region serves.
    if (!bucket) co_return default_region();
    auto text = co_await client.get_region_cached(*bucket, region);
    if (!text) co_return std::unexpected(text.error());
    // The text may come from a server's answer by way of the cache, so it is validated before it
    // is used for URLs and signatures.
    auto r = Region::make(std::move(*text));
    if (!r) co_return std::unexpected(Error(r.error()));
    co_return std::move(*r);
}

// Settles the region first, because signing depends on it. headers is handed over by pointer, so
// afterwards the request's own map holds what the exchange added.
asio::awaitable<std::expected<Response, Error>> S3Request::execute() {
    auto region_result = co_await compute_inner_region();
    if (!region_result) co_return std::unexpected(region_result.error());
    inner_region = std::move(*region_result);
    // A custom path takes precedence: bucket, object, checksum and streaming settings are then not
    // passed on.
    if (custom_path)
        co_return co_await client.execute_with_custom_path(method, inner_region, &headers, query_params, *custom_path, body);
    co_return co_await client.execute(method, inner_region, &headers, query_params, bucket, object, body,
                                      trailing_checksum, use_signed_streaming, expect_200_ok_with_error);
}

}  // namespace zelto::s3::types
