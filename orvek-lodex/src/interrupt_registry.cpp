#include "interrupt_registry.hpp"

#include <algorithm>
#include <vector>

namespace lodex {

std::stop_token InterruptRegistry::token(std::uint64_t unique) {
    std::lock_guard lk(mu_);
    auto [it, inserted] = live_.try_emplace(unique);
    if (inserted) {
        if (auto e = std::find(early_.begin(), early_.end(), unique); e != early_.end()) {
            early_.erase(e);
            // No callback is registered yet: stopping under the lock runs nothing.
            it->second.request_stop();
        }
        update_any_locked();
    }
    return it->second.get_token();
}

void InterruptRegistry::interrupt(std::uint64_t unique) {
    std::stop_source source(std::nostopstate);
    {
        std::lock_guard lk(mu_);
        if (auto it = live_.find(unique); it != live_.end()) {
            source = it->second;
        } else if (std::find(early_.begin(), early_.end(), unique) == early_.end()) {
            if (early_.size() >= kMaxEarly) early_.pop_front();
            early_.push_back(unique);
            update_any_locked();
        }
    }
    if (source.stop_possible()) source.request_stop();
}

void InterruptRegistry::finish(std::uint64_t unique) noexcept {
    if (!any_.load(std::memory_order_relaxed)) return;
    std::lock_guard lk(mu_);
    live_.erase(unique);
    if (auto e = std::find(early_.begin(), early_.end(), unique); e != early_.end()) early_.erase(e);
    update_any_locked();
}

void InterruptRegistry::interrupt_all() {
    std::vector<std::stop_source> sources;
    {
        std::lock_guard lk(mu_);
        for (auto& [unique, source] : live_) sources.push_back(source);
        early_.clear();
    }
    for (auto& s : sources) s.request_stop();
}

}  // namespace lodex
