// The pool's upload of a local file: one PUT, or a multipart upload whose steps (create, each
// part, complete) move to the next endpoint on their own.



#include "orvek_base/log.hpp"
#include "orvek_base/runtime.hpp"
#include "pool.hpp"
#include "zelto_client/finished_parts.hpp"
#include "zelto_client/inner.hpp"

namespace orvek_client::multi_endpoint_client {

namespace {

using oc::PutObjectError;
using oc::PutObjectResult;
using zelto_client::PartInfo;
using zelto_client::UploadId;
using Alg = zelto_client::LibraryChecksumAlgorithm;
using PutError = oc::ObjectClientError<PutObjectError>;
template <typename T>
using PutResult = std::expected<T, PutError>;

constexpr std::uint64_t kMaxParts = 10000;
constexpr std::size_t kPartsInFlight = 16;

std::optional<Alg> part_algorithm(const std::optional<oc::UploadChecksum>& c) {
    if (!c) return std::nullopt;
    struct Visit {
        Alg operator()(const checksums::Crc64nvme&) const { return Alg::CRC64NVME; }
        Alg operator()(const checksums::Crc32c&) const { return Alg::CRC32C; }
        Alg operator()(const checksums::Crc32&) const { return Alg::CRC32; }
        Alg operator()(const checksums::Sha1&) const { return Alg::SHA1; }
        Alg operator()(const checksums::Sha256&) const { return Alg::SHA256; }
    };
    return std::visit(Visit{}, *c);
}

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

// The entity tag a store gives a completed multipart upload: the MD5 of the parts' binary
// MD5s, "-", and the part count. Nothing when a part's tag is not an MD5.
std::optional<std::string> multipart_etag(const std::vector<PartInfo>& parts) {
    std::vector<std::uint8_t> digests;
    for (const auto& p : parts) {
        const std::string hex = zelto_client::strip_quotes(p.etag.as_str());
        if (hex.size() != 32) return std::nullopt;
        for (std::size_t i = 0; i < 32; i += 2) {
            unsigned v = 0;
            for (std::size_t k = i; k < i + 2; ++k) {
                const char ch = hex[k];
                const int d = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                                                           : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : -1;
                if (d < 0) return std::nullopt;
                v = v * 16 + static_cast<unsigned>(d);
            }
            digests.push_back(static_cast<std::uint8_t>(v));
        }
    }
    return md5_hex(digests) + "-" + std::to_string(parts.size());
}

// A completion that failed after an earlier attempt may have gone through: the object
// carrying the tag of exactly these parts means the upload is complete.
asio::awaitable<std::optional<PutObjectResult>> completed_already(ZeltoClient client, std::string bucket,
                                                                 std::string key, std::optional<std::string> expected) {
    if (!expected) co_return std::nullopt;
    auto heading = client.head_object(bucket, key, {});
    auto head = co_await std::move(heading);
    if (!head || zelto_client::strip_quotes(head->etag.as_str()) != *expected) co_return std::nullopt;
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
    if (!md5 || zelto_client::strip_quotes(head->etag.as_str()) != *md5) co_return std::nullopt;
    ORVEK_INFO(TARGET, "a conditional PUT retried after a failed attempt had already taken effect", {{"key", key}});
    co_return PutObjectResult{head->etag, std::nullopt, std::nullopt};
}

using Finished = zelto_client::FinishedParts<PutResult<PartInfo>>;

asio::awaitable<void> run_part(std::shared_ptr<Finished> done, MultiEndpointS3Client pool, std::string bucket,
                               std::string key, UploadId upload_id, std::uint16_t number, orvek_base::SharedFile file,
                               std::uint64_t offset, std::size_t len, std::optional<Alg> alg) {
    auto uploading = put_with_failover<PartInfo>(
        std::move(pool), [bucket, key, upload_id, number, file, offset, len, alg](ZeltoClient& c) {
            return zelto_client::upload_part_from_file_body(c, bucket, key, upload_id, number, file, offset, len, alg);
        });
    auto r = co_await zelto_client::result_or_internal(std::move(uploading), "part upload");
    done->push(std::move(r));
}

asio::awaitable<PutResult<PutObjectResult>> put_file(MultiEndpointS3Client pool, std::string bucket, std::string key,
                                                     oc::PutObjectSingleParams params, orvek_base::SharedFile file,
                                                     std::uint64_t size) {
    const std::uint64_t w = pool.write_part_size();
    const std::uint64_t part_size = std::max<std::uint64_t>(w, (size + kMaxParts - 1) / kMaxParts);
    const std::uint64_t n_parts = part_size == 0 ? 1 : (size + part_size - 1) / part_size;
    if (n_parts < 2) {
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

    const auto alg = part_algorithm(params.checksum);
    auto creating = put_with_failover<UploadId>(pool, [bucket, key, params, alg](ZeltoClient& c) {
        return c.create_multipart_from_params(bucket, key, params, alg);
    });
    auto id = co_await std::move(creating);
    if (!id) co_return std::unexpected(std::move(id.error()));

    auto ex = co_await asio::this_coro::executor;
    auto done = std::make_shared<Finished>();
    std::vector<orvek_base::ScopedTask> tasks;
    std::vector<PartInfo> parts;
    parts.reserve(n_parts);
    std::uint64_t launched = 0;
    std::size_t running = 0;
    auto launch = [&] {
        const std::uint64_t offset = launched * part_size;
        const auto len = static_cast<std::size_t>(std::min(size - offset, part_size));
        tasks.emplace_back(zelto_client::spawn_client_task(
            ex, run_part(done, pool, bucket, key, *id, static_cast<std::uint16_t>(launched + 1), file, offset, len, alg)));
        ++launched;
        ++running;
    };
    while (launched < n_parts && running < kPartsInFlight) launch();
    while (running > 0) {
        auto nexting = done->next();
        PutResult<PartInfo> r = co_await std::move(nexting);
        --running;
        if (!r) {
            tasks.clear();  // the parts still out are abandoned
            if (auto chosen = pool.next_client()) {
                auto aborting = chosen->second.abort_multipart_best_effort(bucket, key, *id);
                co_await std::move(aborting);
            }
            co_return std::unexpected(std::move(r.error()));
        }
        parts.push_back(std::move(*r));
        if (launched < n_parts) launch();
    }
    std::stable_sort(parts.begin(), parts.end(), [](const PartInfo& a, const PartInfo& b) { return a.number < b.number; });
    const auto expected_tag = multipart_etag(parts);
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
