#pragma once
// The reads that may have filled the kernel's pages of a file with bytes older than a write on
// its way, and the ranges dropped once it landed: the model's "pages older than a write", at the
// top of fs/inode_copy.hpp. A file's reads are noted from its first open that can write (no
// write comes before) until its last such open is released; a write's landing hands out the
// page-aligned parts of its range the reads noted cover. The notes are forgotten once no write
// is in flight: a write that lands before an earlier one still leaves the earlier one what was
// read since it started. A file keeps at most kMaxRanges disjoint ranges; beyond that, one
// around them all (more is dropped, never less).
//
// Thread safety: every member may be called from any thread.

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvek_fs::fuse {

class PageFills {
public:
    // A byte range [first, second).
    using Range = std::pair<std::uint64_t, std::uint64_t>;
    // Disjoint reads a file keeps noted; beyond that they are kept as one range around them all.
    static constexpr std::size_t kMaxRanges = 256;

    explicit PageFills(std::uint64_t page_size);

    // Open `fh` of inode `ino` can write, until it is released.
    void opened_for_writing(std::uint64_t fh, std::uint64_t ino);
    void released(std::uint64_t fh);
    // A read of [offset, offset + size) of `ino` was received.
    void read_received(std::uint64_t ino, std::uint64_t offset, std::uint64_t size);
    // A write of `ino` is sent; its landing follows (write_landed, also when it failed).
    void write_started(std::uint64_t ino);
    // Write [offset, offset + len) of `ino` landed: the page-aligned ranges to drop before it is
    // answered, in order. Once no write of the file is in flight the reads noted so far are
    // forgotten: they were all received before the answers, so before any later write was sent.
    std::vector<Range> write_landed(std::uint64_t ino, std::uint64_t offset, std::uint64_t len);

private:
    struct File {
        std::uint32_t writable_opens = 0;
        std::uint32_t writes_in_flight = 0;
        std::vector<Range> reads;  // sorted, disjoint
    };

    const std::uint64_t page_;
    std::mutex mu_;
    std::unordered_map<std::uint64_t, File> files_;
    std::unordered_map<std::uint64_t, std::uint64_t> writable_;  // fh → ino
};

}  // namespace orvek_fs::fuse
