#pragma once
// Small file helpers of the command line: whole-file reads with the system error kept, and a
// system error under a context. Blocking calls, for the thread that prepares a mount.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "orvek_base/error.hpp"

namespace orvek::io_util {

// `context` over the system error.
orvek_base::ErrorPtr io_context(std::string context, std::error_code ec);

inline constexpr std::size_t kNoLimit = static_cast<std::size_t>(-1);

// The whole file's bytes, read front to back, so that pipes, terminals and devices can be
// read too. A file longer than `limit` bytes gives errc::file_too_large.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path, std::size_t limit = kNoLimit);
// The text of a failed `read_file` with that `limit`: the system error's, or that the file is
// longer than the limit.
std::string read_error_text(std::error_code ec, std::size_t limit);
// The text for content that is not UTF-8.
inline constexpr std::string_view kNotUtf8Text = "stream did not contain valid UTF-8";
// The whole file as UTF-8 text; the error text is read_error_text's or kNotUtf8Text.
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path,
                                                       std::size_t limit = kNoLimit);

// The file's bytes replaced by `content` (created 0666 before the umask when missing).
std::expected<void, std::error_code> write_file(const std::filesystem::path& path, std::string_view content);

// Flushes standard output; a result that did not reach it (a full disk, a closed pipe) is
// the error text "failed to write to standard output" with the system's reason.
std::expected<void, std::string> flush_stdout();

}  // namespace orvek::io_util
