#pragma once
// The one path every answer takes to the kernel, from a reply object or from dispatch.

#include <cstdint>

#include "lodex/ll/reply.hpp"
#include "lodex/reply.hpp"

namespace lodex::reply {

// The kernel takes error numbers 1 to 511 and refuses any other answer.
inline constexpr int kMaxErrno = 511;
inline bool valid_errno(int err) noexcept { return err >= 1 && err <= kMaxErrno; }

// Writes the answer for request `unique`. An error number the kernel would refuse goes out as
// EIO (logged), and an answer the kernel refuses is answered once more with EIO, so that the
// caller is never left waiting. Returns 0, or the errno of the last write.
int deliver(ReplySender& sender, std::uint64_t unique, const ll::reply::Response& response);

}  // namespace lodex::reply
