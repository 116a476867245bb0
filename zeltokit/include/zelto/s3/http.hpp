#pragma once
// Endpoint URLs and addressing: the endpoint given to a client (BaseUrl) and the URL of one
// request (Url), path-style or virtual-host style, with the Amazon S3 host families.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "zelto/s3/error.hpp"
#include "zelto/s3/multimap_ext.hpp"
#include "zelto/s3/types/typed_parameters.hpp"

namespace zelto::s3::http {

using error::ValidationErr;
using types::BucketName;
using types::ObjectKey;
using types::Region;

inline constexpr std::string_view AWS_DOMAIN = "amazonaws.com";
inline constexpr std::string_view AWS_CHINA_DOMAIN = "amazonaws.com.cn";
inline constexpr std::string_view ALIYUN_DOMAIN = "aliyuncs.com";

struct Url {
    bool https = true;
    std::string host;
    std::uint16_t port = 0;  // 0: the scheme's default
    std::string path;        // percent-encoded where needed
    Multimap query;          // not yet encoded

    // scheme://host[:port]path[?query]
    std::string to_string() const;
    std::string host_header_value() const;
};

struct BaseUrl {
    bool https = true;
    std::string host;
    std::uint16_t port = 0;
    std::string region;  // empty when the host implies none
    std::string aws_s3_prefix;
    std::string aws_domain_suffix;
    bool dualstack = false;
    bool virtual_style = false;

    static std::expected<BaseUrl, ValidationErr> from_str(std::string_view text);
    bool is_outposts() const;
    std::expected<Url, ValidationErr> build_url(std::string_view method, const std::string& region,
                                                const Multimap& query, const std::optional<BucketName>& bucket,
                                                const std::optional<ObjectKey>& object) const;
    Url build_custom_url(const Multimap& query, std::string path) const;
};

bool match_hostname(std::string_view host);
bool match_aws_endpoint(std::string_view host);
bool match_aws_s3_endpoint(std::string_view host);
std::optional<std::string> outposts_region_from_host(std::string_view host);
bool is_outposts_host(std::string_view host);

}  // namespace zelto::s3::http
