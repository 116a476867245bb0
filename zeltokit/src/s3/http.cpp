/*
 * Parses the base URL of an S3 service and builds from it the URL of each request.
 * BaseUrl::from_str checks the text and has get_aws_info split an Amazon S3 host into prefix,
 * dualstack flag, region and domain suffix; build_url later joins these again with the region of
 * the request. For other hosts the suffix stays empty, and build_url then starts from the host as
 * it was given. Patterns list small letters only, so hosts are lower-cased before matching. Port 0
 * stands for the default port of the scheme.
 */
#include "zelto/s3/http.hpp"

#include <regex>

#include <boost/url/parse.hpp>

#include "orvek_base/text.hpp"
#include "zelto/s3/utils.hpp"

namespace zelto::s3::http {

using K = ValidationErr::Kind;
using orvek_base::text::iequals_ascii;
using orvek_base::text::to_lower_ascii;

namespace {

// Each of the three alternatives ends in a dot, so whatever follows the matched prefix starts on a
// label boundary. For "s3.eu-west-1.amazonaws.com" the prefix is "s3.".
constexpr std::string_view S3_PREFIX_PATTERN =
    R"(^(((bucket\.|accesspoint\.)vpce(-[a-z_\d]+)+\.s3\.)|([a-z_\d-]{1,63}\.)s3-control(-[a-z_\d]+)*\.|(s3(-[a-z_\d]+)*\.)))";
constexpr std::string_view S3_ENDPOINT_TAIL = R"(([a-z_\d-]{1,63}\.)*amazonaws\.com(|\.cn)$)";

// Compiling a std::regex is costly, so this and the functions below keep theirs in a local static,
// built once on first use.
const std::regex& hostname_re() {
    static const std::regex r(R"(^([a-z_\d-]{1,63}\.)*([a-z_\d-]{1,63})$)");
    return r;
}
const std::regex& aws_endpoint_re() {
    static const std::regex r(R"(.*\.amazonaws\.com(|\.cn)$)");
    return r;
}
const std::regex& aws_s3_prefix_re() {
    static const std::regex r{std::string(S3_PREFIX_PATTERN)};
    return r;
}
const std::regex& aws_s3_endpoint_re() {
    static const std::regex r{std::string(S3_PREFIX_PATTERN) + std::string(S3_ENDPOINT_TAIL)};
    return r;
}
// Exactly two labels stand before ".elb"; get_aws_info reads the second as the region.
const std::regex& aws_elb_re() {
    static const std::regex r(R"(^[a-z_\d-]{1,63}\.[a-z_\d-]{1,63}\.elb\.amazonaws\.com$)");
    return r;
}
// Group 2 is the region; outposts_region_from_host depends on that numbering.
const std::regex& aws_outposts_re() {
    static const std::regex r(R"(^(.+)\.s3-outposts\.([a-z0-9-]+)\.amazonaws\.com$)");
    return r;
}

// The three legacy global hosts and their regions.
struct LegacyHost {
    std::string_view host;
    std::string_view region;
};
constexpr LegacyHost LEGACY_HOSTS[] = {
    {"s3-external-1.amazonaws.com", "us-east-1"},
    {"s3-us-gov-west-1.amazonaws.com", "us-gov-west-1"},
    {"s3-fips-us-gov-west-1.amazonaws.com", "us-gov-west-1"},
};
// The pointer refers to the static table and stays valid for the whole run; null means that the
// host is not in it.
const LegacyHost* legacy_host(std::string_view host) {
    for (const auto& l : LEGACY_HOSTS)
        if (iequals_ascii(l.host, host)) return &l;
    return nullptr;
}

// Empty parts are kept: "a..b" gives "a", "", "b", and an empty input gives one empty string, so
// the result has at least one element.
std::vector<std::string> split_dots(std::string_view s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        auto dot = s.find('.', start);
        out.emplace_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

// Fills the Amazon fields of b. A host outside Amazon's domain succeeds and leaves b as it was; an
// error means an Amazon host that cannot be used as an S3 endpoint.
std::expected<void, ValidationErr> get_aws_info(const std::string& host, bool https, BaseUrl& b) {
    std::string lower = to_lower_ascii(host);
    std::smatch m;
    // Load balancer and Outposts hosts must be tested before the general checks: they too end in
    // ".amazonaws.com", and one like "x.s3-outposts.us-west-2.amazonaws.com" would be refused as
    // no S3 endpoint. Both set only the region.
    if (std::regex_match(lower, aws_elb_re())) {
        b.region = split_dots(lower)[1];
        return {};
    }
    if (auto r = outposts_region_from_host(host)) {
        b.region = *r;
        return {};
    }
    if (!match_aws_endpoint(host)) return {};
    if (!match_aws_s3_endpoint(host))
        return std::unexpected(ValidationErr::with_text(K::UrlBuildError, "invalid Amazon AWS host " + host));
    if (!std::regex_search(lower, m, aws_s3_prefix_re(), std::regex_constants::match_continuous))
        return std::unexpected(ValidationErr::with_text(K::UrlBuildError, "invalid Amazon AWS host " + host));
    b.aws_s3_prefix = m.str(0);
    // A prefix such as "accesspoint.vpce-1a.s3." does not contain this text and so may use plain
    // HTTP.
    if (b.aws_s3_prefix.find("s3-accesspoint") != std::string::npos && !https)
        return std::unexpected(ValidationErr::with_text(K::UrlBuildError, "use HTTPS scheme for host " + host));
    // With "s3.dualstack.eu-west-1.amazonaws.com" the pieces are "dualstack", "eu-west-1",
    // "amazonaws", "com". The steps below consume them in that order: dualstack becomes true,
    // region "eu-west-1", suffix "amazonaws.com".
    auto pieces = split_dots(std::string_view(lower).substr(b.aws_s3_prefix.size()));
    std::size_t i = 0;
    if (i < pieces.size() && iequals_ascii(pieces[i], "dualstack")) {
        b.dualstack = true;
        ++i;
    }
    // "vpce" or "amazonaws" here means that the region was left out and the suffix has begun:
    // "s3.amazonaws.com" gives an empty region.
    if (i < pieces.size() && pieces[i] != "vpce" && pieces[i] != "amazonaws") {
        b.region = pieces[i];
        ++i;
    }
    std::string suffix;
    for (; i < pieces.size(); ++i) {
        if (!suffix.empty()) suffix.push_back('.');
        suffix += pieces[i];
    }
    b.aws_domain_suffix = suffix;
    // Legacy hosts carry the region inside the prefix or not at all, so the split above finds none
    // and the table supplies it.
    if (auto l = legacy_host(host)) b.region = std::string(l->region);
    // An accelerate host has no region label, hence the exemption. The test has to follow the
    // legacy lookup, which may still set the region.
    if (b.aws_domain_suffix.ends_with(AWS_CHINA_DOMAIN) && !b.aws_s3_prefix.ends_with("s3-accelerate.") && b.region.empty())
        return std::unexpected(
            ValidationErr::with_text(K::UrlBuildError, "region missing in Amazon S3 China endpoint " + host));
    return {};
}

// Catches what the S3 pattern lets through, since its character classes allow '-' and '_'
// anywhere: "s3-_x" fits the pattern but is refused here. Expects lower-case input.
bool labels_ok_for_s3(std::string_view lower) {
    for (const auto& label : split_dots(lower)) {
        if (label.empty()) continue;
        char f = label.front(), l = label.back();
        if (f == '-' || f == '_' || l == '-' || l == '_') return false;
        if (label.starts_with("s3-_") || label.starts_with("vpce-_") || label.starts_with("s3-control-_")) return false;
    }
    return true;
}

}  // namespace

// Unlike the S3 check, this accepts '_' at either end of a label; only '-' is refused there.
bool match_hostname(std::string_view host) {
    std::string lower = to_lower_ascii(host);
    if (!std::regex_match(lower, hostname_re())) return false;
    for (const auto& label : split_dots(lower))
        if (!label.empty() && (label.front() == '-' || label.back() == '-')) return false;
    return true;
}

// The dot before "amazonaws" is required, so the bare "amazonaws.com" does not match.
bool match_aws_endpoint(std::string_view host) {
    std::string lower = to_lower_ascii(host);
    return std::regex_match(lower, aws_endpoint_re());
}

bool match_aws_s3_endpoint(std::string_view host) {
    std::string lower = to_lower_ascii(host);
    return std::regex_match(lower, aws_s3_endpoint_re()) && labels_ok_for_s3(lower);
}

// Gives "us-west-2" for "x.s3-outposts.us-west-2.amazonaws.com", and nullopt for a host of another
// shape.
std::optional<std::string> outposts_region_from_host(std::string_view host) {
    std::string lower = to_lower_ascii(host);
    std::smatch m;
    if (!std::regex_match(lower, m, aws_outposts_re())) return std::nullopt;
    return m.str(2);
}

bool is_outposts_host(std::string_view host) { return outposts_region_from_host(host).has_value(); }

std::expected<BaseUrl, ValidationErr> BaseUrl::from_str(std::string_view text) {
    std::string owned(text);
    if (owned.find("://") == std::string::npos) owned = "https://" + owned;
    // The parsed view points into owned, which must stay alive and unchanged while u is in use.
    auto u = boost::urls::parse_absolute_uri(owned);
    if (!u) return std::unexpected(ValidationErr::invalid_url(u.error().message()));
    BaseUrl b;
    std::string scheme = to_lower_ascii(std::string(u->scheme()));
    if (scheme == "https") b.https = true;
    else if (scheme == "http") b.https = false;
    else return std::unexpected(ValidationErr::with_text(K::InvalidBaseUrl, "scheme must be http or https"));
    b.host = std::string(u->encoded_host());
    if (b.host.empty() || !u->has_authority())
        return std::unexpected(ValidationErr::with_text(K::InvalidBaseUrl, "valid host must be provided"));
    if (u->has_port() && !u->port().empty()) {
        b.port = u->port_number();
        if ((b.https && b.port == 443) || (!b.https && b.port == 80)) b.port = 0;
    }
    auto path = u->encoded_path();
    if (!path.empty() && path != "/")
        return std::unexpected(ValidationErr::with_text(K::InvalidBaseUrl, "path must be empty for base URL"));
    if (u->has_query())
        return std::unexpected(ValidationErr::with_text(K::InvalidBaseUrl, "query must be none for base URL"));
    if (auto r = get_aws_info(b.host, b.https, b); !r) return std::unexpected(r.error());
    // Must come after get_aws_info, which sets the suffix. Hosts without a suffix use path style
    // unless they are in the Aliyun domain.
    b.virtual_style = !b.aws_domain_suffix.empty() || b.host.ends_with(ALIYUN_DOMAIN);
    return b;
}

bool BaseUrl::is_outposts() const { return is_outposts_host(host); }

// Chooses host and path for one request. The bucket goes either in front of the host or into the
// path, and the key follows in the path. The region passed in is used for the host, not the one
// stored in the base URL.
std::expected<Url, ValidationErr> BaseUrl::build_url(std::string_view method, const std::string& region,
                                                     const Multimap& query, const std::optional<BucketName>& bucket,
                                                     const std::optional<ObjectKey>& object) const {
    Url url{https, host, port, "/", query};
    const bool has_suffix = !aws_domain_suffix.empty();
    if (!bucket) {
        if (!has_suffix) return url;
        // Dualstack and region were cut out of the host, so joining prefix and suffix restores a
        // legacy name exactly, and such a host is used without a region.
        std::string whole = aws_s3_prefix + aws_domain_suffix;
        if (auto l = legacy_host(whole)) {
            url.host = std::string(l->host);
        } else if (aws_s3_prefix.starts_with("s3.") || aws_s3_prefix.starts_with("s3-")) {
            // Without a bucket, variants like "s3-accelerate." fall back to the plain regional
            // host, for instance "s3.eu-west-1." and the domain.
            url.host = fmt::format("s3.{}.{}", region,
                                   aws_domain_suffix.ends_with(".cn") ? AWS_CHINA_DOMAIN : AWS_DOMAIN);
        } else {
            url.host = fmt::format("{}{}.{}", aws_s3_prefix, region, aws_domain_suffix);
        }
        return url;
    }
    const std::string& name = bucket->as_str();
    // Path style is forced for creating a bucket, for location queries, and for dotted names over
    // HTTPS, because a wildcard certificate covers one label only: "my.bucket" in front of the
    // host would fail the check.
    bool enforce_path_style = (method == "PUT" && !object && query.empty()) || query.contains("location") ||
                              (name.find('.') != std::string::npos && https);
    if (has_suffix) {
        std::string whole = aws_s3_prefix + aws_domain_suffix;
        if (auto l = legacy_host(whole)) {
            url.host = std::string(l->host);
        } else {
            std::string prefix = aws_s3_prefix;
            if (prefix.find("s3-accelerate") != std::string::npos) {
                if (name.find('.') != std::string::npos)
                    return std::unexpected(ValidationErr::with_text(
                        K::UrlBuildError, "bucket name with '.' is not allowed for accelerate endpoint"));
                // Erasing turns "s3-accelerate." into "s3.". The region test below looks at the
                // changed prefix, so the region is then added, which a real accelerate host must
                // not have.
                if (enforce_path_style) {
                    auto pos = prefix.find("-accelerate");
                    if (pos != std::string::npos) prefix.erase(pos, std::string_view("-accelerate").size());
                }
            }
            std::string h = prefix;
            if (dualstack) h += "dualstack.";
            if (prefix.find("s3-accelerate") == std::string::npos) h += region + ".";
            h += aws_domain_suffix;
            url.host = std::move(h);
        }
    }
    // Bucket "b" with key "k" gives "b.<host>" and "/k" in virtual style, "/b/k" in path style.
    if (!enforce_path_style && virtual_style) {
        url.host = name + "." + url.host;
        url.path.clear();
    } else {
        url.path = "/" + name;
    }
    if (object) {
        // The separator is written whatever the key's first byte: key "/x" is not key "x".
        url.path.push_back('/');
        url.path += utils::urlencode_object_key(object->as_str());
    }
    // Only virtual style without an object leaves the path empty.
    if (url.path.empty()) url.path = "/";
    return url;
}

// Uses the host as stored, with no region or bucket worked in. A path lacking its leading '/' gets
// one in to_string.
Url BaseUrl::build_custom_url(const Multimap& query, std::string path) const {
    return Url{https, host, port, std::move(path), query};
}

std::string Url::to_string() const {
    std::string out = https ? "https://" : "http://";
    out += host.empty() ? std::string("<invalid-host>") : host;
    if (port != 0) out += fmt::format(":{}", port);
    if (path.empty() || path.front() != '/') out.push_back('/');
    out += path;
    if (!query.empty()) {
        out.push_back('?');
        out += query.to_query_string();
    }
    return out;
}

// Names the port only when to_string does, so the header agrees with the URL.
std::string Url::host_header_value() const { return port != 0 ? fmt::format("{}:{}", host, port) : host; }

}  // namespace zelto::s3::http
