/*
 * Pins down what a failure looks like to callers and logs: errno, message text, source chain, log
 * level and metadata. Failures start as InodeError or PrefetchReadError, often wrapping an object
 * client error, and fs::Error::from turns either into the filesystem's own error. The tests follow
 * that path, first the inode errors alone, then both conversions, and last the diagnostic text of
 * the values involved. They build the errors directly, need no store or mount, and share just one
 * constant, so their order does not matter. Messages are compared as whole strings, so a change of
 * wording in the library has to be repeated here.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fs/error.hpp"
#include "orvek_fs/metablock/error.hpp"
#include "orvek_fs/metablock/stat.hpp"
#include "orvek_fs/prefetch/error.hpp"

namespace errors_test {

using namespace orvek_fs;
using namespace orvek_fs::metablock;
using namespace orvek_client::object_client;
using orvek_client::S3RequestError;
using K = InodeError::Kind;
using Level = orvek_base::log::Level;

namespace {
// No bucket is set, so messages describe this inode by its "partial key". With a bucket, as in the
// InodeErrorInfo{3, "team/x", "mem"} used below, they give the bucket and the "full key" instead.
const InodeErrorInfo kInfo{7, "a/b.txt", std::nullopt};
}

TEST(InodeError, MessagesAndErrnos) {
    InodeErrorInfo full{3, "team/x", "mem"};
    struct Case {
        InodeError e;
        const char* text;
        int err;
    } cases[] = {
        {InodeError::file_does_not_exist("say \"hi\"", kInfo),
         "file \"say \\\"hi\\\"\" does not exist in parent inode 7 (partial key \"a/b.txt\")", ENOENT},
        {InodeError::inode_does_not_exist(9), "inode 9 does not exist", ENOENT},
        {InodeError::with_info(K::NotADirectory, full), "inode 3 (bucket \"mem\", full key \"team/x\") is not a directory",
         ENOTDIR},
        {InodeError::with_info(K::WriterBusy, kInfo),
         "inode 7 (partial key \"a/b.txt\") has another active writer; deferred write cannot proceed", EBUSY},
        {InodeError::with_info(K::InodeInvalidWriteStatus, kInfo),
         "Invalid state of inode 7 (partial key \"a/b.txt\") to be written. Aborting the write.", EPERM},
        {InodeError::rename_destination_exists("d", kInfo),
         "rename destination \"d\" already exists, cannot rename inode 7 (partial key \"a/b.txt\")", EEXIST},
        {InodeError::rename_not_supported(), "rename is not supported on this bucket", EOPNOTSUPP},
        {InodeError::annotations_not_supported(), "object annotations are not supported by this server", EOPNOTSUPP},
        {InodeError::stale_inode("k", kInfo, InodeErrorInfo{8, "a/b.txt", std::nullopt}),
         "inode 7 (partial key \"a/b.txt\") for remote key \"k\" is stale, replaced by inode 8 (partial key \"a/b.txt\")",
         ESTALE},
        {InodeError::out_of_order_readdir(-1, 5, 2), "out-of-order readdir, expected offset -1 but got 5 on dir handle 2",
         EBADF},
        {InodeError::no_such_dir_handle(4), "invalid directory handle 4", EINVAL},
        {InodeError::xattr_does_not_exist("user.x", kInfo),
         "extended attribute \"user.x\" does not exist on inode 7 (partial key \"a/b.txt\")", ENODATA},
        {InodeError::xattr_limit_exceeded(9000, 8192, kInfo),
         "xattr metadata would exceed S3 limit (9000 bytes > 8192 bytes) on inode 7 (partial key \"a/b.txt\")", E2BIG},
        {InodeError::file_too_large(10, kInfo),
         "truncate to 10 bytes on inode 7 (partial key \"a/b.txt\") exceeds the multipart part limit; needs a local store",
         EFBIG},
        {InodeError::name_too_long("kk"), "S3 key \"kk\" was too long", ENAMETOOLONG},
        {InodeError::with_info(K::FlexibleRetrievalObjectNotAccessible, kInfo),
         "object in flexible retrieval storage class at inode 7 (partial key \"a/b.txt\") is not accessible", EACCES},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.e.to_string(), c.text);
        EXPECT_EQ(c.e.to_errno(), c.err) << c.text;
        // These kinds start the chain themselves. Errors built from a client or upload failure,
        // tested further down, carry a cause.
        EXPECT_EQ(c.e.source(), nullptr);
    }
    // The errno table, in declaration order.
    const int want[] = {EIO,    ENOENT, ENOENT,    EINVAL, ENOTDIR,      EISDIR,     EEXIST, EPERM, EPERM,
                        EPERM,  EBUSY,  EPERM,     EPERM,  EPERM,        ENOTEMPTY,  EPERM,  EPERM, EPERM,
                        EEXIST, 95,     95,        ENAMETOOLONG, EIO,    EPERM,      ESTALE, EACCES, EIO,
                        EBADF,  EINVAL, EEXIST,    ENODATA, EINVAL,      E2BIG,      EFBIG};
    // want is indexed by the numeric value of the kind, so its order must follow the enum. The
    // loop reads want[k] up to kKindCount, so a new kind needs its errno inserted at the matching
    // position. The array now holds 34 values, and the two written as 95 are EOPNOTSUPP on Linux.
    for (int k = 0; k < InodeError::kKindCount; ++k) EXPECT_EQ(InodeError::errno_of(static_cast<K>(k)), want[k]) << k;
}

TEST(InodeError, ClientErrorsKeepTheStoreFailure) {
    // A request error converts to the client side of ObjectClientError, not to its PutObjectError
    // service side. That is what lets the HTTP status and error code reach the metadata below.
    ObjectClientError<PutObjectError> client =
        S3RequestError::response_error({500, "InternalError", "We encountered an internal error."});
    // The bucket and key are passed in beside the error and come back as s3_bucket_name and
    // s3_object_key.
    auto e = InodeError::client_error(client, "PutObjectSingle failed for directory marker", "mem", "team/d/");
    EXPECT_EQ(e.to_errno(), EIO);
    EXPECT_EQ(e.metadata().error_code, "error.client");
    EXPECT_EQ(e.metadata().s3_bucket_name, "mem");
    EXPECT_EQ(e.metadata().s3_object_key, "team/d/");
    EXPECT_EQ(e.metadata().client_error_meta.http_code, 500);
    // chain_string joins the error and its causes with ": ", from the outermost to the store's own
    // answer. The operation's description sits between the general prefix and the client error.
    EXPECT_EQ(orvek_base::chain_string(e),
              "error from ObjectClient: PutObjectSingle failed for directory marker: Client error: Unknown response "
              "error: ClientErrorMetadata { http_code: Some(500), error_code: Some(\"InternalError\"), error_message: "
              "Some(\"We encountered an internal error.\") }");

    // A service error contributes no client metadata.
    auto svc = InodeError::client_error(ObjectClientError<HeadObjectError>(HeadObjectError::NotFound), "HeadObject failed",
                                        "mem", "k");
    EXPECT_TRUE(svc.metadata().client_error_meta.is_empty());

    // Copies share the chain.
    InodeError copy = e;
    EXPECT_EQ(copy.client_source(), e.client_source());
    EXPECT_EQ(copy.to_string(), e.to_string());

    // An upload failure arrives as a shared error of no particular type. Its text joins the chain,
    // but a plain message has no HTTP status or code to offer, so the client metadata stays empty.
    auto up = InodeError::upload_error(orvek_base::share_error(orvek_base::MessageError("put request failed")), "mem",
                                       "team/f");
    EXPECT_EQ(orvek_base::chain_string(up), "error from ObjectClient: upload error: put request failed");
    EXPECT_TRUE(up.metadata().client_error_meta.is_empty());
}

TEST(FsError, FromInodeError) {
    auto e = fs::Error::from(InodeError::file_does_not_exist("x", kInfo));
    EXPECT_EQ(e.to_errno(), ENOENT);
    EXPECT_EQ(e.level(), Level::Warn);
    // level stays at Warn while log_level drops to Debug, since ENOENT is an everyday answer to a
    // lookup and one of the benign errnos listed below. The EIO case that follows keeps Warn.
    EXPECT_EQ(e.log_level(), Level::Debug);
    // An inode error without a client failure behind it has no bucket, key or code to pass on, so
    // the metadata equals a default one.
    EXPECT_EQ(e.metadata(), fs::ErrorMetadata{});
    EXPECT_EQ(fmt::format("{}", e),
              "inode error: file \"x\" does not exist in parent inode 7 (partial key \"a/b.txt\")");

    auto c = fs::Error::from(InodeError::with_info(K::CorruptedMetadata, kInfo));
    EXPECT_EQ(c.to_errno(), EIO);
    EXPECT_EQ(c.log_level(), Level::Warn);

    // NoSuchBucket is a service error, which adds no client metadata, yet the general code, bucket
    // and key must still survive the conversion to fs::Error.
    ObjectClientError<DeleteObjectError> del = DeleteObjectError::NoSuchBucket;
    auto client = fs::Error::from(InodeError::client_error(del, "DeleteObject failed", "mem", "k"));
    EXPECT_EQ(client.metadata().error_code, "error.client");
    EXPECT_EQ(client.metadata().s3_bucket_name, "mem");
    EXPECT_EQ(client.metadata().s3_object_key, "k");

    fs::Error plain(EIO, "no source");
    EXPECT_EQ(plain.to_string(), "no source");
    for (int benign : {ENOENT, E2BIG, EEXIST, ENOTDIR, EISDIR, ENAMETOOLONG, ENOTEMPTY, ENODATA})
        EXPECT_TRUE(fs::is_benign_errno(benign)) << benign;
    // The sign counts: -2 is the negated ENOENT and is not benign, so callers must pass the
    // positive errno. Zero is not benign either.
    for (int other : {EIO, EPERM, EBUSY, -2, 0}) EXPECT_FALSE(fs::is_benign_errno(other)) << other;
}

TEST(FsError, FromPrefetchReadError) {
    using prefetch::PrefetchReadError;
    // A marker value, used to see whether the metadata handed to the read error comes out
    // unchanged.
    fs::ErrorMetadata meta;
    meta.error_code = "x";
    // The store's 412 goes into the GetObjectError itself. The converted error must still equal
    // meta, so the conversion passes the metadata of the read on and does not add the store's
    // details.
    const orvek_client::ClientErrorMetadata store{412, "PreconditionFailed", std::nullopt};

    auto stale = fs::Error::from(
        PrefetchReadError::get_request_failed(GetObjectError(GetObjectError::PreconditionFailed, store), meta));
    // A failed precondition means the object no longer matches what was opened. It becomes ESTALE
    // with its own message, unlike the other read errors here that check an errno, which are EIO.
    EXPECT_EQ(stale.to_errno(), ESTALE);
    EXPECT_EQ(stale.to_string(), "object was mutated remotely");
    EXPECT_EQ(stale.metadata(), meta);

    auto missing = fs::Error::from(PrefetchReadError::get_request_failed(GetObjectError::NoSuchKey, meta));
    // A key missing in the middle of a read is EIO, not the ENOENT that a failed lookup gives.
    EXPECT_EQ(missing.to_errno(), EIO);
    EXPECT_EQ(missing.to_string(), "get request failed: Service error: The key does not exist");
    EXPECT_EQ(missing.metadata(), meta);

    auto integrity = fs::Error::from(PrefetchReadError::integrity(
        IntegrityError(orvek_client::checksums::Crc32c(1), orvek_client::checksums::Crc32c(2))));
    EXPECT_EQ(integrity.to_string(), "integrity error: Checksum mismatch. expected: Crc32c(1), actual: Crc32c(2)");
    // This read error is built without metadata, so there is none to pass on.
    EXPECT_EQ(integrity.metadata(), fs::ErrorMetadata{});

    auto part = fs::Error::from(
        PrefetchReadError::part_read_failed(orvek_base::share_error(orvek_base::MessageError("queue closed"))));
    EXPECT_EQ(part.to_string(), "part read failed: queue closed");

    // The two offsets, 5 and 4, do not appear in the message, so a log line tells of the mismatch
    // but not of its size.
    auto offset = fs::Error::from(PrefetchReadError::wrong_offset(5, 4));
    EXPECT_EQ(offset.to_errno(), EIO);
    EXPECT_EQ(offset.to_string(), "get request failed: get object request returned wrong offset");
    EXPECT_EQ(fs::Error::from(PrefetchReadError::backpressure_precondition_failed()).to_string(),
              "get request failed: backpressure must be enabled with non-zero initial read window");
}

// Diagnostic forms show present values plainly and missing ones as "absent", in C++'s own
// terms. The store's ClientErrorMetadata keeps the form its callers are given.
TEST(DiagnosticForms, PlainNotation) {
    // The ETag includes its own quotation marks, so the form shows them escaped inside the outer
    // pair. The mode is set separately and must appear in octal.
    InodeStat stat = InodeStat::for_file(3, {}, "\"e1\"", std::nullopt, std::nullopt, std::chrono::seconds(1));
    stat.mode = 0644;
    fs::ErrorMetadata meta;
    meta.s3_bucket_name = "bkt";
    auto contextless = orvek_base::ContextError("writing", nullptr);
    struct Case {
        std::string form;
        std::vector<std::string> shows;
    };
    const std::vector<Case> cases = {
        {fmt::format("{}", stat), {"etag: \"\\\"e1\\\"\"", "mode: 0644", "uid: absent"}},
        {InodeErrorInfo{7, "k", std::nullopt}.debug_string(), {"bucket: absent"}},
        {InodeErrorInfo{7, "k", "bkt"}.debug_string(), {"bucket: \"bkt\""}},
        {fs::error_metadata::debug_string(meta), {"error_code: absent", "s3_bucket_name: \"bkt\""}},
        {contextless.debug_string(), {"source: absent"}},
    };
    for (const auto& c : cases) {
        for (const auto& part : c.shows) EXPECT_NE(c.form.find(part), std::string::npos) << c.form << " lacks " << part;
        // Works on a copy, so the failure message can still print the full form.
        std::string outside_metadata = c.form;
        if (auto at = outside_metadata.find("ClientErrorMetadata {"); at != std::string::npos) {
            // Cuts from the name through the first closing brace, which is enough because that
            // form has no nested braces. For "m: ClientErrorMetadata { None }" at is 3 and the
            // brace is at 30, so 30 - 3 + 1 = 28 characters go and "m: " remains.
            outside_metadata.erase(at, outside_metadata.find('}', at) - at + 1);
        }
        for (const char* foreign : {"Some(", "None", "Ok(", "Err("})
            EXPECT_EQ(outside_metadata.find(foreign), std::string::npos) << c.form;
    }
}

}  // namespace errors_test
