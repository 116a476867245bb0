/*
 * Builds the pool of S3 clients for a mount and tests it with a listing before handing it out.
 * Settings common to the endpoints are gathered once, endpoint URLs are expanded, and one client
 * is made per endpoint, or a single one for the region when no URL is given. The probe repeats
 * failures that may pass; a wrong-region answer can rebuild the pool once, if the region was not
 * chosen by the user. Health checks and the request timeout come last, so they apply to the final
 * pool.
 */
#include "orvek_fs/s3/config.hpp"

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "orvek_base/log.hpp"
#include "orvek_client/endpoint_utils.hpp"

namespace orvek_fs::s3::config {

namespace {

constexpr std::string_view kTarget = "orvek_fs::s3::config";
namespace zc = orvek_client::zelto_client;
namespace oc = orvek_client::object_client;
using orvek_base::ErrorPtr;
using orvek_base::share_error;

ErrorPtr message(std::string text) { return share_error(orvek_base::MessageError(std::move(text))); }

ErrorPtr context(std::string text, ErrorPtr inner) {
    return share_error(orvek_base::ContextError(std::move(text), std::move(inner)));
}

using ProbeResult = oc::Result<void, oc::ListObjectsError>;

// The arguments are taken by value, so the coroutine owns them while suspended. Both paths fill
// the optional, which is why the caller can dereference it untested.
boost::asio::awaitable<std::optional<ProbeResult>> list_once(MultiEndpointS3Client client, std::string bucket,
                                                             std::string prefix) {
    auto listing = client.list_objects(std::move(bucket), std::nullopt, "", 0, std::move(prefix));
    auto r = co_await std::move(listing);
    if (!r) co_return ProbeResult(std::unexpected(std::move(r.error())));
    co_return ProbeResult{};
}

// The region the store says the bucket is in: a wrong-region error, or a signature refused
// for naming another region ("... the region 'a' is wrong; expecting 'b'"), which is how the
// endpoint client passes that answer on.
std::optional<std::string> reported_region(const oc::ObjectClientError<oc::ListObjectsError>& e) {
    const auto* c = e.client_error();
    if (!c) return std::nullopt;
    if (c->kind() == zc::S3RequestError::Kind::IncorrectRegion) return c->text();
    if (c->kind() != zc::S3RequestError::Kind::ResponseError) return std::nullopt;
    const auto& m = c->stored_metadata();
    if (m.error_code != "AuthorizationHeaderMalformed" || !m.error_message) return std::nullopt;
    constexpr std::string_view kExpecting = "expecting '";
    // In "expecting 'eu-west-1'" the search lands on the phrase, at moves past its opening quote,
    // and the next quote ends the name. An empty or unclosed name counts as no region.
    auto at = m.error_message->find(kExpecting);
    if (at == std::string::npos) return std::nullopt;
    at += kExpecting.size();
    auto end = m.error_message->find('\'', at);
    if (end == std::string::npos || end == at) return std::nullopt;
    return m.error_message->substr(at, end - at);
}

// Failures that another attempt will not cure: a missing bucket, a wrong region, refused or
// missing credentials (a refusal reaches the probe as a 403 answer).
bool is_final(const oc::ObjectClientError<oc::ListObjectsError>& e) {
    if (e.is_service_error() || reported_region(e)) return true;
    using K = zc::S3RequestError::Kind;
    const auto* c = e.client_error();
    if (c->kind() == K::ResponseError && c->stored_metadata().http_code == 403) return true;
    return c->kind() == K::Forbidden || c->kind() == K::NoSigningCredentials;
}

std::expected<zc::ZeltoClient, ErrorPtr> build_endpoint(const zc::S3ClientConfig& shared, orvek_client::EndpointConfig endpoint) {
    // Works on a copy, since the same shared settings serve the other endpoints and a later
    // redirect.
    zc::S3ClientConfig c = shared;
    c.endpoint_config = std::move(endpoint);
    auto made = zc::ZeltoClient::make(std::move(c));
    if (!made) return std::unexpected(share_error(std::move(made.error())));
    return std::move(*made);
}

}  // namespace

// Blocks the calling thread on each listing and between attempts, so it must not run on a thread
// the client's runtime needs to make progress. Returns at the first success or final failure,
// otherwise the last error.
ProbeResult validation_probe_with_retry(const MultiEndpointS3Client& client, const S3Path& path, Duration spacing,
                                       int* attempts) {
    std::optional<ProbeResult> last;
    for (int attempt = 1; attempt <= PROBE_ATTEMPTS; ++attempt) {
        // Set before sending, so the caller sees the number of listings sent whichever way the
        // loop ends.
        if (attempts) *attempts = attempt;
        auto f = boost::asio::co_spawn(client.runtime().handle(),
                                       list_once(client, path.bucket.as_str(), path.prefix.as_str()),
                                       boost::asio::use_future);
        ProbeResult r = std::move(*f.get());
        if (r) return r;
        if (is_final(r.error())) return r;
        ORVEK_WARN(kTarget, "mount-time ListObjectsV2 validation failed; retrying",
                   {{"attempt", attempt}, {"max", PROBE_ATTEMPTS}, {"error", r.error().debug_string()}});
        last = std::move(r);
        // sleep_for resumes after a signal by itself.
        if (attempt < PROBE_ATTEMPTS) std::this_thread::sleep_for(spacing);
    }
    // Holds a value as long as PROBE_ATTEMPTS is at least 1.
    return std::move(*last);
}

// Uses up the configuration: auth_config is moved out, so the object must not be used for a second
// client.
std::expected<MultiEndpointS3Client, ErrorPtr> ClientConfig::create_client(const S3Path& validate_on_s3_path) && {
    zc::S3ClientConfig shared;
    shared.auth_config = std::move(auth_config);
    shared.read_part_size = part_config.read_size_bytes;
    shared.write_part_size = part_config.write_size_bytes;
    // The prefetcher's window_limit refuses a client whose initial read window is absent or zero.
    shared.initial_read_window = part_config.read_size_bytes;
    shared.read_backpressure = true;
    shared.user_agent = user_agent.render();
    shared.ssl_cert_file = tls_ca_file;
    shared.ignore_cert_check = insecure_skip_tls_verify;
    shared.tls_server_name = tls_server_name;
    shared.read_timeout = zc::read_timeout_from_env();

    const orvek_client::TlsOptions tls{tls_ca_file, tls_server_name, insecure_skip_tls_verify};

    std::vector<std::string> expanded;
    std::vector<std::optional<std::string>> entries;
    if (!endpoint_urls.empty()) {
        auto urls = orvek_client::endpoint_utils::process_endpoint_urls(endpoint_urls);
        if (!urls) return std::unexpected(share_error(std::move(urls.error())));
        if (urls->empty()) return std::unexpected(message("No valid endpoint URLs after expansion"));
        ORVEK_INFO(kTarget, fmt::format("Using {} endpoint(s) after expansion", urls->size()));
        expanded = std::move(*urls);
        entries.assign(expanded.begin(), expanded.end());
    } else {
        // One empty entry makes the loop below run once, with the endpoint left to the region.
        entries.emplace_back(std::nullopt);
    }

    std::vector<zc::ZeltoClient> clients;
    std::optional<orvek_client::EndpointConfig> last_endpoint;
    for (const auto& entry : entries) {
        auto endpoint = orvek_client::EndpointConfig::make(region.name);
        endpoint.addressing_style = addressing_style;
        if (entry) {
            if (!region.user_specified)
                ORVEK_WARN(kTarget, fmt::format("endpoint specified but region unspecified. using {} as the signing region.",
                                                region.name));
            auto uri = orvek_client::Uri::new_from_str(*entry);
            if (!uri) return std::unexpected(context("Failed to parse endpoint URL", share_error(std::move(uri.error()))));
            ORVEK_DEBUG(kTarget, fmt::format("Creating S3Client for endpoint: {}", *entry));
            endpoint = std::move(endpoint).with_endpoint(std::move(*uri));
        }
        auto client = build_endpoint(shared, endpoint);
        if (!client) return std::unexpected(std::move(client.error()));
        // Kept for the redirect, which happens with a single client, so the last endpoint is then
        // the only one.
        last_endpoint = std::move(endpoint);
        clients.push_back(std::move(*client));
    }

    MultiEndpointS3Client pool(std::move(clients));
    const bool single = pool.num_endpoints() == 1;
    const std::string& bucket = validate_on_s3_path.bucket.as_str();
    // The count is of the listings sent: a failure no retry cures ends the probe after one.
    int attempts = 0;
    // attempts is captured by reference, and the second probe overwrites it: after a redirect the
    // message counts the listings of that probe alone.
    auto failed = [&](const std::string& in_region, const oc::ObjectClientError<oc::ListObjectsError>& e) {
        return context(fmt::format("initial ListObjectsV2 failed for bucket {} in region {} after {} attempt{}", bucket,
                                   in_region, attempts, attempts == 1 ? "" : "s"),
                       share_error(e));
    };
    auto probed = validation_probe_with_retry(pool, validate_on_s3_path, PROBE_SPACING, &attempts);
    if (!probed) {
        const auto wrong_region = reported_region(probed.error());
        // A region the user named is kept, and the failure is reported instead.
        if (wrong_region && !region.user_specified) {
            const std::string& reported = *wrong_region;
            // Several endpoints are not redirected; the error names both regions so the
            // configuration can be corrected.
            if (!single)
                return std::unexpected(message(fmt::format("incorrect region: bucket {} is in {} but client configured for {}",
                                                           bucket, reported, region.name)));
            ORVEK_WARN(kTarget, fmt::format("bucket {} is in region {}, not {}. redirecting...", bucket, reported, region.name));
            auto redirected = build_endpoint(shared, std::move(*last_endpoint).with_region(reported));
            if (!redirected) return std::unexpected(std::move(redirected.error()));
            std::vector<zc::ZeltoClient> one;
            one.push_back(std::move(*redirected));
            pool = MultiEndpointS3Client(std::move(one));
            // Runs a full probe again. A second wrong-region answer is not followed and ends in an
            // error.
            auto again = validation_probe_with_retry(pool, validate_on_s3_path, PROBE_SPACING, &attempts);
            if (!again) return std::unexpected(failed(reported, again.error()));
        } else {
            return std::unexpected(failed(region.name, probed.error()));
        }
    }

    // expanded is empty when no URL was configured, and then no checks start. Otherwise its
    // entries match the pool's clients in number and order, also after a redirect, which needs
    // exactly one.
    if (health_check && !expanded.empty()) {
        auto started = pool.start_health_checks(expanded, health_check->path, health_check->interval,
                                                health_check->timeout, health_check->optimistic, tls);
        if (!started) return std::unexpected(share_error(std::move(started.error())));
    }
    if (request_timeout) pool.set_request_timeout(*request_timeout);
    return pool;
}

}  // namespace orvek_fs::s3::config
