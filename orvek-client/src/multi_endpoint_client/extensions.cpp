// What the store offers of its extensions, found by probes that cannot harm data
// (store_extensions.hpp says why), and the gate that the extensions' operations pass.

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include "orvek_base/log.hpp"
#include "pool.hpp"

namespace orvek_client::store_extensions {

std::string_view name(Extension e) noexcept {
    switch (e) {
        case Extension::Rename: return "server-side rename";
        case Extension::Annotations: return "annotations";
        case Extension::Locks: return "advisory locks";
        case Extension::MetadataListing: return "listings with metadata";
    }
    return {};
}

std::string_view without(Extension e) noexcept {
    switch (e) {
        case Extension::Rename:
            return "rename fails with EOPNOTSUPP; a file that is unlinked or renamed over while open for reading is "
                   "copied for its readers first";
        case Extension::Annotations: return "the notes under .orvek/annot are not offered (EOPNOTSUPP)";
        case Extension::Locks: return "flock fails with ENOLCK";
        case Extension::MetadataListing: return "a listed file's mode, owner, times and kind come from a request of its own";
    }
    return {};
}

}  // namespace orvek_client::store_extensions

namespace orvek_client::multi_endpoint_client {

namespace {

using store_extensions::Extension;
using store_extensions::Offer;
using store_extensions::Offers;
using store_extensions::ProbeSite;

// After a probe that could not tell, the operations that need the extension fail like it for
// this long before the next probe: a store that does not answer is not asked again and again.
constexpr std::chrono::seconds kProbeHoldOff{5};

// The probe object: one metadata entry, and bytes that no answer of an extension could be.
constexpr std::string_view kProbeMetadataKey = "orvek-probe";
constexpr std::string_view kProbeBody = "orvek: a probe of the store's extensions; safe to delete\n";

std::size_t index_of(Extension e) { return static_cast<std::size_t>(e); }

// What one probe found: an offer, or nothing (no answer, or a failing one) and why.
struct Finding {
    Offer offer = Offer::Unknown;
    std::optional<S3RequestError> failure;
};

// A failed probe request. The store's answer (a service error, a refusal below 500, an answer
// the client could not read as the extension's) means it did not do what the extension
// would; no answer decides nothing.
template <typename E>
Finding from_failure(const oc::ObjectClientError<E>& e) {
    const S3RequestError* c = e.client_error();
    if (!c || c->is_answered_refusal() || c->kind() == S3RequestError::Kind::ConstructionFailure) return {Offer::Lacking, {}};
    return {Offer::Unknown, *c};
}

std::string random_hex() {
    thread_local boost::uuids::random_generator gen;
    std::string out;
    for (char ch : boost::uuids::to_string(gen()))
        if (ch != '-') out += ch;
    return out;
}

asio::awaitable<void> delete_quietly(MultiEndpointS3Client pool, std::string bucket, std::string key) {
    auto deleting = pool.delete_object(std::move(bucket), std::move(key));
    (void)co_await std::move(deleting);
}

// A rename whose source does not exist: the extension answers NoSuchKey; a plain server
// stores an empty object at the destination, which goes again.
asio::awaitable<Finding> probe_rename(MultiEndpointS3Client pool, std::string bucket, std::string absent,
                                      std::string target) {
    auto renaming = failover<oc::RenameObjectResult, oc::RenameObjectError>(
        pool, [bucket, absent, target](ZeltoClient& c) { return c.rename_object(bucket, absent, target, {}); });
    auto r = co_await std::move(renaming);
    Finding f;
    if (r) f = {Offer::Lacking, {}};
    else if (const auto* s = r.error().service_error(); s && s->kind() == oc::RenameObjectError::KeyNotFound) f = {Offer::Offered, {}};
    else f = from_failure(r.error());
    if (f.offer != Offer::Offered) co_await delete_quietly(pool, bucket, target);
    co_return f;
}

// Up to `max_keys` objects under `prefix` listed with metadata: a store that lists metadata
// shows it for an object that has some (the probe object, or on a read-only mount one of the
// mount's own).
asio::awaitable<Finding> probe_listing(MultiEndpointS3Client pool, std::string bucket, std::string prefix,
                                       std::size_t max_keys) {
    auto listing = failover<oc::ListObjectsResult, oc::ListObjectsError>(
        pool, [bucket, prefix, max_keys](ZeltoClient& c) {
            return c.list_objects_with_metadata(bucket, std::nullopt, "", max_keys, prefix);
        });
    auto r = co_await std::move(listing);
    if (!r) co_return from_failure(r.error());
    for (const auto& o : r->objects)
        if (o.user_metadata && !o.user_metadata->empty()) co_return Finding{Offer::Offered, {}};
    co_return Finding{Offer::Lacking, {}};
}

// The probe object's annotations: an annotation list from the extension; a plain server
// answers the object's own bytes, which no list is.
asio::awaitable<Finding> probe_annotations(MultiEndpointS3Client pool, std::string bucket, std::string key) {
    auto asking = failover<std::vector<oc::AnnotationEntry>, oc::AnnotationError>(
        pool, [bucket, key](ZeltoClient& c) { return c.list_object_annotations(bucket, key); });
    auto r = co_await std::move(asking);
    if (r) co_return Finding{Offer::Offered, {}};
    co_return from_failure(r.error());
}

// A release of a lock nobody holds: the extension's lock answer; a plain server takes the
// request for an upload over the probe object, or refuses it.
asio::awaitable<Finding> probe_locks(MultiEndpointS3Client pool, std::string bucket, std::string key) {
    const std::string id = random_hex();
    auto releasing = failover<void, oc::LockError>(pool, [bucket, key, id](ZeltoClient& c) {
        return c.release_lock(bucket, key, oc::LockMode::Exclusive, id, id);
    });
    auto r = co_await std::move(releasing);
    if (r) co_return Finding{Offer::Offered, {}};
    co_return from_failure(r.error());
}

// Probes every extension in `wanted` on `site`; what each probe found, in Extension order.
asio::awaitable<std::array<Finding, 4>> probe_all(MultiEndpointS3Client pool, ProbeSite site,
                                                  std::array<bool, 4> wanted) {
    std::array<Finding, 4> found;
    auto want = [&](Extension e) { return wanted[index_of(e)]; };
    if (!site.may_write) {
        for (Extension e : {Extension::Rename, Extension::Annotations, Extension::Locks})
            if (want(e)) found[index_of(e)] = {Offer::Lacking, {}};
        if (want(Extension::MetadataListing))
            found[index_of(Extension::MetadataListing)] = co_await probe_listing(pool, site.bucket, site.prefix, 1000);
        co_return found;
    }
    const std::string base = site.prefix + ".orvek-lostfound/probe-" + random_hex();
    if (want(Extension::Rename))
        found[index_of(Extension::Rename)] = co_await probe_rename(pool, site.bucket, base + ".absent", base + ".moved");
    if (!want(Extension::Annotations) && !want(Extension::Locks) && !want(Extension::MetadataListing)) co_return found;

    oc::PutObjectSingleParams params;
    params.object_metadata.emplace(kProbeMetadataKey, "1");
    auto putting = failover<oc::PutObjectResult, oc::PutObjectError>(
        pool, [bucket = site.bucket, base, params](ZeltoClient& c) {
            return c.put_object_single(bucket, base, params, oc::Bytes::from_static(kProbeBody));
        });
    auto put = co_await std::move(putting);
    if (!put) {
        // Without its object nothing is found out; a refusal (no right to write) stays one.
        const Finding f = from_failure(put.error());
        for (Extension e : {Extension::Annotations, Extension::Locks, Extension::MetadataListing})
            if (want(e)) found[index_of(e)] = f;
        co_await delete_quietly(pool, site.bucket, base);
        co_return found;
    }
    if (want(Extension::MetadataListing))
        found[index_of(Extension::MetadataListing)] = co_await probe_listing(pool, site.bucket, base, 1);
    if (want(Extension::Annotations))
        found[index_of(Extension::Annotations)] = co_await probe_annotations(pool, site.bucket, base);
    if (want(Extension::Locks)) found[index_of(Extension::Locks)] = co_await probe_locks(pool, site.bucket, base);
    co_await delete_quietly(pool, site.bucket, base);
    co_return found;
}

}  // namespace

void MultiEndpointS3Client::probe_extensions_on(ProbeSite site) {
    std::lock_guard lk(extensions_->mu);
    extensions_->site = std::move(site);
}

Offer MultiEndpointS3Client::offer(Extension e) const noexcept { return extensions_->offers[index_of(e)].load(); }

namespace {

// Logs what a probe found of one extension that was not known.
void report(Extension e, const Finding& f, const ProbeSite& site) {
    const std::string name(store_extensions::name(e));
    if (f.offer == Offer::Unknown) {
        ORVEK_WARN(TARGET, fmt::format("could not find out whether the store offers {}; asking again before the first "
                                       "request that needs it",
                                       name),
                   {{"error", f.failure ? f.failure->to_string() : std::string()}});
    } else if (f.offer == Offer::Offered) {
        ORVEK_DEBUG(TARGET, "the store offers " + name);
    } else if (!site.may_write && e != Extension::MetadataListing) {
        ORVEK_WARN(TARGET, fmt::format("a read-only mount does not probe the store for {}, which only a write could "
                                       "show, and goes without: {}",
                                       name, store_extensions::without(e)));
    } else {
        ORVEK_WARN(TARGET, fmt::format("the store does not offer {}: {}", name, store_extensions::without(e)));
    }
}

// The pool is held by value: the probe may outlive the caller's wait for it.
asio::awaitable<Offers> probe_now(MultiEndpointS3Client pool, std::shared_ptr<MultiEndpointS3Client::Extensions> state) {
    auto& x = *state;
    auto one_at_a_time = co_await x.probing.lock();
    std::optional<ProbeSite> site;
    {
        std::lock_guard lk(x.mu);
        site = x.site;
    }
    std::array<bool, 4> wanted{};
    bool any = false;
    for (Extension e : store_extensions::kAll) any |= wanted[index_of(e)] = pool.offer(e) == Offer::Unknown;
    if (site && any) {
        auto probing = probe_all(pool, *site, wanted);
        auto found = co_await std::move(probing);
        std::optional<S3RequestError> failure;
        for (Extension e : store_extensions::kAll) {
            const Finding& f = found[index_of(e)];
            if (!wanted[index_of(e)]) continue;
            report(e, f, *site);
            if (f.offer == Offer::Unknown) {
                if (f.failure) failure = f.failure;
                continue;
            }
            x.offers[index_of(e)].store(f.offer);
        }
        std::lock_guard lk(x.mu);
        x.probe_again.reset();
        if (failure) x.probe_again = orvek_base::mono_now() + kProbeHoldOff;
        x.failure = std::move(failure);
    }
    Offers out;
    for (Extension e : store_extensions::kAll) out[index_of(e)] = pool.offer(e);
    co_return out;
}

}  // namespace

asio::awaitable<Offers> MultiEndpointS3Client::probe_extensions() const { return probe_now(*this, extensions_); }

asio::awaitable<std::expected<bool, S3RequestError>> MultiEndpointS3Client::extension_gate(Extension e) const {
    bool held_off = false;
    {
        std::lock_guard lk(extensions_->mu);
        if (!extensions_->site) co_return true;
        held_off = extensions_->probe_again && orvek_base::mono_now() < *extensions_->probe_again;
    }
    if (offer(e) == Offer::Unknown && !held_off) {
        auto probing = probe_extensions();
        (void)co_await std::move(probing);
    }
    switch (offer(e)) {
        case Offer::Offered: co_return true;
        case Offer::Lacking: co_return false;
        case Offer::Unknown: break;
    }
    std::lock_guard lk(extensions_->mu);
    if (extensions_->failure) co_return std::unexpected(*extensions_->failure);
    co_return std::unexpected(S3RequestError::internal_text("the store's extensions could not be probed"));
}

}  // namespace orvek_client::multi_endpoint_client
