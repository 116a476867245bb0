#pragma once
// The unit of downloaded data: bytes of one object version at an offset. Copies share the
// bytes; splitting never copies them.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "orvek_fs/checksums.hpp"
#include "orvek_base/error.hpp"
#include "orvek_fs/object.hpp"

namespace orvek_fs::prefetch::part {

enum class PartSource : std::uint8_t { Cache = 0, S3 = 1 };

// A part that is not what its reader asked for.
class PartOperationError final : public orvek_base::DynError {
public:
    enum class Kind : std::uint8_t { Integrity, IdMismatch, OffsetMismatch };

    static PartOperationError integrity(IntegrityError e);
    static PartOperationError id_mismatch(ObjectId actual, ObjectId requested);
    static PartOperationError offset_mismatch(std::uint64_t actual, std::uint64_t requested);

    Kind kind() const noexcept { return kind_; }
    std::string to_string() const override;
    std::string debug_string() const override;
    const orvek_base::DynError* source() const noexcept override;

private:
    explicit PartOperationError(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::optional<IntegrityError> integrity_;
    std::optional<ObjectId> actual_id_, requested_id_;
    std::uint64_t actual_offset_ = 0, requested_offset_ = 0;
};

class Part {
public:
    Part(ObjectId id, std::uint64_t offset, ChecksummedBytes bytes, PartSource source)
        : id_(std::move(id)), offset_(offset), bytes_(std::move(bytes)), source_(source) {}

    const ObjectId& id() const noexcept { return id_; }
    std::uint64_t offset() const noexcept { return offset_; }
    std::size_t len() const noexcept { return bytes_.len(); }
    std::uint64_t end() const noexcept { return offset_ + bytes_.len(); }
    PartSource source() const noexcept { return source_; }
    bool is_from_cache() const noexcept { return source_ == PartSource::Cache; }

    // This part keeps the first `at` bytes; the rest is returned as a part of its own.
    Part split_off(std::size_t at);
    // Fails unless the part belongs to `id` and starts at `offset`.
    std::expected<void, PartOperationError> check(const ObjectId& id, std::uint64_t offset) const;
    // The bytes, after `check`.
    std::expected<ChecksummedBytes, PartOperationError> into_bytes(const ObjectId& id, std::uint64_t offset) const;

private:
    ObjectId id_;
    std::uint64_t offset_;
    ChecksummedBytes bytes_;
    PartSource source_;
};

}  // namespace orvek_fs::prefetch::part

namespace orvek_fs::prefetch {
using part::Part;
using part::PartOperationError;
using part::PartSource;
}  // namespace orvek_fs::prefetch
