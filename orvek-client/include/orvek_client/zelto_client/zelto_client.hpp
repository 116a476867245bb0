#pragma once
// The object client of one S3 endpoint: the ObjectClient contract over the S3 library. The
// endpoint pool builds one per endpoint URL from an S3ClientConfig and forwards each
// filesystem operation to one of them.
//
// A ZeltoClient is a shared handle: copies share one client (its connection pools, its run
// time and its request counter), which lives until the last copy goes. Every operation may be
// called from any thread, concurrently. The GET streams and writers it hands out belong to one
// task at a time.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvek_base/async/mutex.hpp"
#include "orvek_client/endpoint_config.hpp"
#include "orvek_client/object_client.hpp"
#include "orvek_client/zelto_client/request_error.hpp"
#include "orvek_client/zelto_client/retry.hpp"
#include "orvek_client/zelto_client/client_runtime.hpp"
#include "zelto/s3/client.hpp"
#include "zelto/s3/response.hpp"
#include "zelto/s3/types/basic_types.hpp"

namespace zelto::s3::creds {
class Provider;
}

namespace orvek_client::zelto_client {

namespace oc = orvek_client::object_client;
using zelto::s3::client::S3Client;
using LibraryChecksumAlgorithm = zelto::s3::utils::ChecksumAlgorithm;
using zelto::s3::types::PartInfo;
using zelto::s3::types::UploadId;

inline constexpr std::size_t DEFAULT_PART_SIZE = 16 * 1024 * 1024;
// The library's idle time-out of a request.
inline constexpr std::chrono::milliseconds DEFAULT_READ_TIMEOUT = zelto::http::DEFAULT_IDLE_TIMEOUT;

// ---- Configuration -------------------------------------------------------------------------

// Fixed keys.
struct CredentialsProvider {
    std::string access_key_id;
    std::string secret_access_key;
    std::optional<std::string> session_token;
};

// How requests are signed.
struct DefaultCredentials {};  // the library's default chain (environment, file, role)
struct NoSigning {};           // unsigned requests
// A credentials source shared by every client built with it (one cache, one reload schedule).
struct CredentialsFile {
    std::shared_ptr<const zelto::s3::creds::Provider> provider;
};
using S3ClientAuthConfig = std::variant<DefaultCredentials, NoSigning, CredentialsProvider, CredentialsFile>;

struct S3ClientConfig {
    S3ClientAuthConfig auth_config = DefaultCredentials{};
    // Bytes per ranged GET of a parallel read, and per multipart part; both above 0.
    std::size_t read_part_size = DEFAULT_PART_SIZE;
    std::size_t write_part_size = DEFAULT_PART_SIZE;
    EndpointConfig endpoint_config = EndpointConfig::make("us-east-1");
    // The user-agent text the command line builds; kept, not sent.
    std::optional<std::string> user_agent;
    // Whether GET streams wait for the reader's window.
    bool read_backpressure = false;
    std::size_t initial_read_window = DEFAULT_PART_SIZE;
    // Extra trusted root certificates (PEM).
    std::optional<std::filesystem::path> ssl_cert_file;
    bool ignore_cert_check = false;
    // The name on the endpoint's certificate when it differs from the URL's host.
    std::optional<std::string> tls_server_name;
    // A request whose store sends no byte, or takes none of its body, for this long fails as
    // a transient error; without it a stalled store would hold the request for ever.
    std::chrono::milliseconds read_timeout = DEFAULT_READ_TIMEOUT;

