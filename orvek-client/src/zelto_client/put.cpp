// Single-request upload and the buffered multipart writer, with the overwrite and append
// forms that keep part of the current object.

#include <algorithm>

#include <fmt/format.h>

#include "checksum_algorithm.hpp"
#include "head_object.hpp"
#include "headers.hpp"
#include "inner.hpp"
#include "orvek_client/object_client/etag_match.hpp"
#include "send.hpp"
#include "upload_steps.hpp"
#include "orvek_base/checksums.hpp"
#include "orvek_base/log.hpp"
#include "orvek_base/text.hpp"
#include "orvek_client/checksums.hpp"
#include "zelto/s3/builders/copy_object.hpp"
#include "zelto/s3/builders/get_object.hpp"
#include "zelto/s3/builders/put_object.hpp"
#include "zelto/s3/object_content.hpp"

namespace orvek_client::zelto_client {

namespace s3 = zelto::s3;
namespace cs = orvek_client::checksums;
using oc::PutObjectError;
using oc::PutObjectResult;
using Alg = LibraryChecksumAlgorithm;

namespace {

// Puts objects into an S3 store either with one PUT or as a multipart upload, and can keep part of
// the object already under the key. A writer collects bytes in a buffer, sends each full part as
// it fills and creates the multipart upload only when a first part needs it; an object that never
// filled a part goes out as a single PUT on completion. The overwrite form adds the kept bytes
// behind the written ones at completion, the append form puts them in front before the writer is
// handed out. Kept bytes are tied to one version by its entity tag, checked again before copied
// parts become the object. The functions ending in "_once" make one attempt, and their callers
// wrap them in the retry loop.
constexpr std::uint64_t kMiB = 1024 * 1024;
// Kept bytes at least this long are copied on the store; shorter ones are fetched.
constexpr std::uint64_t kCopyThreshold = 5 * kMiB;
// The smallest part a multipart upload takes (every part but the last).
constexpr std::uint64_t kMinPartSize = 5 * kMiB;
// The largest range one part copy covers.
constexpr std::uint64_t kMaxCopyPart = 5 * 1024 * kMiB;

// The caller's checksum computed afresh over `data`.
oc::UploadChecksum checksum_of(const oc::UploadChecksum& like, std::span<const std::uint8_t> data) {
    // Only the kind held by `like` counts here, not its value. The case numbers are positions in
    // the checksum variant, so reordering its alternatives would silently pick another algorithm.
    switch (like.index()) {
        case 0: return cs::crc64nvme::checksum(data);
        case 1: return cs::crc32c::checksum(data);
        case 2: return cs::crc32::checksum(data);
        case 3: return *cs::sha1::checksum(data);
        default: return *cs::sha256::checksum(data);
    }
}

// Takes an unsigned char because std::isalnum is undefined for negative values, which a plain char
// holds for bytes above 127 where char is signed.
bool is_token_char(unsigned char c) {
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Metadata that cannot travel as an HTTP header is refused before anything is sent.
std::optional<PutError> check_metadata(const oc::Metadata& metadata) {
    // Stops at the first bad entry and names its key in the error. Values may hold a tab and bytes
    // from 32 up except 127: a line feed (10) is refused, while the UTF-8 bytes 195 and 169 pass.
    for (const auto& [name, value] : metadata) {
        bool ok = std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
        ok = ok && std::all_of(value.begin(), value.end(), [](char ch) {
                 // Without this cast, bytes above 127 would be negative where char is signed, fail
                 // the `c >= 32` test and make non-ASCII values unusable.
                 auto c = static_cast<unsigned char>(ch);
                 return c == '\t' || (c >= 32 && c != 127);
             });
        if (!ok)
            return PutError(S3RequestError::construction_failure("invalid object metadata header for key " +
                                                                 orvek_base::text::quote(name)));
    }
    return std::nullopt;
}

std::optional<std::string> tag_text(const std::optional<oc::ETag>& etag) {
    if (!etag) return std::nullopt;
    return etag->as_str();
}

// A HEAD's failure as a failure of the upload it serves.
PutError as_put_error(const oc::ObjectClientError<oc::HeadObjectError>& e) {
    // Whatever the service error of the HEAD, the upload reports NoSuchKey. Anything else is taken
    // to hold a client error, which is dereferenced without a test.
    if (e.is_service_error()) return PutError(PutObjectError::NoSuchKey);
    return PutError(*e.client_error());
}

asio::awaitable<PutResult<s3::response::GetObjectResponse>> range_get_once(S3Client client, std::string bucket,
                                                                          std::string key, std::uint64_t start,
                                                                          std::uint64_t len,
                                                                          std::optional<std::string> if_match) {
    auto builder = client.get_object(bucket, key);
    if (!builder) co_return std::unexpected(construction_failure<PutObjectError>(builder.error()));
    // A null `if_match` leaves the read unconditional. The caller then learns the version from the
    // answer's headers.
    builder->offset = start;
    builder->length = len;
    builder->match_etag = if_match;
    auto sending = send_checked(std::move(*builder));
    auto sent = co_await std::move(sending);
    if (!sent) {
        co_return std::unexpected(map_send_error<PutObjectError>(std::move(sent.error()), [](const ZeltoError& e) {
            // A service error of this read, such as a missing key, becomes an internal failure,
            // since it concerns the bytes to keep and not the upload's own request. Client errors
            // pass through unchanged.
            auto mapped = map_get_error(e);
            if (mapped.is_service_error()) return PutError(internal_of(e, "seed GET failed: Service error"));
            return PutError(*mapped.client_error());
        }));
    }
    // Another version's bytes are no more kept than a refused condition keeps them.
    if (if_match && names_other_version(sent->headers, *if_match))
        co_return std::unexpected(put_internal("seed GET failed: Service error"));
    co_return std::move(*sent);
}

asio::awaitable<PutResult<s3::response::S3Response2>> copy_part_once(S3Client client, std::string bucket,
                                                                    std::string key, UploadId upload_id,
                                                                    std::uint16_t number, Multimap headers) {
    // Bucket and key are validated before the request is built, so a malformed name fails as a
    // construction failure with nothing sent. The copy source, its range and its condition all
    // arrive ready made in `headers`.
    auto b = s3::types::BucketName::make(bucket);
    if (!b) co_return std::unexpected(construction_failure<PutObjectError>(b.error()));
    auto k = s3::types::ObjectKey::make(key);
    if (!k) co_return std::unexpected(construction_failure<PutObjectError>(k.error()));
    auto op = client.upload_part_copy(std::move(*b), std::move(*k), std::move(upload_id));
    op.part_number = number;
    op.headers = std::move(headers);
    auto sending = send_checked(std::move(op));
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(map_send_error<PutObjectError>(std::move(sent.error()), map_put_error));
    co_return std::move(*sent);
}

}  // namespace

// Cuts [start, end) into half-open ranges of at most 5 GiB, in order and without gaps. The result
// is empty when start is not below end, and a range shorter than 5 MiB comes out only when the
// whole input is that short.
std::vector<std::pair<std::uint64_t, std::uint64_t>> copy_part_ranges(std::uint64_t start, std::uint64_t end) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (std::uint64_t offset = start; offset < end;) {
        std::uint64_t take = std::min(kMaxCopyPart, end - offset);
        const std::uint64_t rest = end - offset - take;
        // Leave a last piece the store takes as a part even when more parts follow it.
        if (rest > 0 && rest < kMinPartSize) take = end - offset - kMinPartSize;
        out.emplace_back(offset, offset + take);
        offset += take;
    }
    return out;
}

// ---- Shared upload steps -------------------------------------------------------------------

asio::awaitable<PutResult<UploadId>> create_upload_once(S3Client client, std::string bucket, std::string key,
                                                        std::optional<Multimap> metadata,
                                                        std::optional<std::string> content_type,
                                                        std::optional<std::string> storage_class,
                                                        std::optional<Alg> algorithm) {
    // One attempt at opening a multipart upload. Metadata, content type, storage class and
    // checksum algorithm are fixed here for the finished object, because the later part and
    // completion requests do not carry them.
    auto builder = client.create_multipart_upload(bucket, key);
    if (!builder) co_return std::unexpected(construction_failure<PutObjectError>(builder.error()));
    builder->user_metadata = std::move(metadata);
    builder->content_type = std::move(content_type);
    builder->storage_class = std::move(storage_class);
    builder->checksum_algorithm = algorithm;
    auto sending = send_checked(std::move(*builder));
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(map_send_error<PutObjectError>(std::move(sent.error()), map_put_error));
    // An answer that reports success but yields no upload id is a failure, since no part could be
    // addressed to the upload.
    auto id = sent->upload_id();
    if (!id) co_return std::unexpected(put_internal(id.error().to_string()));
    co_return std::move(*id);
}

// Works out the tag a store gives a multipart object: the MD5 over the parts' binary MD5 digests
// joined in order, then a dash and the part count. Three parts give 48 digest bytes and a tag
// ending in "-3". The parts must be in completion order. Null means some part tag is not 32 hex
// digits, so nothing can be predicted.
std::optional<std::string> multipart_etag(const std::vector<PartInfo>& parts) {
    std::vector<std::uint8_t> digests;
    digests.reserve(parts.size() * 16);
    for (const auto& p : parts) {
        const std::string hex = strip_quotes(p.etag.as_str());
        if (hex.size() != 32) return std::nullopt;
        for (std::size_t i = 0; i < 32; i += 2) {
            // Two hex digits make one byte: "9f" gives 9, then 9 * 16 + 15 = 159. Either letter
            // case is accepted.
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
    return orvek_base::checksums::hex_encode(orvek_base::checksums::md5(digests)) + "-" + std::to_string(parts.size());
}

namespace {

// The tag of an object a completion made, when its answer named none: asked of the store once.
// The key may hold another writer's object by then, so only one of the upload's size, and of
// its tag where the parts' tags tell it, is taken for the upload's.
asio::awaitable<oc::ETag> completed_tag(S3Client client, std::string bucket, std::string key, std::uint64_t size,
                                        std::optional<std::string> expected) {
    auto heading = head_object_once(std::move(client), bucket, key, false);
    auto head = co_await std::move(heading);
    // When no tag could be predicted, the size alone decides. A failed HEAD, another size or
    // another tag all lead to the warning below.
    if (head && head->size == size && (!expected || oc::same_tag(head->etag.as_str(), *expected))) {
        ORVEK_DEBUG(kTarget, "a completion named no entity tag; the store's HEAD did",
                    {{"key", key}, {"etag", head->etag.as_str()}});
        co_return std::move(head->etag);
    }
    const std::string why = head ? std::string("the key holds another object") : orvek_base::chain_string(head.error());
    ORVEK_WARN(kTarget, "the store did not name the version an upload made; it is not known here",
               {{"key", key}, {"e", orvek_base::log::Display{why}}});
    // An empty tag, not an error: the completion has already succeeded, and failing here would
    // report a stored object as lost.
    co_return oc::ETag();
}

}  // namespace

asio::awaitable<PutResult<PutObjectResult>> complete_upload_once(S3Client client, std::string bucket,
                                                                std::string key, UploadId upload_id,
                                                                std::vector<PartInfo> parts) {
    // Size and expected tag are taken now because `parts` is moved into the request below, and
    // both are needed if the answer names no tag.
    std::uint64_t size = 0;
    for (const auto& p : parts) size += p.size;
    auto expected = multipart_etag(parts);
    auto builder = client.complete_multipart_upload(bucket, key, std::move(upload_id), std::move(parts));
    if (!builder) co_return std::unexpected(construction_failure<PutObjectError>(builder.error()));
    auto sending = send_checked(std::move(*builder));
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(map_send_error<PutObjectError>(std::move(sent.error()), map_put_error));
    auto etag = etag_from_resp(sent->etag());
    if (etag.empty()) {
        auto asking = completed_tag(std::move(client), std::move(bucket), std::move(key), size, std::move(expected));
        etag = co_await std::move(asking);
    }
    co_return PutObjectResult{std::move(etag), std::nullopt, std::nullopt};
}

// Best effort: neither a request that cannot be built nor a failed send is reported, so the caller
// goes on to return the error that made it drop the upload.
asio::awaitable<void> abort_upload(S3Client client, std::string bucket, std::string key, UploadId upload_id) {
    auto builder = client.abort_multipart_upload(bucket, key, std::move(upload_id));
    if (!builder) co_return;
    auto sending = send_checked(std::move(*builder));
    (void)co_await std::move(sending);
}

asio::awaitable<PutResult<PutObjectResult>> put_content_once(S3Client client, std::string bucket, std::string key,
                                                            oc::Bytes body, SinglePut options) {
    auto builder = client.put_object_content(bucket, key, s3::ObjectContent(std::move(body)));
    if (!builder) co_return std::unexpected(construction_failure<PutObjectError>(builder.error()));
    builder->user_metadata = std::move(options.metadata);
    builder->content_type = std::move(options.content_type);
    builder->storage_class = std::move(options.storage_class);
    builder->checksum_algorithm = options.algorithm;
    // The bare form goes in as a raw header, so the tag is sent without quotes. Otherwise the
    // condition goes through the builder's own field, and a null `if_match` makes the upload
    // unconditional.
    if (options.if_match && options.bare_if_match) {
        Multimap condition;
        condition.add("If-Match", std::string(oc::opaque_tag(*options.if_match)));
        builder->extra_headers = std::move(condition);
    } else {
        builder->match_etag = std::move(options.if_match);
    }
    auto sending = std::move(*builder).send();
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(map_put_error(sent.error()));
    co_return PutObjectResult{etag_from_resp(sent->etag()), std::nullopt, std::nullopt};
}

asio::awaitable<PutResult<PutObjectResult>> put_content(Inner inner, std::string bucket, std::string key,
                                                       oc::Bytes body, SinglePut options) {
    // An empty body goes through its own client. The choice is made once and holds for the second,
    // bare-tag upload too.
    auto client = body.empty() ? inner->signed_empty_client : inner->client;
    // The lambda keeps its own copies and passes fresh ones to each attempt, because an attempt
    // moves its arguments into the request.
    auto putting = retry::retry(inner->retry, [=] { return put_content_once(client, bucket, key, body, options); });
    auto put = co_await std::move(putting);
    // The result stands if the upload succeeded, carried no condition, already used the bare tag,
    // or has no tag text to send bare. Only a PreconditionFailed gets past the next test, so other
    // failures are not asked again here.
    if (put || !options.if_match || options.bare_if_match || oc::opaque_tag(*options.if_match).empty()) co_return put;
    const auto* refused = put.error().service_error();
    if (!refused || refused->kind() != PutObjectError::PreconditionFailed) co_return put;
    // A gateway that compares If-Match with the tag's bare text refuses the tag quoted, as HTTP
    // spells it, even when it names the object's own version. While the key still holds that
    // version the upload is asked once more with the bare tag: still conditional, so a version
    // put meanwhile is refused all the same.
    auto heading = head_object_impl(inner, bucket, key, {});
    auto head = co_await std::move(heading);
    // If the HEAD fails or shows another version, the first refusal was right or cannot be
    // disproved, and it is returned as it was.
    if (!head || !oc::same_tag(head->etag.as_str(), *options.if_match)) co_return put;
    ORVEK_DEBUG(kTarget, "a conditional upload was refused the version the key holds; asking with its bare tag",
                {{"key", key}});
    // Must be set before the next lambda is made, since that lambda copies `options` at that
    // moment.
    options.bare_if_match = true;
    auto again = retry::retry(inner->retry, [=] { return put_content_once(client, bucket, key, body, options); });
    co_return co_await std::move(again);
}

// Sorts a failed upload request into the errors callers act on. The order matters: throttling is
// tested first, then lasting failures, and only then the store's error code; whatever matches none
// becomes an internal error carrying the whole error chain.
PutError map_put_error(const ZeltoError& e) {
    using K = ZeltoErrorCode::Kind;
    if (is_throttled(e)) return S3RequestError::throttled();
    if (auto lasting = lasting_failure(e)) return std::move(*lasting);
    if (auto code = zelto_error_code(e)) {
        switch (code->kind()) {
            case K::NoSuchBucket: return PutObjectError::NoSuchBucket;
            case K::NoSuchKey: return PutObjectError::NoSuchKey;
            case K::InvalidWriteOffset: return PutObjectError::InvalidWriteOffset;
            // Answers a condition the request carried (If-Match, a pinned copy source).
            case K::PreconditionFailed: return PutObjectError::PreconditionFailed;
            // A code the library has no kind for is told apart by its text. Apart from the quota
            // code, these fall through to the internal error below.
            case K::OtherError:
                if (code->other_text() == "XZeltoAdminBucketQuotaExceeded") return PutObjectError::QuotaExceeded;
                break;
            default: break;
        }
    }
    return internal_of(e, zelto_chain_string(e));
}

// ---- put_object_single ---------------------------------------------------------------------

namespace {

asio::awaitable<PutResult<PutObjectResult>> put_object_single_impl(Inner inner, std::string bucket, std::string key,
                                                                  oc::PutObjectSingleParams params, oc::Bytes contents) {
    ORVEK_TRACE(kTarget, "PutObjectSingle", {{"bucket", bucket}, {"key", key}});
    std::optional<Alg> algorithm;
    // The checksum is computed again over the contents and compared as base64 text, so bytes that
    // do not match the caller's value are refused before a request is made. Only the algorithm
    // travels on in the options, not the value.
    if (params.checksum) {
        auto computed = checksum_of(*params.checksum, contents.span());
        if (oc::upload_checksum_base64(computed) != oc::upload_checksum_base64(*params.checksum))
            co_return std::unexpected(PutError(PutObjectError::BadChecksum));
        algorithm = library_algorithm(*params.checksum);
    }
    SinglePut options{user_metadata(params.object_metadata), content_type_from_headers(params.custom_headers),
                      params.storage_class, algorithm, tag_text(params.if_match)};
    auto putting = put_content(std::move(inner), std::move(bucket), std::move(key), std::move(contents), std::move(options));
    co_return co_await std::move(putting);
}

}  // namespace

oc::Task<PutObjectResult, PutObjectError> ZeltoClient::put_object_single(std::string bucket, std::string key,
                                                                        oc::PutObjectSingleParams params,
                                                                        oc::Bytes contents) {
    return put_object_single_impl(inner_, std::move(bucket), std::move(key), std::move(params), std::move(contents));
}

// ---- The buffered writer -------------------------------------------------------------------

namespace {

// Buffers writes and turns them into one PUT or a multipart upload. An overwrite or append is set
// up on the concrete type before the caller receives it as a PutObjectRequest. From then on the
// caller makes any number of writes followed by one complete(). The steps share the buffer, upload
// id, part list and next part number and update them without a lock, so calls must not overlap.
class S3PutObjectRequest final : public oc::PutObjectRequest {
public:
    // The part size is raised to at least 1, since with 0 the loop in write() would find a full
    // part even in an empty buffer and never end.
    S3PutObjectRequest(Inner inner, std::string bucket, std::string key, oc::PutObjectParams params)
        : inner_(std::move(inner)),
          bucket_(std::move(bucket)),
          key_(std::move(key)),
          params_(std::move(params)),
          part_size_(std::max<std::size_t>(inner_->write_part_size, 1)),
          retry_(inner_->retry) {}

    // Sends every full part before returning and keeps the remainder. With 8 MiB parts, a first
    // write of 20 MiB uploads two parts and leaves 4 MiB buffered. A buffer of exactly one part is
    // sent too, so such an object becomes a multipart upload with one part.
    oc::Task<void, PutObjectError> write(std::span<const std::uint8_t> data) override {
        if (consumed_) co_return std::unexpected(put_internal("the upload was completed already"));
        total_size_ += data.size();
        pending_.append(data);
        while (pending_.size() >= part_size_) {
            auto piece = take_pending(part_size_);
            auto flushing = flush_part(std::move(piece));
            if (auto r = co_await std::move(flushing); !r) co_return std::unexpected(std::move(r.error()));
        }
        co_return PutResult<void>{};
    }

    oc::Task<PutObjectResult, PutObjectError> complete() override {
        if (consumed_) co_return std::unexpected(put_internal("the upload was completed already"));
        // Set before the first suspension and not reset on failure, so a second complete() or a
        // later write() is refused even when this one fails.
        consumed_ = true;
        auto finishing = finish();
        co_return co_await std::move(finishing);
    }

    // ---- set-up of the overwrite and append forms --------------------------------------

    void set_overwrite(std::uint64_t existing_size) { overwrite_existing_size_ = existing_size; }
    void set_source_etag(std::optional<std::string> etag) { source_etag_ = std::move(etag); }
    // Has to come before ensure_multipart(), which reads the checksum choice when it creates the
    // upload.
    void disable_checksums() { params_.trailing_checksums = oc::PutObjectTrailingChecksums::Disabled; }
    void set_total_size(std::uint64_t n) { total_size_ = n; }
    // Replaces the buffer instead of adding to it, so it belongs before the first write. Later
    // writes then land behind these bytes.
    void set_pending(const oc::Bytes& head) {
        pending_.clear();
        pending_.append(head.span());
    }

    // The kept bytes are those of version `etag`, which the caller names; every fetch and copy
    // of them says so.
    void pin_to(const oc::ETag& etag) { source_etag_ = etag.as_str(); }

    // The version whose bytes the writer keeps, learnt with a HEAD; `needed` bytes must exist.
    asio::awaitable<PutResult<void>> pin_source(std::uint64_t needed) {
        auto heading = head_object_impl(inner_, bucket_, key_, {});
        auto head = co_await std::move(heading);
        if (!head) co_return std::unexpected(as_put_error(head.error()));
        // A larger object passes, since only the first `needed` bytes have to exist. A shorter one
        // is refused now, before the caller writes anything.
        if (head->size < needed)
            co_return std::unexpected(put_internal(
                fmt::format("the object holds {} bytes, fewer than the {} bytes to keep", head->size, needed)));
        source_etag_ = head->etag.as_str();
        co_return PutResult<void>{};
    }

    // Creates the upload on the first call and does nothing once an id is held. It must have
    // succeeded before flush_part() sends or copy_tail_parts() copies, as both dereference the id.
    asio::awaitable<PutResult<void>> ensure_multipart() {
        if (upload_id_) co_return PutResult<void>{};
        // Members are copied to locals so that the lambda captures values and not `this`, and each
        // retry sends the same request.
        auto client = inner_->client;
        auto bucket = bucket_;
        auto key = key_;
        auto metadata = user_metadata(params_.object_metadata);
        auto content_type = content_type_from_headers(params_.custom_headers);
        auto storage_class = params_.storage_class;
        auto algorithm = checksum_choice();
        auto creating = retry::retry(retry_, [=] {
            return create_upload_once(client, bucket, key, metadata, content_type, storage_class, algorithm);
        });
        auto id = co_await std::move(creating);
        if (!id) co_return std::unexpected(std::move(id.error()));
        upload_id_ = std::move(*id);
        co_return PutResult<void>{};
    }

    // The current object's bytes [start, end), all of them.
    asio::awaitable<PutResult<oc::Bytes>> get_range_bytes(std::uint64_t start, std::uint64_t end) {
        // Callers pass start below end. The read is conditional on the pinned tag when there is
        // one, so the bytes come from the same version as earlier fetches and copies.
        auto client = inner_->client;
        auto bucket = bucket_;
        auto key = key_;
        auto if_match = source_etag_;
        auto getting =
            retry::retry(retry_, [=] { return range_get_once(client, bucket, key, start, end - start, if_match); });
        auto got = co_await std::move(getting);
        if (!got) co_return std::unexpected(std::move(got.error()));
        // With no version pinned yet, this answer's tag becomes the pin. That is how a short
        // append without a caller's tag learns which version it extends.
        if (!source_etag_) source_etag_ = header_text(got->headers, "etag");
        auto content = std::move(*got).content();
        if (!content) co_return std::unexpected(put_internal(zelto_chain_string(content.error())));
        auto streaming = s3::ObjectContent::to_stream(std::move(*content));
        auto stream = co_await std::move(streaming);
        if (!stream) co_return std::unexpected(put_internal(stream.error().to_string()));
        orvek_base::BytesMut buf(end - start);
        // The stream ends with an empty item, while an item holding an error is a failed read. The
        // two are told apart so that a broken transfer is not taken for the end of the data.
        while (auto item = co_await stream->first->next()) {
            if (!*item) co_return std::unexpected(put_internal((*item).error().to_string()));
            buf.append((**item).span());
        }
        // Kept bytes that did not all arrive would silently cut the object.
        if (buf.size() != end - start)
            co_return std::unexpected(put_internal(
                fmt::format("seed GET of bytes {}-{} returned {} bytes", start, end - 1, buf.size())));
        co_return std::move(buf).freeze();
    }

    // Server-side copies of the current object's bytes [start, end) as the next parts. No
    // copied part is shorter than the store's minimum part size unless it is the last one.
    asio::awaitable<PutResult<void>> copy_tail_parts(std::uint64_t start, std::uint64_t end) {
        const auto bucket_name = s3::types::BucketName::make(bucket_);
        const auto key_name = s3::types::ObjectKey::make(key_);
        if (!bucket_name) co_return std::unexpected(construction_failure<PutObjectError>(bucket_name.error()));
        if (!key_name) co_return std::unexpected(construction_failure<PutObjectError>(key_name.error()));
        const std::string source = s3::builders::copy_source_value(*bucket_name, *key_name, std::nullopt);
        for (auto [offset, chunk_end] : copy_part_ranges(start, end)) {
            // The number is fixed before the retry loop, so a repeated copy replaces the same part
            // instead of adding a second one.
            const std::uint16_t number = next_part_number_++;
            Multimap headers;
            headers.add("x-amz-copy-source", source);
            // The header's range includes its last byte while ours excludes it: [0, 100) is sent
            // as bytes=0-99.
            headers.add("x-amz-copy-source-range", fmt::format("bytes={}-{}", offset, chunk_end - 1));
            if (source_etag_) headers.add("x-amz-copy-source-if-match", zelto::s3::utils::quote_etag(*source_etag_));
            auto client = inner_->client;
            auto bucket = bucket_;
            auto key = key_;
            auto id = *upload_id_;
            auto copying = retry::retry(retry_, [=] { return copy_part_once(client, bucket, key, id, number, headers); });
            auto copied = co_await std::move(copying);
            if (!copied) co_return std::unexpected(std::move(copied.error()));
            auto etag = copied->etag();
            if (!etag) co_return std::unexpected(put_internal(etag.error().to_string()));
            // Start and tag are kept for confirm_copies(). The part itself is listed without a
            // checksum, because its bytes never pass through here.
            copies_.push_back(CopiedPart{offset, oc::ETag::from(etag->as_str())});
            parts_.emplace_back(number, std::move(*etag), chunk_end - offset, std::nullopt);
        }
        co_return PutResult<void>{};
    }

    // Some stores copy whatever the key holds, x-amz-copy-source-if-match or not: the copied
    // bytes are shown to be the pinned version's before the upload makes them the object, else
    // the upload is dropped and the key keeps what it holds. One copy from the start whose
    // part tag (the MD5 of the bytes copied) is the version's own tag (the MD5 of its bytes,
    // for an object put whole) shows it; otherwise the key must still hold that version.
    asio::awaitable<PutResult<void>> confirm_copies() {
        if (copies_.empty() || !source_etag_) co_return PutResult<void>{};
        // The start must be 0 and the copy the only one, because the tag of a later slice covers
        // just that slice. If the object held more than was copied, the tags differ and the HEAD
        // below decides.
        if (copies_.size() == 1 && copies_.front().start == 0 && oc::same_tag(copies_.front().etag.as_str(), *source_etag_))
            co_return PutResult<void>{};
        auto heading = head_object_impl(inner_, bucket_, key_, {});
        auto head = co_await std::move(heading);
        if (head && oc::same_tag(head->etag.as_str(), *source_etag_)) co_return PutResult<void>{};
        // A HEAD that answered with another tag means the condition is broken; a HEAD that failed
        // gives its own error. Either way the upload is aborted, as the copied bytes cannot be
        // vouched for.
        PutError refused = head ? PutError(PutObjectError::PreconditionFailed) : as_put_error(head.error());
        if (head) {
            ORVEK_WARN(kTarget, "the object changed while its bytes were copied; the upload is dropped",
                       {{"key", key_}, {"etag", *source_etag_}, {"now", head->etag.as_str()}});
        }
        auto aborting = abort_upload(inner_->client, bucket_, key_, *upload_id_);
        co_await std::move(aborting);
        co_return std::unexpected(std::move(refused));
    }

private:
    std::optional<Alg> checksum_choice() const {
        if (params_.trailing_checksums == oc::PutObjectTrailingChecksums::Enabled) return Alg::CRC32C;
        return std::nullopt;
    }

    // The first `n` bytes of `pending_`; only the rest is copied.
    oc::Bytes take_pending(std::size_t n) {
        // Takes the buffer whole and starts a new one with what lies beyond `n`. With 20 MiB
        // buffered and n = 8 MiB, 12 MiB are copied into the new buffer and the first 8 MiB are
        // returned. When `n` covers everything, nothing is copied.
        oc::Bytes all = std::move(pending_).freeze();
        pending_ = orvek_base::BytesMut();
        if (all.size() > n) pending_.append(all.span().subspan(n));
        return n >= all.size() ? all : all.slice(0, n);
    }

    // Sends one part and records it. The length is not checked here: the store takes a part under
    // 5 MiB only as the last, so callers must flush a short one only at the end.
    asio::awaitable<PutResult<void>> flush_part(oc::Bytes data) {
        auto ensuring = ensure_multipart();
        if (auto r = co_await std::move(ensuring); !r) co_return std::unexpected(std::move(r.error()));
        const std::uint16_t number = next_part_number_;
        // Size and checksum are taken before `data` is moved into the upload.
        const std::uint64_t size = data.size();
        std::optional<std::pair<Alg, std::string>> checksum;
        if (checksum_choice()) checksum.emplace(Alg::CRC32C, cs::crc32c_to_base64(cs::crc32c::checksum(data.span())));
        auto uploading = upload_part_resilient(inner_->client, bucket_, key_, *upload_id_, number, std::move(data),
                                               checksum ? std::optional<Alg>(Alg::CRC32C) : std::nullopt);
        auto answer = co_await std::move(uploading);
        if (!answer) co_return std::unexpected(std::move(answer.error()));
        auto etag = s3::response::etag_from_headers(answer->headers);
        if (!etag) co_return std::unexpected(put_internal(etag.error().to_string()));
        parts_.emplace_back(number, std::move(*etag), size, std::move(checksum));
        // Advanced only after the part is recorded, so a failed part does not use up its number.
        ++next_part_number_;
        co_return PutResult<void>{};
    }

    // Keeps the current object's bytes behind the written ones up to the existing size.
    asio::awaitable<PutResult<void>> splice_overwrite_tail() {
        // Runs at completion, when the total written is known. Without an existing size, or when
        // the written bytes reach or pass it, nothing is kept.
        if (!overwrite_existing_size_) co_return PutResult<void>{};
        const std::uint64_t existing = *overwrite_existing_size_;
        const std::uint64_t written = total_size_;
        if (written >= existing) co_return PutResult<void>{};
        total_size_ = existing;
        // For a small object the tail joins the buffer. If no part has been sent yet, the whole
        // object can still go out as a single PUT.
        if (existing <= kCopyThreshold) {
            auto getting = get_range_bytes(written, existing);
            auto tail = co_await std::move(getting);
            if (!tail) co_return std::unexpected(std::move(tail.error()));
            pending_.append(tail->span());
            co_return PutResult<void>{};
        }
        auto ensuring = ensure_multipart();
        if (auto r = co_await std::move(ensuring); !r) co_return std::unexpected(std::move(r.error()));
        std::uint64_t copy_from = written;
        // The buffered bytes become a part with copies behind it, so they are padded to 5 MiB with
        // kept bytes. With 8 MiB parts, 10 MiB written over 20 MiB leaves 2 MiB buffered: bytes
        // [10, 13) MiB are fetched, a 5 MiB part is sent, and [13, 20) MiB is copied.
        if (!pending_.empty() && pending_.size() < kMinPartSize) {
            // Padding stops at the end of the object. With 9 MiB written over 10 MiB and 1 MiB
            // buffered, only 1 MiB is fetched; the 2 MiB part is then the last, and no copy
            // follows.
            const std::uint64_t pad = std::min<std::uint64_t>(kMinPartSize - pending_.size(), existing - written);
            auto getting = get_range_bytes(written, written + pad);
            auto bytes = co_await std::move(getting);
            if (!bytes) co_return std::unexpected(std::move(bytes.error()));
            pending_.append(bytes->span());
            copy_from = written + pad;
        }
        if (!pending_.empty()) {
            // Flushed before the copies are made, because part numbers are handed out in call
            // order and the written bytes come before the tail.
            auto flushing = flush_part(take_pending(pending_.size()));
            if (auto r = co_await std::move(flushing); !r) co_return std::unexpected(std::move(r.error()));
        }
        if (copy_from < existing) {
            auto copying = copy_tail_parts(copy_from, existing);
            if (auto r = co_await std::move(copying); !r) co_return std::unexpected(std::move(r.error()));
        }
        co_return PutResult<void>{};
    }

    asio::awaitable<PutResult<PutObjectResult>> finish() {
        // The tail comes first because it may still add to the buffer or create the upload, and
        // both decide the path taken below.
        auto splicing = splice_overwrite_tail();
        if (auto r = co_await std::move(splicing); !r) co_return std::unexpected(std::move(r.error()));
        // No upload id means no part was sent or copied, so the buffer holds the whole object,
        // possibly empty.
        if (!upload_id_) {
            SinglePut options{user_metadata(params_.object_metadata), content_type_from_headers(params_.custom_headers),
                              params_.storage_class, checksum_choice(), std::nullopt};
            auto putting = put_content(inner_, bucket_, key_, take_pending(pending_.size()), std::move(options));
            co_return co_await std::move(putting);
        }
        if (!pending_.empty()) {
            auto flushing = flush_part(take_pending(pending_.size()));
            if (auto r = co_await std::move(flushing); !r) co_return std::unexpected(std::move(r.error()));
        }
        // Must come before completion: once the upload becomes the object, a HEAD would show the
        // new version, and the old one could no longer be compared or left in place.
        auto confirming = confirm_copies();
        if (auto r = co_await std::move(confirming); !r) co_return std::unexpected(std::move(r.error()));
        std::vector<PartInfo> parts = std::move(parts_);
        // Completion lists parts by ascending number, and multipart_etag() joins their digests in
        // this order.
        std::stable_sort(parts.begin(), parts.end(), [](const PartInfo& a, const PartInfo& b) { return a.number < b.number; });
        auto client = inner_->client;
        auto bucket = bucket_;
        auto key = key_;
        auto id = *upload_id_;
        auto completing = retry::retry(retry_, [=] { return complete_upload_once(client, bucket, key, id, parts); });
        co_return co_await std::move(completing);
    }

    Inner inner_;
    std::string bucket_;
    std::string key_;
    oc::PutObjectParams params_;
    std::size_t part_size_;
    // Bytes accepted but not yet sent. After a successful write() fewer than `part_size_` remain.
    orvek_base::BytesMut pending_;
    // Empty until the first part is sent or copied; finish() reads it to choose between a single
    // PUT and a completion.
    std::optional<UploadId> upload_id_;
    std::vector<PartInfo> parts_;
    // Multipart part numbers begin at 1. Uploaded and copied parts draw from the same counter, so
    // its order is the order of bytes in the object.
    std::uint16_t next_part_number_ = 1;
    // In an overwrite this is also the offset where the written bytes end and the kept tail
    // begins.
    std::uint64_t total_size_ = 0;
    RetryConfig retry_;
    // Set only for an overwrite. While it is empty, splice_overwrite_tail() has nothing to do.
    std::optional<std::uint64_t> overwrite_existing_size_;
    // Tag of the version the kept bytes come from; every fetch and copy is conditional on it.
    std::optional<std::string> source_etag_;
    // The part copies of the kept bytes: where each began, and the tag the store gave it.
    struct CopiedPart {
        // Offset in the source object. Only a copy that began at 0 can have a tag equal to the
        // whole version's.
        std::uint64_t start;
        oc::ETag etag;
    };
    std::vector<CopiedPart> copies_;
    bool consumed_ = false;
};

using WriterResult = oc::Result<std::unique_ptr<oc::PutObjectRequest>, PutObjectError>;

asio::awaitable<WriterResult> put_object_impl(Inner inner, std::string bucket, std::string key,
                                              oc::PutObjectParams params) {
    // Checked when the writer is opened, so bad metadata fails at once and not after the caller
    // has written all its data.
    if (auto bad = check_metadata(params.object_metadata)) co_return std::unexpected(std::move(*bad));
    co_return std::make_unique<S3PutObjectRequest>(std::move(inner), std::move(bucket), std::move(key), std::move(params));
}

asio::awaitable<WriterResult> put_object_overwrite_impl(Inner inner, std::string bucket, std::string key,
                                                        std::uint64_t existing_size, oc::PutObjectParams params) {
    ORVEK_TRACE(kTarget, "PutObjectOverwrite", {{"bucket", bucket}, {"key", key}, {"existing_size", existing_size}});
    if (auto bad = check_metadata(params.object_metadata)) co_return std::unexpected(std::move(*bad));
    // Copied out before `params` is moved into the writer.
    auto pinned = params.if_match;
    auto writer = std::make_unique<S3PutObjectRequest>(std::move(inner), std::move(bucket), std::move(key), std::move(params));
    writer->set_overwrite(existing_size);
    // With an existing size of 0 there is nothing to keep and no version to pin. A tag from the
    // caller saves the HEAD, which also means the size is not checked here; a short fetch would
    // still fail in get_range_bytes().
    if (existing_size > 0 && pinned) {
        writer->pin_to(*pinned);
    } else if (existing_size > 0) {
        auto pinning = writer->pin_source(existing_size);
        if (auto r = co_await std::move(pinning); !r) co_return std::unexpected(std::move(r.error()));
    }
    co_return std::move(writer);
}

asio::awaitable<WriterResult> put_object_append_impl(Inner inner, std::string bucket, std::string key,
                                                     std::uint64_t existing_size, oc::PutObjectParams params) {
    ORVEK_TRACE(kTarget, "PutObjectAppend", {{"bucket", bucket}, {"key", key}, {"existing_size", existing_size}});
    if (auto bad = check_metadata(params.object_metadata)) co_return std::unexpected(std::move(*bad));
    auto pinned = params.if_match;
    auto writer = std::make_unique<S3PutObjectRequest>(std::move(inner), std::move(bucket), std::move(key), std::move(params));
    if (pinned) writer->pin_to(*pinned);
    // An existing object of exactly 5 MiB is copied, since that is the shortest part that may have
    // others behind it. One of 4 MiB is fetched instead and becomes the head of the buffer.
    if (existing_size >= kCopyThreshold) {
        // Goes before ensure_multipart() so that the upload is created without an algorithm,
        // matching the copied parts, which are listed without checksums.
        writer->disable_checksums();
        if (!pinned) {
            auto pinning = writer->pin_source(existing_size);
            if (auto r = co_await std::move(pinning); !r) co_return std::unexpected(std::move(r.error()));
        }
        auto ensuring = writer->ensure_multipart();
        if (auto r = co_await std::move(ensuring); !r) co_return std::unexpected(std::move(r.error()));
        // The existing bytes take the first part numbers, so whatever the caller writes follows
        // them in the finished object.
        auto copying = writer->copy_tail_parts(0, existing_size);
        if (auto r = co_await std::move(copying); !r) co_return std::unexpected(std::move(r.error()));
        writer->set_total_size(existing_size);
    } else if (existing_size > 0) {
        auto getting = writer->get_range_bytes(0, existing_size);
        auto head = co_await std::move(getting);
        if (!head) co_return std::unexpected(std::move(head.error()));
        writer->set_total_size(head->size());
        writer->set_pending(*head);
    }
    co_return std::move(writer);
}

}  // namespace

oc::Task<std::unique_ptr<oc::PutObjectRequest>, PutObjectError> ZeltoClient::put_object(std::string bucket,
                                                                                       std::string key,
                                                                                       oc::PutObjectParams params) {
    return put_object_impl(inner_, std::move(bucket), std::move(key), std::move(params));
}

// `existing_size` is how far the current object's bytes are kept: writes replace them from offset
// 0, and complete() restores the rest up to that size.
oc::Task<std::unique_ptr<oc::PutObjectRequest>, PutObjectError> ZeltoClient::put_object_overwrite(
    std::string bucket, std::string key, std::uint64_t existing_size, oc::PutObjectParams params) {
    return put_object_overwrite_impl(inner_, std::move(bucket), std::move(key), existing_size, std::move(params));
}

// By the time the writer is handed out, the existing bytes are already copied or buffered, so
// opening an append can take as long as the copy and can fail with its errors.
oc::Task<std::unique_ptr<oc::PutObjectRequest>, PutObjectError> ZeltoClient::put_object_append(
    std::string bucket, std::string key, std::uint64_t existing_size, oc::PutObjectParams params) {
    return put_object_append_impl(inner_, std::move(bucket), std::move(key), existing_size, std::move(params));
}

}  // namespace orvek_client::zelto_client
