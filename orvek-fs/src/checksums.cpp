/*
 * Keeps a byte buffer with a CRC32C of the whole buffer and a start and end that mark the part in
 * view. A split gives both halves the whole buffer and its sum, so it hashes nothing. The sum is
 * compared when bytes are handed out or shrunk while validation applies. Joining shrinks both
 * sides first, so that each sum covers exactly the bytes being joined.
 */
#include "orvek_fs/checksums.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "orvek_base/text.hpp"

namespace orvek_fs::checksums {

namespace crc32c = orvek_client::checksums::crc32c;

std::string IntegrityError::to_string() const {
    return fmt::format("Checksum mismatch. expected: {}, actual: {}", expected_, actual_);
}

std::string IntegrityError::debug_string() const { return fmt::format("ChecksumMismatch({}, {})", expected_, actual_); }

bool integrity_validation_enabled() {
    // The variable is read at each call, and any value that is valid UTF-8 turns validation on,
    // "0" included.
    const char* v = std::getenv("ORVEK_FORCE_DOWNLOAD_INTEGRITY_VALIDATION");
    return v != nullptr && orvek_base::text::is_valid_utf8(v);
}

// end_ and checksum_ read the member, as the parameter has been moved from by then, so buffer_
// must be declared before them.
ChecksummedBytes::ChecksummedBytes(Bytes buffer)
    : buffer_(std::move(buffer)), start_(0), end_(buffer_.size()),
      checksum_(integrity_validation_enabled() ? crc32c::checksum(buffer_.span()) : Crc32c(0)) {}

ChecksummedBytes ChecksummedBytes::trusted(Bytes buffer) {
    ChecksummedBytes v;
    v.end_ = buffer.size();
    v.buffer_ = std::move(buffer);
    v.trusted_ = true;
    return v;
}

std::expected<void, IntegrityError> ChecksummedBytes::validate() const {
    // Hashes the whole buffer rather than the part in view, because after a split the stored sum
    // still covers all of it.
    auto actual = crc32c::checksum(buffer_.span());
    if (actual != checksum_) return std::unexpected(IntegrityError(checksum_, actual));
    return {};
}

std::expected<Bytes, IntegrityError> ChecksummedBytes::into_bytes() const {
    if (validation_applies()) {
        if (auto r = validate(); !r) return std::unexpected(r.error());
    }
    return visible();
}

std::expected<void, IntegrityError> ChecksummedBytes::shrink_to_fit() {
    if (start_ == 0 && end_ == buffer_.size()) return {};
    auto new_buffer = visible();
    // The new sum is taken before the old one is checked: a change already in the buffer at this
    // point then fails the check instead of being covered by the new sum.
    auto new_checksum = crc32c::checksum(new_buffer.span());
    if (validation_applies()) {
        if (auto r = validate(); !r) return std::unexpected(r.error());
    }
    buffer_ = std::move(new_buffer);
    start_ = 0;
    end_ = buffer_.size();
    checksum_ = new_checksum;
    return {};
}

// `at` counts from start_: a view of 2..10 split at 3 leaves 2..5 here and returns 5..10.
// Splitting at len() returns an empty tail.
ChecksummedBytes ChecksummedBytes::split_off(std::size_t at) {
    if (at > len()) std::abort();  // a bad split is a programming error
    ChecksummedBytes tail;
    tail.buffer_ = buffer_;
    tail.start_ = start_ + at;
    tail.end_ = end_;
    tail.checksum_ = checksum_;
    tail.trusted_ = trusted_;
    end_ = start_ + at;
    return tail;
}

std::expected<void, IntegrityError> ChecksummedBytes::extend(ChecksummedBytes other) {
    if (auto r = shrink_to_fit(); !r) return r;
    if (auto r = other.shrink_to_fit(); !r) return r;
    bool enabled = integrity_validation_enabled();
    Crc32c combined(0);
    if (enabled) {
        // A side built by trusted() was given no sum there, so it is hashed now. combine needs the
        // length of the second part to join the two sums without hashing the joined bytes.
        auto mine = trusted_ ? crc32c::checksum(buffer_.span()) : checksum_;
        auto theirs = other.trusted_ ? crc32c::checksum(other.buffer_.span()) : other.checksum_;
        combined = Crc32c::combine(mine, theirs, other.buffer_.size());
    }
    orvek_base::BytesMut joined(buffer_.size() + other.buffer_.size());
    joined.append(buffer_.span());
    joined.append(other.buffer_.span());
    buffer_ = std::move(joined).freeze();
    start_ = 0;
    end_ = buffer_.size();
    checksum_ = combined;
    trusted_ = trusted_ && other.trusted_;
    return {};
}

}  // namespace orvek_fs::checksums
