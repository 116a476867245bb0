/*
 * Hands out stop tokens for requests, keyed by unique, and stops them on an INTERRUPT, a dying
 * caller or the end of the session. The tables are guarded by mu_; where callbacks may be
 * registered, the stop sources are copied under the lock and stopped after it is released, so a
 * callback may call back into the registry. One thread, started on first need, polls the callers
 * of interrupted requests.
 */
#include "interrupt_registry.hpp"

#include <pthread.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "lodex/interrupt.hpp"

namespace lodex {

InterruptRegistry::~InterruptRegistry() {
    {
        std::lock_guard lk(mu_);
        ending_ = true;
    }
    watch_cv_.notify_all();
    if (!watcher_.joinable()) return;
    // The watcher lets go of the last reference when a death it saw answered the last reply.
    if (watcher_.get_id() == std::this_thread::get_id()) watcher_.detach();
    else watcher_.join();
}

InterruptRegistry::Live& InterruptRegistry::enter_locked(std::uint64_t unique) {
    auto [it, inserted] = live_.try_emplace(unique);
    if (inserted) {
        if (auto e = std::find(early_.begin(), early_.end(), unique); e != early_.end()) {
            // The kept interrupt is used up here, so the new entry starts with its token already
            // stopped.
            early_.erase(e);
            // No callback is registered yet: stopping under the lock runs nothing.
            it->second.interrupted.request_stop();
        }
        update_any_locked();
    }
    return it->second;
}

std::stop_token InterruptRegistry::token(std::uint64_t unique) {
    std::lock_guard lk(mu_);
    return enter_locked(unique).interrupted.get_token();
}

std::stop_token InterruptRegistry::death_token(std::uint64_t unique, std::uint32_t pid) {
    std::lock_guard lk(mu_);
    auto& l = enter_locked(unique);
    if (!l.dying) {
        l.dying.emplace();
        // The first call fixes the pid; later calls for the same request return the same token and
        // ignore theirs.
        l.pid = pid;
        // The INTERRUPT may have come before this token was asked for, and no second one would
        // start the watch.
        if (l.interrupted.stop_requested()) watch_locked(l);
    }
    return l.dying->get_token();
}

void InterruptRegistry::watch_locked(Live& l) {
    if (l.watched || ending_) return;
    l.watched = true;
    // Set under mu_ and tested before the watcher waits, so a wake sent while it is between rounds
    // is not lost.
    fresh_ = true;
    if (!watcher_.joinable()) {
        // The thread keeps only a weak reference between rounds, so it ends once the registry's
        // last owner is gone. The registry must be owned by a shared_ptr, or the lock fails at
        // once and nothing is watched.
        watcher_ = std::thread([weak = weak_from_this()] {
            ::pthread_setname_np(::pthread_self(), "fuse-death-watch");
            for (;;) {
                auto self = weak.lock();
                if (!self || !self->watch_once()) return;
            }
        });
    } else {
        watch_cv_.notify_all();
    }
}

bool InterruptRegistry::watch_once() {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> callers;
    {
        std::unique_lock lk(mu_);
        // A request just watched is looked at at once: its INTERRUPT may be its caller's death.
        if (!fresh_) watch_cv_.wait_for(lk, kDeathPoll, [&] { return ending_ || fresh_; });
        if (ending_) return false;
        fresh_ = false;
        for (auto& [unique, l] : live_)
            if (l.watched) callers.emplace_back(unique, l.pid);
    }
    if (callers.empty()) return true;
    // The callers are looked up in /proc without the lock, so workers can enter and finish
    // requests meanwhile.
    std::vector<std::uint64_t> dying;
    for (const auto& [unique, pid] : callers)
        if (caller_dying(pid)) dying.push_back(unique);
    if (dying.empty()) return true;
    std::vector<std::stop_source> sources;
    {
        std::lock_guard lk(mu_);
        for (auto unique : dying) {
            auto it = live_.find(unique);
            // The request may have been answered during the lookup. A watched entry has a dying
            // source, since both callers of watch_locked make sure of it, so the dereference below
            // holds.
            if (it == live_.end() || !it->second.watched) continue;
            it->second.watched = false;
            sources.push_back(*it->second.dying);
        }
    }
    for (auto& s : sources) s.request_stop();
    return true;
}

void InterruptRegistry::interrupt(std::uint64_t unique) {
    // Starts without a stop state, so stop_possible stays false unless a live request is found.
    std::stop_source source(std::nostopstate);
    {
        std::lock_guard lk(mu_);
        if (auto it = live_.find(unique); it != live_.end()) {
            source = it->second.interrupted;
            if (it->second.dying) watch_locked(it->second);
        } else if (std::find(early_.begin(), early_.end(), unique) == early_.end()) {
            // At the limit of 256 the oldest kept interrupt gives way to the new one.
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
        for (auto& [unique, l] : live_) {
            sources.push_back(l.interrupted);
            if (l.dying) sources.push_back(*l.dying);
        }
        early_.clear();
    }
    for (auto& s : sources) s.request_stop();
}

}  // namespace lodex
