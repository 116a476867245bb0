#pragma once
// Errors are values. Every error type of the system implements `DynError` so that a cause
// chain can link errors of different layers and be shown as "outer: inner: innermost".
//
//   fmt::format("{}", e)    display text of `e` alone
//   fmt::format("{:?}", e)  its diagnostic form (log records)
//   chain_string(e)         display texts of `e` and all its causes joined by ": "

#include <concepts>
#include <memory>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace orvek_base {

class DynError {
public:
    virtual ~DynError() = default;
    // Display text of this link alone.
    virtual std::string to_string() const = 0;
    // Diagnostic form, used only in log records.
    virtual std::string debug_string() const { return to_string(); }
    // The next link of the cause chain, if any.
    virtual const DynError* source() const noexcept { return nullptr; }

protected:
    DynError() = default;
    DynError(const DynError&) = default;
    DynError(DynError&&) = default;
    DynError& operator=(const DynError&) = default;
    DynError& operator=(DynError&&) = default;
};

// A shared, immutable error: copies of the holder share one chain.
using ErrorPtr = std::shared_ptr<const DynError>;

template <typename E>
    requires std::derived_from<std::remove_cvref_t<E>, DynError>
ErrorPtr share_error(E&& e) {
    return std::make_shared<std::remove_cvref_t<E>>(std::forward<E>(e));
}

// `e`'s text followed by ": " and the text of each cause in turn. A cause whose text its
// predecessor already ends with (an error that shows its cause in its own text) is not
// repeated: "Internal S3 client error: disk gone", not "...: disk gone: disk gone".
std::string chain_string(const DynError& e);
// The same for a text followed by the chain that starts at `cause` (which may be null).
std::string chain_string(std::string text, const DynError* cause);
// The texts chain_string joins, outermost first: every report of a chain shows these.
std::vector<std::string> chain_texts(const DynError& e);
std::vector<std::string> chain_texts(std::string text, const DynError* cause);

// An error that is only a text.
class MessageError final : public DynError {
public:
    explicit MessageError(std::string message) : message_(std::move(message)) {}
    std::string to_string() const override { return message_; }
    std::string debug_string() const override;

private:
    std::string message_;
};

// A sentence saying what was being done, in front of the error that made it fail.
class ContextError final : public DynError {
public:
    ContextError(std::string context, ErrorPtr inner) : context_(std::move(context)), inner_(std::move(inner)) {}
    std::string to_string() const override { return context_; }
    std::string debug_string() const override;
    const DynError* source() const noexcept override { return inner_.get(); }
    const ErrorPtr& inner() const noexcept { return inner_; }

private:
    std::string context_;
    ErrorPtr inner_;
};

// A system error as people see it: "No such file or directory (os error 2)".
std::string os_error_text(std::error_code ec);
// The same for an errno value.
std::string os_error_text(int err);
// That text as an error of its own.
ErrorPtr os_error(std::error_code ec);

// Values with a display text and a diagnostic form (every error, and some settings) print
// through fmt as {} and {:?}.
template <typename T>
concept DisplayAndDebug = requires(const T& v) {
    { v.to_string() } -> std::convertible_to<std::string>;
    { v.debug_string() } -> std::convertible_to<std::string>;
};

}  // namespace orvek_base

template <typename T, typename Char>
struct fmt::formatter<T, Char, std::enable_if_t<orvek_base::DisplayAndDebug<T>>> {
    bool debug = false;

    constexpr auto parse(fmt::basic_format_parse_context<Char>& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == '?') {
            debug = true;
            ++it;
        }
        if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format: expected {} or {:?}");
        return it;
    }

    template <typename Ctx>
    auto format(const T& e, Ctx& ctx) const {
        auto s = debug ? e.debug_string() : e.to_string();
        return std::copy(s.begin(), s.end(), ctx.out());
    }
};
