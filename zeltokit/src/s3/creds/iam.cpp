/*
 * Obtains temporary AWS credentials for a role over HTTP and caches them until a refresh deadline.
 * ensure_credentials answers from the cache before that deadline and otherwise awaits refresh,
 * which asks the container endpoint named by the environment or, when no such variable is set, the
 * EC2 instance metadata service, then passes the JSON to parse_iam_response. The HTTP client is
 * built on first need. Client and cache are shared state guarded by mu_, which is held for short
 * reads and writes and released before each co_await.
 */
#include "zelto/s3/creds/iam.hpp"

#include <fstream>
#include <mutex>
#include <sstream>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "orvek_base/text.hpp"
#include "orvek_base/time_fmt.hpp"
#include "zelto/s3/blocking.hpp"
#include "zelto/http/client.hpp"

namespace zelto::s3::creds {

using orvek_base::text::quote;
using K = ValidationErr::Kind;

namespace {

ValidationErr creds_error(std::string message) { return ValidationErr::str_error(std::move(message)); }
ValidationErr http_err(const zelto::http::HttpError& e) { return ValidationErr::http_error(e); }

// HTTP/2 replies carry no reason phrase, so an empty one leaves just the number: 404 with "Not
// Found" gives "404 Not Found", without it "404".
std::string reason_text(std::uint16_t status, const std::string& reason) {
    return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

struct Answer {
    std::uint16_t status;
    std::string reason;
    std::string body;
};

// Sends one request and reads the reply as text. The status is handed back unjudged, so a 404 is
// still an Answer here and the callers apply their own tests; the error side holds client failures
// and bodies that are not UTF-8.
asio::awaitable<std::expected<Answer, zelto::http::HttpError>> get_text(zelto::http::HttpClient client, std::string method,
                                                                 std::string url, zelto::http::Headers headers,
                                                                 std::optional<std::chrono::milliseconds> timeout) {
    zelto::http::Request req;
    req.method = std::move(method);
    req.url = std::move(url);
    req.headers = std::move(headers);
    req.timeout = timeout;
    auto resp = co_await client.send(std::move(req));
    if (!resp) co_return std::unexpected(resp.error());
    // A credentials document is a few hundred bytes.
    auto body = co_await resp->read_all(64 * 1024);
    if (!body) co_return std::unexpected(body.error());
    if (!orvek_base::text::is_valid_utf8(body->view()))
        co_return std::unexpected(zelto::http::HttpError{zelto::http::HttpError::Kind::Protocol, "response body is not valid UTF-8"});
    co_return Answer{resp->status(), resp->reason(), body->to_string()};
}

// One metadata GET; statuses of 400 and more fail, lower ones are accepted.
asio::awaitable<std::expected<std::string, ValidationErr>> imds_get(zelto::http::HttpClient client, std::string url,
                                                                   std::optional<std::string> token) {
    zelto::http::Headers hs;
    if (token) hs.emplace_back("X-aws-ec2-metadata-token", *token);
    auto a = co_await get_text(client, "GET", std::move(url), std::move(hs), std::nullopt);
    if (!a) co_return std::unexpected(http_err(a.error()));
    if (a->status >= 400)
        co_return std::unexpected(ValidationErr::http_error(error::Cause::make(
            fmt::format("HTTP status client error ({}) for metadata request", reason_text(a->status, a->reason)))));
    co_return std::move(a->body);
}

}  // namespace

std::string IamRoleProvider::debug_string() const {
    std::shared_lock lk(mu_);
    return fmt::format("IamRoleProvider {{ endpoint: {}, cache: {} }}", endpoint_ ? quote(*endpoint_) : "none",
                       cache_ ? cache_->debug_string() : "none");
}

std::optional<zelto::http::HttpClient> IamRoleProvider::http_client() const {
    std::shared_lock lk(mu_);
    return client_;
}

asio::awaitable<std::expected<zelto::http::HttpClient, ValidationErr>> IamRoleProvider::client() const {
    // http_client copies the client out under a shared lock that ends with the call, so the slow
    // build below runs without mu_.
    if (auto c = http_client()) co_return std::move(*c);
    // Keeps no idle connection: refreshes are rare, and the provider may outlive the event
    // loops it was used on.
    auto build = [] {
        zelto::http::PoolConfig pool;
        pool.max_idle_per_host = 0;
        // Wrapped: a task's result must be default-constructible.
        return std::optional(zelto::http::HttpClientBuilder().timeout(std::chrono::seconds(10)).pool(pool).build());
    };
    auto building = run_on_blocking_pool(std::move(build));
    auto built = co_await std::move(building);
    if (!built) co_return std::unexpected(ValidationErr::io_error(error::IoErr::other(built.error())));
    // Three layers to unwrap: *built is the optional from the blocking pool, **built the outcome
    // of the build, ***built the client itself. The line before handled a failure of the pool
    // task.
    if (!**built) co_return std::unexpected(http_err((*built)->error()));
    std::unique_lock lk(mu_);
    if (!client_) client_ = std::move(***built);  // two first refreshes at once: the first stays
    co_return *client_;
}

// Reads the cache without a look at refresh_after, so it can return credentials past their
// deadline, and default-constructed ones before the first successful refresh.
Credentials IamRoleProvider::fetch() const {
    std::shared_lock lk(mu_);
    return cache_ ? cache_->creds : Credentials{};
}

asio::awaitable<std::expected<Credentials, ValidationErr>> IamRoleProvider::ensure_credentials() const {
    {
        // The block ends the lock before refresh runs, since refresh takes mu_ exclusively to
        // store its result. Callers that find the cache stale at the same moment may each send a
        // request; the last to finish sets the cache.
        std::shared_lock lk(mu_);
        if (cache_ && utils::utc_now() < cache_->refresh_after) co_return cache_->creds;
    }
    co_return co_await refresh();
}

// The relative URI wins when both variables are set. An empty result sends refresh to instance
// metadata instead.
std::optional<IamRoleProvider::ContainerSource> IamRoleProvider::container_source() {
    if (auto v = detail::non_empty_env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI")) return Relative{*v};
    if (auto v = detail::non_empty_env("AWS_CONTAINER_CREDENTIALS_FULL_URI")) return Full{*v};
    return std::nullopt;
}

// Decides whether the container token may be attached to this URL. https passes for every host;
// other schemes pass for loopback and IPv4 link-local hosts. A false result does not stop the
// request, refresh just sends it without the token.
bool IamRoleProvider::token_target_is_safe(std::string_view url) {
    auto u = boost::urls::parse_absolute_uri(url);
    if (!u) return false;
    // URI schemes are case-insensitive, so "HTTPS" has to compare equal to "https".
    std::string scheme = orvek_base::text::to_lower_ascii(std::string(u->scheme()));
    if (scheme == "https") return true;
    switch (u->host_type()) {
        case boost::urls::host_type::ipv4: {
            auto a = u->host_ipv4_address().to_bytes();
            // First octet 127 is the loopback block; 169 followed by 254 is the link-local block.
            return a[0] == 127 || (a[0] == 169 && a[1] == 254);
        }
        case boost::urls::host_type::ipv6: return u->host_ipv6_address().is_loopback();
        case boost::urls::host_type::name: return orvek_base::text::iequals_ascii(u->host(), "localhost");
        default: return false;
    }
}

// The variable's own value beats the file and is returned untrimmed. A file that can't be opened,
// isn't UTF-8 or holds just whitespace counts as no token, not as an error, so the request then
// goes out without an Authorization header.
std::optional<std::string> IamRoleProvider::container_authorization_token() {
    if (auto v = detail::non_empty_env("AWS_CONTAINER_AUTHORIZATION_TOKEN")) return v;
    auto path = detail::non_empty_env("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE");
    if (!path) return std::nullopt;
    std::ifstream in(*path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    std::string content = ss.str();
    if (!orvek_base::text::is_valid_utf8(content)) return std::nullopt;
    // Files often end in a newline, which must not reach a header value: "abc\n" becomes "abc".
    std::string t = utils::trim_unicode(content);
    if (t.empty()) return std::nullopt;
    return t;
}

std::string IamRoleProvider::imds_endpoint() const {
    // The paths appended in refresh start with a slash, so trailing ones are cut to avoid
    // doubling: "host//" becomes "host".
    auto strip = [](std::string s) {
        while (!s.empty() && s.back() == '/') s.pop_back();
        return s;
    };
    if (endpoint_) return strip(*endpoint_);
    if (auto v = detail::non_empty_env("AWS_EC2_METADATA_SERVICE_ENDPOINT")) return strip(*v);
    return std::string(IMDS_BASE);
}

// Takes the current time as an argument, so the result depends only on its inputs. The keys are
// matched with exact case.
std::expected<CachedCredentials, ValidationErr> IamRoleProvider::parse_iam_response(std::string_view json, UtcTime now) {
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(json);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(creds_error(std::string("invalid IAM credentials response: ") + e.what()));
    }
    // Valid JSON can still be an array, a number or a string; those stop here before members are
    // looked up.
    if (!doc.is_object())
        return std::unexpected(
            creds_error("invalid IAM credentials response: invalid type: expected struct IamCredentialsResponse"));
    // Three outcomes: an error for a value of the wrong type, an empty optional for a missing or
    // null member, otherwise the string.
    auto member = [&](const char* name) -> std::expected<std::optional<std::string>, ValidationErr> {
        auto it = doc.find(name);
        if (it == doc.end() || it->is_null()) return std::optional<std::string>{};
        if (!it->is_string())
            return std::unexpected(creds_error(fmt::format(
                "invalid IAM credentials response: invalid type: {}, expected a string for member {} of struct "
                "IamCredentialsResponse",
                it->type_name(), name)));
        return std::optional<std::string>(it->get<std::string>());
    };
    auto code = member("Code");
    auto ak = member("AccessKeyId");
    auto sk = member("SecretAccessKey");
    auto tok = member("Token");
    auto exp = member("Expiration");
    // Type errors are reported before any content is judged, in the order of this list, so a
    // numeric Expiration fails even when Code already signals a failure.
    for (auto* m : {&code, &ak, &sk, &tok, &exp})
        if (!*m) return std::unexpected(m->error());
    // *code is the inner optional, so a reply without Code passes and just a different value is
    // refused.
    if (*code && **code != "Success")
        return std::unexpected(creds_error("IAM credentials request returned code " + **code));
    if (!*ak || (*ak)->empty()) return std::unexpected(creds_error("missing AccessKeyId in IAM credentials response"));
    if (!*sk || (*sk)->empty()) return std::unexpected(creds_error("missing SecretAccessKey in IAM credentials response"));
    CachedCredentials c;
    c.creds.access_key = **ak;
    c.creds.secret_key = **sk;
    // An empty token is treated like a missing one, leaving session_token unset.
    if (*tok && !(*tok)->empty()) c.creds.session_token = **tok;
    // Without an expiry the credentials are kept for an hour: fetched at 12:00, they are due for
    // refresh at 13:00. An expiry that is present but can't be parsed fails the whole response.
    if (!*exp) {
        c.refresh_after = now + std::chrono::seconds(3600);
    } else {
        auto t = utils::from_iso8601utc(**exp);
        if (!t) return std::unexpected(t.error());
        c.refresh_after = refresh_deadline(now, *t);
    }
    return c;
}

asio::awaitable<std::expected<Credentials, ValidationErr>> IamRoleProvider::refresh() const {
    // this-> is required: the new local is already in scope in its own initializer and would hide
    // the method.
    auto client = co_await this->client();
    if (!client) co_return std::unexpected(client.error());

    // Placeholder, since std::expected would otherwise start out holding an empty string as a
    // success. Each branch below overwrites it.
    std::expected<std::string, ValidationErr> text = std::unexpected(creds_error("unreachable"));
    auto source = container_source();
    if (source) {
        std::string url;
        bool attach;
        if (auto* rel = std::get_if<Relative>(&*source)) {
            url = std::string(CONTAINER_BASE) + rel->path;
            attach = true;
        } else {
            url = std::get<Full>(*source).url;
            attach = token_target_is_safe(url);
        }
        zelto::http::Headers hs;
        if (attach) {
            // The token may come from a file: read on the blocking pool.
            auto reading = run_on_blocking_pool(&IamRoleProvider::container_authorization_token);
            auto token = co_await std::move(reading);
            if (!token) co_return std::unexpected(ValidationErr::io_error(error::IoErr::other(token.error())));
            if (*token) hs.emplace_back("Authorization", **token);
        }
        auto a = co_await get_text(*client, "GET", url, std::move(hs), std::nullopt);
        if (!a) {
            text = std::unexpected(http_err(a.error()));
        } else if (a->status < 200 || a->status > 299) {
            text = std::unexpected(creds_error(fmt::format("container credentials request failed with status {}: {}",
                                                           reason_text(a->status, a->reason), a->body)));
        } else {
            text = std::move(a->body);
        }
    } else {
        std::string endpoint = imds_endpoint();
        std::optional<std::string> token;
        {
            zelto::http::Headers hs{{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}};
            // The session token is asked for 21600 seconds, six hours. The one-second timeout
            // keeps a host that doesn't answer the PUT from holding up the refresh.
            auto t = co_await get_text(*client, "PUT", endpoint + "/latest/api/token", std::move(hs),
                                       std::chrono::milliseconds(1000));
            // A failed PUT is not fatal: token stays empty and the GETs below go out without the
            // token header.
            if (t && t->status >= 200 && t->status <= 299) token = std::move(t->body);
        }
        // The trailing slash matters: this URL alone returns the role name, and with the name
        // appended it returns that role's credentials.
        const std::string base = endpoint + "/latest/meta-data/iam/security-credentials/";
        auto role_url = base;
        auto role = co_await imds_get(*client, std::move(role_url), token);
        if (!role) {
            text = std::unexpected(role.error());
        } else {
            std::string name = utils::trim_unicode(*role);
            if (name.empty()) {
                text = std::unexpected(creds_error("no IAM role found in instance metadata"));
            } else {
                auto creds_url = base + name;
                text = co_await imds_get(*client, std::move(creds_url), token);
            }
        }
    }
    if (!text) co_return std::unexpected(text.error());
    // The clock is read after the reply has arrived, so time spent on the requests doesn't count
    // against the deadline.
    auto parsed = parse_iam_response(*text, utils::utc_now());
    if (!parsed) co_return std::unexpected(parsed.error());
    // Copied before the move into the cache below empties parsed.
    Credentials out = parsed->creds;
    {
        // Reached only on success, so a failed refresh leaves the previous cache entry in place.
        std::unique_lock lk(mu_);
        cache_ = std::move(*parsed);
    }
    co_return out;
}

}  // namespace zelto::s3::creds
