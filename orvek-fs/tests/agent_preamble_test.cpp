// The preamble block: layout, targets, strip and compose.

#include <gtest/gtest.h>

#include "orvek_fs/agent_preamble/agent_preamble.hpp"

namespace orvek_fs::agent_preamble {
namespace {

// Sizes are in bytes, and the dash takes three in UTF-8: 74 bytes plus the LF make 75 here, 80
// plus the LF make 81 for kEnd. The tests spell the markers out themselves, so a changed marker
// shows up as a failure.
const std::string kBegin = "<!-- BEGIN orvek preamble \u2014 injected by orvek, NOT part of this file -->\n";
const std::string kEnd = "<!-- END orvek preamble \u2014 your file's real content begins on the next line -->\n";

ByteView view(const std::string& s) { return orvek_base::as_bytes(s); }
std::string text(ByteView v) { return std::string(orvek_base::as_chars(v)); }
std::string text(const Bytes& b) { return b.to_string(); }

TEST(AgentPreamble, BlockLayoutAndLengths) {
    EXPECT_EQ(kBegin.size(), 75u);
    EXPECT_EQ(kEnd.size(), 81u);
    const AgentPreamble empty("", {});
    // 75 for BEGIN, 474 for the fixed notice, 1 for the LF given to the empty text, 81 for END and
    // 1 for the LF after it make 632.
    EXPECT_EQ(empty.block().size(), 632u);
    const std::string b = text(empty.block());
    EXPECT_TRUE(b.starts_with(kBegin));
    EXPECT_TRUE(b.ends_with("\n" + kEnd + "\n"));
    EXPECT_EQ(b.substr(75, 474).substr(0, 80),
              "> orvek injects this block each time this file is read; it is not stored in the\n");

    // A text with its own final LF gets none added; one without gets one.
    EXPECT_EQ(AgentPreamble("use the mount\n", {}).block().size(), 631u + 14);
    // 631 is the block without its text: 75 + 474 + 81 + 1. The 13 characters and the added LF
    // come to the same 645 bytes as the 14 above.
    EXPECT_EQ(AgentPreamble("use the mount", {}).block().size(), 631u + 13 + 1);
    const std::string with_text = text(AgentPreamble("hi", {}).block());
    EXPECT_EQ(with_text.substr(75 + 474, 3 + 81), "hi\n" + kEnd);
}

TEST(AgentPreamble, TargetsAreWholeFullKeys) {
    const AgentPreamble p("x", {"ws/CLAUDE.md", "ws/AGENTS.md"});
    EXPECT_TRUE(p.is_target("ws/CLAUDE.md"));
    EXPECT_FALSE(p.is_target("CLAUDE.md"));
    // Keys are compared whole and by case: neither a shared file name nor a shared prefix makes a
    // target.
    EXPECT_FALSE(p.is_target("ws/sub/CLAUDE.md"));
    EXPECT_FALSE(p.is_target("ws/claude.md"));
    EXPECT_EQ(p.overlay_extra("ws/CLAUDE.md"), p.block().size());
    EXPECT_EQ(p.overlay_extra("ws/README.md"), 0u);
    EXPECT_FALSE(AgentPreamble("x", {}).is_target(""));
}

TEST(AgentPreamble, Strip) {
    const AgentPreamble p("configured text", {});
    const std::string block = text(p.block());
    // strip is static and gets no configured text, so it must know a block by its markers,
    // whichever mount wrote it.
    const std::string other = text(AgentPreamble("another mount's text", {}).block());
    struct Case {
        std::string name;
        std::string body;
        std::string want;
    };
    // 75 + 5 = 80 bytes, one fewer than the END line. The opening marker matches, but END cannot
    // fit, so the body must come back whole.
    const std::string begin80 = kBegin + std::string(5, 'x');
    const std::vector<Case> cases = {
        {"block then content", block + "abc", "abc"},
        {"only the one LF after the END line goes", block + "\nabc", "\nabc"},
        {"a block of another text", other + "abc", "abc"},
        {"shorter than the END line", begin80, begin80},
        {"no END line", kBegin + "abc\n", kBegin + "abc\n"},
        {"two blocks: only the first goes", block + block + "abc", block + "abc"},
        {"not at offset 0", "x" + block, "x" + block},
        {"CRLF markers do not match", kBegin.substr(0, 74) + "\r\n" + kEnd.substr(0, 80) + "\r\nabc",
         kBegin.substr(0, 74) + "\r\n" + kEnd.substr(0, 80) + "\r\nabc"},
        {"END without LF after it at the end", kBegin + kEnd, ""},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text(AgentPreamble::strip(view(c.body))), c.want) << c.name;
        const auto copy = AgentPreamble::strip_leading(view(c.body));
        EXPECT_EQ(std::string(copy.begin(), copy.end()), c.want) << c.name;
    }
}

TEST(AgentPreamble, StripLooksOnlyAtTheMarkerAndTheFirst16MiB) {
    EXPECT_TRUE(AgentPreamble::starts_with_marker(view(kBegin)));
    EXPECT_FALSE(AgentPreamble::starts_with_marker(view(kBegin.substr(0, 74))));
    EXPECT_FALSE(AgentPreamble::starts_with_marker(view("# CLAUDE.md\n")));

    // An END line that lies beyond 16 MiB is not searched for.
    std::string far = kBegin + std::string(AgentPreamble::kMaxStripBytes, 'x') + kEnd + "abc";
    // END starts at byte 75 + kMaxStripBytes here, so the body counts as having no END line and
    // stays as it is.
    EXPECT_EQ(AgentPreamble::strip(view(far)).size(), far.size());
    // BEGIN, filler and END add up to exactly kMaxStripBytes, so the last byte of END is the last
    // one searched. The LF after END is optional, which is why "abc" may follow at once.
    std::string near = kBegin + std::string(AgentPreamble::kMaxStripBytes - kBegin.size() - kEnd.size(), 'x') + kEnd + "abc";
    EXPECT_EQ(text(AgentPreamble::strip(view(near))), "abc");
}

TEST(AgentPreamble, ComposeServesExactlyTheReportedSize) {
    const AgentPreamble p("configured text\n", {"CLAUDE.md"});
    const std::string block = text(p.block());
    // The last two bodies could lose bytes on the way back: one holds a block of its own, the
    // other begins with an LF that must not be taken for the one closing the served block.
    const std::vector<std::string> bodies = {"", "# rules\n", block + "stored with a block", "\n" + block};
    for (const auto& body : bodies) {
        const Bytes served = p.compose(view(body));
        // The inode layer reports the stored size plus overlay_extra.
        EXPECT_EQ(served.size(), body.size() + p.overlay_extra("CLAUDE.md"));
        EXPECT_TRUE(text(served).starts_with(block));
        // Writing back what was read stores the original content.
        const auto stored = AgentPreamble::strip_leading(served.span());
        EXPECT_EQ(std::string(stored.begin(), stored.end()), body);
    }
    EXPECT_EQ(p.compose({}), p.block());
}

TEST(AgentPreamble, DebugFormNamesTheBlockAndTargets) {
    // The targets go in as b, a and are printed sorted, so the form does not depend on the order
    // given.
    const AgentPreamble p("t", {"b", "a"});
    const std::string d = p.debug_string();
    EXPECT_TRUE(d.starts_with("AgentPreamble { block: b\"<!-- BEGIN")) << d;
    EXPECT_TRUE(d.ends_with("targets: {\"a\", \"b\"} }")) << d;
}

}  // namespace
}  // namespace orvek_fs::agent_preamble
