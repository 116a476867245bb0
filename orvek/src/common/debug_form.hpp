/*
 * Builds a record's text by chaining: field calls append to one string in call order, and finish
 * adds the closing brace without changing the builder. The free functions turn single values into
 * the text that field takes, because field itself neither quotes nor escapes.
 */
#pragma once
// Field-by-field diagnostic forms of the command line's records, for debug records only:
// `Name { field: value, ... }`, texts quoted and escaped, absent values as "absent".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "orvek_base/text.hpp"

namespace orvek::debug_form {

class Struct {
public:
    explicit Struct(std::string_view name) : out_(std::string(name) + " {") {}
    Struct& field(std::string_view name, std::string_view value) {
        // The first field gives "Name { a: 1" and the next adds ", b: 2"; the space comes from the
        // format, so first_ decides the comma alone.
        out_ += fmt::format("{} {}: {}", first_ ? "" : ",", name, value);
        first_ = false;
        return *this;
    }
    // With no field the result is "Name {}"; otherwise a space goes before the brace.
    std::string finish() const { return out_ + (first_ ? "}" : " }"); }

private:
    std::string out_;
    bool first_ = true;
};

inline std::string text(std::string_view s) { return orvek_base::text::quote(s); }
inline std::string text(const std::string& s) { return orvek_base::text::quote(s); }
// Without this overload a string literal would be ambiguous between the overloads above and below.
inline std::string text(const char* s) { return orvek_base::text::quote(s); }
inline std::string text(const std::optional<std::string>& s) { return orvek_base::text::quote_optional(s); }
inline std::string path(const std::filesystem::path& p) { return orvek_base::text::quote(p.native()); }
inline std::string path(const std::optional<std::filesystem::path>& p) {
    return p ? path(*p) : std::string(orvek_base::text::kAbsent);
}
inline std::string boolean(bool b) { return b ? "true" : "false"; }
template <typename T>
std::string number(const std::optional<T>& v) {
    return v ? fmt::format("{}", *v) : std::string(orvek_base::text::kAbsent);
}
template <typename T>
std::string octal(const std::optional<T>& v) {
    // A mode of 493 is shown as 0o755.
    return v ? fmt::format("0o{:o}", *v) : std::string(orvek_base::text::kAbsent);
}
inline std::string texts(const std::vector<std::string>& v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + text(v[i]);
    return out + "]";
}

}  // namespace orvek::debug_form
