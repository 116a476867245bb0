#pragma once
// One page of the paged pool: a memory block cut into equal buffers, with a mask of the
// buffers in use (0: the page is empty and may be freed).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "memory/stats.hpp"

namespace orvek_fs::memory::pages {

inline constexpr std::size_t kBuffersPerPage = 16;

struct Layout {
    std::size_t size = 0;
    std::size_t align = 0;
};

class PageInner {
public:
    PageInner(std::shared_ptr<stats::SizePoolStats> stats, std::uint16_t reserved_bitmask);
    ~PageInner();
    PageInner(const PageInner&) = delete;
    PageInner& operator=(const PageInner&) = delete;

    std::uint16_t reserved_bitmask() const {
        std::lock_guard lk(mu_);
        return reserved_bitmask_;
    }
    void set_reserved_bitmask(std::uint16_t mask) {
        std::lock_guard lk(mu_);
        reserved_bitmask_ = mask;
    }
    const Layout& layout() const noexcept { return layout_; }

private:
    std::uint8_t* bytes_ = nullptr;
    std::uint8_t* last_buffer_ = nullptr;
    mutable std::mutex mu_;
    std::uint16_t reserved_bitmask_ = 0;
    Layout layout_;
    std::shared_ptr<stats::SizePoolStats> stats_;
};

// A handle on a shared page.
class Page {
public:
    explicit Page(std::shared_ptr<PageInner> inner) : inner_(std::move(inner)) {}
    PageInner& operator*() const noexcept { return *inner_; }
    PageInner* operator->() const noexcept { return inner_.get(); }

private:
    std::shared_ptr<PageInner> inner_;
};

}  // namespace orvek_fs::memory::pages
