#pragma once
// For a test that times what a loop of the program does with real timers:
// while a RealTimeThreads lives, every thread of the test process (and each
// thread started meanwhile, which inherits it) runs at the lowest real-time
// FIFO priority, so that other programs busy on every processor delay its
// wake-ups by no more than the system's own latency. The policies are put
// back when it ends. Where the system grants no real-time priority (not
// root, no real-time limit) nothing changes: `granted` says which.
// Made and ended on one thread; the system still keeps a share of each
// second for the other programs (its real-time throttling).

#include <sys/types.h>

#include <vector>

namespace pellium::testing {

class RealTimeThreads {
 public:
  RealTimeThreads();
  ~RealTimeThreads();
  RealTimeThreads(const RealTimeThreads&) = delete;
  RealTimeThreads& operator=(const RealTimeThreads&) = delete;
  bool granted() const { return !raised_.empty(); }

 private:
  struct Raised {
    pid_t tid;
    int policy;
    int priority;
  };
  std::vector<Raised> raised_;
  std::vector<pid_t> kept_;  // real-time already: left alone
};

}  // namespace pellium::testing
