#pragma once
// Waiting for the kernel to interrupt a request, from a coroutine.
//
// A filesystem operation learns that its request was interrupted (the calling process got a
// signal, or was killed, while it waited) through the request's std::stop_token, from
// `Request::interrupt_token()` or, after the handler has returned, from the reply object it
// kept (`reply.interrupt_token()`). See filesystem.hpp for the whole pattern. On a worker
// thread the token is used as any std::stop_token is:
//
//   std::condition_variable_any cv;  ...
//   if (!cv.wait(lock, token, [&] { return granted; })) return reply.error(EINTR);
//
// or with a std::stop_callback that answers the kept reply with EINTR. This header adds the
// coroutine side: `interrupted(token)` completes once the token is stopped, so that a wait on
// an Asio executor can race it, for example
//
//   using namespace boost::asio::experimental::awaitable_operators;
//   auto r = co_await (locks.acquire(range) || lodex::interrupted(reply.interrupt_token()));
//   if (r.index() == 1) co_return reply.error(EINTR);
//
// A request whose operation changes something answers EINTR only where nothing was done, or
// when its caller is dying: its death token (`death_token()` of the request or its reply) is
// stopped once the caller is seen dying, looked at when the INTERRUPT comes and every 100 ms
// after it until the request is answered.
//
// Thread safety: the token may be stopped on any thread (the one that reads the INTERRUPT);
// the coroutine resumes on its own executor.

#include <cstdint>
#include <stop_token>

#include <boost/asio/awaitable.hpp>

namespace lodex {

// Completes when `token` is stopped, at once when it already is; a token that can never stop
// (a request made outside a session) never completes. Honours the caller's terminal
// cancellation (the wait then ends with operation_aborted), so it can lose a race cleanly.
boost::asio::awaitable<void> interrupted(std::stop_token token);

// Whether thread `tid` (a request's pid) is dying: a fatal signal marks SIGKILL pending on
// every thread of its process (its status' SigPnd or ShdPnd) until the thread takes it; a
// thread that is gone, a zombie or exiting (PF_EXITING: closing its files on the way out)
// counts too. Such a caller never sees an answer, so nothing is gained by waiting for
// the operation it asked for. Thread 0 (no caller) is never dying. Reads /proc.
bool caller_dying(std::uint32_t tid);

}  // namespace lodex
