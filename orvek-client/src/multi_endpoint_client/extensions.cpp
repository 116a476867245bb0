// What the store offers of its extensions, found by probes that cannot harm data
// (store_extensions.hpp says why), and the gate that the extensions' operations pass.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "orvek_base/log.hpp"
#include "orvek_client/object_client/etag_match.hpp"
#include "pool.hpp"
#include "zelto_client/headers.hpp"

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

bool says_not_implemented(std::optional<std::int32_t> status, std::string_view code) noexcept {
    return status == 501 || code == "NotImplemented";
}

bool refuses_the_caller(std::optional<std::int32_t> status, std::string_view code) noexcept {
    if (status == 401 || status == 403) return true;
    for (std::string_view c : {"AccessDenied", "InvalidAccessKeyId", "SignatureDoesNotMatch", "RequestTimeTooSkewed",
                               "ExpiredToken"})
        if (code == c) return true;
    return false;
}

}  // namespace orvek_client::store_extensions

namespace orvek_client::multi_endpoint_client {

namespace {

using store_extensions::Extension;
using store_extensions::Offer;
using store_extensions::Offers;
using store_extensions::ProbeSite;

// After a probe that could not tell, the operations that need the extension answer as if the
// store lacked it for this long before the next probe: a store that does not answer is not
// asked again and again. A refusal of the probe's requests (credentials, a policy on the
// mount's keys) seldom clears within seconds, so it holds the next probe off for longer.
constexpr std::chrono::seconds kProbeHoldOff{5};
constexpr std::chrono::seconds kRefusedProbeHoldOff{60};
// A probe that takes longer decides nothing; the operations waiting for it go on without.
constexpr std::chrono::seconds kProbeTimeout{30};

// The probe object: one metadata entry, and bytes that no answer of an extension could be.
constexpr std::string_view kProbeMetadataKey = "orvek-probe";
constexpr std::string_view kProbeBody = "orvek: a probe of the store's extensions; safe to delete\n";
// The note the annotation probe writes on it.
constexpr std::string_view kProbeNote = "orvek-probe";

std::size_t index_of(Extension e) { return static_cast<std::size_t>(e); }

// What one probe found: an offer, or nothing and why.
struct Finding {
    Offer offer = Offer::Unknown;
    std::string why;       // of an Unknown
    bool refused = false;  // an Unknown because the store refused the probe's request
};

Finding offered() { return {Offer::Offered, {}}; }
Finding lacking() { return {Offer::Lacking, {}}; }
Finding unknown(std::string why) { return {Offer::Unknown, std::move(why)}; }
Finding refused(std::string why) { return {Offer::Unknown, std::move(why), true}; }

// "HTTP <status> <code>" of an answer, for the log.
std::string answer_text(const ClientErrorMetadata& m) {
    return fmt::format("HTTP {} {}", m.http_code ? std::to_string(*m.http_code) : std::string("?"),
                       m.error_code.value_or(""));
}

// What a store's failed answer to a probe request says. Any 501 or "NotImplemented" is a store
// without the extension. A refusal of the caller (credentials, clock, a policy on the probe's
// keys) says nothing of the store, nor does no answer, a failing store, throttling or a 404
// (the probe's own object not found). Any other refusal is the store not doing what the
// extension would.

Finding judge_client_error(const S3RequestError& c) {
    const ClientErrorMetadata m = c.meta();
    const std::string code = m.error_code.value_or("");
    if (store_extensions::says_not_implemented(m.http_code, code)) return lacking();
    if (c.kind() == S3RequestError::Kind::Forbidden || store_extensions::refuses_the_caller(m.http_code, code))
        return refused(fmt::format("the store refused the probe's request ({}): check the credentials, the clock and "
                                   "the policy on the mount's keys; asking again later",
                                   answer_text(m)));
    if (c.kind() == S3RequestError::Kind::ConstructionFailure) return lacking();
    if (c.is_answered_refusal() && m.http_code != 404 && m.http_code != 408) return lacking();
    return unknown(c.to_string());
}

// A failed probe request: a service error is judged by `service` (the operation's own cases).
template <typename E, typename Service>
Finding judge(const oc::ObjectClientError<E>& e, Service service) {
    if (const S3RequestError* c = e.client_error()) return judge_client_error(*c);
    return service(*e.service_error());
}

std::string random_hex() {
    thread_local boost::uuids::random_generator gen;
    std::string out;
    for (char ch : boost::uuids::to_string(gen()))
        if (ch != '-') out += ch;
    return out;
}

// The probe objects of a probe: every key a request of it may have stored (one without an
// answer may have), those the store said it stored, and of these the ones it would not delete
// afterwards. Only an object the store acknowledged is said to be left behind.
struct ProbeKeys {
    std::vector<std::string> written;
    std::vector<std::string> stored;
    std::vector<std::string> left;

