#include "orvek_base/error.hpp"

#include "orvek_base/text.hpp"

namespace orvek_base {

std::string chain_string(const DynError& e) {
    std::string out = e.to_string();
    for (const DynError* cause = e.source(); cause != nullptr; cause = cause->source()) {
        out += ": ";
        out += cause->to_string();
    }
    return out;
}

std::string MessageError::debug_string() const { return text::quote(message_); }

std::string ContextError::debug_string() const {
    return fmt::format("Error {{ context: {}, source: {} }}", text::quote(context_),
                       inner_ ? inner_->debug_string() : std::string(text::kAbsent));
}

}  // namespace orvek_base
