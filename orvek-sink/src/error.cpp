/*
 * Translates errno values into the error kinds that callers branch on, and renders IoError and
 * ExportError as debug text with the message quoted.
 */
#include "orvek_sink/error.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "orvek_base/text.hpp"

namespace orvek_sink {

namespace {

// Refused and InvalidData never come from this mapping: callers construct them after judging a
// file's owner, type or contents. Any errno not listed, EACCES for instance, becomes Other.
IoError::Kind kind_of(int err) {
    switch (err) {
        case ENOENT: return IoError::Kind::NotFound;
        case EEXIST: return IoError::Kind::AlreadyExists;
        case ENOTDIR: return IoError::Kind::NotADirectory;
        case EINVAL: return IoError::Kind::InvalidInput;
        default: return IoError::Kind::Other;
    }
}

std::string_view kind_name(IoError::Kind k) {
    switch (k) {
        case IoError::Kind::NotFound: return "NotFound";
        case IoError::Kind::AlreadyExists: return "AlreadyExists";
        case IoError::Kind::InvalidData: return "InvalidData";
        case IoError::Kind::InvalidInput: return "InvalidInput";
        case IoError::Kind::NotADirectory: return "NotADirectory";
        case IoError::Kind::Refused: return "Refused";
        case IoError::Kind::Other: return "Other";
    }
    return "Other";
}

}  // namespace

IoError IoError::from_errno(int err) {
    IoError e(kind_of(err), orvek_base::os_error_text(err));
    // The number is kept beside the kind because Other stands for many errno values and would lose
    // which one it was.
    e.errno_ = err;
    return e;
}

std::string IoError::debug_string() const {
    return fmt::format("IoError {{ kind: {}, message: {} }}", kind_name(kind_), orvek_base::text::quote(text_));
}

std::string ExportError::debug_string() const {
    return fmt::format("{}({})", kind_ == Kind::Deterministic ? "Deterministic" : "Transient",
                       orvek_base::text::quote(text_));
}

}  // namespace orvek_sink
