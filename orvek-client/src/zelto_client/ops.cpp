// Delete, copy, rename, annotations and bucket capacity.

#include <fmt/format.h>
#include <pugixml.hpp>

#include "extension_replies.hpp"
#include "headers.hpp"
#include "inner.hpp"
#include "send.hpp"
#include "orvek_base/log.hpp"
#include "orvek_base/parse.hpp"
#include "zelto/s3/builders/copy_object.hpp"
#include "zelto/s3/builders/get_object.hpp"
#include "zelto/s3/builders/object_annotations.hpp"
#include "zelto/s3/builders/rename_object.hpp"

namespace orvek_client::zelto_client {

namespace s3 = zelto::s3;
using K = ZeltoErrorCode::Kind;

// ---- Delete ----------------------------------------------------------------------------------

namespace {

using DeleteResult = oc::Result<oc::DeleteObjectResult, oc::DeleteObjectError>;

// Makes one attempt to delete. A key that is already gone counts as deleted, so a repeated attempt
// that no longer finds the key succeeds as well.
asio::awaitable<DeleteResult> delete_once(S3Client client, std::string bucket, std::string key,
                                          oc::DeleteObjectParams params, oc::Headers headers) {
    using E = oc::ObjectClientError<oc::DeleteObjectError>;
    auto builder = client.delete_object(bucket, key);
    // The builder refuses bad arguments before anything is sent, and that refusal is reported as a
    // construction failure.
    if (!builder) co_return std::unexpected(construction_failure<oc::DeleteObjectError>(builder.error()));
    if (!headers.empty()) {
        Multimap extra;
        for (auto& [name, value] : headers) extra.add(name, value);
        builder->extra_headers = std::move(extra);
    }
    // With a condition set, the delete applies only to the version the caller names; without one
    // it takes whatever the key holds.
    if (params.if_match) builder->match_etag = params.if_match->as_str();
    auto sending = send_checked(std::move(*builder));
    auto sent = co_await std::move(sending);
    if (sent) co_return oc::DeleteObjectResult{};
    // The error is either a refusal or a store error, and only the latter carries a code. This
    // test must stand before the mapping below, which moves the error away.
    if (auto* e = std::get_if<ZeltoError>(&sent.error()); e && has_code(*e, K::NoSuchKey))
        co_return oc::DeleteObjectResult{};
    // A missing bucket stays an error, unlike a missing key, and so does a failed version
    // condition.
    co_return std::unexpected(map_send_error<oc::DeleteObjectError>(std::move(sent.error()), [](const ZeltoError& e) {
        if (has_code(e, K::NoSuchBucket)) return E(oc::DeleteObjectError::NoSuchBucket);
        if (has_code(e, K::PreconditionFailed)) return E(oc::DeleteObjectError::PreconditionFailed);
        return client_err<oc::DeleteObjectError>(e);
    }));
}

// Both public delete methods end here, one bringing a condition and the other extra headers. The
// trace is written once for the operation and not once per attempt.
asio::awaitable<DeleteResult> delete_impl(Inner inner, std::string bucket, std::string key,
                                          oc::DeleteObjectParams params, oc::Headers headers) {
    ORVEK_TRACE(kTarget, "DeleteObject", {{"bucket", bucket}, {"key", key}, {"id", inner->next_request_counter.fetch_add(1)}});
    auto client = inner->client;
    // Captured by value and copied into each attempt, so a later attempt sees the same headers and
    // condition as the first.
    auto deleting = retry::retry(inner->retry, [=] { return delete_once(client, bucket, key, params, headers); });
    co_return co_await std::move(deleting);
}

}  // namespace

oc::Task<oc::DeleteObjectResult, oc::DeleteObjectError> ZeltoClient::delete_object(std::string bucket, std::string key,
                                                                                  oc::DeleteObjectParams params) {
    return delete_impl(inner_, std::move(bucket), std::move(key), std::move(params), {});
}

oc::Task<oc::DeleteObjectResult, oc::DeleteObjectError> ZeltoClient::delete_object_with_headers(
    std::string bucket, std::string key, oc::Headers extra_headers) {
    // Empty parameters mean no version condition: this form deletes whatever version is there.
    return delete_impl(inner_, std::move(bucket), std::move(key), {}, std::move(extra_headers));
}

// ---- Copy ------------------------------------------------------------------------------------

namespace {

using CopyResult = oc::Result<oc::CopyObjectResult, oc::CopyObjectError>;

// Makes one attempt at a copy on the store's side; no object data passes through the client.
// Metadata, content type and directive are set only where the caller gave them.
asio::awaitable<CopyResult> copy_once(S3Client client, std::string src_bucket, std::string src_key,
                                      std::string dst_bucket, std::string dst_key, oc::CopyObjectParams params) {
    using E = oc::ObjectClientError<oc::CopyObjectError>;
    // The source names are checked by hand because CopySource is built from validated types. The
    // destination names go to copy_object as plain strings, and its result is checked instead.
    auto sb = s3::types::BucketName::make(src_bucket);
    if (!sb) co_return std::unexpected(construction_failure<oc::CopyObjectError>(sb.error()));
    auto sk = s3::types::ObjectKey::make(src_key);
    if (!sk) co_return std::unexpected(construction_failure<oc::CopyObjectError>(sk.error()));
    s3::builders::CopySource source(std::move(*sb), std::move(*sk));
    if (params.if_source_match) source.match_etag = params.if_source_match->as_str();
    auto builder = client.copy_object(dst_bucket, dst_key, std::move(source));
    if (!builder) co_return std::unexpected(construction_failure<oc::CopyObjectError>(builder.error()));
    // An empty map becomes an absent value, so no metadata headers are asked for.
    builder->user_metadata = user_metadata(params.object_metadata);
    if (params.content_type) {
        Multimap h;
        h.add("Content-Type", *params.content_type);
        builder->headers = std::move(h);
    }
    // Without a directive the builder's own setting stands; a directive other than Copy is sent as
    // Replace.
    if (params.metadata_directive)
        builder->metadata_directive = *params.metadata_directive == oc::MetadataDirective::Copy
                                          ? s3::utils::Directive::Copy
                                          : s3::utils::Directive::Replace;
    // This uses the plain send and not send_checked, so the error below is a store error directly
    // and needs no unpacking.
    auto sending = std::move(*builder).send();
    auto sent = co_await std::move(sending);
    // A reply without a readable tag still means the copy was made; the result then carries the
    // empty tag.
    if (sent) co_return oc::CopyObjectResult{etag_from_resp(sent->etag())};
    const auto& e = sent.error();
    // A missing bucket or key on either side gives the same NotFound, without saying which side it
    // was.
    if (has_code(e, K::NoSuchBucket) || has_code(e, K::NoSuchKey)) co_return std::unexpected(E(oc::CopyObjectError::NotFound));
    // A failed precondition is named as such only if the caller set one. Otherwise it falls
    // through to the general mapping.
    if (params.if_source_match && has_code(e, K::PreconditionFailed))
        co_return std::unexpected(E(oc::CopyObjectError::PreconditionFailed));
    co_return std::unexpected(client_err<oc::CopyObjectError>(e));
}

asio::awaitable<CopyResult> copy_impl(Inner inner, std::string src_bucket, std::string src_key, std::string dst_bucket,
                                      std::string dst_key, oc::CopyObjectParams params) {
    ORVEK_TRACE(kTarget, "CopyObject",
                {{"source_bucket", src_bucket},
                 {"source_key", src_key},
                 {"destination_bucket", dst_bucket},
                 {"destination_key", dst_key}});
    auto client = inner->client;
    // The lambda keeps all names and parameters by value and copies them for each attempt, so
    // copy_once may consume its own arguments.
    auto copying = retry::retry(inner->retry,
                                [=] { return copy_once(client, src_bucket, src_key, dst_bucket, dst_key, params); });
    co_return co_await std::move(copying);
}

}  // namespace

oc::Task<oc::CopyObjectResult, oc::CopyObjectError> ZeltoClient::copy_object(std::string source_bucket,
                                                                             std::string source_key,
                                                                             std::string destination_bucket,
                                                                             std::string destination_key,
                                                                             oc::CopyObjectParams params) {
    return copy_impl(inner_, std::move(source_bucket), std::move(source_key), std::move(destination_bucket),
                     std::move(destination_key), std::move(params));
}

// ---- Rename ----------------------------------------------------------------------------------

namespace {

using RenameResult = oc::Result<oc::RenameObjectResult, oc::RenameObjectError>;
using RenameError = oc::ObjectClientError<oc::RenameObjectError>;

// Chooses the rename error for a store error. The tests run from general to specific: throttling,
// lasting failures and a missing rename feature are settled first, then the error code is looked
// at, and what no case matches becomes an internal error.
RenameError map_rename_error(const ZeltoError& e, const oc::RenameObjectParams& params) {
    using R = oc::RenameObjectError;
    // These three tests precede the switch, so an answer they recognise keeps that meaning
    // whatever its code would map to below.
    if (is_throttled(e)) return S3RequestError::throttled();
    if (auto lasting = lasting_failure(e)) return std::move(*lasting);
    if (says_not_implemented(e)) return R(R::NotImplementedError);
    if (auto code = zelto_error_code(e)) {
        switch (code->kind()) {
            case K::NoSuchBucket: return R(R::NoSuchBucket);
            case K::NoSuchKey: return R(R::KeyNotFound);
            case K::BadRequest: return R(R::BadRequest);
            case K::AccessDenied: return R(R::AccessDenied);
            // Which condition failed is worked out from the conditions the caller set, not from
            // the answer.
            case K::PreconditionFailed: return R::precondition_failed(oc::precondition_type_of(params));
            // Codes without a kind of their own arrive as text and are compared by spelling. Two
            // spellings of the key length error lead to the same result.
            case K::OtherError: {
                const auto& t = code->other_text();
                if (t == "NoSuchKey") return R(R::KeyNotFound);
                if (t == "KeyTooLong" || t == "KeyTooLongError") return R(R::KeyTooLong);
                break;
            }
            default: break;
        }
    }
    // Reached without a code or with an unmatched one; the full error text is kept for diagnosis.
    return internal_of(e, e.to_string());
}

// Makes one attempt at a rename within a single bucket. It can carry up to three conditions: one
// on the source version and two on what the destination holds.
asio::awaitable<RenameResult> rename_once(S3Client client, std::string bucket, std::string src, std::string dst,
                                          oc::RenameObjectParams params) {
    auto builder = client.rename_object(bucket, src, dst);
    if (!builder) co_return std::unexpected(construction_failure<oc::RenameObjectError>(builder.error()));
    if (!params.custom_headers.empty()) {
        Multimap extra;
        for (const auto& [name, value] : params.custom_headers) extra.add(name, value);
        builder->extra_headers = std::move(extra);
    }
    // The source tag guards against moving a version the caller has not seen; the tag on the next
    // line guards the destination that would be replaced. Swapping them would test the wrong
    // object.
    if (params.if_source_match) builder->src_match_etag = params.if_source_match->as_str();
    if (params.if_match) builder->dst_match_etag = params.if_match->as_str();
    // A bare * is passed on unchanged, while a tag loses its outer quotes, so "abc" in quotes is
    // sent to the builder as abc.
    if (params.if_none_match)
        builder->dst_not_match_etag = *params.if_none_match == "*" ? *params.if_none_match : strip_quotes(*params.if_none_match);
    builder->recursive = params.recursive;
    auto sending = send_checked(std::move(*builder));
    auto sent = co_await std::move(sending);
    if (sent) co_return oc::RenameObjectResult{};
    // The lambda holds params by reference. This works because it is used while the coroutine
    // still runs and owns them; it must not be kept for later.
    co_return std::unexpected(map_send_error<oc::RenameObjectError>(
        std::move(sent.error()), [&params](const ZeltoError& e) { return map_rename_error(e, params); }));
}

asio::awaitable<RenameResult> rename_impl(Inner inner, std::string bucket, std::string src, std::string dst,
                                          oc::RenameObjectParams params) {
    ORVEK_TRACE(kTarget, "RenameObject", {{"bucket", bucket}, {"src_key", src}, {"dest_key", dst}});
    auto client = inner->client;
    // Each attempt gets its own copies of the names and conditions, so the conditions are sent
    // again with every try.
    auto renaming = retry::retry(inner->retry, [=] { return rename_once(client, bucket, src, dst, params); });
    co_return co_await std::move(renaming);
}

}  // namespace

oc::Task<oc::RenameObjectResult, oc::RenameObjectError> ZeltoClient::rename_object(std::string bucket,
                                                                                  std::string src_key,
                                                                                  std::string dest_key,
                                                                                  oc::RenameObjectParams params) {
    return rename_impl(inner_, std::move(bucket), std::move(src_key), std::move(dest_key), std::move(params));
}

// ---- Annotations -----------------------------------------------------------------------------

namespace {

// The annotation operations share one error type and differ only in what they return on success.
template <typename T>
using AnnResult = oc::Result<T, oc::AnnotationError>;
using AnnError = oc::ObjectClientError<oc::AnnotationError>;

// The shared error mapping of the four annotation operations. A missing object and a missing
// annotation stay apart, and a store without the feature gives NotSupported. The missing
// annotation has no code kind, so it is recognised by its text.
AnnError map_annotation_err(const ZeltoError& e) {
    if (has_code(e, K::NoSuchKey)) return AnnError(oc::AnnotationError::NoSuchKey);
    if (says_not_implemented(e)) return AnnError(oc::AnnotationError::NotSupported);
    if (has_other_code(e, "NoSuchAnnotation")) return AnnError(oc::AnnotationError::NoSuchAnnotation);
    return client_err<oc::AnnotationError>(e);
}

// Converts one listed annotation into the client's type. Values that the unsigned size or the time
// cannot sensibly hold are raised to zero and do not fail the listing.
oc::AnnotationEntry entry_of(const s3::response::ObjectAnnotation& a) {
    oc::AnnotationEntry out;
    out.name = a.name;
    out.etag = a.etag;
    // The store's size is signed: -1 becomes 0, and 512 stays 512. Casting a negative number
    // directly would give a huge size.
    out.size = a.size > 0 ? static_cast<std::uint64_t>(a.size) : 0;
    if (a.last_modified) {
        // Fractions are rounded down, so 1.9 s after the epoch becomes 1 s. Half a second before
        // it rounds to -1 and is then raised to 0. Without a time the field keeps its default.
        auto secs = std::chrono::floor<std::chrono::seconds>(a.last_modified->time_since_epoch());
        if (secs.count() < 0) secs = std::chrono::seconds(0);
        out.last_modified = oc::SystemTime(secs);
    }
    return out;
}

// Makes one attempt to list annotations. It can fail at three points: building the request,
// sending it, and decoding the body of an answer that did arrive.
asio::awaitable<AnnResult<std::vector<oc::AnnotationEntry>>> list_annotations_once(S3Client client,
                                                                                  std::string bucket,
                                                                                  std::string key) {
    auto builder = client.list_object_annotations(bucket, key);
    if (!builder) co_return std::unexpected(construction_failure<oc::AnnotationError>(builder.error()));
    auto sending = send_checked(std::move(*builder));
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(map_send_error<oc::AnnotationError>(std::move(sent.error()), map_annotation_err));
    // Decoding is a separate step after a successful send, so its failure is not run through the
    // store error mapping.
    auto decoded = sent->annotations();
    if (!decoded) co_return std::unexpected(construction_failure<oc::AnnotationError>(decoded.error()));
    std::vector<oc::AnnotationEntry> out;
    for (const auto& a : *decoded) out.push_back(entry_of(a));
    co_return out;
}

asio::awaitable<AnnResult<oc::Bytes>> get_annotation_once(S3Client client, std::string bucket, std::string key,
                                                          std::string name) {
    auto builder = client.get_object_annotation(bucket, key, name);
    if (!builder) co_return std::unexpected(construction_failure<oc::AnnotationError>(builder.error()));
    auto sending = send_checked(std::move(*builder));
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(map_send_error<oc::AnnotationError>(std::move(sent.error()), map_annotation_err));
    // The payload is moved out of the answer, which is not used again.
    co_return std::move(*sent).into_payload();
}

// Takes the payload by value and hands it to the builder, so the caller must pass a copy if it
// wants to try again.
asio::awaitable<AnnResult<void>> put_annotation_once(S3Client client, std::string bucket, std::string key,
                                                     std::string name, oc::Bytes payload) {
    auto builder = client.put_object_annotation(bucket, key, name, std::move(payload));
    if (!builder) co_return std::unexpected(construction_failure<oc::AnnotationError>(builder.error()));
    auto sending = send_checked(std::move(*builder));
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(map_send_error<oc::AnnotationError>(std::move(sent.error()), map_annotation_err));
    co_return AnnResult<void>{};
}

// Unlike delete_once, this reports a missing object or a missing annotation as an error, not as
// success.
asio::awaitable<AnnResult<void>> delete_annotation_once(S3Client client, std::string bucket, std::string key,
                                                        std::string name) {
    auto builder = client.delete_object_annotation(bucket, key, name);
    if (!builder) co_return std::unexpected(construction_failure<oc::AnnotationError>(builder.error()));
    auto sending = send_checked(std::move(*builder));
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(map_send_error<oc::AnnotationError>(std::move(sent.error()), map_annotation_err));
    co_return AnnResult<void>{};
}

}  // namespace

// This and the three methods below are ordinary functions, not coroutines: the trace is written at
// the call, even before the returned task is awaited.
oc::Task<std::vector<oc::AnnotationEntry>, oc::AnnotationError> ZeltoClient::list_object_annotations(std::string bucket,
                                                                                                     std::string key) {
    ORVEK_TRACE(kTarget, "ListObjectAnnotations", {{"bucket", bucket}, {"key", key}});
    // A local copy lets the lambda capture the client itself and not this object, which may be
    // gone when a later attempt runs.
    auto client = inner_->client;
    return retry::retry(inner_->retry, [=] { return list_annotations_once(client, bucket, key); });
}

oc::Task<oc::Bytes, oc::AnnotationError> ZeltoClient::get_object_annotation(std::string bucket, std::string key,
                                                                           std::string name) {
    ORVEK_TRACE(kTarget, "GetObjectAnnotation", {{"bucket", bucket}, {"key", key}, {"name", name}});
    auto client = inner_->client;
    return retry::retry(inner_->retry, [=] { return get_annotation_once(client, bucket, key, name); });
}

oc::Task<void, oc::AnnotationError> ZeltoClient::put_object_annotation(std::string bucket, std::string key,
                                                                      std::string name, oc::Bytes payload) {
    ORVEK_TRACE(kTarget, "PutObjectAnnotation", {{"bucket", bucket}, {"key", key}, {"name", name}});
    auto client = inner_->client;
    // The payload is captured and copied for each attempt. Moving it into the first one would
    // store an empty annotation on a retry.
    return retry::retry(inner_->retry, [=] { return put_annotation_once(client, bucket, key, name, payload); });
}

oc::Task<void, oc::AnnotationError> ZeltoClient::delete_object_annotation(std::string bucket, std::string key,
                                                                         std::string name) {
    ORVEK_TRACE(kTarget, "DeleteObjectAnnotation", {{"bucket", bucket}, {"key", key}, {"name", name}});
    auto client = inner_->client;
    // An attempt that repeats a delete already carried out can meet a missing annotation, and the
    // mapping reports that as NoSuchAnnotation.
    return retry::retry(inner_->retry, [=] { return delete_annotation_once(client, bucket, key, name); });
}

// ---- Bucket capacity -------------------------------------------------------------------------

namespace {

// The trimmed text of the root's first direct child with this local name.
std::optional<std::string> child_text(const pugi::xml_node& root, std::string_view name) {
    for (auto child : root.children()) {
        if (child.type() != pugi::node_element) continue;
        std::string_view n = child.name();
        // A namespace prefix is cut off before the comparison, so "x:Used" matches "Used" as well
        // as the plain name does.
        if (auto colon = n.find(':'); colon != std::string_view::npos) n.remove_prefix(colon + 1);
        if (n != name) continue;
        std::string text;
        // Text and CDATA pieces are joined, since a comment or a nested element can split the text
        // into several nodes. Text inside nested elements is not included.
        for (auto t : child.children())
            if (t.type() == pugi::node_pcdata || t.type() == pugi::node_cdata) text += t.value();
        auto first = text.find_first_not_of(" \t\r\n\f\v");
        // An element with nothing but white space counts as missing. The first match decides, so a
        // later sibling of the same name is not tried.
        if (first == std::string::npos) return std::nullopt;
        auto last = text.find_last_not_of(" \t\r\n\f\v");
        // For " 42 " the first kept position is 1 and the last is 2, so two characters are taken:
        // "42".
        return text.substr(first, last - first + 1);
    }
    return std::nullopt;
}

// Reads a required unsigned number. The error text names the element in both cases, whether it is
// missing or does not parse, so the caller passes it on unchanged.
std::expected<std::uint64_t, std::string> read_u64(const pugi::xml_node& root, std::string_view name) {
    auto text = child_text(root, name);
    if (!text) return std::unexpected(fmt::format("capacity.xml missing <{}>", name));
    auto v = orvek_base::parse::parse_u64(*text);
    if (!v) return std::unexpected(fmt::format("capacity.xml <{}>: {}", name, v.error().to_string()));
    return *v;
}

}  // namespace

// Extracts capacity, used and available bytes from the document. All three elements are required,
// and the first one that fails, in the order Available, Capacity, Used, gives the error. The name
// of the root element is not checked.
std::expected<oc::BucketCapacity, std::string> parse_capacity_xml(std::string_view body) {
    pugi::xml_document doc;
    // The parser works on its own copy of the given length, so the view needs no terminating zero
    // and is left unchanged.
    auto parsed = doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!parsed) {
        // These states are troubles of the parser itself, such as lack of memory, and are kept
        // apart from a document that is malformed.
        if (parsed.status == pugi::status_io_error || parsed.status == pugi::status_out_of_memory ||
            parsed.status == pugi::status_internal_error)
            return std::unexpected("Cannot parse");
        return std::unexpected(std::string("Malformed XML. ") + parsed.description());
    }
    auto root = doc.document_element();
    auto available_text = child_text(root, "Available");
    if (!available_text) return std::unexpected("capacity.xml missing <Available>");
    // Read as signed, unlike the other two, because a negative value is accepted and raised to
    // zero at the end: -100 is returned as 0.
    auto available = orvek_base::parse::parse_i64(*available_text);
    if (!available) return std::unexpected("capacity.xml <Available>: " + available.error().to_string());
    auto capacity = read_u64(root, "Capacity");
    if (!capacity) return std::unexpected(capacity.error());
    auto used = read_u64(root, "Used");
    if (!used) return std::unexpected(used.error());
    return oc::BucketCapacity{*capacity, *used, static_cast<std::uint64_t>(std::max<std::int64_t>(*available, 0))};
}

