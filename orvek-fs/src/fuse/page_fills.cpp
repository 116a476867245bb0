/*
 * Remembers which byte ranges of a file were read while it is open for writing, and tells a
 * finished write which whole pages overlap those reads. Opens and releases decide how long an
 * inode is tracked; reads add ranges, and write_started must come before the matching
 * write_landed. Ranges are half-open, and one mutex guards all the state.
 */
#include "fuse/page_fills.hpp"

#include <algorithm>

#include "orvek_base/numeric.hpp"

namespace orvek_fs::fuse {

namespace {

using orvek_base::sat_add;
using Range = PageFills::Range;

// Adds `r` to the sorted, disjoint ranges `set`, joining what it touches.
void add_range(std::vector<Range>& set, Range r) {
    // Finds the first range ending at or after r.first, so neighbours that merely touch are
    // joined: adding [10,20) to [0,10) and [20,30) gives [0,30).
    auto first = std::lower_bound(set.begin(), set.end(), r.first,
                                  [](const Range& a, std::uint64_t at) { return a.second < at; });
    auto last = first;
    while (last != set.end() && last->first <= r.second) {
        r.first = std::min(r.first, last->first);
        r.second = std::max(r.second, last->second);
        ++last;
    }
    first = set.erase(first, last);
    set.insert(first, r);
}

}  // namespace

// At least 1, since write_landed divides by it.
PageFills::PageFills(std::uint64_t page_size) : page_(std::max<std::uint64_t>(page_size, 1)) {}

void PageFills::opened_for_writing(std::uint64_t fh, std::uint64_t ino) {
    std::lock_guard lk(mu_);
    // A handle counts once, however often it is reported.
    if (!writable_.emplace(fh, ino).second) return;
    ++files_[ino].writable_opens;
}

void PageFills::released(std::uint64_t fh) {
    std::lock_guard lk(mu_);
    auto it = writable_.find(fh);
    if (it == writable_.end()) return;
    auto file = files_.find(it->second);
    writable_.erase(it);
    if (file != files_.end() && --file->second.writable_opens == 0) files_.erase(file);
}

void PageFills::read_received(std::uint64_t ino, std::uint64_t offset, std::uint64_t size) {
    if (size == 0) return;
    std::lock_guard lk(mu_);
    auto it = files_.find(ino);
    if (it == files_.end()) return;
    auto& reads = it->second.reads;
    add_range(reads, {offset, sat_add(offset, size)});
    // Too many ranges collapse into one that spans them all: it may cover bytes never read but
    // loses none.
    if (reads.size() > kMaxRanges) reads = {{reads.front().first, reads.back().second}};
}

void PageFills::write_started(std::uint64_t ino) {
    std::lock_guard lk(mu_);
    if (auto it = files_.find(ino); it != files_.end()) ++it->second.writes_in_flight;
}

std::vector<Range> PageFills::write_landed(std::uint64_t ino, std::uint64_t offset, std::uint64_t len) {
    std::vector<Range> reads;
    {
        std::lock_guard lk(mu_);
        auto it = files_.find(ino);
        if (it == files_.end()) return {};
        auto& file = it->second;
        if (file.writes_in_flight > 0) --file.writes_in_flight;
        // Other writes still under way need these reads too, so only the last one clears them.
        if (file.writes_in_flight == 0) reads.swap(file.reads);
        else reads = file.reads;
    }
    const std::uint64_t end = sat_add(offset, len);
    std::vector<Range> drop;
    for (const auto& [from, to] : reads) {
        const auto lo = std::max(from, offset);
        const auto hi = std::min(to, end);
        if (lo >= hi) continue;
        // Whole pages: the kernel keeps and drops them whole.
        const auto start = lo / page_ * page_;
        // With 4096-byte pages, an overlap of 5000 to 5100 becomes 4096 to 8192.
        const auto stop = hi % page_ == 0 ? hi : sat_add(hi / page_ * page_, page_);
        if (!drop.empty() && drop.back().second >= start) drop.back().second = std::max(drop.back().second, stop);
        else drop.emplace_back(start, stop);
    }
    return drop;
}

}  // namespace orvek_fs::fuse
