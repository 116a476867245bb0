#include "memory/pages.hpp"

#include <new>

namespace orvek_fs::memory::pages {

namespace {
// Buffers start on page boundaries so that they can be handed to direct I/O.
constexpr std::size_t kAlignment = 4096;
}  // namespace

PageInner::PageInner(std::shared_ptr<stats::SizePoolStats> stats, std::uint16_t reserved_bitmask)
    : reserved_bitmask_(reserved_bitmask), stats_(std::move(stats)) {
    layout_ = Layout{stats_->buffer_size * kBuffersPerPage, kAlignment};
    bytes_ = static_cast<std::uint8_t*>(::operator new(layout_.size, std::align_val_t(layout_.align)));
    last_buffer_ = bytes_ + stats_->buffer_size * (kBuffersPerPage - 1);
}

PageInner::~PageInner() { ::operator delete(bytes_, std::align_val_t(layout_.align)); }

}  // namespace orvek_fs::memory::pages
