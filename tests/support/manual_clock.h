#pragma once
// A clock that tests move by hand.

#include <atomic>

#include "pellium/base/clock.h"

namespace pellium::testing {

class ManualClock {
 public:
  explicit ManualClock(double start = 1000.0) : t_(start) {}
  double now() const { return t_.load(); }
  void set(double t) { t_.store(t); }
  void advance(double dt) { t_.store(t_.load() + dt); }
  // A Clock that reads this one; the ManualClock must outlive it.
  Clock clock() const {
    return [this] { return now(); };
  }

 private:
  std::atomic<double> t_;
};

}  // namespace pellium::testing
