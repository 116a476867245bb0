/*
 * Lists the objects under a set of bucket prefixes and serves them as a hydration stream. Each
 * stream takes its own copy of the client handle, bucket and prefixes, so it does not lean on the
 * source and starts again from the first prefix. A call to the stream drains the buffered page
 * first, then moves to the next prefix if the current one is finished, and otherwise fetches a
 * page with the saved token. A failed listing becomes one error item and ends that prefix, not the
 * stream.
 */
#include "orvek_fs/hydration/sources/prefix.hpp"

#include <deque>

#include "orvek_base/log.hpp"
#include "orvek_base/text.hpp"

namespace orvek_fs::hydration {

namespace oc = orvek_client::object_client;

namespace {

constexpr std::string_view kPrefixTarget = "orvek_fs::hydration::sources::prefix";
constexpr std::size_t kPageKeys = 1000;

// Lists the prefixes in turn; asks for the next page only once the current one is consumed.
class PrefixStream final : public HydrationStream {
public:
    PrefixStream(oc::SharedObjectClient client, std::string bucket, std::vector<std::string> prefixes)
        : client_(std::move(client)), bucket_(std::move(bucket)), prefixes_(std::move(prefixes)) {}

    boost::asio::awaitable<std::optional<HydrationItem>> next() override {
        for (;;) {
            if (!page_.empty()) {
                ObjectToHydrate o = std::move(page_.front());
                page_.pop_front();
                co_return HydrationItem(std::move(o));
            }
            if (prefix_done_) {
                ++index_;
                prefix_done_ = false;
                // The token belongs to the finished listing, so the next prefix must start without
                // one.
                token_.reset();
            }
            if (index_ >= prefixes_.size()) co_return std::nullopt;
            auto page = co_await client_->list_objects(bucket_, token_, "", kPageKeys, prefixes_[index_]);
            if (!page) {
                // Gives up the rest of this prefix, so the next call moves on instead of repeating
                // the failed request. Objects already served from its earlier pages stand.
                prefix_done_ = true;
                co_return HydrationItem(std::unexpected(HydrationError::list_objects_failed(page.error().to_string())));
            }
            for (auto& info : page->objects) {
                ObjectToHydrate o;
                o.key = std::move(info.key);
                o.size = info.size;
                o.etag = std::move(info.etag);
                o.last_modified = info.last_modified;
                page_.push_back(std::move(o));
            }
            token_ = std::move(page->next_continuation_token);
            // Only a missing token ends the prefix. An empty page that has a token loops round to
            // the next request.
            if (!token_) prefix_done_ = true;
        }
    }

private:
    oc::SharedObjectClient client_;
    std::string bucket_;
    std::vector<std::string> prefixes_;
    std::size_t index_ = 0;
    std::optional<std::string> token_;
    bool prefix_done_ = false;
    std::deque<ObjectToHydrate> page_;
};

}  // namespace

PrefixSource::PrefixSource(oc::SharedObjectClient client, std::string bucket, std::vector<std::string> prefixes)
    : client_(std::move(client)), bucket_(std::move(bucket)), prefixes_(std::move(prefixes)) {}

boost::asio::awaitable<std::expected<std::unique_ptr<HydrationStream>, HydrationError>>
PrefixSource::get_objects_to_hydrate() {
    // The quoted list is built only if Debug passes, which spares the string work otherwise.
    if (orvek_base::log::level_passes(orvek_base::log::Level::Debug)) {
        std::string list;
        for (const auto& p : prefixes_) list += (list.empty() ? "" : ", ") + orvek_base::text::quote(p);
        ORVEK_DEBUG(kPrefixTarget, "Starting prefix source",
                    {{"bucket", bucket_}, {"prefixes", orvek_base::log::Display{"[" + list + "]"}}});
    }
    co_return std::make_unique<PrefixStream>(client_, bucket_, prefixes_);
}

}  // namespace orvek_fs::hydration
