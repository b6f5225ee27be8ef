// The timed tests' real-time priority reaches the one thread they measure:
// neither the process's other threads nor those started meanwhile run at
// it, so a test takes no more of a busy machine than that thread.
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/support/realtime.h"

namespace pellium::testing {
namespace {

bool real_time(int policy) { return policy == SCHED_FIFO || policy == SCHED_RR; }

// A thread that tells its id and waits until it is let go.
class Waiting {
 public:
  Waiting()
      : t_([this] {
          std::unique_lock lock(mu_);
          tid_ = ::gettid();
          cv_.notify_all();
          cv_.wait(lock, [&] { return go_; });
        }) {}
  ~Waiting() {
    {
      std::lock_guard lock(mu_);
      go_ = true;
      cv_.notify_all();
    }
    t_.join();
  }
  pid_t tid() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return tid_ != 0; });
    return tid_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  pid_t tid_ = 0;
  bool go_ = false;
  std::thread t_;
};

TEST(RealTimeThread, RaisesOnlyTheThreadThatMadeIt) {
  const int before = policy_of(0);
  ASSERT_FALSE(real_time(before)) << "the test already runs at real-time priority";
  Waiting earlier;
  const pid_t earlier_tid = earlier.tid();
  {
    const RealTimeThread served;
    Waiting later;
    const pid_t later_tid = later.tid();
    EXPECT_EQ(real_time(policy_of(0)), served.granted());
    EXPECT_FALSE(real_time(policy_of(earlier_tid))) << "a thread that was there before";
    EXPECT_FALSE(real_time(policy_of(later_tid))) << "a thread started meanwhile";
    if (!served.granted()) std::printf("no real-time priority granted here: only the rest was checked\n");
  }
  EXPECT_EQ(policy_of(0), before) << "the policy is put back";
}

}  // namespace
}  // namespace pellium::testing
