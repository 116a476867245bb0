/*
 * Uploads objects, either in one PUT or as a multipart upload, and builds the requests for both.
 * The run coroutine turns the content into a stream, lets calc_part_info fix the part size, and
 * reads the first part to decide the route. Small content goes out as one UploadPart without id or
 * number; otherwise run creates an upload, send_mpu sends the parts in order and completes it, and
 * run aborts it if that fails. Parts are sent one after another, so a part is read only when the
 * one before it has been accepted.
 */
#include "zelto/s3/builders/put_object.hpp"

#include <cmath>

#include "orvek_base/checksums.hpp"
#include "zelto/s3/aws_chunked.hpp"

namespace zelto::s3::builders {

using K = ValidationErr::Kind;
using response::S3Response1WithSize;

// ---- headers ---------------------------------------------------------------------------------

std::expected<void, ValidationErr> add_user_metadata_headers(Multimap& map, const Multimap& user_metadata) {
    // Checks the keys before touching map, so a refused key leaves map as it was. The prefix test
    // is case-sensitive: 'x-amz-meta-a' passes, 'X-Amz-Meta-a' does not.
    for (const auto& [k, vs] : user_metadata) {
        if (k.empty()) return std::unexpected(ValidationErr::with_text(K::InvalidUserMetadata, "user metadata key cannot be empty"));
        if (!k.starts_with("x-amz-meta-"))
            return std::unexpected(ValidationErr::with_text(
                K::InvalidUserMetadata, fmt::format("user metadata key '{}' does not start with 'x-amz-meta-'", k)));
    }
    map.add_multimap(user_metadata);
    return {};
}

void add_conditional_etag_headers(Multimap& headers, const std::optional<std::string>& match_etag,
                                  const std::optional<std::string>& not_match_etag) {
    if (match_etag) headers.add("If-Match", utils::quote_etag(*match_etag));
    if (not_match_etag) headers.add("If-None-Match", utils::quote_etag(*not_match_etag));
}

void add_object_lock_headers(Multimap& headers, const std::optional<Retention>& retention, bool legal_hold) {
    if (retention) {
        headers.add("X-Amz-Object-Lock-Mode", std::string(utils::to_string(retention->mode)));
        headers.add("X-Amz-Object-Lock-Retain-Until-Date", utils::to_iso8601utc(retention->retain_until_date));
    }
    // Without a hold the header is left out; no OFF value is sent.
    if (legal_hold) headers.add("X-Amz-Object-Lock-Legal-Hold", "ON");
}

void add_tagging_header(Multimap& headers, const std::optional<Tags>& tags) {
    if (!tags) return;
    auto text = utils::encode_tags(*tags);
    // If the tags encode to nothing, the header is left out rather than sent blank.
    if (!text.empty()) headers.add("X-Amz-Tagging", std::move(text));
}

// Collects the headers that CreateMultipartUpload and UploadPart have in common. Extra headers go
// in first and the content type last, so a Content-Type among the extra headers is kept; failing
// that content_type applies, and then the octet-stream default.
std::expected<Multimap, ValidationErr> into_headers_put_object(std::optional<Multimap> extra_headers,
                                                               std::optional<Multimap> user_metadata, SsePtr sse,
                                                               std::optional<Tags> tags,
                                                               std::optional<Retention> retention, bool legal_hold,
                                                               std::optional<std::string> content_type) {
    Multimap map;
    if (extra_headers) map.add_multimap(std::move(*extra_headers));
    if (user_metadata) {
        if (auto r = add_user_metadata_headers(map, *user_metadata); !r) return std::unexpected(r.error());
    }
    if (sse) map.add_multimap(sse->headers());
    add_tagging_header(map, tags);
    add_object_lock_headers(map, retention, legal_hold);
    map.add_unless_present("Content-Type", content_type.value_or("application/octet-stream"));
    return map;
}

// ---- single requests --------------------------------------------------------------------------

std::expected<S3Request, ValidationErr> CreateMultipartUpload::to_s3request() && {
    auto headers = into_headers_put_object(std::move(extra_headers), std::move(user_metadata), sse, std::move(tags),
                                           retention, legal_hold, std::move(content_type));
    if (!headers) return std::unexpected(headers.error());
    // Names the algorithm alone; the checksum values travel with the parts.
    if (checksum_algorithm) headers->add("X-Amz-Checksum-Algorithm", std::string(utils::checksum_algorithm_name(*checksum_algorithm)));
    if (storage_class) headers->add("X-Amz-Storage-Class", *storage_class);
    Multimap query = utils::insert(std::move(extra_query_params), "uploads");
    return std::move(*this).request(types::Method::POST, std::move(query), std::move(*headers));
}

// Serves both as one part of a multipart upload and, with neither id nor number set, as a
// whole-object PUT. That is why both fields are optional and are checked when present: an empty id
// or part number 0 is refused.
std::expected<S3Request, ValidationErr> UploadPart::to_s3request() && {
    if (upload_id && upload_id->empty())
        return std::unexpected(ValidationErr::with_text(K::InvalidUploadId, "upload ID cannot be empty"));
    if (part_number && (*part_number < 1 || *part_number > MAX_MULTIPART_COUNT))
        return std::unexpected(ValidationErr::with_text(K::InvalidPartNumber, "part number must be between 1 and 10000"));
    auto headers = into_headers_put_object(std::move(extra_headers), std::move(user_metadata), sse, std::move(tags),
                                           retention, legal_hold, std::move(content_type));
    if (!headers) return std::unexpected(headers.error());
    // Without a trailer the checksum has to be in a header, so it is worked out over the whole
    // data before sending. With use_trailing_checksum it is left to the sending step, which learns
    // of it through trailing_checksum below.
    if (checksum_algorithm && !use_trailing_checksum) {
        aws_chunked::StreamingHasher h(*checksum_algorithm);
        if (data)
            for (const auto& b : *data) h.update(b.span());
        headers->add("X-Amz-Checksum-Algorithm", std::string(utils::checksum_algorithm_name(*checksum_algorithm)));
        headers->add(utils::checksum_header_name(*checksum_algorithm), std::move(h).finalize());
    }
    if (storage_class) headers->add("X-Amz-Storage-Class", *storage_class);
    Multimap query = or_empty(std::move(extra_query_params));
    if (upload_id) query.add("uploadId", *upload_id);
    if (part_number) query.add("partNumber", std::to_string(*part_number));
    // The client skips the trailing checksum when the body is null, so missing data is replaced by
    // an empty body.
    if (!data) data = std::make_shared<const SegmentedBytes>();
    // Both settings are read before request() consumes the builder, and are set on the finished
    // request afterwards.
    auto trailing = use_trailing_checksum ? checksum_algorithm : std::nullopt;
    const bool signed_streaming = use_signed_streaming;
    auto r = std::move(*this).request(types::Method::PUT, std::move(query), std::move(*headers), std::move(data));
    r.trailing_checksum = trailing;
    r.use_signed_streaming = signed_streaming;
    return r;
}

namespace {

// Entity tags come from the store; escaping keeps a stray "<" or "&" from breaking the document.
void append_xml_text(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out.push_back(c);
        }
    }
}

}  // namespace