    void gone(const std::string& key) {
        std::erase(written, key);
        std::erase(stored, key);
    }
};

// Deletes the probe's objects; the stored ones the store would not delete are kept for the warning.
asio::awaitable<void> clean_up(MultiEndpointS3Client pool, std::string bucket, ProbeKeys& keys) {
    for (const auto& key : keys.written) {
        auto deleting = pool.delete_object(bucket, key, {});
        auto r = co_await std::move(deleting);
        if (!r && !r.error().is_service_error() && std::ranges::find(keys.stored, key) != keys.stored.end())
            keys.left.push_back(key);
    }
    keys.written.clear();
    keys.stored.clear();
}

asio::awaitable<oc::Result<oc::PutObjectResult, oc::PutObjectError>> put_probe_object(MultiEndpointS3Client pool,
                                                                                    std::string bucket,
                                                                                    std::string key, ProbeKeys& keys) {
    oc::PutObjectSingleParams params;
    params.object_metadata.emplace(kProbeMetadataKey, "1");
    keys.written.push_back(key);
    auto putting = failover<oc::PutObjectResult, oc::PutObjectError>(pool, [bucket, key, params](ZeltoClient& c) {
        return c.put_object_single(bucket, key, params, oc::Bytes::from_static(kProbeBody));
    });
    auto put = co_await std::move(putting);
    if (put) keys.stored.push_back(key);
    co_return put;
}

Finding put_failed(const oc::ObjectClientError<oc::PutObjectError>& e) {
    // Without its object nothing is found out.
    Finding f = judge(e, [](const oc::PutObjectError& s) { return unknown(s.to_string()); });
    if (f.offer == Offer::Lacking) {
        const S3RequestError* c = e.client_error();
        return refused("the store refused the probe object (" + (c ? answer_text(c->meta()) : e.to_string()) + ")");
    }
    return f;
}

// Proven by its effect: a probe object renamed is gone from its key, and its bytes (size and
// tag) are at the destination. A plain server stores an empty object at the destination and
// keeps the source.
asio::awaitable<Finding> probe_rename(MultiEndpointS3Client pool, std::string bucket, std::string source,
                                      std::string target, ProbeKeys& keys) {
    auto put = co_await put_probe_object(pool, bucket, source, keys);
    if (!put) co_return put_failed(put.error());
    keys.written.push_back(target);
    auto renaming = failover<oc::RenameObjectResult, oc::RenameObjectError>(
        pool, [bucket, source, target](ZeltoClient& c) { return c.rename_object(bucket, source, target, {}); });
    auto r = co_await std::move(renaming);
    // Taken: on a plain server, as an upload of an empty body.
    if (r) keys.stored.push_back(target);
    if (!r) {
        co_return judge(r.error(), [](const oc::RenameObjectError& s) {
            using K = oc::RenameObjectError::Kind;
            if (s.kind() == K::NotImplementedError) return lacking();
            if (s.kind() == K::AccessDenied)
                return refused("the store refused the probe's rename (AccessDenied): check the credentials and the "
                               "policy on the mount's keys; asking again later");
            if (s.kind() == K::KeyNotFound || s.kind() == K::NoSuchBucket) return unknown(s.to_string());
            return lacking();
        });
    }
    auto heading = failover<oc::HeadObjectResult, oc::HeadObjectError>(
        pool, [bucket, target](ZeltoClient& c) { return c.head_object(bucket, target, {}); });
    auto moved = co_await std::move(heading);
    if (!moved) {
        if (moved.error().is_service_error()) co_return lacking();
        co_return unknown("the renamed probe object could not be looked at: " + moved.error().to_string());
    }
    const auto body = std::span(reinterpret_cast<const std::uint8_t*>(kProbeBody.data()), kProbeBody.size());
    if (moved->size != kProbeBody.size() || !oc::same_tag(moved->etag.as_str(), md5_hex(body)))
        co_return lacking();
    auto looking = failover<oc::HeadObjectResult, oc::HeadObjectError>(
        pool, [bucket, source](ZeltoClient& c) { return c.head_object(bucket, source, {}); });
    auto left = co_await std::move(looking);
    if (left) co_return lacking();
    if (!left.error().is_service_error())
        co_return unknown("the probe's renamed object could not be looked for: " + left.error().to_string());
    keys.gone(source);
    co_return offered();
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
    if (!r) co_return judge(r.error(), [](const oc::ListObjectsError& s) { return unknown(s.to_string()); });
    for (const auto& o : r->objects)
        if (o.user_metadata && !o.user_metadata->empty()) co_return offered();
    co_return lacking();
}

Finding annotation_failed(const oc::ObjectClientError<oc::AnnotationError>& e) {
    return judge(e, [](const oc::AnnotationError& s) {
        if (s.kind() == oc::AnnotationError::NotSupported) return lacking();
        return unknown(s.to_string());
    });
}

// A note put on the probe object and found in the object's annotation list. A plain server
// overwrites the object with the note's bytes and answers the object's bytes for the list,
// which no list is; an answer that lists no such note is not the extension's either.
asio::awaitable<Finding> probe_annotations(MultiEndpointS3Client pool, std::string bucket, std::string key) {
    auto putting = failover<void, oc::AnnotationError>(pool, [bucket, key](ZeltoClient& c) {
        return c.put_object_annotation(bucket, key, std::string(kProbeNote), oc::Bytes::from_static(kProbeBody));
    });
    auto put = co_await std::move(putting);
    if (!put) co_return annotation_failed(put.error());
    auto asking = failover<std::vector<oc::AnnotationEntry>, oc::AnnotationError>(
        pool, [bucket, key](ZeltoClient& c) { return c.list_object_annotations(bucket, key); });
    auto r = co_await std::move(asking);
    if (!r) co_return annotation_failed(r.error());
    for (const auto& a : *r)
        if (a.name == kProbeNote && a.size == kProbeBody.size()) co_return offered();
    co_return lacking();
}

// A release of a lock nobody holds: the extension's lock answer; a plain server takes the
// request for an upload over the probe object, or refuses it.
asio::awaitable<Finding> probe_locks(MultiEndpointS3Client pool, std::string bucket, std::string key) {
    const std::string id = random_hex();
    auto releasing = failover<void, oc::LockError>(pool, [bucket, key, id](ZeltoClient& c) {
        return c.release_lock(bucket, key, oc::LockMode::Exclusive, id, id);
    });
    auto r = co_await std::move(releasing);
    if (r) co_return offered();
    // Not supported, or an answer that is no lock answer.
    co_return judge(r.error(), [](const oc::LockError&) { return lacking(); });
}

using Findings = std::array<Finding, 4>;

// Probes every extension in `wanted` on `site`; what each probe found, in Extension order.
asio::awaitable<void> probe_all(MultiEndpointS3Client pool, ProbeSite site, std::array<bool, 4> wanted,
                                Findings& found, ProbeKeys& keys) {
    auto want = [&](Extension e) { return wanted[index_of(e)]; };
    if (!site.may_write) {
        for (Extension e : {Extension::Rename, Extension::Annotations, Extension::Locks})
            if (want(e)) found[index_of(e)] = lacking();
        if (want(Extension::MetadataListing))
            found[index_of(Extension::MetadataListing)] = co_await probe_listing(pool, site.bucket, site.prefix, 1000);
        co_return;
    }
    const std::string base = site.prefix + ".orvek-lostfound/probe-" + random_hex();
    if (want(Extension::Rename))
        found[index_of(Extension::Rename)] =
            co_await probe_rename(pool, site.bucket, base + ".rename", base + ".moved", keys);
    if (want(Extension::Annotations) || want(Extension::Locks) || want(Extension::MetadataListing)) {
        auto put = co_await put_probe_object(pool, site.bucket, base, keys);
        if (!put) {
            const Finding f = put_failed(put.error());
            for (Extension e : {Extension::Annotations, Extension::Locks, Extension::MetadataListing})
                if (want(e)) found[index_of(e)] = f;
        } else {
            if (want(Extension::MetadataListing))
                found[index_of(Extension::MetadataListing)] = co_await probe_listing(pool, site.bucket, base, 1);
            if (want(Extension::Annotations))
                found[index_of(Extension::Annotations)] = co_await probe_annotations(pool, site.bucket, base);
            if (want(Extension::Locks)) found[index_of(Extension::Locks)] = co_await probe_locks(pool, site.bucket, base);
        }
    }
    co_await clean_up(pool, site.bucket, keys);
}

// Logs what a probe found of one extension that was not known.
void report(Extension e, const Finding& f, const ProbeSite& site) {
    const std::string name(store_extensions::name(e));
    if (f.offer == Offer::Unknown) {
        ORVEK_WARN(TARGET, fmt::format("could not find out whether the store offers {}; until it is found out: {}; "
                                       "asking again before a later request that needs it",
                                       name, store_extensions::without(e)),
                   {{"error", f.why}});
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

}  // namespace

// One probe and the callers waiting for its answer. The answer comes when the probe ends or at
// its time-out, whichever is first. A probe past its time-out is left to end (and clean up) in
// the background, since a request that hangs may not end when asked to; what it could not tell
// is held off, and only then may another probe start.
struct ProbeRound {
    std::array<bool, 4> wanted{};
    // Once, when the answer is in; the round is then no longer the pool's.
    orvek_base::async::Notify answered;
    // The probe's own until it ended.
    Findings found;
    ProbeKeys keys;
};

namespace {

using Extensions = MultiEndpointS3Client::Extensions;

asio::awaitable<void> run_probe(MultiEndpointS3Client pool, std::shared_ptr<Extensions> state, ProbeSite site,
                                std::shared_ptr<ProbeRound> round, orvek_base::async::Sender<bool> done) {
    co_await probe_all(pool, site, round->wanted, round->found, round->keys);
    if (!round->keys.left.empty()) {
        ORVEK_WARN(TARGET, "the store's extensions were probed with objects that could not be deleted; delete them "
                           "by hand",
                   {{"bucket", site.bucket}, {"keys", fmt::format("{}", fmt::join(round->keys.left, ", "))}});
        std::lock_guard lk(state->mu);
        state->left.insert(state->left.end(), round->keys.left.begin(), round->keys.left.end());
    }
    done.send(true);
}

asio::awaitable<void> wait_for(orvek_base::async::Receiver<bool> finished) {
    auto got = co_await finished.receive();
    (void)got;
}

// Runs the probe and gives its answer to everyone waiting: what it found when it ends in time,
// else nothing known. What it could not tell is held off: shortly after a failure or no
// answer, longer after a refusal.
asio::awaitable<void> answer_round(MultiEndpointS3Client pool, std::shared_ptr<Extensions> state, ProbeSite site,
                                   std::shared_ptr<ProbeRound> round) {
    auto [done, finished] = orvek_base::async::oneshot<bool>();
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, run_probe(pool, state, site, round, std::move(done)), asio::detached);
    auto waiting =
        orvek_base::async::until_deadline(wait_for(std::move(finished)), orvek_base::mono_now() + kProbeTimeout);
    const bool in_time = co_await std::move(waiting);
    Findings found;
    {
        std::lock_guard lk(state->mu);
        // In time, the probe has ended and its findings are still; past it, they are not looked at.
        for (Extension e : store_extensions::kAll)
            found[index_of(e)] = in_time ? round->found[index_of(e)]
                                         : unknown(fmt::format("the probe took longer than {} s", kProbeTimeout.count()));
        const auto now = orvek_base::mono_now();
        for (Extension e : store_extensions::kAll) {
            if (!round->wanted[index_of(e)]) continue;
            const Finding& f = found[index_of(e)];
            if (f.offer == Offer::Unknown)
                state->probe_again[index_of(e)] = now + (f.refused ? kRefusedProbeHoldOff : kProbeHoldOff);
            else
                state->offers[index_of(e)].store(f.offer);
        }
        state->round.reset();
    }
    for (Extension e : store_extensions::kAll)
        if (round->wanted[index_of(e)]) report(e, found[index_of(e)], site);
    round->answered.notify_waiters();
}

// Waits for the answer of the probe running, or starts one when an extension is due: not
// known, and not held off after a probe that could not tell (with `only`, that extension).
// Nothing is due without a probe site. A caller that stops waiting leaves the probe running
// for the others.
asio::awaitable<void> join_probe(MultiEndpointS3Client pool, std::shared_ptr<Extensions> state,
                                 std::optional<Extension> only) {
    std::shared_ptr<ProbeRound> round;
    std::uint64_t seen = 0;
    bool start = false;
    ProbeSite site;
    {
        std::lock_guard lk(state->mu);
        if (!state->site) co_return;
        const auto now = orvek_base::mono_now();
        auto due = [&](Extension e) {
            const auto& again = state->probe_again[index_of(e)];
            return pool.offer(e) == Offer::Unknown && !(again && now < *again);
        };
        if (only && !due(*only)) co_return;
        if (state->round) {
            round = state->round;
        } else {
            round = std::make_shared<ProbeRound>();
            bool any = false;
            for (Extension e : store_extensions::kAll) any |= round->wanted[index_of(e)] = due(e);
            if (!any) co_return;
            state->round = round;
            site = *state->site;
            start = true;
        }
        // Read while the round is the pool's, so before the answer comes: it is given after the
        // round stops being the pool's, under the same lock.
        seen = round->answered.epoch();
    }
    if (start) {
        auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(executor, answer_round(pool, state, std::move(site), round), asio::detached);
    }
    co_await round->answered.async_wait_changed(seen, asio::use_awaitable);
}

}  // namespace

void MultiEndpointS3Client::probe_extensions_on(ProbeSite site) {
    std::lock_guard lk(extensions_->mu);
    extensions_->site = std::move(site);
}

Offer MultiEndpointS3Client::offer(Extension e) const noexcept { return extensions_->offers[index_of(e)].load(); }

std::vector<std::string> MultiEndpointS3Client::probe_objects_left() const {
    std::lock_guard lk(extensions_->mu);
    return extensions_->left;
}

asio::awaitable<Offers> MultiEndpointS3Client::probe_extensions() const {
    auto joining = join_probe(*this, extensions_, std::nullopt);
    co_await std::move(joining);
    Offers out;
    for (Extension e : store_extensions::kAll) out[index_of(e)] = offer(e);
    co_return out;
}

asio::awaitable<void> MultiEndpointS3Client::settle_extension(Extension e) {
    auto joining = join_probe(*this, extensions_, e);
    co_await std::move(joining);
}

asio::awaitable<bool> MultiEndpointS3Client::extension_gate(Extension e) const {
    // Without a probe site nothing is ever proven: such a pool sends no extension request.
    auto joining = join_probe(*this, extensions_, e);
    co_await std::move(joining);
    // Not known yet: as a store without it, for now.
    co_return offer(e) == Offer::Offered;
}

}  // namespace orvek_client::multi_endpoint_client
