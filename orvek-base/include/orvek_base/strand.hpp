#pragma once
// Strands for spawned tasks that can be cancelled from another thread. Cancellation signals
// and slots are not safe for concurrent use: a cancellation emitted on a loop of several
// threads could run while the task is inside an operation on another thread. A task spawned
// on a strand of its own, and cancelled by a handler posted to that strand, never meets its
// cancellation half-way.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

namespace orvek_base {

// A new strand over `ex`, or over the executor under it when `ex` is a strand itself, so that
// a task spawned from a task on a strand does not queue behind it.
inline boost::asio::any_io_executor task_strand(const boost::asio::any_io_executor& ex) {
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;
    if (const auto* s = ex.target<Strand>()) return boost::asio::make_strand(s->get_inner_executor());
    return boost::asio::make_strand(ex);
}

}  // namespace orvek_base
