#pragma once
// The endpoint pool: the ObjectClient a mount runs on. It holds one S3 client per endpoint
// URL and lends each request to one of them in round-robin order, skipping endpoints marked
// offline; with a request time-out each attempt is raced against it and a time-out or a
// connectivity failure moves the request to the next endpoint. Health probes (on their own
// thread, "health-check-worker") bring offline endpoints back.
//
// Requests of the store's extensions go out only to a store that proved it offers them, once
// probes are set up (store_extensions.hpp says why and how); listings with metadata then carry
// an empty map for an object without metadata, and none at all when the store cannot list it.
//
// Endpoints are named by their index in the client list, from 0. Copies of a pool share the
// endpoint clients, the round-robin cursor, the online flags, the health checks (which
// stop with the last copy) and what is known of the extensions; the request time-out is copied. Every operation may be called
// concurrently from any thread; the pool takes no lock on the request path.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvek_client/object_client.hpp"
#include "orvek_client/store_extensions.hpp"
#include "orvek_client/tls_options.hpp"
#include "orvek_client/zelto_client/zelto_client.hpp"

namespace orvek_client::multi_endpoint_client {

namespace oc = orvek_client::object_client;
using zelto_client::S3RequestError;
using zelto_client::ZeltoClient;
using Duration = std::chrono::nanoseconds;

inline constexpr std::string_view TARGET = "orvek_client::multi_endpoint_client";

struct HealthCheckRuntime;

class MultiEndpointS3Client final : public oc::ObjectClient {
public:
    // An empty list is a programming error: aborts with
    // "MultiEndpointS3Client requires at least one client".
    explicit MultiEndpointS3Client(std::vector<ZeltoClient> clients);

    void set_request_timeout(Duration timeout) { request_timeout_ = timeout; }
    const std::optional<Duration>& request_timeout() const noexcept { return request_timeout_; }
    std::size_t num_endpoints() const noexcept;
    const ZeltoClient& client(std::size_t index) const;
    // The run time of the first endpoint client.
    const zelto_client::ClientRuntime& runtime() const;

    // Creates the online flags (all online) and starts one probe per endpoint: a GET of the
    // endpoint's base URL (trailing "/" removed) followed by `health_path`, every `interval`,
    // each bounded by `timeout`. In optimistic mode a healthy endpoint is probed again only
    // after a request failure wakes its probe. `base_urls` has one URL per endpoint client.
    // Fails (and changes nothing) when a probe's HTTP client cannot be set up.
    std::expected<void, tls_options::TlsSetupError> start_health_checks(std::vector<std::string> base_urls,
                                                                        std::string health_path, Duration interval,
                                                                        Duration timeout, bool optimistic,
                                                                        const TlsOptions& tls);

    // Whether the endpoint counts as online (always, before the health checks run).
    bool is_online(std::size_t index) const noexcept;
    // The round-robin cursor.
    std::uint64_t counter() const noexcept;

    // ---- The pool's own steps ----------------------------------------------------------
    // The next online endpoint in round-robin order, or BackendDown when every one is offline.
    std::expected<std::pair<std::size_t, ZeltoClient>, S3RequestError> next_client() const;
    // InternalError, Throttled, and ResponseError without an HTTP status (no answer: a
    // connection failure or a time-out), with a 5xx or with 429; never an answer below 500
    // other than 429, whatever its kind.
    static bool is_connectivity_error(const S3RequestError& error) noexcept;
    // A request time-out is configured and the error is a connectivity error.
    bool should_retry(const S3RequestError& error) const noexcept;
    // After a connectivity failure (throttling excepted: a busy endpoint is not a dead one).
    void mark_offline_on_error(std::size_t index, const S3RequestError& error) const;
    void mark_timed_out(std::size_t index) const;
    void wake_health_check(std::size_t index) const;

    // ---- The store's extensions ----------------------------------------------------------
    // Where the probes run. An extension's requests go out only once probes on the site proved
    // that the store offers it; without a site none ever go out.
    void probe_extensions_on(store_extensions::ProbeSite site);
    // Probes the extensions not known yet and not held off after a probe that could not tell;
    // logs, once, each that the store lacks, and each it could not find out about. Gives what is
    // known afterwards. One probe runs at a time: a caller that comes while one runs waits for
    // its answer (at most its time-out) instead of starting another. A caller that stops
    // waiting (terminal cancellation) goes at once and leaves the probe running.
    boost::asio::awaitable<store_extensions::Offers> probe_extensions() const;
    store_extensions::Offer offer(store_extensions::Extension e) const noexcept;
    // Whether the extension's requests may go out: only when the store proved that it offers
    // it. Probes first when it is not known (not during the hold-off after a probe that could
    // not tell); still unknown, it counts as lacking for now.
    boost::asio::awaitable<bool> extension_gate(store_extensions::Extension e) const;
    // Probes first, as the gate does, when the extension is not known and no hold-off holds.
    boost::asio::awaitable<void> settle_extension(store_extensions::Extension e) override;
    // The probe objects that the store took and then would not delete (they are also named in a
    // warning); never one that the store did not say it stored.
    std::vector<std::string> probe_objects_left() const;

    // ---- ObjectClient ------------------------------------------------------------------
    std::size_t read_part_size() const override;
    std::size_t write_part_size() const override;
    std::optional<std::size_t> initial_read_window_size() const override;
    std::optional<std::size_t> read_window_reach() const override;

