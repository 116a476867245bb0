#pragma once
// An unbounded multi-producer, single-consumer channel between plain threads. The receiver
// sees the channel closed once every sender is gone.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace lodex::runner {

template <typename T>
class Mpsc {
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<T> queue;
        std::size_t senders = 0;
    };

public:
    class Sender {
    public:
        Sender() = default;
        explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) { add(); }
        Sender(const Sender& o) : s_(o.s_) { add(); }
        Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
        Sender& operator=(Sender o) noexcept {
            std::swap(s_, o.s_);
            return *this;
        }
        ~Sender() { reset(); }

        // False when the receiver is gone.
        bool send(T value) const {
            if (!s_) return false;
            {
                std::lock_guard lk(s_->mu);
                s_->queue.push_back(std::move(value));
            }
            s_->cv.notify_one();
            return true;
        }
        void reset() {
            if (!s_) return;
            {
                std::lock_guard lk(s_->mu);
                --s_->senders;
            }
            s_->cv.notify_all();
            s_.reset();
        }

    private:
        void add() {
            if (!s_) return;
            std::lock_guard lk(s_->mu);
            ++s_->senders;
        }
        std::shared_ptr<State> s_;
    };

    class Receiver {
    public:
        explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
        // The next value, or none once the queue is empty and every sender is gone.
        std::optional<T> recv() {
            std::unique_lock lk(s_->mu);
            s_->cv.wait(lk, [&] { return !s_->queue.empty() || s_->senders == 0; });
            if (s_->queue.empty()) return std::nullopt;
            T v = std::move(s_->queue.front());
            s_->queue.pop_front();
            return v;
        }

    private:
        std::shared_ptr<State> s_;
    };

    static std::pair<Sender, Receiver> make() {
        auto s = std::make_shared<State>();
        return {Sender(s), Receiver(s)};
    }
};

}  // namespace lodex::runner
