#pragma once
// The started streams of a capture module, held without being owned, so that
// the module's exit handler can stop those that still exist when the program
// ends normally.

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

namespace pellium::proccap {

template <class Stream>
class LiveStreams {
 public:
  // Notes a started stream once; streams that no longer exist are forgotten.
  void add(const std::shared_ptr<Stream>& s) {
    std::lock_guard lock(mu_);
    std::erase_if(streams_, [](const auto& w) { return w.expired(); });
    for (const auto& w : streams_)
      if (w.lock() == s) return;
    streams_.push_back(s);
  }

  // Stops every stream that still exists, ignoring failures; the lock is not
  // held while they stop.
  void stop_all() {
    std::vector<std::shared_ptr<Stream>> snapshot;
    {
      std::lock_guard lock(mu_);
      for (const auto& w : streams_)
        if (auto s = w.lock()) snapshot.push_back(std::move(s));
    }
    for (const auto& s : snapshot) {
      try {
        s->stop();
      } catch (...) {
      }
    }
  }

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<Stream>> streams_;
};

}  // namespace pellium::proccap
