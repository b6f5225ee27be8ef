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

// The mix is one timeline that runs with the clock: a source's blocks are
// placed by when they arrive, not by what the other sources wrote, so that
// the mix runs at the sound card's pace whatever the lumps, pauses and
// jitter of the server's delivery (PipeWire hands a monitor stream's sound
// on in lumps and sends a paused stream nothing).
//
// A source's first block ends where it arrives; its later blocks follow it
// on, frame after frame, so that a source that plays steadily is heard
// whole and in order. A source whose next block would end more than WAIT
// before its arrival did not play in between (paused, frozen): its block
// again ends where it arrives, and the gap is silence. When every source is
// that late at once, the timeline takes up where it stood instead: either
// the thread feeding the bus did not run for a while (a busy machine), and
// the sound that then comes all at once is kept (up to AHEAD + WAIT of it),
// or all were silent, and nothing is owed for the time between.
//
// A source may stand up to AHEAD beyond its arrival (its first block came
// at the start of a lump). One that would stand further hands on older
// sound than its place says (a backlog the server sends at once: its oldest
// frames are dropped), or shows the clock slow against the sound card (the
// timeline is moved on by the difference, by at most 0.4 % of the block's
// length). When every source's blocks come later than they used to, the
// clock runs fast against the sound card, and the timeline is held back by
// the difference. So the mix keeps the sound card's pace, and nothing is
// dropped or put in for the drift.
//
// Frames go out once every source has written them, or has fallen behind
// the clock by more than it is waited for: as late as its blocks have come
// lately (a lumpy source is late by up to its lump) plus MARGIN, and never
// more than WAIT. A source that sends nothing holds the others back by WAIT
// at most, and is silent there; what it writes for frames that went out
// already is dropped. So a frame goes out at most AHEAD + WAIT after its
// block arrived (at the first write from then on), and at once when every
// source has written it. When everything written has gone out and no other
// source is due, nothing is owed for the time until the next block: the mix
// goes on from there without a stretch of silence.
class MixBus {
 public:
  static constexpr std::int64_t WAIT_MS = 100;
  static constexpr std::int64_t MARGIN_MS = 30;
  static constexpr std::int64_t AHEAD_MS = 100;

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
    bool placed;        // false until its first block
    std::int64_t at;    // where its next frame goes
    std::int64_t late;  // how late its blocks have come lately, in frames
    std::int64_t early;  // how soon after they were played they have come lately
  };
  // `s` has written lately enough to be waited for at `now`.
  bool due(const Source& s, std::int64_t now) const;
  std::int64_t now() const;  // the clock, in frames on the timeline
  std::int64_t end() const { return emitted_ + static_cast<std::int64_t>(acc_.size() / 2); }

  Clock clock_;
  double origin_;
  std::uint32_t rate_;
  std::int64_t wait_, margin_, ahead_;
  bool begun_ = false;        // false until the first frame is written
  std::int64_t emitted_ = 0;  // where the next frame to go out stands on the timeline
  std::vector<float> acc_;    // the frames from emitted_ on that are not out yet
  std::map<std::uint32_t, Source> sources_;
};

}  // namespace pellium::coreaudio
