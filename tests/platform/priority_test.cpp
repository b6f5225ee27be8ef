// An audio thread's raised priority, and putting it back.
#include "platform/thread/priority.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

namespace pellium {
namespace {

struct Scheduling {
  int policy;
  int priority;
  int nice;
  bool operator==(const Scheduling&) const = default;
};

Scheduling now() {
  Scheduling s{};
  sched_param p{};
  pthread_getschedparam(pthread_self(), &s.policy, &p);
  s.priority = p.sched_priority;
  s.nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
  return s;
}

TEST(Priority, RaisedAsFarAsPermittedAndPutBack) {
  std::thread([] {
    const Scheduling before = now();
    auto saved = raise_audio_priority();
    const Scheduling raised = now();
    if (saved) {
      // Real-time where granted, else a better nice value of this thread.
      EXPECT_TRUE(raised.policy == SCHED_FIFO || raised.nice < before.nice);
    } else {
      EXPECT_EQ(raised, before);  // nothing permitted: nothing changed
    }
    restore_priority(std::move(saved));
    EXPECT_EQ(now(), before);
  }).join();
}

TEST(Priority, TheSwitchIntervalIsKept) {
  const double old = thread_switch_interval();
  set_thread_switch_interval(0.001);
  EXPECT_EQ(thread_switch_interval(), 0.001);
  set_thread_switch_interval(old);
  EXPECT_EQ(thread_switch_interval(), old);
}

}  // namespace
}  // namespace pellium
