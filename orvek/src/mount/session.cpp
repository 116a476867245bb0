/*
 * Turns the contents of a small session file into at most one entry of upload metadata. metadata()
 * chains current(), which reads the file and checks its encoding, and validate(), which trims and
 * bounds the id; when either returns nothing, the map is empty. Failures therefore end in a log
 * line and an upload without an id, not in an error for the caller.
 */
#include "mount/session.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "common/io_util.hpp"
#include "orvek_base/error.hpp"
#include "orvek_base/file.hpp"
#include "orvek_base/log.hpp"
#include "orvek_base/text.hpp"

namespace orvek::session {

namespace {

constexpr const char* kTarget = "orvek::session";

// Any code point U+0000..U+001F or U+007F..U+009F.
bool has_control_character(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        // The cast matters where char is signed: 0xC2 would be -62, pass the test below 0x20 and
        // condemn ordinary non-ASCII text.
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x20 || b == 0x7F) return true;
        // U+0080..U+009F are encoded as C2 80..C2 9F.
        if (b == 0xC2 && i + 1 < s.size()) {
            // U+0085 is C2 85 and is caught here; U+00A0 is C2 A0 and passes.
            const auto next = static_cast<unsigned char>(s[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

}  // namespace

std::string SessionFile::debug_string() const {
    return fmt::format("SessionFile {{ path: {} }}", orvek_base::text::quote(path_.native()));
}

std::optional<std::string> SessionFile::current() const {
    // Read on every upload start: a FIFO or device there must neither block nor be read.
    auto bytes = orvek_base::read_regular_file(path_, kMaxSessionFileBytes);
    if (!bytes) {
        if (bytes.error() == std::errc::no_such_file_or_directory) return std::nullopt;
        ORVEK_WARN(kTarget, "could not read the session slot; writes will not be attributed to a session",
                   {{"e", orvek_base::log::Display{io_util::read_error_text(bytes.error(), kMaxSessionFileBytes)}},
                    {"path", path_.native()}});
        return std::nullopt;
    }
    // The control character scan looks for UTF-8 byte pairs, so malformed bytes are stopped before
    // it.
    if (!orvek_base::text::is_valid_utf8(*bytes)) {
        ORVEK_WARN(kTarget, "could not read the session slot; writes will not be attributed to a session",
                   {{"e", orvek_base::log::Display{std::string(io_util::kNotUtf8Text)}}, {"path", path_.native()}});
        return std::nullopt;
    }
    return std::move(*bytes);
}

std::optional<std::string> SessionFile::validate(std::string_view raw) const {
    // Trimming comes first, so the newline ending the file is neither counted in the length nor
    // taken for a control character. An id of 1024 bytes passes, 1025 does not.
    const std::string_view id = orvek_base::text::trim_unicode_space(raw);
    if (id.empty()) return std::nullopt;
    if (id.size() > kMaxSessionIdBytes) {
        ORVEK_WARN(kTarget, "session id is longer than 1024 bytes; ignoring it",
                   {{"path", path_.native()}, {"len", id.size()}});
        return std::nullopt;
    }
    if (has_control_character(id)) {
        ORVEK_WARN(kTarget, "session id contains control characters; ignoring it", {{"path", path_.native()}});
        return std::nullopt;
    }
    // The id is still a view into raw, so it is copied out here.
    return std::string(id);
}

std::map<std::string, std::string> SessionFile::metadata() const {
    auto text = current();
    if (!text) return {};
    auto id = validate(*text);
    if (!id) return {};
    return {{std::string(kSessionIdKey), std::move(*id)}};
}

}  // namespace orvek::session
