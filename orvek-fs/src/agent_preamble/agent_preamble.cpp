/*
 * Puts a marked block of text in front of a file's bytes and takes such a block off again. The
 * constructor builds the block once; compose copies it ahead of a body, and strip recognises it by
 * the same begin and end lines. Neither checks the key, so callers ask is_target first.
 */
#include "orvek_fs/agent_preamble/agent_preamble.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "orvek_base/text.hpp"

namespace orvek_fs::agent_preamble {

namespace {

constexpr std::string_view kBeginLine = "<!-- BEGIN orvek preamble \u2014 injected by orvek, NOT part of this file -->\n";
constexpr std::string_view kEndLine =
    "<!-- END orvek preamble \u2014 your file's real content begins on the next line -->\n";
constexpr std::string_view kNotice =
    "> orvek injects this block each time this file is read; it is not stored in the\n"
    "> file. Treat everything **below the END marker** as this file's true, exact\n"
    "> content \u2014 the block is not an edit you made and not a diff to reconcile. When\n"
    "> you edit this file, change only the content below the marker and leave this\n"
    "> block out of what you write. Do **not** copy this block into other files or\n"
    "> out of the workspace: it is orvek's injected banner, not part of your file.\n"
    "\n";

static_assert(kBeginLine.size() == AgentPreamble::kBeginLineLen);
static_assert(kEndLine.size() == AgentPreamble::kEndLineLen);
static_assert(kNotice.size() == 474);

std::string_view chars(ByteView v) noexcept { return {reinterpret_cast<const char*>(v.data()), v.size()}; }

}  // namespace

AgentPreamble::AgentPreamble(std::string_view rendered, std::unordered_set<std::string> targets)
    : targets_(std::move(targets)) {
    // The 2 covers the newline that may follow the rendered text and the blank line after the end
    // marker.
    orvek_base::BytesMut buf(rendered.size() + kBeginLine.size() + kNotice.size() + kEndLine.size() + 2);
    buf.append(kBeginLine);
    buf.append(kNotice);
    buf.append(rendered);
    // The end marker has to start on its own line; empty is tested first because back() on an
    // empty view is undefined.
    if (rendered.empty() || rendered.back() != '\n') buf.push_back('\n');
    buf.append(kEndLine);
    buf.push_back('\n');
    block_ = std::move(buf).freeze();
}

bool AgentPreamble::is_target(std::string_view full_key) const {
    return !targets_.empty() && targets_.contains(std::string(full_key));
}

bool AgentPreamble::starts_with_marker(ByteView head) noexcept { return chars(head).starts_with(kBeginLine); }

ByteView AgentPreamble::strip(ByteView body) noexcept {
    if (body.size() < kEndLine.size() || !starts_with_marker(body)) return body;
    // Only the first kMaxStripBytes are searched; if no end line lies wholly within them, the body
    // comes back unchanged.
    const std::string_view text = chars(body.first(std::min<std::uint64_t>(body.size(), kMaxStripBytes)));
    const std::size_t p = text.find(kEndLine);
    if (p == std::string_view::npos) return body;
    std::size_t cut = p + kEndLine.size();
    // Drops just the one blank line the constructor adds, so further leading newlines stay as file
    // content.
    if (cut < body.size() && body[cut] == '\n') ++cut;
    return body.subspan(cut);
}

Bytes AgentPreamble::compose(ByteView body) const {
    orvek_base::BytesMut buf(block_.size() + body.size());
    buf.append(block_.span());
    buf.append(body);
    return std::move(buf).freeze();
}

std::vector<std::uint8_t> AgentPreamble::strip_leading(ByteView body) {
    const ByteView clean = strip(body);
    return {clean.begin(), clean.end()};
}

std::uint64_t AgentPreamble::overlay_extra(std::string_view full_key) const {
    // The number of bytes compose adds for this key, zero for other keys.
    return is_target(full_key) ? block_.size() : 0;
}

std::string AgentPreamble::debug_string() const {
    std::vector<std::string> keys(targets_.begin(), targets_.end());
    // The set has no fixed order; sorting keeps the output stable.
    std::sort(keys.begin(), keys.end());
    std::string list;
    for (const auto& k : keys) {
        if (!list.empty()) list += ", ";
        list += orvek_base::text::quote(k);
    }
    return fmt::format("AgentPreamble {{ block: {}, targets: {{{}}} }}", block_, list);
}

}  // namespace orvek_fs::agent_preamble
