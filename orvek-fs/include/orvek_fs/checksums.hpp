#pragma once
// Downloaded bytes with a CRC32C of the whole buffer they slice, so that data can be checked
// end to end from the object client to the reader. The CRC is computed only while
// ORVEK_FORCE_DOWNLOAD_INTEGRITY_VALIDATION is set (0 otherwise); slicing never recomputes it
// and joining combines two CRCs instead of recomputing.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "orvek_base/bytes.hpp"
#include "orvek_base/error.hpp"
#include "orvek_client/checksums.hpp"

namespace orvek_fs::checksums {

using orvek_base::Bytes;
using orvek_client::checksums::Crc32c;

class IntegrityError final : public orvek_base::DynError {
public:
    IntegrityError(Crc32c expected, Crc32c actual) : expected_(expected), actual_(actual) {}
    Crc32c expected() const noexcept { return expected_; }
    Crc32c actual() const noexcept { return actual_; }
    std::string to_string() const override;
    std::string debug_string() const override;
    friend bool operator==(const IntegrityError&, const IntegrityError&) = default;

private:
    Crc32c expected_;
    Crc32c actual_;
};

// Read at each check: the variable is present and its value is valid UTF-8 (even empty).
bool integrity_validation_enabled();

class ChecksummedBytes {
public:
    ChecksummedBytes() = default;  // empty
    // The whole buffer, not trusted; its CRC32C when validation is enabled, else 0.
    explicit ChecksummedBytes(Bytes buffer);
    // Bytes that need no validation (for instance from the local cache).
    static ChecksummedBytes trusted(Bytes buffer);

    std::size_t len() const noexcept { return end_ - start_; }
    bool is_empty() const noexcept { return start_ == end_; }
    Crc32c checksum() const noexcept { return checksum_; }
    bool is_trusted() const noexcept { return trusted_; }

    // The visible bytes (validated first when validation applies).
    std::expected<Bytes, IntegrityError> into_bytes() const;
    // Makes the visible bytes the whole buffer (a slice, not a copy) with its own CRC32C.
    // Leaves the value unchanged when the old buffer fails validation.
    std::expected<void, IntegrityError> shrink_to_fit();
    // Returns the bytes from `at` on; this value keeps those before `at`. No copy, no CRC.
    ChecksummedBytes split_off(std::size_t at);
    // Appends `other` into one new buffer; its CRC32C is combined from the two.
    std::expected<void, IntegrityError> extend(ChecksummedBytes other);

private:
    bool validation_applies() const { return !trusted_ && integrity_validation_enabled(); }
    std::expected<void, IntegrityError> validate() const;
    Bytes visible() const { return buffer_.slice(start_, end_ - start_); }

    Bytes buffer_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    Crc32c checksum_;
    bool trusted_ = false;
};

}  // namespace orvek_fs::checksums

namespace orvek_fs {
using checksums::ChecksummedBytes;
using checksums::IntegrityError;
}  // namespace orvek_fs
