#pragma once
// The program's one monotonic clock, in seconds from an arbitrary origin.
// Everything that keeps time rules (tempo rows, quiet checks, pacing) reads
// it through a Clock so that tests can drive time without sleeping.

#include <functional>

namespace pellium {

// Seconds on the monotonic clock (std::chrono::steady_clock).
double monotonic_seconds();

// A source of monotonic seconds; default-constructed users take
// monotonic_seconds.
using Clock = std::function<double()>;

}  // namespace pellium
