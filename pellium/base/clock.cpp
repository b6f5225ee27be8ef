/*
 * Converts the steady clock's reading to fractional seconds; wall-clock changes don't move it.
 */
#include "pellium/base/clock.h"

#include <chrono>

namespace pellium {

double monotonic_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace pellium
