#pragma once
// aws-chunked request bodies with a checksum trailer, unsigned or with chained chunk
// signatures, and their exact encoded lengths.

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>

#include "orvek_base/bytes.hpp"
#include "orvek_base/checksums.hpp"
#include "zelto/http/stream.hpp"
#include "zelto/s3/error.hpp"
#include "zelto/s3/signer.hpp"
#include "zelto/s3/utils.hpp"

namespace zelto::s3::aws_chunked {

namespace asio = boost::asio;
using orvek_base::Bytes;
using utils::ChecksumAlgorithm;

inline constexpr std::size_t DEFAULT_CHUNK_SIZE = 65536;

using Item = std::expected<Bytes, error::Error>;
using ItemStream = zelto::http::StreamPtr<Item>;

// The incremental checksum of a whole body; `finalize` gives the padded base64 of the
// digest, most significant byte first.
class StreamingHasher {
public:
    explicit StreamingHasher(ChecksumAlgorithm a);
    void update(std::span<const std::uint8_t> data) { d_.update(data); }
    std::string finalize() &&;

private:
    orvek_base::checksums::StreamingDigest d_;
};

std::uint64_t calculate_encoded_length(std::uint64_t content_length, std::size_t chunk_size, ChecksumAlgorithm a);
std::uint64_t calculate_signed_encoded_length(std::uint64_t content_length, std::size_t chunk_size, ChecksumAlgorithm a);

// Regroups a stream of buffers into chunks of exactly `chunk_size` bytes (the last one
// shorter); chunk boundaries depend only on the payload length.
class RechunkingStream final : public zelto::http::Stream<Item> {
public:
    RechunkingStream(ItemStream inner, std::size_t chunk_size);
    static std::unique_ptr<RechunkingStream> with_default_chunk_size(ItemStream inner) {
        return std::make_unique<RechunkingStream>(std::move(inner), DEFAULT_CHUNK_SIZE);
    }
    asio::awaitable<std::optional<Item>> next() override;

private:
    ItemStream inner_;
    std::size_t chunk_size_;
    Bytes pending_;
    orvek_base::BytesMut partial_;
    bool done_ = false;
};

class AwsChunkedEncoder final : public zelto::http::Stream<Item> {
public:
    AwsChunkedEncoder(std::unique_ptr<RechunkingStream> inner, ChecksumAlgorithm a);
    asio::awaitable<std::optional<Item>> next() override;

private:
    enum class State { Streaming, FinalChunk, Trailer, Done };
    std::unique_ptr<RechunkingStream> inner_;
    ChecksumAlgorithm algorithm_;
    std::optional<StreamingHasher> hasher_;
    State state_ = State::Streaming;
    std::deque<Bytes> frame_;
};

class SignedAwsChunkedEncoder final : public zelto::http::Stream<Item> {
public:
    SignedAwsChunkedEncoder(std::unique_ptr<RechunkingStream> inner, ChecksumAlgorithm a,
                            signer::ChunkSigningContext context);
    asio::awaitable<std::optional<Item>> next() override;
    // Signs one chunk hash and moves the chain on.
    std::string sign_chunk_data(std::string_view chunk_hash);

private:
    enum class State { Streaming, FinalChunk, Trailer, TrailerSignature, Done };
    std::unique_ptr<RechunkingStream> inner_;
    ChecksumAlgorithm algorithm_;
    std::optional<StreamingHasher> hasher_;
    State state_ = State::Streaming;
    std::deque<Bytes> frame_;
    signer::SigningKey signing_key_;
    std::string date_time_;
    std::string scope_;
    std::string current_signature_;
    std::optional<std::string> checksum_value_;
};

}  // namespace zelto::s3::aws_chunked