namespace {

// The key under which a bucket's capacity document is looked up. It is read like an ordinary
// object.
constexpr std::string_view kCapacityKey = ".system-d26a9498-cb7c-4a87-a44a-8ae204f5ba6c/capacity.xml";

// Fetches the capacity document and parses it, in a single attempt without a retry loop. Failures
// while sending and while reading the body are gathered in one value, so the codes are examined in
// one place.
asio::awaitable<oc::Result<std::optional<oc::BucketCapacity>, oc::GetBucketCapacityError>> capacity_impl(
    Inner inner, std::string bucket) {
    using E = oc::ObjectClientError<oc::GetBucketCapacityError>;
    ORVEK_TRACE(kTarget, "GetBucketCapacity", {{"bucket", bucket}, {"id", inner->next_request_counter.fetch_add(1)}});
    auto builder = inner->client.get_object(bucket, std::string(kCapacityKey));
    if (!builder) co_return std::unexpected(construction_failure<oc::GetBucketCapacityError>(builder.error()));
    auto sending = send_checked(std::move(*builder));
    auto sent = co_await std::move(sending);
    // An expected needs a content from the start, and this error is just a filler. Each branch
    // below either replaces it or returns, so it does not reach the caller; a new branch must do
    // the same.
    std::expected<oc::Bytes, ZeltoError> body = std::unexpected(ZeltoError(ValidationErr::missing_bucket_name()));
    if (sent) {
        // An ordinary key that anyone who may write can make as large as they like.
        auto reading = sent->resp.read_all(s3::response::MAX_ANSWER_BODY);
        auto read = co_await std::move(reading);
        // A failure while reading is wrapped as a store error so that it takes the same path as a
        // failed send.
        if (read) body = std::move(*read);
        else body = std::unexpected(ZeltoError(ValidationErr::http_error(std::move(read.error()))));
    } else if (auto* refused = std::get_if<Refused>(&sent.error())) {
        // A refusal carries no store code to examine, so it is returned at once. That leaves a
        // store error as the other alternative, which the next branch relies on.
        co_return std::unexpected(construction_failure<oc::GetBucketCapacityError>(refused->error));
    } else {
        body = std::unexpected(std::move(std::get<ZeltoError>(sent.error())));
    }
    if (!body) {
        const auto& e = body.error();
        // A bucket without the document has no known capacity: this is success with an empty
        // optional, and callers must not read it as zero bytes.
        if (has_code(e, K::NoSuchKey)) co_return std::optional<oc::BucketCapacity>{};
        if (has_code(e, K::NoSuchBucket)) co_return std::unexpected(E(oc::GetBucketCapacityError::NoSuchBucket));
        co_return std::unexpected(client_err<oc::GetBucketCapacityError>(e));
    }
    auto parsed = parse_capacity_xml(body->view());
    // A document that exists but cannot be understood is an error, in contrast to one that is
    // missing.
    if (!parsed) co_return std::unexpected(internal_text<oc::GetBucketCapacityError>(parsed.error()));
    co_return std::optional<oc::BucketCapacity>(*parsed);
}

}  // namespace

oc::Task<std::optional<oc::BucketCapacity>, oc::GetBucketCapacityError> ZeltoClient::get_bucket_capacity(
    std::string bucket) {
    // The coroutine holds its own share of the inner record for as long as the request runs.
    return capacity_impl(inner_, std::move(bucket));
}

}  // namespace orvek_client::zelto_client
