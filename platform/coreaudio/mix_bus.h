#pragma once
// Sums the sound of several sources frame by frame, for a process capture
// that records the monitor streams of several programs at once. Used on the
// sound server's loop thread only, under the capture's lock.

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "pellium/base/clock.h"

namespace pellium::coreaudio {

// Each source has a queue of its own: what it writes is appended, and the
// mix reads every queue at one pace, frame after frame. No sound is placed
// by when it arrives, so that whatever the lumps, pauses and jitter of the
// server's delivery (PipeWire hands a monitor stream's sound on in lumps and
// sends a paused stream nothing), a source's frames go out whole and in
// order.
//
// Frames go out once every source that is waited for has them. A source is
// waited for while it has written within WAIT; one that has not (paused,
// frozen, gone) holds the others back no longer, and its part is silence
// until it writes again: its sound then goes on where the mix stands. A
// source that comes back can be behind sound the others hand on at once
// (all came at the end of a hold-up): while it holds less than they do, its
// first window puts silence before it, so that it does not hold them back
// for good. Time
// in which the bus heard from no source for more than STALL is left out of
// that wait: the thread feeding the bus may not have run (a busy machine),
// and then every source's sound comes at once, none of it late. When no
// source is waited for, everything written goes out.
//
// The mix follows its slowest source's sound card. A source on a faster
// card fills its queue slowly: once the least its queue held over a WINDOW
// is more than SLACK above the least it held before, single frames of it
// are left out, at most one in SPREAD, until it is back. A queue that held
// more than MOST over a whole window (a backlog handed on at once) loses its
// oldest frames at once.
//
// Latency added: a frame waits in the bus until every waited-for source has
// written as far: at most WAIT of the bus's time, plus a source's drift
// allowance SLACK. The bus's time leaves out all but STALL of each gap
// between writes, so with lumps of up to 100 ms WAIT lasts at most
// WAIT * 100 / STALL ms, and MOST_ADDED_MS bounds the delay the bus adds
// (longer only while the feeding thread is held up).
class MixBus {
 public:
  static constexpr std::int64_t WAIT_MS = 150;
  static constexpr std::int64_t STALL_MS = 60;
  static constexpr std::int64_t WINDOW_MS = 500;
  static constexpr std::int64_t SLACK_MS = 40;
  static constexpr std::int64_t MOST_MS = 300;
  static constexpr std::int64_t SPREAD = 400;  // frames
  // What the bus adds to the delay of a source's sound, lumps of up to 100 ms
  // (a frame of a lump waits for the lump) and hold-ups left out.
  static constexpr std::int64_t MOST_ADDED_MS = WAIT_MS * 100 / STALL_MS + SLACK_MS;

  // `clock` gives the time blocks arrive at (monotonic_seconds when empty).
  explicit MixBus(std::uint32_t rate, Clock clock = {});
  void add(std::uint32_t key);
  void remove(std::uint32_t key) { sources_.erase(key); }
  bool empty() const { return sources_.empty(); }
  // `frames` stereo frames (interleaved) from `key`, arrived now; nullptr
  // stands for silence.
  void write(std::uint32_t key, const float* data, std::size_t frames);
  // Appends the frames that may go out now to `out` (interleaved).
  void take(std::vector<float>& out);

 private:
  struct Source {
    std::vector<float> queue;  // from `head` on: frames written, not yet out
    std::size_t head = 0;
    bool heard = false;   // has written since it was added
    std::int64_t back = 0;  // frames left of its first window since it came back from a silence
    double seen = 0.0;    // when it last wrote, on the bus's time
    std::int64_t age = 0;        // frames gone out while it was waited for
    std::int64_t window = 0;     // frames left of the current window
    std::int64_t low = -1;       // the least it held in this window (-1: none yet)
    std::int64_t base = -1;      // the least it held in any window after its first second
    std::int64_t to_drop = 0;    // frames still to leave out for its drift
    std::int64_t since_drop = 0;  // frames written since the last one left out
    std::int64_t held() const { return std::int64_t((queue.size() - head) / 2); }
    void pop(std::int64_t n);
  };
  double bus_time() const;
  bool waited(const Source& s, double now) const;
  void end_window(Source& s);

  Clock clock_;
  std::uint32_t rate_;
  double last_ = -1.0;    // when a source last wrote, on the clock (-1: never)
  double stalled_ = 0.0;  // time left out of the bus's, in seconds
  std::map<std::uint32_t, Source> sources_;
};

}  // namespace pellium::coreaudio
