#include "platform/thread/priority.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace pellium {

namespace {

// A modest real-time priority: above every normal thread, below the
// system's own interrupt and watchdog threads.
constexpr int AUDIO_FIFO_PRIORITY = 10;
// The nice value asked for when no real-time priority is granted.
constexpr int AUDIO_NICE = -11;

pid_t thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

std::atomic<double> g_switch_interval{0.005};

}  // namespace

std::unique_ptr<SavedPriority> raise_audio_priority() {
  auto saved = std::make_unique<SavedPriority>();
  const pthread_t self = ::pthread_self();
  sched_param param{};
  if (::pthread_getschedparam(self, &saved->policy, &param) != 0) return nullptr;
  if (saved->policy == SCHED_FIFO || saved->policy == SCHED_RR) return nullptr;  // already real-time
  saved->priority = param.sched_priority;

  sched_param fifo{};
  fifo.sched_priority = std::min(AUDIO_FIFO_PRIORITY, ::sched_get_priority_max(SCHED_FIFO));
  if (::pthread_setschedparam(self, SCHED_FIFO, &fifo) == 0) {
    saved->fifo = true;
    return saved;
  }
  // No real-time priority for us: a better nice value of this thread alone
  // (Linux keeps nice values per thread).
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(thread_id()));
  if (nice == -1 && errno != 0) return nullptr;
  if (nice <= AUDIO_NICE) return nullptr;
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(thread_id()), AUDIO_NICE) != 0) return nullptr;
  saved->nice = nice;
  return saved;
}

void restore_priority(std::unique_ptr<SavedPriority> saved) {
  if (!saved) return;
  if (saved->fifo) {
    sched_param param{};
    param.sched_priority = saved->priority;
    (void)::pthread_setschedparam(::pthread_self(), saved->policy, &param);
  } else {
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(thread_id()), saved->nice);
  }
}

double thread_switch_interval() { return g_switch_interval.load(); }

void set_thread_switch_interval(double seconds) { g_switch_interval.store(seconds); }

}  // namespace pellium
