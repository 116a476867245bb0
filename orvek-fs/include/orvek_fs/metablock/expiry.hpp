#pragma once
// The monotonic deadline after which cached attributes are stale.

#include <chrono>
#include <string>

#include "orvek_base/clock.hpp"

namespace orvek_fs::metablock::expiry {

using Duration = std::chrono::nanoseconds;

class Expiry {
public:
    explicit Expiry(orvek_base::MonoTime at) : at_(at) {}
    // Now plus `d` on the monotonic clock. Lifetimes never exceed a hundred years, so the sum
    // cannot overflow; if it would, that is a broken invariant and the process stops.
    static Expiry from_now(Duration d);

    // The clock has passed the point (a stat expiring exactly now is still fresh).
    bool is_expired() const { return orvek_base::mono_now() > at_; }
    // Time left; zero once passed.
    Duration remaining_ttl() const;
    orvek_base::MonoTime instant() const noexcept { return at_; }
    friend bool operator==(const Expiry&, const Expiry&) = default;

    std::string debug_string() const;

private:
    orvek_base::MonoTime at_;
};

}  // namespace orvek_fs::metablock::expiry

namespace orvek_fs::metablock {
using expiry::Expiry;
}
