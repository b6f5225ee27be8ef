#pragma once
// The live recording's own drawing thread: the recording's second draw of
// each view frame, its conversion and read-back run there, in the order the
// view drew the frames, with a GL context of its own current on it
// (egl_place.h), so the view's frame loop never waits for them.
//
// Threads: the DrawThread is made, given jobs and stopped on the GUI thread;
// its jobs, and its place's open and close, run on its own thread. The
// queue between them (`mu_`, beside it) holds at most `depth` jobs: a job
// offered to a full queue waits for room (the window is held back rather
// than a frame lost), at most a given time; a job still without room then is
// refused, never dropped unseen, and the caller counts it as it counts a
// frame the writer refuses.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace pellium {
class RingGL;
}

namespace pellium::record {

// Where the record draws run: made on the GUI thread (where a window system
// surface has to be made), opened on the drawing thread before its first
// job and closed there after its last; deleted on the GUI thread after the
// drawing thread has ended.
class DrawPlace {
 public:
  virtual ~DrawPlace() = default;
  // Makes the place's context current on the calling thread; raises
  // std::runtime_error when it cannot.
  virtual void open() = 0;
  // Deletes what open made, in its context, which is left current on no
  // thread. Never raises.
  virtual void close() noexcept = 0;
  // The ring drawing of the place's own context (null for stand-ins).
  virtual RingGL* gl() = 0;
};

class DrawThread {
 public:
  using Job = std::function<void(DrawPlace&)>;
  // Starts the thread, which opens the place. A place that cannot open is
  // told by `failed` (on the drawing thread); the jobs given after it are
  // then refused.
  DrawThread(std::unique_ptr<DrawPlace> place, std::size_t depth, std::function<void(const std::string&)> failed);
  // Stops the thread as stop() does, without a last job.
  ~DrawThread();
  DrawThread(const DrawThread&) = delete;
  DrawThread& operator=(const DrawThread&) = delete;

  // Queues job behind the others, first waiting at most wait_s for room
  // while `depth` jobs wait or run; false (the job not taken) when there is
  // still no room then, or the thread cannot draw.
  bool offer(Job job, double wait_s);
  // Runs the queued jobs, then `last`, closes the place and ends the
  // thread; returns once it has ended. Later calls do nothing.
  void stop(Job last = {});

  // Jobs waiting or running now.
  std::size_t queued() const;

  // Waits at most wait_s for the place to open on the drawing thread: true
  // once it has; false when it could not (`why` then says why) or had not
  // yet by then (`why` says that).
  bool wait_open(double wait_s, std::string& why);

 private:
  void run();

  std::unique_ptr<DrawPlace> place_;
  const std::size_t depth_;
  std::function<void(const std::string&)> failed_;
  mutable std::mutex mu_;  // jobs_, last_, stopping_, busy_, broken_, open_, open_why_
  std::condition_variable wake_;  // a job, or the stop
  std::condition_variable room_;  // a job done, the thread broken, or the place opened or not
  std::deque<Job> jobs_;
  Job last_;
  bool stopping_ = false;
  bool busy_ = false;
  bool broken_ = false;
  int open_ = 0;          // 0 not yet tried, 1 open, -1 could not open
  std::string open_why_;  // why it could not
  std::thread thread_;
};

}  // namespace pellium::record
