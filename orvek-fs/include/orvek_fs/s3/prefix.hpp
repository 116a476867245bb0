/*
 * Turns prefix text into a value that is checked once, in Prefix::make, and has no setter
 * afterwards, so a key name can be appended to a non-empty prefix without adding a delimiter.
 */
#pragma once
// The key prefix of a mount: empty (the whole bucket) or ending with "/".

#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "orvek_base/error.hpp"

namespace orvek_fs::s3::prefix {

class PrefixError final : public orvek_base::DynError {
public:
    enum Kind : std::uint8_t { MissingFinalDelimiter };
    // The default argument lets S3PathError hold a PrefixError by value even when its own kind is
    // another one.
    PrefixError(Kind kind = MissingFinalDelimiter) : kind_(kind) {}  // NOLINT
    Kind kind() const noexcept { return kind_; }
    std::string to_string() const override { return "prefix must end in '/'"; }
    std::string debug_string() const override { return "MissingFinalDelimiter"; }
    // True for any pair because there is one kind; a second kind would need kind_ compared here.
    friend bool operator==(const PrefixError&, const PrefixError&) { return true; }

private:
    Kind kind_;
};

class Prefix {
public:
    Prefix() = default;  // empty
    static std::expected<Prefix, PrefixError> make(std::string_view path) {
        // The empty test must come first, since back() on an empty view is undefined. "a/b" is
        // refused; "a/b/", "/" and "" pass.
        if (!path.empty() && path.back() != '/') return std::unexpected(PrefixError());
        Prefix p;
        p.path_ = std::string(path);
        return p;
    }
    const std::string& as_str() const noexcept { return path_; }
    bool empty() const noexcept { return path_.empty(); }
    friend bool operator==(const Prefix&, const Prefix&) = default;

private:
    std::string path_;
};

}  // namespace orvek_fs::s3::prefix

namespace orvek_fs::s3 {
using prefix::Prefix;
using prefix::PrefixError;
}  // namespace orvek_fs::s3

// Display: the text unchanged.
template <>
struct fmt::formatter<orvek_fs::s3::prefix::Prefix> : fmt::formatter<std::string_view> {
    // Parsing is inherited from the string_view formatter, so width and alignment specs work here
    // too.
    auto format(const orvek_fs::s3::prefix::Prefix& p, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(p.as_str(), ctx);
    }
};
