#pragma once
// The sound tap of a live recording, as the engine sees it: the song's
// playback callback hands it every buffer it plays (silence while paused
// included), on the audio library's callback thread, before any muting.
// The recorder implements it; its work per call is the block's own size.

#include <span>

namespace pellium::audio {

class AudioTap {
 public:
  // Blocks more than this many seconds apart start a new run.
  static constexpr double GAP = 0.25;

  virtual ~AudioTap() = default;
  // `samples`: frames x `channels` interleaved floats at `rate` Hz. One
  // channel is doubled to two, more than two keep their first two, an empty
  // block is ignored. A failure it raises is ignored by the engine.
  virtual void write(std::span<const float> samples, int channels, int rate) = 0;
  // The next block starts a new run of the tap's wall-clock log (the engine
  // opened a source: the sample count goes straight on while time jumps).
  virtual void break_run() = 0;
};

}  // namespace pellium::audio
