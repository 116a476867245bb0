#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "orvek_base/bytes.hpp"
#include "orvek_base/file.hpp"

using namespace orvek_base;

TEST(File, PositionedIo) {
    char tmpl[] = "/tmp/orvek-file-XXXXXX";
    int fd = ::mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ::unlink(tmpl);
    File f(fd);
    ASSERT_TRUE(f.write_all_at(as_bytes("hello world"), 0));
    ASSERT_TRUE(f.write_all_at(as_bytes("W"), 6));
    EXPECT_EQ(f.size().value(), 11u);

    std::vector<std::uint8_t> buf(5);
    ASSERT_TRUE(f.read_exact_at(buf, 6));
    EXPECT_EQ(as_chars(buf), "World");
    // Reading past the end: a short read, and read_exact_at refuses.
    EXPECT_EQ(f.read_at(buf, 8).value(), 3u);
    EXPECT_FALSE(f.read_exact_at(buf, 8));

    // A read the page cache holds whole is made without waiting (where the file system can
    // tell); one past the end never counts as whole, so that its caller answers it short.
    std::vector<std::uint8_t> cached(5);
    if (f.read_cached_at(cached, 6)) {
        EXPECT_EQ(as_chars(cached), "World");
    }
    EXPECT_FALSE(f.read_cached_at(buf, 8));

    ASSERT_TRUE(f.set_len(4));
    EXPECT_EQ(f.size().value(), 4u);
    EXPECT_FALSE(File::open("/nonexistent-dir/x", O_RDONLY));
}
