/*
 * Checks how S3 URIs, bucket names, object keys and file names are parsed and joined, with
 * GoogleTest cases that need no network or shared fixture. Table-driven tests feed strings to the
 * parsers and compare either the parsed parts or the exact error. The key test builds a small tree
 * from the root down, then puts a bucket prefix in front of it, so its later expectations depend
 * on the keys made earlier. Error texts are compared whole, so rewording a message breaks these
 * tests.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <fmt/format.h>

#include "orvek_base/error.hpp"
#include "orvek_fs/metablock/path.hpp"
#include "orvek_fs/s3/path.hpp"

namespace paths_test {

using namespace orvek_fs;
using namespace orvek_fs::metablock;
using orvek_fs::s3::S3Path;
using orvek_fs::s3::S3PathError;

TEST(S3Path, ParseUri) {
    // A null bucket means the name is not compared, only that parsing succeeds. The 255-byte row
    // uses it to pin the upper length limit as inclusive.
    struct Ok {
        std::string uri;
        const char* bucket;
        const char* prefix;
    } oks[] = {
        {"s3://bucket", "bucket", ""},
        {"s3://bucket/", "bucket", ""},
        {"s3://bucket/a/b/", "bucket", "a/b/"},
        {"s3://My_Bucket.x-y/a//b/", "My_Bucket.x-y", "a//b/"},
        {"s3://" + std::string(255, 'b'), nullptr, ""},
    };
    for (const auto& c : oks) {
        auto p = S3Path::parse_s3_uri(c.uri);
        // The fatal form leaves the test here on failure, so the dereferences below never touch an
        // empty result.
        ASSERT_TRUE(p) << c.uri;
        if (c.bucket) {
            EXPECT_EQ(p->bucket.as_str(), c.bucket);
        }
        EXPECT_EQ(p->prefix.as_str(), c.prefix);
    }
    struct Bad {
        std::string uri;
        const char* text;
    } bads[] = {
        {"s3://bucket/a", "prefix must end in '/'"},
        {"s3://", "bucket names must be 3-255 characters long"},
        {"s3:///x/", "bucket names must be 3-255 characters long"},
        {"s3://ab", "bucket names must be 3-255 characters long"},
        {"s3://" + std::string(256, 'b'), "bucket names must be 3-255 characters long"},
        {"S3://bucket", "expected an S3 URI"},
        {"bucket", "expected an S3 URI"},
        {"s3://buck!et", "the bucket must have a valid name (only letters, numbers, . and -) or a valid ARN"},
        {"s3://arn:aws:s3:::b",
         "the bucket must have a valid name (only letters, numbers, . and -). ARNs are not supported in s3:// URIs"},
    };
    for (const auto& c : bads) {
        auto p = S3Path::parse_s3_uri(c.uri);
        ASSERT_FALSE(p) << c.uri;
        EXPECT_EQ(p.error().to_string(), c.text) << c.uri;
    }
    // Only the prefix case has a source, whose text it already shows.
    auto prefix_err = S3Path::parse_s3_uri("s3://bucket/a").error();
    EXPECT_NE(prefix_err.source(), nullptr);
    EXPECT_EQ(orvek_base::chain_string(prefix_err), "prefix must end in '/'");
    EXPECT_EQ(S3Path::parse_s3_uri("bucket").error().source(), nullptr);
}

TEST(S3Path, BucketRuleAndDescription) {
    EXPECT_TRUE(s3::Bucket::make("arn:aws:s3:::b"));
    EXPECT_TRUE(s3::Bucket::make("arn:aws:s3:::b")->is_arn());
    EXPECT_TRUE(s3::Bucket::make("arn:"));  // longer than 3 bytes and starting with arn:
    // Five bytes pass the length rule, so the spaces are what gets refused; "ab" has valid
    // characters and fails on length alone.
    EXPECT_EQ(s3::Bucket::make("a b c").error().kind(), S3PathError::InvalidBucketName);
    EXPECT_EQ(s3::Bucket::make("ab").error().kind(), S3PathError::InvalidBucketLength);
    EXPECT_FALSE(s3::matches_bucket_regex(""));
    EXPECT_TRUE(s3::matches_bucket_regex("A-b.c_9"));

    EXPECT_EQ(S3Path::parse_s3_uri("s3://mem")->bucket_description(), "bucket mem");
    EXPECT_EQ(S3Path::parse_s3_uri("s3://mem/team/")->bucket_description(), "prefix team/ of bucket mem");
}

TEST(ValidKey, ChildrenFullKeysAndNames) {
    auto root = ValidKey::root();
    auto x = ValidName::parse_str("x").value();
    auto y = ValidName::parse_str("y").value();
    auto dir = root.new_child(x, InodeKind::Directory).value();
    EXPECT_EQ(dir.as_str(), "x/");
    // The offset marks where the last component starts. "x/" has no parent text, so it is 0; "x/y"
    // follows the two bytes of "x/", so it is 2.
    EXPECT_EQ(dir.name_offset(), 0u);
    auto file = dir.new_child(y, InodeKind::File).value();
    EXPECT_EQ(file.as_str(), "x/y");
    EXPECT_EQ(file.name_offset(), 2u);
    // Only directories can have children, so a file key returns an error here.
    EXPECT_FALSE(file.new_child(y, InodeKind::File));

    auto prefix = s3::Prefix::make("team/").value();
    auto full = file.full_key(prefix);
    EXPECT_EQ(full.as_str(), "team/x/y");
    // The offset moves with the prefix: "team/" adds 5 bytes to the earlier 2, giving 7, and
    // name() still yields "y".
    EXPECT_EQ(full.name_offset(), 7u);
    EXPECT_EQ(full.name(), "y");
    // The trailing slash marks the kind and is not part of the name.
    EXPECT_EQ(dir.name(), "x");
    EXPECT_EQ(root.name(), "");
    EXPECT_EQ(dir.kind(), InodeKind::Directory);
    EXPECT_EQ(root.kind(), InodeKind::Directory);
    EXPECT_EQ(file.kind(), InodeKind::File);

    auto path = std::make_shared<const S3Path>(S3Path::parse_s3_uri("s3://mem/team/").value());
    // The location takes the key without its prefix; full_key() adds "team/" from the shared path.
    S3Location loc(path, file);
    EXPECT_EQ(fmt::format("{}", loc), "team/x/y (bucket: mem)");
    EXPECT_EQ(loc.full_key().as_str(), "team/x/y");
    EXPECT_EQ(loc.bucket_name(), "mem");
    EXPECT_EQ(loc.name(), "y");
}

TEST(ValidName, NameRule) {
    using K = InodeError::Kind;
    // An empty error means the name must parse. The 300 slashes expect NameTooLong, which shows
    // that length is checked before characters. The explicit count of 3 keeps the embedded NUL,
    // where a plain literal would stop at "a".
    struct Case {
        std::string name;
        std::optional<K> error;
    } cases[] = {
        {std::string(255, 'a'), std::nullopt},
        {std::string(256, 'a'), K::NameTooLong},
        {std::string(300, '/'), K::NameTooLong},
        {"", K::InvalidFileName},
        {".", K::InvalidFileName},
        {"..", K::InvalidFileName},
        {"a/b", K::InvalidFileName},
        {std::string("a\0b", 3), K::InvalidFileName},
        {"...", std::nullopt},
        {".hidden", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = ValidName::parse_str(c.name);
        EXPECT_EQ(r.has_value(), !c.error) << c.name.size();
        // The check above is non-fatal, so both conditions are tested before error() is read.
        if (c.error && !r) {
            EXPECT_EQ(r.error().kind(), *c.error) << c.name.size();
        }
    }
    // Not UTF-8: refused before the length rule.
    auto bad = ValidName::parse_os_str(std::string(300, '\xff'));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), K::InvalidFileName);
    EXPECT_TRUE(ValidName::parse_os_str("caf\xc3\xa9"));
}

}  // namespace paths_test
