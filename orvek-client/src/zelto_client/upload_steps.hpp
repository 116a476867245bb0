#pragma once
// The single steps of uploads that the writers share: creating and completing a multipart
// upload, one whole-object PUT, and the ranges of the part copies that keep an object's bytes.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "inner.hpp"

namespace orvek_client::zelto_client {

using PutError = object_client::ObjectClientError<object_client::PutObjectError>;
template <typename T>
using PutResult = std::expected<T, PutError>;

inline PutError put_internal(std::string text) { return S3RequestError::internal_text(std::move(text)); }

// One CreateMultipartUpload with the metadata, content type, storage class and algorithm given.
asio::awaitable<PutResult<UploadId>> create_upload_once(S3Client client, std::string bucket, std::string key,
                                                        std::optional<Multimap> metadata,
                                                        std::optional<std::string> content_type,
                                                        std::optional<std::string> storage_class,
                                                        std::optional<LibraryChecksumAlgorithm> algorithm);
// The entity tag a store gives a completed multipart upload: the MD5 of the parts' binary
// MD5s, "-", and the part count. Nothing when a part's tag is not an MD5.
std::optional<std::string> multipart_etag(const std::vector<PartInfo>& parts);
// One CompleteMultipartUpload of the parts in the order given. An answer that names no tag
// (neither header nor document) has it asked of the store once; the tag stays empty when the
// store cannot tell it for sure.
asio::awaitable<PutResult<object_client::PutObjectResult>> complete_upload_once(S3Client client, std::string bucket,
                                                                               std::string key, UploadId upload_id,
                                                                               std::vector<PartInfo> parts);
// One AbortMultipartUpload, best effort: its failure is dropped.
asio::awaitable<void> abort_upload(S3Client client, std::string bucket, std::string key, UploadId upload_id);
struct SinglePut {
    std::optional<Multimap> metadata;
    std::optional<std::string> content_type;
    std::optional<std::string> storage_class;
    std::optional<LibraryChecksumAlgorithm> algorithm;
    std::optional<std::string> if_match;
    // If-Match goes out as the tag's bare text, without the quotes HTTP gives it.
    bool bare_if_match = false;
};
// One whole-object upload of `body` (one PUT when it fits one of the library's parts).
asio::awaitable<PutResult<object_client::PutObjectResult>> put_content_once(S3Client client, std::string bucket,
                                                                           std::string key, object_client::Bytes body,
                                                                           SinglePut options);
// The same under the client retry rule, through the client that signs empty bodies when
// `body` is empty. A conditional upload refused while the key holds the version it names is
// asked once more with the bare tag, which some servers alone take.
asio::awaitable<PutResult<object_client::PutObjectResult>> put_content(Inner inner, std::string bucket, std::string key,
                                                                      object_client::Bytes body, SinglePut options);
// The [start, end) ranges of the part copies that keep bytes [start, end) of an object: at
// most 5 GiB each, and none but the last shorter than 5 MiB.
std::vector<std::pair<std::uint64_t, std::uint64_t>> copy_part_ranges(std::uint64_t start, std::uint64_t end);

}  // namespace orvek_client::zelto_client
