#include "orvek_fs/s3/path.hpp"

#include "orvek_base/text.hpp"

namespace orvek_fs::s3::path {

std::string S3PathError::to_string() const {
    switch (kind_) {
        case ExpectedS3URI: return "expected an S3 URI";
        case InvalidBucketName:
            return "the bucket must have a valid name (only letters, numbers, . and -) or a valid ARN";
        case InvalidBucketNameS3URI:
            return "the bucket must have a valid name (only letters, numbers, . and -). ARNs are not supported in "
                   "s3:// URIs";
        case InvalidBucketLength: return "bucket names must be 3-255 characters long";
        case PrefixError: return inner_.to_string();
    }
    return {};
}

std::string S3PathError::debug_string() const {
    switch (kind_) {
        case ExpectedS3URI: return "ExpectedS3URI";
        case InvalidBucketName: return "InvalidBucketName";
        case InvalidBucketNameS3URI: return "InvalidBucketNameS3URI";
        case InvalidBucketLength: return "InvalidBucketLength";
        case PrefixError: return "PrefixError(" + inner_.debug_string() + ")";
    }
    return {};
}

std::expected<void, S3PathError> validate_bucket_length(std::string_view bucket_name) {
    if (bucket_name.size() < 3 || bucket_name.size() > 255) return std::unexpected(S3PathError::InvalidBucketLength);
    return {};
}

bool matches_bucket_regex(std::string_view name) noexcept {
    // Without this test an empty name would pass, since the loop would find no bad character.
    if (name.empty()) return false;
    for (char c : name) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
                  c == '_';
        if (!ok) return false;
    }
    return true;
}

std::expected<Bucket, S3PathError> Bucket::make(std::string_view name) {
    if (auto r = validate_bucket_length(name); !r) return std::unexpected(r.error());
    // An ARN contains colons, which the character test rejects, so its "arn:" start admits it
    // here.
    if (!matches_bucket_regex(name) && !(name.size() > 3 && name.starts_with("arn:")))
        return std::unexpected(S3PathError::InvalidBucketName);
    return Bucket(std::string(name));
}

std::expected<S3Path, S3PathError> S3Path::parse_s3_uri(std::string_view uri) {
    if (uri.size() < 5 || !uri.starts_with("s3://")) return std::unexpected(S3PathError::ExpectedS3URI);
    auto rest = uri.substr(5);
    auto slash = rest.find('/');
    auto bucket = rest.substr(0, slash);
    auto prefix = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (auto r = validate_bucket_length(bucket); !r) return std::unexpected(r.error());
    if (!matches_bucket_regex(bucket)) {
        return std::unexpected(bucket.starts_with("arn:") ? S3PathError::InvalidBucketNameS3URI
                                                          : S3PathError::InvalidBucketName);
    }
    auto p = Prefix::make(prefix);
    if (!p) return std::unexpected(S3PathError(p.error()));
    // The bucket is built directly because it has passed the checks above; Bucket::make would also
    // let ARNs in.
    return S3Path(Bucket(std::string(bucket)), std::move(*p));
}

std::string S3Path::bucket_description() const {
    if (prefix.empty()) return "bucket " + bucket.as_str();
    return "prefix " + prefix.as_str() + " of bucket " + bucket.as_str();
}

}  // namespace orvek_fs::s3::path

fmt::format_context::iterator fmt::formatter<orvek_fs::s3::path::S3Path>::format(const orvek_fs::s3::path::S3Path& p,
                                                                                  fmt::format_context& ctx) const {
    // Doubled braces are fmt's escape and print as single ones.
    return fmt::format_to(ctx.out(), "S3Path {{ bucket: {}, prefix: {} }}", orvek_base::text::quote(p.bucket.as_str()),
                          orvek_base::text::quote(p.prefix.as_str()));
}
