#pragma once
// Object content as callers hand it over or receive it: a stream of known or unknown size, a
// local file, or bytes in memory; and a stream read in exact portions.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <utility>
#include <variant>

#include "zelto/http/stream.hpp"
#include "zelto/s3/error.hpp"
#include "zelto/s3/segmented_bytes.hpp"

namespace zelto::s3 {

namespace asio = boost::asio;
using error::IoErr;

using ByteItem = std::expected<Bytes, IoErr>;
using ByteStream = zelto::http::StreamPtr<ByteItem>;

class Size {
public:
    Size() = default;  // unknown
    static Size known(std::uint64_t n) { return Size(n); }
    static Size unknown() { return Size(std::nullopt); }
    static Size from(std::optional<std::uint64_t> n) { return Size(n); }
    bool is_unknown() const noexcept { return !n_; }
    std::optional<std::uint64_t> value() const noexcept { return n_; }
    friend bool operator==(const Size&, const Size&) = default;

private:
    explicit Size(std::optional<std::uint64_t> n) : n_(n) {}
    std::optional<std::uint64_t> n_;
};

class ContentStream;

class ObjectContent {
public:
    struct StreamForm {
        ByteStream stream;
        Size size;
    };

    // Empty bytes in memory.
    ObjectContent() : v_(SegmentedBytes{}) {}
    ObjectContent(SegmentedBytes sb) : v_(std::move(sb)) {}
    ObjectContent(Bytes b) : v_(SegmentedBytes::from(std::move(b))) {}
    static ObjectContent new_from_stream(ByteStream s, std::optional<std::uint64_t> size) {
        ObjectContent c;
        c.v_ = StreamForm{std::move(s), Size::from(size)};
        return c;
    }
    static ObjectContent from_file(std::filesystem::path p) {
        ObjectContent c;
        c.v_ = std::move(p);
        return c;
    }

    // Consumes the content: its stream and size, or the I/O error of opening a file.
    static asio::awaitable<std::expected<std::pair<ByteStream, Size>, IoErr>> to_stream(ObjectContent c);
    static asio::awaitable<std::expected<ContentStream, IoErr>> to_content_stream(ObjectContent c);

private:
    std::variant<StreamForm, std::filesystem::path, SegmentedBytes> v_;
};

// Reads a stream in exact portions, keeping the surplus of the last buffer for the next read.
class ContentStream {
public:
    ContentStream();  // empty, Size::known(0)
    ContentStream(ByteStream r, Size size) : r_(std::move(r)), size_(size) {}
    static ContentStream empty() { return ContentStream(); }

    Size size() const noexcept { return size_; }

    // The next n bytes; fewer only at the end of the stream. Empty buffers inside the stream
    // are skipped: they never end a read early. An error drops what this call gathered.
    asio::awaitable<std::expected<SegmentedBytes, IoErr>> read_upto(std::size_t n);

private:
    ByteStream r_;
    std::optional<Bytes> extra_;
    Size size_;
    bool ended_ = false;
};

}  // namespace zelto::s3
