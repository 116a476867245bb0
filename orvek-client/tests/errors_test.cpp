/*
 * Pins the texts, diagnostic forms and metadata of the object client's errors. An
 * ObjectClientError holds either an operation's service error or an S3RequestError; its own
 * display names just that layer, and chain_string adds the text of what lies beneath. Metadata
 * reaches the wrapper through meta(), from the wrapped error if that carries some. Expected
 * strings are compared in full, so a change of wording in the errors must be made here too.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "orvek_base/error.hpp"
#include "orvek_client/object_client/errors.hpp"

using namespace orvek_client;
using namespace orvek_client::object_client;

namespace {
// Its three values also appear inside the expected diagnostic strings below and must change
// together with them.
const ClientErrorMetadata kMeta{404, "NoSuchKey", "The specified key does not exist."};
}

TEST(ObjectClientError, DisplayAndChain) {
    ObjectClientError<HeadObjectError> e = HeadObjectError::NotFound;
    // Display stops at the wrapper; the cause shows up in the chain after a colon, and the
    // diagnostic form nests it in parentheses.
    EXPECT_EQ(fmt::format("{}", e), "Service error");
    EXPECT_EQ(orvek_base::chain_string(e), "Service error: The object was not found");
    EXPECT_EQ(fmt::format("{:?}", e), "ServiceError(NotFound)");

    // The same wrapper type also takes a request error, which is_client_error and client_error
    // then expose.
    ObjectClientError<HeadObjectError> c = S3RequestError::throttled();
    EXPECT_EQ(orvek_base::chain_string(c), "Client error: Request throttled");
    EXPECT_TRUE(c.is_client_error());
    EXPECT_EQ(c.client_error()->kind(), S3RequestError::Kind::Throttled);
}

TEST(ObjectClientError, MetadataOnlyFromGetServiceErrorsAndClientErrors) {
    ObjectClientError<GetObjectError> get = GetObjectError(GetObjectError::NoSuchKey, kMeta);
    EXPECT_EQ(get.meta(), kMeta);
    // These service errors carry no metadata of their own, so the wrapper gives an empty value
    // rather than failing.
    EXPECT_TRUE(ObjectClientError<PutObjectError>(PutObjectError::QuotaExceeded).meta().is_empty());
    EXPECT_TRUE(ObjectClientError<AnnotationError>(AnnotationError::NoSuchKey).meta().is_empty());
    EXPECT_TRUE(ObjectClientError<ListObjectsError>(ListObjectsError::NoSuchBucket).meta().is_empty());
    EXPECT_TRUE(ObjectClientError<DeleteObjectError>(DeleteObjectError::NoSuchBucket).meta().is_empty());
    EXPECT_TRUE(ObjectClientError<RenameObjectError>(RenameObjectError::KeyNotFound).meta().is_empty());
    // The operation type does not matter here: PutObjectError has no metadata, yet a request error
    // inside its wrapper passes its own through.
    ObjectClientError<PutObjectError> client = S3RequestError::response_error(kMeta);
    EXPECT_EQ(client.meta(), kMeta);
}

TEST(ServiceErrors, Texts) {
    EXPECT_EQ(GetObjectError(GetObjectError::PreconditionFailed).to_string(),
              "At least one of the preconditions specified did not hold");
    EXPECT_EQ(fmt::format("{:?}", GetObjectError(GetObjectError::NoSuchKey, kMeta)),
              "NoSuchKey(ClientErrorMetadata { http_code: Some(404), error_code: Some(\"NoSuchKey\"), "
              "error_message: Some(\"The specified key does not exist.\") })");
    EXPECT_EQ(AnnotationError(AnnotationError::NotSupported).to_string(),
              "object annotations are not supported by this backend");
    EXPECT_EQ(PutObjectError(PutObjectError::QuotaExceeded).to_string(), "The bucket quota has been exceeded");
    // The display is the same for each kind of precondition; the diagnostic form below tells them
    // apart.
    for (auto which : {RenamePreconditionTypes::IfMatch, RenamePreconditionTypes::IfNoneMatch,
                       RenamePreconditionTypes::Other}) {
        EXPECT_EQ(RenameObjectError::precondition_failed(which).to_string(), "A Precondition");
    }
    EXPECT_EQ(fmt::format("{:?}", RenameObjectError::precondition_failed(RenamePreconditionTypes::IfNoneMatch)),
              "PreConditionFailed(IfNoneMatch)");
    EXPECT_EQ(RenameObjectError(RenameObjectError::NotImplementedError).to_string(),
              "The service does not implement rename");
    // Cases without a display text show their diagnostic form.
    EXPECT_EQ(CopyObjectError(CopyObjectError::NotFound).to_string(), "NotFound");
    EXPECT_EQ(fmt::format("{:?}", LockError::invalid_response("no held")), "InvalidResponse(\"no held\")");
    // Equality takes in the precondition kind as well as the error case, so IfMatch and Other
    // differ although both display as A Precondition.
    EXPECT_EQ(RenameObjectError::precondition_failed(RenamePreconditionTypes::IfMatch),
              RenameObjectError::precondition_failed(RenamePreconditionTypes::IfMatch));
    EXPECT_NE(RenameObjectError::precondition_failed(RenamePreconditionTypes::IfMatch),
              RenameObjectError::precondition_failed(RenamePreconditionTypes::Other));
}

TEST(S3RequestError, DisplayMetadataAndSource) {
    struct Case {
        S3RequestError e;
        const char* display;
        // Null skips the diagnostic comparison, as in the Forbidden row.
        const char* debug;
        // Throttled and BackendDown come with fixed metadata, 503 and 502, though their factories
        // take no arguments; rows without metadata expect the empty value.
        ClientErrorMetadata meta;
    } cases[] = {
        {S3RequestError::internal_text("boom"), "Internal S3 client error: boom", "InternalError(CloneableError(\"boom\"))", {}},
        {S3RequestError::construction_failure("bad key"), "Failed to construct request: bad key",
         "ConstructionFailure(\"bad key\")", {}},
        {S3RequestError::response_error({500, std::nullopt, std::nullopt}),
         "Unknown response error: ClientErrorMetadata { http_code: Some(500), error_code: None, error_message: None }",
         "ResponseError(ClientErrorMetadata { http_code: Some(500), error_code: None, error_message: None })",
         {500, std::nullopt, std::nullopt}},
        {S3RequestError::incorrect_region("eu-west-1", kMeta), "Wrong region (expecting eu-west-1)",
         "IncorrectRegion(\"eu-west-1\", ClientErrorMetadata { http_code: Some(404), error_code: Some(\"NoSuchKey\"), "
         "error_message: Some(\"The specified key does not exist.\") })",
         kMeta},
        {S3RequestError::forbidden("nope", kMeta), "Forbidden: nope", nullptr, kMeta},
        {S3RequestError::no_signing_credentials(), "No signing credentials available", "NoSigningCredentials", {}},
        {S3RequestError::request_canceled(), "Request canceled", "RequestCanceled", {}},
        {S3RequestError::throttled(), "Request throttled", "Throttled",
         {503, "SlowDown", "Please reduce your request rate."}},
        {S3RequestError::empty_read_window(), "Polled for data with empty read window", "EmptyReadWindow", {}},
        {S3RequestError::backend_down(), "All backend servers are offline", "BackendDown",
         {502, "BackendDown", "All backend servers are offline"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.e.to_string(), c.display);
        if (c.debug) {
            EXPECT_EQ(c.e.debug_string(), c.debug);
        }
        EXPECT_EQ(c.e.meta(), c.meta) << c.display;
        // Comparing two booleans checks both directions: an internal error must have a source, and
        // the other kinds in the table must not.
        EXPECT_EQ(c.e.source() != nullptr, c.e.kind() == S3RequestError::Kind::InternalError) << c.display;
    }
    auto internal = S3RequestError::internal_text("disk gone");
    // This kind has a source and its display already includes the text, so the chain must not
    // print disk gone a second time.
    EXPECT_EQ(orvek_base::chain_string(internal), "Internal S3 client error: disk gone");
}
