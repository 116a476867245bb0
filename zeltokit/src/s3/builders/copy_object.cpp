/*
 * Builds and runs server-side copies: a plain copy in one request, or an object composed part by
 * part from one or more sources. CopyObject::run() looks at the source with a HEAD request and
 * hands over to ComposeObject when a range is asked for or the object is too large for one
 * request. ComposeObject measures its sources, then creates a multipart upload, copies the parts
 * in order and completes it, aborting the upload if a step fails after that. Going the other way,
 * a compose of one whole source that fits in a single part becomes a plain copy. Measuring must
 * come first, because it stores the headers and sizes in each source that the part loop reads.
 */
#include "zelto/s3/builders/copy_object.hpp"

#include "orvek_base/text.hpp"

namespace zelto::s3::builders {

using K = ValidationErr::Kind;
using response::S3Response2;
using utils::Directive;

// Gives, for example, /bucket/dir/a.txt?versionId=v1. The key and the version are encoded
// separately, so a '?' within a key cannot be taken for the start of the version.
std::string copy_source_value(const BucketName& bucket, const ObjectKey& key,
                              const std::optional<types::VersionId>& version) {
    std::string v = "/" + bucket.as_str() + "/" + utils::urlencode_object_key(key.as_str());
    if (version) v += "?versionId=" + utils::url_encode(version->as_str());
    return v;
}

namespace {

std::optional<std::string> version_text(const CopySource& s) {
    if (!s.version_id) return std::nullopt;
    return s.version_id->as_str();
}

// Both ends are inclusive, as in HTTP: the first 5 bytes are bytes=0-4. Callers therefore subtract
// 1 from offset plus length.
std::string range_value(std::uint64_t first, std::uint64_t last) { return fmt::format("bytes={}-{}", first, last); }

}  // namespace

StatObject CopySource::stat_request(const client::S3Client& c) const {
    StatObject stat(c, bucket, object);
    stat.extra_headers = extra_headers;
    stat.extra_query_params = extra_query_params;
    stat.region = region;
    stat.version_id = version_id;
    // The HEAD request carries the same four conditions as the copy, so a source that fails them
    // is noticed before any copying starts.
    stat.match_etag = match_etag;
    stat.not_match_etag = not_match_etag;
    stat.modified_since = modified_since;
    stat.unmodified_since = unmodified_since;
    return stat;
}

// The prefixed names make the store test the conditions against the source object rather than the
// destination.
void CopySource::add_conditions(Multimap& h) const {
    if (match_etag) h.add("X-Amz-Copy-Source-If-Match", utils::quote_etag(*match_etag));
    if (not_match_etag) h.add("X-Amz-Copy-Source-If-None-Match", utils::quote_etag(*not_match_etag));
    if (modified_since) h.add("X-Amz-Copy-Source-If-Modified-Since", utils::to_http_header_value(*modified_since));
    if (unmodified_since) h.add("X-Amz-Copy-Source-If-Unmodified-Since", utils::to_http_header_value(*unmodified_since));
}

void DestinationOptions::add_destination_headers(Multimap& h) const {
    if (user_metadata) h.add_multimap(*user_metadata);
    if (sse) h.add_multimap(sse->headers());
    add_tagging_header(h, tags);
    add_object_lock_headers(h, retention, legal_hold);
}

// ---- ComposeSource --------------------------------------------------------------------------

std::expected<void, ValidationErr> ComposeSource::build_headers(std::uint64_t size, const std::string& etag) {
    // An offset equal to the size is refused too, as no byte would be left to copy; an empty
    // object therefore admits no offset at all.
    if (offset && *offset >= size)
        return std::unexpected(ValidationErr::compose_source(K::InvalidComposeSourceOffset, bucket.as_str(),
                                                             object.as_str(), version_text(*this), *offset, size));
    if (length) {
        if (*length > size)
            return std::unexpected(ValidationErr::compose_source(K::InvalidComposeSourceLength, bucket.as_str(),
                                                                 object.as_str(), version_text(*this), *length, size));
        // Each value can be valid alone while the sum is not: with size 100, offset 60 and length
        // 50 the end is 110. The tests above have already held both terms to at most size.
        std::uint64_t end = offset.value_or(0) + *length;
        if (end > size)
            return std::unexpected(ValidationErr::compose_source(K::InvalidComposeSourceSize, bucket.as_str(),
                                                                 object.as_str(), version_text(*this), end, size));
    }
    object_size = size;
    Multimap h;
    h.add("X-Amz-Copy-Source", copy_source_value(bucket, object, version_id));
    add_conditions(h);
    if (ssec) h.add_multimap(ssec->copy_headers);
    // Pins every part to the version that was measured.
    if (!h.contains("X-Amz-Copy-Source-If-Match")) h.add("X-Amz-Copy-Source-If-Match", utils::quote_etag(etag));
    // Stored only after all checks have passed, for the part loop to use as the base of each
    // part's headers.
    headers = std::move(h);
    return {};
}

// Valid only after build_headers() has set object_size; the subtraction relies on its check that
// offset is below the size. With size 100 and offset 30 it gives 70, and a given length takes
// precedence.
std::uint64_t ComposeSource::copy_size() const {
    std::uint64_t size = object_size.value_or(0);
    if (length) return *length;
    if (offset) return size - *offset;
    return size;
}

// ---- the two request builders ------------------------------------------------------------------

std::expected<S3Request, ValidationErr> CopyObjectInternal::to_s3request() && {
    // Customer keys travel in request headers, so the request is refused before it is built unless
    // the connection uses TLS. The source's key counts as much as the destination's.
    if (sse_needs_tls(client, sse) || (source.ssec && !client.is_secure()))
        return std::unexpected(ValidationErr::sse_tls_required(std::nullopt));
    Multimap h = or_empty(std::move(headers));
    if (extra_headers) h.add_multimap(std::move(*extra_headers));
    add_destination_headers(h);
    if (metadata_directive) h.add("X-Amz-Metadata-Directive", std::string(utils::to_string(*metadata_directive)));
    if (tagging_directive) h.add("X-Amz-Tagging-Directive", std::string(utils::to_string(*tagging_directive)));
    h.add("X-Amz-Copy-Source", copy_source_value(source.bucket, source.object, source.version_id));
    // An offset of 10 with length 5 gives bytes=10-14; a length alone starts at 0; an offset alone
    // leaves the end open.
    if (source.length) {
        std::uint64_t start = source.offset.value_or(0);
        h.add("X-Amz-Copy-Source-Range", range_value(start, start + *source.length - 1));
    } else if (source.offset) {
        h.add("X-Amz-Copy-Source-Range", fmt::format("bytes={}-", *source.offset));
    }
    source.add_conditions(h);
    if (source.ssec) h.add_multimap(source.ssec->copy_headers);
    if (checksum_algorithm) h.add("X-Amz-Checksum-Algorithm", std::string(utils::checksum_algorithm_name(*checksum_algorithm)));
    // Called last, after the headers and query have been moved out of this object, and what
    // remains is consumed by the call.
    auto r = std::move(*this).request(types::Method::PUT, or_empty(std::move(extra_query_params)), std::move(h));
    // A copy can fail after the store has answered 200.
    r.expect_200_ok_with_error = true;
    return r;
}

std::expected<S3Request, ValidationErr> UploadPartCopy::to_s3request() && {
    if (upload_id.is_empty())
        return std::unexpected(ValidationErr::with_text(K::InvalidUploadId, "upload ID cannot be empty"));
    if (part_number < 1 || part_number > MAX_MULTIPART_COUNT)
        return std::unexpected(ValidationErr::with_text(K::InvalidPartNumber, "part number must be between 1 and 10000"));
    Multimap h = or_empty(std::move(extra_headers));
    h.add_multimap(std::move(headers));
    if (checksum_algorithm) h.add("X-Amz-Checksum-Algorithm", std::string(utils::checksum_algorithm_name(*checksum_algorithm)));
    Multimap query = or_empty(std::move(extra_query_params));
    query.add("partNumber", std::to_string(part_number));
    query.add("uploadId", upload_id.as_str());
    auto r = std::move(*this).request(types::Method::PUT, std::move(query), std::move(h));
    // As with a whole copy, an answer of 200 may still carry an error in its body.
    r.expect_200_ok_with_error = true;
    return r;
}

// ---- compose ----------------------------------------------------------------------------------

asio::awaitable<std::expected<std::uint16_t, Error>> calculate_part_count(client::S3Client client,
                                                                         std::vector<ComposeSource>* sources,
                                                                         std::optional<std::uint64_t> part_size) {
    if (part_size && *part_size < MIN_PART_SIZE)
        co_return std::unexpected(Error(ValidationErr::with_number(K::InvalidMinPartSize, *part_size)));
    if (part_size && *part_size > MAX_PART_SIZE)
        co_return std::unexpected(Error(ValidationErr::with_number(K::InvalidMaxPartSize, *part_size)));
    // run_internal() uses the same default, and must do so for its ranges to come to the number of
    // parts counted here.
    const std::uint64_t psize = part_size.value_or(MAX_PART_SIZE);
    const std::size_t n = sources->size();
    std::uint64_t object_size = 0;
    std::uint64_t count = 0;
    for (std::size_t i = 1; i <= n; ++i) {
        ComposeSource& s = (*sources)[i - 1];
        if (s.ssec && !client.is_secure()) co_return std::unexpected(Error(ValidationErr::sse_tls_required(std::nullopt)));
        auto stat = s.stat_request(client).send();
        auto head = co_await std::move(stat);
        if (!head) co_return std::unexpected(std::move(head.error()));
        auto size = head->size();
        if (!size) co_return std::unexpected(Error(size.error()));
        auto etag = response::etag_from_headers(head->headers);
        if (!etag) co_return std::unexpected(Error(etag.error()));
        if (auto r = s.build_headers(*size, etag->as_str()); !r) co_return std::unexpected(Error(r.error()));
        const std::uint64_t copied = s.copy_size();
        // S3 lets only the final part of an upload be below the minimum size, so just the last
        // source may be small or end in a small piece.
        const bool last_or_lone = n == 1 || i == n;
        if (copied < MIN_PART_SIZE && !last_or_lone)
            co_return std::unexpected(Error(ValidationErr::compose_source(K::InvalidComposeSourcePartSize, s.bucket.as_str(),
                                                                          s.object.as_str(), version_text(s), copied,
                                                                          MIN_PART_SIZE)));
        object_size += copied;
        if (object_size > MAX_OBJECT_SIZE)
            co_return std::unexpected(Error(ValidationErr::with_number(K::InvalidObjectSize, object_size)));
        std::uint64_t parts = 1;
        // With psize 10, copying 25 bytes takes 25/10 = 2 full parts and a last one of 5, so 3 in
        // all. For 20 bytes the remainder is 0, which means the last part is a full one and no
        // extra part is added.
        if (copied > psize) {
            parts = copied / psize;
            std::uint64_t last = copied % psize;
            if (last == 0) {
                last = psize;
            } else {
                ++parts;
            }
            // A source can be large enough as a whole and still leave a short tail, which would
            // sit in the middle of the upload if another source follows.
            if (last < MIN_PART_SIZE && !last_or_lone)
                co_return std::unexpected(Error(ValidationErr::compose_source(K::InvalidComposeSourceMultipart,
                                                                              s.bucket.as_str(), s.object.as_str(),
                                                                              version_text(s), copied, MIN_PART_SIZE)));
        }
        count += parts;
        if (count > MAX_MULTIPART_COUNT)
            co_return std::unexpected(Error(ValidationErr::with_number(K::InvalidMultipartCount, MAX_MULTIPART_COUNT)));
    }
    // The limit tested in the loop keeps the count well inside 16 bits.
    co_return static_cast<std::uint16_t>(count);
}

namespace {

using ComposeOutcome = std::pair<std::expected<S3Response2, Error>, std::optional<UploadId>>;

// The upload ID says whether there is something to clean up: failures before the upload exists
// leave it out, later ones pass it so that run() can abort.
ComposeOutcome failed(Error e, std::optional<UploadId> id = std::nullopt) {
    return ComposeOutcome(std::unexpected(std::move(e)), std::move(id));
}

}  // namespace

asio::awaitable<ComposeOutcome> ComposeObject::run_internal(ComposeObject op) {
    auto counting = calculate_part_count(op.client, &op.sources, op.part_size);
    auto count = co_await std::move(counting);
    if (!count) co_return failed(std::move(count.error()));
    const std::uint64_t psize = op.part_size.value_or(MAX_PART_SIZE);

    // The count of 1 means the source is no larger than one part, so CopyObject, which composes
    // only for a range or a larger object, does not send it back here.
    if (*count == 1 && !op.sources.front().offset && !op.sources.front().length) {
        // One whole source: a plain copy of that very object version.
        const ComposeSource& first = op.sources.front();
        CopySource src(first.bucket, first.object);
        src.version_id = first.version_id;
        src.ssec = first.ssec;
        src.match_etag = first.match_etag;
        src.not_match_etag = first.not_match_etag;
        src.modified_since = first.modified_since;
        src.unmodified_since = first.unmodified_since;
        CopyObject copy(op.client, op.bucket, op.object, std::move(src));
        copy.extra_headers = std::move(op.extra_headers);
        copy.extra_query_params = std::move(op.extra_query_params);
        copy.region = op.region;
        // Moves only the shared base part, which holds the options that both operations describe
        // the destination with.
        static_cast<DestinationOptions&>(copy) = std::move(static_cast<DestinationOptions&>(op));
        auto r = co_await std::move(copy).send();
        co_return ComposeOutcome(std::move(r), std::nullopt);
    }

    Multimap dest;
    if (op.extra_headers) dest.add_multimap(*op.extra_headers);
    if (op.headers) dest.add_multimap(*op.headers);
    // Metadata, tags, encryption and lock settings belong to the new object, so they are sent
    // once, when the upload is created, and not with the parts.
    op.add_destination_headers(dest);

    CreateMultipartUpload create(op.client, op.bucket, op.object);
    create.extra_query_params = op.extra_query_params;
    create.region = op.region;
    create.extra_headers = std::move(dest);
    create.checksum_algorithm = op.checksum_algorithm;
    auto created = co_await std::move(create).send();
    if (!created) co_return failed(std::move(created.error()));
    auto id = created->upload_id();
    // Without an ID the upload cannot be named in an abort, so none is passed on.
    if (!id) co_return failed(Error(id.error()));
    const UploadId upload_id = *id;

    Multimap sse_headers;
    // The store does not keep a customer's key, so it has to come with each part; other kinds of
    // encryption are settled when the upload is created.
    if (op.sse && op.sse->is_customer_key()) sse_headers = op.sse->headers();

    std::vector<PartInfo> parts;
    // Runs on across all sources, because the part numbers decide the order of the bytes in the
    // finished object.
    std::uint16_t number = 0;
    for (const ComposeSource& s : op.sources) {
        const std::uint64_t size = s.copy_size();
        const std::uint64_t start = s.offset.value_or(0);
        // Holds the copy source, its conditions and the ETag pin that build_headers() prepared.
        Multimap base = s.headers.value_or(Multimap{});
        base.add_multimap(sse_headers);
        // An empty entry stands for the whole source and leads to a request without a range
        // header.
        std::vector<std::optional<std::pair<std::uint64_t, std::uint64_t>>> ranges;
        if (size <= psize) {
            if (s.length) ranges.emplace_back(std::pair(start, start + *s.length - 1));
            else if (s.offset) ranges.emplace_back(std::pair(start, start + size - 1));
            else ranges.emplace_back(std::nullopt);
        } else {
            // Cuts the source into steps of psize. An offset of 100 with 25 bytes to copy and
            // psize 10 gives 100-109, 110-119 and 120-124; the minimum shortens the last piece.
            for (std::uint64_t off = start; off < start + size; off += psize) {
                std::uint64_t len = std::min(psize, start + size - off);
                ranges.emplace_back(std::pair(off, off + len - 1));
            }
        }
        for (const auto& range : ranges) {
            ++number;
            UploadPartCopy part(op.client, op.bucket, op.object, upload_id);
            part.region = op.region;
            part.part_number = number;
            // Copied for each part, so that the range added next does not pile up in base.
            part.headers = base;
            if (range) part.headers.add("X-Amz-Copy-Source-Range", range_value(range->first, range->second));
            part.checksum_algorithm = op.checksum_algorithm;
            auto sent = co_await std::move(part).send();
            if (!sent) co_return failed(std::move(sent.error()), upload_id);
            auto etag = sent->etag();
            if (!etag) co_return failed(Error(etag.error()), upload_id);
            std::optional<std::pair<ChecksumAlgorithm, std::string>> checksum;
            if (op.checksum_algorithm) {
                // A missing checksum in the answer is no error; the part is then listed without
                // one.
                if (auto v = sent->get_checksum(*op.checksum_algorithm)) checksum.emplace(*op.checksum_algorithm, *v);
            }
            // The range includes both ends, hence the 1: 100-109 is 10 bytes.
            const std::uint64_t part_len = range ? range->second - range->first + 1 : size;
            parts.emplace_back(number, std::move(*etag), part_len, std::move(checksum));
        }
    }

    CompleteMultipartUpload complete(op.client, op.bucket, op.object, upload_id, std::move(parts));
    complete.region = op.region;
    auto done = co_await std::move(complete).send();
    if (!done) co_return failed(std::move(done.error()), upload_id);
    S3Response2 r{response::BasicResponse{std::move(done->request), std::move(done->headers), std::move(done->body)}};
    co_return ComposeOutcome(std::move(r), upload_id);
}

asio::awaitable<std::expected<S3Response2, Error>> ComposeObject::run(ComposeObject op) {
    if (sse_needs_tls(op.client, op.sse)) co_return std::unexpected(Error(ValidationErr::sse_tls_required(std::nullopt)));
    // Client, bucket and object are copied before op is moved away, since the abort below needs
    // them.
    client::S3Client c = op.client;
    BucketName bucket = op.bucket;
    ObjectKey object = op.object;
    auto composing = run_internal(std::move(op));
    auto [result, upload_id] = co_await std::move(composing);
    // A finished upload also returns its ID, so success is tested first; a failure without an ID
    // has nothing to abort.
    if (result || !upload_id) co_return std::move(result);
    auto aborting = AbortMultipartUpload(c, bucket, object, *upload_id).send();
    auto aborted = co_await std::move(aborting);
    // If the abort fails as well, the caller gets that error rather than the one that stopped the
    // compose.
    if (!aborted) co_return std::unexpected(std::move(aborted.error()));
    co_return std::move(result);
}

// ---- copy -------------------------------------------------------------------------------------

namespace {

// The user metadata of a HEAD answer, as lower-case header names.
Multimap user_metadata_of(const Multimap& headers) {
    Multimap m;
    for (const auto& [k, vs] : headers) {
        // Header names may arrive in any case, so the prefix is compared, and the name stored, in
        // lower case. A name with several values keeps them all.
        std::string name = orvek_base::text::to_lower_ascii(k);
        if (!name.starts_with("x-amz-meta-")) continue;
        for (const auto& v : vs) m.add(name, v);
    }
    return m;
}

}  // namespace

asio::awaitable<std::expected<S3Response2, Error>> CopyObject::run(CopyObject op) {
    if (sse_needs_tls(op.client, op.sse) || (op.source.ssec && !op.client.is_secure()))
        co_return std::unexpected(Error(ValidationErr::sse_tls_required(std::nullopt)));
    // Turned into an ordinary header and then cleared, so the steps below deal with it only as
    // part of the headers.
    if (op.storage_class) {
        Multimap h = or_empty(std::move(op.headers));
        h.add("X-Amz-Storage-Class", *op.storage_class);
        op.headers = std::move(h);
        op.storage_class.reset();
    }
    auto stat = op.source.stat_request(op.client).send();
    auto head = co_await std::move(stat);
    if (!head) co_return std::unexpected(std::move(head.error()));

    // A range calls for the multipart way, as S3 takes a source range only when copying parts. The
    // size matters only without one, and an object of exactly MAX_PART_SIZE still goes in a single
    // request.
    bool compose = op.source.offset || op.source.length;
    if (!compose) {
        auto size = head->size();
        if (!size) co_return std::unexpected(Error(size.error()));
        compose = *size > MAX_PART_SIZE;
    }

    if (compose) {
        // A multipart upload creates a new object and takes nothing over from its sources, so the
        // store cannot carry out a COPY directive on this path. The same goes for tags below.
        if (op.metadata_directive == Directive::Copy)
            co_return std::unexpected(Error(ValidationErr::with_text(
                K::InvalidCopyDirective, "COPY metadata directive is not applicable to source object size greater than 5 GiB")));
        if (op.tagging_directive == Directive::Copy)
            co_return std::unexpected(Error(ValidationErr::with_text(
                K::InvalidCopyDirective, "COPY tagging directive is not applicable to source object size greater than 5 GiB")));
        // With no directive S3 ignores metadata sent along with a copy, so the source's metadata
        // replaces whatever the caller set. With REPLACE this block is skipped and the caller's
        // metadata stands.
        if (!op.metadata_directive) {
            // Without a directive a copy keeps the source's metadata, whichever road it takes.
            op.user_metadata = user_metadata_of(head->headers);
            if (auto ct = response::text_header(head->headers, "Content-Type")) {
                Multimap h = or_empty(std::move(op.headers));
                // A content type that the caller has set wins, in whatever case its name was
                // written.
                if (!h.get_ignore_case("Content-Type")) h.add("Content-Type", *ct);
                op.headers = std::move(h);
            }
        }
        ComposeSource src(std::move(op.source));
        std::vector<ComposeSource> sources;
        // One source is enough: the part loop divides it into ranges, and being the last source it
        // may end in a short part.
        sources.push_back(std::move(src));
        ComposeObject c(op.client, op.bucket, op.object, std::move(sources));
        c.extra_headers = std::move(op.extra_headers);
        c.extra_query_params = std::move(op.extra_query_params);
        c.region = std::move(op.region);
        static_cast<DestinationOptions&>(c) = std::move(static_cast<DestinationOptions&>(op));
        co_return co_await std::move(c).send();
    }

    CopyObjectInternal single(op.client, op.bucket, op.object, std::move(op.source));
    single.extra_headers = std::move(op.extra_headers);
    single.extra_query_params = std::move(op.extra_query_params);
    single.region = std::move(op.region);
    static_cast<DestinationOptions&>(single) = std::move(static_cast<DestinationOptions&>(op));
    single.metadata_directive = op.metadata_directive;
    single.tagging_directive = op.tagging_directive;
    single.checksum_algorithm = op.checksum_algorithm;
    co_return co_await std::move(single).send();
}

}  // namespace zelto::s3::builders
