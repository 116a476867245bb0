#pragma once
// The bucket and key prefix of one mount, parsed once from the command line and then shared
// read-only by every inode.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "orvek_base/error.hpp"
#include "orvek_fs/s3/prefix.hpp"

namespace orvek_fs::s3::path {

class S3PathError final : public orvek_base::DynError {
public:
    enum Kind : std::uint8_t {
        ExpectedS3URI,
        InvalidBucketName,
        InvalidBucketNameS3URI,
        InvalidBucketLength,
        PrefixError,
    };
    S3PathError(Kind kind) : kind_(kind) {}  // NOLINT
    S3PathError(prefix::PrefixError inner) : kind_(PrefixError), inner_(inner) {}  // NOLINT
    Kind kind() const noexcept { return kind_; }
    std::string to_string() const override;
    std::string debug_string() const override;
    // The inner PrefixError for the last case; nothing for the others.
    const orvek_base::DynError* source() const noexcept override { return kind_ == PrefixError ? &inner_ : nullptr; }
    friend bool operator==(const S3PathError& a, const S3PathError& b) { return a.kind_ == b.kind_; }

private:
    Kind kind_;
    prefix::PrefixError inner_;
};

// Nothing, or InvalidBucketLength unless the name is 3 to 255 bytes long.
std::expected<void, S3PathError> validate_bucket_length(std::string_view bucket_name);
// The whole name matches ^[0-9a-zA-Z\-\._]+$ (the empty name does not).
bool matches_bucket_regex(std::string_view bucket_name) noexcept;

class Bucket {
public:
    // A pattern name, or (longer than 3 bytes) an ARN.
    static std::expected<Bucket, S3PathError> make(std::string_view name);
    bool is_arn() const noexcept { return name_.starts_with("arn:"); }
    const std::string& as_str() const noexcept { return name_; }
    operator std::string_view() const noexcept { return name_; }  // NOLINT: reads as its text
    friend bool operator==(const Bucket&, const Bucket&) = default;

private:
    friend struct S3Path;
    explicit Bucket(std::string name) : name_(std::move(name)) {}
    std::string name_;
};

struct S3Path {
    Bucket bucket;
    Prefix prefix;

    S3Path(Bucket b, Prefix p) : bucket(std::move(b)), prefix(std::move(p)) {}

    // "s3://bucket" or "s3://bucket/prefix/".
    static std::expected<S3Path, S3PathError> parse_s3_uri(std::string_view uri);
    // "bucket B", or "prefix P of bucket B".
    std::string bucket_description() const;
    friend bool operator==(const S3Path&, const S3Path&) = default;
};

using SharedS3Path = std::shared_ptr<const S3Path>;

}  // namespace orvek_fs::s3::path

namespace orvek_fs::s3 {
using path::Bucket;
using path::matches_bucket_regex;
using path::S3Path;
using path::S3PathError;
using path::SharedS3Path;
using path::validate_bucket_length;
}  // namespace orvek_fs::s3

template <>
struct fmt::formatter<orvek_fs::s3::path::Bucket> : fmt::formatter<std::string_view> {
    auto format(const orvek_fs::s3::path::Bucket& b, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(b.as_str(), ctx);
    }
};

// Diagnostic form: S3Path { bucket: "b", prefix: "p/" }
template <>
struct fmt::formatter<orvek_fs::s3::path::S3Path> : fmt::formatter<std::string_view> {
    fmt::format_context::iterator format(const orvek_fs::s3::path::S3Path& p, fmt::format_context& ctx) const;
};
