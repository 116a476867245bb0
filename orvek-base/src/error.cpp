#include "orvek_base/error.hpp"

#include "orvek_base/text.hpp"

namespace orvek_base {

std::string chain_string(std::string text, const DynError* cause) {
    std::string previous = text;
    for (; cause != nullptr; cause = cause->source()) {
        std::string next = cause->to_string();
        // A link whose own text already ends with its cause's text does not repeat it.
        const bool shown = previous == next || (previous.size() > next.size() + 1 && previous.ends_with(next) &&
                                                previous.compare(previous.size() - next.size() - 2, 2, ": ") == 0);
        if (!shown) {
            text += ": ";
            text += next;
        }
        previous = std::move(next);
    }
    return text;
}

std::string chain_string(const DynError& e) { return chain_string(e.to_string(), e.source()); }

std::string os_error_text(std::error_code ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

std::string os_error_text(int err) { return os_error_text(std::error_code(err, std::system_category())); }

ErrorPtr os_error(std::error_code ec) { return share_error(MessageError(os_error_text(ec))); }

std::string MessageError::debug_string() const { return text::quote(message_); }

std::string ContextError::debug_string() const {
    return fmt::format("Error {{ context: {}, source: {} }}", text::quote(context_),
                       inner_ ? inner_->debug_string() : std::string(text::kAbsent));
}

}  // namespace orvek_base
