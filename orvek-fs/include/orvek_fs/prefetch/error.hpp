#pragma once
// The failure of one read through the prefetcher.

#include <cstdint>
#include <string>
#include <utility>

#include "orvek_base/error.hpp"
#include "orvek_client/object_client.hpp"
#include "orvek_fs/checksums.hpp"
#include "orvek_fs/fs/error_metadata.hpp"

namespace orvek_fs::prefetch {

class PrefetchReadError final : public orvek_base::DynError {
public:
    enum class Kind : std::uint8_t {
        GetRequestFailed,
        GetRequestReturnedWrongOffset,
        GetRequestTerminatedUnexpectedly,
        Integrity,
        PartReadFailed,
        BackpressurePreconditionFailed,
        ReadWindowIncrement,
    };
    using GetError = orvek_client::object_client::ObjectClientError<orvek_client::object_client::GetObjectError>;

    static PrefetchReadError get_request_failed(GetError source, fs::ErrorMetadata metadata);
    // GetRequestFailed with the error's client metadata, code "error.client", bucket and key.
    static PrefetchReadError get_request_failed(GetError source, std::string bucket, std::string key);
    static PrefetchReadError wrong_offset(std::uint64_t offset, std::uint64_t expected_offset);
    static PrefetchReadError terminated_unexpectedly() { return PrefetchReadError(Kind::GetRequestTerminatedUnexpectedly); }
    static PrefetchReadError integrity(IntegrityError e);
    // `part_error`: the part queue's failure.
    static PrefetchReadError part_read_failed(orvek_base::ErrorPtr part_error);
    static PrefetchReadError backpressure_precondition_failed() {
        return PrefetchReadError(Kind::BackpressurePreconditionFailed);
    }
    static PrefetchReadError read_window_increment() { return PrefetchReadError(Kind::ReadWindowIncrement); }

    Kind kind() const noexcept { return kind_; }
    // Whether a request that ended with this error may be tried again: transport failures,
    // server errors, throttling and truncated bodies are; the store's refusals are not.
    bool is_retryable() const;
    // GetRequestFailed: the GET's error (shared) and the request's metadata.
    const GetError* get_error() const noexcept;
    const fs::ErrorMetadata& metadata() const noexcept { return metadata_; }
    std::uint64_t offset() const noexcept { return offset_; }
    std::uint64_t expected_offset() const noexcept { return expected_offset_; }

    std::string to_string() const override;
    std::string debug_string() const override;
    const orvek_base::DynError* source() const noexcept override { return source_.get(); }
    // The cause as a shared chain (GetRequestFailed, Integrity, PartReadFailed).
    const orvek_base::ErrorPtr& shared_source() const noexcept { return source_; }

private:
    explicit PrefetchReadError(Kind kind) : kind_(kind) {}
    Kind kind_;
    orvek_base::ErrorPtr source_;
    fs::ErrorMetadata metadata_;
    std::uint64_t offset_ = 0;
    std::uint64_t expected_offset_ = 0;
};

}  // namespace orvek_fs::prefetch
