/*
 * Checks helpers of the object client on in-memory values, with no store or event loop: metadata
 * key normalization, lock mode names, the reported rename precondition and checksum encoding.
 */
#include <gtest/gtest.h>

#include "orvek_client/object_client.hpp"

using namespace orvek_client::object_client;

TEST(ObjectClientRecords, NormalizeUserMetadata) {
    Metadata in{
        {"X-Amz-Meta-Color", "red"},
        {"Orvek-Mode", "644"},
        {"XATTR-dXNlci50ZXN0", "YWJj"},
        {"x-amz-meta-xattr-AbC", "v"},
    };
    // Names lose x-amz-meta- and are lowercased, except that whatever follows xattr- keeps its
    // case: x-amz-meta-xattr-AbC becomes xattr-AbC.
    Metadata want{
        {"color", "red"},
        {"orvek-mode", "644"},
        {"xattr-dXNlci50ZXN0", "YWJj"},
        {"xattr-AbC", "v"},
    };
    EXPECT_EQ(normalize_user_metadata(in), want);
}

TEST(ObjectClientRecords, SmallHelpers) {
    EXPECT_EQ(as_wire_str(LockMode::Shared), "shared");
    EXPECT_EQ(as_wire_str(LockMode::Exclusive), "exclusive");

    RenameObjectParams p;
    EXPECT_EQ(precondition_type_of(p), RenamePreconditionTypes::Other);
    p.with_if_none_match("*");
    EXPECT_EQ(precondition_type_of(p), RenamePreconditionTypes::IfNoneMatch);
    // The "*" set above is still there, so a source ETag takes precedence over it.
    p.if_source_match = ETag::from("\"a\"");
    EXPECT_EQ(precondition_type_of(p), RenamePreconditionTypes::IfMatch);

    UploadChecksum c = orvek_client::checksums::crc32c::checksum(orvek_base::as_bytes("123456789"));
    EXPECT_EQ(checksum_algorithm_of(c), ChecksumAlgorithm::crc32c());
    // The CRC 0xE3069283 is encoded from its big-endian bytes, E3 06 92 83.
    EXPECT_EQ(upload_checksum_base64(c), "4waSgw==");
}
