#pragma once
// The two error types of the sidecar manager: `IoError`, the failure of one file step (a kind
// and a text, as the operating system or the step gives them), and `ExportError`, the failure
// of a sidecar start, whose text is a complete sentence for a log line.
//
// Values; no synchronisation needed.

#include <cstdint>
#include <string>

#include "orvek_base/error.hpp"

namespace orvek_sink {

class IoError final : public orvek_base::DynError {
public:
    enum class Kind : std::uint8_t {
        NotFound,
        AlreadyExists,
        InvalidData,
        InvalidInput,
        NotADirectory,
        // A file this process will not trust: a symbolic link, not a regular file, another
        // user's, or larger than a sidecar file can be.
        Refused,
        Other,
    };

    IoError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    // The system error `err` (an errno value), with its kind and the system's text.
    static IoError from_errno(int err);

    Kind kind() const noexcept { return kind_; }
    // The errno value behind the error; 0 for errors the steps make themselves.
    int raw_os_error() const noexcept { return errno_; }
    std::string to_string() const override { return text_; }
    std::string debug_string() const override;

private:
    Kind kind_;
    std::string text_;
    int errno_ = 0;
};

class ExportError final : public orvek_base::DynError {
public:
    // Deterministic: repeating the same call cannot change the outcome. Transient: anything else.
    enum class Kind : std::uint8_t { Deterministic, Transient };

    static ExportError deterministic(std::string text) { return ExportError(Kind::Deterministic, std::move(text)); }
    static ExportError transient(std::string text) { return ExportError(Kind::Transient, std::move(text)); }

    Kind kind() const noexcept { return kind_; }
    bool is_deterministic() const noexcept { return kind_ == Kind::Deterministic; }
    const std::string& message() const noexcept { return text_; }
    // The text alone, with no prefix and no kind.
    std::string to_string() const override { return text_; }
    std::string debug_string() const override;

private:
    ExportError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

}  // namespace orvek_sink
