/*
 * Gives every operation a common client handle and carries its requests to the store.
 * S3ClientBuilder collects the settings and build turns them into an S3Client, whose operation
 * methods return builders that hold a client themselves. A sent builder ends in execute, which
 * passes through the hooks and the signing step and classifies the answer. Copies of a client
 * share one SharedClientItems, so a region learned or a setting changed through one copy is seen
 * by the others.
 */
#pragma once
// The S3 client: its construction and the one road by which every request reaches the store
// (URL, headers, payload digest, signature, body form, answer classification).

#include <any>
#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "zelto/http/client.hpp"
#include "zelto/s3/creds.hpp"
#include "zelto/s3/error.hpp"
#include "zelto/s3/http.hpp"
#include "zelto/s3/multimap_ext.hpp"
#include "zelto/s3/segmented_bytes.hpp"
#include "zelto/s3/signer.hpp"
#include "zelto/s3/types/typed_parameters.hpp"
#include "zelto/s3/types/zelto_error_response.hpp"
#include "zelto/s3/utils.hpp"

namespace zelto::s3::builders {
// Forward declarations suffice because the methods below only name these types in their
// signatures. The builders hold an S3Client by value and need this header first, so including
// theirs here would form a circle. Code that calls an operation must include that builder's
// header.
struct GetObject;
struct StatObject;
struct DeleteObject;
struct PutObjectContent;
struct UploadPart;
struct PutObject;
struct CreateMultipartUpload;
struct CompleteMultipartUpload;
struct AbortMultipartUpload;
struct CopySource;
struct CopyObject;
struct ComposeSource;
struct ComposeObject;
struct UploadPartCopy;
struct RenameObject;
struct ListObjects;
struct ListObjectAnnotations;
struct GetObjectAnnotation;
struct PutObjectAnnotation;
struct DeleteObjectAnnotation;
struct GetRegion;
}  // namespace zelto::s3::builders

namespace zelto::s3 {
// A by-value parameter may have an incomplete type in a declaration; callers and the definition
// need the full class.
class ObjectContent;
}
namespace zelto::s3::types {
struct PartInfo;
}