std::string complete_multipart_document(const std::vector<PartInfo>& parts) {
    std::string doc;
    doc.reserve(parts.size() * 200 + 100);
    doc += "<CompleteMultipartUpload>";
    for (const auto& p : parts) {
        doc += "<Part><PartNumber>";
        doc += std::to_string(p.number);
        doc += "</PartNumber><ETag>";
        append_xml_text(doc, p.etag.as_str());
        doc += "</ETag>";
        if (p.checksum) {
            auto name = utils::checksum_algorithm_name(p.checksum->first);
            doc += fmt::format("<Checksum{}>", name);
            append_xml_text(doc, p.checksum->second);
            doc += fmt::format("</Checksum{}>", name);
        }
        doc += "</Part>";
    }
    doc += "</CompleteMultipartUpload>";
    return doc;
}

std::expected<S3Request, ValidationErr> CompleteMultipartUpload::to_s3request() && {
    if (upload_id.is_empty())
        return std::unexpected(ValidationErr::with_text(K::InvalidUploadId, "upload ID cannot be empty"));
    if (parts.empty()) return std::unexpected(ValidationErr::with_text(K::EmptyParts, "parts cannot be empty"));
    std::string doc = complete_multipart_document(parts);
    Multimap headers = or_empty(std::move(extra_headers));
    headers.add_unless_present("Content-Type", "application/xml");
    // The digest covers the exact bytes sent, so doc must not change between here and its move
    // into the body.
    headers.add("Content-MD5", orvek_base::checksums::base64_encode(orvek_base::checksums::md5(orvek_base::as_bytes(doc))));
    if (checksum_algorithm) headers.add("X-Amz-Checksum-Algorithm", std::string(utils::checksum_algorithm_name(*checksum_algorithm)));
    add_conditional_etag_headers(headers, match_etag, not_match_etag);
    if (user_metadata) {
        if (auto r = add_user_metadata_headers(headers, *user_metadata); !r) return std::unexpected(r.error());
    }
    add_tagging_header(headers, tags);
    Multimap query = or_empty(std::move(extra_query_params));
    query.add("uploadId", upload_id.as_str());
    auto body = std::make_shared<const SegmentedBytes>(SegmentedBytes::from(orvek_base::Bytes::from_string(std::move(doc))));
    auto r = std::move(*this).request(types::Method::POST, std::move(query), std::move(headers), std::move(body));
    // S3 can answer a completion with status 200 and still put an Error document in the body. This
    // flag makes the client read the body and turn such an answer into an error.
    r.expect_200_ok_with_error = true;
    return r;
}

