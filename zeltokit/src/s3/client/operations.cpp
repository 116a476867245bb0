// The client's operation starters: each validates the bucket name, the key and (for the
// annotation operations) the annotation name, in that order, and returns the builder.

#include "zelto/s3/builders/copy_object.hpp"
#include "zelto/s3/builders/get_object.hpp"
#include "zelto/s3/builders/list_objects.hpp"
#include "zelto/s3/builders/object_annotations.hpp"
#include "zelto/s3/builders/put_object.hpp"
#include "zelto/s3/builders/rename_object.hpp"

namespace zelto::s3::client {

namespace b = builders;

namespace {

// Built only as the last step of names(), so holding one means that both the bucket and the key
// have passed their make() checks.
struct Names {
    BucketName bucket;
    ObjectKey object;
};

// Stops at the first failure: with a bad bucket and a bad key the caller gets the bucket error and
// the key is never looked at. The strings come in by value so that callers can hand over their own
// parameters without a copy.
std::expected<Names, ValidationErr> names(std::string bucket, std::string object) {
    auto bn = BucketName::make(std::move(bucket));
    if (!bn) return std::unexpected(bn.error());
    auto key = ObjectKey::make(std::move(object));
    if (!key) return std::unexpected(key.error());
    return Names{std::move(*bn), std::move(*key)};
}

// The three-part counterpart of Names, filled by annotation_names() once the annotation name has
// been accepted too.
struct AnnotationNames {
    BucketName bucket;
    ObjectKey object;
    types::AnnotationName name;
};

// Delegates to names() first, which keeps the bucket and key checks in one place and lets their
// errors win over an annotation name error. The move out of n is fine because n is a local that is
// not used again.
std::expected<AnnotationNames, ValidationErr> annotation_names(std::string bucket, std::string object, std::string name) {
    auto n = names(std::move(bucket), std::move(object));
    if (!n) return std::unexpected(n.error());
    auto an = types::AnnotationName::try_from(std::move(name));
    if (!an) return std::unexpected(an.error());
    return AnnotationNames{std::move(n->bucket), std::move(n->object), std::move(*an)};
}

}  // namespace

// The pattern shared by the starters that take strings: move the arguments into names(), pass on
// its error unchanged, otherwise move each validated part once into a builder tied to this client.
std::expected<b::GetObject, ValidationErr> S3Client::get_object(std::string bucket, std::string object) const {
    auto n = names(std::move(bucket), std::move(object));
    if (!n) return std::unexpected(n.error());
    return b::GetObject(*this, std::move(n->bucket), std::move(n->object));
}

std::expected<b::StatObject, ValidationErr> S3Client::stat_object(std::string bucket, std::string object) const {
    auto n = names(std::move(bucket), std::move(object));
    if (!n) return std::unexpected(n.error());
    return b::StatObject(*this, std::move(n->bucket), std::move(n->object));
}

// Same checks as get_object, but the builder takes an ObjectToDelete, made here from the key
// alone.
std::expected<b::DeleteObject, ValidationErr> S3Client::delete_object(std::string bucket, std::string object) const {
    auto n = names(std::move(bucket), std::move(object));
    if (!n) return std::unexpected(n.error());
    return b::DeleteObject(*this, std::move(n->bucket), b::ObjectToDelete(std::move(n->object)));
}

// Only the names can cause an error here; the content is forwarded without being looked at. It is
// taken by value, so content moved in by the caller is gone even when a name is rejected.
std::expected<b::PutObjectContent, ValidationErr> S3Client::put_object_content(std::string bucket, std::string object,
                                                                                 ObjectContent content) const {
    auto n = names(std::move(bucket), std::move(object));
    if (!n) return std::unexpected(n.error());
    return b::PutObjectContent(*this, std::move(n->bucket), std::move(n->object), std::move(content));
}

// The upload id and part number are stored as given, so an error from this function concerns the
// bucket or the key and says nothing about the part.
std::expected<b::UploadPart, ValidationErr> S3Client::upload_part(std::string bucket, std::string object,
                                                                     types::UploadId upload_id,
                                                                     std::uint16_t part_number, Body data) const {
    auto n = names(std::move(bucket), std::move(object));
    if (!n) return std::unexpected(n.error());
    // The constructor receives just the client and the names; the remaining request data is
    // assigned field by field before the builder is returned.
    b::UploadPart p(*this, std::move(n->bucket), std::move(n->object));
    p.upload_id = upload_id.as_str();
    p.part_number = part_number;
    p.data = std::move(data);
    return p;
}

// A single-request upload reuses the UploadPart builder as its carrier. Unlike upload_part, it
// leaves upload_id and part_number at whatever the constructor gave them and sets only the data,
// then wraps the result in PutObject.
std::expected<b::PutObject, ValidationErr> S3Client::put_object(std::string bucket, std::string object,
                                                                   Body data) const {
    auto n = names(std::move(bucket), std::move(object));
    if (!n) return std::unexpected(n.error());
    b::UploadPart p(*this, std::move(n->bucket), std::move(n->object));
    p.data = std::move(data);
    return b::PutObject(std::move(p));
}

// First step of a multipart upload. In the S3 protocol its response supplies the upload id that
// upload_part, complete_multipart_upload and abort_multipart_upload take as an argument.
std::expected<b::CreateMultipartUpload, ValidationErr> S3Client::create_multipart_upload(std::string bucket,
                                                                                           std::string object) const {
    auto n = names(std::move(bucket), std::move(object));
    if (!n) return std::unexpected(n.error());
    return b::CreateMultipartUpload(*this, std::move(n->bucket), std::move(n->object));
}

// The parts are handed on in the caller's order, which matters because S3 expects them listed by
// ascending part number. An empty list is not rejected at this point.
std::expected<b::CompleteMultipartUpload, ValidationErr> S3Client::complete_multipart_upload(
    std::string bucket, std::string object, types::UploadId upload_id, std::vector<types::PartInfo> parts) const {
    auto n = names(std::move(bucket), std::move(object));
    if (!n) return std::unexpected(n.error());
    return b::CompleteMultipartUpload(*this, std::move(n->bucket), std::move(n->object), std::move(upload_id),
                                      std::move(parts));
}

// Ends an upload without producing the object. It needs the same bucket, key and upload id that
// the parts were sent with, since S3 identifies an upload by all three.
std::expected<b::AbortMultipartUpload, ValidationErr> S3Client::abort_multipart_upload(std::string bucket,
                                                                                         std::string object,
                                                                                         types::UploadId upload_id) const {
    auto n = names(std::move(bucket), std::move(object));
    if (!n) return std::unexpected(n.error());
    return b::AbortMultipartUpload(*this, std::move(n->bucket), std::move(n->object), std::move(upload_id));
}

// The bucket and object strings name the destination and are validated here; the source arrives as
// a ready CopySource and is passed through unexamined.
std::expected<b::CopyObject, ValidationErr> S3Client::copy_object(std::string bucket, std::string object,
                                                                     b::CopySource source) const {
    auto n = names(std::move(bucket), std::move(object));
    if (!n) return std::unexpected(n.error());
    return b::CopyObject(*this, std::move(n->bucket), std::move(n->object), std::move(source));
}

// Takes BucketName and ObjectKey instead of strings, so there is nothing left to validate and the
// builder is returned directly, not in an expected. The source list is forwarded as it is, even
// when empty.
b::ComposeObject S3Client::compose_object(BucketName bucket, ObjectKey object,
                                             std::vector<b::ComposeSource> sources) const {
    return b::ComposeObject(*this, std::move(bucket), std::move(object), std::move(sources));
}

// Typed names again make this a call that cannot report a validation error. Neither a copy source
// nor a part number is passed to the builder here, in contrast to upload_part.
b::UploadPartCopy S3Client::upload_part_copy(BucketName bucket, ObjectKey object, types::UploadId upload_id) const {
    return b::UploadPartCopy(*this, std::move(bucket), std::move(object), std::move(upload_id));
}

// Both keys belong to the one bucket, so a rename across buckets cannot be expressed. Errors
// surface in the order bucket, source key, destination key.
std::expected<b::RenameObject, ValidationErr> S3Client::rename_object(std::string bucket, std::string src_object,
                                                                         std::string dst_object) const {
    auto n = names(std::move(bucket), std::move(src_object));
    if (!n) return std::unexpected(n.error());
    // names() handles a single key, so the destination is checked separately with the same
    // ObjectKey::make rule.
    auto dst = ObjectKey::make(std::move(dst_object));
    if (!dst) return std::unexpected(dst.error());
    return b::RenameObject(*this, std::move(n->bucket), std::move(n->object), std::move(*dst));
}

// Works on a whole bucket, so it calls BucketName::make directly; names() would demand a key as
// well.
std::expected<b::ListObjects, ValidationErr> S3Client::list_objects(std::string bucket) const {
    auto bn = BucketName::make(std::move(bucket));
    if (!bn) return std::unexpected(bn.error());
    return b::ListObjects(*this, std::move(*bn));
}

// Lists the annotations of one object, so it needs no annotation name and uses names(), not
// annotation_names().
std::expected<b::ListObjectAnnotations, ValidationErr> S3Client::list_object_annotations(std::string bucket,
                                                                                           std::string object) const {
    auto n = names(std::move(bucket), std::move(object));
    if (!n) return std::unexpected(n.error());
    return b::ListObjectAnnotations(*this, std::move(n->bucket), std::move(n->object));
}

// Addresses one annotation, so all three names must be valid before the builder exists; the first
// invalid one decides the error.
std::expected<b::GetObjectAnnotation, ValidationErr> S3Client::get_object_annotation(std::string bucket,
                                                                                       std::string object,
                                                                                       std::string name) const {
    auto n = annotation_names(std::move(bucket), std::move(object), std::move(name));
    if (!n) return std::unexpected(n.error());
    return b::GetObjectAnnotation(*this, std::move(n->bucket), std::move(n->object), std::move(n->name));
}

// The payload is moved on without inspection, so an error returned here is about one of the three
// names and never about the bytes.
std::expected<b::PutObjectAnnotation, ValidationErr> S3Client::put_object_annotation(std::string bucket,
                                                                                       std::string object,
                                                                                       std::string name,
                                                                                       orvek_base::Bytes payload) const {
    auto n = annotation_names(std::move(bucket), std::move(object), std::move(name));
    if (!n) return std::unexpected(n.error());
    return b::PutObjectAnnotation(*this, std::move(n->bucket), std::move(n->object), std::move(n->name), std::move(payload));
}

// Identifies its target by the same three names as get_object_annotation and passes the key
// directly, without the ObjectToDelete wrapper that delete_object uses.
std::expected<b::DeleteObjectAnnotation, ValidationErr> S3Client::delete_object_annotation(std::string bucket,
                                                                                             std::string object,
                                                                                             std::string name) const {
    auto n = annotation_names(std::move(bucket), std::move(object), std::move(name));
    if (!n) return std::unexpected(n.error());
    return b::DeleteObjectAnnotation(*this, std::move(n->bucket), std::move(n->object), std::move(n->name));
}

}  // namespace zelto::s3::client
