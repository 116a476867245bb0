/*
 * Lists the objects or object versions of a bucket, page by page. Each dialect's to_s3request
 * gathers its own query parameters and leaves the rest to page_request. Paging sends such a
 * builder repeatedly, copying the position named by each page into the next request, and
 * Converting maps the pages to one common shape. ListObjects picks the dialect from its flags and
 * stacks Converting on Paging. Nothing is sent until a page is pulled.
 */
#include "zelto/s3/builders/list_objects.hpp"

namespace zelto::s3::builders {

using response::ListObjectsResponse;

// Adds the parameters shared by the three dialects. Delimiter and prefix are sent even when unset,
// as empty values, and max-keys falls back to 1000.
void add_common_list_objects_query_params(Multimap& query_params, std::optional<std::string> delimiter,
                                          bool disable_url_encoding, std::optional<MaxKeys> max_keys,
                                          std::optional<std::string> prefix) {
    query_params.add("delimiter", delimiter.value_or(std::string()));
    query_params.add("max-keys", std::to_string(max_keys ? max_keys->get() : 1000));
    query_params.add("prefix", prefix.value_or(std::string()));
    // Asks the server to URL-encode keys in its reply, since XML cannot carry every character a
    // key may contain.
    if (!disable_url_encoding) query_params.add("encoding-type", "url");
}

namespace {

// The request of one page: the common part, with the dialect's own query parameters.
std::expected<S3Request, ValidationErr> page_request(ListCommon&& c, Multimap query) {
    // Bucket name and page size are checked before any field is moved out of the common part.
    if (auto r = utils::check_bucket_name(c.bucket.as_str(), true); !r) return std::unexpected(r.error());
    auto mk = c.max_keys.validate();
    if (!mk) return std::unexpected(mk.error());
    Multimap q = or_empty(std::move(c.extra_query_params));
    q.add_multimap(std::move(query));
    add_common_list_objects_query_params(q, std::move(c.delimiter), c.disable_url_encoding, *mk, std::move(c.prefix));
    return S3RequestBuilder(std::move(c.client), types::Method::GET)
        .region(std::move(c.region))
        .bucket(std::move(c.bucket))
        .query_params(std::move(q))
        .headers(or_empty(std::move(c.extra_headers)))
        .build();
}

Error no_next_position() {
    return Error(ValidationErr::str_error("a truncated listing page names no position to continue from"));
}

// Sends one page per pull, moving the builder's position forward from each page, until a
// page is not truncated or a request fails.
template <typename Builder>
class Paging final : public zelto::http::Stream<std::expected<typename Builder::Response, Error>> {
public:
    using Page = typename Builder::Response;
    using Item = std::expected<Page, Error>;
    explicit Paging(Builder b) : args_(std::move(b)) {}

    // Pulls must not overlap: while a request is in flight args_ has been moved from, and it is
    // refilled only after the page arrives.
    asio::awaitable<std::optional<Item>> next() override {
        if (done_) co_return std::nullopt;
        if (stuck_) {
            // Another request without a position would start the listing over.
            done_ = true;
            co_return std::optional<Item>(std::unexpected(no_next_position()));
        }
        // Sending consumes the builder, so a copy is kept first to carry the filters and options
        // over to the next page.
        Builder next_args = args_;
        auto sending = std::move(args_).send();
        auto page = co_await std::move(sending);
        if (!page) {
            // After a failure args_ stays moved-from, so the stream must end here; the error is
            // its last item.
            done_ = true;
            co_return std::optional<Item>(std::unexpected(std::move(page.error())));
        }
        const bool has_position = advance(next_args, *page);
        args_ = std::move(next_args);
        // A truncated page with a position leaves both flags false and the next pull continues. A
        // truncated page without one is still delivered; the next pull then yields the error, and
        // the one after that the end. A page that is not truncated ends the stream at once.
        done_ = !page->is_truncated;
        stuck_ = page->is_truncated && !has_position;
        co_return std::optional<Item>(std::move(*page));
    }

private:
    static bool advance(ListObjectsV1& a, const response::ListObjectsV1Response& p) {
        // Assigned even when empty, so a marker from an earlier page can never be sent again.
        a.marker = p.next_marker;
        return a.marker.has_value();
    }
    static bool advance(ListObjectsV2& a, const response::ListObjectsV2Response& p) {
        a.continuation_token = p.next_continuation_token;
        return a.continuation_token.has_value();
    }
    static bool advance(ListObjectVersions& a, const response::ListObjectVersionsResponse& p) {
        a.key_marker = p.next_key_marker;
        a.version_id_marker = p.next_version_id_marker;
        // The key marker alone decides whether the listing can go on; the version marker only
        // refines the position within that key.
        return a.key_marker.has_value();
    }

