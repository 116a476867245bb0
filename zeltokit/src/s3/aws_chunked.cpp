/*
 * Encodes a body in the aws-chunked format with a checksum trailer, either unsigned or with a
 * signature on each chunk. RechunkingStream cuts the incoming buffers into chunks of one fixed
 * size, and an encoder pulls those chunks and wraps each in a frame. Both encoders are state
 * machines that move from data to the zero-size chunk, then to the trailer and the end, returning
 * one piece per next() call. The two length functions predict the encoded size in advance, so they
 * must be changed together with the texts the encoders write, and be given the chunk size that the
 * stream was cut with.
 */
#include "zelto/s3/aws_chunked.hpp"

#include "orvek_base/text.hpp"
#include "s3/digest_algorithm.hpp"

namespace zelto::s3::aws_chunked {

namespace cs = orvek_base::checksums;

namespace {

// Counts the digits that {:x} prints, so that size lines can be measured without formatting them.
// Zero has 1 digit, 15 has 1, 16 has 2 and 65536 (10000 in hex) has 5.
std::uint64_t hex_digits(std::uint64_t x) {
    std::uint64_t n = 1;
    while (x >= 16) {
        x /= 16;
        ++n;
    }
    return n;
}

Bytes text_bytes(std::string s) { return Bytes::from_string(std::move(s)); }

// The frame must not be empty; callers test that first.
std::optional<Item> pop_front(std::deque<Bytes>& frame) {
    Bytes b = std::move(frame.front());
    frame.pop_front();
    return std::optional<Item>(std::move(b));
}

const Bytes& crlf() {
    static const Bytes b = Bytes::from_static("\r\n");
    return b;
}

}  // namespace

StreamingHasher::StreamingHasher(ChecksumAlgorithm a) : d_(digest_algorithm(a)) {}

// Callable only on an rvalue, as finalizing uses up the digest; the encoders drop the hasher right
// after.
std::string StreamingHasher::finalize() && { return cs::base64_encode(d_.finalize()); }

// Each chunk costs its hex size, its data and two CRLFs (4 bytes). The end adds "0\r\n" (3), then
// name, colon, value and a double CRLF. For len 100 and c 64 the chunks take 2+64+4 = 70 and
// 2+36+4 = 42 bytes, and the rest is 8 plus name and value. c must not be zero, since it is a
// divisor.
std::uint64_t calculate_encoded_length(std::uint64_t len, std::size_t c, ChecksumAlgorithm a) {
    std::uint64_t n = len / c, r = len % c;
    std::uint64_t total = n * (hex_digits(c) + c + 4);
    if (r > 0) total += hex_digits(r) + r + 4;
    return total + 3 + utils::checksum_header_name(a).size() + 1 + utils::checksum_value_length(a) + 4;
}

// The 85 per chunk is ";chunk-signature=" (17), 64 hex digits and two CRLFs (4). The closing 179
// is made up of the zero chunk's line (18+64+2 = 84), the colon and CRLF of the checksum line (3),
// and the trailer signature line with its double CRLF (24+64+4 = 92).
std::uint64_t calculate_signed_encoded_length(std::uint64_t len, std::size_t c, ChecksumAlgorithm a) {
    std::uint64_t n = len / c, r = len % c;
    std::uint64_t total = n * (hex_digits(c) + c + 85);
    if (r > 0) total += hex_digits(r) + r + 85;
    return total + 179 + utils::checksum_header_name(a).size() + utils::checksum_value_length(a);
}

// ---- re-cutting ---------------------------------------------------------------------------

RechunkingStream::RechunkingStream(ItemStream inner, std::size_t chunk_size)
    : inner_(std::move(inner)), chunk_size_(chunk_size) {}

// Yields pieces of exactly chunk_size_ bytes, with only the last one allowed to be shorter. Sizes
// 5, 20 and 3 with a chunk size of 8 come out as 8, 8, 8 and 4: small buffers gather in partial_,
// while full chunks are split straight off pending_. chunk_size_ must be above zero, or the first
// test would hold at once and yield empty pieces without end.
asio::awaitable<std::optional<Item>> RechunkingStream::next() {
    for (;;) {
        if (partial_.size() >= chunk_size_) {
            auto whole = std::move(partial_).freeze();
            partial_ = orvek_base::BytesMut();
            co_return std::optional<Item>(std::move(whole));
        }
        // Only when partial_ is empty: bytes gathered there come earlier in the body and must go
        // out first.
        if (partial_.empty() && pending_.size() >= chunk_size_) {
            co_return std::optional<Item>(pending_.split_to(chunk_size_));
        }
        if (done_) {
            if (!partial_.empty()) {
                auto rest = std::move(partial_).freeze();
                partial_ = orvek_base::BytesMut();
                co_return std::optional<Item>(std::move(rest));
            }
            if (!pending_.empty()) co_return std::optional<Item>(std::exchange(pending_, Bytes()));
            co_return std::nullopt;
        }
        if (pending_.empty()) {
            auto item = co_await inner_->next();
            if (!item) {
                done_ = true;
                continue;
            }
            // An error is passed on as it is; bytes gathered so far stay in partial_.
            if (!*item) co_return item;
            if ((*item)->empty()) continue;
            pending_ = std::move(**item);
            continue;
        }
        if (partial_.empty()) partial_.reserve(chunk_size_);
        // Takes no more than partial_ still lacks, so it never grows past one chunk; the remainder
        // waits in pending_.
        std::size_t take = std::min(chunk_size_ - partial_.size(), pending_.size());
        partial_.append(pending_.span().first(take));
        pending_ = pending_.slice_from(take);
    }
}

// ---- unsigned encoder -------------------------------------------------------------------------

AwsChunkedEncoder::AwsChunkedEncoder(std::unique_ptr<RechunkingStream> inner, ChecksumAlgorithm a)
    : inner_(std::move(inner)), algorithm_(a), hasher_(StreamingHasher(a)) {}

// Returns the size line at once and queues the data and its CRLF in frame_, which later calls
// drain before the state is looked at again. That keeps the three pieces of a frame in order and
// together.
asio::awaitable<std::optional<Item>> AwsChunkedEncoder::next() {
    for (;;) {
        if (!frame_.empty()) co_return pop_front(frame_);
        switch (state_) {
            case State::Streaming: {
                auto item = co_await inner_->next();
                if (!item) {
                    state_ = State::FinalChunk;
                    continue;
                }
                if (!*item) co_return item;
                Bytes chunk = std::move(**item);
                // An empty chunk must not be framed, since a size of 0 marks the end of the body.
                if (chunk.empty()) continue;
                hasher_->update(chunk.span());
                // The size has to be formatted before the chunk is moved into the frame.
                std::string head = fmt::format("{:x}\r\n", chunk.size());
                frame_.push_back(std::move(chunk));
                frame_.push_back(crlf());
                co_return std::optional<Item>(text_bytes(std::move(head)));
            }
            case State::FinalChunk:
                state_ = State::Trailer;
                co_return std::optional<Item>(Bytes::from_static("0\r\n"));
            case State::Trailer: {
                // The checksum covers the raw data alone, not the size lines or CRLFs. With an
                // empty body the encoder gets here without a single update.
                std::string value = std::move(*hasher_).finalize();
                hasher_.reset();
                state_ = State::Done;
                co_return std::optional<Item>(
                    text_bytes(fmt::format("{}:{}\r\n\r\n", utils::checksum_header_name(algorithm_), value)));
            }
            case State::Done: co_return std::nullopt;
        }
    }
}

// ---- signed encoder ----------------------------------------------------------------------------

SignedAwsChunkedEncoder::SignedAwsChunkedEncoder(std::unique_ptr<RechunkingStream> inner, ChecksumAlgorithm a,
                                                 signer::ChunkSigningContext ctx)
    : inner_(std::move(inner)),
      algorithm_(a),
      hasher_(StreamingHasher(a)),
      signing_key_(std::move(ctx.signing_key)),
      date_time_(std::move(ctx.date_time)),
      scope_(std::move(ctx.scope)),
      current_signature_(std::move(ctx.seed_signature)) {}

// Signatures form a chain: each one takes in the one before, starting from the seed signature.
// Call this exactly once per chunk and in sending order, or all later signatures will fail to
// match.
std::string SignedAwsChunkedEncoder::sign_chunk_data(std::string_view chunk_hash) {
    current_signature_ = signer::sign_chunk(signing_key_, date_time_, scope_, current_signature_, chunk_hash);
    return current_signature_;
}

asio::awaitable<std::optional<Item>> SignedAwsChunkedEncoder::next() {
    for (;;) {
        if (!frame_.empty()) co_return pop_front(frame_);
        switch (state_) {
            case State::Streaming: {
                auto item = co_await inner_->next();
                if (!item) {
                    state_ = State::FinalChunk;
                    continue;
                }
                if (!*item) co_return item;
                Bytes chunk = std::move(**item);
                if (chunk.empty()) continue;
                hasher_->update(chunk.span());
                std::string sig = sign_chunk_data(utils::sha256_hash(chunk.span()));
                std::string head = fmt::format("{:x};chunk-signature={}\r\n", chunk.size(), sig);
                frame_.push_back(std::move(chunk));
                frame_.push_back(crlf());
                co_return std::optional<Item>(text_bytes(std::move(head)));
            }
            case State::FinalChunk: {
                // The zero-size chunk is signed too, with the hash of empty data, and its
                // signature is the one the trailer builds on.
                std::string sig = sign_chunk_data(utils::EMPTY_SHA256);
                state_ = State::Trailer;
                co_return std::optional<Item>(text_bytes(fmt::format("0;chunk-signature={}\r\n", sig)));
            }
            case State::Trailer: {
                // Kept in a member because the next state signs the same value in a separate call.
                checksum_value_ = std::move(*hasher_).finalize();
                hasher_.reset();
                state_ = State::TrailerSignature;
                co_return std::optional<Item>(text_bytes(fmt::format(
                    "{}:{}\r\n", orvek_base::text::to_lower_ascii(utils::checksum_header_name(algorithm_)),
                    *checksum_value_)));
            }
            case State::TrailerSignature: {
                // The signed text ends in a bare "\n" while the line sent ends in "\r\n". Name and
                // value must otherwise be the same as in the line sent.
                std::string canonical = fmt::format(
                    "{}:{}\n", orvek_base::text::to_lower_ascii(utils::checksum_header_name(algorithm_)), *checksum_value_);
                std::string sig = signer::sign_trailer(signing_key_, date_time_, scope_, current_signature_,
                                                       utils::sha256_hash(canonical));
                state_ = State::Done;
                co_return std::optional<Item>(text_bytes(fmt::format("x-amz-trailer-signature:{}\r\n\r\n", sig)));
            }
            case State::Done: co_return std::nullopt;
        }
    }
}

}  // namespace zelto::s3::aws_chunked
