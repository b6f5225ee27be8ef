#pragma once
// What the recorder's tests share: a temporary folder, and stand-ins for a
// view, the frame writer and the frame capture that need no GL and no FFmpeg.

#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "pellium/record/live.h"
#include "pellium/render/view.h"
#include "tests/record/temp_dir.h"

namespace pellium::record {

inline void touch(const std::string& p, const std::string& bytes = "x") { std::ofstream(p) << bytes; }
inline bool exists(const std::string& p) { return std::filesystem::exists(p); }

class FakeView : public View {
 public:
  RingGL* gl() const override { return nullptr; }
  double max_fps() const override { return 60; }
  QWidget* widget(QWidget* = nullptr) override { return nullptr; }
  QWindow* window() override { return nullptr; }
  double devicePixelRatioF() const override { return dpr; }
  void update() override {}
  int width() const override { return w; }
  int height() const override { return h; }
  void makeCurrent() override { ++made_current; }
  void doneCurrent() override { ++done_current; }
  GLuint defaultFramebufferObject() const override { return 7; }
  // One frame shown: the hook the recorder set, if any.
  void frame() {
    if (after_frame) after_frame(*this, FrameValues{});
  }
  int w = 640, h = 360;
  double dpr = 1.0;
  int made_current = 0, done_current = 0;
};

// The writer as the recorder sees it: puts are kept (tag byte, repeat),
// `written` is what the test says FFmpeg took. Its calls may come from the
// recording's drawing thread: they hold the state's lock; the test reads
// the state once that thread has ended, or under the lock.
class FakeSink : public FrameSink {
 public:
  struct State {
    SinkSpec want;
    bool refuse = false;           // a full queue
    bool written_follows = true;   // FFmpeg takes every frame at once
    long long written = 0;
    std::optional<std::string> error;
    std::optional<std::string> close_error;
    std::vector<std::pair<int, int>> puts;  // (tag, repeat)
    int blocking_puts = 0;
    bool closed = false;
    std::function<void()> on_close;  // e.g. writes the video file
    int room_asked = 0;              // calls of room()
    std::function<void()> taken;     // what on_taken was given
    std::optional<double> playable;  // the seconds of its file that play
    mutable std::mutex m;
  };
  explicit FakeSink(std::shared_ptr<State> s) : s_(std::move(s)) {}
  bool put(Frame buf, int repeat, bool) override {
    std::lock_guard lock(s_->m);
    if (s_->refuse || s_->error) return false;
    s_->puts.emplace_back(buf.empty() ? -1 : buf[0], repeat);
    if (s_->written_follows) s_->written += repeat;
    return true;
  }
  bool put_within(Frame buf, int repeat, double) override {
    {
      std::lock_guard lock(s_->m);
      ++s_->blocking_puts;
    }
    return put(std::move(buf), repeat, true);
  }
  bool room() const override {
    std::lock_guard lock(s_->m);
    ++s_->room_asked;
    return !s_->refuse;
  }
  void on_taken(std::function<void()> fn) override { s_->taken = std::move(fn); }
  long long written() const override {
    std::lock_guard lock(s_->m);
    return s_->written;
  }
  std::optional<std::string> error() const override {
    std::lock_guard lock(s_->m);
    return s_->error;
  }
  void close() override {
    s_->closed = true;
    if (s_->on_close) s_->on_close();
    if (s_->close_error) throw RecordError(*s_->close_error);
  }
  void abort() noexcept override {}
  std::string encoder() const override { return "libx264"; }
  void kill() noexcept override {}
  std::optional<double> playable_seconds() const override { return s_->playable; }

 private:
  std::shared_ptr<State> s_;
};

// The capture: each call gives back the picture started on the previous one
// (its tag as the picture's one byte).
class FakeGrab : public FrameGrab {
 public:
  struct State {
    bool fail = false;
    int made = 0, deleted = 0, flushed = 0;
    std::vector<Caption> captions;
  };
  explicit FakeGrab(std::shared_ptr<State> s) : s_(std::move(s)) { ++s_->made; }
  void set_caption(const Caption& cap) override { s_->captions.push_back(cap); }
  Captured capture(const std::function<void(int, int)>&, recorder::Tag tag) override {
    if (s_->fail) throw std::runtime_error("framebuffer status 0x8cdd");
    Captured prev = take();
    pending_ = tag;
    return prev;
  }
  Captured flush() override {
    ++s_->flushed;
    return take();
  }
  void del() override { ++s_->deleted; }

 private:
  Captured take() {
    if (!pending_) return std::nullopt;
    Captured c = std::make_pair(Frame{static_cast<std::uint8_t>(**pending_ & 0xff)}, *pending_);
    pending_.reset();
    return c;
  }
  std::shared_ptr<State> s_;
  std::optional<recorder::Tag> pending_;
};

}  // namespace pellium::record
