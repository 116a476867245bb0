#include "orvek_client/zelto_client/client_runtime.hpp"

#include <algorithm>
#include <optional>
#include <thread>

namespace orvek_client::zelto_client {

// Holds the group until the last handle goes, then stops it: the workers are told to stop and
// tasks that have not finished are dropped there and then, so that nothing they hold (pooled
// connections of other run times among it) outlives the client.
struct ClientRuntime::Holder {
    std::optional<orvek_base::EventLoopGroup> rt;

    explicit Holder(orvek_base::EventLoopGroup g) : rt(std::move(g)) {}
    ~Holder() {
        // A worker of the group itself cannot join itself; the base group detaches it.
        if (rt) rt->shutdown();
    }
};

ClientRuntime ClientRuntime::make() {
    // Every task posted to a loop with many threads wakes one of them; past a few threads the
    // wake-ups cost more than the threads add (half the cores, at most four, serve > 1 GB/s).
    std::size_t n = std::thread::hardware_concurrency() / 2;
    n = std::clamp<std::size_t>(n, 1, 4);
    return ClientRuntime(std::make_shared<Holder>(orvek_base::EventLoopGroup("orvek-s3", n, 4)));
}

boost::asio::any_io_executor ClientRuntime::handle() const { return holder_->rt->executor(); }

boost::asio::thread_pool::executor_type ClientRuntime::blocking_executor() const {
    return holder_->rt->blocking_executor();
}

void ClientRuntime::spawn_detached(boost::asio::awaitable<void> task) const { (void)holder_->rt->spawn(std::move(task)); }

const orvek_base::EventLoopGroup& ClientRuntime::group() const { return *holder_->rt; }

}  // namespace orvek_client::zelto_client
