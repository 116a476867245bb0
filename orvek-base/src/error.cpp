/*
 * Turns errors and their causes into text. chain_texts walks from an error through source() to the
 * root cause and collects the messages, leaving out one that the text before it already shows;
 * chain_string joins them with a colon. The os_error functions render system errors with their
 * number, and the debug_string methods give quoted diagnostic forms.
 */
#include "orvek_base/error.hpp"

#include "orvek_base/text.hpp"

namespace orvek_base {

std::vector<std::string> chain_texts(std::string text, const DynError* cause) {
    std::vector<std::string> texts{text};
    std::string previous = std::move(text);
    for (; cause != nullptr; cause = cause->source()) {
        std::string next = cause->to_string();
        // A link whose own text already ends with its cause's text does not repeat it; only a
        // whole trailing message counts ("...: gone" shows "gone", "...process" does not).
        const bool shown = previous == next || (previous.size() > next.size() + 1 && previous.ends_with(next) &&
                                                previous.compare(previous.size() - next.size() - 2, 2, ": ") == 0);
        if (!shown) texts.push_back(next);
        // Updated even when the link was not shown, so a cause is compared with its direct parent:
        // "open: gone", "gone", "gone" yields only the first.
        previous = std::move(next);
    }
    return texts;
}

std::vector<std::string> chain_texts(const DynError& e) { return chain_texts(e.to_string(), e.source()); }

std::string chain_string(std::string text, const DynError* cause) {
    auto texts = chain_texts(std::move(text), cause);
    std::string out = std::move(texts.front());
    for (std::size_t i = 1; i < texts.size(); ++i) {
        out += ": ";
        out += texts[i];
    }
    return out;
}

std::string chain_string(const DynError& e) { return chain_string(e.to_string(), e.source()); }

std::string os_error_text(std::error_code ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

std::string os_error_text(int err) { return os_error_text(std::error_code(err, std::system_category())); }

ErrorPtr os_error(std::error_code ec) { return share_error(MessageError(os_error_text(ec))); }

std::string MessageError::debug_string() const { return text::quote(message_); }

std::string ContextError::debug_string() const {
    // The source is rendered by its own debug_string, so nested contexts nest in the output.
    return fmt::format("Error {{ context: {}, source: {} }}", text::quote(context_),
                       inner_ ? inner_->debug_string() : std::string(text::kAbsent));
}

}  // namespace orvek_base
