/*
 * Pins the exact bytes the text helpers return for UTF-8 checking and repair, quoting, control
 * escaping and ASCII case handling. The tests share no state, so they can run in any order.
 * Non-ASCII input is spelled as hex escapes, which keeps invalid sequences expressible in the
 * source.
 */
#include <gtest/gtest.h>

#include "orvek_base/text.hpp"

namespace text = orvek_base::text;

TEST(Text, Utf8Validation) {
    struct Case {
        std::string s;
        bool valid;
    };
    for (const auto& [s, valid] : std::vector<Case>{
             {"", true},
             {"plain", true},
             {"h\xC3\xA9llo", true},
             {"\xF0\x9F\x98\x80", true},
             {"\xC3", false},              // truncated
             {"\xC0\xAF", false},          // overlong
             {"\xED\xA0\x80", false},      // surrogate
             {"\xF4\x90\x80\x80", false},  // beyond U+10FFFF
             {"\x80", false},
             {std::string("a\0b", 3), true},
         }) {
        EXPECT_EQ(text::is_valid_utf8(s), valid) << text::quote(s);
    }
    // The literals are split because a hex escape takes in all hex digits after it, and b is one.
    // The lone FF becomes U+FFFD, the bytes EF BF BD.
    EXPECT_EQ(text::utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

TEST(Text, QuoteCannotForgeLines) {
    EXPECT_EQ(text::quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(text::quote("line\nnext\r\t"), "\"line\\nnext\\r\\t\"");
    EXPECT_EQ(text::quote("\x1b[31m"), "\"\\u{1b}[31m\"");
    EXPECT_EQ(text::quote("bad\xFF"), "\"bad\\xff\"");
    EXPECT_EQ(text::quote("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
    EXPECT_EQ(text::quote(std::string("\0", 1)), "\"\\0\"");
}

TEST(Text, EscapeControlsKeepsOnlyWhatIsAsked) {
    using orvek_base::text::escape_controls;
    constexpr char raw[] = "a\tb\nc\x1b[2J\x7f\r\0d\xff\xc3\xa9";
    // The length comes from sizeof less the terminator, since raw holds a NUL before the d and a
    // plain C-string copy would end there.
    const std::string bytes(raw, sizeof raw - 1);
    EXPECT_EQ(escape_controls(bytes), "a\\x09b\\x0ac\\x1b[2J\\x7f\\x0d\\x00d\xff\xc3\xa9");
    // The second argument lists controls to let through: tab and newline stay raw, while carriage
    // return is still escaped.
    EXPECT_EQ(escape_controls(bytes, "\t\n"), "a\tb\nc\\x1b[2J\\x7f\\x0d\\x00d\xff\xc3\xa9");
}

// What a terminal acts on beyond C0: C1 controls (the 8-bit CSI among them, as a code point or
// as a stray byte) and the formatting characters that reorder a line.
TEST(Text, EscapeControlsCoversC1AndBidirectionalFormatting) {
    using orvek_base::text::escape_controls;
    using orvek_base::text::quote;
    const struct {
        std::string in, out;
    } cases[] = {
        {"\xc2\x9b" "2J", "\\u{9b}2J"},
        {"\xc2\x80|\xc2\x9f|\xc2\xa0", "\\u{80}|\\u{9f}|\xc2\xa0"},
        {"\x9b" "2J", "\\x9b2J"},
        {"\x80\x9f\xa0\xff", "\\x80\\x9f\xa0\xff"},
        {"evil\xe2\x80\xaegnp.exe", "evil\\u{202e}gnp.exe"},
        {"\xe2\x80\xaa\xe2\x80\xad\xe2\x81\xa6\xe2\x81\xa9\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c",
         "\\u{202a}\\u{202d}\\u{2066}\\u{2069}\\u{200e}\\u{200f}\\u{61c}"},
        {"\xe2\x80\x8d\xe2\x80\xaf caf\xc3\xa9", "\xe2\x80\x8d\xe2\x80\xaf caf\xc3\xa9"},
    };
    for (const auto& c : cases) EXPECT_EQ(escape_controls(c.in), c.out) << c.in;
    EXPECT_EQ(quote("a\xe2\x80\xae" "b\xc2\x9b"), "\"a\\u{202e}b\\u{9b}\"");
}

TEST(Text, AsciiCase) {
    // C3 89 is a capital letter outside ASCII, so its bytes must stay unchanged.
    EXPECT_EQ(text::to_lower_ascii("X-Amz-Meta-\xC3\x89"), "x-amz-meta-\xC3\x89");
    EXPECT_TRUE(text::iequals_ascii("Content-Length", "content-length"));
    EXPECT_FALSE(text::iequals_ascii("abc", "abd"));
    EXPECT_TRUE(text::starts_with_ignore_case("X-AMZ-META-a", "x-amz-meta-"));
}
