/*
 * Checks how errors are turned into text: alone, in debug form, as a chain of causes, and from
 * system error numbers. Chains are built by linking shared errors through source(), and
 * chain_string joins their texts with ": " while leaving out a cause that the text before it
 * already ends with.
 */
#include <cerrno>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "orvek_base/error.hpp"

using namespace orvek_base;

TEST(DynError, ChainAndForms) {
    auto inner = share_error(MessageError("disk \"full\""));
    ContextError outer("write failed", inner);
    EXPECT_EQ(fmt::format("{}", outer), "write failed");
    EXPECT_EQ(chain_string(outer), "write failed: disk \"full\"");
    // The source's text is quoted as a string in its turn, so its own quotes come out escaped.
    EXPECT_EQ(fmt::format("{:?}", outer), "Error { context: \"write failed\", source: \"disk \\\"full\\\"\" }");
    EXPECT_EQ(outer.source(), inner.get());
    EXPECT_EQ(chain_string(*inner), "disk \"full\"");
}

namespace {
// Shows its cause in its own text and also links it as its source.
class ShowsItsCause final : public DynError {
public:
    // The cause must not be null, because to_string() dereferences it.
    explicit ShowsItsCause(ErrorPtr cause) : cause_(std::move(cause)) {}
    std::string to_string() const override { return "wrapped: " + cause_->to_string(); }
    const DynError* source() const noexcept override { return cause_.get(); }

private:
    ErrorPtr cause_;
};
}  // namespace

TEST(DynError, ChainDoesNotRepeatACauseAlreadyShown) {
    auto innermost = share_error(MessageError("eof"));
    auto cause = share_error(ContextError("disk gone", innermost));
    ShowsItsCause outer(cause);
    // The outer text already ends in "disk gone", so that link is skipped, but the walk goes on to
    // its source and still adds "eof".
    EXPECT_EQ(chain_string(outer), "wrapped: disk gone: eof");
    EXPECT_EQ(chain_texts(outer), (std::vector<std::string>{"wrapped: disk gone", "eof"}));
    EXPECT_EQ(chain_string("reading", &outer), "reading: wrapped: disk gone: eof");
    // With no error to follow, the leading text stands alone, without a trailing separator.
    EXPECT_EQ(chain_string("gone", nullptr), "gone");
    // Only a whole trailing text counts as shown.
    ContextError similar("it is not gone", share_error(MessageError("gone")));
    EXPECT_EQ(chain_string(similar), "it is not gone: gone");
}

TEST(DynError, SystemErrorText) {
    const std::error_code not_found(ENOENT, std::system_category());
    EXPECT_EQ(os_error_text(not_found), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_text(ENODEV), "No such device (os error 19)");
    // The system error has no further source, so its chain is just its own text.
    EXPECT_EQ(chain_string(*os_error(not_found)), "No such file or directory (os error 2)");
    // A number the system has no description for keeps its number.
    EXPECT_EQ(os_error_text(4242), "Unknown error 4242 (os error 4242)");
}