std::expected<S3Request, ValidationErr> AbortMultipartUpload::to_s3request() && {
    // Without an id the request would be a plain DELETE of the object.
    if (upload_id.is_empty())
        return std::unexpected(ValidationErr::with_text(K::InvalidUploadId, "upload ID cannot be empty"));
    Multimap query = or_empty(std::move(extra_query_params));
    query.add("uploadId", upload_id.as_str());
    return std::move(*this).request(types::Method::DELETE, std::move(query), or_empty(std::move(extra_headers)));
}

// ---- part arithmetic --------------------------------------------------------------------------

namespace {
// Rounds up, and caps at 65535 because casting a larger double to 16 bits is undefined. For
// example, 11 bytes in parts of 5 gives ceil(2.2) = 3. part_size must not be 0, which
// calc_part_info sees to.
std::uint16_t count_parts(std::uint64_t object_size, std::uint64_t part_size) {
    double c = std::ceil(static_cast<double>(object_size) / static_cast<double>(part_size));
    return c >= 65535.0 ? std::uint16_t(65535) : static_cast<std::uint16_t>(c);
}
}  // namespace

// Settles part size and part count. Limits are checked first. Then a missing object size yields
// the given part size with no count, a missing part size is chosen here, and if both are given the
// count must fit. With neither there is nothing to plan by, which is an error.
std::expected<std::pair<std::uint64_t, std::optional<std::uint16_t>>, ValidationErr> calc_part_info(Size object_size,
                                                                                                   Size part_size) {
    using Result = std::pair<std::uint64_t, std::optional<std::uint16_t>>;
    auto ps = part_size.value();
    auto os = object_size.value();
    if (ps && *ps < MIN_PART_SIZE) return std::unexpected(ValidationErr::with_number(K::InvalidMinPartSize, *ps));
    if (ps && *ps > MAX_PART_SIZE) return std::unexpected(ValidationErr::with_number(K::InvalidMaxPartSize, *ps));
    if (os && *os > MAX_OBJECT_SIZE) return std::unexpected(ValidationErr::with_number(K::InvalidObjectSize, *os));
    if (!os && !ps) return std::unexpected(ValidationErr::missing_part_size());
    if (!os) return Result(*ps, std::nullopt);
    if (!ps) {
        std::uint64_t size = DEFAULT_PART_SIZE;
        // Beyond what the default size can cover in MAX_MULTIPART_COUNT parts, the part size
        // grows: the bytes per part are rounded up to a multiple of MIN_PART_SIZE. If per_part is
        // 3.2 times MIN_PART_SIZE, blocks is 4 and the size is 4 * MIN_PART_SIZE.
        if (*os > DEFAULT_PART_SIZE * MAX_MULTIPART_COUNT) {
            double per_part = std::ceil(static_cast<double>(*os) / MAX_MULTIPART_COUNT);
            double blocks = std::ceil(static_cast<double>(static_cast<std::uint64_t>(per_part)) / MIN_PART_SIZE);
            size = static_cast<std::uint64_t>(blocks) * MIN_PART_SIZE;
        }
        // An object smaller than the part size becomes one part of its own length. For an empty
        // object that length is 0, which must return before count_parts would divide by it.
        if (size > *os) size = *os;
        if (size == 0) return Result(0, std::uint16_t(1));
        return Result(size, count_parts(*os, size));
    }
    // A part size too small for the object gives too many parts and is refused. A zero-byte object
    // with an explicit part size gives a count of 0 and is refused as well.
    std::uint16_t count = count_parts(*os, *ps);
    if (count < 1 || count > MAX_MULTIPART_COUNT)
        return std::unexpected(ValidationErr::invalid_part_count(*os, *ps, MAX_MULTIPART_COUNT));
    return Result(*ps, count);
}

// ---- the whole-object upload ------------------------------------------------------------------

