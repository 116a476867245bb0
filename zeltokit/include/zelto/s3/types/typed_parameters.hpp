/*
 * Gives each kind of S3 name its own type, so that a bucket cannot be passed where a key is
 * expected. Most types have a private constructor and a static make that returns either the value
 * or a ValidationErr, so holding one means that make accepted its text. UploadId is the exception
 * and takes any string. The formatters at the end let bucket, key and region go straight into fmt
 * calls.
 */
#pragma once
// Typed names, validated once when made.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "zelto/s3/error.hpp"

namespace zelto::s3::types {

using error::ValidationErr;

enum class Method : std::uint8_t { GET, HEAD, PUT, POST, DELETE };
std::string_view method_name(Method m) noexcept;

class BucketName {
public:
    // The lenient bucket-name check; the text is kept as given.
    static std::expected<BucketName, ValidationErr> make(std::string name);
    const std::string& as_str() const noexcept { return name_; }
    bool is_empty() const noexcept { return name_.empty(); }
    std::string debug_string() const;
    friend bool operator==(const BucketName&, const BucketName&) = default;

private:
    // Stores the text without a check; it is private so that outside code has to go through make.
    explicit BucketName(std::string n) : name_(std::move(n)) {}
    std::string name_;
};

class ObjectKey {
public:
    // S3 counts a key's length in bytes of UTF-8, not in characters: 512 letters "é" already fill
    // the 1024.
    static constexpr std::size_t MAX_LEN = 1024;
    static std::expected<ObjectKey, ValidationErr> make(std::string key);
    const std::string& as_str() const noexcept { return key_; }
    std::string debug_string() const;
    friend bool operator==(const ObjectKey&, const ObjectKey&) = default;

private:
    explicit ObjectKey(std::string k) : key_(std::move(k)) {}
    std::string key_;
};

// Unlike the other checked names it has a public default constructor, which lets a struct such as
// S3Request hold a Region before one is known.
class Region {
public:
    // "us-east-1".
    Region();
    static std::expected<Region, ValidationErr> make(std::string name);
    const std::string& as_str() const noexcept { return name_; }
    bool is_empty() const noexcept { return name_.empty(); }
    std::string debug_string() const;
    friend bool operator==(const Region&, const Region&) = default;

private:
    struct Unchecked {};
    Region(Unchecked, std::string n) : name_(std::move(n)) {}
    std::string name_;
};

// The process-wide default region, "us-east-1".
const Region& default_region();
inline constexpr std::string_view DEFAULT_REGION_NAME = "us-east-1";

class VersionId {
public:
    static std::expected<VersionId, ValidationErr> make(std::string id);
    const std::string& as_str() const noexcept { return id_; }

private:
    explicit VersionId(std::string id) : id_(std::move(id)) {}
    std::string id_;
};

// Has no make: any text is accepted, and a default one is empty, so code that needs a real id has
// to test is_empty first.
class UploadId {
public:
    UploadId() = default;
    explicit UploadId(std::string id) : id_(std::move(id)) {}
    const std::string& as_str() const noexcept { return id_; }
    bool is_empty() const noexcept { return id_.empty(); }

private:
    std::string id_;
};

// Defines no equality, so two tags are compared through as_str.
class ETag {
public:
    static std::expected<ETag, ValidationErr> make(std::string tag);
    const std::string& as_str() const noexcept { return tag_; }

private:
    explicit ETag(std::string t) : tag_(std::move(t)) {}
    std::string tag_;
};

}  // namespace zelto::s3::types

// Deriving from the string_view formatter brings in its format specs: "{:>5}" with bucket "abc"
// gives two spaces and "abc".
template <>
struct fmt::formatter<zelto::s3::types::BucketName> : fmt::formatter<std::string_view> {
    auto format(const zelto::s3::types::BucketName& b, fmt::format_context& ctx) const {
        // The base is named because this format hides the inherited one.
        return fmt::formatter<std::string_view>::format(b.as_str(), ctx);
    }
};
template <>
struct fmt::formatter<zelto::s3::types::ObjectKey> : fmt::formatter<std::string_view> {
    auto format(const zelto::s3::types::ObjectKey& k, fmt::format_context& ctx) const {
        // The key is written as it stands, so control characters in it reach the output unless the
        // format spec escapes them.
        return fmt::formatter<std::string_view>::format(k.as_str(), ctx);
    }
};
template <>
struct fmt::formatter<zelto::s3::types::Region> : fmt::formatter<std::string_view> {
    auto format(const zelto::s3::types::Region& r, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(r.as_str(), ctx);
    }
};
