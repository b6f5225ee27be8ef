// The live recording's drawing thread and its GL place.
#include "pellium/record/draw_thread.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>

namespace pellium::record {

namespace {

std::string reason(const std::exception& e) {
  const std::string what = e.what();
  return what.empty() ? std::string("unknown failure") : what;
}

}  // namespace

DrawThread::DrawThread(std::unique_ptr<DrawPlace> place, std::size_t depth,
                       std::function<void(const std::string&)> failed)
    : place_(std::move(place)), depth_(depth), failed_(std::move(failed)) {
  // Started in the constructor's body, when every member run() uses is already initialised.
  thread_ = std::thread([this] { run(); });
}

DrawThread::~DrawThread() { stop(); }

bool DrawThread::offer(Job job, double wait_s) {
  {
    std::unique_lock lock(mu_);
    const auto limit = std::chrono::duration<double>(std::max(0.0, wait_s));
    // The running job counts against depth_ too: with depth 2, one running and one waiting leave
    // no room. A stop or a failure also ends the wait, so the caller isn't held for the full time.
    room_.wait_for(lock, limit, [&] { return stopping_ || broken_ || jobs_.size() + (busy_ ? 1 : 0) < depth_; });
    if (stopping_ || broken_ || jobs_.size() + (busy_ ? 1 : 0) >= depth_) return false;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

std::size_t DrawThread::queued() const {
  std::lock_guard lock(mu_);
  return jobs_.size() + (busy_ ? 1 : 0);
}

bool DrawThread::wait_open(double wait_s, std::string& why) {
  std::unique_lock lock(mu_);
  const auto limit = std::chrono::duration<double>(std::max(0.0, wait_s));
  // open_ leaves 0 once and never returns to it, so calls made after the attempt return at once.
  room_.wait_for(lock, limit, [&] { return open_ != 0; });
  if (open_ == 0) why = "its context did not open in time";
  if (open_ < 0) why = open_why_;
  return open_ > 0;
}

void DrawThread::stop(Job last) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    last_ = std::move(last);
  }
  wake_.notify_one();
  room_.notify_all();
  // Must not be reached from a job, since a thread cannot join itself. The join also guarantees
  // that nothing uses place_ when it is reset.
  if (thread_.joinable()) thread_.join();
  // Only now, with the context closed on its own thread, the surface.
  place_.reset();
}

void DrawThread::run() {
  auto fail = [&](const std::string& why) {
    {
      std::lock_guard lock(mu_);
      broken_ = true;
      // Queued jobs are discarded, and broken_, set under the same lock, keeps offer() from adding
      // more.
      jobs_.clear();
    }
    room_.notify_all();
    try {
      // Called without mu_ held, so the callback may use queued() or offer(); an exception from it
      // would otherwise end the program.
      if (failed_) failed_(why);
    } catch (...) {
    }
  };
  bool opened = false;
  std::string why;
  try {
    place_->open();
    opened = true;
  } catch (const std::exception& e) {
    why = reason(e);
  } catch (...) {
    why = "unknown failure";
  }
  {
    std::lock_guard lock(mu_);
    open_ = opened ? 1 : -1;
    open_why_ = why;
  }
  room_.notify_all();
  if (!opened) fail(why);
  for (;;) {
    // Declared inside the loop so that whatever the job captured is released on this thread before
    // its place in the queue is freed.
    Job job;
    bool final = false;
    {
      std::unique_lock lock(mu_);
      // Notifying before busy_ is cleared is sound because mu_ is held: a woken caller can test
      // for room only after the wait below releases it.
      if (busy_) room_.notify_all();
      busy_ = false;
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      // An empty queue here means a stop was asked for, since the wait ends for nothing else. Jobs
      // still queued at the stop are therefore taken first, one per pass, and last_ follows them.
      if (jobs_.empty()) {
        job = std::move(last_);
        last_ = nullptr;
        final = true;
      } else {
        job = std::move(jobs_.front());
        jobs_.pop_front();
        busy_ = true;
      }
    }
    // After a job has failed, the loop still waits for the stop and runs the last job, because the
    // place remains open; if it never opened, the last job is skipped.
    if (job && opened) {
      try {
        job(*place_);
      } catch (const std::exception& e) {
        fail(reason(e));
      } catch (...) {
        fail("unknown failure");
      }
    }
    if (final) break;
  }
  if (opened) place_->close();
}

}  // namespace pellium::record
