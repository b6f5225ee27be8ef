/*
 * Lets a test drive a usage tracker through hooks in place of real time, ids, file operations and
 * system facts. The environment builds hooks that share their state by shared_ptr, so a tracker's
 * threads and the test see the same clocks, counters and file object. A test adjusts that state,
 * makes a tracker, and reads the results from the report or the profile folder. Teardown waits for
 * the recorded threads to end before it lets the trackers go and the folder is removed.
 */
#pragma once
// A usage tracker in a temporary profile folder with clocks the test turns,
// ids it chooses, file calls it can refuse or hold, and facts that come at
// once.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "pellium/usage/tracker.h"

namespace pellium::usage::testing {

// A file that cannot be opened reads as an empty string, the same as an empty file.
inline std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_all(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline double wall_now() { return wall_seconds(); }

inline bool exists(const std::string& path) { return std::filesystem::exists(path); }

// Waits up to `limit` seconds for `cond` (long enough for a loaded sanitizer run).
template <typename F>
bool eventually(F cond, double limit = 20.0) {
  // Steady time is used, so a change of the system clock cannot cut the wait short or stretch it.
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// File calls a test can refuse, keep or hold.
class TestFiles : public FileOps {
 public:
  // A refused path returns ENOSPC before the hold is considered. `hold` is called without the
  // mutex, so set it before another thread can write. A held write sleeps until release() and only
  // then touches the disk.
  int write_file(const std::string& path, const std::string& text) override {
    {
      std::lock_guard<std::mutex> g(mu);
      if (fail_write.count(path)) return ENOSPC;
    }
    if (hold && hold(path)) {
      std::unique_lock<std::mutex> g(mu);
      held = true;
      cv.notify_all();
      cv.wait(g, [&] { return released; });
    }
    return FileOps::write_file(path, text);
  }
  int replace(const std::string& from, const std::string& to) override {
    {
      std::lock_guard<std::mutex> g(mu);
      // Counts down: with refuse_replace at 2, the first two calls return EACCES, `refused`
      // reaches 2, and the third call renames the file.
      if (refuse_replace > 0) {
        --refuse_replace;
        ++refused;
        return EACCES;
      }
    }
    return FileOps::replace(from, to);
  }
  int unlink(const std::string& path) override {
    {
      std::lock_guard<std::mutex> g(mu);
      if (keep.count(path)) return EACCES;
    }
    return FileOps::unlink(path);
  }
  // Records the requested delay and returns at once, so a test can check the delays without
  // sitting through them.
  void wait(double s) override {
    std::lock_guard<std::mutex> g(mu);
    waits.push_back(s);
  }
  void fail(const std::string& path) {
    std::lock_guard<std::mutex> g(mu);
    fail_write.insert(path);
  }
  void keep_file(const std::string& path) {
    std::lock_guard<std::mutex> g(mu);
    keep.insert(path);
  }
  // `released` is not reset here, so later writes that match `hold` pass straight through.
  void release() {
    std::lock_guard<std::mutex> g(mu);
    released = true;
    cv.notify_all();
  }
  // True once a write has reached the hold, false after five seconds without one. Call it before
  // inspecting the state in the middle of a write.
  bool wait_held() {
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_until(g, std::chrono::system_clock::now() + std::chrono::seconds(5), [&] { return held; });
  }

  // Guards the sets, counters, waits and flags below, but not `hold`. Lock it to read them while a
  // tracker's threads may still be running.
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> fail_write, keep;
  int refuse_replace = 0, refused = 0;
  std::vector<double> waits;
  std::function<bool(const std::string&)> hold;
  bool held = false, released = false;
};

struct Env {
  QTemporaryDir dir;
  // Uses `dir`, so it must be declared after it. The profile folder itself is not created here; a
  // test that needs it beforehand creates it.
  std::string folder = (dir.path() + "/Orvane/profile").toStdString();
  // The clocks stand still until a test stores a new value: 1000 seconds monotonic and 1.8e9
  // seconds wall time at the start.
  std::shared_ptr<std::atomic<double>> mono = std::make_shared<std::atomic<double>>(1000.0);
  std::shared_ptr<std::atomic<double>> wall = std::make_shared<std::atomic<double>>(1.8e9);
  std::shared_ptr<std::atomic<int>> ids = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<TestFiles> files = std::make_shared<TestFiles>();
  std::shared_ptr<std::mutex> threads_mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> threads = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::size_t> ended = std::make_shared<std::size_t>(0);
  std::vector<std::shared_ptr<Tracker>> made;

  // The lambdas capture the shared pointers, not the Env, so they stay valid for a thread that
  // outlives it.
  Hooks hooks() const {
    Hooks h;
    h.mono = [m = mono] { return m->load(); };
    h.wall = [w = wall] { return w->load(); };
    h.uuid = [n = ids] {
      char buf[40];
      // Ids are predictable: the counter is raised first, so the first is 31 zeros and a 1, and
      // the tenth ends in "a". With the final zero they take 33 of the 40 bytes.
      std::snprintf(buf, sizeof buf, "%032x", ++*n);
      return std::string(buf);
    };
    h.files = files;
    h.system = [] {
      SystemFacts f;
      f.os = Json(Json::Object{{"name", "Debian GNU/Linux"}, {"version", "6.1.0"}, {"release", "12"}});
      return f;
    };
    h.monitors = [] { return std::vector<Json>{}; };
    h.on_thread = [mu = threads_mu, t = threads](const char* name) {
      std::lock_guard<std::mutex> g(*mu);
      t->push_back(name);
    };
    h.on_thread_end = [mu = threads_mu, e = ended] {
      std::lock_guard<std::mutex> g(*mu);
      ++*e;
    };
    return h;
  }
  TrackerArgs args(std::optional<bool> send = false) const {
    TrackerArgs a;
    a.version = "3.2.0";
    a.send = send;
    a.hooks = hooks();
    return a;
  }
  // The test keeps the last hold of each tracker made here.
  std::shared_ptr<Tracker> make_with(TrackerArgs a) {
    auto t = std::make_shared<Tracker>(folder, std::move(a));
    made.push_back(t);
    return t;
  }
  std::shared_ptr<Tracker> make(std::optional<bool> send = false) { return make_with(args(send)); }
  ~Env() {
    // Ends as soon as as many threads have ended as were recorded, or after ten seconds. This runs
    // before the members are destroyed, so `dir` is still there for a thread's last writes.
    eventually([&] {
      std::lock_guard<std::mutex> g(*threads_mu);
      return *ended == threads->size();
    }, 10.0);
    made.clear();
  }
  std::shared_ptr<Tracker> started(std::optional<bool> send = false) {
    auto t = make(send);
    t->start();
    return t;
  }
  std::vector<std::string> thread_names() const {
    std::lock_guard<std::mutex> g(*threads_mu);
    return *threads;
  }
  std::string file(const std::string& name) const { return folder + "/" + name; }
};

// The report as it stands, taken under the tracker's lock.
inline Json report_of(Tracker& t) {
  // _report() needs the lock held. The mutex is recursive, so a caller that already holds it may
  // call this too.
  std::lock_guard<std::recursive_mutex> lk(t._lock);
  return t._report();
}

inline Json actions_of(Tracker& t) { return report_of(t).at("actions"); }

}  // namespace pellium::usage::testing
