// The pool's upload of a local file: one PUT, or a multipart upload whose steps (create, each
// part, complete) move to the next endpoint on their own.

#include "orvek_base/log.hpp"
#include "orvek_base/runtime.hpp"
#include "orvek_client/object_client/etag_match.hpp"
#include "pool.hpp"
#include "zelto_client/checksum_algorithm.hpp"
#include "zelto_client/headers.hpp"
#include "zelto_client/part_uploads.hpp"
#include "zelto_client/upload_steps.hpp"

namespace orvek_client::multi_endpoint_client {

namespace {

using oc::PutObjectError;
using oc::PutObjectResult;
using zelto_client::PartInfo;
using zelto_client::UploadId;
using PutError = oc::ObjectClientError<PutObjectError>;
template <typename T>
using PutResult = std::expected<T, PutError>;

// One step on up to one endpoint per endpoint client: any failure moves it on (all endpoints
// front one store), only a time-out marks an endpoint offline. The last failure is returned.
// When an earlier attempt may have taken effect, `verify(client)` is asked before a later
// failure is reported.
template <typename T, typename Make, typename Verify = NoVerify>
asio::awaitable<PutResult<T>> put_with_failover(MultiEndpointS3Client pool, Make make, Verify verify = {}) {
    const std::size_t n = pool.num_endpoints();
    std::optional<PutError> last;
    bool may_have_happened = false;
    for (std::size_t attempt = 0; attempt < n; ++attempt) {
        auto chosen = pool.next_client();
        if (!chosen) co_return std::unexpected(backend_down<T, PutObjectError>());
        const std::size_t index = chosen->first;
        ZeltoClient client = std::move(chosen->second);
        auto trying = attempt_on<PutResult<T>>(make, client, pool.request_timeout());
        std::optional<PutResult<T>> outcome = co_await std::move(trying);
        if (!outcome) {
            pool.mark_timed_out(index);
            last = backend_down<T, PutObjectError>();
            may_have_happened = true;
            continue;
        }
        if (*outcome) co_return std::move(*outcome);
        if constexpr (!std::is_same_v<Verify, NoVerify>) {
            if (may_have_happened) {
                auto checking = verify(client);
                std::optional<T> done = co_await std::move(checking);
                if (done) co_return std::move(*done);
            }
        }
        const S3RequestError* c = outcome->error().client_error();
        if (c && c->kind() != S3RequestError::Kind::ConstructionFailure) may_have_happened = true;
        last = std::move(outcome->error());
    }
    co_return std::unexpected(std::move(*last));
}

// A completion that failed after an earlier attempt may have gone through: the object
// carrying the tag of exactly these parts means the upload is complete.
asio::awaitable<std::optional<PutObjectResult>> completed_already(ZeltoClient client, std::string bucket,
                                                                 std::string key, std::optional<std::string> expected) {
    if (!expected) co_return std::nullopt;
    auto heading = client.head_object(bucket, key, {});
    auto head = co_await std::move(heading);
    if (!head || !oc::same_tag(head->etag.as_str(), *expected)) co_return std::nullopt;
    ORVEK_INFO(TARGET, "a multipart completion retried after a failed attempt had already taken effect", {{"key", key}});
    co_return PutObjectResult{head->etag, std::nullopt, std::nullopt};
}

// A conditional PUT of the whole file refused after an earlier attempt may have gone through:
// the object now holding exactly the file's bytes means that attempt did.
asio::awaitable<std::optional<PutObjectResult>> file_put_took_effect(ZeltoClient client, std::string bucket,
                                                                    std::string key, orvek_base::SharedFile file,
                                                                    std::uint64_t size) {
    if (!file) co_return std::nullopt;  // an unconditional PUT is simply sent again
    auto heading = client.head_object(bucket, key, {});
    auto head = co_await std::move(heading);
    if (!head || head->size != size) co_return std::nullopt;
    auto digest = [file, size]() -> std::optional<std::string> {
        std::vector<std::uint8_t> buf(size);
        if (!file->read_exact_at(buf, 0)) return std::nullopt;
        return md5_hex(buf);
    };
    // Not tied to the caller's cancellation; the read is one part at most.
    auto hashing = orvek_base::run_blocking(client.runtime().blocking_executor(), std::move(digest));
    auto md5 = co_await std::move(hashing);
    if (!md5 || !oc::same_tag(head->etag.as_str(), *md5)) co_return std::nullopt;
    ORVEK_INFO(TARGET, "a conditional PUT retried after a failed attempt had already taken effect", {{"key", key}});
    co_return PutObjectResult{head->etag, std::nullopt, std::nullopt};
}

asio::awaitable<PutResult<PutObjectResult>> put_file(MultiEndpointS3Client pool, std::string bucket, std::string key,
                                                     oc::PutObjectSingleParams params, orvek_base::SharedFile file,
                                                     std::uint64_t size) {
    const auto layout = zelto_client::file_parts(size, pool.write_part_size());
    if (layout.count < 2) {
        const bool conditional = params.if_match.has_value();
        auto putting = put_with_failover<PutObjectResult>(
            pool,
            [bucket, key, params, file, size](ZeltoClient& c) {
                return c.put_object_from_file(bucket, key, params, file, size);
            },
            [bucket, key, file, size, conditional](ZeltoClient& c) {
                return file_put_took_effect(c, bucket, key, conditional ? file : nullptr, size);
            });
        co_return co_await std::move(putting);
    }

    const auto alg = zelto_client::library_algorithm(params.checksum);
    auto creating = put_with_failover<UploadId>(pool, [bucket, key, params, alg](ZeltoClient& c) {
        return c.create_multipart_from_params(bucket, key, params, alg);
    });
    auto id = co_await std::move(creating);
    if (!id) co_return std::unexpected(std::move(id.error()));

    auto uploading = zelto_client::upload_file_parts(
        layout, size, [pool, bucket, key, upload_id = *id, file, alg](std::uint16_t number, std::uint64_t offset,
                                                                      std::size_t len) {
            return put_with_failover<PartInfo>(pool, [=](ZeltoClient& c) {
                return zelto_client::upload_part_from_file_body(c, bucket, key, upload_id, number, file, offset, len,
                                                                alg);
            });
        });
    auto uploaded = co_await std::move(uploading);
    if (!uploaded) {
        if (auto chosen = pool.next_client()) {
            auto aborting = chosen->second.abort_multipart_best_effort(bucket, key, *id);
            co_await std::move(aborting);
        }
        co_return std::unexpected(std::move(uploaded.error()));
    }
    std::vector<PartInfo> parts = std::move(*uploaded);
    const auto expected_tag = zelto_client::multipart_etag(parts);
    auto completing = put_with_failover<PutObjectResult>(
        pool,
        [bucket, key, upload_id = *id, parts](ZeltoClient& c) {
            return c.complete_multipart_from_parts(bucket, key, upload_id, parts);
        },
        [bucket, key, expected_tag](ZeltoClient& c) { return completed_already(c, bucket, key, expected_tag); });
    co_return co_await std::move(completing);
}

}  // namespace

oc::Task<oc::PutObjectResult, oc::PutObjectError> MultiEndpointS3Client::put_object_from_file(
    std::string bucket, std::string key, oc::PutObjectSingleParams params, orvek_base::SharedFile file,
    std::uint64_t size) {
    return put_file(*this, std::move(bucket), std::move(key), std::move(params), std::move(file), size);
}

}  // namespace orvek_client::multi_endpoint_client
