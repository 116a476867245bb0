/*
 * Reads and writes whole files and turns system error codes into texts or chained errors.
 * read_text_file combines read_file with read_error_text and passes both the same limit, so that
 * the message names the limit that was applied.
 */
#include "common/io_util.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "orvek_base/file.hpp"
#include "orvek_base/text.hpp"

namespace orvek::io_util {

orvek_base::ErrorPtr io_context(std::string context, std::error_code ec) {
    return orvek_base::share_error(orvek_base::ContextError(std::move(context), orvek_base::os_error(ec)));
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path, std::size_t limit) {
    return orvek_base::read_file(path, limit);
}

std::string read_error_text(std::error_code ec, std::size_t limit) {
    if (ec == std::errc::file_too_large) return fmt::format("the file is larger than the limit of {} bytes", limit);
    // This code supplies its own wording and does not go through os_error_text.
    if (ec == orvek_base::not_regular_file()) return ec.message();
    return orvek_base::os_error_text(ec);
}

std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path, std::size_t limit) {
    auto bytes = read_file(path, limit);
    if (!bytes) return std::unexpected(read_error_text(bytes.error(), limit));
    if (!orvek_base::text::is_valid_utf8(*bytes)) return std::unexpected(std::string(kNotUtf8Text));
    return std::move(*bytes);
}

std::expected<void, std::error_code> write_file(const std::filesystem::path& path, std::string_view content) {
    // O_TRUNC empties the file on opening, so a write that fails afterwards can leave it empty or
    // partly written.
    auto f = orvek_base::File::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!f) return std::unexpected(f.error());
    return f->write_all_at(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()), 0);
}

std::expected<void, std::string> flush_stdout() {
    // Cleared so that a value left by an earlier call is not reported as the reason for this
    // flush.
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    const int err = errno;
    // The flush can succeed although an earlier write failed, which the stream's error flag still
    // records; the message then carries no system reason.
    if (flushed && !std::ferror(stdout)) return {};
    std::string text = "failed to write to standard output";
    if (!flushed && err != 0) text += ": " + orvek_base::os_error_text(err);
    return std::unexpected(std::move(text));
}

}  // namespace orvek::io_util
