#include "tests/support/realtime.h"

#include <sched.h>
#include <unistd.h>

namespace pellium::testing {

int policy_of(pid_t tid) {
  const int p = ::sched_getscheduler(tid);
  return p < 0 ? -1 : (p & ~SCHED_RESET_ON_FORK);
}

RealTimeThread::RealTimeThread() : tid_(::gettid()) {
  const int policy = ::sched_getscheduler(0);
  sched_param was{};
  if (policy < 0 || ::sched_getparam(0, &was) != 0) return;
  policy_ = policy;
  priority_ = was.sched_priority;
  const int plain = policy & ~SCHED_RESET_ON_FORK;
  if (plain == SCHED_FIFO || plain == SCHED_RR) {
    already_ = true;
    return;
  }
  sched_param fifo{};
  fifo.sched_priority = ::sched_get_priority_min(SCHED_FIFO);
  // Reset on fork: threads and children started from here begin at the
  // ordinary policy instead of inheriting this one.
  raised_ = ::sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &fifo) == 0;
}

RealTimeThread::~RealTimeThread() {
  if (!raised_ || ::gettid() != tid_) return;
  sched_param back{};
  back.sched_priority = priority_;
  (void)::sched_setscheduler(0, policy_, &back);
}

}  // namespace pellium::testing