    S3ClientConfig with_endpoint_config(EndpointConfig c) && {
        endpoint_config = std::move(c);
        return std::move(*this);
    }
    S3ClientConfig with_auth_config(S3ClientAuthConfig a) && {
        auth_config = std::move(a);
        return std::move(*this);
    }
    S3ClientConfig with_user_agent(std::string ua) && {
        user_agent = std::move(ua);
        return std::move(*this);
    }
    S3ClientConfig with_read_backpressure(bool on) && {
        read_backpressure = on;
        return std::move(*this);
    }
    S3ClientConfig with_ssl_cert_file(std::filesystem::path p) && {
        ssl_cert_file = std::move(p);
        return std::move(*this);
    }
    S3ClientConfig with_ignore_cert_check(bool on) && {
        ignore_cert_check = on;
        return std::move(*this);
    }
    S3ClientConfig with_tls_server_name(std::string name) && {
        tls_server_name = std::move(name);
        return std::move(*this);
    }
};

class NewClientError final : public orvek_base::DynError {
public:
    enum class Kind : std::uint8_t { InvalidEndpoint, InvalidConfiguration };
    static NewClientError invalid_endpoint(EndpointError e) { return NewClientError(std::move(e)); }
    static NewClientError invalid_configuration(std::string text) { return NewClientError(std::move(text)); }
    Kind kind() const noexcept { return endpoint_ ? Kind::InvalidEndpoint : Kind::InvalidConfiguration; }
    const std::optional<EndpointError>& endpoint_error() const noexcept { return endpoint_; }
    std::string to_string() const override;
    std::string debug_string() const override;
    const orvek_base::DynError* source() const noexcept override { return endpoint_ ? &*endpoint_ : nullptr; }

private:
    explicit NewClientError(EndpointError e) : endpoint_(std::move(e)) {}
    explicit NewClientError(std::string t) : text_(std::move(t)) {}
    std::optional<EndpointError> endpoint_;
    std::string text_;
};

// The idle time-out a setting's text gives: whole seconds, surrounding white space ignored,
// at least 1 and at most a day; DEFAULT_READ_TIMEOUT for anything else.
std::chrono::milliseconds read_timeout_from(std::optional<std::string_view> value);
// From "UNSTABLE_QUORVANITE_READ_TIMEOUT".
std::chrono::milliseconds read_timeout_from_env();

struct ZeltoClientInner;

// ---- The client ----------------------------------------------------------------------------

class ZeltoClient final : public oc::ObjectClient {
public:
    // Resolves the endpoint host only when a TLS server name is pinned; sends nothing.
    static std::expected<ZeltoClient, NewClientError> make(S3ClientConfig config);

    // The next number of the request counter (0, 1, ...), for trace events.
    std::uint64_t next_request_counter() const noexcept;
    // End of the first read window of a GET starting at `start`.
    std::uint64_t initial_window_end(std::uint64_t start) const noexcept;
    const ClientRuntime& runtime() const noexcept;
    const S3Client& library_client() const noexcept;
    const RetryConfig& retry_config() const noexcept;
    const EndpointConfig& endpoint_config() const noexcept;

    // The steps of a multipart upload of a file, also run one by one by the endpoint pool.
    oc::Task<UploadId, oc::PutObjectError> create_multipart_from_params(
        std::string bucket, std::string key, oc::PutObjectSingleParams params,
        std::optional<LibraryChecksumAlgorithm> checksum_algorithm) const;
    // Sends the parts in the order given.
    oc::Task<oc::PutObjectResult, oc::PutObjectError> complete_multipart_from_parts(std::string bucket,
                                                                                    std::string key,
                                                                                    UploadId upload_id,
                                                                                    std::vector<PartInfo> parts) const;
    // Never fails; the outcome is not reported.
    boost::asio::awaitable<void> abort_multipart_best_effort(std::string bucket, std::string key,
                                                            UploadId upload_id) const;

    // ---- ObjectClient ------------------------------------------------------------------
    std::size_t read_part_size() const override;
    std::size_t write_part_size() const override;
    std::optional<std::size_t> initial_read_window_size() const override;
    std::optional<std::size_t> read_window_reach() const override;

