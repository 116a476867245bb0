#include "orvek_client/zelto_client/runtime.hpp"

#include <algorithm>
#include <optional>
#include <thread>

namespace orvek_client::zelto_client::runtime {

// Holds the group until the last handle goes, then stops it: the workers are told to stop and
// tasks that have not finished are dropped there and then, so that nothing they hold (pooled
// connections of other run times among it) outlives the client.
struct EventLoopGroup::RuntimeHolder {
    std::optional<orvek_base::EventLoopGroup> rt;

    explicit RuntimeHolder(orvek_base::EventLoopGroup g) : rt(std::move(g)) {}
    ~RuntimeHolder() {
        // A worker of the group itself cannot join itself; the base group detaches it.
        if (rt) rt->shutdown();
    }
};

EventLoopGroup EventLoopGroup::make() {
    // Every task posted to a loop with many threads wakes one of them; past a few threads the
    // wake-ups cost more than the threads add (half the cores, at most four, serve > 1 GB/s).
    std::size_t n = std::thread::hardware_concurrency() / 2;
    n = std::clamp<std::size_t>(n, 1, 4);
    return EventLoopGroup(std::make_shared<RuntimeHolder>(orvek_base::EventLoopGroup("orvek-s3", n, 4)));
}

boost::asio::any_io_executor EventLoopGroup::handle() const { return holder_->rt->executor(); }

boost::asio::thread_pool::executor_type EventLoopGroup::blocking_executor() const {
    return holder_->rt->blocking_executor();
}

void EventLoopGroup::spawn_detached(boost::asio::awaitable<void> task) const { (void)holder_->rt->spawn(std::move(task)); }

std::expected<void, orvek_base::SpawnError> EventLoopGroup::spawn_obj(boost::asio::awaitable<void> task) const {
    return holder_->rt->spawn(std::move(task));
}

const orvek_base::EventLoopGroup& EventLoopGroup::base_group() const { return *holder_->rt; }

orvek_base::Runtime EventLoopGroup::as_runtime() const { return orvek_base::Runtime::from_group(*holder_->rt); }

}  // namespace orvek_client::zelto_client::runtime
