#pragma once
// Value types shared by the operations: encryption settings, retention, uploaded parts,
// listing entries, page sizes and annotation names.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "zelto/s3/multimap_ext.hpp"
#include "zelto/s3/types/typed_parameters.hpp"
#include "zelto/s3/utils.hpp"

namespace zelto::s3::types {

using utils::ChecksumAlgorithm;
using utils::Directive;
using utils::RetentionMode;
using utils::UtcTime;

// A server-side encryption setting. The library holds no implementation: a caller that
// wants encryption supplies one.
class Sse {
public:
    virtual ~Sse() = default;
    // Headers that ask for the encryption on a write.
    virtual Multimap headers() const = 0;
    // Headers that address a copy source encrypted with this setting.
    virtual Multimap copy_headers() const = 0;
    // Whether the setting may only travel over TLS.
    virtual bool tls_required() const = 0;
    // Whether this is a customer-provided key.
    virtual bool is_customer_key() const { return false; }
};

// A customer-provided key as its prepared header sets.
struct SseCustomerKey {
    Multimap headers;       // requests on the object itself
    Multimap copy_headers;  // the object as a copy source
};

struct Retention {
    RetentionMode mode = RetentionMode::GOVERNANCE;
    UtcTime retain_until_date{};
};

struct PartInfo {
    std::uint16_t number = 0;
    ETag etag;
    std::uint64_t size = 0;
    std::optional<std::pair<ChecksumAlgorithm, std::string>> checksum;

    PartInfo(std::uint16_t n, ETag e, std::uint64_t s, std::optional<std::pair<ChecksumAlgorithm, std::string>> c)
        : number(n), etag(std::move(e)), size(s), checksum(std::move(c)) {}
};

// A page size already checked to lie in 1..1000.
class MaxKeys {
public:
    static std::expected<MaxKeys, ValidationErr> make(std::uint16_t v);
    std::uint16_t get() const noexcept { return v_; }

private:
    explicit MaxKeys(std::uint16_t v) : v_(v) {}
    std::uint16_t v_;
};

// The page size of a listing: checked, or given and checked when a page is requested.
class MaxKeysValue {
public:
    MaxKeysValue() = default;  // no page size
    static MaxKeysValue from(std::optional<std::uint16_t> v) {
        MaxKeysValue m;
        m.pending_ = v;
        return m;
    }
    static MaxKeysValue valid(std::optional<MaxKeys> v) {
        MaxKeysValue m;
        m.valid_ = v;
        return m;
    }
    std::expected<std::optional<MaxKeys>, ValidationErr> validate() const;

private:
    std::optional<std::uint16_t> pending_;
    std::optional<MaxKeys> valid_;
};

class AnnotationName {
public:
    static constexpr std::size_t MAX_LEN = 512;
    static std::expected<AnnotationName, ValidationErr> try_from(std::string text);
    const std::string& as_str() const noexcept { return name_; }

private:
    explicit AnnotationName(std::string n) : name_(std::move(n)) {}
    std::string name_;
};

// One listed object, version, delete marker or common prefix.
struct ListEntry {
    std::string name;
    std::optional<UtcTime> last_modified;
    std::optional<std::string> etag;
    std::optional<std::string> owner_id;
    std::optional<std::string> owner_name;
    std::optional<std::uint64_t> size;
    std::optional<std::string> storage_class;
    bool is_latest = false;
    std::optional<std::string> version_id;
    std::optional<std::map<std::string, std::string>> user_metadata;
    std::optional<std::map<std::string, std::string>> user_tags;
    bool is_prefix = false;
    bool is_delete_marker = false;
    std::optional<std::string> encoding_type;
    std::optional<std::string> checksum_algorithm;
    std::optional<UtcTime> access_time;
};

}  // namespace zelto::s3::types