UploadPart PutObjectContent::part_request(client::Body data) const {
    // Copies the settings and leaves the originals in place, because send_mpu calls this for each
    // part. User metadata, storage class and the etag conditions are left out: a multipart upload
    // sends them with create or complete, and the single PUT adds them itself.
    UploadPart p(client, bucket, object);
    p.extra_headers = extra_headers;
    p.extra_query_params = extra_query_params;
    p.region = region;
    p.sse = sse;
    p.tags = tags;
    p.retention = retention;
    p.legal_hold = legal_hold;
    p.data = std::move(data);
    p.content_type = content_type;
    p.checksum_algorithm = checksum_algorithm;
    p.use_trailing_checksum = use_trailing_checksum;
    p.use_signed_streaming = use_signed_streaming;
    return p;
}

namespace {
client::Body shared_body(SegmentedBytes sb) { return std::make_shared<const SegmentedBytes>(std::move(sb)); }
Error drive_io(IoErr e) { return Error(error::IoError{std::move(e)}); }
}  // namespace

asio::awaitable<std::expected<S3Response1WithSize, Error>> PutObjectContent::run(PutObjectContent op) {
    // Tested first, so that no content is read or sent if the encryption settings demand TLS and
    // the client lacks it.
    if (sse_needs_tls(op.client, op.sse)) co_return std::unexpected(Error(ValidationErr::sse_tls_required(std::nullopt)));
    ObjectContent content = std::exchange(op.input_content, ObjectContent{});
    auto stream = co_await ObjectContent::to_content_stream(std::move(content));
    if (!stream) co_return std::unexpected(drive_io(std::move(stream.error())));
    op.content_stream = std::move(*stream);
    const Size object_size = op.content_stream.size();
    auto info = calc_part_info(object_size, op.part_size);
    if (!info) co_return std::unexpected(Error(info.error()));
    const auto [part_size, count] = *info;
    op.part_size = Size::known(part_size);
    op.part_count = count;

    auto first = co_await op.content_stream.read_upto(part_size);
    if (!first) co_return std::unexpected(drive_io(std::move(first.error())));
    const std::uint64_t first_len = first->len();

    // The whole object is in hand if a stream of unknown size ended before filling a part, or if
    // the plan has one part. An unknown-size stream that fills the first part exactly goes the
    // multipart way, since more may follow.
    if ((object_size.is_unknown() && first_len < part_size) || count == std::optional<std::uint16_t>(1)) {
        if (auto announced = object_size.value()) {
            // A stream that does not hold what was announced must not become a short or cut
            // object that looks complete.
            if (first_len < *announced)
                co_return std::unexpected(Error(ValidationErr::insufficient_data(*announced, first_len)));
            if (first_len > *announced)
                co_return std::unexpected(Error(ValidationErr::with_number(K::TooMuchData, *announced)));
            // When part_size equals the announced size, the first read stops there and cannot show
            // surplus data. One more byte is asked for to find out.
            auto more = co_await op.content_stream.read_upto(1);
            if (!more) co_return std::unexpected(drive_io(std::move(more.error())));
            if (more->len() > 0) co_return std::unexpected(Error(ValidationErr::with_number(K::TooMuchData, *announced)));
        }
        // No upload id or part number is set, so this goes out as a plain PUT of the object.
        UploadPart inner = op.part_request(shared_body(std::move(*first)));
        Multimap headers = or_empty(std::move(inner.extra_headers));
        add_conditional_etag_headers(headers, op.match_etag, op.not_match_etag);
        inner.extra_headers = std::move(headers);
        inner.user_metadata = op.user_metadata;
        inner.storage_class = op.storage_class;
        auto put = PutObject(std::move(inner)).send();
        auto sent = co_await std::move(put);
        if (!sent) co_return std::unexpected(std::move(sent.error()));
        co_return S3Response1WithSize(std::move(*sent), first_len);
    }
    // Here a known size means at least two parts, so the first must be full. Failing now avoids
    // opening an upload that would have to be aborted.
    if (object_size.value() && first_len < part_size)
        co_return std::unexpected(Error(ValidationErr::insufficient_data(*object_size.value(), first_len)));

    // Metadata, tags, lock settings and storage class are given when the upload is created. The
    // etag conditions wait for the completion request, which is the one that brings the object
    // into being.
    CreateMultipartUpload create(op.client, op.bucket, op.object);
    create.extra_headers = op.extra_headers;
    create.extra_query_params = op.extra_query_params;
    create.region = op.region;
    create.user_metadata = op.user_metadata;
    create.sse = op.sse;
    create.tags = op.tags;
    create.retention = op.retention;
    create.legal_hold = op.legal_hold;
    create.content_type = op.content_type;
    create.checksum_algorithm = op.checksum_algorithm;
    create.storage_class = op.storage_class;
    auto created = co_await std::move(create).send();
    if (!created) co_return std::unexpected(std::move(created.error()));
    auto upload_id = created->upload_id();
    if (!upload_id) co_return std::unexpected(Error(upload_id.error()));

    auto result = co_await op.send_mpu(part_size, *upload_id, object_size, std::move(*first));
    // An upload left open would keep its parts in the store. The outcome of the abort is ignored,
    // so the caller gets the error that led to it.
    if (!result) {
        auto abort = AbortMultipartUpload(op.client, op.bucket, op.object, *upload_id).send();
        (void)co_await std::move(abort);
    }
    co_return result;
}

