#pragma once
// Bytes of one local file into another, in the kernel where it can (blocking work).

#include <cstdint>
#include <expected>
#include <system_error>

#include "orvek_base/file.hpp"

namespace orvek_fs {

// Bytes [start, end) of `from` into `to` at the same offsets; errc::io_error when `from` ends
// first.
std::expected<void, std::error_code> copy_range(const orvek_base::File& from, const orvek_base::File& to,
                                                std::uint64_t start, std::uint64_t end);

}  // namespace orvek_fs
