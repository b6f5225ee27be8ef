#include "tests/support/realtime.h"

#include <dirent.h>
#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>

namespace pellium::testing {
namespace {

// Calls `each` with the id of every thread of this process.
void for_each_thread(const std::function<void(pid_t)>& each) {
  const std::unique_ptr<DIR, int (*)(DIR*)> tasks(::opendir("/proc/self/task"), &::closedir);
  if (!tasks) return;
  while (const dirent* e = ::readdir(tasks.get()))
    if (const auto tid = static_cast<pid_t>(std::atoi(e->d_name)); tid > 0) each(tid);
}

bool real_time(int policy) { return policy == SCHED_FIFO || policy == SCHED_RR; }

}  // namespace

RealTimeThreads::RealTimeThreads() {
  sched_param fifo{};
  fifo.sched_priority = ::sched_get_priority_min(SCHED_FIFO);
  for_each_thread([&](pid_t tid) {
    const int policy = ::sched_getscheduler(tid);
    sched_param was{};
    if (policy < 0 || ::sched_getparam(tid, &was) != 0) return;
    if (real_time(policy))
      kept_.push_back(tid);
    else if (::sched_setscheduler(tid, SCHED_FIFO, &fifo) == 0)
      raised_.push_back({tid, policy, was.sched_priority});
  });
}

RealTimeThreads::~RealTimeThreads() {
  if (raised_.empty()) return;
  // Threads started meanwhile inherited the priority: they go back to the
  // policy the first raised thread had.
  const Raised first = raised_.front();
  for_each_thread([&](pid_t tid) {
    if (std::find(kept_.begin(), kept_.end(), tid) != kept_.end()) return;
    const auto r = std::find_if(raised_.begin(), raised_.end(), [&](const Raised& x) { return x.tid == tid; });
    sched_param now{};
    if (r == raised_.end() && (::sched_getscheduler(tid) != SCHED_FIFO || ::sched_getparam(tid, &now) != 0 ||
                               now.sched_priority != ::sched_get_priority_min(SCHED_FIFO)))
      return;
    const Raised& back = r != raised_.end() ? *r : first;
    sched_param p{};
    p.sched_priority = back.priority;
    (void)::sched_setscheduler(tid, back.policy, &p);
  });
}

}  // namespace pellium::testing