asio::awaitable<std::expected<S3Response1WithSize, Error>> PutObjectContent::send_mpu(std::uint64_t part_size,
                                                                                     UploadId upload_id,
                                                                                     Size object_size,
                                                                                     SegmentedBytes first_part) {
    std::vector<PartInfo> parts;
    if (part_count) parts.reserve(*part_count);
    std::uint32_t number = 0;
    std::uint64_t read = 0;
    // Holds the part that run has already taken from the stream; the loop uses it up before
    // reading on.
    std::optional<SegmentedBytes> held(std::move(first_part));
    // Reads and sends until a short or empty read. 11 bytes with parts of 5 go as 5, 5 and 1, and
    // the short third part ends the loop; 10 bytes go as 5 and 5, and the empty third read ends
    // it.
    for (bool done = false; !done;) {
        SegmentedBytes bytes;
        if (held) {
            bytes = std::move(*held);
            held.reset();
        } else {
            auto next = co_await content_stream.read_upto(part_size);
            if (!next) co_return std::unexpected(drive_io(std::move(next.error())));
            bytes = std::move(*next);
        }
        ++number;
        const std::uint64_t n = bytes.len();
        read += n;
        // The test on number keeps the parts list from staying empty, which completion would
        // refuse.
        if (n == 0 && number > 1) break;
        // Without a planned count this is what limits the number of parts. With one, the size test
        // below does it: the planned parts cover the announced size, so a further non-empty part
        // exceeds it. Either way number fits the 16-bit cast.
        if (number > MAX_MULTIPART_COUNT && !part_count)
            co_return std::unexpected(Error(ValidationErr::too_many_parts(number, MAX_MULTIPART_COUNT)));
        if (object_size.value() && read > *object_size.value())
            co_return std::unexpected(Error(ValidationErr::with_number(K::TooMuchData, *object_size.value())));
        UploadPart p = part_request(shared_body(std::move(bytes)));
        p.upload_id = upload_id.as_str();
        p.part_number = static_cast<std::uint16_t>(number);
        auto sent = co_await std::move(p).send();
        if (!sent) co_return std::unexpected(std::move(sent.error()));
        std::optional<std::pair<ChecksumAlgorithm, std::string>> checksum;
        if (checksum_algorithm) {
            // The value comes from the store's answer and goes into the completion document. If
            // the answer has none, the part is listed without a checksum.
            if (auto v = sent->get_checksum(*checksum_algorithm)) checksum.emplace(*checksum_algorithm, std::move(*v));
        }
        auto etag = response::etag_from_headers(sent->headers);
        if (!etag) co_return std::unexpected(Error(etag.error()));
        parts.emplace_back(static_cast<std::uint16_t>(number), std::move(*etag), n, std::move(checksum));
        if (n < part_size) done = true;
    }
    // A stream that ended early is caught here, before completion, so no cut object appears.
    // Returning the error makes run abort the upload.
    std::uint64_t size = 0;
    for (const auto& p : parts) size += p.size;
    if (object_size.value() && *object_size.value() != size)
        co_return std::unexpected(Error(ValidationErr::insufficient_data(*object_size.value(), size)));
    CompleteMultipartUpload complete(client, bucket, object, std::move(upload_id), std::move(parts));
    complete.extra_headers = extra_headers;
    complete.extra_query_params = extra_query_params;
    complete.region = region;
    complete.checksum_algorithm = checksum_algorithm;
    complete.match_etag = match_etag;
    complete.not_match_etag = not_match_etag;
    auto done = co_await std::move(complete).send();
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return S3Response1WithSize(std::move(*done), size);
}

}  // namespace zelto::s3::builders