    oc::Task<oc::DeleteObjectResult, oc::DeleteObjectError> delete_object(std::string bucket, std::string key,
                                                                          oc::DeleteObjectParams params) override;
    oc::Task<std::vector<oc::AnnotationEntry>, oc::AnnotationError> list_object_annotations(std::string bucket,
                                                                                            std::string key) override;
    oc::Task<oc::Bytes, oc::AnnotationError> get_object_annotation(std::string bucket, std::string key,
                                                                   std::string name) override;
    oc::Task<void, oc::AnnotationError> put_object_annotation(std::string bucket, std::string key, std::string name,
                                                              oc::Bytes payload) override;
    oc::Task<void, oc::AnnotationError> delete_object_annotation(std::string bucket, std::string key,
                                                                 std::string name) override;
    // delete_object_with_headers keeps the contract's default: the extra headers are dropped
    // and the key deleted, so a forced directory delete is a plain DELETE of its marker.
    oc::Task<std::optional<oc::BucketCapacity>, oc::GetBucketCapacityError> get_bucket_capacity(
        std::string bucket) override;
    oc::Task<oc::CopyObjectResult, oc::CopyObjectError> copy_object(std::string source_bucket, std::string source_key,
                                                                    std::string destination_bucket,
                                                                    std::string destination_key,
                                                                    oc::CopyObjectParams params) override;
    // Ends when the endpoint hands back the response stream; the body then comes from that
    // endpoint, outside the pool's time-out and fail-over.
    oc::Task<std::unique_ptr<oc::GetObjectResponse>, oc::GetObjectError> get_object(std::string bucket, std::string key,
                                                                                     oc::GetObjectParams params) override;
    oc::Task<oc::ListObjectsResult, oc::ListObjectsError> list_objects(std::string bucket,
                                                                       std::optional<std::string> continuation_token,
                                                                       std::string delimiter, std::size_t max_keys,
                                                                       std::string prefix) override;
    oc::Task<oc::ListObjectsResult, oc::ListObjectsError> list_objects_with_metadata(
        std::string bucket, std::optional<std::string> continuation_token, std::string delimiter, std::size_t max_keys,
        std::string prefix) override;
    oc::Task<oc::HeadObjectResult, oc::HeadObjectError> head_object(std::string bucket, std::string key,
                                                                    oc::HeadObjectParams params) override;
    oc::Task<std::unique_ptr<oc::PutObjectRequest>, oc::PutObjectError> put_object(std::string bucket, std::string key,
                                                                                   oc::PutObjectParams params) override;
    // The writers stay on the endpoint that started them.
    oc::Task<std::unique_ptr<oc::PutObjectRequest>, oc::PutObjectError> put_object_overwrite(
        std::string bucket, std::string key, std::uint64_t existing_size, oc::PutObjectParams params) override;
    oc::Task<std::unique_ptr<oc::PutObjectRequest>, oc::PutObjectError> put_object_append(
        std::string bucket, std::string key, std::uint64_t existing_size, oc::PutObjectParams params) override;
    oc::Task<oc::PutObjectResult, oc::PutObjectError> put_object_single(std::string bucket, std::string key,
                                                                        oc::PutObjectSingleParams params,
                                                                        oc::Bytes contents) override;
    // One PUT, or a multipart upload whose create, part and complete steps each move to the
    // next endpoint on any failure; up to 16 parts in flight.
    oc::Task<oc::PutObjectResult, oc::PutObjectError> put_object_from_file(std::string bucket, std::string key,
                                                                           oc::PutObjectSingleParams params,
                                                                           orvek_base::SharedFile file,
                                                                           std::uint64_t size) override;
    // One endpoint, no time-out, no fail-over.
    oc::Task<std::unique_ptr<oc::PutObjectFileStream>, oc::PutObjectError> put_object_from_file_streaming(
        std::string bucket, std::string key, oc::PutObjectSingleParams params,
        std::optional<oc::ChecksumAlgorithm> checksum_algorithm, orvek_base::SharedFile file) override;
    oc::Task<oc::GetObjectAttributesResult, oc::GetObjectAttributesError> get_object_attributes(
        std::string bucket, std::string key, std::optional<std::size_t> max_parts,
        std::optional<std::size_t> part_number_marker, std::vector<oc::ObjectAttribute> object_attributes) override;
    oc::Task<oc::RenameObjectResult, oc::RenameObjectError> rename_object(std::string bucket, std::string src_key,
                                                                          std::string dest_key,
                                                                          oc::RenameObjectParams params) override;
    oc::Task<std::optional<oc::LockLease>, oc::LockError> acquire_lock(std::string bucket, std::string key,
                                                                       oc::LockMode mode, std::string uid,
                                                                       std::string owner) override;
    oc::Task<bool, oc::LockError> refresh_lock(std::string bucket, std::string key, oc::LockMode mode, std::string uid,
                                               std::string owner) override;
    oc::Task<void, oc::LockError> release_lock(std::string bucket, std::string key, oc::LockMode mode, std::string uid,
                                               std::string owner) override;

    struct Endpoints;
    struct OnlineFlags;
    struct Extensions;

private:
    std::shared_ptr<Endpoints> endpoints_;
    std::shared_ptr<Extensions> extensions_;
    std::shared_ptr<OnlineFlags> online_;
    std::optional<Duration> request_timeout_;
    std::shared_ptr<HealthCheckRuntime> health_check_runtime_;
};

// The probe URL of one endpoint: `base_url` without trailing "/" followed by `health_path`.
std::string health_probe_url(std::string_view base_url, std::string_view health_path);

}  // namespace orvek_client::multi_endpoint_client

namespace orvek_client {
using multi_endpoint_client::MultiEndpointS3Client;
}