    oc::Task<oc::DeleteObjectResult, oc::DeleteObjectError> delete_object(std::string bucket, std::string key,
                                                                          oc::DeleteObjectParams params) override;
    oc::Task<oc::DeleteObjectResult, oc::DeleteObjectError> delete_object_with_headers(
        std::string bucket, std::string key, oc::Headers extra_headers) override;
    oc::Task<std::vector<oc::AnnotationEntry>, oc::AnnotationError> list_object_annotations(std::string bucket,
                                                                                            std::string key) override;
    oc::Task<oc::Bytes, oc::AnnotationError> get_object_annotation(std::string bucket, std::string key,
                                                                   std::string name) override;
    oc::Task<void, oc::AnnotationError> put_object_annotation(std::string bucket, std::string key, std::string name,
                                                              oc::Bytes payload) override;
    oc::Task<void, oc::AnnotationError> delete_object_annotation(std::string bucket, std::string key,
                                                                 std::string name) override;
    oc::Task<std::optional<oc::BucketCapacity>, oc::GetBucketCapacityError> get_bucket_capacity(
        std::string bucket) override;
    oc::Task<oc::CopyObjectResult, oc::CopyObjectError> copy_object(std::string source_bucket, std::string source_key,
                                                                    std::string destination_bucket,
                                                                    std::string destination_key,
                                                                    oc::CopyObjectParams params) override;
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
    oc::Task<std::unique_ptr<oc::PutObjectRequest>, oc::PutObjectError> put_object_overwrite(
        std::string bucket, std::string key, std::uint64_t existing_size, oc::PutObjectParams params) override;
    oc::Task<std::unique_ptr<oc::PutObjectRequest>, oc::PutObjectError> put_object_append(
        std::string bucket, std::string key, std::uint64_t existing_size, oc::PutObjectParams params) override;
    oc::Task<oc::PutObjectResult, oc::PutObjectError> put_object_single(std::string bucket, std::string key,
                                                                        oc::PutObjectSingleParams params,
                                                                        oc::Bytes contents) override;
    oc::Task<oc::PutObjectResult, oc::PutObjectError> put_object_from_file(std::string bucket, std::string key,
                                                                           oc::PutObjectSingleParams params,
                                                                           orvek_base::SharedFile file,
                                                                           std::uint64_t size) override;
    oc::Task<std::unique_ptr<oc::PutObjectFileStream>, oc::PutObjectError> put_object_from_file_streaming(
        std::string bucket, std::string key, oc::PutObjectSingleParams params,
        std::optional<oc::ChecksumAlgorithm> checksum_algorithm, orvek_base::SharedFile file) override;
    // Not offered by this client: always a client error.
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

    const std::shared_ptr<ZeltoClientInner>& inner() const noexcept { return inner_; }

private:
    explicit ZeltoClient(std::shared_ptr<ZeltoClientInner> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<ZeltoClientInner> inner_;
};

// ---- Part uploads --------------------------------------------------------------------------

// Part uploads from files in flight in the whole process (128), shared by every client.
orvek_base::async::AsyncSemaphore& upload_part_permits();

// Reads one part of `file` (under a permit, on the client's pool for blocking work) and
// uploads it through the client's library client with upload_part_resilient.
oc::Task<PartInfo, oc::PutObjectError> upload_part_from_file_body(const ZeltoClient& client, std::string bucket,
                                                                  std::string key, UploadId upload_id,
                                                                  std::uint16_t part_number,
                                                                  orvek_base::SharedFile file, std::uint64_t offset,
                                                                  std::size_t len,
                                                                  std::optional<LibraryChecksumAlgorithm> checksum);

// One UploadPart, retried through transient failures. The budget (60 s) runs from the first
// transient failure and is checked only between attempts, so a slow transfer in progress is
// never cut by it; an exhausted budget is BackendDown.
oc::Task<zelto::s3::response::S3Response1, oc::PutObjectError> upload_part_resilient(
    S3Client client, std::string bucket, std::string key, UploadId upload_id, std::uint16_t number,
    orvek_base::Bytes body, std::optional<LibraryChecksumAlgorithm> checksum);

}  // namespace orvek_client::zelto_client
