#pragma once
// Operating-system errors of the library: an errno, or a kind with a message of our own.

#include <optional>
#include <string>

#include <fmt/format.h>

namespace lodex {

enum class IoErrorKind { NotFound, PermissionDenied, Interrupted, Other };

class IoError {
public:
    static IoError os(int err);
    static IoError last_os_error();
    static IoError custom(IoErrorKind kind, std::string message) { return IoError(kind, 0, std::move(message)); }

    IoErrorKind kind() const noexcept { return kind_; }
    // The errno when the error came from the system.
    std::optional<int> raw_os_error() const noexcept {
        if (errno_ != 0) return errno_;
        return std::nullopt;
    }
    // "No such device (os error 19)" for system errors, the message otherwise.
    std::string to_string() const;

private:
    IoError(IoErrorKind k, int e, std::string m) : kind_(k), errno_(e), message_(std::move(m)) {}

    IoErrorKind kind_;
    int errno_;
    std::string message_;
};

}  // namespace lodex

template <>
struct fmt::formatter<lodex::IoError> : fmt::formatter<std::string_view> {
    fmt::format_context::iterator format(const lodex::IoError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
    }
};
