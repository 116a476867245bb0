#include "orvek_client/object_client.hpp"

#include "orvek_base/text.hpp"

namespace orvek_client::object_client {

namespace text = orvek_base::text;

ChecksumAlgorithm checksum_algorithm_of(const UploadChecksum& c) {
    switch (c.index()) {
        case 0: return ChecksumAlgorithm::crc64nvme();
        case 1: return ChecksumAlgorithm::crc32c();
        case 2: return ChecksumAlgorithm::crc32();
        case 3: return ChecksumAlgorithm::sha1();
        default: return ChecksumAlgorithm::sha256();
    }
}

std::string upload_checksum_base64(const UploadChecksum& c) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, checksums::Crc64nvme>) return checksums::crc64nvme_to_base64(v);
            else if constexpr (std::is_same_v<T, checksums::Crc32c>) return checksums::crc32c_to_base64(v);
            else if constexpr (std::is_same_v<T, checksums::Crc32>) return checksums::crc32_to_base64(v);
            else return orvek_base::checksums::base64_encode(v);
        },
        c);
}

RenamePreconditionTypes precondition_type_of(const RenameObjectParams& params) {
    if (params.if_match || params.if_source_match) return RenamePreconditionTypes::IfMatch;
    if (params.if_none_match) return RenamePreconditionTypes::IfNoneMatch;
    return RenamePreconditionTypes::Other;
}

std::string_view as_wire_str(LockMode mode) noexcept {
    return mode == LockMode::Shared ? "shared" : "exclusive";
}

Metadata normalize_user_metadata(const Metadata& metadata) {
    static constexpr std::string_view kMetaPrefix = "x-amz-meta-";
    static constexpr std::string_view kXattr = "xattr-";
    Metadata out;
    for (const auto& [key, value] : metadata) {
        std::string_view rest = key;
        if (text::starts_with_ignore_case(rest, kMetaPrefix)) rest.remove_prefix(kMetaPrefix.size());
        std::string normalized;
        if (text::starts_with_ignore_case(rest, kXattr)) {
            normalized = std::string(kXattr) + std::string(rest.substr(kXattr.size()));
        } else {
            normalized = text::to_lower_ascii(rest);
        }
        out.insert_or_assign(std::move(normalized), value);
    }
    return out;
}

Task<DeleteObjectResult, DeleteObjectError> ObjectClient::delete_object_with_headers(std::string bucket,
                                                                                     std::string key,
                                                                                     Headers /*extra_headers*/) {
    co_return co_await delete_object(std::move(bucket), std::move(key), {});
}

boost::asio::awaitable<void> ObjectClient::settle_extension(store_extensions::Extension /*extension*/) { co_return; }

}  // namespace orvek_client::object_client
