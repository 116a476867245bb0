/*
 * Checks, splits and unwraps parts, and describes why a part did not fit a request. A part is a
 * run of object bytes together with the object's id and the offset of its first byte. A reader
 * states the id and offset it expects, and a difference becomes a PartOperationError that carries
 * both values.
 */
#include "orvek_fs/prefetch/part.hpp"

#include <fmt/format.h>

namespace orvek_fs::prefetch::part {

PartOperationError PartOperationError::integrity(IntegrityError e) {
    PartOperationError out(Kind::Integrity);
    out.integrity_ = std::move(e);
    return out;
}

PartOperationError PartOperationError::id_mismatch(ObjectId actual, ObjectId requested) {
    PartOperationError out(Kind::IdMismatch);
    out.actual_id_ = std::move(actual);
    out.requested_id_ = std::move(requested);
    return out;
}

PartOperationError PartOperationError::offset_mismatch(std::uint64_t actual, std::uint64_t requested) {
    PartOperationError out(Kind::OffsetMismatch);
    out.actual_offset_ = actual;
    out.requested_offset_ = requested;
    return out;
}

std::string PartOperationError::to_string() const {
    switch (kind_) {
        case Kind::Integrity: return "part integrity check failed";
        // The ids are filled in by id_mismatch, so they may be dereferenced only under this kind.
        case Kind::IdMismatch: return fmt::format("wrong part id: actual={}, requested={}", *actual_id_, *requested_id_);
        case Kind::OffsetMismatch:
            return fmt::format("wrong part offset: actual={}, requested={}", actual_offset_, requested_offset_);
    }
    return {};
}

std::string PartOperationError::debug_string() const {
    switch (kind_) {
        case Kind::Integrity: return "Integrity(" + integrity_->debug_string() + ")";
        case Kind::IdMismatch:
            return fmt::format("IdMismatch {{ actual: {}, requested: {} }}", *actual_id_, *requested_id_);
        case Kind::OffsetMismatch:
            return fmt::format("OffsetMismatch {{ actual: {}, requested: {} }}", actual_offset_, requested_offset_);
    }
    return {};
}

// A mismatch has no underlying error, so the result is null for it.
const orvek_base::DynError* PartOperationError::source() const noexcept {
    return integrity_ ? &*integrity_ : nullptr;
}

// This part keeps its bytes before the cut and the returned one starts right behind them: cutting
// a part at offset 100 after 20 bytes yields a tail at offset 120 with the same id and source.
Part Part::split_off(std::size_t at) {
    auto tail = bytes_.split_off(at);
    return Part(id_, offset_ + at, std::move(tail), source_);
}

// The id is compared first, so a part wrong in both respects is reported as an id mismatch.
std::expected<void, PartOperationError> Part::check(const ObjectId& id, std::uint64_t offset) const {
    if (!(id_ == id)) return std::unexpected(PartOperationError::id_mismatch(id_, id));
    if (offset_ != offset) return std::unexpected(PartOperationError::offset_mismatch(offset_, offset));
    return {};
}

std::expected<ChecksummedBytes, PartOperationError> Part::into_bytes(const ObjectId& id, std::uint64_t offset) const {
    if (auto r = check(id, offset); !r) return std::unexpected(std::move(r.error()));
    return bytes_;
}

}  // namespace orvek_fs::prefetch::part
