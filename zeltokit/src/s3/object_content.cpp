/*
 * Brings upload content of different forms to one pull stream and hands it out in pieces of a
 * requested size. ObjectContent::to_stream passes a ready stream through, wraps buffers in memory,
 * or opens a file whose reads run on the blocking pool, so that disk waits do not hold up the
 * awaiting coroutine's thread. ContentStream::read_upto then pulls buffers from the stream and
 * keeps the unused rest of one in extra_ for the next call.
 */
#include "zelto/s3/object_content.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "zelto/s3/blocking.hpp"

namespace zelto::s3 {

// One pool for the whole process, built on first use; at most four tasks given to it run at a
// time, and others queue.
asio::thread_pool& blocking_pool() {
    static asio::thread_pool pool(4);
    return pool;
}

namespace {

// Reads a file through the blocking pool, 8 KiB at a time.
class FileStream final : public zelto::http::Stream<ByteItem> {
public:
    // Takes over the descriptor: the stream closes it, and the caller must not.
    explicit FileStream(int fd) : fd_(fd) {}
    ~FileStream() override {
        if (fd_ >= 0) ::close(fd_);
    }

    // Yields data, then nullopt at the end. An error is reported once and closes the file, so the
    // next call gives nullopt. Calls must follow one another, since every read moves the shared
    // file offset.
    asio::awaitable<std::optional<ByteItem>> next() override {
        if (fd_ < 0) co_return std::nullopt;
        int fd = fd_;
        auto read_fn = [fd]() -> ByteItem {
            std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[8192]);
            ssize_t n;
            // A signal may interrupt read before any data arrives; that is no failure, so the call
            // is repeated.
            do {
                n = ::read(fd, buf.get(), 8192);
            } while (n < 0 && errno == EINTR);
            if (n < 0) return std::unexpected(IoErr::from_errno(errno));
            return Bytes::copy_from(std::span<const std::uint8_t>(buf.get(), static_cast<std::size_t>(n)));
        };
        auto read_task = run_on_blocking_pool(std::move(read_fn));
        auto r = co_await std::move(read_task);
        // There are two layers of result: the outer one fails when the pool task itself failed,
        // the inner one when read did.
        if (!r) {
            close();
            co_return std::optional<ByteItem>(std::unexpected(IoErr::other(r.error())));
        }
        if (!*r) {
            close();
            co_return std::optional<ByteItem>(std::move(*r));
        }
        // A read of zero bytes marks the end of the file; the descriptor is released now rather
        // than at destruction.
        if ((*r)->empty()) {
            close();
            co_return std::nullopt;
        }
        co_return std::optional<ByteItem>(std::move(*r));
    }

private:
    void close() {
        if (fd_ >= 0) ::close(fd_);
        // Without the reset the destructor would close the same number again, which might by then
        // belong to another file.
        fd_ = -1;
    }
    int fd_;
};

// Moves out each buffer once, in order. An empty buffer is passed on as an item and does not mean
// the end.
class BufferStream final : public zelto::http::Stream<ByteItem> {
public:
    explicit BufferStream(std::vector<Bytes> bufs) : bufs_(std::move(bufs)) {}
    asio::awaitable<std::optional<ByteItem>> next() override {
        if (i_ >= bufs_.size()) co_return std::nullopt;
        co_return std::optional<ByteItem>(std::move(bufs_[i_++]));
    }

private:
    std::vector<Bytes> bufs_;
    std::size_t i_ = 0;
};

}  // namespace

// Consumes the content: stream, buffers or path are moved or read out of c, whose form decides the
// branch.
asio::awaitable<std::expected<std::pair<ByteStream, Size>, IoErr>> ObjectContent::to_stream(ObjectContent c) {
    if (auto* s = std::get_if<StreamForm>(&c.v_)) co_return std::pair<ByteStream, Size>(std::move(s->stream), s->size);
    if (auto* sb = std::get_if<SegmentedBytes>(&c.v_)) {
        // The length has to be read before into_vec takes the segments away.
        Size size = Size::known(sb->len());
        ByteStream st = std::make_unique<BufferStream>(std::move(*sb).into_vec());
        co_return std::pair<ByteStream, Size>(std::move(st), size);
    }
    std::string path = std::get<std::filesystem::path>(c.v_).string();
    auto open_fn = [path]() -> std::expected<std::pair<int, std::uint64_t>, IoErr> {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return std::unexpected(IoErr::from_errno(errno, path));
        struct stat st{};
        if (::fstat(fd, &st) != 0) {
            // close may overwrite errno, so the code from fstat is saved first.
            int e = errno;
            ::close(fd);
            return std::unexpected(IoErr::from_errno(e, path));
        }
        // The size is fixed at opening, whereas FileStream reads to wherever the end then is.
        return std::pair<int, std::uint64_t>(fd, static_cast<std::uint64_t>(st.st_size));
    };
    auto open_task = run_on_blocking_pool(std::move(open_fn));
    auto opened = co_await std::move(open_task);
    if (!opened) co_return std::unexpected(IoErr::other(opened.error()));
    if (!*opened) co_return std::unexpected(opened->error());
    auto [fd, len] = **opened;
    // From here on the stream owns fd.
    ByteStream st = std::make_unique<FileStream>(fd);
    co_return std::pair<ByteStream, Size>(std::move(st), Size::known(len));
}

asio::awaitable<std::expected<ContentStream, IoErr>> ObjectContent::to_content_stream(ObjectContent c) {
    auto r = co_await to_stream(std::move(c));
    if (!r) co_return std::unexpected(r.error());
    co_return ContentStream(std::move(r->first), r->second);
}

ContentStream::ContentStream() : r_(std::make_unique<BufferStream>(std::vector<Bytes>{})), size_(Size::known(0)) {}

// Returns n bytes, or fewer only once the stream has ended. With 8192-byte buffers and n = 10000,
// the first call takes 8192 + 1808 and keeps 6384 in extra_; the next starts with those 6384.
// After an error, the bytes gathered in this call are not returned.
asio::awaitable<std::expected<SegmentedBytes, IoErr>> ContentStream::read_upto(std::size_t n) {
    SegmentedBytes out;
    std::size_t remaining = n;
    if (extra_) {
        Bytes e = std::move(*extra_);
        // A moved-from optional still holds a value, so it must be cleared or the next call would
        // take it for leftover data.
        extra_.reset();
        if (e.size() <= remaining) {
            remaining -= e.size();
            out.append(std::move(e));
        } else {
            out.append(e.slice(0, remaining));
            extra_ = e.slice_from(remaining);
            co_return out;
        }
    }
    while (remaining > 0 && !ended_) {
        auto item = co_await r_->next();
        if (!item) {
            // Remembered so that later calls do not ask a finished stream again.
            ended_ = true;
            break;
        }
        if (!*item) co_return std::unexpected(std::move(item->error()));
        Bytes b = std::move(**item);
        if (b.empty()) continue;  // an empty buffer is no end of the stream
        if (b.size() <= remaining) {
            remaining -= b.size();
            out.append(std::move(b));
        } else {
            out.append(b.slice(0, remaining));
            extra_ = b.slice_from(remaining);
            remaining = 0;
        }
    }
    co_return out;
}

}  // namespace zelto::s3
