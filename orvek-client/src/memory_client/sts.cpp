// Scoped credentials: one AssumeRole request to the security-token service on the store's
// endpoint, signed for "sts" by long-term parent credentials, with an inline session policy
// that narrows the role to one bucket.

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "memory_client/internal.hpp"
#include "orvek_base/text.hpp"
#include "orvek_client/memory_client/client.hpp"
#include "zelto/s3/blocking.hpp"
#include "zelto/s3/signer.hpp"
#include "zelto/s3/utils.hpp"
#include "zelto/s3/utils/xml.hpp"

namespace orvek_client::memory_client {

namespace {

// The same role is named in every request; what differs between buckets is the session policy and
// the session name built from the bucket.
constexpr std::string_view kRoleArn = "arn:aws:iam::orvek:role/ostrax-scoped";
constexpr std::string_view kAnswerPrefix = "assume-role response: ";

// The WHATWG application/x-www-form-urlencoded serializer, byte by byte.
std::string form_encode(std::string_view text) {
    // Letters, digits and `*-._` pass unchanged, a space becomes a plus sign, and other bytes
    // become a percent sign with two upper-case hex digits. "s3:* x" turns into "s3%3A*+x". The
    // unsigned loop variable keeps bytes from 0x80 up at two hex digits.
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_')
            out.push_back(static_cast<char>(c));
        else if (c == ' ')
            out.push_back('+');
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// A bucket name that cannot widen the policy: "*", "?" and "/" would match other buckets.
bool valid_scope_bucket(std::string_view b) {
    // Lengths 3 and 255 are themselves allowed. The lower bound also refuses an empty name before
    // it can reach the policy.
    if (b.size() < 3 || b.size() > 255) return false;
    for (unsigned char c : b)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_'))
            return false;
    return true;
}

// The first child element whose local name (prefix dropped) is `name`.
pugi::xml_node child_named(const pugi::xml_node& parent, std::string_view name) {
    for (auto c : parent.children()) {
        // Text and comments between elements are skipped, so indentation in the answer does not
        // matter.
        if (c.type() != pugi::node_element) continue;
        std::string_view n = c.name();
        // "sts:Credentials" is compared as "Credentials". The namespace itself is not looked up;
        // only the part after the first colon counts.
        if (auto colon = n.find(':'); colon != std::string_view::npos) n.remove_prefix(colon + 1);
        if (n == name) return c;
    }
    // An empty node handle. pugixml lets a caller ask it for children and get none, so lookups can
    // be nested and tested once at the end.
    return {};
}

std::string trimmed_text(const pugi::xml_node& element) {
    // An absent element and one holding only white space both give an empty string, so callers
    // need a single test for "no value".
    if (!element) return {};
    auto t = zelto::s3::utils::element_text(element);
    return t ? std::string(orvek_base::text::trim_unicode_space(*t)) : std::string();
}

bool has_space_or_control(std::string_view v) {
    // Read as unsigned so that bytes from 0x80 up are not negative and caught by the first
    // comparison; they pass.
    for (unsigned char c : v)
        if (c <= 0x20 || c == 0x7f) return true;
    return false;
}

// What the blocking step hands back to the coroutine: the URL to use and the builder that
// `endpoint_client` was given to set up. They belong together, as both come from the same endpoint
// and TLS options.
struct Prepared {
    std::string url;
    zelto::http::HttpClientBuilder builder;
};

// Reads the CA file and resolves a pinned name: blocking, so it runs on the blocking pool.
std::expected<Prepared, MemoryApiError> prepare(const TlsOptions& tls, const std::string& endpoint) {
    Prepared p{{}, detail::new_builder()};
    auto url = endpoint_client(tls, endpoint, p.builder);
    if (!url) return std::unexpected(std::move(url.error()));
    p.url = std::move(*url);
    return p;
}

}  // namespace

std::string scoped_policy(std::string_view bucket) {
    // The bucket goes in as a JSON string body; names with other bytes never reach here.
    std::string b = json::quote(bucket).value_or("\"\"");
    // Drops the quotes that `quote` puts around the text, because the template below supplies its
    // own; `"abc"` becomes `abc`.
    b = b.substr(1, b.size() - 2);
    return fmt::format(
        R"({{"Statement":[{{"Action":["s3:*"],"Effect":"Allow","Resource":["arn:aws:s3:::{0}","arn:aws:s3:::{0}/*"]}},)"
        R"({{"Action":["memory:*"],"Effect":"Allow","Resource":["arn:zelto:memory:::{0}","arn:zelto:memory:::{0}/*"]}}],)"
        R"("Version":"2012-10-17"}})",
        b);
}

// The pairs are kept in a vector so that their order is fixed, with the optional duration last.
// Bucket "abc" gives the session name "orvek-abc". The bucket is expected to have passed
// `valid_scope_bucket`.
std::string assume_role_body(std::string_view bucket, std::optional<std::uint32_t> duration_secs) {
    std::vector<std::pair<std::string, std::string>> pairs = {
        {"Action", "AssumeRole"},
        {"Version", "2011-06-15"},
        {"RoleSessionName", "orvek-" + std::string(bucket)},
        {"RoleArn", std::string(kRoleArn)},
        {"Policy", scoped_policy(bucket)},
    };
    if (duration_secs) pairs.emplace_back("DurationSeconds", std::to_string(*duration_secs));
    std::string out;
    for (const auto& [k, v] : pairs) {
        // A separator goes before each pair except the first, so the text starts
        // "Action=AssumeRole&Version=2011-06-15&" with no stray ampersand at either end.
        if (!out.empty()) out.push_back('&');
        out += form_encode(k) + "=" + form_encode(v);
    }
    return out;
}

std::expected<ScopedCredentials, MemoryApiError> parse_assume_role(std::string_view answer) {
    auto doc = zelto::s3::utils::parse_xml(answer);
    if (!doc) {
        const auto& cause = doc.error().source();
        return std::unexpected(MemoryApiError::decode(
            std::string(kAnswerPrefix) + (cause ? "Malformed XML. " + cause->text : std::string("Cannot parse"))));
    }
    // Goes down from the root element, whose own name is not compared. If either level is missing,
    // the empty node carries through to the single test below.
    auto creds = child_named(child_named((*doc)->document_element(), "AssumeRoleResult"), "Credentials");
    if (!creds) return std::unexpected(MemoryApiError::decode(std::string(kAnswerPrefix) + "no Credentials"));
    std::string fields[3];
    // The order must stay that of the fields of `ScopedCredentials`, since the result is built
    // from the array by position.
    constexpr std::string_view kNames[3] = {"AccessKeyId", "SecretAccessKey", "SessionToken"};
    for (int i = 0; i < 3; ++i) {
        // Missing and blank values are refused with the field's name only; the value itself never
        // appears in the message.
        fields[i] = trimmed_text(child_named(creds, kNames[i]));
        if (fields[i].empty())
            return std::unexpected(MemoryApiError::decode(fmt::format("{}no {}", kAnswerPrefix, kNames[i])));
        // These values end up in headers and in lines a shell reads; nothing else belongs in them.
        if (has_space_or_control(fields[i]))
            return std::unexpected(MemoryApiError::decode(fmt::format("{}invalid {}", kAnswerPrefix, kNames[i])));
    }
    return ScopedCredentials{std::move(fields[0]), std::move(fields[1]), std::move(fields[2])};
}

MemoryApiError sts_error(std::uint16_t status, std::string_view answer) {
    std::string code;
    std::string message;
    if (auto doc = zelto::s3::utils::parse_xml(answer)) {
        auto error = child_named((*doc)->document_element(), "Error");
        code = trimmed_text(child_named(error, "Code"));
        // The message is read only beside a code. Without one, the block below replaces it with
        // the raw body.
        if (!code.empty()) message = trimmed_text(child_named(error, "Message"));
    }
    // Covers a body that is not XML as well as XML without a usable code, such as a proxy's error
    // page: the status phrase serves as the code and the body, made valid UTF-8, as the message.
    if (code.empty()) {
        code = detail::reason_phrase(status);
        message = orvek_base::text::utf8_lossy(answer);
    }
    // Of the Memory API's named codes, the token service answers only this one.
    if (code == "AccessDenied") return MemoryApiError::of(MemoryApiError::Kind::AccessDenied);
    return MemoryApiError::api(status, std::move(code), std::move(message));
}

asio::awaitable<std::expected<ScopedCredentials, MemoryApiError>> assume_scoped_credentials(
    EndpointConfig endpoint, MemoryCredentials parent, std::string bucket, std::optional<std::uint32_t> duration_secs,
    TlsOptions tls) {
    // Temporary credentials cannot mint more: refused before any file, lookup or request.
    if (parent.session_token) co_return std::unexpected(MemoryApiError::of(MemoryApiError::Kind::TemporaryParentCredentials));
    // Must come before the policy is built, because `scoped_policy` itself does not check for
    // wildcards.
    if (!valid_scope_bucket(bucket)) co_return std::unexpected(MemoryApiError::invalid_name(bucket));
    auto uri = endpoint.get_endpoint();
    if (!uri) co_return std::unexpected(MemoryApiError::invalid_endpoint("no endpoint URL configured"));

    const std::string endpoint_text = uri->as_str();
    // The lambda holds copies of the options and the endpoint text, so the work on the pool does
    // not depend on this coroutine's locals.
    auto preparing = zelto::s3::run_on_blocking_pool([tls, endpoint_text] { return prepare(tls, endpoint_text); });
    auto prepared = co_await std::move(preparing);
    // Two layers can fail: the outer expected is the pool's own failure, the inner one the error
    // returned by `prepare`.
    if (!prepared) co_return std::unexpected(MemoryApiError::invalid_endpoint("resolving the endpoint: " + prepared.error()));
    if (!*prepared) co_return std::unexpected(std::move(prepared->error()));
    auto oh = origin_and_host((*prepared)->url);
    if (!oh) co_return std::unexpected(std::move(oh.error()));
    auto parsed = boost::urls::parse_uri((*prepared)->url);
    std::string path = parsed ? std::string(parsed->encoded_path()) : std::string();
    if (path.empty()) path = "/";

    const std::string region_name = endpoint.region.empty() ? std::string(zelto::s3::types::DEFAULT_REGION_NAME)
                                                            : endpoint.region;
    auto region = zelto::s3::types::Region::make(region_name);
    // Built once, then hashed for the signature and sent unchanged; building it again or altering
    // it after signing would make the hash disagree with the body.
    std::string body = assume_role_body(bucket, duration_secs);
    Multimap extra;
    extra.add("content-type", "application/x-www-form-urlencoded");
    // No session token is given to the signer, since parents that have one were turned away at the
    // top.
    const zelto::s3::signer::RequestSigner signer(parent.access_key, parent.secret_key, std::nullopt);
    auto signed_headers = signer.sign(zelto::s3::signer::SignRequestOptions{
        "sts", "POST", oh->host, path, region ? std::move(*region) : zelto::s3::types::Region(), Multimap{},
        std::move(extra), detail::payload_sha256(body), zelto::s3::utils::utc_now()});

    auto client = (*prepared)->builder.build();
    if (!client) co_return std::unexpected(MemoryApiError::transport(std::move(client.error())));
    auto headers = multimap_to_headers(signed_headers);
    if (!headers) co_return std::unexpected(std::move(headers.error()));
    zelto::http::Request req;
    req.method = "POST";
    // Joins the origin with the very path that was signed; a different path here would not match
    // the signature.
    req.url = oh->origin + path;
    req.headers = std::move(*headers);
    // The size has to be read before the next line moves the body into the request.
    req.content_length = body.size();
    req.body = zelto::http::body_from_buffers({Bytes::from_string(std::move(body))});
    auto sending = client->send(std::move(req));
    auto response = co_await std::move(sending);
    if (!response) co_return std::unexpected(MemoryApiError::transport(std::move(response.error())));

    const std::uint16_t status = response->status();
    // Anything outside 200 to 299 counts as a failure, redirects included. The error body comes
    // back as plain text, so there is always something to give `sts_error`, even if it is empty.
    if (status < 200 || status > 299) {
        auto reading = detail::read_error_body(std::move(*response));
        const std::string text = co_await std::move(reading);
        co_return std::unexpected(sts_error(status, text));
    }
    auto reading = detail::read_answer(std::move(*response));
    auto answer = co_await std::move(reading);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // `answer` owns the bytes behind the view and lives until the parse is done; the credentials
    // are returned as strings of their own.
    co_return parse_assume_role(answer->view());
}

}  // namespace orvek_client::memory_client