namespace zelto::s3::client {

namespace asio = boost::asio;
using error::Error;
using error::ValidationErr;
using types::BucketName;
using types::Method;
using types::ObjectKey;
using types::Region;
using utils::ChecksumAlgorithm;
using Body = std::shared_ptr<const SegmentedBytes>;
using Response = zelto::http::Response;

inline constexpr std::string_view LIBRARY_VERSION = "0.4.0";
// The longest error document (or 2xx answer that may be one) read into memory.
inline constexpr std::size_t MAX_ERROR_BODY = 1 << 20;
// "Zelto (linux; x86_64) zeltokit/0.4.0"
std::string default_user_agent();

struct ConnectionPoolConfig {
    // Counts idle connections for each host separately, so it does not cap the requests running at
    // once.
    std::size_t max_idle_per_host = 64;
    std::chrono::milliseconds idle_timeout{90'000};
    // At 60 s it is shorter than the 90 s idle timeout, so a pooled connection can be probed
    // before it is dropped.
    std::chrono::milliseconds tcp_keepalive{60'000};
    // Turns off Nagle's algorithm, so a small write such as a header block does not wait for an
    // earlier one to be acknowledged.
    bool tcp_nodelay = true;
    std::optional<std::chrono::milliseconds> connect_timeout{10'000};
    // A request fails when the store sends no byte, or takes none, for this long.
    std::optional<std::chrono::milliseconds> read_timeout{zelto::http::DEFAULT_IDLE_TIMEOUT};
};

using Extensions = std::map<std::string, std::any>;

// A request hook: runs before signing (may change the URL and headers) and after sending.
class RequestHooks {
public:
    virtual ~RequestHooks() = default;
    virtual std::string_view name() const = 0;
    // The signature covers the URL and headers, so this is the place to alter them; a later change
    // would not match it. Query and body are read-only here. The pointers belong to the running
    // request, so a hook must not keep them once its coroutine is done.
    virtual asio::awaitable<std::expected<void, Error>> before_signing(Method method, zelto::s3::http::Url* url,
                                                                       std::string region, Multimap* headers,
                                                                       const Multimap* query, Body body,
                                                                       Extensions* extensions) = 0;
    // Returns nothing, so a hook cannot turn a finished exchange into a failure by its return
    // value. The result holds either a response pointer or the transport error; test which before
    // using it. Extensions lets a hook pick up what it stored before signing.
    virtual asio::awaitable<void> after_execute(Method method, const zelto::s3::http::Url* url, std::string region,
                                                Multimap* headers,
                                                const std::expected<Response*, zelto::http::HttpError>* result,
                                                Extensions* extensions) = 0;
};

// The bucket-region cache: a concurrent map shared by all clones of a client.
class RegionMap {
public:
    // Returns a copy, as a reference into the map could be invalidated by another thread once the
    // lock is released.
    std::optional<std::string> get(const std::string& bucket) const;
    void insert(const std::string& bucket, std::string region);
    void remove(const std::string& bucket);
    // The answer may be outdated by the time it is used. Call get and test its result instead of
    // contains followed by get.
    bool contains(const std::string& bucket) const;
    std::size_t size() const;

private:
    // Mutable so that the const look-ups can lock it; the shared form lets readers run side by
    // side while insert and remove exclude them. It also makes the map, and the shared state
    // holding it, non-copyable.
    mutable std::shared_mutex mu_;
    std::unordered_map<std::string, std::string> map_;
};

// Held behind one shared_ptr by every copy of a client. Only the region map shows a lock here; the
// plain flags have none, so settle them before several threads use the client.
struct SharedClientItems {
    zelto::s3::http::BaseUrl base_url;
    // Null for an anonymous client, so it must be tested before credentials are asked for.
    std::shared_ptr<const creds::Provider> provider;
    std::vector<std::shared_ptr<RequestHooks>> client_hooks;
    RegionMap region_map;
    bool express = false;
    bool skip_region_lookup = false;
    // Signature version 4 then carries a fixed marker in place of the body's digest: the body need
    // not be hashed first, but the signature no longer covers it.
    bool unsigned_payload = false;
    // A signing key depends on the secret, the day, the region and the service, not on the
    // request, so many requests can reuse one.
    signer::SigningKeyCache signing_key_cache;
    bool is_outposts = false;

    // Turns a failed answer into an error document (or the error of reading it).
    std::expected<types::ZeltoErrorResponse, Error> create_zelto_error_response(
        const orvek_base::Bytes& body, std::uint16_t status, Multimap headers, Method method, std::string resource,
        const std::optional<BucketName>& bucket, const std::optional<ObjectKey>& object, bool retry) const;
};

class S3ClientBuilder;

// A cheap shared handle: the HTTP client and the shared state.
class S3Client {
public:
    // The reference lives only as long as some copy of the client does; do not keep it beyond
    // that.
    const SharedClientItems& shared() const noexcept { return *shared_; }
    // Const on the handle does not reach the state it points to, which lets const operations
    // update the shared items. A change made here affects all copies of this client.
    SharedClientItems& shared_mut() const noexcept { return *shared_; }
    const zelto::http::HttpClient& http_client() const noexcept { return http_; }
    // Looks at the scheme of the base URL only. sse_needs_tls relies on it to refuse encryption
    // settings that must not travel in plain text, so a builder has to ask before its client is
    // moved into the request.
    bool is_secure() const noexcept { return shared_->base_url.https; }

    // ---- operations: each validates the names and starts the operation's builder ----------
    std::expected<builders::GetObject, ValidationErr> get_object(std::string bucket, std::string object) const;
    std::expected<builders::StatObject, ValidationErr> stat_object(std::string bucket, std::string object) const;
    std::expected<builders::DeleteObject, ValidationErr> delete_object(std::string bucket, std::string object) const;
    // Takes any content and leaves the choice between one PUT and a multipart upload to the
    // builder, whereas put_object expects the bytes in memory and makes one PUT.
    std::expected<builders::PutObjectContent, ValidationErr> put_object_content(std::string bucket, std::string object,
                                                                               ObjectContent content) const;
    // The id comes from create_multipart_upload. Part number and id are both required here,
    // although UploadPart itself keeps them optional.
    std::expected<builders::UploadPart, ValidationErr> upload_part(std::string bucket, std::string object,
                                                                   types::UploadId upload_id, std::uint16_t part_number,
                                                                   Body data) const;
    std::expected<builders::PutObject, ValidationErr> put_object(std::string bucket, std::string object, Body data) const;
    std::expected<builders::CreateMultipartUpload, ValidationErr> create_multipart_upload(std::string bucket,
                                                                                         std::string object) const;
    // The id and the parts must come from the same upload; S3 rejects a part it does not know
    // under that id.
    std::expected<builders::CompleteMultipartUpload, ValidationErr> complete_multipart_upload(
        std::string bucket, std::string object, types::UploadId upload_id, std::vector<types::PartInfo> parts) const;
    std::expected<builders::AbortMultipartUpload, ValidationErr> abort_multipart_upload(std::string bucket,
                                                                                       std::string object,
                                                                                       types::UploadId upload_id) const;
    std::expected<builders::CopyObject, ValidationErr> copy_object(std::string bucket, std::string object,
                                                                   builders::CopySource source) const;
    // Takes names already in their checked types, so unlike its neighbours it returns the builder
    // directly, with no ValidationErr to handle. The same holds for upload_part_copy.
    builders::ComposeObject compose_object(BucketName bucket, ObjectKey object,
                                           std::vector<builders::ComposeSource> sources) const;
    builders::UploadPartCopy upload_part_copy(BucketName bucket, ObjectKey object, types::UploadId upload_id) const;
    // One bucket serves both keys, so a rename cannot move an object to another bucket.
    std::expected<builders::RenameObject, ValidationErr> rename_object(std::string bucket, std::string src_object,
                                                                       std::string dst_object) const;
    // Only the bucket is checked here; prefix, delimiter and dialect are set on the returned
    // builder.
    std::expected<builders::ListObjects, ValidationErr> list_objects(std::string bucket) const;
    std::expected<builders::ListObjectAnnotations, ValidationErr> list_object_annotations(std::string bucket,
                                                                                         std::string object) const;
    std::expected<builders::GetObjectAnnotation, ValidationErr> get_object_annotation(std::string bucket,
                                                                                     std::string object,
                                                                                     std::string name) const;
    std::expected<builders::PutObjectAnnotation, ValidationErr> put_object_annotation(std::string bucket,
                                                                                     std::string object, std::string name,
                                                                                     orvek_base::Bytes payload) const;
    std::expected<builders::DeleteObjectAnnotation, ValidationErr> delete_object_annotation(std::string bucket,
                                                                                           std::string object,
                                                                                           std::string name) const;

    // The region a bucket's requests are signed for.
    asio::awaitable<std::expected<std::string, Error>> get_region_cached(BucketName bucket,
                                                                         std::optional<Region> region) const;

    // One exchange, and once more when the answer is RetryHead. `headers` gets the headers
    // the exchange added.
    asio::awaitable<std::expected<Response, Error>> execute(Method method, Region region, Multimap* headers,
                                                            Multimap query, std::optional<BucketName> bucket,
                                                            std::optional<ObjectKey> object, Body body,
                                                            std::optional<ChecksumAlgorithm> trailing_checksum,
                                                            bool use_signed_streaming,
                                                            bool expect_200_ok_with_error) const;
    // Does a single exchange; execute adds the second try, and retry is the flag that goes with
    // it. Everything but headers is passed by value, so the coroutine owns it, and the pointer
    // must stay valid until the coroutine ends. expect_200_ok_with_error is for requests such as a
    // multipart completion, where S3 can start with status 200 and still put an error document in
    // the body.
    asio::awaitable<std::expected<Response, Error>> execute_internal(
        Method method, Region region, Multimap* headers, Multimap query, std::optional<BucketName> bucket,
        std::optional<ObjectKey> object, Body body, std::optional<ChecksumAlgorithm> trailing_checksum,
        bool use_signed_streaming, bool expect_200_ok_with_error, bool retry) const;
    // The given path stands in for bucket and object. There are no parameters for a trailing
    // checksum, signed streaming or errors inside a 200 answer.
    asio::awaitable<std::expected<Response, Error>> execute_with_custom_path(Method method, Region region,
                                                                             Multimap* headers, Multimap query,
                                                                             std::string custom_path, Body body) const;

private:
    // The constructor is private, so outside code gets a first client from the builder and further
    // ones by copying.
    friend class S3ClientBuilder;
    S3Client(zelto::http::HttpClient http, std::shared_ptr<SharedClientItems> shared)
        : http_(std::move(http)), shared_(std::move(shared)) {}
    zelto::http::HttpClient http_;
    // The accessors dereference this without a test, so it must be set at construction. Moving
    // from a client empties it; after that the old handle may only be assigned to or destroyed.
    std::shared_ptr<SharedClientItems> shared_;
};

// Setters store their argument and return the builder for chaining. Nothing is reported until
// build, which gives either a client or an Error.
class S3ClientBuilder {
public:
    explicit S3ClientBuilder(zelto::s3::http::BaseUrl base_url) : base_url_(std::move(base_url)) {}

    // A given provider is shared by every request; none makes the client anonymous.
    S3ClientBuilder& provider(std::shared_ptr<const creds::Provider> p) {
        provider_ = std::move(p);
        return *this;
    }
    S3ClientBuilder& hooks(std::vector<std::shared_ptr<RequestHooks>> h) {
        // Replaces the whole list; a second call drops the hooks of the first.
        hooks_ = std::move(h);
        return *this;
    }
    S3ClientBuilder& ssl_cert_file(std::optional<std::filesystem::path> p) {
        ssl_cert_file_ = std::move(p);
        return *this;
    }
    S3ClientBuilder& ignore_cert_check(std::optional<bool> on) {
        // An empty optional stays distinct from an explicit false, so build can tell "not set"
        // from "keep checking".
        ignore_cert_check_ = on;
        return *this;
    }
    // Connects to these addresses for `host`; TLS still checks the certificate against it.
    S3ClientBuilder& resolve_to_addrs(std::string host, std::vector<boost::asio::ip::tcp::endpoint> addrs) {
        // Appends, unlike the other setters, so several hosts can be given by repeated calls.
        resolve_.emplace_back(std::move(host), std::move(addrs));
        return *this;
    }
    S3ClientBuilder& app_info(std::optional<std::pair<std::string, std::string>> info) {
        app_info_ = std::move(info);
        return *this;
    }
    S3ClientBuilder& skip_region_lookup(bool on) {
        skip_region_lookup_ = on;
        return *this;
    }
    S3ClientBuilder& unsigned_payload(bool on) {
        unsigned_payload_ = on;
        return *this;
    }
    S3ClientBuilder& connection_pool_config(ConnectionPoolConfig c) {
        // Takes the configuration as a whole. To change one limit, start from a default
        // ConnectionPoolConfig and alter that field; settings from an earlier call are not merged
        // in.
        pool_ = c;
        return *this;
    }
    // The event loop every connection is opened on (see HttpClientBuilder::home).
    S3ClientBuilder& home_loop(boost::asio::any_io_executor loop) {
        home_loop_ = std::move(loop);
        return *this;
    }

    // Const, so the builder keeps its settings and can build again. The provider and hooks are
    // held by shared_ptr, so clients built from one builder would use the same objects.
    std::expected<S3Client, Error> build() const;

private:
    zelto::s3::http::BaseUrl base_url_;
    std::shared_ptr<const creds::Provider> provider_;
    std::vector<std::shared_ptr<RequestHooks>> hooks_;
    std::optional<std::filesystem::path> ssl_cert_file_;
    std::optional<bool> ignore_cert_check_;
    std::vector<std::pair<std::string, std::vector<boost::asio::ip::tcp::endpoint>>> resolve_;
    std::optional<std::pair<std::string, std::string>> app_info_;
    bool skip_region_lookup_ = false;
    bool unsigned_payload_ = false;
    ConnectionPoolConfig pool_;
    // Empty until home_loop is called, so build can tell that no loop was chosen.
    std::optional<boost::asio::any_io_executor> home_loop_;
};

}  // namespace zelto::s3::client