    Builder args_;
    bool done_ = false;
    bool stuck_ = false;
};

// Turns each page of a dialect into the common shape.
template <typename Page>
class Converting final : public zelto::http::Stream<std::expected<ListObjectsResponse, Error>> {
public:
    explicit Converting(PageStream<Page> inner) : inner_(std::move(inner)) {}
    asio::awaitable<std::optional<std::expected<ListObjectsResponse, Error>>> next() override {
        auto item = co_await inner_->next();
        // End of stream and errors pass through unchanged; only a real page is converted.
        if (!item) co_return std::nullopt;
        if (!*item) co_return std::optional<std::expected<ListObjectsResponse, Error>>(std::unexpected(std::move(item->error())));
        co_return std::optional<std::expected<ListObjectsResponse, Error>>(ListObjectsResponse::from(std::move(**item)));
    }

private:
    PageStream<Page> inner_;
};

}  // namespace

std::expected<S3Request, ValidationErr> ListObjectsV1::to_s3request() && {
    Multimap q;
    if (marker) q.add("marker", *marker);
    // The dialect's own fields are already in q, because page_request sees only the ListCommon
    // base of this builder.
    return page_request(std::move(*this), std::move(q));
}

std::expected<S3Request, ValidationErr> ListObjectsV2::to_s3request() && {
    Multimap q;
    // Selects version 2 of the listing API; without it S3 answers in the version 1 format.
    q.add("list-type", "2");
    if (continuation_token) q.add("continuation-token", *continuation_token);
    if (fetch_owner) q.add("fetch-owner", "true");
    if (start_after) q.add("start-after", *start_after);
    if (include_user_metadata) q.add("metadata", "true");
    if (unsorted) q.add("unsorted", "true");
    return page_request(std::move(*this), std::move(q));
}

std::expected<S3Request, ValidationErr> ListObjectVersions::to_s3request() && {
    Multimap q;
    q.add("versions", "");
    if (key_marker) q.add("key-marker", *key_marker);
    if (version_id_marker) q.add("version-id-marker", *version_id_marker);
    if (include_user_metadata) q.add("metadata", "true");
    return page_request(std::move(*this), std::move(q));
}

PageStream<ListObjectsV1::Response> ListObjectsV1::to_stream() && { return std::make_unique<Paging<ListObjectsV1>>(std::move(*this)); }
PageStream<ListObjectsV2::Response> ListObjectsV2::to_stream() && { return std::make_unique<Paging<ListObjectsV2>>(std::move(*this)); }
PageStream<ListObjectVersions::Response> ListObjectVersions::to_stream() && {
    return std::make_unique<Paging<ListObjectVersions>>(std::move(*this));
}

PageStream<ListObjectsResponse> ListObjects::to_stream() && {
    // Moves only the base part out, so the dialect fields of this object, such as marker and
    // start_after, are still intact below.
    ListCommon common = static_cast<ListCommon&&>(*this);
    // Unless the listing is recursive or a delimiter was given, keys are grouped at "/". With
    // prefix "a/", the keys a/d and a/b/c come back as the object a/d and the common prefix a/b/.
    if (!common.delimiter && !recursive) common.delimiter = "/";
    // Tested first, so use_api_v1 takes precedence over include_versions.
    if (use_api_v1) {
        ListObjectsV1 v1(std::move(common));
        v1.marker = std::move(marker);
        return std::make_unique<Converting<ListObjectsV1::Response>>(std::move(v1).to_stream());
    }
    if (include_versions) {
        ListObjectVersions v(std::move(common));
        // The versions dialect has no start-after parameter, so start_after serves as the key
        // marker when no key_marker is set.
        v.key_marker = key_marker ? std::move(key_marker) : std::move(start_after);
        v.version_id_marker = std::move(version_id_marker);
        v.include_user_metadata = include_user_metadata;
        return std::make_unique<Converting<ListObjectVersions::Response>>(std::move(v).to_stream());
    }
    ListObjectsV2 v2(std::move(common));
    v2.start_after = std::move(start_after);
    v2.continuation_token = std::move(continuation_token);
    v2.fetch_owner = fetch_owner;
    v2.include_user_metadata = include_user_metadata;
    v2.unsorted = unsorted;
    return std::make_unique<Converting<ListObjectsV2::Response>>(std::move(v2).to_stream());
}

}  // namespace zelto::s3::builders
