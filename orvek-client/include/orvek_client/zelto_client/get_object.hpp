#pragma once
// The GET answer of the S3-backed client: body parts in offset order, fetched either as one
// streamed GET or, for a long range, as up to eight ranged GETs of one read part each,
// delivered in order. A read window bounds how far ahead of the reader either kind reads.
//
// A response belongs to one task at a time (next() is serialised by a mutex); its window can
// be raised from any thread. Dropping the response cancels every request it still has out.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "orvek_client/object_client.hpp"

namespace orvek_client::zelto_client {

class S3BackpressureHandle final : public object_client::ClientBackpressureHandle {
public:
    explicit S3BackpressureHandle(std::uint64_t end) : end_(end) {}
    // Raises the window end; never lowers it.
    void ensure_read_window(std::uint64_t desired_end_offset) override;
    std::uint64_t read_window_end_offset() const noexcept { return end_.load(std::memory_order_acquire); }

private:
    std::atomic<std::uint64_t> end_;
};

class S3GetObjectResponse final : public object_client::GetObjectResponse {
public:
    struct Body;
    S3GetObjectResponse(std::unique_ptr<Body> body, std::uint64_t next_offset, object_client::Metadata metadata,
                        std::shared_ptr<S3BackpressureHandle> handle, std::optional<object_client::Checksum> checksum);
    ~S3GetObjectResponse() override;

    boost::asio::awaitable<std::optional<Item>> next() override;
    std::shared_ptr<object_client::ClientBackpressureHandle> backpressure_handle() override { return handle_; }

    // The object's user metadata (one streamed GET only; empty for a parallel read).
    const object_client::Metadata& object_metadata() const noexcept { return metadata_; }
    // The checksums the store sent, when they were asked for.
    const std::optional<object_client::Checksum>& checksum() const noexcept { return checksum_; }
    std::uint64_t next_offset() const noexcept { return next_offset_; }

private:
    std::unique_ptr<Body> body_;
    std::uint64_t next_offset_;
    object_client::Metadata metadata_;
    std::shared_ptr<S3BackpressureHandle> handle_;
    std::optional<object_client::Checksum> checksum_;
};

}  // namespace orvek_client::zelto_client
