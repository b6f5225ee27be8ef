#pragma once
// For a test that times what a loop of the program does with real timers:
// while a RealTimeThread lives, the thread that made it (the one whose loop
// is timed) runs at the lowest real-time FIFO priority, so that other
// programs busy on every processor delay its wake-ups by no more than the
// system's own latency. Only that thread: threads it starts meanwhile do not
// inherit the priority, and the test's other threads keep theirs, so a test
// never takes the machine from the other programs beyond the one thread it
// measures. A loop whose work runs on helper threads keeps it on the raised
// one where it can (the HDR view tests have Mesa's software rasteriser draw
// on the drawing thread). Its policy is put back when it ends. Where the
// system grants no real-time priority (not root, no real-time limit)
// nothing changes: `granted` says which. Made and ended on the same thread.

#include <sys/types.h>

namespace pellium::testing {

class RealTimeThread {
 public:
  RealTimeThread();
  ~RealTimeThread();
  RealTimeThread(const RealTimeThread&) = delete;
  RealTimeThread& operator=(const RealTimeThread&) = delete;
  // Whether the thread runs at real-time priority now.
  bool granted() const { return raised_ || already_; }

 private:
  pid_t tid_ = 0;
  int policy_ = 0;  // as the system gave it, with its reset-on-fork flag
  int priority_ = 0;
  bool raised_ = false;
  bool already_ = false;  // real-time before: left alone
};

// The scheduling policy of thread `tid` without its reset-on-fork flag, or
// -1 when the system does not say.
int policy_of(pid_t tid);

}  // namespace pellium::testing
