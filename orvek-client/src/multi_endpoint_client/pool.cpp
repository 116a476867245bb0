// The endpoint pool: endpoint choice, offline marking and the forwarded operations.

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "orvek_base/checksums.hpp"
#include "orvek_base/log.hpp"
#include "orvek_client/object_client/etag_match.hpp"
#include "pool.hpp"
#include "zelto_client/headers.hpp"

namespace orvek_client::multi_endpoint_client {

std::string md5_hex(std::span<const std::uint8_t> data) {
    // put_took_effect compares this digest with the tag of a stored object to recognise its own
    // bytes.
    return orvek_base::checksums::hex_encode(orvek_base::checksums::md5(data));
}

// ---- Construction and endpoint choice --------------------------------------------------------

MultiEndpointS3Client::MultiEndpointS3Client(std::vector<ZeltoClient> clients) {
    // At least one client is a lasting invariant: next_client takes the counter modulo the size,
    // and the part sizes and run time come from front().
    if (clients.empty()) {
        std::fputs("MultiEndpointS3Client requires at least one client\n", stderr);
        std::abort();
    }
    // Held through a shared pointer because the operations' coroutines take the pool by value, and
    // all those copies have to advance one rotation counter.
    endpoints_ = std::make_shared<Endpoints>(std::move(clients));
    extensions_ = std::make_shared<Extensions>();
}

std::size_t MultiEndpointS3Client::num_endpoints() const noexcept { return endpoints_->clients.size(); }
const ZeltoClient& MultiEndpointS3Client::client(std::size_t index) const { return endpoints_->clients.at(index); }
// The first client's run time stands for the whole pool.
const zelto_client::ClientRuntime& MultiEndpointS3Client::runtime() const {
    return endpoints_->clients.front().runtime();
}

// Before start_health_checks there are no flags and every index counts as online. With flags, an
// index out of range makes at() throw, which in a noexcept function ends the process.
bool MultiEndpointS3Client::is_online(std::size_t index) const noexcept {
    return !online_ || online_->flags.at(index).load();
}

// Not a count of requests: next_client also adds the number of offline endpoints it skipped.
std::uint64_t MultiEndpointS3Client::counter() const noexcept { return endpoints_->counter.load(); }

// Round robin over the endpoints that are online. With three endpoints, a counter of 4 and
// endpoint 1 offline, the search starts at 4 % 3 = 1, skips it and takes endpoint 2. The counter
// goes to 5 and then, for the skip, to 6, so the next caller starts at endpoint 0 instead of
// hitting 2 again.
std::expected<std::pair<std::size_t, ZeltoClient>, S3RequestError> MultiEndpointS3Client::next_client() const {
    const auto& clients = endpoints_->clients;
    const std::uint64_t n = clients.size();
    const std::uint64_t c = endpoints_->counter.fetch_add(1);
    // Without health checks nothing could bring an endpoint back, so none is ever skipped.
    if (!online_) return std::pair(static_cast<std::size_t>(c % n), clients[c % n]);
    for (std::uint64_t i = 0; i < n; ++i) {
        const auto index = static_cast<std::size_t>((c + i) % n);
        // Only a snapshot: the endpoint can go offline right after this test, and the request then
        // fails and is handled by failover.
        if (!online_->flags[index].load()) continue;
        // The next caller starts after this endpoint, not on the ones just skipped.
        if (i > 0) endpoints_->counter.fetch_add(i);
        return std::pair(index, clients[index]);
    }
    // No request is sent in this case. The pool stays down until run_probe sets a flag back to
    // true.
    ORVEK_WARN(TARGET, "all endpoints are offline; returning BackendDown error");
    return std::unexpected(S3RequestError::backend_down());
}

bool MultiEndpointS3Client::is_connectivity_error(const S3RequestError& error) noexcept {
    // An answer the store meant (403, 400, 409, 416, ...) says nothing about the endpoint, even
    // when the operation has no mapping for it: counted, one refused request would take its
    // endpoint out, and with a time-out every other one.
    if (error.is_answered_refusal()) return false;
    // Reached only by errors that are not a refusal the store gave, so an InternalError here
    // counts against the endpoint, as does whatever the client's own retry rule accepts.
    return error.kind() == S3RequestError::Kind::InternalError || zelto_client::retry::is_retryable_error(error);
}

// Without a request time-out the first client error goes straight back to the caller and no second
// endpoint is tried. A throttled request may move on to another endpoint even though
// mark_offline_on_error leaves the throttled one online.
bool MultiEndpointS3Client::should_retry(const S3RequestError& error) const noexcept {
    return request_timeout_.has_value() && is_connectivity_error(error);
}

void MultiEndpointS3Client::mark_offline_on_error(std::size_t index, const S3RequestError& error) const {
    // A throttled endpoint answered: it is busy, not gone. Taking it out would turn one
    // throttled answer into BackendDown for every request of a one-endpoint mount.
    if (!is_connectivity_error(error) || error.kind() == S3RequestError::Kind::Throttled) return;
    if (!online_) return;
    // When many requests fail together, only the one that turns the flag from true to false logs
    // and wakes the probe.
    if (!online_->flags.at(index).exchange(false)) return;
    ORVEK_WARN(TARGET, fmt::format("endpoint {} marked offline due to request failure: {}", index, error.to_string()));
    // Must come after the flag is cleared. Woken earlier, a quick healthy probe would find the
    // flag still true and go back to sleep, and the endpoint would then be marked offline with no
    // probe awake to bring it back.
    wake_health_check(index);
}

// Called when the timer won the race in attempt_on. There is no error to classify then, so the
// endpoint is taken out unconditionally.
void MultiEndpointS3Client::mark_timed_out(std::size_t index) const {
    if (!online_) return;
    if (!online_->flags.at(index).exchange(false)) return;
    ORVEK_WARN(TARGET, fmt::format("endpoint {} marked offline due to request timeout", index));
    wake_health_check(index);
}

void MultiEndpointS3Client::wake_health_check(std::size_t index) const {
    // Outside optimistic mode there is nothing to wake, since the probes run every interval
    // anyway.
    if (!health_check_runtime_ || !health_check_runtime_->notifiers) return;
    health_check_runtime_->notifiers->at(index)->notify_one();
}

// ---- Part sizes --------------------------------------------------------------------------------

std::size_t MultiEndpointS3Client::read_part_size() const { return endpoints_->clients.front().read_part_size(); }
// Sizes come from the first client whichever endpoint serves the request, so the clients have to
// agree on them.
std::size_t MultiEndpointS3Client::write_part_size() const { return endpoints_->clients.front().write_part_size(); }
std::optional<std::size_t> MultiEndpointS3Client::initial_read_window_size() const {
    return endpoints_->clients.front().initial_read_window_size();
}
std::optional<std::size_t> MultiEndpointS3Client::read_window_reach() const {
    return endpoints_->clients.front().read_window_reach();
}

// ---- Forwarded operations ----------------------------------------------------------------------

oc::Task<oc::DeleteObjectResult, oc::DeleteObjectError> MultiEndpointS3Client::delete_object(
    std::string bucket, std::string key, oc::DeleteObjectParams params) {
    // The arguments are captured by value because the closure outlives this call inside the
    // failover coroutine, and they are copied into each request because the closure runs once per
    // attempt. Without a `verify`, a service error after a retry is returned as it is.
    return failover<oc::DeleteObjectResult, oc::DeleteObjectError>(
        *this, [bucket, key, params](ZeltoClient& c) { return c.delete_object(bucket, key, params); });
}

namespace {
using store_extensions::Extension;
// The answer `gated` gives for all four annotation operations when the extension is lacking or not
// known yet.
const oc::AnnotationError kNoAnnotations = oc::AnnotationError::NotSupported;
}  // namespace

oc::Task<std::vector<oc::AnnotationEntry>, oc::AnnotationError> MultiEndpointS3Client::list_object_annotations(
    std::string bucket, std::string key) {
    // The failover task is created before the gate is asked, but an awaitable does nothing until
    // it is awaited. When the gate says no, it is dropped and no endpoint is contacted.
    return gated(*this, Extension::Annotations, kNoAnnotations,
                 failover<std::vector<oc::AnnotationEntry>, oc::AnnotationError>(
                     *this, [bucket, key](ZeltoClient& c) { return c.list_object_annotations(bucket, key); }));
}

oc::Task<oc::Bytes, oc::AnnotationError> MultiEndpointS3Client::get_object_annotation(std::string bucket,
                                                                                    std::string key,
                                                                                    std::string name) {
    return gated(*this, Extension::Annotations, kNoAnnotations,
                 failover<oc::Bytes, oc::AnnotationError>(
                     *this, [bucket, key, name](ZeltoClient& c) { return c.get_object_annotation(bucket, key, name); }));
}

oc::Task<void, oc::AnnotationError> MultiEndpointS3Client::put_object_annotation(std::string bucket, std::string key,
                                                                               std::string name, oc::Bytes payload) {
    // Every attempt shares the payload's bytes.
    return gated(*this, Extension::Annotations, kNoAnnotations,
                 failover<void, oc::AnnotationError>(*this, [bucket, key, name, payload](ZeltoClient& c) {
                     return c.put_object_annotation(bucket, key, name, payload);
                 }));
}

oc::Task<void, oc::AnnotationError> MultiEndpointS3Client::delete_object_annotation(std::string bucket,
                                                                                  std::string key,
                                                                                  std::string name) {
    return gated(*this, Extension::Annotations, kNoAnnotations,
                 failover<void, oc::AnnotationError>(
                     *this, [bucket, key, name](ZeltoClient& c) { return c.delete_object_annotation(bucket, key, name); }));
}

oc::Task<std::optional<oc::BucketCapacity>, oc::GetBucketCapacityError> MultiEndpointS3Client::get_bucket_capacity(
    std::string bucket) {
    // An empty optional is still a successful result, so it ends the loop and no other endpoint is
    // asked.
    return failover<std::optional<oc::BucketCapacity>, oc::GetBucketCapacityError>(
        *this, [bucket](ZeltoClient& c) { return c.get_bucket_capacity(bucket); });
}

oc::Task<oc::CopyObjectResult, oc::CopyObjectError> MultiEndpointS3Client::copy_object(
    std::string source_bucket, std::string source_key, std::string destination_bucket, std::string destination_key,
    oc::CopyObjectParams params) {
    // A copy that timed out on one endpoint may be carried out again on the next, with the same
    // source, destination and parameters.
    return failover<oc::CopyObjectResult, oc::CopyObjectError>(
        *this, [source_bucket, source_key, destination_bucket, destination_key, params](ZeltoClient& c) {
            return c.copy_object(source_bucket, source_key, destination_bucket, destination_key, params);
        });
}

oc::Task<std::unique_ptr<oc::GetObjectResponse>, oc::GetObjectError> MultiEndpointS3Client::get_object(
    std::string bucket, std::string key, oc::GetObjectParams params) {
    // Fail-over and the time-out cover the request only until the response object exists. Errors
    // met later, while its body is read, no longer pass through this loop.
    return failover<std::unique_ptr<oc::GetObjectResponse>, oc::GetObjectError>(
        *this, [bucket, key, params](ZeltoClient& c) { return c.get_object(bucket, key, params); });
}

oc::Task<oc::ListObjectsResult, oc::ListObjectsError> MultiEndpointS3Client::list_objects(
    std::string bucket, std::optional<std::string> continuation_token, std::string delimiter, std::size_t max_keys,
    std::string prefix) {
    // Each page picks its endpoint afresh, so a continuation token from one endpoint may be
    // presented to another and has to be valid there.
    return failover<oc::ListObjectsResult, oc::ListObjectsError>(
        *this, [bucket, continuation_token, delimiter, max_keys, prefix](ZeltoClient& c) {
            return c.list_objects(bucket, continuation_token, delimiter, max_keys, prefix);
        });
}

namespace {

using ListResult = oc::Result<oc::ListObjectsResult, oc::ListObjectsError>;

// With metadata from a store that lists it, where an object without any gets an empty map; a
// plain listing otherwise, whose objects' metadata stays unknown.
asio::awaitable<ListResult> list_with_metadata(MultiEndpointS3Client pool, std::string bucket,
                                               std::optional<std::string> token, std::string delimiter,
                                               std::size_t max_keys, std::string prefix) {
    // A store whose support is not known yet is treated like one without it, so a caller can get
    // pages with unknown metadata first and filled-in metadata later.
    const bool offered = co_await pool.extension_gate(Extension::MetadataListing);
    if (!offered) co_return co_await pool.list_objects(bucket, token, delimiter, max_keys, prefix);
    auto listing = failover<oc::ListObjectsResult, oc::ListObjectsError>(
        pool, [bucket, token, delimiter, max_keys, prefix](ZeltoClient& c) {
            return c.list_objects_with_metadata(bucket, token, delimiter, max_keys, prefix);
        });
    auto page = co_await std::move(listing);
    if (page)
        for (auto& o : page->objects)
            if (!o.user_metadata) o.user_metadata.emplace();
    // A failed page passes through unchanged; only a successful one has had its gaps filled with
    // empty maps.
    co_return page;
}

}  // namespace

oc::Task<oc::ListObjectsResult, oc::ListObjectsError> MultiEndpointS3Client::list_objects_with_metadata(
    std::string bucket, std::optional<std::string> continuation_token, std::string delimiter, std::size_t max_keys,
    std::string prefix) {
    // Not a coroutine itself: the arguments move into the frame of list_with_metadata, which keeps
    // them until the task is done.
    return list_with_metadata(*this, std::move(bucket), std::move(continuation_token), std::move(delimiter), max_keys,
                              std::move(prefix));
}

oc::Task<oc::HeadObjectResult, oc::HeadObjectError> MultiEndpointS3Client::head_object(std::string bucket,
                                                                                     std::string key,
                                                                                     oc::HeadObjectParams params) {
    return failover<oc::HeadObjectResult, oc::HeadObjectError>(
        *this, [bucket, key, params](ZeltoClient& c) { return c.head_object(bucket, key, params); });
}

oc::Task<std::unique_ptr<oc::PutObjectRequest>, oc::PutObjectError> MultiEndpointS3Client::put_object(
    std::string bucket, std::string key, oc::PutObjectParams params) {
    // Only the start of the upload can fail over. Once the request object is handed out, it stays
    // with the endpoint that made it.
    return failover<std::unique_ptr<oc::PutObjectRequest>, oc::PutObjectError>(
        *this, [bucket, key, params](ZeltoClient& c) { return c.put_object(bucket, key, params); });
}

oc::Task<std::unique_ptr<oc::PutObjectRequest>, oc::PutObjectError> MultiEndpointS3Client::put_object_overwrite(
    std::string bucket, std::string key, std::uint64_t existing_size, oc::PutObjectParams params) {
    return failover<std::unique_ptr<oc::PutObjectRequest>, oc::PutObjectError>(
        *this, [bucket, key, existing_size, params](ZeltoClient& c) {
            return c.put_object_overwrite(bucket, key, existing_size, params);
        });
}

oc::Task<std::unique_ptr<oc::PutObjectRequest>, oc::PutObjectError> MultiEndpointS3Client::put_object_append(
    std::string bucket, std::string key, std::uint64_t existing_size, oc::PutObjectParams params) {
    // Every attempt sends the same existing_size, so a retry starts the append at the same offset
    // as the first try.
    return failover<std::unique_ptr<oc::PutObjectRequest>, oc::PutObjectError>(
        *this, [bucket, key, existing_size, params](ZeltoClient& c) {
            return c.put_object_append(bucket, key, existing_size, params);
        });
}

namespace {

// A conditional PUT refused after an earlier attempt that may have gone through: the object
// now holding exactly these bytes means that attempt did.
asio::awaitable<std::optional<oc::PutObjectResult>> put_took_effect(ZeltoClient client, std::string bucket,
                                                                   std::string key, oc::Bytes contents,
                                                                   oc::PutObjectError error) {
    // Only a failed precondition can be the result of our own earlier write, which changed the tag
    // the request was conditional on. Any other error stands.
    if (error.kind() != oc::PutObjectError::PreconditionFailed) co_return std::nullopt;
    // Asks the endpoint that has just refused the request, with no further fail-over.
    auto heading = client.head_object(bucket, key, {});
    auto head = co_await std::move(heading);
    // Without a readable object there is no proof, and the caller gets the original refusal.
    if (!head) co_return std::nullopt;
    // Contents of "abc" hash to 900150983cd24fb0d6963f7d28e17f72, and only an object with that tag
    // counts as ours. An object whose tag is not the MD5 of its bytes never matches, so the
    // refusal stands.
    if (!oc::same_tag(head->etag.as_str(), md5_hex(contents.span()))) co_return std::nullopt;
    ORVEK_INFO(TARGET, "a conditional PUT retried after a failed attempt had already taken effect", {{"key", key}});
    // Just the tag is known from the HEAD request; the other two fields stay empty.
    co_return oc::PutObjectResult{head->etag, std::nullopt, std::nullopt};
}

// A rename refused after an earlier attempt that may have gone through: the source gone and
// the destination present (with the source's tag when the request pinned it) mean it did.
asio::awaitable<std::optional<oc::RenameObjectResult>> rename_took_effect(ZeltoClient client, std::string bucket,
                                                                         std::string src_key, std::string dest_key,
                                                                         oc::RenameObjectParams params,
                                                                         oc::RenameObjectError error) {
    using K = oc::RenameObjectError::Kind;
    // A recursive rename moves many keys, which two HEAD requests cannot confirm. KeyNotFound fits
    // a source already moved away, and PreConditionFailed a condition that the first attempt
    // itself made untrue.
    if (params.recursive || (error.kind() != K::KeyNotFound && error.kind() != K::PreConditionFailed))
        co_return std::nullopt;
    auto heading_dest = client.head_object(bucket, dest_key, {});
    auto dest = co_await std::move(heading_dest);
    if (!dest) co_return std::nullopt;
    // A destination with another tag than the pinned source did not come from this rename.
    if (params.if_source_match && !oc::same_tag(params.if_source_match->as_str(), dest->etag.as_str()))
        co_return std::nullopt;
    auto heading_src = client.head_object(bucket, src_key, {});
    auto src = co_await std::move(heading_src);
    // The source counts as gone only when the store answered with a service error. A client error,
    // such as a lost connection, says nothing about the key, so the rename stays unconfirmed.
    if (src || !src.error().service_error()) co_return std::nullopt;
    ORVEK_INFO(TARGET, "a rename retried after a failed attempt had already taken effect",
               {{"source", src_key}, {"destination", dest_key}});
    co_return oc::RenameObjectResult{};
}

}  // namespace

oc::Task<oc::PutObjectResult, oc::PutObjectError> MultiEndpointS3Client::put_object_single(
    std::string bucket, std::string key, oc::PutObjectSingleParams params, oc::Bytes contents) {
    // Only an If-Match condition can turn a successful first attempt into a refusal of the second
    // that is worth checking here.
    const bool conditional = params.if_match.has_value();
    auto verify = [bucket, key, contents, conditional](ZeltoClient& c, const oc::ObjectClientError<oc::PutObjectError>& e) {
        std::optional<oc::PutObjectError> service;
        if (conditional && e.service_error()) service = *e.service_error();
        // Both paths have to return the same kind of awaitable. With NoSuchBucket, put_took_effect
        // gives up at its first test and sends nothing.
        if (!service) return put_took_effect(c, bucket, key, contents, oc::PutObjectError::NoSuchBucket);
        return put_took_effect(c, bucket, key, contents, *service);
    };
    // Example with two endpoints: the first stores the bytes but times out, and the second answers
    // PreconditionFailed because the tag has changed. `verify` then finds our own MD5 on the
    // object and the caller gets a success instead of the refusal.
    return failover<oc::PutObjectResult, oc::PutObjectError>(
        *this, [bucket, key, params, contents](ZeltoClient& c) { return c.put_object_single(bucket, key, params, contents); },
        verify);
}

oc::Task<std::unique_ptr<oc::PutObjectFileStream>, oc::PutObjectError>
MultiEndpointS3Client::put_object_from_file_streaming(std::string bucket, std::string key,
                                                      oc::PutObjectSingleParams params,
                                                      std::optional<oc::ChecksumAlgorithm> checksum_algorithm,
                                                      orvek_base::SharedFile file) {
    // Bypasses failover: one endpoint is chosen, no pool time-out applies, and an error is
    // returned without marking the endpoint offline.
    auto chosen = next_client();
    if (!chosen) co_return std::unexpected(oc::ObjectClientError<oc::PutObjectError>(std::move(chosen.error())));
    // Moved into this frame so that the client lives until the awaited start has finished.
    ZeltoClient client = std::move(chosen->second);
    // With a single attempt the arguments can be moved; the failover closures have to copy theirs.
    auto starting = client.put_object_from_file_streaming(std::move(bucket), std::move(key), std::move(params),
                                                          std::move(checksum_algorithm), std::move(file));
    co_return co_await std::move(starting);
}

oc::Task<oc::GetObjectAttributesResult, oc::GetObjectAttributesError> MultiEndpointS3Client::get_object_attributes(
    std::string bucket, std::string key, std::optional<std::size_t> max_parts,
    std::optional<std::size_t> part_number_marker, std::vector<oc::ObjectAttribute> object_attributes) {
    return failover<oc::GetObjectAttributesResult, oc::GetObjectAttributesError>(
        *this, [bucket, key, max_parts, part_number_marker, object_attributes](ZeltoClient& c) {
            return c.get_object_attributes(bucket, key, max_parts, part_number_marker, object_attributes);
        });
}

oc::Task<oc::RenameObjectResult, oc::RenameObjectError> MultiEndpointS3Client::rename_object(
    std::string bucket, std::string src_key, std::string dest_key, oc::RenameObjectParams params) {
    // failover calls this only for a service error that follows an attempt which may have gone
    // through. BadRequest is a kind that rename_took_effect rejects before sending anything.
    auto verify = [bucket, src_key, dest_key, params](ZeltoClient& c,
                                                      const oc::ObjectClientError<oc::RenameObjectError>& e) {
        return rename_took_effect(c, bucket, src_key, dest_key, params,
                                  e.service_error() ? *e.service_error() : oc::RenameObjectError(oc::RenameObjectError::BadRequest));
    };
    // While the extension is not confirmed the caller sees NotImplementedError, and neither the
    // rename nor its check is started.
    return gated(*this, Extension::Rename, oc::RenameObjectError(oc::RenameObjectError::NotImplementedError),
                 failover<oc::RenameObjectResult, oc::RenameObjectError>(
                     *this, [bucket, src_key, dest_key, params](ZeltoClient& c) {
                         return c.rename_object(bucket, src_key, dest_key, params);
                     },
                     verify));
}

oc::Task<std::optional<oc::LockLease>, oc::LockError> MultiEndpointS3Client::acquire_lock(std::string bucket,
                                                                                        std::string key,
                                                                                        oc::LockMode mode,
                                                                                        std::string uid,
                                                                                        std::string owner) {
    // All attempts carry the same uid and owner, so a retry after a time-out asks for the lock
    // under the same identity. An empty lease is a result, not an error, and is not retried
    // elsewhere.
    return gated(*this, Extension::Locks, oc::LockError::not_supported(),
                 failover<std::optional<oc::LockLease>, oc::LockError>(*this, [bucket, key, mode, uid, owner](ZeltoClient& c) {
                     return c.acquire_lock(bucket, key, mode, uid, owner);
                 }));
}

oc::Task<bool, oc::LockError> MultiEndpointS3Client::refresh_lock(std::string bucket, std::string key,
                                                                oc::LockMode mode, std::string uid,
                                                                std::string owner) {
    // A false from the store is a successful answer too: failover tests whether the Result holds a
    // value, not the bool inside it.
    return gated(*this, Extension::Locks, oc::LockError::not_supported(),
                 failover<bool, oc::LockError>(*this, [bucket, key, mode, uid, owner](ZeltoClient& c) {
                     return c.refresh_lock(bucket, key, mode, uid, owner);
                 }));
}

oc::Task<void, oc::LockError> MultiEndpointS3Client::release_lock(std::string bucket, std::string key,
                                                                oc::LockMode mode, std::string uid,
                                                                std::string owner) {
    // There is no check after a retry: if a timed-out attempt did release the lock, a service
    // error from the next endpoint is still what the caller gets.
    return gated(*this, Extension::Locks, oc::LockError::not_supported(),
                 failover<void, oc::LockError>(*this, [bucket, key, mode, uid, owner](ZeltoClient& c) {
                     return c.release_lock(bucket, key, mode, uid, owner);
                 }));
}

// Strips all trailing slashes of the base and appends the path untouched: "base//" with "/ping"
// gives "base/ping", while "ping" would give "baseping". The path therefore has to bring its own
// leading slash.
std::string health_probe_url(std::string_view base_url, std::string_view health_path) {
    while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
    return std::string(base_url) + std::string(health_path);
}

}  // namespace orvek_client::multi_endpoint_client
